/*
 * Turns a native lock file handle into an object that owns the lock. Acquiring maps the three
 * native outcomes to an owner, StorageAlreadyOwned, or a FileSystemError carrying the system's
 * code. Whether the handle is set is the owner's whole state, so release and destruction both test
 * it before closing.
 */
#include "service/storage/storage_ownership.h"

#include "platform/file_system_error.h"
#include "platform/storage_lock_native.h"

#include <QDir>

#include <optional>

namespace wendloper {
namespace {

class LockFileOwnership final : public StorageOwnership {
public:
    LockFileOwnership(QString path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    ~LockFileOwnership() override
    {
        // An owner dropped without release still gives the lock back.
        if (handle_) {
            std::uint32_t ignored = 0;
            // A destructor must not throw, so a failed close is dropped here, while release()
            // reports it.
            native::closeLockFile(*handle_, ignored);
        }
    }

    bool isHeld() const override { return handle_.has_value(); }

    QCoro::Task<> release() override
    {
        if (!handle_) {
            co_return;
        }
        std::uint32_t error = 0;
        if (!native::closeLockFile(*handle_, error)) {
            throw FileSystemError(QStringLiteral("Cannot release attachment storage"), path_, error);
        }
        // Cleared only after a successful close; after the throw above, isHeld() stays true and
        // the destructor still tries.
        handle_.reset();
    }

private:
    QString path_;
    std::optional<std::intptr_t> handle_;
};

} // namespace

QCoro::Task<std::unique_ptr<StorageOwnership>> acquireStorageOwnership(QString path)
{
    // Handed on as a C string, such a path would end at the NUL and name another file.
    if (path.contains(QChar(u'\0'))) {
        throw wendl::ArgumentError(QStringLiteral("path"));
    }
    const native::LockFileOpen opened = native::openLockFile(QDir::toNativeSeparators(path).toStdU16String());
    switch (opened.outcome) {
    case native::LockFileOpen::Outcome::acquired:
        co_return std::make_unique<LockFileOwnership>(path, opened.handle);
    case native::LockFileOpen::Outcome::alreadyOwned:
        throw StorageAlreadyOwned();
    case native::LockFileOpen::Outcome::failed:
        break;
    }
    throw FileSystemError(QStringLiteral("Cannot own attachment storage"), path, opened.errorCode);
}

} // namespace wendloper

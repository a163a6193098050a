#pragma once

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendloper {

// Another holder (another instance, or another owner in this process) has the lock file open.
class StorageAlreadyOwned : public wendl::WendlError {
public:
    StorageAlreadyOwned() : WendlError(QStringLiteral("Attachment storage is active in another instance")) {}
    const char *typeName() const noexcept override { return "StorageAlreadyOwned"; }
};

// For lock holders that cannot lend a held lock to native code.
class StorageOwnershipUnavailable : public wendl::WendlError {
public:
    StorageOwnershipUnavailable() : WendlError(QStringLiteral("Storage ownership could not be established")) {}
    const char *typeName() const noexcept override { return "StorageOwnershipUnavailable"; }
};

// One held exclusive lock on a lock file. Held until release() succeeds or the process ends.
class StorageOwnership {
public:
    virtual ~StorageOwnership() = default;
    virtual bool isHeld() const = 0;
    // Gives the lock back; does nothing when nothing is held. A failed close throws
    // FileSystemError("Cannot release attachment storage") and the lock stays recorded, so a
    // later release tries again.
    virtual QCoro::Task<> release() = 0;
};

// Takes the exclusive lock of the lock file at `path` (created when missing, never deleted, its
// contents never touched). Not reentrant: a second acquisition, also from this process, throws
// StorageAlreadyOwned. ArgumentError("path") for a path with a NUL character;
// FileSystemError("Cannot own attachment storage") when the file cannot be opened.
QCoro::Task<std::unique_ptr<StorageOwnership>> acquireStorageOwnership(QString path);

} // namespace wendloper

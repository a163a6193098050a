/*
 * Runs the attachment operations through one guard, own, which refuses work after close and
 * records each running operation in a shared State. The file work goes to the streaming store or
 * to free functions, once the owned directory is prepared. Opened readers and partials are handed
 * out in wrappers that keep their inner object registered in State until closed or destroyed.
 * onClose sets the closed flag, waits for the recorded operations, then closes what is still
 * registered. Operations nest: one that needs the directory awaits ownedDirectory, itself guarded,
 * so a close in between stops it there.
 */
#include "service/attachments/platform_attachment_store.h"

#include "service/attachments/attachment_storage_files.h"
#include "service/core/service_log.h"
#include "service/attachments/native_streaming_attachment_store.h"
#include "service/storage/storage_ownership.h"
#include "platform/path_entry.h"

#include "core/async.h"
#include "core/errors.h"

#include <map>

namespace wendloper {

// Shared by the store, its running operations, the wrappers and prepared writers, some of which
// may outlive the store. It has no locks, so all use must stay on one thread.
struct PlatformAttachmentStore::State {
    bool closed = false;
    std::uint64_t nextOperation = 0;
    std::map<std::uint64_t, wendl::Future<void>> pending;
    // Keyed by the wrapper's address, with the inner object as value, so onClose can close it
    // while the caller still holds the wrapper.
    std::map<const void *, std::shared_ptr<wendl::AttachmentReader>> readers;
    std::map<const void *, std::shared_ptr<wendl::PartialAttachment>> partials;
};

namespace {

using State = PlatformAttachmentStore::State;

wendl::StateError closedError()
{
    return wendl::StateError(QStringLiteral("Attachment storage is closed"));
}

// The guard around every operation: refused once closed, tracked until it ends.
template<typename T>
QCoro::Task<T> own(std::shared_ptr<State> state, std::function<QCoro::Task<T>()> action)
{
    // QCoro tasks start at once, so this test runs at the call itself; the caller sees the refusal
    // on awaiting the task.
    if (state->closed) {
        throw closedError();
    }
    // Ids start at 1 and are not reused. A first call to store holds 1 and its nested
    // ownedDirectory 2, which ends first.
    const std::uint64_t id = ++state->nextOperation;
    wendl::Completer<void> done;
    state->pending.emplace(id, done.future());
    // A destructor does the cleanup so that a throwing action leaves the map too; otherwise
    // onClose would wait for it forever.
    struct End {
        State &state;
        std::uint64_t id;
        wendl::Completer<void> done;
        ~End()
        {
            // Erased before completing, so a waiter that wakes finds the entry gone.
            state.pending.erase(id);
            done.complete();
        }
    } end{*state, id, done};
    // A lambda coroutine reads its captures from the closure, not from its own frame. The closure
    // lives in the by-value parameter action, so the captures last until the wait below ends.
    QCoro::Task<T> running = action();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(running);
    } else {
        co_return co_await std::move(running);
    }
}

// Closes every object of `group` at once, waits for all of them, then raises the first failure.
template<typename Object>
QCoro::Task<> closeAll(std::map<const void *, std::shared_ptr<Object>> group)
{
    std::vector<wendl::Future<void>> closing;
    for (auto &[key, object] : group) {
        // Each close starts here before any is awaited, so a slow one does not hold back the rest.
        closing.push_back(wendl::share(object->close()));
    }
    std::exception_ptr failure;
    for (const wendl::Future<void> &close : closing) {
        try {
            co_await close;
        } catch (...) {
            // If the second and third of three closes fail, the second failure is raised after the
            // loop and the third is only logged.
            if (!failure) {
                failure = std::current_exception();
            } else {
                qCWarning(lcService) << "Attachment close failed:"
                                         << wendl::describeException(std::current_exception());
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Keeps the inner reader registered for onClose. Destroying the wrapper drops the registration
// without calling close.
class TrackedReader final : public wendl::AttachmentReader {
public:
    TrackedReader(std::shared_ptr<State> state, std::shared_ptr<wendl::AttachmentReader> inner)
        : state_(std::move(state)), inner_(std::move(inner))
    {
        state_->readers.emplace(this, inner_);
    }
    ~TrackedReader() override { state_->readers.erase(this); }

    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override { return inner_->read(start, end); }
    QCoro::Task<> close() override
    {
        // If this throws, the entry stays and onClose can try again. The wrapper must live until
        // the task ends, as its members are used after the wait.
        co_await inner_->close();
        state_->readers.erase(this);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<wendl::AttachmentReader> inner_;
};

// Registers the inner partial as TrackedReader does its reader. A finish also closes it, whether
// it succeeds or fails.
class TrackedPartial : public wendl::PartialAttachment {
public:
    TrackedPartial(std::shared_ptr<State> state, std::shared_ptr<wendl::PartialAttachment> inner)
        : state_(std::move(state)), inner_(std::move(inner))
    {
        state_->partials.emplace(this, inner_);
    }
    ~TrackedPartial() override { state_->partials.erase(this); }

    bool finalized() const override { return inner_->finalized(); }
    QCoro::Task<qint64> length() override { return inner_->length(); }
    QCoro::Task<> write(qint64 offset, QByteArray bytes) override { return inner_->write(offset, std::move(bytes)); }
    QCoro::Task<> flush() override { return inner_->flush(); }
    QCoro::Task<> writeDurably(qint64 offset, QByteArray bytes, std::function<void()> beside = {}) override
    {
        return inner_->writeDurably(offset, std::move(bytes), std::move(beside));
    }
    QCoro::AsyncGenerator<QByteArray> read() override { return inner_->read(); }

    QCoro::Task<QString> finish(qint64 size, QString sha256) override
    {
        QString path;
        // C++ forbids co_await inside a catch block, so the failure is kept here and raised after
        // the close below.
        std::exception_ptr failure;
        try {
            path = co_await inner_->finish(size, sha256);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await close();
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return path;
    }

    QCoro::Task<> close() override
    {
        co_await inner_->close();
        state_->partials.erase(this);
    }

protected:
    std::shared_ptr<State> state_;
    std::shared_ptr<wendl::PartialAttachment> inner_;
};

// A class of its own, so that a wrapper offers FileSegmentDigest only when its inner partial does.
class TrackedDigestPartial final : public TrackedPartial, public wendl::FileSegmentDigest {
public:
    using TrackedPartial::TrackedPartial;

    QCoro::Task<QString> digest(qint64 length) override
    {
        // The copy keeps the inner partial alive if the wrapper is destroyed during the digest.
        // Going through own makes onClose wait for a running digest.
        std::shared_ptr<wendl::PartialAttachment> inner = inner_;
        return own<QString>(state_, [inner, length]() -> QCoro::Task<QString> {
            // Not null: openPartial creates this class only after the same cast succeeded on the
            // same object.
            auto *digesting = dynamic_cast<wendl::FileSegmentDigest *>(inner.get());
            QString digest = co_await digesting->digest(length);
            co_return digest;
        });
    }
};

} // namespace

PlatformAttachmentStore::PlatformAttachmentStore(
    DatabaseService &database,
    std::function<std::unique_ptr<AttachmentStoragePreparation>(std::function<bool()> isCurrent)> preparation)
    : database_(database), state_(std::make_shared<State>())
{
    // Weak, so that a kept callback does not keep State alive; it answers false once the store is
    // closed or State is gone.
    std::weak_ptr<State> weak = state_;
    auto isCurrent = [weak] {
        std::shared_ptr<State> state = weak.lock();
        return state && !state->closed;
    };
    preparation_ = preparation ? preparation(isCurrent) : std::make_unique<AttachmentStoragePreparation>(database_, isCurrent);
    // The provider is guarded too, so after close the streaming store is refused the directory. It
    // captures this, so the store must outlive such calls.
    streaming_ = NativeStreamingAttachmentStore::createStore([this]() { return ownedDirectory(); });
}

// Does not wait for running operations, which capture this; onClose must have finished first.
PlatformAttachmentStore::~PlatformAttachmentStore() = default;

QCoro::Task<QString> PlatformAttachmentStore::ownedDirectory()
{
    return own<QString>(state_, [this]() -> QCoro::Task<QString> {
        QString directory = co_await preparation_->directory();
        // own tested the flag only at the start; this catches a close that came during the wait
        // above.
        if (state_->closed) {
            throw closedError();
        }
        co_return directory;
    });
}

QCoro::Task<QString> PlatformAttachmentStore::resolved(QString path)
{
    // The result is not needed: the wait ensures that preparation has run and the store is still
    // open before the path is resolved.
    co_await ownedDirectory();
    co_return preparation_->resolvedPath(path);
}

QCoro::Task<QString> PlatformAttachmentStore::store(QString id, QString fileName, QByteArray bytes)
{
    return own<QString>(state_, [this, id, fileName, bytes]() -> QCoro::Task<QString> {
        const QString directory = co_await ownedDirectory();
        QString path = co_await storeAttachment(id, fileName, bytes, directory);
        co_return path;
    });
}

QCoro::Task<OwnedAttachmentTarget> PlatformAttachmentStore::prepare(QString id, QString fileName,
                                                                    AttachmentStorageDomain domain)
{
    return own<OwnedAttachmentTarget>(state_, [this, id, fileName, domain]() -> QCoro::Task<OwnedAttachmentTarget> {
        const QString directory = co_await ownedDirectory();
        PreparedAttachmentWrite prepared = co_await prepareAttachmentWrite(id, fileName, directory, domain);
        // The writer captures State but not this, so it does not need the store object. Each write
        // is a guarded operation of its own, refused after close.
        std::shared_ptr<State> state = state_;
        auto write = prepared.write;
        co_return OwnedAttachmentTarget(prepared.path, [state, write](QByteArray bytes) {
            return own<void>(state, [write, bytes]() { return write(bytes); });
        });
    });
}

QCoro::Task<> PlatformAttachmentStore::discardPrepared(QString path, bool retain)
{
    return own<void>(state_, [this, path, retain]() -> QCoro::Task<> {
        const QString directory = co_await ownedDirectory();
        co_await discardPreparedAttachment(path, directory, retain);
    });
}

QCoro::Task<> PlatformAttachmentStore::deletePath(QString path)
{
    return own<void>(state_, [this, path]() -> QCoro::Task<> {
        const QString directory = co_await ownedDirectory();
        const QString target = preparation_->resolvedPath(path);
        co_await deleteOwnedAttachment(target, directory);
    });
}

QCoro::Task<QByteArray> PlatformAttachmentStore::read(QString path)
{
    return own<QByteArray>(state_, [this, path]() -> QCoro::Task<QByteArray> {
        const QString directory = co_await ownedDirectory();
        // Normalised because the test below compares path strings exactly.
        const QString target = normalisedPath(preparation_->resolvedPath(path));
        const QString parent = parentDirectory(target);
        const std::optional<AttachmentDirectories> &known = preparation_->resolvedDirectories();
        // Only direct children count: with directory /a/b, /a/b/x passes, while /a/b/c/x has the
        // parent /a/b/c and is refused.
        const bool inStorage = parent == directory || (known && parent == known->legacyDirectory);
        const EntryKind kind = entryKind(target);
        // An absent file passes, which leaves the outcome for a missing file to readAttachment.
        if (!inStorage || (kind != EntryKind::regularFile && kind != EntryKind::absent)) {
            throw wendl::StateError(QStringLiteral("Unowned attachment"));
        }
        QByteArray bytes = co_await readAttachment(target);
        co_return bytes;
    });
}

QCoro::Task<QByteArray> PlatformAttachmentStore::readRange(QString path, qint64 start, qint64 end)
{
    return own<QByteArray>(state_, [this, path, start, end]() -> QCoro::Task<QByteArray> {
        if (path.startsWith(QStringLiteral("group-attachment:")) || path.startsWith(QStringLiteral("attachment:"))) {
            co_return co_await readAttachmentRange();
        }
        const QString target = co_await resolved(path);
        QByteArray bytes = co_await streaming_->readRange(target, start, end);
        co_return bytes;
    });
}

QCoro::Task<qint64> PlatformAttachmentStore::length(QString path)
{
    return own<qint64>(state_, [this, path]() -> QCoro::Task<qint64> {
        const QString target = co_await resolved(path);
        co_return co_await streaming_->length(target);
    });
}

QCoro::Task<StoredAttachment> PlatformAttachmentStore::inspect(QString path)
{
    return own<StoredAttachment>(state_, [this, path]() -> QCoro::Task<StoredAttachment> {
        const QString target = co_await resolved(path);
        StoredAttachment stored = co_await streaming_->inspect(target);
        co_return stored;
    });
}

QCoro::Task<StoredAttachment> PlatformAttachmentStore::importFile(QString id, QString fileName, AttachmentFilePtr source,
                                                                  bool strictVideo)
{
    return own<StoredAttachment>(state_, [this, id, fileName, source, strictVideo]() -> QCoro::Task<StoredAttachment> {
        // The streaming store gets the directory from the provider set in the constructor, so none
        // is asked for here.
        StoredAttachment stored = co_await streaming_->importFile(id, fileName, source, strictVideo);
        co_return stored;
    });
}

QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> PlatformAttachmentStore::openReader(QString path)
{
    return own<std::unique_ptr<wendl::AttachmentReader>>(
        state_, [this, path]() -> QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> {
            const QString target = co_await resolved(path);
            std::shared_ptr<wendl::AttachmentReader> inner = co_await streaming_->openReader(target);
            if (state_->closed) {
                // The store closed while the reader opened: nobody would close it.
                co_await inner->close();
                throw closedError();
            }
            // No wait lies between the closed test and this registration, so a close cannot slip
            // in between.
            co_return std::make_unique<TrackedReader>(state_, std::move(inner));
        });
}

QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> PlatformAttachmentStore::openPartial(QString id, QString fileName)
{
    return own<std::unique_ptr<wendl::PartialAttachment>>(
        state_, [this, id, fileName]() -> QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> {
            std::shared_ptr<wendl::PartialAttachment> inner = co_await streaming_->openPartial(id, fileName);
            // As in openReader, the inner object is not registered yet, so it is closed here.
            if (state_->closed) {
                co_await inner->close();
                throw closedError();
            }
            if (dynamic_cast<wendl::FileSegmentDigest *>(inner.get())) {
                co_return std::make_unique<TrackedDigestPartial>(state_, std::move(inner));
            }
            co_return std::make_unique<TrackedPartial>(state_, std::move(inner));
        });
}

QCoro::Task<> PlatformAttachmentStore::discardPartial(QString id, std::optional<QString> name)
{
    // The lambda only hands over the task; own awaits it, so the operation counts as running until
    // that task ends.
    return own<void>(state_, [this, id, name]() { return streaming_->discardPartial(id, name); });
}

QCoro::Task<> PlatformAttachmentStore::prepareSpace(qint64 bytes)
{
    return own<void>(state_, [this, bytes]() { return streaming_->prepareSpace(bytes); });
}

QCoro::Task<std::unique_ptr<StorageOwnership>> PlatformAttachmentStore::acquireOwnership()
{
    return own<std::unique_ptr<StorageOwnership>>(state_, [this]() -> QCoro::Task<std::unique_ptr<StorageOwnership>> {
        const QString directory = co_await ownedDirectory();
        // State keeps no record of the ownership, so onClose does not release it; it belongs to
        // the caller.
        std::unique_ptr<StorageOwnership> held = co_await acquireAttachmentOwnership(directory);
        co_return held;
    });
}

QCoro::Task<> PlatformAttachmentStore::onClose()
{
    if (state_->closed) {
        co_return;
    }
    // Set before the first wait, so that own refuses new operations and pending can only shrink
    // from here on.
    state_->closed = true;
    co_await AppLifecycle::onClose();
    while (!state_->pending.empty()) {
        // A copy, because ending operations erase their entries from pending during the waits
        // below.
        std::vector<wendl::Future<void>> running;
        for (const auto &[id, done] : state_->pending) {
            running.push_back(done);
        }
        for (const wendl::Future<void> &done : running) {
            co_await done.settled();
        }
    }
    // Moved out of State first: wrappers that close or die meanwhile erase from State's map, not
    // from the one closeAll walks.
    auto partials = std::exchange(state_->partials, {});
    co_await closeAll(std::move(partials));
    auto readers = std::exchange(state_->readers, {});
    co_await closeAll(std::move(readers));
}

} // namespace wendloper

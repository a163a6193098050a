/*
 * Takes in the blocks and completion notices of group attachments and, once all chunks are held,
 * writes the verified file and records it as complete. A reception passes from receive through
 * _run and _receive to _write, and receptions of one id run one after another. owned_ holds the
 * files being written, and _cleanup undoes a write that did not finish. History erasure and close
 * both go through _drain, which cancels receptions, waits for them and cleans up their writes.
 * File work needs the storage lock, which ready() takes before any reception goes on.
 */
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/ignoring_failure.h"

#include "service/attachments/attachment_store.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/incoming_file_slots.h"
#include "service/storage/storage_ownership.h"
#include "service/transfers/received_file_mark.h"

#include "codec/canonical_cbor.h"
#include "core/errors.h"
#include "files/disk_worker.h"

#include <QCborArray>
#include <QSet>
#include <QStringList>

#include <utility>

namespace wendloper {

using wendl::Future;

namespace {

const QString kBlock = QStringLiteral("block");
const QString kComplete = QStringLiteral("complete");

// The storage key of a received attachment's owned file.
QString storageKey(const QString &id)
{
    return QStringLiteral("group-media:") + id;
}

// The only payload accepted is a CBOR array holding the single integer 1, in bytes 81 01. Decoding
// errors are turned into the same message as a wrong shape. toArray gives an empty array for other
// types, so calling it before the isArray test does no harm.
void requireCompletion(const QByteArray &payload)
{
    QCborValue value;
    try {
        value = wendl::CanonicalCbor::decode(payload);
    } catch (const wendl::FormatError &) {
        wendl::raise<wendl::FormatError>("Invalid group attachment completion");
    }
    const QCborArray list = value.toArray();
    if (!value.isArray() || list.size() != 1 || !list.at(0).isInteger() || list.at(0).toInteger() != 1) {
        wendl::raise<wendl::FormatError>("Invalid group attachment completion");
    }
}

} // namespace

// self_ holds a pointer to this inbox, and callbacks that may outlive it keep only a weak
// reference to that holder. Once the inbox is destroyed their lock() fails; the history guard then
// simply passes control on to the next step.
GroupAttachmentInbox::GroupAttachmentInbox(AttachmentStore &storage, MessageHistoryGuards &guards,
                                           GroupAttachmentStore &store)
    : storage_(storage), guards_(guards), store_(store), self_(std::make_shared<GroupAttachmentInbox *>(this))
{
    removeGuard_ = guards_.add(std::make_shared<const MessageHistoryGuard>(
        [weak = std::weak_ptr<GroupAttachmentInbox *>(self_)](MessageHistoryScope scope,
                                                               MessageHistoryNext next) -> QCoro::Task<> {
            if (std::shared_ptr<GroupAttachmentInbox *> inbox = weak.lock()) {
                co_await (*inbox)->_duringHistoryErasure(std::move(scope), std::move(next));
            } else {
                co_await next();
            }
        }));
}

GroupAttachmentInbox::~GroupAttachmentInbox()
{
    if (removeGuard_) {
        removeGuard_();
    }
}

bool GroupAttachmentInbox::storageOwned() const
{
    return ownership_ && ownership_->isHeld();
}

// Decides whether an erasure touches this binding, from the widest scope to the narrowest. Without
// a message id, recipient and conversation must both match, in either order: for recipient "m1" in
// group "g7", the pairs "m1", "group:g7" and "group:g7", "m1" both count, while "m2", "group:g7"
// does not.
bool GroupAttachmentInbox::affected(const MessageHistoryScope &scope, const GroupAttachmentBinding &binding)
{
    if (!scope.groups) {
        return false;
    }
    if (scope.everything) {
        return true;
    }
    if (scope.messageId) {
        return *scope.messageId == binding.id();
    }
    const QString conversation = binding.conversation();
    return (scope.firstId == binding.recipient() && scope.secondId == conversation) ||
           (scope.firstId == conversation && scope.secondId == binding.recipient());
}

// ---- admission --------------------------------------------------------------------------------

bool GroupAttachmentInbox::_eligible(const ReceiveWork &work) const
{
    // A scope without a current test counts as lapsed. An id in retiring_ is being drained, so new
    // receptions for it are turned away until the drain ends.
    if (closingFlag_ || closed_ || work.cancelled || retiring_.contains(work.binding.id()) || !work.scope->current ||
        !work.scope->current()) {
        return false;
    }
    return !guards_.erasingWhere(
        [&](const MessageHistoryScope &scope) { return affected(scope, work.binding); });
}

// Called again after suspensions, because closing, a drain, an erasure or the loss of the lock can
// happen while a coroutine waits. Without the repeat, a cancelled reception would go on to write
// its file.
void GroupAttachmentInbox::_check(const ReceiveWork &work, bool requireOwnership) const
{
    if (!_eligible(work)) {
        wendl::raise<wendl::StateError>("Group attachment reception retired");
    }
    if (requireOwnership) {
        _requireOwnership();
    }
}

void GroupAttachmentInbox::_requireOwnership() const
{
    if (!storageOwned()) {
        wendl::raise<wendl::StateError>("Group attachment storage is not owned");
    }
}

// Gives the store the same test that _check makes, as a predicate it can call during its own work.
// The closure keeps the reception alive but holds this as a plain pointer, so it must not be
// called after the inbox is gone.
GroupAttachmentStore::Current GroupAttachmentInbox::_current(const std::shared_ptr<ReceiveWork> &work) const
{
    return [this, work] { return _eligible(*work) && storageOwned(); };
}

// ---- ready ------------------------------------------------------------------------------------

Future<void> GroupAttachmentInbox::ready()
{
    if (closingFlag_ || closed_) {
        return Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Group attachment inbox closed"))));
    }
    // A recovery that has not failed, whether finished or still running, is shared by later
    // callers, so the startup cleanup does not run twice side by side.
    if (ready_ && !ready_->second.hasError()) {
        return ready_->second;
    }
    // A failed recovery is forgotten: this call tries again.
    const std::uint64_t serial = ++serial_;
    Future<void> recovery = wendl::share(_recoverStartup());
    ready_.emplace(serial, recovery);
    return recovery;
}

QCoro::Task<> GroupAttachmentInbox::_recoverStartup()
{
    // After a failed attempt the lock may already be held; it is then kept and only the steps
    // after it are repeated.
    if (!storageOwned()) {
        try {
            std::unique_ptr<StorageOwnership> taken = co_await storage_.acquireOwnership();
            // Closing can begin while the lock is awaited. The lock is then given back at once
            // instead of being stored in ownership_.
            if (closingFlag_ || closed_) {
                co_await taken->release();
                wendl::raise<wendl::StateError>("Group attachment inbox closed");
            }
            ownership_ = std::move(taken);
        } catch (const StorageAlreadyOwned &) {
            // Another instance holds the directory: nothing here may touch its files.
        }
    }
    // If another instance holds the directory, ownership_ is still empty here and recovery fails
    // with a StateError. The next ready() then asks for the lock again.
    _requireOwnership();
    const std::map<QString, QString> records = co_await store_.writeRecords();
    // Write records found at startup belong to writes that were never completed. A failing cleanup
    // does not keep the remaining records from being tried.
    for (const auto &[id, text] : records) {
        try {
            co_await _cleanupRecord(id);
        } catch (...) {
            // Remembered as the id's failed cleanup and tried again before its next reception.
        }
    }
}

// ---- receive ----------------------------------------------------------------------------------

QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::receive(std::shared_ptr<const wendl::GroupMediaScope> scope)
{
    if (closingFlag_ || closed_) {
        wendl::raise<wendl::StateError>("Group attachment inbox closed");
    }
    if (!scope) {
        wendl::raise<wendl::FormatError>("Expected an incoming group attachment block");
    }
    const wendl::GroupMediaHeader &header = scope->parcel.header();
    if (scope->fromRecipient || header.target() == scope->author ||
        (header.kind() != kBlock && header.kind() != kComplete)) {
        wendl::raise<wendl::FormatError>("Expected an incoming group attachment block");
    }
    // Receptions still queued behind another of the same id count towards this limit too, since an
    // entry leaves receptions_ only when its _run ends.
    if (receptions_.size() >= std::size_t(kMaxReceptions)) {
        throw IncomingFileCapacityReached();
    }
    auto work = std::make_shared<ReceiveWork>(ReceiveWork{
        scope, GroupAttachmentBinding(scope->attachment, scope->author, header.group(), header.target(),
                                      header.reference()),
        std::nullopt, false});
    // Ownership is not demanded yet: the first reception is what makes _receive call ready(), and
    // that call takes the lock.
    _check(*work, false);
    receptions_.push_back(work);

    const QString id = work->binding.id();
    // The previous tail of this id is handed to _run, which waits for it first. Two blocks of one
    // attachment therefore never store chunks or write the file at the same time, and they keep
    // their order of arrival.
    std::optional<Future<void>> previous;
    if (auto found = tails_.constFind(id); found != tails_.constEnd()) {
        previous = found->second;
    }
    Future<GroupAttachmentReception> done = wendl::share(_run(std::move(previous), work));
    work->done = done;
    const std::uint64_t serial = ++serial_;
    // The tail settles without an error even when the reception fails, so a bad block does not
    // fail the ones queued behind it.
    Future<void> tail = wendl::share(ignoringFailure(done));
    tails_.insert(id, {serial, tail});
    tail.whenSettled([weak = std::weak_ptr<GroupAttachmentInbox *>(self_), id, serial](const Future<void> &) {
        std::shared_ptr<GroupAttachmentInbox *> inbox = weak.lock();
        if (!inbox) {
            return;
        }
        // Only the entry this call made may go. If this reception has serial 4 and a later one for
        // the same id has put 5 in its place, 5 is not 4 and the newer tail stays.
        if (auto found = (*inbox)->tails_.find(id); found != (*inbox)->tails_.end() && found->first == serial) {
            (*inbox)->tails_.erase(found);
        }
    });
    GroupAttachmentReception reception = co_await done;
    co_return reception;
}

QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::_run(std::optional<Future<void>> previous,
                                                                 std::shared_ptr<ReceiveWork> work)
{
    if (previous) {
        co_await *previous; // its failure is ignored already
    }
    std::exception_ptr failure;
    std::optional<GroupAttachmentReception> reception;
    try {
        reception = co_await _receive(work);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and failure alike, which is why the exception is held until afterwards. An
    // entry left behind would use up a reception place for good.
    std::erase(receptions_, work);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*reception);
}

QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::_receive(std::shared_ptr<ReceiveWork> work)
{
    const Future<void> recovered = ready();
    co_await recovered;
    _requireOwnership();
    _check(*work);

    const QByteArray payload = co_await work->scope->open();
    _check(*work);

    const GroupAttachmentBinding &binding = work->binding;
    const QString id = binding.id();
    // Receptions of one id do not overlap, so an owned entry found here was left by an earlier
    // write. It has to be cleaned up before new work on the same path; if that fails, this
    // reception fails with it.
    if (owned_.contains(id) || failedCleanups_.contains(id)) {
        co_await _cleanupRecord(id);
        _check(*work);
    }

    // The block is checked against the binding and the descriptor before anything is stored, so a
    // block with a foreign reference leaves no chunk behind.
    std::optional<wendl::GroupAttachmentBlock> block;
    if (work->scope->parcel.header().kind() == kBlock) {
        block = wendl::GroupAttachmentBlock::decode(payload);
        if (block->reference() != binding.reference()) {
            wendl::raise<wendl::FormatError>("Group attachment reference changed");
        }
        binding.attachment().checkBlock(*block);
    } else {
        requireCompletion(payload);
    }

    const GroupAttachmentStore::Current current = _current(work);
    // A repeated block or completion for a finished file ends here: the reception carries the
    // known path, with false because this call did not finish it.
    if (std::optional<QString> path = co_await store_.completedPath(binding, current)) {
        if (owned_.contains(id)) {
            co_await _cleanupRecord(id);
        }
        co_await store_.inventory(binding, current);
        _check(*work);
        co_return GroupAttachmentReception{std::move(path), false};
    }

    bool complete = false;
    // A completion adds no data and only asks whether the held chunks suffice. If it overtakes the
    // last block it gets an empty reception, and that block then starts the file itself. With
    // three chunks of which two are held, the completion returns at the test below and the third
    // block goes on.
    if (block) {
        const wendl::FileChunkInventory stored = co_await store_.persistBlock(binding, *block, current);
        complete = stored.complete();
    } else {
        const wendl::FileChunkInventory held = co_await store_.inventory(binding, current, true);
        complete = held.complete();
    }
    _check(*work);
    if (!complete) {
        co_return GroupAttachmentReception{};
    }

    // The owned-write place is taken before the file is assembled, so that at most two assembled
    // files are held at once.
    std::shared_ptr<OwnedWrite> owned;
    if (auto found = owned_.find(id); found != owned_.end()) {
        owned = found->second;
        if (!owned->binding.sameAs(binding)) {
            wendl::raise<wendl::StateError>("Owned group attachment descriptor changed");
        }
        // drainInvalid judges an owned write by its scope, so the entry has to follow the newest
        // reception.
        owned->scope = work->scope;
    } else {
        // Only a new id needs a free place; an entry that already exists is used again whatever
        // the count.
        if (owned_.size() >= std::size_t(kMaxOwnedWrites)) {
            throw IncomingFileCapacityReached();
        }
        owned = std::make_shared<OwnedWrite>(OwnedWrite{binding, std::nullopt, work->scope, std::nullopt, false});
        owned_.emplace(id, owned);
    }

    std::exception_ptr failure;
    try {
        if (!owned->target) {
            OwnedAttachmentTarget target = co_await _target(binding);
            _check(*work);
            owned->target = std::move(target);
        }
        // The error is carried out of the handler because co_await is not allowed inside a catch
        // block. Only a FormatError from verify leads to the discarding of chunks; other errors,
        // such as a retired reception, leave the chunks alone.
        try {
            VerifiedGroupAttachment verified = co_await store_.verify(binding, current);
            owned->verified = std::move(verified);
        } catch (const wendl::FormatError &) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await store_.discardCorruptChunks(binding, current);
            std::rethrow_exception(failure);
        }
        _check(*work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing was written under this place yet: give it back.
        if (auto found = owned_.find(id); found != owned_.end() && found->second == owned && !owned->started) {
            owned_.erase(found);
        }
        std::rethrow_exception(failure);
    }
    GroupAttachmentReception reception = co_await _write(work, owned);
    co_return reception;
}

QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::_write(std::shared_ptr<ReceiveWork> work,
                                                                   std::shared_ptr<OwnedWrite> owned)
{
    const GroupAttachmentBinding &binding = work->binding;
    const QString id = binding.id();
    const GroupAttachmentStore::Current current = _current(work);
    std::exception_ptr failure;
    std::optional<GroupAttachmentReception> reception;
    // The order matters. prepareWrite records the intent before the first byte is written, so an
    // interrupted write can be found by _recoverStartup. The file is written and marked before
    // complete is called, so that a message does not refer to an unfinished file.
    try {
        const QString path = owned->target->path();
        co_await store_.prepareWrite(binding, *owned->verified, path, current);
        _check(*work);
        // Set before the write, not after it: from here on _cleanup discards the path even if no
        // record is found, which covers a write that fails halfway.
        owned->started = true;
        co_await owned->target->write(owned->verified->shared());
        _check(*work);
        co_await wendl::onWorker([path] {
            markReceivedFile(std::u16string_view(reinterpret_cast<const char16_t *>(path.utf16()), path.size()));
        });
        _check(*work);
        const bool completed = co_await store_.complete(binding, *owned->verified, path, current);
        // On true the entry is dropped without touching the file, which now belongs to the
        // message. If the check below then fails, the failure branch finds no entry and leaves the
        // file in place. On false this copy is not the one in use, so it is cleaned up and the
        // recorded path is looked up instead.
        if (completed) {
            if (auto found = owned_.find(id); found != owned_.end() && found->second == owned) {
                owned_.erase(found);
            }
        } else {
            co_await _cleanupRecord(id);
        }
        _check(*work);
        std::optional<QString> finalPath = path;
        if (!completed) {
            finalPath = co_await store_.completedPath(binding, current);
            _check(*work);
        }
        reception = GroupAttachmentReception{std::move(finalPath), completed};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The entry is compared by pointer, so that only this reception's own write is undone. A
        // cleanup that already ran has removed the entry and is not repeated.
        if (auto found = owned_.find(id); found != owned_.end() && found->second == owned) {
            try {
                co_await _cleanupRecord(id);
            } catch (...) {
                // Remembered as the id's failed cleanup; the reception's own error goes on.
            }
        }
        std::rethrow_exception(failure);
    }
    co_return std::move(*reception);
}

QCoro::Task<OwnedAttachmentTarget> GroupAttachmentInbox::_target(const GroupAttachmentBinding &binding)
{
    // _cleanup derives the target again from the binding and compares paths, so key and file name
    // must depend on nothing but the binding.
    OwnedAttachmentTarget target = co_await storage_.prepare(storageKey(binding.id()), binding.attachment().fileName(),
                                                             AttachmentStorageDomain::group);
    co_return target;
}

// ---- drains and cleanups ----------------------------------------------------------------------

QCoro::Task<> GroupAttachmentInbox::_drain(BindingTest accepts)
{
    // Receptions are selected once, at the start; the retiring mark set below turns away later
    // ones for these ids, so the drain cannot go on forever.
    std::vector<std::shared_ptr<ReceiveWork>> selected;
    QSet<QString> ids;
    for (const std::shared_ptr<ReceiveWork> &work : receptions_) {
        if (accepts(work->binding)) {
            selected.push_back(work);
            ids.insert(work->binding.id());
        }
    }
    for (const auto &[id, owned] : owned_) {
        if (accepts(owned->binding)) {
            ids.insert(id);
        }
    }
    for (const QString &id : ids) {
        // This is a count and not a flag, since two drains can cover one id. With both running it
        // is 2; the first to end leaves 1 and the id stays closed to receptions until the second
        // brings it to 0.
        ++retiring_[id];
    }
    std::exception_ptr failure;
    try {
        // All are cancelled before the first is awaited. Cancelling one at a time would let the
        // later ones carry on during the wait.
        for (const std::shared_ptr<ReceiveWork> &work : selected) {
            work->cancelled = true;
        }
        for (const std::shared_ptr<ReceiveWork> &work : selected) {
            if (work->done) {
                co_await ignoringFailure(*work->done);
            }
        }
        // owned_ is read again because receptions may have added or removed entries during the
        // wait. The ids are copied out first, as _cleanupRecord erases from owned_ and would upset
        // a running iteration.
        QStringList writes;
        for (const auto &[id, owned] : owned_) {
            if (accepts(owned->binding)) {
                writes.append(id);
            }
        }
        for (const QString &id : writes) {
            co_await _cleanupRecord(id);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after a failure too, because the error is only rethrown below; otherwise these ids
    // would refuse receptions from then on.
    for (const QString &id : ids) {
        if (--retiring_[id] <= 0) {
            retiring_.remove(id);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> GroupAttachmentInbox::drainInvalid()
{
    // The ids are gathered once, so the drain's choice does not shift as scopes lapse during its
    // waits. Selection is by id: one lapsed scope also ends receptions of the same id whose own
    // scope still holds.
    QSet<QString> ids;
    for (const std::shared_ptr<ReceiveWork> &work : receptions_) {
        if (!work->scope->current || !work->scope->current()) {
            ids.insert(work->binding.id());
        }
    }
    for (const auto &[id, owned] : owned_) {
        if (!owned->scope->current || !owned->scope->current()) {
            ids.insert(id);
        }
    }
    co_await _drain([ids](const GroupAttachmentBinding &binding) { return ids.contains(binding.id()); });
}

Future<void> GroupAttachmentInbox::_cleanupRecord(QString id)
{
    // Callers that ask while a cleanup of this id is running share its result, so the same file
    // and record are not removed twice in parallel.
    if (auto found = cleanups_.constFind(id); found != cleanups_.constEnd()) {
        return found->second;
    }
    const std::uint64_t serial = ++serial_;
    Future<void> running = wendl::share(_cleanup(id));
    cleanups_.insert(id, {serial, running});
    running.whenSettled([weak = std::weak_ptr<GroupAttachmentInbox *>(self_), id, serial](const Future<void> &) {
        std::shared_ptr<GroupAttachmentInbox *> inbox = weak.lock();
        if (!inbox) {
            return;
        }
        if (auto found = (*inbox)->cleanups_.find(id); found != (*inbox)->cleanups_.end() && found->first == serial) {
            (*inbox)->cleanups_.erase(found);
        }
    });
    return running;
}

QCoro::Task<> GroupAttachmentInbox::_cleanup(QString id)
{
    // Gives way before any work, so that _cleanupRecord can enter this run in cleanups_ and later
    // callers find it.
    co_await wendl::afterCurrentStep();
    try {
        _requireOwnership();
        const std::map<QString, QString> records = co_await store_.writeRecords();
        if (auto found = records.find(id); found != records.end()) {
            const GroupAttachmentWrite write = GroupAttachmentWrite::restore(id, found->second);
            const OwnedAttachmentTarget target = co_await _target(write.binding());
            // The recorded path must equal the one derived afresh from the binding; otherwise
            // nothing is discarded and the record stays.
            if (target.path() != write.path()) {
                wendl::raise<wendl::StateError>("Group write destination changed");
            }
            const bool retain = co_await store_.retainsPath(write.path());
            co_await storage_.discardPrepared(write.path(), retain);
            // The record goes last. If discarding the file fails, the record is still there and a
            // later cleanup can try again.
            co_await store_.removeWrite(write);
        } else if (auto owned = owned_.find(id); owned != owned_.end() && owned->second->started) {
            const QString path = owned->second->target->path();
            const bool retain = co_await store_.retainsPath(path);
            co_await storage_.discardPrepared(path, retain);
        }
        // Also reached when there is neither a record nor a started write; the place is then freed
        // without any file work.
        owned_.erase(id);
        failedCleanups_.remove(id);
    } catch (...) {
        failedCleanups_.insert(id, std::current_exception());
        throw;
    }
}

QCoro::Task<> GroupAttachmentInbox::_cleanupJournal(std::function<bool(const QString &)> accepts)
{
    const std::map<QString, QString> records = co_await store_.writeRecords();
    // A remembered failure with no record and no owned write left has nothing to retry. keys()
    // returns a copy, so removing during the loop is allowed.
    for (const QString &id : failedCleanups_.keys()) {
        if (!records.contains(id) && !owned_.contains(id)) {
            failedCleanups_.remove(id);
        }
    }
    // One failing record does not stop the others; the first error is kept and raised at the end,
    // so the caller still learns that something was left behind.
    std::exception_ptr first;
    for (const auto &[id, text] : records) {
        if (!accepts(id)) {
            continue;
        }
        try {
            co_await _cleanupRecord(id);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// ---- erasure, source and close ----------------------------------------------------------------

QCoro::Task<> GroupAttachmentInbox::_duringHistoryErasure(MessageHistoryScope scope,
                                                          std::function<QCoro::Task<>()> next)
{
    // Draining and journal cleanup come before next(), so no reception in this scope is still
    // storing data when the erasure itself runs. An error from either one is passed on and next()
    // is not reached. Once the inbox is closed only next() runs.
    if (scope.groups && !closed_) {
        if (!closingFlag_) {
            try {
                const Future<void> recovered = ready();
                co_await recovered;
            } catch (...) {
                // Without the storage lock there is no owned file to clean; the erasure goes on.
            }
        }
        co_await _drain([scope](const GroupAttachmentBinding &binding) { return affected(scope, binding); });
        if (storageOwned()) {
            co_await _cleanupJournal([scope](const QString &id) {
                if (scope.everything) {
                    return true;
                }
                if (scope.messageId) {
                    return id == *scope.messageId;
                }
                for (const std::optional<QString> &conversation : {scope.firstId, scope.secondId}) {
                    // The added colon keeps groups with a common beginning apart: "group:g1:" is
                    // not a prefix of "group:g12:r5", whereas "group:g1" would be.
                    if (conversation && conversation->startsWith(u"group:") && id.startsWith(*conversation + u':')) {
                        return true;
                    }
                }
                return false;
            });
        }
    }
    co_await next();
}

std::function<void()> GroupAttachmentInbox::attachSource(SourceClose close)
{
    if (closingFlag_ || closed_ || source_) {
        wendl::raise<wendl::StateError>("Group storage source already attached or closing");
    }
    const std::uint64_t serial = ++serial_;
    source_.emplace(serial, std::move(close));
    // The returned function detaches only the source it was made for. The serial keeps a late call
    // from removing a newer source, and the call does nothing once the inbox is gone.
    return [weak = std::weak_ptr<GroupAttachmentInbox *>(self_), serial] {
        std::shared_ptr<GroupAttachmentInbox *> inbox = weak.lock();
        if (inbox && (*inbox)->source_ && (*inbox)->source_->first == serial) {
            (*inbox)->source_.reset();
        }
    };
}

Future<void> GroupAttachmentInbox::close()
{
    if (closed_) {
        return Future<void>::ready();
    }
    // Set before _close starts, so new receptions and sources are refused from this moment, even
    // while the drain is still waiting.
    closingFlag_ = true;
    if (!closing_) {
        closing_ = wendl::share(_close());
    }
    return *closing_;
}

QCoro::Task<> GroupAttachmentInbox::_close()
{
    if (!drained_) {
        if (ready_) {
            co_await ignoringFailure(ready_->second);
        }
        if (source_) {
            // Taken out of source_ before it is awaited, so its detach function finds nothing to
            // remove and the source is closed only once.
            SourceClose closeSource = std::move(source_->second);
            source_.reset();
            co_await closeSource();
        }
        co_await _drain([](const GroupAttachmentBinding &) { return true; });
        // Without a lock object there are no owned files to clean. If one exists but is no longer
        // held, closing fails here before any file is touched.
        if (ownership_) {
            _requireOwnership();
            co_await _cleanupJournal([](const QString &) { return true; });
        }
        drained_ = true;
    }
    // The lock is released only after the drain and the journal, since _cleanup requires it.
    if (ownership_) {
        co_await ownership_->release();
        ownership_.reset();
    }
    if (removeGuard_) {
        // The member is emptied as the function is called, so the destructor does not remove the
        // guard a second time. Until here the guard stays registered, and erasures that come
        // during closing still drain first.
        std::exchange(removeGuard_, {})();
    }
    closed_ = true;
}

} // namespace wendloper

/*
 * Holds the state of file messages in transit and does the work around it: stopping a file from
 * either side, cleaning up stale transfers and orphan files, and erasing file history. Steps on
 * one file run in order through serializeFile, which chains them by unique id. A stop looks at the
 * stored message to choose the outgoing or the incoming path, and the transfer map follows only
 * when the row then reads cancelled. Erasure goes through the file gate, waits for the chains,
 * runs the given action and clears the maps last. Most maps sit in properties and are replaced as
 * a whole.
 */
#include "service/messaging/message_files.h"

#include "service/core/app_error.h"
#include "service/attachments/attachment_path_key.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/database_service.h"
#include "service/transfers/incoming_file_message_cache.h"
#include "service/shell/error_handler_service.h"
#include "service/transfers/large_file_inbox.h"
#include "service/account/local_profile.h"
#include "service/messaging/message_inbox.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/core/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/disk_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <vector>

namespace wendloper {

MessageFiles::MessageFiles(MessagingState &state, MessageOutbox &outbox, MessageInbox &inbox, MessageFileDependencies deps,
                           std::function<void(const Message &)> publishTalkie)
    : state_(state), outbox_(outbox), inbox_(inbox), store_(deps.store), media_(deps.media), blocks_(deps.blocks),
      publishTalkie_(std::move(publishTalkie)),
      largeFileStorage_(std::make_unique<LargeFileInboxStorageOver<AttachmentStore>>(store_))
{
    // Built in the constructor body because it is given `*largeFileStorage_`, which the
    // initialiser list creates. The callbacks capture `this` and so must not be called once this
    // object is gone.
    largeFiles_ = std::make_unique<LargeFileInbox>(
        state_.deps.database, *largeFileStorage_, [this]() { return state_.transport().protocolNow(); },
        [this](const QString &uniqueId, bool accepted) { setFlag(largeFileAccepted_, uniqueId, accepted); },
        [this](const QString &uniqueId, bool failed) {
            // `failed` as false erases the entry, so this callback leaves only true values in the
            // map. The accepted flag above differs: its false is stored as a value of its own.
            setFlag(integrityFailures_, uniqueId, failed ? std::optional<bool>(true) : std::nullopt);
        });
}

MessageFiles::~MessageFiles() = default;

MessageFileHooks MessageFiles::hooks()
{
    // The hooks capture `this`, so whoever holds them must not call them after this object has
    // ended.
    MessageFileHooks hooks;
    hooks.resumeFileTransfers = [this](std::optional<QString> peerId) { return resumeFileTransfers(peerId); };
    hooks.cleanupStaleTransfers = [this]() { cleanupStaleFileTransfers(); };
    hooks.restore = [this](FileHistoryOperationPtr operation) { return restoreFileMaps(operation); };
    hooks.largeFileMaintenance = [this](FileHistoryOperationPtr operation) { return maintainLargeFiles(operation); };
    hooks.retryFile = [this](Message message, bool userInitiated) -> QCoro::Task<> {
        std::optional<QByteArray> noBytes;
        std::optional<QString> noDigest;
        co_await attemptPortableFile(message, noBytes, noDigest, false, userInitiated);
    };
    hooks.receiveChunk = [this](QString peerId, wendl::Json payload, FileHistoryOperationPtr) {
        return receivePortableChunk(peerId, std::move(payload));
    };
    hooks.receiveMetadata = [this](QString peerId, Message metadata, FileHistoryOperationPtr) {
        return handleFileMetadata(peerId, metadata);
    };
    hooks.admitTalkieClip = [this](QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                   QString peerName) {
        return admitTalkieClip(clip, stillWanted, peerId, peerName);
    };
    return hooks;
}

// ---- shared helpers ------------------------------------------------------------------------

// `work` is the caller's local: it outlives the await, and no temporary function object crosses
// the coroutine boundary.
template<typename T>
QCoro::Task<T> MessageFiles::serializeFile(QString uniqueId, const std::function<QCoro::Task<T>()> &work)
{
    // Refused before the chain map is touched, so a bad id leaves no entry behind.
    if (uniqueId.isEmpty() || uniqueId.size() > kMaxUniqueIdLength) {
        wendl::raise<wendl::FormatError>("Invalid attachment identifier");
    }
    // Each caller takes the present tail and puts its own future in its place, so calls A, B and C
    // run in order: B waits for A and C for B. Nothing may suspend between this lookup and
    // insert_or_assign, or two callers could wait for the same step and then run side by side.
    const auto found = fileChains_.find(uniqueId);
    const wendl::Future<void> previous = found == fileChains_.end() ? wendl::Future<void>::ready() : found->second.done;
    wendl::Completer<void> done;
    const std::uint64_t step = ++chainSteps_;
    fileChains_.insert_or_assign(uniqueId, ChainTail{done.future(), step});
    co_await previous.settled();
    std::exception_ptr error;
    std::optional<wendl::detail::Stored<T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            auto running = work();
            co_await std::move(running);
            result.emplace();
        } else {
            auto running = work();
            result.emplace(co_await std::move(running));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Completed whether or not `work` threw: the next step in line runs either way, and the error
    // goes only to this step's caller.
    done.complete();
    // Looked up again, since the map may have changed during the awaits. Only the last in line
    // removes the entry: when step 7 ends while step 8 waits, the tail holds 8 and stays; step 8
    // later finds its own number and erases it.
    const auto tail = fileChains_.find(uniqueId);
    if (tail != fileChains_.end() && tail->second.step == step) {
        fileChains_.erase(tail);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        T value = std::move(*result);
        co_return value;
    }
}

// The template body is visible only in this source file, so other sources can link only the types
// instantiated here; a new result type needs its own line.
template QCoro::Task<void> MessageFiles::serializeFile<void>(QString, const std::function<QCoro::Task<void>()> &);
template QCoro::Task<wendl::FileChunkInventory>
    MessageFiles::serializeFile<wendl::FileChunkInventory>(QString, const std::function<QCoro::Task<wendl::FileChunkInventory>()> &);

std::shared_ptr<FileTransferState> MessageFiles::transferState(const QString &uniqueId) const
{
    const TransferMap &map = fileTransfers_.value();
    const auto found = map.find(uniqueId);
    return found == map.end() ? nullptr : found->second;
}

void MessageFiles::registerTransfer(const std::shared_ptr<FileTransferState> &transfer)
{
    // The map is copied, changed and assigned back because a QProperty tells its observers on
    // assignment; a change in place would go unnoticed. removeTransfer and setFlag work the same
    // way.
    TransferMap map = fileTransfers_.value();
    map[transfer->uniqueId] = transfer;
    fileTransfers_ = map;
}

void MessageFiles::removeTransfer(const QString &uniqueId, const FileTransferState *only)
{
    TransferMap map = fileTransfers_.value();
    const auto found = map.find(uniqueId);
    // With `only` given, the entry goes only if it is still that very object, so late clean-up of
    // an old transfer cannot remove a newer one under the same id. Null removes whatever is there.
    if (found == map.end() || (only && found->second.get() != only)) {
        return;
    }
    map.erase(found);
    fileTransfers_ = map;
}

void MessageFiles::setFlag(QProperty<FlagMap> &property, const QString &uniqueId, std::optional<bool> value)
{
    FlagMap map = property.value();
    // No value removes the entry, while false is stored, so "not known" and "no" stay apart.
    if (value) {
        map[uniqueId] = *value;
    } else {
        map.erase(uniqueId);
    }
    property = map;
}

QCoro::Task<Message> MessageFiles::latestFile(Message message)
{
    std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(message.uniqueId);
    // The stored row wins over the caller's copy, which may have aged; a message without a row
    // comes back as it was given.
    Message result = stored.value_or(message);
    co_return result;
}

void MessageFiles::publish(const Message &message) const
{
    if (state_.publishUpdated) {
        state_.publishUpdated(message);
    }
}

wendl::Timestamp MessageFiles::now() const
{
    return state_.deps.time.now();
}

QString MessageFiles::attachmentDigest(QByteArrayView bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

bool MessageFiles::validAttachmentDigest(const QString &hash)
{
    // SHA-256 gives 32 bytes, hence 64 hex digits. Upper-case digits do not match, so one digest
    // is not accepted in two spellings.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(hash).hasMatch();
}

bool MessageFiles::filePeerAllowed(const QString &peerId) const
{
    const MessagingTransport &transport = state_.transport();
    // These three refuse the peer whatever the contact setting says. The setting only adds to
    // them: when access is restricted, the peer also needs both a verified identity and a place
    // among the authorized contacts.
    if (transport.isClosed() || !transport.hasConversationConsent(peerId) || blocks_.isBlacklisted(peerId)) {
        return false;
    }
    if (!state_.deps.contactAccess.bindableRestricted().value()) {
        return true;
    }
    return transport.hasVerifiedIdentity(peerId) && transport.isAuthorizedContact(peerId);
}

bool MessageFiles::erasingFileHistory() const
{
    return state_.fileGate.erasing();
}

// ---- stopping ------------------------------------------------------------------------------

QCoro::Task<> MessageFiles::cancelFile(QString uniqueId, bool notifyRemote)
{
    // A second stop joins the first from the start: its reads would only see the first's end.
    if (const auto running = runningStops_.find(uniqueId); running != runningStops_.end()) {
        // The future is copied before the wait, because the running stop erases its map entry and
        // the iterator with it. The joined caller learns that the stop has ended, not whether it
        // failed.
        const wendl::Future<void> first = running->second;
        co_await first.settled();
        co_return;
    }
    wendl::Completer<void> done;
    // Entered before the first co_await, so that a second call made meanwhile finds it.
    runningStops_.insert_or_assign(uniqueId, done.future());
    std::exception_ptr error;
    try {
        auto cancelling = inbox_.ownIncoming<void>([this, uniqueId, notifyRemote]() {
            return cancelFileNow(uniqueId, notifyRemote);
        });
        co_await std::move(cancelling);
    } catch (...) {
        error = std::current_exception();
    }
    // The entry goes before the waiters are released. A waiter that resumes at once and stops the
    // file again then starts a new stop instead of joining a finished one.
    runningStops_.erase(uniqueId);
    done.complete();
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<> MessageFiles::cancelFileNow(QString uniqueId, bool notifyRemote)
{
    std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
    // A message that is missing, is no file, or was delivered or read is left alone. Flags and
    // status are both tested, and either is enough to refuse; a failed or already cancelled file
    // still passes.
    if (!stored || stored->messageType != MessageType::file || stored->isDelivered || stored->isRead
        || stored->status == MessageStatus::delivered || stored->status == MessageStatus::read) {
        co_return;
    }
    // Outgoing needs both the sent flag and the own id as author; anything else is treated as
    // incoming.
    if (stored->sent && stored->fromDeviceId == state_.ownId()) {
        co_await cancelOutgoing(*stored, notifyRemote);
        co_return;
    }
    co_await cancelIncomingFile(stored->fromDeviceId, uniqueId);
    if (!notifyRemote) {
        co_return;
    }
    // Read again because cancelIncomingFile may have waited in the file's chain behind a step that
    // completed the file. The sender is told only when the row really reads cancelled.
    std::optional<Message> after = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
    if (after && after->status == MessageStatus::cancelled) {
        co_await state_.transport().cancelFileTransfer(after->fromDeviceId, uniqueId);
    }
}

QCoro::Task<> MessageFiles::cancelOutgoing(Message message, bool notifyRemote)
{
    const QString uniqueId = message.uniqueId;
    // stopFileFromPeer gets here without passing runningStops_, so a local stop and the
    // recipient's stop of the same file can meet at this point; the second map joins them.
    if (const auto running = cancellations_.find(uniqueId); running != cancellations_.end()) {
        // A second stop joins the first.
        const wendl::Future<void> first = running->second;
        co_await first.settled();
        co_return;
    }
    wendl::Completer<void> done;
    cancellations_.insert_or_assign(uniqueId, done.future());
    std::exception_ptr error;
    try {
        // Set before the status write suspends, so the running attempt is marked at once. Without
        // a running attempt no mark is left behind.
        if (activeFileAttempts_.contains(uniqueId)) {
            stopRequested_.insert(uniqueId);
        }
        co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::cancelled);
        std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
        // The row is read back, and transfer, operation and peer are touched only if it reads
        // cancelled. Had another status won, say a delivery, they would be left as they are.
        if (stored && stored->status == MessageStatus::cancelled) {
            if (const std::shared_ptr<FileTransferState> transfer = transferState(uniqueId)) {
                transfer->status().setValue(MessageStatus::cancelled);
            }
            if (const auto operation = fileOperations_.find(uniqueId); operation != fileOperations_.end()) {
                // The exception type lets the code awaiting the operation tell a stop from a
                // failure.
                operation->second->cancel(std::make_exception_ptr(FileTransferStoppedException()));
            }
            publish(*stored);
            if (notifyRemote) {
                co_await state_.transport().cancelFileTransfer(stored->toDeviceId, uniqueId);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    cancellations_.erase(uniqueId);
    done.complete();
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<> MessageFiles::cancelIncomingFile(QString senderId, QString uniqueId)
{
    const std::function<QCoro::Task<>()> cancel = [this, senderId, uniqueId]() -> QCoro::Task<> {
        const wendl::Timestamp at = state_.transport().protocolNow();
        // Runs as a step of the file's chain, so steps queued earlier for this file have ended by
        // now. The sender's id goes along with the unique id, so the database knows whose file is
        // meant.
        co_await state_.deps.database.cancelIncomingFile(uniqueId, senderId, at);
        std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
        if (!stored || stored->status != MessageStatus::cancelled) {
            co_return;
        }
        assemblers_.erase(uniqueId);
        // A row without a size counts as 0 and so as small; only files above the limit are
        // cancelled in the large-file inbox.
        if (stored->fileSize.value_or(0) > kSmallFileBytes) {
            const std::optional<QString> name = stored->fileName.value_or(QStringLiteral("file"));
            co_await largeFiles_->cancel(uniqueId, name);
        }
        // The transfer leaves the map before the message is published, so a listener that looks it
        // up on the update no longer finds it.
        removeTransfer(uniqueId);
        publish(*stored);
    };
    co_await serializeFile<void>(uniqueId, cancel);
}

QCoro::Task<> MessageFiles::stopFileFromPeer(QString peerId, QString uniqueId)
{
    auto stopping = inbox_.ownIncoming<void>([this, peerId, uniqueId]() -> QCoro::Task<> {
        std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
        // The own row decides the direction, not the peer's word. A missing row also counts as
        // incoming, so the database is told of the stop even when no message is stored for the id.
        if (!stored || !stored->sent || stored->fromDeviceId != state_.ownId()) {
            co_await cancelIncomingFile(peerId, uniqueId);
            co_return;
        }
        // A file sent from here can be stopped only by its recipient; for another peer this raises
        // before anything is changed.
        if (stored->toDeviceId != peerId) {
            wendl::raise<wendl::StateError>("Invalid file stop peer");
        }
        // Calls cancelFileNow rather than cancelFile because this code already runs inside
        // ownIncoming. The peer asked for the stop itself, so it gets no notice back.
        co_await cancelFileNow(uniqueId, false);
    });
    co_await std::move(stopping);
}

// ---- maintenance and clean-up --------------------------------------------------------------

void MessageFiles::cleanupStaleFileTransfers()
{
    const wendl::Timestamp current = now();
    // A copy, because removeTransfer replaces the map during the walk.
    const TransferMap transfers = fileTransfers_.value();
    for (const auto &[uniqueId, transfer] : transfers) {
        const MessageStatus status = transfer->status().value();
        // An idle time equal to the limit is not yet stale; it must be longer. Delivered and
        // failed transfers are skipped at any age.
        if (current.micros() - transfer->lastActivity.micros() <= kStaleTransferAge.count()
            || status == MessageStatus::delivered || status == MessageStatus::failed) {
            continue;
        }
        qCInfo(lcService).noquote() << "Cleaning up stale file transfer:" << uniqueId;
        transfer->status().setValue(MessageStatus::failed);
        // This function cannot wait, so the write is handed to statusWrites, and the transfer
        // leaves memory without waiting for it to end.
        state_.statusWrites.track(state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::failed));
        removeTransfer(uniqueId);
        assemblers_.erase(uniqueId);
    }
}

namespace {

// The walk runs on a worker, so it only collects paths; the caller logs them afterwards.
struct OrphanWalk {
    std::vector<QString> deleted;
    std::vector<QString> failed;
};

// Deletes the plain files of `directory` that no key in `referenced` names and that were last
// modified more than `maxAge` before `now`.
OrphanWalk deleteOrphans(const QString &directory, const std::set<QString> &referenced, wendl::Timestamp now,
                         wendl::Micros maxAge)
{
    OrphanWalk walk;
    // Hidden and system entries are asked for explicitly, since QDir leaves them out by default.
    // Subdirectories are not entered.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // isFile() follows links, so a link to a plain file needs the separate test to be left
        // alone. Both sides of the lookup go through attachmentPathKey, so paths are compared in
        // the same form.
        if (entry.isSymLink() || !entry.isFile() || referenced.contains(attachmentPathKey(entry.filePath()))) {
            continue;
        }
        const wendl::Timestamp modified = wendl::Timestamp::fromDateTime(entry.lastModified());
        // A file that no row names may be one whose row is still to be written, so it stays until
        // it is older than the limit. A modification time in the future gives a negative age and
        // keeps the file too.
        if (now.micros() - modified.micros() <= maxAge.count()) {
            continue;
        }
        if (QFile::remove(entry.filePath())) {
            walk.deleted.push_back(entry.filePath());
        } else {
            walk.failed.push_back(entry.filePath());
        }
    }
    return walk;
}

} // namespace

QCoro::Task<> MessageFiles::runOrphanFileCleanup()
{
    auto cleaning = inbox_.ownIncoming<void>([this]() -> QCoro::Task<> {
        try {
            const QString directory = co_await store_.ownedDirectory();
            // `closed` is asked after each of the two reads, since the service may close while
            // either is awaited, and before any deletion starts.
            if (state_.closed || !QFileInfo(directory).isDir()) {
                co_return;
            }
            // Read failures end the walk before anything is deleted.
            const std::set<QString> paths = co_await state_.deps.database.attachmentPaths();
            if (state_.closed) {
                co_return;
            }
            std::set<QString> referenced;
            for (const QString &path : paths) {
                referenced.insert(attachmentPathKey(path));
            }
            const wendl::Timestamp current = now();
            // The lambda captures copies and not `this`, so the worker thread shares no state with
            // this object.
            QCoro::Task<OrphanWalk> walking = wendl::onWorker([directory, referenced, current]() {
                return deleteOrphans(directory, referenced, current, kOrphanFileAge);
            });
            const OrphanWalk walk = co_await std::move(walking);
            for (const QString &path : walk.failed) {
                qCWarning(lcService).noquote() << "Failed to delete orphan file:" << path;
            }
            for (const QString &path : walk.deleted) {
                qCInfo(lcService).noquote() << "Deleted orphan file:" << path;
            }
            if (!walk.deleted.empty()) {
                qCInfo(lcService).noquote().nospace()
                    << "Orphan file cleanup complete. Removed " << walk.deleted.size() << " files.";
            }
        } catch (...) {
            // A failure is reported and goes no further, so the caller sees a normal end. A single
            // file that could not be removed is only a warning above.
            AppError error;
            error.message = QStringLiteral("Orphan file cleanup failed: ")
                            + wendl::exceptionMessage(std::current_exception());
            error.category = ErrorCategory::system;
            error.severity = ErrorSeverity::medium;
            error.timestamp = now();
            state_.deps.errorHandler.handleError(error);
        }
    });
    co_await std::move(cleaning);
}

// ---- file-history erasure ------------------------------------------------------------------

QCoro::Task<> MessageFiles::duringFileHistoryErasure(HistoryErasureAction action)
{
    // Interrupts what is still moving, so the erasure need not wait for whole transfers. It
    // touches the transport only; rows and maps are left to eraseFiles.
    std::function<QCoro::Task<>()> stop = [this]() -> QCoro::Task<> {
        MessagingTransport &transport = state_.transport();
        // Both loops walk copies, because other code can change the originals during the awaits
        // inside.
        const TransferMap transfers = fileTransfers_.value();
        for (const auto &[uniqueId, transfer] : transfers) {
            std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
            if (stored && !stored->sent) {
                transport.abortFileFastLane(stored->fromDeviceId, uniqueId);
            }
        }
        const std::set<QString> attempts = activeFileAttempts_;
        for (const QString &uniqueId : attempts) {
            std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
            if (stored) {
                co_await transport.cancelFileTransfer(stored->toDeviceId, uniqueId);
            }
        }
    };
    std::function<QCoro::Task<>()> erasing = [this, action]() { return eraseFiles(action); };
    auto erased = state_.fileGate.erase<void>(std::move(erasing), std::move(stop));
    co_await std::move(erased);
}

QCoro::Task<> MessageFiles::eraseFiles(HistoryErasureAction action)
{
    // The futures are gathered first: steps that end erase their entries from fileChains_, which
    // would break a loop that awaits while walking it. Each future is a chain's tail, so waiting
    // for it covers the earlier steps of that file.
    std::vector<wendl::Future<void>> chains;
    for (const auto &[uniqueId, tail] : fileChains_) {
        chains.push_back(tail.done);
    }
    for (const wendl::Future<void> &chain : chains) {
        co_await chain.settled();
    }
    // Incoming files being received; the deletion clears the incoming-file tables of the rest.
    const TransferMap transfers = fileTransfers_.value();
    for (const auto &[uniqueId, transfer] : transfers) {
        // Done before the action, while the rows can still tell who the sender is.
        std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
        if (stored && !stored->sent) {
            co_await cancelIncomingFile(stored->fromDeviceId, uniqueId);
            co_await state_.transport().cancelFileTransfer(stored->fromDeviceId, uniqueId);
        }
    }
    // If the action throws, the exception leaves here and the maps below keep their contents, as
    // the history may still exist.
    auto acting = action();
    co_await std::move(acting);
    // Nothing of the erased history is retried.
    if (fileRetryTimer_) {
        fileRetryTimer_->cancel();
    }
    fileRetryAt_.reset();
    assemblers_.clear();
    // Assigning empty maps, instead of clearing in place, tells the observers of these properties
    // that the entries are gone.
    largeFileAccepted_ = FlagMap{};
    integrityFailures_ = FlagMap{};
    largeFileAwaitingAcceptance_ = FlagMap{};
    fileTransfers_ = TransferMap{};
}

} // namespace wendloper

// Disk-size files on both sides: the recipient's acceptance, the sender's resume on "fileReady",
// the revocation of a sender's files, the start-up restore and the minute upkeep of offers.
#include "service/messaging/message_files.h"

#include "service/storage/database_service.h"
#include "service/transfers/large_file_inbox.h"
#include "service/messaging/message_inbox.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/core/service_log.h"

#include "core/errors.h"

namespace wendloper {

// ---- consent -------------------------------------------------------------------------------

QCoro::Task<> MessageFiles::acceptLargeFile(QString uniqueId)
{
    auto accepting = inbox_.ownIncoming<void>([this, uniqueId]() -> QCoro::Task<> {
        // The "fileReady" notice the acceptance sends; its answer is awaited once the chains are free.
        const auto notice = std::make_shared<std::optional<wendl::Future<void>>>();
        // One after another: each reservation sees the space the one before took. A failed one
        // does not hold up the next, and its caller hears the failure.
        std::function<QCoro::Task<>()> step = [this, uniqueId, notice]() {
            std::function<QCoro::Task<>(FileHistoryOperationPtr)> guarded = [this, uniqueId, notice](
                                                                                FileHistoryOperationPtr operation) {
                const std::function<QCoro::Task<>()> accept = [this, uniqueId, operation, notice]() {
                    return acceptNow(operation, uniqueId, notice);
                };
                return serializeFile<void>(uniqueId, accept);
            };
            return state_.fileGate.run<void>(guarded);
        };
        const wendl::Future<void> accepted = acceptChain_.run<void>(step);
        co_await accepted;
        if (*notice) {
            const wendl::Future<void> answered = **notice;
            co_await answered.settled();
        }
    });
    co_await std::move(accepting);
}

QCoro::Task<> MessageFiles::acceptNow(FileHistoryOperationPtr operation, QString uniqueId,
                                      std::shared_ptr<std::optional<wendl::Future<void>>> notice)
{
    operation->check();
    const std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
    if (!stored || stored->sent || stored->filePath || stored->status == MessageStatus::cancelled
        || stored->toDeviceId != state_.ownId() || !filePeerAllowed(stored->fromDeviceId)) {
        wendl::raise<wendl::StateError>("Disk offer unavailable");
    }
    co_await largeFiles_->accept(*stored);
    operation->check();
    publish(*stored);
    // The notice leaves behind the acceptance, but this file's serialization does not wait for
    // its answer: that answer may come on a session whose next packets (the sender's retry of
    // this file) wait for the serialization themselves.
    *notice = wendl::share(notifyReady(stored->fromDeviceId, uniqueId));
}

QCoro::Task<> MessageFiles::notifyReady(QString senderId, QString uniqueId)
{
    // The sender also learns of the acceptance from its next inventory.
    try {
        co_await state_.transport().notifyLargeFileReady(senderId, uniqueId);
    } catch (const std::exception &error) {
        qCDebug(lcService).noquote() << "File ready notice not sent for" << uniqueId << error.what();
    }
}

QCoro::Task<> MessageFiles::largeFileReadyFromPeer(QString peerId, QString uniqueId)
{
    auto resuming = inbox_.ownIncoming<void>([this, peerId, uniqueId]() {
        std::function<QCoro::Task<>(FileHistoryOperationPtr)> guarded = [this, peerId,
                                                                         uniqueId](FileHistoryOperationPtr operation) {
            return resumeAcceptedFile(operation, peerId, uniqueId);
        };
        return state_.fileGate.run<void>(guarded);
    });
    co_await std::move(resuming);
}

QCoro::Task<> MessageFiles::resumeAcceptedFile(FileHistoryOperationPtr operation, QString peerId, QString uniqueId)
{
    const std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
    if (!stored || !stored->sent || stored->fromDeviceId != state_.ownId() || stored->toDeviceId != peerId
        || stored->fileSize.value_or(0) <= kSmallFileBytes || stored->isDelivered || stored->isRead
        || stored->status == MessageStatus::delivered || stored->status == MessageStatus::read
        || stored->status == MessageStatus::cancelled) {
        co_return;
    }
    std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
    if (!record) {
        co_return;
    }
    operation->check();
    if (activeFileAttempts_.contains(uniqueId)) {
        // That attempt may have heard the offer still pending: it takes the notice up once it ends.
        readyDuringAttempt_.insert(uniqueId);
    }
    record->erase("fileNextAttempt");
    record->erase("fileAvailabilityRetries");
    record->erase("fileAwaitingAcceptance");
    co_await writeRecord(uniqueId, *record);
    setFlag(largeFileAwaitingAcceptance_, uniqueId, std::nullopt);
    operation->check();
    const std::optional<QString> peer = peerId;
    co_await resumeFileTransfers(peer);
}

// ---- revocation ----------------------------------------------------------------------------

QCoro::Task<> MessageFiles::revokeIncomingFiles(QString senderId)
{
    if (state_.closed) {
        co_return;
    }
    auto revoking = inbox_.ownIncoming<void>([this, senderId]() -> QCoro::Task<> {
        const std::vector<IncomingFileRow> rows = co_await state_.deps.database.incomingFilesOf(senderId, kSmallFileBytes);
        for (const IncomingFileRow &row : rows) {
            state_.transport().abortFileFastLane(senderId, row.id);
            co_await cancelIncomingFile(senderId, row.id);
        }
    });
    co_await std::move(revoking);
}

// ---- start-up restore and offer maintenance ------------------------------------------------

QCoro::Task<> MessageFiles::restoreFileMaps(FileHistoryOperationPtr operation)
{
    co_await maintainLargeFiles(operation);
    operation->check();
    co_await largeFiles_->restore();
    operation->check();
    const std::vector<FeatureRecord> records = co_await state_.outboxStore.list(MessageOutbox::kNamespace);
    for (const FeatureRecord &entry : records) {
        operation->check();
        wendl::Json record;
        try {
            record = wendl::json::parse(entry.data);
        } catch (const wendl::FormatError &) {
            // An unreadable record sets nothing.
            continue;
        }
        if (recordFlag(record, "fileIntegrityFailed")) {
            setFlag(integrityFailures_, entry.id, true);
        }
        if (recordFlag(record, "fileAwaitingAcceptance")) {
            setFlag(largeFileAwaitingAcceptance_, entry.id, true);
        }
    }
}

QCoro::Task<> MessageFiles::closeDiskReceivers()
{
    co_await largeFiles_->close();
}

QCoro::Task<> MessageFiles::maintainLargeFiles(FileHistoryOperationPtr operation)
{
    if (state_.closed) {
        co_return;
    }
    operation->check();
    const LargeFileInbox::BlockedSender blocked = [this](const QString &senderId) {
        return blocks_.isBlacklisted(senderId);
    };
    const LargeFileInbox::CancelFile cancel = [this](Message message) {
        return cancelIncomingFile(message.fromDeviceId, message.uniqueId);
    };
    co_await largeFiles_->prune(blocked, cancel);
}

bool MessageFiles::holdsFileAttempts() const
{
    return !activeFileAttempts_.empty() || !activeFilePeers_.empty() || !fileOperations_.empty()
           || !state_.attemptEnded.empty() || !fileTransfers_.value().empty() || !stopRequested_.empty();
}

bool MessageFiles::recordFlag(const wendl::Json &record, const char *key)
{
    const wendl::Json *value = wendl::json::field(record, key);
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace wendloper

/*
 * Runs both directions of message receipts between this device and its peers. For received
 * messages it builds an AckMessage from the stored row, hands it to the outbox and asks for a
 * flush, which sends receipts through the messaging transport. For sent messages it tracks what
 * still awaits a receipt, retries or fails it on a timer, and turns incoming receipts into
 * database writes and status signals. The coroutines share the pending maps, the flush flags and
 * closing_, and state can change at each await, so several test it again afterwards.
 */
#include "service/messaging/ack_service.h"

#include "model/application_envelope.h"
#include "repository/database_errors.h"
#include "service/core/app_error.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/account/community_policy_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/storage/feature_store.h"
#include "service/account/local_profile.h"
#include "service/messaging/delivery_measurements.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/messaging/receipt_outbox.h"
#include "service/core/service_log.h"

#include "core/errors.h"

#include <vector>

namespace wendloper {

namespace {

// Looks at the flags as well as the status, so a row counts as delivered when either of them says
// so.
bool isDeliveredOrRead(const Message &message)
{
    return message.isRead || message.isDelivered || message.status == MessageStatus::delivered
           || message.status == MessageStatus::read;
}

} // namespace

AckService::AckService(AppServices &services, wendl::TimeSource &time) : AppComponent(services), time_(time) {}

// Defaulted here, where receipt_outbox.h is included, because destroying a unique_ptr needs the
// complete type it owns.
AckService::~AckService() = default;

QString AckService::ownId() const
{
    return services().read<LocalProfile>().deviceId();
}

// Goes silent once closing_ is set, so a coroutine that finishes late no longer reaches listeners.
void AckService::publishStatus(const Message &message)
{
    if (!closing_) {
        Q_EMIT messageStatusUpdates(message);
    }
}

// ---- received messages ---------------------------------------------------------------------

QCoro::Task<> AckService::sendDeliveredAck(Message message)
{
    co_await sendAck(message.uniqueId, AckType::delivered, message.fromDeviceId);
}

QCoro::Task<> AckService::sendReadAck(Message message)
{
    co_await sendAck(message.uniqueId, AckType::read, message.fromDeviceId);
}

QCoro::Task<bool> AckService::receiptWaiting(Message message)
{
    if (closing_) {
        co_return false;
    }
    auto reading = outbox().queued(message.fromDeviceId, message.uniqueId);
    co_return co_await std::move(reading);
}

// Reloads the row by id instead of relying on the caller's copy, because the receipt takes its
// timestamp from the stored readAt or deliveredAt. An id without a row queues nothing.
QCoro::Task<> AckService::sendAck(QString uniqueId, AckType type, QString peerId)
{
    if (closing_) {
        co_return;
    }
    std::optional<Message> stored = co_await services().read<DatabaseService>().getMessageByUniqueId(uniqueId);
    if (!stored) {
        co_return;
    }
    auto queueing = queueAck(std::move(*stored), type, peerId);
    co_await std::move(queueing);
}

// Skips the database read of sendAck: the caller supplies the row, and queueAck tests it at once.
// privateAt is the message revision at which that row was seen; receiptWanted later compares it
// with the database's current revision.
QCoro::Task<> AckService::sendDeliveredAckForRow(Message stored, std::optional<std::int64_t> privateAt)
{
    const QString peerId = stored.fromDeviceId;
    auto queueing = queueAck(std::move(stored), AckType::delivered, peerId, true, privateAt);
    co_await std::move(queueing);
}

QCoro::Task<> AckService::queueAck(Message stored, AckType type, QString peerId, bool checked,
                                   std::optional<std::int64_t> privateAt)
{
    if (closing_) {
        co_return;
    }
    // The receipt carries the time kept in the row, so one queued late still reports when the
    // message was read or delivered. The current time stands in only when the row has none.
    const std::optional<wendl::Timestamp> at = type == AckType::read ? stored.readAt : stored.deliveredAt;
    AckMessage ack = AckMessage::create(type, ownId(), stored.uniqueId, peerId, at.value_or(time_.now()));
    // An unchecked receipt goes in through enqueue, without a test here. A checked one must first
    // pass receiptWantedFor; if it fails, nothing is queued, though the flush below is still
    // requested.
    if (!checked) {
        auto queued = outbox().enqueue(ack);
        co_await std::move(queued);
    } else if (receiptWantedFor(ack, stored)) {
        if (privateAt) {
            checkedRows_.put(stored.uniqueId, CheckedRow{stored, *privateAt});
        }
        auto queued = outbox().enqueueWanted(ack);
        co_await std::move(queued);
    }
    requestFlush();
}

void AckService::requestFlush()
{
    // One flush at a time: receipts queued while it runs go out with one more pass after it.
    if (flushRunning_) {
        flushAgain_ = true;
        return;
    }
    // The flag and the fresh completer must be in place before the coroutine is called: a QCoro
    // task starts running at once and may reach complete() before runDetached is even entered.
    flushRunning_ = true;
    flushEnded_ = wendl::Completer<void>();
    wendl::runDetached(flushWhileAsked(), QStringLiteral("receipt flush"));
}

QCoro::Task<> AckService::flushWhileAsked()
{
    do {
        // Cleared before the pass, not after, so a request arriving during the await survives and
        // causes another round. For example, three requests during one pass lead to a single
        // further pass.
        flushAgain_ = false;
        co_await flushReceipts();
    } while (flushAgain_ && !closing_);
    // No await lies between the last test of flushAgain_ and this reset. A request on the same
    // thread is therefore either seen by the loop or finds the flag cleared and starts a new run.
    flushRunning_ = false;
    flushEnded_.complete();
}

QCoro::Task<> AckService::flushReceipts()
{
    if (closing_) {
        co_return;
    }
    // A failure ends here as a warning, so the loop in flushWhileAsked goes on to clear
    // flushRunning_ and complete flushEnded_; otherwise onClose would wait forever.
    try {
        auto flushing = outbox().flush();
        co_await std::move(flushing);
    } catch (...) {
        qCWarning(lcService).noquote() << "Receipts stay queued after a failed flush:"
                                       << wendl::describeException(std::current_exception());
    }
}

// Built on first use. The callbacks capture this and look services up on each call, so the outbox
// must not call them after this object is gone; onClose closes it for that reason.
ReceiptOutbox &AckService::outbox()
{
    if (!outbox_) {
        DatabaseService &database = services().read<DatabaseService>();
        outbox_ = std::make_unique<ReceiptOutbox>(
            FeatureStore(database), [this]() { return services().read<MessagingTransport>().protocolNow(); },
            [this](AckMessage ack) { return receiptWanted(std::move(ack)); },
            [this](const QString &peerId) { return canReach(peerId); },
            [this](AckMessage ack) -> QCoro::Task<> {
                auto sending = services().read<MessagingTransport>().sendEnvelope(
                    ack.toDeviceId, ApplicationEnvelope(ApplicationType::ack, ack.toJson()),
                    MessagingTransport::EnvelopeOptions{std::nullopt, true});
                co_await std::move(sending);
            });
    }
    return *outbox_;
}

bool AckService::canReach(const QString &peerId) const
{
    if (closing_ || !services().read<LocalProfile>().communicationAllowed()
        || services().read<BlockList>().isBlacklisted(peerId)) {
        return false;
    }
    // No per-device keys are held: only the secure transport's routes count.
    const MessagingTransport &transport = services().read<MessagingTransport>();
    return transport.isSecureReady(peerId) || transport.canQueueSealed(peerId);
}

QCoro::Task<bool> AckService::receiptWanted(AckMessage ack)
{
    if (receiptRefused(ack)) {
        co_return false;
    }
    // A revision mismatch means some message has changed, so the remembered row is dropped and the
    // database decides. No await separates finding the entry from using it, which keeps the
    // pointer into the cache valid.
    DatabaseService &database = services().read<DatabaseService>();
    // While no message changed since the row was seen, it is the row a read would give.
    if (const CheckedRow *checked = checkedRows_.find(ack.originalMessageId)) {
        if (database.messageRevision() == checked->revision) {
            co_return receiptWantedFor(ack, checked->message);
        }
        checkedRows_.remove(ack.originalMessageId);
    }
    auto reading = database.getPrivateMessagesByIds({ack.originalMessageId});
    std::vector<Message> found = co_await std::move(reading);
    co_return !found.empty() && receiptWantedFor(ack, found.front());
}

// Blocking the peer refuses both kinds of receipt, while a hidden message refuses only the read
// one. Without a policy service, nothing counts as hidden.
bool AckService::receiptRefused(const AckMessage &ack) const
{
    if (services().read<BlockList>().isBlacklisted(ack.toDeviceId)) {
        return true;
    }
    const CommunityPolicyService *policy = communityPolicy();
    return ack.ackType == AckType::read && policy && policy->isHidden(ack.originalMessageId);
}

const CommunityPolicyService *AckService::communityPolicy() const
{
    return services().contains<CommunityPolicyService>() ? &services().read<CommunityPolicyService>() : nullptr;
}

bool AckService::receiptWantedFor(const AckMessage &ack, const Message &message) const
{
    if (receiptRefused(ack)) {
        return false;
    }
    const CommunityPolicyService *policy = communityPolicy();
    const QString own = ownId();
    // The receipt must run exactly opposite to the message: if A sent it to B, only a receipt from
    // B to A passes, and only on B. A file message without a filePath earns no receipt of either
    // kind.
    if (message.sent || message.fromDeviceId != ack.toDeviceId || message.toDeviceId != own
        || ack.fromDeviceId != own || (message.messageType == MessageType::file && !message.filePath)) {
        return false;
    }
    // A read receipt also needs the row itself to be marked read and, where a policy exists, the
    // message to be one it shows.
    if (ack.ackType == AckType::read) {
        return message.isRead && (!policy || policy->showsPrivateMessage(message));
    }
    return true;
}

// ---- sent messages -------------------------------------------------------------------------

void AckService::addPendingMessage(const Message &message, bool retryAutomatically)
{
    // The id is the key of every map used here, so a message without one cannot be tracked.
    if (message.uniqueId.isEmpty()) {
        return;
    }
    if (services().contains<DeliveryMeasurements>()) {
        services().read<DeliveryMeasurements>().beginDelivery(message.uniqueId);
    }
    if (retryAutomatically) {
        pendingMessages_.insert_or_assign(message.uniqueId, message);
        // insert keeps an existing start time while the line above replaces the message. Tracking
        // the same id again therefore does not extend its time limit. Without retryAutomatically
        // neither map is touched, and check() will not retry or fail the message.
        pendingSince_.insert({message.uniqueId, time_.now()});
    }
    recentMessages_.put(message.uniqueId, message);
}

// Works in two passes over pendingMessages_: first it removes what has run out of time or retries,
// then it picks what is due again. Signals go out only at the end.
void AckService::check()
{
    const wendl::Timestamp now = time_.now();
    const auto elapsed = [&](const QString &uniqueId) -> std::int64_t {
        auto since = pendingSince_.find(uniqueId);
        // A message with no start time counts as zero elapsed, so only its retry count can expire
        // it.
        return since == pendingSince_.end() ? 0 : now.micros() - since->second.micros();
    };
    std::vector<Message> failed;
    std::vector<QString> expired;
    for (const auto &[uniqueId, message] : pendingMessages_) {
        const wendl::Micros limit = message.messageType == MessageType::file ? kFileLimit : kMessageLimit;
        if (elapsed(uniqueId) >= limit.count() || message.retryCount >= kMaxRetries) {
            MessageChanges changes;
            changes.status = MessageStatus::failed;
            failed.push_back(message.copyWith(changes));
            // Keys are collected and erased after the loop, because erasing inside it would
            // disturb the iteration.
            expired.push_back(uniqueId);
        }
    }
    for (const QString &uniqueId : expired) {
        pendingMessages_.erase(uniqueId);
        pendingSince_.erase(uniqueId);
    }
    const MessagingTransport &transport = services().read<MessagingTransport>();
    std::vector<Message> due;
    for (auto it = pendingMessages_.begin(); it != pendingMessages_.end(); ++it) {
        const Message &message = it->second;
        // With a known identity but no ready secure session, the retry is held back and retryCount
        // stays put. The time limit above keeps running, so the wait still ends in failure.
        if (transport.hasKnownIdentity(message.toDeviceId) && !transport.isSecureReady(message.toDeviceId)) {
            continue;
        }
        // The wait is measured from first tracking, not from the last retry. With retryCount 0 a
        // message is due after more than one interval, with retryCount 2 after more than three.
        // Storing the raised count moves the next threshold on; once it reaches kMaxRetries, the
        // following check fails the message.
        if (elapsed(it->first) > (message.retryCount + 1) * kRetryInterval.count()) {
            MessageChanges changes;
            changes.retryCount = message.retryCount + 1;
            due.push_back(message.copyWith(changes));
            it.value() = due.back();
        }
    }
    // Published after the maps are settled: listeners may track messages again at once.
    for (const Message &message : failed) {
        publishStatus(message);
    }
    for (const Message &message : due) {
        if (!closing_) {
            Q_EMIT messagesToRetry(message);
        }
    }
}

// Closing raises StateError whatever strict says. Later errors, including a cancelled admission,
// are rethrown to a strict caller and otherwise reported to the error handler, so the caller sees
// normal completion.
QCoro::Task<> AckService::processAck(wendl::Json payload, QString peerId, std::function<bool()> canAdmit, bool strict)
{
    if (closing_) {
        wendl::raise<wendl::StateError>("Acknowledgement service closed");
    }
    std::exception_ptr error;
    try {
        auto applying = applyAck(std::move(payload), peerId, std::move(canAdmit));
        co_await std::move(applying);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_return;
    }
    if (strict) {
        std::rethrow_exception(error);
    }
    wendl::Json context = wendl::Json::object();
    context["fromDeviceId"] = wendl::json::fromString(peerId);
    services().read<ErrorHandlerService>().handleError(
        AppError{QStringLiteral("Error processing ACK: ") + wendl::exceptionMessage(error), ErrorSeverity::medium,
                 ErrorCategory::network, std::nullopt, context, time_.now()});
}

QCoro::Task<> AckService::applyAck(wendl::Json payload, QString peerId, std::function<bool()> canAdmit)
{
    const AckMessage ack = AckMessage::fromJson(payload);
    // The receipt must be signed, come from the peer that delivered it and be addressed to this
    // device; anything else is dropped without an error.
    if (!ack.verifySignature() || ack.fromDeviceId != peerId || ack.toDeviceId != ownId()) {
        co_return;
    }
    const bool hasDatabase = services().contains<DatabaseService>();
    std::optional<Message> message;
    if (hasDatabase) {
        message = co_await services().read<DatabaseService>().getMessageByUniqueId(ack.originalMessageId);
    } else if (const Message *recent = recentMessages_.find(ack.originalMessageId)) {
        message = *recent;
    }
    // Admission is asked again after the database await, since it may have been withdrawn
    // meanwhile. Here nothing has been written, so the caller is told by exception; after the
    // write below, the method just stops before publishing.
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    const bool read = ack.ackType == AckType::read;
    // Only the recipient of a message sent from here can acknowledge it. The last test stops a
    // delivered receipt that arrives after the read one from turning the message back to
    // delivered.
    if (!message || !message->sent || message->toDeviceId != peerId || (message->isRead && !read)) {
        co_return;
    }
    const auto endTracking = [this, &ack]() {
        pendingMessages_.erase(ack.originalMessageId);
        pendingSince_.erase(ack.originalMessageId);
    };
    // A receipt that leaves the row as it is writes and publishes nothing.
    const MessageStatus target = read ? MessageStatus::read : MessageStatus::delivered;
    if (message->status == target) {
        // A repeated receipt still ends tracking, or check() could go on retrying a message
        // already acknowledged.
        endTracking();
        co_return;
    }
    MessageChanges changes;
    changes.status = target;
    // Reading implies delivery, so a read receipt sets this too, even when no delivered receipt
    // came first.
    changes.isDelivered = true;
    if (read) {
        changes.isRead = true;
        changes.readAt = ack.timestamp;
    } else {
        changes.deliveredAt = ack.timestamp;
    }
    const Message updated = message->copyWith(changes);
    if (hasDatabase) {
        auto writing = services().read<DatabaseService>().updateMessageByUniqueId(
            ack.originalMessageId, target, MessageStatusUpdate{canAdmit, updated.deliveredAt, updated.readAt});
        co_await std::move(writing);
    }
    if (canAdmit && !canAdmit()) {
        co_return;
    }
    recentMessages_.put(ack.originalMessageId, updated);
    publishStatus(updated);
    endTracking();
    if (services().contains<DeliveryMeasurements>()) {
        services().read<DeliveryMeasurements>().completeDelivery(ack.originalMessageId);
    }
}

// Marks a message as relayed, a step before delivery, so it leaves delivered, read and failed rows
// alone, and file messages too. The pending entry is updated, not removed: retries continue until
// a receipt arrives or the limits in check() are met.
QCoro::Task<> AckService::recordRelayAcceptance(QString uniqueId)
{
    if (closing_) {
        co_return;
    }
    DatabaseService &database = services().read<DatabaseService>();
    std::optional<Message> message = co_await database.getMessageByUniqueId(uniqueId);
    if (!message || !message->sent || isDeliveredOrRead(*message) || message->messageType == MessageType::file
        || message->status == MessageStatus::failed) {
        co_return;
    }
    co_await database.updateMessageByUniqueId(uniqueId, MessageStatus::relayed);
    // Read back because a receipt may have been applied during the awaits; unless the row still
    // says relayed, publishing it would announce an outdated status.
    std::optional<Message> relayed = co_await database.getMessageByUniqueId(uniqueId);
    if (closing_ || !relayed || relayed->status != MessageStatus::relayed) {
        co_return;
    }
    recentMessages_.put(uniqueId, *relayed);
    if (auto pending = pendingMessages_.find(uniqueId); pending != pendingMessages_.end()) {
        pending.value() = *relayed;
    }
    publishStatus(*relayed);
}

// ---- lifecycle -----------------------------------------------------------------------------

void AckService::onInit()
{
    // Each tick both checks sent messages and flushes queued receipts, so receipts held back for
    // an unreachable peer get another chance even without a deviceReady signal.
    retryTimer_ = time_.periodic(kRetryInterval, [this]() {
        check();
        wendl::runDetached(flushReceipts(), QStringLiteral("receipt flush"));
    });
    readyConnection_ = connect(&services().read<ConnectionService>(), &ConnectionService::deviceReady, this,
                               [this](const QString &) {
                                   wendl::runDetached(flushReceipts(), QStringLiteral("receipt flush"));
                               });
    wendl::runDetached(flushReceipts(), QStringLiteral("receipt flush"));
    Logger(QStringLiteral("AckService")).debug(QStringLiteral("Acknowledgement service started"));
}

QCoro::Task<> AckService::onClose()
{
    if (closing_) {
        co_return;
    }
    retryTimer_.reset();
    // Set before the first await, so coroutines that resume during shutdown see it and stop. A
    // second call returns at once, without waiting for the first to finish.
    closing_ = true;
    disconnect(readyConnection_);
    // Tests the pointer instead of calling outbox(), which would create an outbox just to close
    // it.
    if (outbox_) {
        co_await outbox_->close();
    }
    // Waits only while a requested flush is running, as otherwise nothing might ever complete
    // flushEnded_. That coroutine still writes to members when it ends, so the base class closes
    // after it.
    if (flushRunning_) {
        co_await wendl::toTask(flushEnded_.future());
    }
    co_await AppComponent::onClose();
}

} // namespace wendloper

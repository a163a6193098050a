/*
 * Stores outgoing messages, tries to send them, and fails those whose window runs out undelivered.
 * Stores pass through storeChain, where the row and, for a new message, its outbox record are
 * written in one transaction. An attempt waits for that chain, checks the record, marks the row
 * sent and hands the envelope to the transport; a failed send returns the row to pending. Retries,
 * resumption and control messages come back through the same attempt step. The transmitting set
 * and the attemptEnded map in the shared state keep one attempt per uniqueId and let session
 * recovery wait for those running.
 */
#include "service/messaging/message_outbox.h"

#include "media/media_exceptions.h"
#include "model/application_envelope.h"
#include "repository/database_errors.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/storage/database_service.h"
#include "service/account/local_profile.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/core/service_log.h"

#include "core/json_text.h"
#include "core/errors.h"
#include "safety/shared_location.h"
#include "session/transmission_scheduler.h"

#include <algorithm>
#include <vector>

namespace wendloper {

namespace {

const char *const kFileAttemptKeys[] = {"fileNextAttempt", "fileFastRetryBase", "fileAvailabilityRetries"};

bool isDeliveredOrRead(const Message &message)
{
    return message.isDelivered || message.isRead || message.status == MessageStatus::delivered
           || message.status == MessageStatus::read;
}

Message withStatus(const Message &message, MessageStatus status)
{
    MessageChanges changes;
    changes.status = status;
    return message.copyWith(changes);
}

// A stored record's data as JSON; an unreadable record admits nothing, as one without a start.
std::optional<wendl::Json> parseRecord(const std::optional<QString> &data)
{
    // None and an empty object mean different things to recordPermits: without a record the window
    // counts from the message's dateTime, while a record lacking "started" admits nothing. Data
    // such as "[1]" parses but is no object and therefore ends as the empty one.
    if (!data) {
        return std::nullopt;
    }
    try {
        wendl::Json record = wendl::json::parse(*data);
        if (record.is_object()) {
            return record;
        }
    } catch (const wendl::FormatError &) {
    }
    return wendl::Json::object();
}

std::optional<wendl::Timestamp> timeField(const wendl::Json &record, const char *key)
{
    const wendl::Json *value = wendl::json::field(record, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return wendl::Timestamp::parseIso(wendl::json::toQString(*value));
}

} // namespace

void MessageOutbox::publish(const Message &message) const
{
    if (state_.publishUpdated) {
        state_.publishUpdated(message);
    }
}

// ---- sending -------------------------------------------------------------------------------

QCoro::Task<std::optional<Message>> MessageOutbox::sendMessage(QString text, QString recipientId,
                                                               QString recipientName, std::optional<Message> draft,
                                                               std::optional<std::int64_t> express, bool isRetry)
{
    // The limit is in bytes as textBytes counts them, not in characters. The empty result means
    // nothing was stored; an exceeded queue limit comes back as a failed message instead.
    if (state_.closed || recipientId.isEmpty() || text.trimmed().isEmpty()
        || wendl::json::textBytes(text) > kMaxTextBytes) {
        co_return std::nullopt;
    }
    // A given draft is used as it stands: text is then only validated, and recipientName and
    // express are ignored, so a caller passes the draft's own values.
    Message message = draft ? *draft : [&] {
        // The uniqueId is generated once the text is set.
        Message built(state_.deps.time.now(), state_.ownId(), state_.deps.loginController.nickname(), true,
                      recipientId, recipientName, QStringLiteral("unset"));
        built.message = text;
        built.express = express;
        built.status = MessageStatus::pending;
        built.uniqueId.clear();
        built.normalize();
        return built;
    }();
    auto storing = storeWithRecord(message, isRetry, {}, std::nullopt, std::nullopt);
    Stored outcome = co_await std::move(storing);
    const Message stored = outcome.message;
    if (stored.status == MessageStatus::failed) {
        publish(stored);
        co_return stored;
    }
    if (!isRetry) {
        state_.transport().recordLocalMessage(recipientId, std::nullopt);
    }
    if (state_.closed) {
        co_return stored;
    }
    publish(stored);
    // The record was just written with the row: the first attempt need not read it back.
    auto attempting = attempt(stored, outcome.record);
    co_return co_await std::move(attempting);
}

QCoro::Task<Message> MessageOutbox::storeOutgoing(Message draft, bool isRetry, std::function<bool()> canAdmit,
                                                  std::optional<QString> preparedFileHash,
                                                  std::optional<bool> preparedVideoSafe)
{
    auto storing = storeWithRecord(std::move(draft), isRetry, std::move(canAdmit), std::move(preparedFileHash),
                                   preparedVideoSafe);
    Stored stored = co_await std::move(storing);
    co_return stored.message;
}

QCoro::Task<MessageOutbox::Stored> MessageOutbox::storeWithRecord(Message draft, bool isRetry,
                                                                  std::function<bool()> canAdmit,
                                                                  std::optional<QString> preparedFileHash,
                                                                  std::optional<bool> preparedVideoSafe)
{
    // The lambda copies its arguments, since the chain may start it later. transmitNow waits on
    // the same chain, so a store that bypassed it could be overtaken by an attempt.
    auto stored = state_.storeChain.run<Stored>([=, this]() {
        return storeNow(draft, isRetry, canAdmit, preparedFileHash, preparedVideoSafe);
    });
    co_return co_await stored;
}

QCoro::Task<MessageOutbox::Stored> MessageOutbox::storeNow(Message draft, bool isRetry,
                                                           std::function<bool()> canAdmit,
                                                           std::optional<QString> preparedFileHash,
                                                           std::optional<bool> preparedVideoSafe)
{
    // These three refusals come before the first write, so a refused draft leaves no row. An unset
    // preparedVideoSafe does not equal false: only a video explicitly marked unsafe is stopped,
    // and only while access is restricted.
    if (preparedVideoSafe == false && state_.deps.contactAccess.bindableRestricted().value()) {
        throw VideoPreparationException();
    }
    if (!outgoingMetadataPermitted(draft)) {
        throw wendl::RestrictedLocationException();
    }
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    // The row, the count of undelivered messages to its recipient and the restarted outbox
    // record go in one transaction: over the limit the row is stored failed, without a record.
    DatabaseService &database = state_.deps.database;
    const QString ownId = state_.ownId();
    bool overLimit = false;
    std::optional<wendl::Json> record;
    const std::int64_t updated = database.timeSource().now().millis();
    MessageRowStore::Alongside alongside = [&](DatabaseTransaction &tx, std::int64_t) {
        // A count equal to kQueueLimit still passes; one more turns the row failed. Counting
        // inside the transaction ties the decision to the same state the row and record are
        // written in.
        overLimit = DatabaseService::queuedMessageCount(tx, ownId, draft.toDeviceId) > kQueueLimit;
        if (overLimit) {
            database.updateMessageByUniqueId(tx, draft.uniqueId, MessageStatus::failed);
            return;
        }
        // A retry does not touch the record, so its window keeps the old start; retryMessage
        // restarts the record itself when the user asked.
        if (!isRetry) {
            wendl::Json restarted = restartedRecord(parseRecord(FeatureStore::read(tx, kNamespace, draft.uniqueId)),
                                                    preparedFileHash, preparedVideoSafe);
            FeatureStore::Records records;
            records.insert({draft.uniqueId, wendl::json::writeString(restarted)});
            FeatureStore::write(tx, kNamespace, records, {}, updated);
            record = std::move(restarted);
        }
    };
    auto saving = state_.deps.repository.saveMessage(draft, canAdmit, alongside);
    std::optional<std::int64_t> id = co_await std::move(saving);
    if (!id) {
        wendl::raise<wendl::StateError>("Could not persist outgoing message");
    }
    MessageChanges changes;
    changes.id = *id;
    Message result = draft.copyWith(changes);
    if (overLimit) {
        co_return Stored{withStatus(result, MessageStatus::failed), std::nullopt};
    }
    co_return Stored{std::move(result), std::move(record)};
}

// Only a location can be refused. An SOS and an update with status info keep theirs regardless of
// the restriction. Both storeNow and transmitNow ask, because the restriction can change while a
// message waits.
bool MessageOutbox::outgoingMetadataPermitted(const Message &message) const
{
    if (!message.location || message.sos
        || (message.sosUpdate && message.sosUpdate->status == wendl::AuthorUpdateStatus::info)) {
        return true;
    }
    return !state_.deps.contactAccess.bindableRestricted().value();
}

// ---- the outbox record ---------------------------------------------------------------------

QCoro::Task<std::optional<wendl::Json>> MessageOutbox::readRecord(QString uniqueId)
{
    std::optional<QString> data = co_await state_.outboxStore.read(kNamespace, uniqueId);
    co_return parseRecord(data);
}

// Fields not named here survive, depositUntil among them, so a restart within a running deposit
// still gets the short lifetime. Prepared values replace stored ones only when given.
wendl::Json MessageOutbox::restartedRecord(std::optional<wendl::Json> stored,
                                           const std::optional<QString> &preparedFileHash,
                                           std::optional<bool> preparedVideoSafe) const
{
    wendl::Json record = stored ? std::move(*stored) : wendl::Json::object();
    for (const char *key : kFileAttemptKeys) {
        record.erase(key);
    }
    if (preparedFileHash) {
        record["preparedFileHash"] = wendl::json::fromString(*preparedFileHash);
    }
    if (preparedVideoSafe) {
        record["preparedVideoSafe"] = *preparedVideoSafe;
    }
    // Taken from the transport's protocol clock, the one recordPermits measures with; a start from
    // another clock could lie in its future and be refused.
    record["started"] = wendl::json::fromString(state_.transport().protocolNow().toIsoUtc());
    return record;
}

QCoro::Task<> MessageOutbox::restartOutbox(QString uniqueId, std::optional<QString> preparedFileHash,
                                           std::optional<bool> preparedVideoSafe)
{
    std::optional<wendl::Json> stored = co_await readRecord(uniqueId);
    const QString data = wendl::json::writeString(restartedRecord(std::move(stored), preparedFileHash, preparedVideoSafe));
    co_await state_.outboxStore.put(kNamespace, uniqueId, data);
}

QCoro::Task<bool> MessageOutbox::outboxPermits(Message message)
{
    std::optional<wendl::Json> record = co_await readRecord(message.uniqueId);
    co_return recordPermits(message, record);
}

// The age must lie from zero up to but not including kWindow, so a start in the future is refused
// as much as an expired one. A retryCount equal to kMaxRetryCount still passes, one above it does
// not.
bool MessageOutbox::recordPermits(const Message &message, const std::optional<wendl::Json> &record) const
{
    std::optional<wendl::Timestamp> start = record ? timeField(*record, "started") : message.dateTime;
    if (!start) {
        return false;
    }
    const std::int64_t age = state_.transport().protocolNow().micros() - start->micros();
    return age >= 0 && age < kWindow.count() && message.retryCount <= kMaxRetryCount;
}

// A first mesh attempt gets kDepositLifetime and notes its end in the record; attempts before that
// end get kShortLifetime, and one exactly at it starts a new full deposit. None means the peer is
// not served by mesh delivery, and the record is left alone. The note is written before the send,
// so a failed send has to take it back through releaseFailedDeposit.
QCoro::Task<std::optional<wendl::Micros>> MessageOutbox::depositLifetime(Message message)
{
    MessagingTransport &transport = state_.transport();
    if (!transport.usesMeshDelivery(message.toDeviceId)) {
        co_return std::nullopt;
    }
    std::optional<wendl::Json> stored = co_await readRecord(message.uniqueId);
    wendl::Json record = stored ? *stored : wendl::Json::object();
    // A record with only depositUntil would read as one without a start and be refused on the next
    // attempt. Copying dateTime keeps the window where it was while no record existed.
    if (!stored) {
        record["started"] = wendl::json::fromString(message.dateTime.toIsoUtc());
    }
    const wendl::Timestamp now = transport.protocolNow();
    if (std::optional<wendl::Timestamp> until = timeField(record, "depositUntil"); until && *until > now) {
        co_return kShortLifetime;
    }
    record["depositUntil"] = wendl::json::fromString(now.plusMicros(kDepositLifetime.count()).toIsoUtc());
    const QString data = wendl::json::writeString(record);
    co_await state_.outboxStore.put(kNamespace, message.uniqueId, data);
    co_return kDepositLifetime;
}

// Without this, a deposit whose send failed would still hold later attempts to the short lifetime
// until its noted end.
QCoro::Task<> MessageOutbox::releaseFailedDeposit(QString uniqueId)
{
    std::optional<wendl::Json> record = co_await readRecord(uniqueId);
    if (record && record->contains("depositUntil")) {
        record->erase("depositUntil");
        const QString data = wendl::json::writeString(*record);
        co_await state_.outboxStore.put(kNamespace, uniqueId, data);
    }
}

// ---- transmitting --------------------------------------------------------------------------

QCoro::Task<Message> MessageOutbox::transmit(Message message)
{
    auto attempting = attempt(std::move(message), std::nullopt);
    co_return co_await std::move(attempting);
}

QCoro::Task<Message> MessageOutbox::attempt(Message message, std::optional<wendl::Json> record)
{
    // A second attempt for a uniqueId in flight returns its message unchanged at once. There is no
    // await between this test and the insert, so another coroutine on this thread cannot pass in
    // between.
    if (state_.closed || state_.transmitting.contains(message.uniqueId)) {
        co_return message;
    }
    const QString uniqueId = message.uniqueId;
    state_.transmitting.insert(uniqueId);
    wendl::Completer<void> ended;
    state_.attemptEnded.insert_or_assign(uniqueId, ended.future());
    auto transmitting = transmitNow(message, std::move(record));
    Message result = co_await std::move(transmitting);
    // transmitNow turns send failures into a returned message; an exception escaping it would skip
    // this cleanup and leave the uniqueId blocked for later attempts.
    state_.transmitting.erase(uniqueId);
    state_.attemptEnded.erase(uniqueId);
    // Completed after the entry is gone, so that a waiter in resumeAfterSessionLoss that rechecks
    // attemptEnded does not find this attempt again.
    ended.complete();
    co_return result;
}

QCoro::Task<Message> MessageOutbox::transmitNow(Message message, std::optional<wendl::Json> record)
{
    std::exception_ptr error;
    try {
        const wendl::Future<void> queuedStores = state_.storeChain.idle();
        co_await queuedStores.settled();
        bool permitted = outgoingMetadataPermitted(message);
        if (permitted && record) {
            permitted = recordPermits(message, record);
        } else if (permitted) {
            permitted = co_await outboxPermits(message);
        }
        if (!permitted) {
            co_return co_await failOutgoing(message);
        }
        MessagingTransport &transport = state_.transport();
        const QString peer = message.toDeviceId;
        // With no way to reach or queue for the peer the message returns as it came: no status
        // written, no retry count stored, nothing published. The same holds below when encryption
        // is not ready.
        if (!state_.deps.connectionService.getEndpointId(peer) && !transport.canQueueSealed(peer)) {
            co_return message;
        }
        QCoro::Task<bool> readying = state_.deps.encryptionLifecycle.ensureEncryptionReady(peer);
        if (!co_await std::move(readying)) {
            co_return message;
        }
        // Status and pending entry are set before the send because a receipt can arrive while it
        // is awaited. Written afterwards, sent could replace a delivered status, and the ack
        // service would not yet have been given the message.
        const WrittenMessageRow written = co_await state_.deps.repository.updateRetryCountAndStatus(
            message.uniqueId, message.retryCount, MessageStatus::sent);
        const Message handed = withStatus(message, MessageStatus::sent);
        state_.deps.ackService.addPendingMessage(handed);
        ApplicationEnvelope envelope(ApplicationType::chat, message.toJson());
        const std::optional<wendl::Micros> lifetime = co_await depositLifetime(message);
        std::exception_ptr sendError;
        try {
            auto sending = state_.transport().sendEnvelope(peer, std::move(envelope),
                                                           MessagingTransport::EnvelopeOptions{lifetime});
            co_await std::move(sending);
        } catch (...) {
            sendError = std::current_exception();
        }
        if (sendError) {
            // Only the attempt that noted the deposit may withdraw it. With the short lifetime an
            // earlier deposit is still running and its note must stay.
            if (lifetime == kDepositLifetime) {
                co_await releaseFailedDeposit(message.uniqueId);
            }
            std::rethrow_exception(sendError);
        }
        // The row as the status change read it, unless a message changed during the send (a
        // receipt, a relay's acceptance): then it is read again.
        std::optional<Message> stored = written.row;
        if (!state_.deps.database.isCurrent(written)) {
            stored = co_await state_.deps.repository.getMessageByUniqueId(message.uniqueId);
        }
        Message result = stored.value_or(handed);
        publish(result);
        co_return result;
    } catch (...) {
        // The recovery that awaits sits after the handler, since co_await is not allowed inside a
        // catch block; sendError above exists for the same reason.
        error = std::current_exception();
    }
    qCWarning(lcService).noquote() << QStringLiteral("Message retained for retry: ") + wendl::exceptionMessage(error);
    try {
        // The row may already be marked sent, so it is put back. If this write fails too it is
        // only logged, and the message is still published and returned as pending.
        co_await state_.deps.repository.updateMessageStatus(message.uniqueId, MessageStatus::pending);
    } catch (...) {
        qCWarning(lcService).noquote() << "Retained message status not written:"
                                       << wendl::describeException(std::current_exception());
    }
    Message retained = withStatus(message, MessageStatus::pending);
    publish(retained);
    co_return retained;
}

// Reading the row back publishes what is really stored; the failed copy serves only if the row is
// gone. After closing, the status is still written but listeners are no longer told.
QCoro::Task<Message> MessageOutbox::failOutgoing(Message message)
{
    co_await state_.deps.repository.updateMessageStatus(message.uniqueId, MessageStatus::failed);
    std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(message.uniqueId);
    Message result = stored.value_or(withStatus(message, MessageStatus::failed));
    if (!state_.closed) {
        publish(result);
    }
    co_return result;
}

// ---- control messages ----------------------------------------------------------------------

void MessageOutbox::validateControl(const Message &message, const ControlFlags &flags) const
{
    // The flags are tested in this order and the first one set decides; with none set the message
    // must be an arrival. A notification carries none of the special parts, the other kinds carry
    // their own and not each other's, and an SOS update may not be express.
    bool valid = !state_.closed;
    if (flags.notification) {
        valid = valid && !message.sos && !message.sosUpdate && !message.arrival && !message.location;
    } else if (flags.sosUpdate) {
        valid = valid && message.sosUpdate && !message.sos && !message.arrival && !message.express;
    } else if (flags.sos) {
        valid = valid && message.sos && !message.sosUpdate && !message.arrival;
    } else {
        valid = valid && message.arrival && !message.sos && !message.sosUpdate;
    }
    const bool locationAllowed =
        message.sos || (message.sosUpdate && message.sosUpdate->status == wendl::AuthorUpdateStatus::info);
    valid = valid && message.sent && message.fromDeviceId == state_.ownId() && !message.toDeviceId.isEmpty()
            && message.messageType == MessageType::text && message.message && !message.message->trimmed().isEmpty()
            && wendl::json::textBytes(*message.message) <= kMaxTextBytes && (!message.location || locationAllowed);
    if (!valid) {
        wendl::raise<wendl::ArgumentError>("Invalid private control message");
    }
}

QCoro::Task<Message> MessageOutbox::queueControl(Message message, ControlFlags flags)
{
    validateControl(message, flags);
    MessageRepository &repository = state_.deps.repository;
    std::optional<Message> existing = co_await repository.getMessageByUniqueId(message.uniqueId);
    if (message.sosUpdate) {
        std::optional<Message> original = co_await repository.getMessageByUniqueId(message.sosUpdate->ref);
        // An update stored earlier may be queued again after its SOS ended; a new update for an
        // ended SOS is refused.
        const bool alreadyStored = existing && existing->sosUpdate;
        if (!original || !original->sos || !original->sent || original->fromDeviceId != message.fromDeviceId
            || original->toDeviceId != message.toDeviceId || (original->sosEnded() && !alreadyStored)) {
            wendl::raise<wendl::StateError>("Original private SOS unavailable");
        }
    }
    if (!existing) {
        // Passing isRetry as true writes no outbox record, so the window of a control message
        // counts from its dateTime and not from the moment of queueing.
        co_await storeOutgoing(message, true, flags.canAdmit);
    }
    // Read back even after a fresh store, so the comparison below judges the row itself. A
    // repeated call with the same content therefore passes, while the same uniqueId with other
    // content raises.
    std::optional<Message> stored = co_await repository.getMessageByUniqueId(message.uniqueId);
    if (!stored) {
        wendl::raise<wendl::StateError>("Private admission disappeared");
    }
    const auto asJson = [](const auto &value) { return value ? value->toJson() : wendl::Json(); };
    const bool matches = stored->fromDeviceId == message.fromDeviceId && stored->toDeviceId == message.toDeviceId
                         && stored->message == message.message && stored->sos == message.sos
                         && stored->sosUpdate == message.sosUpdate && stored->express == message.express
                         && asJson(stored->location) == asJson(message.location)
                         && asJson(stored->arrival) == asJson(message.arrival);
    if (!matches) {
        wendl::raise<wendl::StateError>("Conflicting private control message");
    }
    // A row can be failed because the recipient's queue was over the limit or the window ran out.
    // retryFailed only lifts the error: a failed row is published and returned, but the test below
    // still keeps it from being transmitted.
    if (stored->status == MessageStatus::failed && !flags.retryFailed) {
        wendl::raise<wendl::StateError>("Private control message could not enter the outbox");
    }
    if (flags.notification) {
        state_.transport().recordLocalMessage(message.toDeviceId, flags.activityAt);
    }
    publish(*stored);
    if (!isDeliveredOrRead(*stored) && stored->status != MessageStatus::failed) {
        // A transmit never raises; its outcome is published.
        state_.background.track(transmit(*stored));
    }
    co_return *stored;
}

// ---- retries and resumption ----------------------------------------------------------------

QCoro::Task<> MessageOutbox::retryMessage(Message message, bool userInitiated)
{
    // Errors end in the log here and do not reach the caller. Files go to their own handler, while
    // texts take one of three ways depending on whether the row exists and whether the user asked.
    std::exception_ptr error;
    try {
        if (message.messageType == MessageType::file) {
            if (state_.files.retryFile) {
                co_await state_.files.retryFile(message, userInitiated);
            }
            co_return;
        }
        std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(message.uniqueId);
        MessageChanges fresh;
        fresh.status = MessageStatus::pending;
        fresh.retryCount = 0;
        const Message draft = message.copyWith(fresh);
        const QString text = draft.message.value_or(QString());
        if (!stored) {
            // Without its row the text starts over, outbox record included.
            co_await sendMessage(text, draft.toDeviceId, draft.toDisplayName, draft, draft.express, false);
        } else if (userInitiated) {
            // Record, count and status are reset in the store before sendMessage, which as a retry
            // leaves the record alone and has the attempt read it. Without the restart an expired
            // window would fail the message at once.
            co_await restartOutbox(message.uniqueId);
            co_await state_.deps.database.updateRetryCount(message.uniqueId, 0);
            co_await state_.deps.repository.updateMessageStatus(message.uniqueId, MessageStatus::pending);
            co_await sendMessage(text, draft.toDeviceId, draft.toDisplayName, draft, draft.express, true);
        } else {
            // An automatic retry sends the message as passed, with its own retryCount and the
            // running window; the reset draft is not used.
            co_await transmit(message);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        qCWarning(lcService).noquote() << QStringLiteral("Attachment retained after retry failure: ")
                                              + wendl::exceptionMessage(error);
    }
}

QCoro::Task<> MessageOutbox::resumePendingMessages(QString peerId, bool pendingOnly)
{
    const QString ownId = state_.ownId();
    std::vector<Message> pending = co_await state_.deps.database.getPendingMessages(ownId, peerId);
    const auto priority = [](const Message &message) {
        wendl::Json envelope = wendl::Json::object();
        envelope["payload"] = message.toJson();
        return static_cast<int>(wendl::applicationTransmissionPriority(envelope));
    };
    std::vector<std::pair<int, Message>> ordered;
    for (Message &message : pending) {
        // std::move is only a cast here; the message is moved inside emplace_back, after priority
        // has read it.
        ordered.emplace_back(priority(message), std::move(message));
    }
    // Lower ranks go first and equal ranks keep the order of the query: ranks 2, 0, 2, 1 run as 0,
    // 1, 2, 2 with the two 2s in their old order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &left, const auto &right) { return left.first < right.first; });
    for (auto &[rank, message] : ordered) {
        if (state_.closed) {
            co_return;
        }
        if (pendingOnly && message.status != MessageStatus::pending) {
            continue;
        }
        Message attempt = message;
        // Only an attempt over a ready secure session counts, so waiting for a peer does not use
        // up the retries. A message already at kMaxRetryCount goes one above it here and is then
        // failed by recordPermits' answer. The raised count reaches the row in transmitNow.
        if (state_.transport().isSecureReady(peerId)) {
            MessageChanges changes;
            changes.retryCount = message.retryCount + 1;
            attempt = message.copyWith(changes);
        }
        co_await transmit(attempt);
    }
    if (state_.files.resumeFileTransfers) {
        co_await state_.files.resumeFileTransfers(peerId);
    }
}

QCoro::Task<> MessageOutbox::resumeAfterSessionLoss(QString peerId)
{
    std::exception_ptr error;
    try {
        // attempt returns at once for a uniqueId in flight, so resuming too early would skip the
        // very messages caught in the lost session. The wait covers running attempts to other
        // peers as well, and the loop looks again because more may start meanwhile.
        while (!state_.attemptEnded.empty()) {
            std::vector<wendl::Future<void>> running;
            // The futures are copied first: attempts erase their entries while this coroutine is
            // suspended, which could invalidate an iterator over the map.
            for (const auto &[uniqueId, ended] : state_.attemptEnded) {
                running.push_back(ended);
            }
            for (const wendl::Future<void> &ended : running) {
                co_await ended.settled();
            }
        }
        if (!state_.closed) {
            co_await resumePendingMessages(peerId);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        qCWarning(lcService).noquote() << QStringLiteral("Messages retained after session recovery failure: ")
                                              + wendl::exceptionMessage(error);
    }
}

QCoro::Task<> MessageOutbox::checkOutbox()
{
    const std::function<QCoro::Task<>()> check = [this]() { return checkNow(); };
    const wendl::Future<void> running = state_.outboxCheck.run(check);
    co_await running;
}

// This pass sends no texts. It fails those whose window or retry limit is passed, which covers
// messages no attempt reaches because their peer stays away.
QCoro::Task<> MessageOutbox::checkNow()
{
    const QString ownId = state_.ownId();
    std::vector<Message> pending = co_await state_.deps.database.pendingPrivateMessages(ownId);
    for (const Message &message : pending) {
        if (state_.closed) {
            co_return;
        }
        const bool permitted = co_await outboxPermits(message);
        if (!permitted) {
            co_await failOutgoing(message);
        }
    }
    if (state_.files.resumeFileTransfers && !state_.closed) {
        co_await state_.files.resumeFileTransfers(std::nullopt);
    }
}

} // namespace wendloper

/*
 * Admits what arrives from a peer, stores texts, answers them with receipts, and turns heartbeats
 * and notification replies into outgoing traffic. Opened envelopes and raw bytes both pass
 * ownIncoming and then the file gate, and meet in applyEnvelope, which routes by type to the text
 * path, the ack service, the health manager or the file callbacks. The envelope path is strict and
 * raises on a foreign identity, while the raw path drops such input and reports its other errors.
 * The closed flag, the gate and the callbacks live in the shared MessagingState, which can change
 * during an await, so admission and closing are asked again along the way.
 */
#include "service/messaging/message_inbox.h"

#include "repository/database_errors.h"
#include "service/messaging/ack_service.h"
#include "service/core/app_error.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/account/local_profile.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/messaging/web_crypto_encryption_service.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

// One of these keys is enough to make a file payload a chunk in applyEnvelope; the value under it
// is not looked at, so "done": false counts too. A payload with none of them is read as file
// metadata.
const char *const kChunkKeys[] = {"fileSegment", "chunk", "chunks", "done"};

// An envelope the legacy encryption opened; FormatError "Invalid message envelope" for any fault.
ApplicationEnvelope legacyEnvelope(const QString &text)
{
    try {
        ApplicationEnvelope envelope =
            ApplicationEnvelope::fromMap(wendl::json::parse(text, QStringLiteral("Invalid message envelope")));
        MessageInbox::checkMessaging(envelope);
        return envelope;
    } catch (const wendl::WendlError &) {
        // The more specific texts end here: a moment envelope, which checkMessaging refuses with
        // "Invalid message type", leaves as "Invalid message envelope" too. Exceptions outside the
        // WendlError family pass through unchanged.
        wendl::raise<wendl::FormatError>("Invalid message envelope");
    }
}

bool validUniqueId(const QString &uniqueId)
{
    return !uniqueId.isEmpty() && uniqueId.size() <= MessageInbox::kMaxUniqueIdLength;
}

} // namespace

// The envelope's own type is not consulted here; the caller's fileMetadata flag says which
// messageType names fit. A text payload may call itself "text" or "chat", a file payload only
// "file".
Message MessageInbox::incomingMessage(const wendl::Json &payload, bool fileMetadata)
{
    const wendl::Json *uniqueId = wendl::json::field(payload, "uniqueId");
    const wendl::Json *type = wendl::json::field(payload, "messageType");
    const QString typeName = type && type->is_string() ? wendl::json::toQString(*type) : QString();
    const bool typeValid = fileMetadata ? typeName == QLatin1String("file")
                                        : typeName == QLatin1String("text") || typeName == QLatin1String("chat");
    if (!uniqueId || !uniqueId->is_string() || !validUniqueId(wendl::json::toQString(*uniqueId)) || !typeValid) {
        wendl::raise<wendl::FormatError>("Invalid private message metadata");
    }
    return Message::incoming(payload);
}

// ---- envelopes -----------------------------------------------------------------------------

QCoro::Task<> MessageInbox::onReceiveApplication(QString peerId, ApplicationEnvelope envelope,
                                                 std::function<bool()> canAdmit)
{
    // Each step runs once: the envelope (a disk segment's bytes, say) moves along instead of being copied.
    auto applying = ownIncoming<void>([this, peerId, envelope = std::move(envelope), canAdmit]() mutable {
        return state_.fileGate.run<void>(
            [this, peerId, envelope = std::move(envelope), canAdmit](FileHistoryOperationPtr operation) mutable {
                return applyEnvelope(peerId, std::move(envelope), operation, true, canAdmit);
            },
            true);
    });
    co_await std::move(applying);
}

void MessageInbox::checkMessaging(const ApplicationEnvelope &envelope)
{
    // nlohmann maps have text keys only, so an object payload is a map with text keys.
    if (!envelope.payload().is_object()) {
        wendl::raise<wendl::FormatError>("Invalid message envelope");
    }
    // The refused types are spelled out with no default, so a compiler that checks enum switches
    // can point at a type added later. A value outside the enum falls out of the switch and is
    // refused as well.
    switch (envelope.type()) {
    case ApplicationType::chat:
    case ApplicationType::text:
    case ApplicationType::ack:
    case ApplicationType::ping:
    case ApplicationType::pong:
    case ApplicationType::file:
        return;
    case ApplicationType::moment:
    case ApplicationType::profile:
    case ApplicationType::profilePublic:
    case ApplicationType::profilePhoto:
    case ApplicationType::finding:
    case ApplicationType::babyMonitor:
    case ApplicationType::talkieFloor:
    case ApplicationType::groupMedia:
    case ApplicationType::noiseSessionLost:
        break;
    }
    wendl::raise<wendl::FormatError>("Invalid message type");
}

// The strict flag decides what a text or file with the wrong identity does: it raises for strict
// callers and vanishes silently otherwise. Malformed metadata raises in both modes. An empty
// canAdmit means there is no admission condition.
QCoro::Task<> MessageInbox::applyEnvelope(QString peerId, ApplicationEnvelope envelope, FileHistoryOperationPtr operation,
                                          bool strict, std::function<bool()> canAdmit)
{
    checkMessaging(envelope);
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    switch (envelope.type()) {
    case ApplicationType::chat:
    case ApplicationType::text:
        co_await incomingText(peerId, envelope.payload(), strict, canAdmit);
        break;
    case ApplicationType::ack:
        co_await state_.deps.ackService.processAck(envelope.payload(), peerId, canAdmit, strict);
        break;
    case ApplicationType::ping:
    case ApplicationType::pong: {
        // A copy is changed, so the type handed on comes from the envelope and replaces a "type"
        // field the peer may have put in the payload.
        wendl::Json heartbeat = envelope.payload();
        heartbeat["type"] = wendl::json::fromString(applicationTypeName(envelope.type()));
        state_.deps.healthManager.handleIncomingMessage(peerId, heartbeat);
        break;
    }
    case ApplicationType::file: {
        operation->check();
        bool chunk = false;
        for (const char *key : kChunkKeys) {
            chunk = chunk || envelope.payload().contains(key);
        }
        if (chunk) {
            if (state_.files.receiveChunk) {
                // The payload is moved out, chunk data included, so the envelope must not be read
                // after this call.
                co_await state_.files.receiveChunk(peerId, std::move(envelope).takePayload(), operation);
            }
            break;
        }
        Message metadata = incomingMessage(envelope.payload(), true);
        if (metadata.fromDeviceId == peerId && metadata.toDeviceId == state_.ownId()) {
            if (state_.files.receiveMetadata) {
                co_await state_.files.receiveMetadata(peerId, metadata, operation);
            }
        } else if (strict) {
            wendl::raise<wendl::FormatError>("Invalid attachment identity");
        }
        break;
    }
    case ApplicationType::moment:
    case ApplicationType::profile:
    case ApplicationType::profilePublic:
    case ApplicationType::profilePhoto:
    case ApplicationType::finding:
    case ApplicationType::babyMonitor:
    case ApplicationType::talkieFloor:
    case ApplicationType::groupMedia:
    case ApplicationType::noiseSessionLost:
        break; // refused by checkMessaging
    }
}

QCoro::Task<> MessageInbox::incomingText(QString peerId, wendl::Json payload, bool strict,
                                         std::function<bool()> canAdmit)
{
    AckService &acks = state_.deps.ackService;
    MessageRepository &repository = state_.deps.repository;
    const Message parsed = incomingMessage(payload, false);
    // Accepted only from the link peer to this device: the payload's sender counts for nothing.
    std::optional<Message> accepted = admitted(parsed, peerId);
    if (!accepted || !validUniqueId(accepted->uniqueId)) {
        if (strict) {
            wendl::raise<wendl::FormatError>("Invalid incoming message");
        }
        co_return;
    }
    // The lookup of the uniqueId and the store run in one transaction; the row is read back in it,
    // with the revision of the read when it is a private row.
    std::optional<Message> saved;
    std::optional<std::int64_t> readAt;
    DatabaseService &database = state_.deps.database;
    const QString uniqueId = accepted->uniqueId;
    // The callback writes into locals of this coroutine by reference. They stay valid because the
    // save is awaited below before the frame can end.
    MessageRowStore::Alongside readBack = [&](DatabaseTransaction &tx, std::int64_t) {
        saved = database.getPrivateMessageByUniqueId(tx, uniqueId);
        if (saved) {
            readAt = database.messageMutationSequence();
        } else {
            saved = database.getMessageByUniqueId(tx, uniqueId);
        }
    };
    auto saving = repository.saveIncoming(*accepted, canAdmit, readBack);
    std::optional<MessageRowStore::Insertion> insertion = co_await std::move(saving);
    if (!insertion) {
        wendl::raise<wendl::StateError>("Could not persist incoming message");
    }
    if (const std::optional<Message> &stored = insertion->existing) {
        if (canAdmit && !canAdmit()) {
            throw MessageAdmissionCancelled();
        }
        // A duplicate repeats its receipts, a bounded number of times; one still queued answers it.
        // Another sender's row under the same uniqueId is left alone, in silence.
        const bool ours = stored->fromDeviceId == peerId && stored->toDeviceId == accepted->toDeviceId && !stored->sent;
        bool waiting = false;
        if (ours) {
            auto queued = acks.receiptWaiting(*stored);
            waiting = co_await std::move(queued);
        }
        // admitDuplicateReceipt stands last because it spends the peer's allowance: a foreign row
        // or a receipt still queued must not use it up.
        if (ours && !waiting && admitDuplicateReceipt(peerId, stored->uniqueId)) {
            co_await acks.sendDeliveredAck(*stored);
            if (stored->isRead) {
                co_await acks.sendReadAck(*stored);
            }
        }
        co_return;
    }
    if (!saved) {
        wendl::raise<wendl::StateError>("Incoming message disappeared");
    }
    // The row is already stored at this point. A cancel leaves it there with no receipt sent and
    // nothing published, and a repeat of the message then takes the duplicate branch above.
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    // Only the end of this store moved the revision since the read: the row is current at it.
    std::optional<std::int64_t> currentAt = database.messageRevision();
    // With readAt 41 the end of this store makes the revision 42 and the row counts as current. At
    // 43 something else has changed too, so the revision is withheld.
    if (!readAt || currentAt != *readAt + 1) {
        currentAt.reset();
    }
    auto acknowledging = acks.sendDeliveredAckForRow(*saved, currentAt);
    co_await std::move(acknowledging);
    // An update concerns an SOS stored earlier, so that row is read again and published ahead of
    // the update itself. An SOS with another sender or recipient is not republished.
    if (saved->sosUpdate) {
        std::optional<Message> sos = co_await repository.getMessageByUniqueId(saved->sosUpdate->ref);
        if (sos && sos->sos && sos->fromDeviceId == saved->fromDeviceId && sos->toDeviceId == saved->toDeviceId
            && state_.publishUpdated) {
            state_.publishUpdated(*sos);
        }
    }
    if (state_.publishIncoming) {
        state_.publishIncoming(*saved);
    }
}

std::optional<Message> MessageInbox::admitted(const Message &message, const QString &peerId) const
{
    if (peerId.isEmpty() || message.fromDeviceId != peerId || message.toDeviceId != state_.ownId()) {
        return std::nullopt;
    }
    // Delivery state is set locally: the sender's copy of these fields has no say, and deliveredAt
    // comes from this device's clock.
    MessageChanges changes;
    changes.sent = false;
    changes.status = MessageStatus::delivered;
    changes.isDelivered = true;
    changes.deliveredAt = state_.deps.time.now();
    return message.copyWith(changes);
}

// Two limits apply together. With a receipt repeated at 0 s, a duplicate of the same message at 10
// s is refused and one at 15 s passes. A peer gets 100 admissions in a window counted from its
// first; a further one at 29 s is refused, and at 30 s a fresh window opens. A true result has
// already been counted, so the caller should ask only when it is ready to send.
bool MessageInbox::admitDuplicateReceipt(const QString &peerId, const QString &uniqueId)
{
    const wendl::Timestamp now = state_.deps.time.now();
    const auto since = [&](wendl::Timestamp at) { return now.micros() - at.micros(); };
    // Entries sit in insertion order, so the front is the oldest and the loop can stop at the
    // first one that is neither expired nor surplus.
    while (!duplicateReceipts_.empty()
           && (since(duplicateReceipts_.begin()->second) >= kDuplicateSpan.count()
               || duplicateReceipts_.size() > kDuplicateMemory)) {
        duplicateReceipts_.erase(duplicateReceipts_.begin());
    }
    for (auto it = duplicatePeers_.begin(); it != duplicatePeers_.end();) {
        it = since(it->second.start) >= kDuplicatePeerWindow.count() ? duplicatePeers_.erase(it) : std::next(it);
    }
    auto last = duplicateReceipts_.find(uniqueId);
    // A negative distance means the clock was set back since the entry was made; such an entry
    // does not block, or it could do so for as long as the clock lags.
    if (last != duplicateReceipts_.end() && since(last->second) >= 0) {
        return false;
    }
    PeerWindow &window = duplicatePeers_.try_emplace(peerId, PeerWindow{now, 0}).first->second;
    // Refused before the message is noted, so the same message can still be answered once the
    // peer's window is renewed.
    if (window.count >= kDuplicatePeerLimit) {
        return false;
    }
    ++window.count;
    // Only an entry dated after now can still be here. Removing it first puts the new one at the
    // end, which the eviction above relies on.
    duplicateReceipts_.erase(uniqueId);
    duplicateReceipts_.insert({uniqueId, now});
    return true;
}

// ---- heartbeats and notification replies ---------------------------------------------------

QCoro::Task<> MessageInbox::sendHeartbeatMessage(QString deviceId, QString heartbeat)
{
    std::exception_ptr error;
    try {
        std::optional<QString> endpoint = state_.deps.connectionService.getEndpointId(deviceId);
        MessagingTransport &transport = state_.transport();
        if (!endpoint || (!state_.deps.encryption.hasSharedKey(deviceId) && !transport.isSecureReady(deviceId))) {
            co_return;
        }
        // "ping:1700" gives a ping with the timestamp text "1700". A second colon makes three
        // parts and the heartbeat is dropped; a first part other than ping, in whatever case, is
        // sent as pong.
        const QStringList parts = heartbeat.split(QLatin1Char(':'));
        if (parts.size() != 2) {
            co_return;
        }
        const ApplicationType type =
            parts[0].toLower() == QLatin1String("ping") ? ApplicationType::ping : ApplicationType::pong;
        wendl::Json payload = wendl::Json::object();
        payload["timestamp"] = wendl::json::fromString(parts[1]);
        const QString envelope = ApplicationEnvelope(type, std::move(payload)).toJson();
        QString encoded = co_await transport.encodeEnvelope(deviceId, envelope);
        const QByteArray bytes = wendl::utf8::encode(encoded);
        co_await transport.sendBytes(*endpoint, bytes);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        wendl::Json context = wendl::Json::object();
        context["deviceId"] = wendl::json::fromString(deviceId);
        context["originalMessage"] = wendl::json::fromString(heartbeat);
        state_.deps.errorHandler.handleError(
            AppError{QStringLiteral("Failed to send heartbeat message to ") + deviceId + QStringLiteral(": ")
                         + wendl::exceptionMessage(error),
                     ErrorSeverity::medium, ErrorCategory::network, wendl::describeException(error), context,
                     state_.deps.time.now()});
    }
}

QCoro::Task<Message> MessageInbox::queueNotification(Message message, wendl::Timestamp gestureAt)
{
    const wendl::Timestamp now = state_.transport().protocolNow();
    const std::int64_t age = now.micros() - gestureAt.micros();
    // The message must carry the exact time of the gesture, because a control message stored
    // without an outbox record has its window measured from dateTime. An age of zero is accepted,
    // one of kWindow is not.
    if (message.dateTime != gestureAt || age < 0 || age >= MessageOutbox::kWindow.count()) {
        wendl::raise<wendl::ArgumentError>("Expired notification gesture");
    }
    MessageOutbox::ControlFlags flags;
    flags.notification = true;
    flags.activityAt = gestureAt;
    co_return co_await outbox_.queueControl(std::move(message), std::move(flags));
}

// ---- the per-payload path ------------------------------------------------------------------

QCoro::Task<> MessageInbox::onReceiveBytes(QString deviceId, QByteArray bytes)
{
    auto processing = ownIncoming<void>([this, deviceId, bytes]() {
        return state_.fileGate.run<void>(
            [this, deviceId, bytes](FileHistoryOperationPtr operation) {
                return processBytes(deviceId, bytes, std::move(operation));
            },
            true);
    });
    co_await std::move(processing);
}

QCoro::Task<> MessageInbox::processBytes(QString deviceId, QByteArray bytes, FileHistoryOperationPtr operation)
{
    // Exactly 65,536 bytes are still processed; one more and the payload is dropped before
    // decoding, with no report.
    if (bytes.size() > kMaxPayloadBytes) {
        co_return;
    }
    std::exception_ptr error;
    try {
        const QString text = wendl::utf8::decode(bytes);
        if (state_.transport().hasKnownIdentity(deviceId)) {
            co_return;
        }
        QCoro::Task<bool> handling = state_.deps.encryptionLifecycle.handleRawMessage(deviceId, text);
        const bool consumed = co_await std::move(handling);
        // handleRawMessage may consume the message itself, in which case nothing is left to
        // decrypt. Closing is checked here and again after decryption since it can happen during
        // either await.
        if (consumed || state_.closed) {
            co_return;
        }
        QCoro::Task<QString> decrypting = state_.deps.encryption.decryptMessage(text, deviceId);
        const QString json = co_await std::move(decrypting);
        if (state_.closed) {
            co_return;
        }
        // Text that decrypted counts as a sign of life, even when the envelope in it is refused
        // afterwards.
        state_.deps.healthManager.markAlive(deviceId);
        // Not strict and without an admission test: a text for someone else is dropped quietly,
        // and a malformed envelope lands in the report below.
        QCoro::Task<> applying = applyEnvelope(deviceId, legacyEnvelope(json), operation, false, {});
        co_await std::move(applying);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    wendl::Json context = wendl::Json::object();
    context["fromDeviceId"] = wendl::json::fromString(deviceId);
    state_.deps.errorHandler.handleError(
        AppError{QStringLiteral("Error processing received message: ") + printedError(error),
                 ErrorSeverity::medium, ErrorCategory::network, wendl::describeException(error), context,
                 state_.deps.time.now()});
}

} // namespace wendloper

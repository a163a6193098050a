// The Bitchat private tunnel: the Bitchat runtime binds itself as owner of the tunnel hooks; small
// private messages to a contact reached only through the Bitchat mesh are sealed for that contact
// and written on its Bitchat route, and tunnel packets from a recognised contact are opened and
// dispatched here. The public bridge answers as while it is closed.

#include "transport/hub/transport_service.h"

#include "repository/database_errors.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "service/messaging/messaging_peers.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/wire/endpoint_id.h"

#include "bitchat/bitchat_recognition.h"
#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"

#include <array>

namespace wendloper {

namespace {

// How long a reply to a tunnel delivery may still be written.
constexpr wendl::Micros kTunnelReplyLimit = std::chrono::seconds(60);

const char *const kTunnelRetired = "Private tunnel retired";
const char *const kTunnelSuperseded = "Private tunnel superseded";

// Payload members that make a chat message a file or voice message.
constexpr std::array<const char *, 8> kFileMembers{"filePath",      "fileName",    "fileSize", "fileHash",
                                                   "filePayloadId", "fileSegment", "chunk",    "chunks"};

// A contact's private Noise session as a send or delivery found it.
struct SessionSnapshot {
    SessionPtr session;
    QString token;
    bool present = false;

    static SessionSnapshot of(const MeshNoiseSessions &sessions, const QString &peerId)
    {
        if (!sessions.holds(peerId)) {
            return {};
        }
        const MeshNoiseRecord record = sessions.record(peerId);
        return {record.session, record.token, true};
    }
    bool sameAs(const SessionSnapshot &other) const
    {
        return present == other.present && session == other.session && token == other.token;
    }
};

QCoro::Task<QByteArray> sealTunnelFrame(std::shared_ptr<BitchatDiscoveryRuntime> owner,
                                        std::shared_ptr<const wendl::MeshIdentity> identity,
                                        std::function<QCoro::Task<QByteArray>()> payload, std::function<bool()> live,
                                        BitchatTunnelSeal request)
{
    request.payload = co_await payload();
    if (!live()) {
        wendl::raise<wendl::StateError>(kTunnelSuperseded);
    }
    QByteArray frame = co_await owner->tunnelPackets().seal(*identity, std::move(request));
    co_return frame;
}

QCoro::Task<QByteArray> sealDatagramPayload(SessionPtr session, QByteArray bytes, QString token)
{
    if (!session) {
        wendl::raise<wendl::StateError>(kTunnelSuperseded);
    }
    QByteArray datagram = co_await session->sealDatagram(std::move(bytes), std::move(token));
    co_return datagram;
}

QCoro::Task<QByteArray> plainPayload(QByteArray bytes)
{
    co_return bytes;
}

} // namespace

// Ownership and who may use the tunnel.

bool TransportService::_ownsBitchatPrivateTunnel(const std::shared_ptr<BitchatDiscoveryRuntime> &runtime) const
{
    const TransportServiceState &s = *state_;
    const TransportLogin &login = *s._dependencies.login;
    return runtime && runtime == s._bitchatOwner && identityPersisted() && !closed() && !s._disposing &&
           !s._shutdown && !restrictedContacts() && login.communicationAllowed() && login.discoverable();
}

bool TransportService::recognitionEnabled(const QString &peerId) const
{
    return _contactPermitted(peerId) && contacts_->recognitionEnabled(peerId) &&
           state_->_discoveryIdentity->allowsRecognition(peerId);
}

bool TransportService::_allowsBitchatTunnelContact(const QString &peerId) const
{
    return hasConversationConsent(peerId) && !_blocked(peerId) && recognitionEnabled(peerId);
}

std::function<bool()> TransportService::_borrowBitchatTunnelContact(
    const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const QString &peerId) const
{
    if (!_ownsBitchatPrivateTunnel(runtime) || !_allowsBitchatTunnelContact(peerId)) {
        return {};
    }
    const TransportServiceState &s = *state_;
    const wendl::DiscoveryIdentity *discovery = &*s._discoveryIdentity;
    const std::optional<QString> pinned = contactIdentityFingerprint(peerId);
    const std::int64_t revision = _accessRevision(peerId);
    const std::weak_ptr<TransportServiceState> weak = state_;
    const std::weak_ptr<BitchatDiscoveryRuntime> owner = runtime;
    auto lapsed = std::make_shared<bool>(false);
    return [this, weak, owner, discovery, pinned, revision, peerId, lapsed] {
        if (*lapsed) {
            return false;
        }
        const std::shared_ptr<TransportServiceState> s = weak.lock();
        const bool current = s && _ownsBitchatPrivateTunnel(owner.lock()) && &*s->_discoveryIdentity == discovery &&
                             contactIdentityFingerprint(peerId) == pinned && _accessRevision(peerId) == revision &&
                             _allowsBitchatTunnelContact(peerId);
        *lapsed = !current;
        return current;
    };
}

std::optional<BitchatTunnelContact> TransportService::recognizeBitchatTunnelContact(
    const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const QByteArray &key, const QByteArray &tag)
{
    if (!_ownsBitchatPrivateTunnel(runtime)) {
        return std::nullopt;
    }
    const wendl::BitchatRecognition recognition(*state_->_discoveryIdentity);
    const std::optional<wendl::PeerProfile> contact = recognition.recognizeBitchat(
        key, tag, [this](const QString &contactId) { return _allowsBitchatTunnelContact(contactId); });
    if (!contact || !contact->identity ||
        contactIdentityFingerprint(contact->id) != wendl::MeshIdentity::publicId(*contact->identity)) {
        return std::nullopt;
    }
    std::function<bool()> borrow = _borrowBitchatTunnelContact(runtime, contact->id);
    if (!borrow) {
        return std::nullopt;
    }
    return BitchatTunnelContact{std::move(borrow), *contact};
}

std::optional<BitchatTunnelAnnouncement> TransportService::borrowBitchatTunnelAnnouncement(
    const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const QByteArray &ownKey,
    const std::optional<QString> &lastContactId)
{
    if (!_ownsBitchatPrivateTunnel(runtime)) {
        return std::nullopt;
    }
    const wendl::BitchatRecognition recognition(*state_->_discoveryIdentity);
    const std::optional<wendl::BitchatRecognition::BitchatTag> tag = recognition.bitchatRecognitionTag(
        ownKey, lastContactId, [this](const QString &contactId) { return _allowsBitchatTunnelContact(contactId); });
    if (!tag) {
        return std::nullopt;
    }
    std::function<bool()> borrow = _borrowBitchatTunnelContact(runtime, tag->contactId);
    if (!borrow) {
        return std::nullopt;
    }
    return BitchatTunnelAnnouncement{tag->contactId, std::move(borrow), tag->tag};
}

wendl::Micros TransportService::bitchatAnnouncementInterval() const
{
    const TransportServiceState &s = *state_;
    const PowerSchedule schedule = s._powerSchedule
                                       ? *s._powerSchedule
                                       : PowerSchedule::resolve(s._uiForeground, s.bleLinkCount.value() > 0);
    return schedule.announcementInterval();
}

bool TransportService::_hasNativeTunnelAlternative(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    if (hasDirectFastRoute(peerId)) {
        return true;
    }
    if (const std::optional<wendl::PeerProfile> wire = s._discoveryIdentity->currentPublicProfile(peerId);
        wire && s._mesh->hasRoute(wire->id)) {
        return true;
    }
    ConnectionService *connections = s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
    const std::optional<QString> endpoint = connections ? connections->getEndpointId(peerId) : std::nullopt;
    const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt;
    return alias && s._mesh->hasRoute(*alias);
}

bool TransportService::_isPrivateTunnelMessage(const wendl::Json &map) const
{
    const wendl::Json *payload = wendl::json::field(map, "payload");
    if (!payload || !payload->is_object()) {
        return false;
    }
    const std::optional<QString> type = wendl::json::textField(map, "type");
    if (type == QLatin1String("ack") || type == QLatin1String("ping") || type == QLatin1String("pong")) {
        return true;
    }
    if (type != QLatin1String("text") && type != QLatin1String("chat")) {
        return false;
    }
    const std::optional<QString> messageType = wendl::json::textField(*payload, "messageType");
    if (messageType != QLatin1String("text") && messageType != QLatin1String("chat")) {
        return false;
    }
    // Every chat payload carries the file members as null; only a value makes it a file message.
    for (const char *member : kFileMembers) {
        const wendl::Json *value = wendl::json::field(*payload, member);
        if (value && !value->is_null()) {
            return false;
        }
    }
    return !wendl::json::isTrue(*payload, "ptt");
}

// Binding.

std::optional<BitchatTunnelWriter> TransportService::_bitchatTunnelWriter(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    if (!s._bitchatTunnelContact || !_ownsBitchatPrivateTunnel(s._bitchatOwner)) {
        return std::nullopt;
    }
    return s._bitchatTunnelContact(peerId);
}

void TransportService::bindBitchatOwner(
    std::shared_ptr<BitchatDiscoveryRuntime> runtime, std::function<QCoro::Task<>()> close,
    std::function<std::optional<BitchatTunnelWriter>(const QString &)> tunnelContact,
    std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress, std::function<void()> maintenance,
    std::function<QSet<QString>()> flagSource)
{
    TransportServiceState &s = *state_;
    if (!runtime || closed() || s._disposing || s._shutdown || s._bitchatOwner) {
        wendl::raise<wendl::StateError>(kBitchatOwnerUnavailable);
    }
    s._bitchatOwner = std::move(runtime);
    ++s._bitchatBinding;
    s._bitchatOwnerClose = std::move(close);
    s._bitchatTunnelContact = std::move(tunnelContact);
    s._bitchatPublicEgress = std::move(publicEgress);
    s._bitchatMaintenance = std::move(maintenance);
    s._bitchatFlagSource = std::move(flagSource);
}

void TransportService::releaseBitchatOwner(const std::shared_ptr<BitchatDiscoveryRuntime> &runtime)
{
    TransportServiceState &s = *state_;
    if (!runtime || runtime != s._bitchatOwner) {
        return;
    }
    s._bitchatOwner.reset();
    s._bitchatOwnerClose = {};
    s._bitchatTunnelContact = {};
    s._bitchatPublicEgress = {};
    s._bitchatMaintenance = {};
    s._bitchatFlagSource = {};
}

// Sending.

QCoro::Task<> TransportService::_sendBitchatTunnel(QString peerId, QByteArray bytes,
                                                   wendl::TransmissionPriority priority, BitchatTunnelWriter writer,
                                                   std::optional<wendl::Micros> meshLifetime,
                                                   std::function<bool()> original)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_bitchatOwner || !writer) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    const std::function<bool()> borrow = _borrowBitchatTunnelContact(s->_bitchatOwner, peerId);
    std::optional<wendl::PeerProfile> contact;
    for (const wendl::PeerProfile &known : knownContacts()) {
        if (known.id == peerId) {
            contact = known;
            break;
        }
    }
    SessionSnapshot remembered = SessionSnapshot::of(*noise_, peerId);
    if (!_sessionOpen(remembered.session)) {
        remembered = {};
    }
    std::optional<wendl::Timestamp> deadline;
    if (meshLifetime) {
        deadline = areaNow().plusMicros(meshLifetime->count());
    }
    const std::weak_ptr<TransportServiceState> weak = s;
    const std::function<bool()> live = [this, weak, borrow, original, peerId, deadline, remembered] {
        const std::shared_ptr<TransportServiceState> state = weak.lock();
        if (!state || !borrow || !borrow() || (original && !original()) || _hasNativeTunnelAlternative(peerId) ||
            (deadline && !(*deadline > areaNow()))) {
            return false;
        }
        const SessionSnapshot now = SessionSnapshot::of(*noise_, peerId);
        if (remembered.present) {
            return now.sameAs(remembered) && _sessionOpen(now.session);
        }
        return !_sessionOpen(now.session);
    };
    if (!contact || !live()) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    std::function<QCoro::Task<QByteArray>()> payload;
    if (remembered.present) {
        payload = [session = remembered.session, bytes, token = remembered.token] {
            return sealDatagramPayload(session, bytes, token);
        };
    } else {
        payload = [bytes] { return plainPayload(bytes); };
    }
    co_await _writeBitchatTunnelEnvelope(*contact, priority, std::move(writer), live, std::move(payload));
}

QCoro::Task<> TransportService::_writeBitchatTunnelEnvelope(wendl::PeerProfile contact,
                                                            wendl::TransmissionPriority priority,
                                                            BitchatTunnelWriter writer, std::function<bool()> live,
                                                            std::function<QCoro::Task<QByteArray>()> payload)
{
    std::shared_ptr<TransportServiceState> s = state_;
    std::shared_ptr<BitchatDiscoveryRuntime> owner = s->_bitchatOwner;
    if (!owner) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    const std::shared_ptr<const wendl::MeshIdentity> identity = s->_identity.shared();
    const QString alias = _currentDiscoveryProof().identity->id();
    const wendl::PeerProfile own = _profile();
    BitchatTunnelSealer sealer = [owner, identity, payload, live, contact, own, alias](BitchatTunnelSlot slot) {
        BitchatTunnelSeal request;
        request.counter = slot.counter;
        request.route = slot.route;
        request.recipient = contact;
        request.ownProfile = own;
        request.senderId = slot.senderId;
        request.timeMs = std::uint64_t(slot.timeMs);
        request.ownAlias = alias;
        return sealTunnelFrame(owner, identity, payload, live, std::move(request));
    };
    co_await writer(priority, std::move(live), std::move(sealer));
}

// Receiving.

QCoro::Task<bool> TransportService::receiveBitchatPrivateTunnel(std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                                                                QByteArray packet, BitchatTunnelContact route,
                                                                std::function<bool()> current)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const wendl::PeerProfile contact = route.profile;
    const QString peerId = contact.id;
    const SessionSnapshot remembered = SessionSnapshot::of(*noise_, peerId);
    const std::weak_ptr<TransportServiceState> weak = s;
    const std::weak_ptr<BitchatDiscoveryRuntime> owner = runtime;
    const std::function<bool()> borrow = route.borrow;
    const std::function<bool()> live = [this, weak, owner, borrow, current] {
        return weak.lock() && _ownsBitchatPrivateTunnel(owner.lock()) && borrow && borrow() && current && current();
    };
    if (!live()) {
        co_return false;
    }
    const std::weak_ptr<const MeshNoiseSessions> sessions = noise_;
    const std::function<bool()> sameSession = [weak, sessions, peerId, remembered] {
        const std::shared_ptr<const MeshNoiseSessions> held = sessions.lock();
        return weak.lock() && held && SessionSnapshot::of(*held, peerId).sameAs(remembered);
    };
    const std::optional<BitchatTunnelWriter> replyWriter =
        s->_bitchatTunnelContact ? s->_bitchatTunnelContact(peerId) : std::nullopt;
    const wendl::Timestamp replyDeadline = areaNow().plusMicros(kTunnelReplyLimit.count());

    const QString ownId = _profile().id;
    const std::optional<QByteArray> opened =
        co_await runtime->tunnelPackets().open(packet, live, *s->_identity, contact, ownId);
    if (!opened) {
        co_return false;
    }
    if (!live() || !sameSession()) {
        co_return true;
    }

    const std::function<bool()> admitted = [live, sameSession] { return live() && sameSession(); };
    try {
        std::optional<wendl::BinaryFrame> frame;
        if (wendl::BinaryCodec::isBinary(*opened)) {
            frame = wendl::BinaryCodec::parse(*opened);
        }
        if (frame && frame->type == wendl::BinaryFrameType::secureDatagram) {
            const wendl::Json map = wendl::BinaryCodec::decodeMap(frame->payload);
            const std::optional<QString> token = wendl::json::textField(map, "session");
            if (remembered.present && _sessionOpen(remembered.session) && token == remembered.token) {
                const SessionPtr session = remembered.session;
                const std::function<bool()> check = [admitted, session] {
                    return admitted() && _sessionOpen(session);
                };
                const std::function<QCoro::Task<>(QByteArray)> deliver = [this, contact,
                                                                          check](QByteArray bytes) -> QCoro::Task<> {
                    return _dispatchTunnelPacket(contact, std::move(bytes), check);
                };
                const QByteArray sealedDatagram = *opened;
                const QString datagramToken = *token;
                co_await session->receiveDatagram(sealedDatagram, datagramToken, deliver);
            } else if (replyWriter && token && token->size() == MeshNoiseSessions::kNoiseTokenLength) {
                const std::function<bool()> delivery = [this, admitted, replyDeadline] {
                    return admitted() && replyDeadline > areaNow();
                };
                wendl::runDetached(_replyToLostTunnelSession(contact, *token, *replyWriter, delivery),
                                   QStringLiteral("Tunnel loss notice"));
            }
            co_return true;
        }
        if (frame && frame->type == wendl::BinaryFrameType::application) {
            // The map is read here once and handed on as it was read.
            wendl::Json map = wendl::BinaryCodec::decodeMap(frame->payload, true);
            if (applicationTypeFromName(wendl::json::textField(map, "type").value_or(QString())) ==
                ApplicationType::noiseSessionLost) {
                if (remembered.present) {
                    const QString token = wendl::json::textField(map, "session").value_or(QString());
                    co_await noise_->_applyNoiseLoss(peerId, token, live);
                }
                co_return true;
            }
            co_await _dispatchTunnelApplication(contact, std::move(map), admitted);
            co_return true;
        }
        if (frame) {
            co_return true; // only application packets travel the tunnel
        }
        co_await _dispatchTunnelPacket(contact, *opened, admitted);
    } catch (const wendl::FormatError &) {
    } catch (const wendl::Json::type_error &) {
    } catch (const MessageAdmissionCancelled &) {
    }
    co_return true;
}

QCoro::Task<> TransportService::_dispatchTunnelPacket(wendl::PeerProfile contact, QByteArray bytes,
                                                      std::function<bool()> admitted)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!admitted()) {
        throw MessageAdmissionCancelled();
    }
    if (wendl::BinaryCodec::isBinary(bytes)) {
        const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
        if (frame.type != wendl::BinaryFrameType::application) {
            co_return; // only application packets travel the tunnel
        }
        QCoro::Task<> step =
            _dispatchTunnelApplication(contact, wendl::BinaryCodec::decodeMap(frame.payload, true), std::move(admitted));
        co_await std::move(step);
        co_return;
    }
    const auto *raw = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    if (!wendl::utf8::isValid(raw, std::size_t(bytes.size()))) {
        wendl::raise<wendl::FormatError>("Unknown private feature");
    }
    const QString text = wendl::utf8::decode(bytes);
    co_await _receiveFeature(contact, text, std::move(admitted));
}

QCoro::Task<> TransportService::_dispatchTunnelApplication(wendl::PeerProfile contact, wendl::Json map,
                                                           std::function<bool()> admitted)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!admitted()) {
        throw MessageAdmissionCancelled();
    }
    if (!_isPrivateTunnelMessage(map)) {
        co_return; // files and other bulk work never take the tunnel
    }
    MessageService *messages = s->_dependencies.messages ? s->_dependencies.messages() : nullptr;
    if (messages) {
        co_await messages->onReceiveApplication(contact.id, std::move(map), std::move(admitted));
    }
}

QCoro::Task<> TransportService::_replyToLostTunnelSession(wendl::PeerProfile contact, QString token,
                                                          BitchatTunnelWriter writer, std::function<bool()> delivery)
{
    std::shared_ptr<TransportServiceState> s = state_;
    try {
        const QString peerId = contact.id;
        if (!delivery() || _hasNativeTunnelAlternative(peerId) || !noise_->claimLossNotice(peerId, token)) {
            co_return;
        }
        const std::function<bool()> live = [this, delivery, peerId] {
            return delivery() && !_hasNativeTunnelAlternative(peerId);
        };
        const QByteArray notice = MeshNoiseSessions::_noiseLossNotice(token);
        std::function<QCoro::Task<QByteArray>()> payload = [notice] { return plainPayload(notice); };
        co_await _writeBitchatTunnelEnvelope(contact, wendl::TransmissionPriority::control, std::move(writer), live,
                                             std::move(payload));
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Tunnel loss notice to %1 not written: %2")
                          .arg(contact.id, wendl::exceptionMessage(std::current_exception())));
    }
}

// The public bridge, closed in this build.

bool TransportService::claimBitchatPublicIngress(const QString &, bool, const QString &)
{
    return false;
}

QCoro::Task<> TransportService::receiveBitchatPublicTunnel(std::shared_ptr<BitchatDiscoveryRuntime>, QString,
                                                           QByteArray)
{
    co_return;
}

std::shared_ptr<BitchatSosCopyLease>
TransportService::borrowBitchatSosCopy(const std::shared_ptr<BitchatDiscoveryRuntime> &, const wendl::AreaPost &)
{
    return nullptr;
}

} // namespace wendloper

/*
 * Carries small private messages to and from contacts through a bound Bitchat owner, beside the
 * transport's own routes. Sending checks contact, session and deadline, then gives the owner's
 * writer a callback that seals a frame for a slot. Receiving opens a frame, matches it with the
 * Noise session and passes it to the message service or the feature handler. Both lean on a
 * borrow, a predicate that ends for good once it sees ownership, pinned identity, access revision
 * or consent changed. The work suspends in between, so predicates are asked again afterwards.
 * bindBitchatOwner has to come first.
 */
#include "transport/bitchat/bitchat_tunnel.h"

#include "repository/database_errors.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "service/messaging/messaging_peers.h"
#include "transport/bitchat/bitchat_tunnel_owner.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "model/application_envelope.h"
#include "transport/wire/endpoint_id.h"

#include "bitchat/bitchat_recognition.h"
#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"

#include <array>

namespace wendloper {

namespace {

// Raised before anything is handed to the writer. The superseded text below belongs to the sealing
// callbacks, which run once the writer holds the job.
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

    // A peer without a record gives an empty snapshot with present false. Two such snapshots
    // compare equal, so a peer that had no session and still has none counts as unchanged.
    static SessionSnapshot of(const MeshNoiseSessions &sessions, const QString &peerId)
    {
        if (!sessions.holds(peerId)) {
            return {};
        }
        const MeshNoiseRecord record = sessions.record(peerId);
        return {record.session, record.token, true};
    }
    // Compares the session object and its token, not just presence: a session replaced between two
    // snapshots makes them differ although both are present.
    bool sameAs(const SessionSnapshot &other) const
    {
        return present == other.present && session == other.session && token == other.token;
    }
};

// Takes its arguments by value because the coroutine frame has to own them across the suspensions.
// The payload is made first, and sealing it in a Noise session may suspend, so live() is asked
// again before the frame is sealed; a payload from a session that has since been replaced raises
// instead of going out.
QCoro::Task<QByteArray> sealTunnelFrame(std::shared_ptr<BitchatTunnelOwner> owner,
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

// Plain means without the Noise datagram layer; sealTunnelFrame still seals the bytes. The
// coroutine form gives it the same return type as the session path.
QCoro::Task<QByteArray> plainPayload(QByteArray bytes)
{
    co_return bytes;
}

} // namespace

BitchatTunnel::BitchatTunnel(TransportContext context, BitchatTunnelPort &port, MeshNoiseSessions &noise)
    : context_(std::move(context)), port_(port), noise_(noise)
{
}

BitchatTunnel::~BitchatTunnel() = default;

wendl::MeshRouterDeps::PublicTunnelEgress BitchatTunnel::publicEgress() const
{
    return _bitchatPublicEgress ? _bitchatPublicEgress() : wendl::MeshRouterDeps::PublicTunnelEgress();
}

QSet<QString> BitchatTunnel::flagSources() const
{
    // Without a bound owner or a source the set is empty, so callers need no check of the binding.
    return _bitchatOwner && _bitchatFlagSource ? _bitchatFlagSource() : QSet<QString>();
}

// Ownership and who may use the tunnel.

bool BitchatTunnel::_ownsBitchatPrivateTunnel(const std::shared_ptr<BitchatTunnelOwner> &runtime) const
{
    const TransportLogin &login = *context_.dependencies.login;
    // Compares by object, so a former owner fails as soon as it is released or replaced. The
    // leading null test matters: with nothing bound, a null runtime would otherwise equal the null
    // _bitchatOwner and could pass.
    return runtime && runtime == _bitchatOwner && port_.identityPersisted() && !context_.closed() &&
           !port_.disposing() && !port_.shuttingDown() && !port_.restrictedContacts() &&
           login.communicationAllowed() && login.discoverable();
}

bool BitchatTunnel::recognitionEnabled(const QString &peerId) const
{
    return port_.contactPermitted(peerId) && port_.recognitionChosen(peerId) &&
           context_.discoveryIdentity->allowsRecognition(peerId);
}

bool BitchatTunnel::_allowsBitchatTunnelContact(const QString &peerId) const
{
    // Consent and blocking are asked on top of the recognition choice: a contact that is
    // recognizable but blocked gets no tunnel.
    return context_.hasConversationConsent(peerId) && !context_.blocked(peerId) && recognitionEnabled(peerId);
}

std::function<bool()> BitchatTunnel::_borrowBitchatTunnelContact(
    const std::shared_ptr<BitchatTunnelOwner> &runtime, const QString &peerId) const
{
    // An empty function means the tunnel may not be used now, so callers test the result before
    // calling it.
    if (!_ownsBitchatPrivateTunnel(runtime) || !_allowsBitchatTunnelContact(peerId)) {
        return {};
    }
    // Kept for its address, which tells a replaced discovery identity from the same one; the
    // predicate does not dereference it.
    const wendl::DiscoveryIdentity *discovery = &*context_.discoveryIdentity;
    const std::optional<QString> pinned = port_.contactIdentityFingerprint(peerId);
    // With revision 7 at borrowing, a later 8 ends the borrow even if consent and the other
    // permissions hold at that moment.
    const std::int64_t revision = context_.accessRevision(peerId);
    const std::weak_ptr<const BitchatTunnel> weak = weak_from_this();
    const std::weak_ptr<BitchatTunnelOwner> owner = runtime;
    // Shared through a pointer because std::function copies its captures: when one copy of the
    // borrow sees a failure, the other copies lapse too. Conditions that become true again do not
    // revive it; a new borrow is needed.
    auto lapsed = std::make_shared<bool>(false);
    return [weak, owner, discovery, pinned, revision, peerId, lapsed] {
        if (*lapsed) {
            return false;
        }
        const std::shared_ptr<const BitchatTunnel> self = weak.lock();
        const bool current = self && self->_ownsBitchatPrivateTunnel(owner.lock()) &&
                             &*self->context_.discoveryIdentity == discovery &&
                             self->port_.contactIdentityFingerprint(peerId) == pinned &&
                             self->context_.accessRevision(peerId) == revision &&
                             self->_allowsBitchatTunnelContact(peerId);
        *lapsed = !current;
        return current;
    };
}

std::optional<BitchatTunnelContact> BitchatTunnel::recognizeBitchatTunnelContact(
    const std::shared_ptr<BitchatTunnelOwner> &runtime, const QByteArray &key, const QByteArray &tag)
{
    if (!_ownsBitchatPrivateTunnel(runtime)) {
        return std::nullopt;
    }
    const wendl::BitchatRecognition recognition(*context_.discoveryIdentity);
    const std::optional<wendl::PeerProfile> contact = recognition.recognizeBitchat(
        key, tag, [this](const QString &contactId) { return _allowsBitchatTunnelContact(contactId); });
    // A recognized tag alone is not enough: the public id of the profile's identity has to equal
    // the fingerprint pinned for the contact. A contact without a pinned fingerprint is refused
    // too, since an empty optional differs from a present value.
    if (!contact || !contact->identity ||
        port_.contactIdentityFingerprint(contact->id) != wendl::MeshIdentity::publicId(*contact->identity)) {
        return std::nullopt;
    }
    std::function<bool()> borrow = _borrowBitchatTunnelContact(runtime, contact->id);
    if (!borrow) {
        return std::nullopt;
    }
    return BitchatTunnelContact{std::move(borrow), *contact};
}

std::optional<BitchatTunnelAnnouncement> BitchatTunnel::borrowBitchatTunnelAnnouncement(
    const std::shared_ptr<BitchatTunnelOwner> &runtime, const QByteArray &ownKey,
    const std::optional<QString> &lastContactId)
{
    if (!_ownsBitchatPrivateTunnel(runtime)) {
        return std::nullopt;
    }
    const wendl::BitchatRecognition recognition(*context_.discoveryIdentity);
    const std::optional<wendl::BitchatRecognition::BitchatTag> tag = recognition.bitchatRecognitionTag(
        ownKey, lastContactId, [this](const QString &contactId) { return _allowsBitchatTunnelContact(contactId); });
    if (!tag) {
        return std::nullopt;
    }
    // Borrowed for the contact the tag names, so the announcement's borrow lapses together with
    // that contact's permission.
    std::function<bool()> borrow = _borrowBitchatTunnelContact(runtime, tag->contactId);
    if (!borrow) {
        return std::nullopt;
    }
    return BitchatTunnelAnnouncement{tag->contactId, std::move(borrow), tag->tag};
}

wendl::Micros BitchatTunnel::bitchatAnnouncementInterval() const
{
    return port_.powerSchedule().announcementInterval();
}

// The tunnel is a fallback: sends and loss notices give up when this is true. The mesh may know
// the contact under the id of the current public profile or under the mesh id of its endpoint, so
// both are tried after the direct fast route.
bool BitchatTunnel::_hasNativeTunnelAlternative(const QString &peerId) const
{
    if (port_.hasDirectFastRoute(peerId)) {
        return true;
    }
    if (const std::optional<wendl::PeerProfile> wire = context_.discoveryIdentity->currentPublicProfile(peerId);
        wire && context_.mesh->hasRoute(wire->id)) {
        return true;
    }
    ConnectionService *connections = context_.connections();
    // A missing connection service, endpoint or mesh id each leaves alias empty, which yields
    // false rather than an error.
    const std::optional<QString> endpoint = connections ? connections->getEndpointId(peerId) : std::nullopt;
    const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt;
    return alias && context_.mesh->hasRoute(*alias);
}

// Admits control messages and plain chat and refuses the rest. For example, type chat with
// messageType text and fileName null passes; the same map with fileName "a.txt" fails, and so does
// one whose ptt is true. A map without an object payload fails whatever its type.
bool BitchatTunnel::_isPrivateTunnelMessage(const wendl::Json &map)
{
    const wendl::Json *payload = wendl::json::field(map, "payload");
    if (!payload || !payload->is_object()) {
        return false;
    }
    const std::optional<QString> type = wendl::json::textField(map, "type");
    // These three need a payload object but no messageType, so they return before the chat checks.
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

std::optional<BitchatTunnelWriter> BitchatTunnel::_bitchatTunnelWriter(const QString &peerId) const
{
    // Ownership is asked at each request, so a bound owner yields no writer while, for instance,
    // the login disallows communication or the transport is shutting down.
    if (!_bitchatTunnelContact || !_ownsBitchatPrivateTunnel(_bitchatOwner)) {
        return std::nullopt;
    }
    return _bitchatTunnelContact(peerId);
}

void BitchatTunnel::bindBitchatOwner(
    std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<>()> close,
    std::function<std::optional<BitchatTunnelWriter>(const QString &)> tunnelContact,
    std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress, std::function<void()> maintenance,
    std::function<QSet<QString>()> flagSource)
{
    // One owner at a time: a second bind raises until the first is released. The checks come
    // before the first assignment, so a refused bind leaves the current owner and its callbacks as
    // they were.
    if (!runtime || context_.closed() || port_.disposing() || port_.shuttingDown() || _bitchatOwner) {
        wendl::raise<wendl::StateError>(kOwnerUnavailable);
    }
    _bitchatOwner = std::move(runtime);
    // Counts binds and is left alone by a release, so two successive bindings of the same owner
    // have different numbers.
    ++_bitchatBinding;
    _bitchatOwnerClose = std::move(close);
    _bitchatTunnelContact = std::move(tunnelContact);
    _bitchatPublicEgress = std::move(publicEgress);
    _bitchatMaintenance = std::move(maintenance);
    _bitchatFlagSource = std::move(flagSource);
}

void BitchatTunnel::releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner> &runtime)
{
    // A late release from an earlier owner is ignored; otherwise it would tear down the callbacks
    // of its successor.
    if (!runtime || runtime != _bitchatOwner) {
        return;
    }
    // Also ends the outstanding borrows, because they compare their owner with this pointer.
    _bitchatOwner.reset();
    _bitchatOwnerClose = {};
    _bitchatTunnelContact = {};
    _bitchatPublicEgress = {};
    _bitchatMaintenance = {};
    _bitchatFlagSource = {};
}

// Sending.

QCoro::Task<> BitchatTunnel::_sendBitchatTunnel(QString peerId, QByteArray bytes,
                                                   wendl::TransmissionPriority priority, BitchatTunnelWriter writer,
                                                   std::optional<wendl::Micros> meshLifetime,
                                                   std::function<bool()> original)
{
    // Keeps the tunnel alive across the suspension. The predicates below hold weak references, so
    // they turn false with the tunnel's end instead of extending its life.
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    if (!_bitchatOwner || !writer) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    const std::function<bool()> borrow = _borrowBitchatTunnelContact(_bitchatOwner, peerId);
    std::optional<wendl::PeerProfile> contact;
    for (const wendl::PeerProfile &known : port_.knownContacts()) {
        if (known.id == peerId) {
            contact = known;
            break;
        }
    }
    SessionSnapshot remembered = SessionSnapshot::of(noise_, peerId);
    // A record whose session is not open is treated like no record, so the message goes without
    // the Noise layer.
    if (!sessionOpen(remembered.session)) {
        remembered = {};
    }
    std::optional<wendl::Timestamp> deadline;
    // A lifetime of 5 seconds taken at second 100 gives the deadline 105; at exactly 105 the
    // strict comparison in live() already fails. Without a lifetime the message has no deadline
    // here.
    if (meshLifetime) {
        deadline = context_.now().plusMicros(meshLifetime->count());
    }
    const std::weak_ptr<const BitchatTunnel> weak = weak_from_this();
    // Gathers what can make the message pointless or wrong while it waits: a lapsed borrow, a
    // withdrawn original, a native route that appeared, a passed deadline or a changed session. An
    // empty original sets no condition, whereas an empty borrow fails.
    const std::function<bool()> live = [weak, borrow, original, peerId, deadline, remembered] {
        const std::shared_ptr<const BitchatTunnel> tunnel = weak.lock();
        if (!tunnel || !borrow || !borrow() || (original && !original()) ||
            tunnel->_hasNativeTunnelAlternative(peerId) || (deadline && !(*deadline > tunnel->context_.now()))) {
            return false;
        }
        const SessionSnapshot now = SessionSnapshot::of(tunnel->noise_, peerId);
        // A message meant for a session must still find that exact session and token. One meant to
        // go without must find none open, or it would bypass a session that opened in the
        // meantime.
        if (remembered.present) {
            return now.sameAs(remembered) && sessionOpen(now.session);
        }
        return !sessionOpen(now.session);
    };
    if (!contact || !live()) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    // Holds a callback rather than the bytes, so the session seals its datagram when the sealer
    // runs and not when the message is handed over.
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

QCoro::Task<> BitchatTunnel::_writeBitchatTunnelEnvelope(wendl::PeerProfile contact,
                                                            wendl::TransmissionPriority priority,
                                                            BitchatTunnelWriter writer, std::function<bool()> live,
                                                            std::function<QCoro::Task<QByteArray>()> payload)
{
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    std::shared_ptr<BitchatTunnelOwner> owner = _bitchatOwner;
    if (!owner) {
        wendl::raise<wendl::StateError>(kTunnelRetired);
    }
    // Identity, alias and profile are taken once here, so a write that waits uses the values of
    // this moment; counter, route, sender id and time come from the slot.
    const std::shared_ptr<const wendl::MeshIdentity> identity = context_.identity.shared();
    const QString alias = port_.discoveryProof().identity->id();
    const wendl::PeerProfile own = port_.privateProfile();
    // Builds a fresh request on each call. If the writer calls it for two slots, payload() runs
    // twice and each frame carries the values of its own slot.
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

QCoro::Task<bool> BitchatTunnel::receiveBitchatPrivateTunnel(std::shared_ptr<BitchatTunnelOwner> runtime,
                                                                QByteArray packet, BitchatTunnelContact route,
                                                                std::function<bool()> current)
{
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    const wendl::PeerProfile contact = route.profile;
    const QString peerId = contact.id;
    // Taken before the first suspension; comparing with it afterwards shows whether the session
    // was replaced while the packet was being opened.
    const SessionSnapshot remembered = SessionSnapshot::of(noise_, peerId);
    const std::weak_ptr<const BitchatTunnel> weak = weak_from_this();
    const std::weak_ptr<BitchatTunnelOwner> owner = runtime;
    const std::function<bool()> borrow = route.borrow;
    const std::function<bool()> live = [weak, owner, borrow, current] {
        const std::shared_ptr<const BitchatTunnel> tunnel = weak.lock();
        return tunnel && tunnel->_ownsBitchatPrivateTunnel(owner.lock()) && borrow && borrow() && current &&
               current();
    };
    if (!live()) {
        co_return false;
    }
    // Kept apart from live() because a changed session does not stop the packet from being opened,
    // just its content from being delivered.
    const std::function<bool()> sameSession = [weak, peerId, remembered] {
        const std::shared_ptr<const BitchatTunnel> tunnel = weak.lock();
        return tunnel && SessionSnapshot::of(tunnel->noise_, peerId).sameAs(remembered);
    };
    const std::optional<BitchatTunnelWriter> replyWriter =
        _bitchatTunnelContact ? _bitchatTunnelContact(peerId) : std::nullopt;
    // Set before opening, so the time spent there counts against the reply limit.
    const wendl::Timestamp replyDeadline = context_.now().plusMicros(kReplyLimit.count());

    const QString ownId = port_.privateProfile().id;
    const std::optional<QByteArray> opened =
        co_await runtime->tunnelPackets().open(packet, live, *context_.identity, contact, ownId);
    // The result tells whether the packet opened for this node, not whether its content was
    // delivered. From here on, dropped or superseded content still returns true.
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
            // The datagram belongs to the remembered session if the tokens match and that session
            // is open. Otherwise a token of the expected length gets a loss notice, so the contact
            // can learn that its session is unusable here; a missing token or one of another
            // length is dropped silently.
            if (remembered.present && sessionOpen(remembered.session) && token == remembered.token) {
                const SessionPtr session = remembered.session;
                // Adds a check that sameSession does not make: the same session may have closed by
                // the time its bytes are delivered.
                const std::function<bool()> check = [admitted, session] {
                    return admitted() && sessionOpen(session);
                };
                const std::function<QCoro::Task<>(QByteArray)> deliver = [self, contact,
                                                                          check](QByteArray bytes) -> QCoro::Task<> {
                    return self->_dispatchTunnelPacket(contact, std::move(bytes), check);
                };
                const QByteArray sealedDatagram = *opened;
                const QString datagramToken = *token;
                co_await session->receiveDatagram(sealedDatagram, datagramToken, deliver);
            } else if (replyWriter && token && token->size() == MeshNoiseSessions::kNoiseTokenLength) {
                const std::function<bool()> delivery = [weak, admitted, replyDeadline] {
                    const std::shared_ptr<const BitchatTunnel> tunnel = weak.lock();
                    return tunnel && admitted() && replyDeadline > tunnel->context_.now();
                };
                // Detached so the receive returns without waiting for the notice to be written;
                // the delivery predicate with its deadline limits the notice instead.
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
                // Without a remembered record there is no session to give up, and the notice is
                // simply consumed. The loss is applied under live rather than admitted, so the
                // snapshot comparison is not part of the condition passed on.
                if (remembered.present) {
                    const QString token = wendl::json::textField(map, "session").value_or(QString());
                    co_await noise_._applyNoiseLoss(peerId, token, live);
                }
                co_return true;
            }
            co_await _dispatchTunnelApplication(contact, std::move(map), admitted);
            co_return true;
        }
        if (frame) {
            co_return true; // only application packets travel the tunnel
        }
        // Reached when the opened bytes are not a binary frame; the dispatcher then reads them as
        // text.
        co_await _dispatchTunnelPacket(contact, *opened, admitted);
    } catch (const wendl::FormatError &) {
    } catch (const wendl::Json::type_error &) {
    } catch (const MessageAdmissionCancelled &) {
    }
    // Malformed content and a withdrawn admission end up here quietly, since the packet did open.
    // Exceptions of other types go on to the caller.
    co_return true;
}

QCoro::Task<> BitchatTunnel::_dispatchTunnelPacket(wendl::PeerProfile contact, QByteArray bytes,
                                                      std::function<bool()> admitted)
{
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    // The session's datagram delivery also enters here, after further work of its own, so
    // admission is asked again before the bytes are looked at.
    if (!admitted()) {
        throw MessageAdmissionCancelled();
    }
    if (wendl::BinaryCodec::isBinary(bytes)) {
        const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
        // This also drops a secure datagram found inside a decrypted one, so session layers do not
        // nest.
        if (frame.type != wendl::BinaryFrameType::application) {
            co_return; // only application packets travel the tunnel
        }
        QCoro::Task<> step =
            _dispatchTunnelApplication(contact, wendl::BinaryCodec::decodeMap(frame.payload, true), std::move(admitted));
        co_await std::move(step);
        co_return;
    }
    const auto *raw = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    // Checked before decoding, so arbitrary bytes raise a FormatError instead of reaching the
    // feature handler as damaged text.
    if (!wendl::utf8::isValid(raw, std::size_t(bytes.size()))) {
        wendl::raise<wendl::FormatError>("Unknown private feature");
    }
    const QString text = wendl::utf8::decode(bytes);
    co_await port_.receiveFeature(contact, text, std::move(admitted));
}

QCoro::Task<> BitchatTunnel::_dispatchTunnelApplication(wendl::PeerProfile contact, wendl::Json map,
                                                           std::function<bool()> admitted)
{
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    if (!admitted()) {
        throw MessageAdmissionCancelled();
    }
    if (!_isPrivateTunnelMessage(map)) {
        co_return; // files and other bulk work never take the tunnel
    }
    // The message service may be absent, and the message is then dropped without an error.
    // Otherwise admitted travels along, so the service can ask it again after its own suspensions.
    MessageService *messages = context_.dependencies.messages ? context_.dependencies.messages() : nullptr;
    if (messages) {
        co_await messages->onReceiveApplication(contact.id, ApplicationEnvelope::fromMap(std::move(map)), std::move(admitted));
    }
}

QCoro::Task<> BitchatTunnel::_replyToLostTunnelSession(wendl::PeerProfile contact, QString token,
                                                          BitchatTunnelWriter writer, std::function<bool()> delivery)
{
    const std::shared_ptr<BitchatTunnel> self = shared_from_this();
    try {
        const QString peerId = contact.id;
        // The claim stands last so that short-circuiting leaves it untouched when the reply is too
        // late or a native route exists.
        if (!delivery() || _hasNativeTunnelAlternative(peerId) || !noise_.claimLossNotice(peerId, token)) {
            co_return;
        }
        const std::weak_ptr<const BitchatTunnel> weak = weak_from_this();
        // Asked again when the frame is sealed: a native route that appears while the notice waits
        // stops it.
        const std::function<bool()> live = [weak, delivery, peerId] {
            const std::shared_ptr<const BitchatTunnel> tunnel = weak.lock();
            return tunnel && delivery() && !tunnel->_hasNativeTunnelAlternative(peerId);
        };
        const QByteArray notice = MeshNoiseSessions::_noiseLossNotice(token);
        // The notice has no Noise layer, as it concerns a session this node cannot use; the tunnel
        // seal still covers it.
        std::function<QCoro::Task<QByteArray>()> payload = [notice] { return plainPayload(notice); };
        co_await _writeBitchatTunnelEnvelope(contact, wendl::TransmissionPriority::control, std::move(writer), live,
                                             std::move(payload));
    } catch (const std::exception &) {
        // The receive path starts this task detached and does not await it, so a failure is logged
        // here instead of reaching a caller.
        log().warning(QStringLiteral("Tunnel loss notice to %1 not written: %2")
                          .arg(contact.id, wendl::exceptionMessage(std::current_exception())));
    }
}

} // namespace wendloper

// The envelope send path: the outgoing envelope read once, route choice, mesh sealing, raw and
// transient sends, and the route predicates that callers consult before they send.

#include "transport/routes/envelope_routes.h"

#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/feature_ports.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"
#include "transport/wire/endpoint_id.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_errors.h"
#include "sealing/private_sealed_packet.h"
#include "session/committed_channel.h"
#include "service/messaging/messaging_peers.h"

#include <QObject>

namespace wendloper {

namespace {

// How often one send goes out when each private session it used ends before the receipt.
constexpr int kMaxSessionResends = 3;

// Completes once the session closes or goes away; stops listening when destroyed.
class SessionCloseSignal {
public:
    // Listens for later changes only, so the caller checks first that the session is open. The
    // lambdas hold copies of the completer, which have to share one completion with completer_,
    // and do not capture this object. A session that closes and is then destroyed triggers both
    // handlers; the isCompleted test keeps the second from completing again.
    explicit SessionCloseSignal(wendl::SecureSession *session)
    {
        wendl::Completer<void> fired = completer_;
        closed_ = QObject::connect(session, &wendl::SecureSession::states, [fired](wendl::SessionState state) mutable {
            if (state == wendl::SessionState::closed && !fired.isCompleted()) {
                fired.complete();
            }
        });
        gone_ = QObject::connect(session, &QObject::destroyed, [fired]() mutable {
            if (!fired.isCompleted()) {
                fired.complete();
            }
        });
    }
    ~SessionCloseSignal()
    {
        QObject::disconnect(closed_);
        QObject::disconnect(gone_);
    }
    // A copy would hold the same two connections, and destroying either one would silence the
    // other.
    SessionCloseSignal(const SessionCloseSignal &) = delete;
    SessionCloseSignal &operator=(const SessionCloseSignal &) = delete;

    wendl::Future<void> future() const { return completer_.future(); }

private:
    wendl::Completer<void> completer_;
    QMetaObject::Connection closed_;
    QMetaObject::Connection gone_;
};

// Looks the identity up by id each time, because an alias can disappear while a send is suspended.
// Callers therefore keep the id across an await and fetch the reference again afterwards.
const wendl::MeshIdentity &identityFor(const wendl::DiscoveryIdentity &discovery, const QString &id)
{
    const wendl::MeshIdentity *identity = discovery.recipient(id);
    if (!identity) {
        wendl::raise<wendl::StateError>("Conversation revoked during send"); // the alias aged out meanwhile
    }
    return *identity;
}

} // namespace

// A group frame is tried before JSON, so an envelope holds one or the other. Text that is neither
// raises nothing here; the eligibility and route checks of a send run first, and encode then
// refuses it.
OutgoingEnvelope OutgoingEnvelope::fromText(const QString &text)
{
    OutgoingEnvelope envelope;
    if (std::optional<GroupFrame> group = GroupFrame::parse(text)) {
        envelope.group_ = std::move(group);
        return envelope;
    }
    try {
        envelope.parsed_ = wendl::json::parse(text);
    } catch (const std::exception &) {
        // no JSON: kept for the step that needs it to refuse
    }
    return envelope;
}

OutgoingEnvelope::OutgoingEnvelope(ApplicationEnvelope envelope) : parsed_(std::move(envelope).takeMap()) {}

OutgoingEnvelope::OutgoingEnvelope(GroupFrame frame) : group_(std::move(frame)) {}

// Bulk wins over everything, so even a group frame sent as bulk goes out as media. Text without a
// readable map counts as an ordinary message, which matters little because encode refuses it
// before it is sent.
wendl::TransmissionPriority OutgoingEnvelope::priority(bool bulk) const
{
    if (bulk) {
        return wendl::TransmissionPriority::media;
    }
    if (group_) {
        return group_->priority();
    }
    const wendl::Json *map = this->map();
    return map ? application_map::priority(*map) : wendl::TransmissionPriority::message;
}

bool OutgoingEnvelope::isReceipt() const
{
    if (group_) {
        return group_->isReceipt();
    }
    return map() && application_map::isReceipt(*map());
}

std::optional<QString> OutgoingEnvelope::custodyReference() const
{
    return map() ? application_map::custodyReference(*map()) : std::nullopt;
}

// Raises for text that was neither a group frame nor JSON, so the send paths encode before they
// hand anything to a lane, session or mesh.
QByteArray OutgoingEnvelope::encode() const
{
    if (group_) {
        return group_->encode();
    }
    if (!map()) {
        wendl::raise<wendl::FormatError>("Invalid JSON");
    }
    return application_map::encode(*map());
}

EnvelopeRoutes::EnvelopeRoutes(TransportContext context, EnvelopeRoutesPort &port, const LocalSessions &local,
                               MeshNoiseSessions &noise, BitchatTunnel &tunnel, const PairingBroker &pairing,
                               ContactStanding &contacts, FastLanes &lanes, const WaveRequests &waves,
                               std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), local_(local), noise_(noise), tunnel_(tunnel), pairing_(pairing),
      contacts_(contacts), lanes_(lanes), waves_(waves), features_(std::move(features))
{
}

EnvelopeRoutes::~EnvelopeRoutes() = default;

std::optional<QString> EnvelopeRoutes::endpointOf(const QString &peerId) const
{
    ConnectionService *connections = context_.connections();
    return connections ? connections->getEndpointId(peerId) : std::nullopt;
}

std::optional<QString> EnvelopeRoutes::peerOfEndpoint(const QString &endpointId) const
{
    ConnectionService *connections = context_.connections();
    return connections ? connections->getDeviceId(endpointId) : std::nullopt;
}

// Run after sealing, which may have suspended, with the revision read before it. A changed
// revision is enough to refuse: if it was 4 before sealing and is 5 now, the send stops even
// though consent and the block list would both allow it again.
void EnvelopeRoutes::_checkSendPermission(const QString &peerId, std::int64_t revision) const
{
    if (context_.closed() || !context_.hasConversationConsent(peerId) || context_.blocked(peerId) ||
        context_.accessRevision(peerId) != revision) {
        wendl::raise<wendl::StateError>("Conversation revoked during send");
    }
}

// Seals with the open private session when there is one and otherwise as a standalone private
// packet. The caller sees only bytes and has to parse the frame to learn which form was used. The
// identity pointer is read only on the standalone branch, which has no await before it, so it
// cannot go stale in here.
QCoro::Task<QByteArray> EnvelopeRoutes::_sealMeshApplication(QString peerId, QByteArray bytes,
                                                               const wendl::MeshIdentity *identity)
{
    if (!context_.hasConversationConsent(peerId) || context_.blocked(peerId)) {
        wendl::raise<wendl::StateError>("Recipient has no conversation consent");
    }
    const MeshNoiseRecord record = noise_.record(peerId);
    if (sessionOpen(record.session)) {
        const SessionPtr session = record.session;
        const QString token = record.token;
        QByteArray datagram = co_await session->sealDatagram(bytes, token);
        co_return datagram;
    }
    co_return _sealPrivatePacketNow(peerId, bytes, identity);
}

// Seals without suspending, which lets _queueTransientApplication use it from ordinary code. That
// caller comes here directly, so consent and blocking are checked here as well as in
// _sealMeshApplication. The recipient must be among the known contacts, and identity must not be
// null.
QByteArray EnvelopeRoutes::_sealPrivatePacketNow(const QString &peerId, const QByteArray &bytes,
                                                 const wendl::MeshIdentity *identity) const
{
    if (!context_.hasConversationConsent(peerId) || context_.blocked(peerId)) {
        wendl::raise<wendl::StateError>("Recipient has no conversation consent");
    }
    std::optional<wendl::PeerProfile> contact;
    for (const wendl::PeerProfile &known : contacts_.knownContacts()) {
        if (known.id == peerId) {
            contact = known;
            break;
        }
    }
    if (!contact) {
        wendl::raise<wendl::StateError>("Unknown private recipient");
    }
    // The sealing itself uses context_.identity; the identity passed in contributes only its id.
    return wendl::PrivateSealedPacket::sealNow(*context_.identity, bytes, *contact, port_.privateProfile(),
                                               identity->id());
}

QCoro::Task<> EnvelopeRoutes::sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options)
{
    co_await _sendEnvelope(peerId, OutgoingEnvelope(std::move(envelope)), options);
}

QCoro::Task<> EnvelopeRoutes::sendEnvelope(QString peerId, GroupFrame frame, EnvelopeOptions options)
{
    co_await _sendEnvelope(peerId, OutgoingEnvelope(std::move(frame)), options);
}

// Tries the routes in a fixed order: connected fast lane, committed channel of an open local
// session, Bitchat tunnel, then mesh. The first route that applies takes the send, and its failure
// goes to the caller without trying the next one. Only the mesh route repeats a send, and only
// when a private session ends before the receipt.
QCoro::Task<> EnvelopeRoutes::_sendEnvelope(QString peerId, OutgoingEnvelope envelope, EnvelopeOptions options,
                                              bool allowFastLane)
{
    // Keeps this object alive across the awaits below, whatever its owner does in the meantime.
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const bool group = envelope.isGroup();
    // Points into the envelope parameter, which lives in the coroutine frame, so it stays valid
    // for the whole send as long as the envelope is not moved from.
    const wendl::Json *map = envelope.map();
    const wendl::TransmissionPriority priority = options.priority ? *options.priority : envelope.priority(options.bulk);

    // Group frames never take the lane. Consent and blocking are checked again for the others,
    // because a lane can still be connected after the conversation was revoked.
    if (allowFastLane && !group) {
        const std::shared_ptr<AuthenticatedFastLane> lane = port_.connectedLane(peerId);
        if (lane) {
            if (!context_.hasConversationConsent(peerId) || context_.blocked(peerId)) {
                wendl::raise<wendl::StateError>("Fast peer revoked");
            }
            const QByteArray packet = envelope.encode();
            co_await lane->send(packet, options.waitForReceipt, priority);
            co_return;
        }
    }

    const std::optional<QString> endpoint = endpointOf(peerId);
    // A peer without an endpoint is still accepted when a sealed packet can be queued for it, over
    // mesh or through a tunnel writer.
    if (!endpoint && !canQueueSealed(peerId)) {
        wendl::raise<wendl::StateError>("Peer disconnected");
    }
    if (!usesSecureTransport(peerId)) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }
    if (!context_.hasConversationConsent(peerId)) {
        wendl::raise<wendl::StateError>("Recipient has not consented to conversation");
    }

    // An open session alone is not enough; without a committed channel the send moves on to the
    // tunnel and mesh routes.
    if (endpoint && sessionOpen(local_.sessions().value(*endpoint))) {
        if (const std::shared_ptr<wendl::CommittedChannel> channel = local_.committedChannel(*endpoint)) {
            const QByteArray packet = envelope.encode();
            co_await channel->send(packet, options.waitForReceipt, priority);
            co_return;
        }
    }

    // The tunnel is only for ordinary application messages to a peer that has no native
    // alternative. JSON that is not a private tunnel message gets no writer and continues to the
    // mesh. The tunnel call takes no receipt option, so waitForReceipt has no influence on this
    // route.
    if (!options.bulk && !options.large && !group && !tunnel_._hasNativeTunnelAlternative(peerId)) {
        if (!envelope.isJson()) {
            wendl::raise<wendl::FormatError>("Invalid JSON");
        }
        std::optional<BitchatTunnelWriter> writer;
        if (map && BitchatTunnel::_isPrivateTunnelMessage(*map)) {
            writer = tunnel_._bitchatTunnelWriter(peerId);
        }
        if (writer) {
            const QByteArray packet = envelope.encode();
            const BitchatTunnelWriter lent = std::move(*writer);
            const std::optional<wendl::Micros> lifetime = options.meshLifetime;
            co_await tunnel_._sendBitchatTunnel(peerId, packet, priority, lent, lifetime);
            co_return;
        }
    }

    // The earlier check also passed peers reachable through a tunnel alone, and the tunnel has not
    // been used by this point. For example, a group frame to a peer with no endpoint passes
    // canQueueSealed because of the tunnel writer, skips the tunnel block, and is refused here
    // when the mesh has no links.
    if (!endpoint && !_canQueueNativeSealed(peerId)) {
        wendl::raise<wendl::StateError>("Ordinary peer route unavailable");
    }
    if (options.bulk && options.large && !group) {
        if (!envelope.isJson()) {
            wendl::raise<wendl::FormatError>("Invalid JSON");
        }
        // Disk segments need a direct link. The lane and the local session were tried above, so
        // only the mesh would be left to carry this one.
        if (envelope.carriesDiskSegment()) {
            wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
        }
    }

    // Only a "mesh:" endpoint names an alias; any other falls back to the contact's wire profile.
    std::optional<wendl::PeerProfile> recipient;
    if (const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt) {
        recipient = context_.mesh->peerProfile(*alias);
    }
    if (!recipient) {
        recipient = context_.discoveryIdentity->currentPublicProfile(peerId);
    }
    if (!recipient) {
        wendl::raise<wendl::StateError>("Unknown private recipient");
    }

    const bool receipt = envelope.isReceipt();
    // A receipt always gets the fixed receipt lifetime, even if the caller asked for another one.
    const std::optional<wendl::Micros> lifetime = receipt ? kReceiptLifetime : options.meshLifetime;
    // Encoded once, outside the loop, so that each attempt carries the same application bytes and
    // only the sealing is new.
    const QByteArray packet = envelope.encode();

    // A receipt wait ends with the private session it was sealed for. When that session closes
    // first (the other side lost it, or a fresh one replaced it), the packet goes again over what
    // took its place, so a delivery is reported as one.
    for (int attempt = 1;; ++attempt) {
        // Comes first in every attempt. The identity, revision and session are read after it,
        // since any of them may have changed while it was suspended.
        co_await noise_._prepareMeshSend(peerId, receipt);
        if (context_.closed()) {
            wendl::raise<wendl::StateError>("Conversation revoked during send");
        }

        // Only the id is kept across the awaits; the sealer and the signer are each looked up from
        // it just before use.
        const QString identityId = context_.discoveryIdentity->current().id();
        const std::int64_t revision = context_.accessRevision(peerId);
        const MeshNoiseRecord record = noise_.record(peerId);
        std::unique_ptr<SessionCloseSignal> cancellation;
        // The signal is connected before sealing starts, so a session that closes during the
        // sealing is noticed too. Without a receipt wait, or without an open session, there is
        // nothing to watch.
        if (options.waitForReceipt && sessionOpen(record.session)) {
            cancellation = std::make_unique<SessionCloseSignal>(record.session.data());
        }

        const wendl::MeshIdentity *sealer = &identityFor(*context_.discoveryIdentity, identityId);
        const QByteArray sealed = co_await _sealMeshApplication(peerId, packet, sealer);
        // Sealing may have suspended, so the right to send is confirmed again before anything
        // reaches the mesh.
        _checkSendPermission(peerId, revision);

        bool sealedPost = false;
        // Which form was used was decided inside _sealMeshApplication, so it is read back from the
        // sealed frame. A post sealed as a standalone packet drops both the receipt wait and the
        // session watch: with waitForReceipt set, send.waitForReceipt still becomes false.
        if (envelope.isPost()) {
            const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(sealed);
            sealedPost = frame.type == wendl::BinaryFrameType::privateSealed;
        }

        wendl::MeshSendOptions send;
        send.lifetime = lifetime;
        send.waitForReceipt = options.waitForReceipt && !sealedPost;
        send.bulk = options.bulk;
        send.large = options.large;
        send.recipientProfile = *recipient;
        if (cancellation && !sealedPost) {
            send.cancelled = cancellation->future();
        }
        send.localReference = envelope.custodyReference();
        send.priority = priority;
        // Looked up anew because the sealer pointer was fetched before an await; if the alias is
        // gone by now, this raises.
        const wendl::MeshIdentity *signer = &identityFor(*context_.discoveryIdentity, identityId);
        // Read now because the options are moved into the mesh call below and must not be
        // inspected afterwards.
        const bool watched = send.cancelled.has_value();
        std::exception_ptr failure;
        try {
            co_await context_.mesh->send(recipient->id, sealed, signer, std::move(send));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        // Both signs are needed: the watched session has ended, and the mesh failed with exactly
        // the message for that case. Any other failure is passed on, even if the session happened
        // to close at the same time.
        const bool sessionEnded = watched && cancellation->future().isReady() &&
                                  wendl::exceptionMessage(failure) == wendl::kDeliverySessionClosedBeforeReceipt;
        // With a limit of 3, failures of attempts 1 and 2 lead to another round and a failure of
        // attempt 3 is rethrown, so a packet goes out at most three times.
        if (!sessionEnded || attempt >= kMaxSessionResends || context_.closed()) {
            std::rethrow_exception(failure);
        }
        log().debug(QStringLiteral("Private session ended before the receipt; sending again"));
    }
}

// Sends raw bytes to an endpoint instead of a peer. A connected lane passes the work to
// _sendEnvelope; otherwise an open local session is used, and after that the mesh. The mesh part
// makes a single attempt and sets no receipt wait.
QCoro::Task<> EnvelopeRoutes::sendBytes(QString endpointId, QByteArray bytes)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    if (!context_.dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>("Eligibility required");
    }
    // Raw bytes come as text from outside messaging: read here, once.
    OutgoingEnvelope envelope = OutgoingEnvelope::fromText(wendl::utf8::decode(bytes));
    const std::optional<QString> peer = peerOfEndpoint(endpointId);
    if (peer) {
        const std::shared_ptr<AuthenticatedFastLane> lane = port_.connectedLane(*peer);
        if (lane) {
            const QString contact = *peer;
            // _sendEnvelope chooses the route again, so a group frame that arrives here skips the
            // lane and takes one of the later routes.
            co_await _sendEnvelope(contact, std::move(envelope), EnvelopeOptions{});
            co_return;
        }
    }
    if (!isSecureEndpoint(endpointId) && !(peer && usesSecureTransport(*peer))) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }

    const wendl::TransmissionPriority priority = envelope.priority(false);
    const SessionPtr session = local_.sessions().value(endpointId);
    // The session is found by endpoint, so this works even when the endpoint maps to no known
    // peer. The mesh part below needs the peer for consent and sealing.
    if (sessionOpen(session)) {
        const QByteArray packet = envelope.encode();
        co_await session->send(packet, priority);
        co_return;
    }

    if (!peer) {
        wendl::raise<wendl::StateError>("Unknown private recipient");
    }
    // The alias of a "mesh:" endpoint; any other endpoint reaches the contact under its wire profile.
    QString alias;
    std::optional<wendl::PeerProfile> recipient;
    // With a mesh alias the recipient stays empty, and the mesh gets the alias without a profile.
    // Otherwise both the address and the profile come from the contact's current public profile.
    if (const std::optional<QString> meshAlias = EndpointId::idOf(endpointId, EndpointKind::mesh)) {
        alias = *meshAlias;
    } else {
        recipient = context_.discoveryIdentity->currentPublicProfile(*peer);
        if (!recipient) {
            wendl::raise<wendl::StateError>("Unknown private recipient");
        }
        alias = recipient->id;
    }
    // Group frames are no heartbeats: only an application receipt gets the short lifetime.
    const bool receipt = !envelope.isGroup() && envelope.isReceipt();
    const QByteArray packet = envelope.encode();

    const QString contact = *peer;
    co_await noise_._prepareMeshSend(contact, receipt);
    // The preparation may have suspended, so closing is checked before the identity and revision
    // are read.
    if (context_.closed()) {
        wendl::raise<wendl::StateError>("Conversation revoked during send");
    }
    const QString identityId = context_.discoveryIdentity->current().id();
    const std::int64_t revision = context_.accessRevision(contact);
    const wendl::MeshIdentity *sealer = &identityFor(*context_.discoveryIdentity, identityId);
    const QByteArray sealed = co_await _sealMeshApplication(contact, packet, sealer);
    _checkSendPermission(contact, revision);

    wendl::MeshSendOptions send;
    if (receipt) {
        send.lifetime = kReceiptLifetime;
    }
    send.priority = priority;
    send.recipientProfile = recipient;
    const wendl::MeshIdentity *signer = &identityFor(*context_.discoveryIdentity, identityId);
    co_await context_.mesh->send(alias, sealed, signer, std::move(send));
}

// Text for a secure transport is returned unchanged, because the send path seals it later. Only
// other peers have it encrypted here.
QCoro::Task<QString> EnvelopeRoutes::encodeEnvelope(QString peerId, QString envelope)
{
    if (usesSecureTransport(peerId)) {
        co_return envelope;
    }
    WebCryptoEncryptionService *encryption = context_.dependencies.webCrypto;
    QCoro::Task<QString> encrypting = encryption->encryptMessage(envelope, peerId);
    co_return co_await std::move(encrypting);
}

// Sends something that is only worth delivering while it is current. Once it is out of date, or
// the contact has no public profile, it is dropped without an error; a failure while sealing still
// raises.
QCoro::Task<> EnvelopeRoutes::_sendTransientApplication(QString peerId, QByteArray bytes,
                                                          std::function<bool()> current)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const std::weak_ptr<EnvelopeRoutes> weak = self;
    const std::int64_t revision = context_.accessRevision(peerId);
    // The weak pointer is tested first, so this is not touched after the object is gone. An empty
    // current callback counts as out of date, and so does a changed access revision. The mesh
    // receives the same predicate and can ask it again later.
    const wendl::MeshCurrent valid = [this, weak, peerId, revision, current] {
        return !weak.expired() && current && current() && port_.floorContactAllowed(peerId) &&
               context_.accessRevision(peerId) == revision;
    };
    if (!valid()) {
        co_return;
    }
    const std::optional<wendl::PeerProfile> profile = context_.discoveryIdentity->currentPublicProfile(peerId);
    if (!profile) {
        co_return;
    }
    const QString identityId = context_.discoveryIdentity->current().id();
    const wendl::MeshIdentity *sealer = &identityFor(*context_.discoveryIdentity, identityId);
    const QByteArray sealed = co_await _sealMeshApplication(peerId, bytes, sealer);
    // The signal may have gone out of date during sealing, so it is tested again before the mesh
    // gets it.
    if (!valid()) {
        co_return;
    }
    const wendl::MeshIdentity *sender = &identityFor(*context_.discoveryIdentity, identityId);
    co_await context_.mesh->sendTransient(profile->id, sealed, valid, sender, *profile);
}

// The variant for callers that cannot await. It seals a standalone packet even when a private
// session is open, since sealing through the session needs an await.
void EnvelopeRoutes::_queueTransientApplication(const QString &peerId, const QByteArray &bytes,
                                                std::function<bool()> current)
{
    const std::weak_ptr<EnvelopeRoutes> weak = weak_from_this();
    const std::int64_t revision = context_.accessRevision(peerId);
    const wendl::MeshCurrent valid = [this, weak, peerId, revision, current = std::move(current)] {
        return !weak.expired() && current && current() && port_.floorContactAllowed(peerId) &&
               context_.accessRevision(peerId) == revision;
    };
    if (!valid()) {
        return;
    }
    const std::optional<wendl::PeerProfile> profile = context_.discoveryIdentity->currentPublicProfile(peerId);
    if (!profile) {
        return;
    }
    const wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;
    // Nothing suspends between this lookup and the mesh call, so one pointer serves for both
    // sealing and sending.
    const wendl::MeshIdentity *sender = &identityFor(discovery, discovery.current().id());
    const QByteArray sealed = _sealPrivatePacketNow(peerId, bytes, sender);
    context_.mesh->queueTransient(profile->id, sealed, valid, sender, *profile);
}

// A known identity is enough by itself, so a contact counts as secure even while it has no
// endpoint.
bool EnvelopeRoutes::usesSecureTransport(const QString &peerId) const
{
    return isSecureEndpoint(endpointOf(peerId)) || contacts_.hasKnownIdentity(peerId);
}

// A missing endpoint and one that cannot be parsed both count as not secure.
bool EnvelopeRoutes::isSecureEndpoint(const std::optional<QString> &endpointId) const
{
    if (!endpointId) {
        return false;
    }
    const std::optional<EndpointId> endpoint = EndpointId::parse(*endpointId);
    return endpoint && endpoint->isSecure();
}

// The isSet tests come before the members are used. The mesh needs some link, not necessarily one
// to this peer, and the contact's current profile must carry an identity.
bool EnvelopeRoutes::_canQueueNativeSealed(const QString &peerId) const
{
    if (!context_.mesh.isSet() || !context_.mesh->hasLinks() || !context_.discoveryIdentity.isSet()) {
        return false;
    }
    const std::optional<wendl::PeerProfile> profile = context_.discoveryIdentity->currentPublicProfile(peerId);
    return profile && profile->identity.has_value();
}

// Consent and blocking decide first; after that either a native mesh packet or a tunnel writer is
// enough.
bool EnvelopeRoutes::canQueueSealed(const QString &peerId) const
{
    return context_.hasConversationConsent(peerId) && !context_.blocked(peerId) &&
           (_canQueueNativeSealed(peerId) || tunnel_._bitchatTunnelWriter(peerId).has_value());
}

// An open local session takes precedence, so a peer that could also be reached over the mesh gives
// false while one is open.
bool EnvelopeRoutes::usesMeshDelivery(const QString &peerId) const
{
    const std::optional<QString> endpoint = endpointOf(peerId);
    if (endpoint && sessionOpen(local_.sessions().value(*endpoint))) {
        return false;
    }
    return canQueueSealed(peerId);
}

bool EnvelopeRoutes::hasDirectFastRoute(const QString &peerId) const
{
    if (port_.connectedLane(peerId)) { // observers re-evaluate when lanes open or close
        return true;
    }
    const std::optional<QString> endpoint = endpointOf(peerId);
    return endpoint && sessionOpen(local_.sessions().value(*endpoint));
}

// Adds the mesh to the direct routes, but only for a peer whose endpoint is a mesh alias with a
// high bandwidth route.
bool EnvelopeRoutes::hasFastRoute(const QString &peerId) const
{
    if (hasDirectFastRoute(peerId)) {
        return true;
    }
    const std::optional<QString> endpoint = endpointOf(peerId);
    const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt;
    return alias && context_.mesh.isSet() && context_.mesh->hasHighBandwidthRoute(*alias);
}

// Finds the session by the profile it belongs to, not by endpoint, and closes the first match.
// Returning straight after the close means the loop does not go on over a session map that closing
// may have changed.
void EnvelopeRoutes::markRouteUnavailable(const QString &peerId)
{
    for (const SessionPtr &session : std::as_const(local_.sessions())) {
        if (session && session->peerProfile().id == peerId) {
            session->close(QStringLiteral("Heartbeat timeout"));
            return;
        }
    }
}

wendl::Timestamp EnvelopeRoutes::protocolNow() const
{
    return context_.now();
}

bool EnvelopeRoutes::isClosed() const
{
    return context_.closed();
}

bool EnvelopeRoutes::isSecureReady(const QString &peerId) const
{
    return noise_.isSecureReady(peerId);
}

bool EnvelopeRoutes::hasKnownIdentity(const QString &peerId) const
{
    return contacts_.hasKnownIdentity(peerId);
}

bool EnvelopeRoutes::hasVerifiedIdentity(const QString &peerId) const
{
    return contacts_.hasVerifiedIdentity(peerId);
}

bool EnvelopeRoutes::isAuthorizedContact(const QString &peerId) const
{
    return contacts_.isAuthorizedContact(peerId);
}

bool EnvelopeRoutes::hasConversationConsent(const QString &peerId) const
{
    return contacts_.hasConversationConsent(peerId);
}

std::optional<QString> EnvelopeRoutes::nearbyEndpoint(const QString &peerId) const
{
    return local_.nearbyEndpoint(peerId);
}

// Without an activity time the message is recorded at the transport's current time.
void EnvelopeRoutes::recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt)
{
    contacts_.recordLocalMessage(peerId, activityAt.value_or(context_.now()));
}

} // namespace wendloper

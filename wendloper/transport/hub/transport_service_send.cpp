// The envelope send path: route choice, mesh sealing, raw and transient sends.

#include "transport/hub/transport_service.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/wire/endpoint_id.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_errors.h"
#include "sealing/private_sealed_packet.h"
#include "service/messaging/messaging_peers.h"

#include <QObject>

namespace wendloper {

namespace {

// Receipts expire on the mesh after this long, whatever the caller asked.
constexpr wendl::Micros kReceiptLifetime = std::chrono::seconds(60);
// How often one send goes out when each private session it used ends before the receipt.
constexpr int kMaxSessionResends = 3;

// Completes once the session closes or goes away; stops listening when destroyed.
class SessionCloseSignal {
public:
    // Listens for both the closed state and the destruction of the session, since a session can go
    // away without reporting closed first. The handlers hold a copy of the completer and not this
    // object.
    explicit SessionCloseSignal(wendl::SecureSession *session)
    {
        wendl::Completer<void> fired = completer_;
        closed_ = QObject::connect(session, &wendl::SecureSession::states, [fired](wendl::SessionState state) mutable {
            // One session can report closed and then be destroyed, so each handler looks at
            // isCompleted first and the later one does nothing.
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
        // The session may live longer than the send that watched it. Without these two calls, the
        // handlers of finished sends would pile up on it.
        QObject::disconnect(closed_);
        QObject::disconnect(gone_);
    }
    // A copy would hold the same two connections, and the first one destroyed would cut off the
    // other.
    SessionCloseSignal(const SessionCloseSignal &) = delete;
    SessionCloseSignal &operator=(const SessionCloseSignal &) = delete;

    wendl::Future<void> future() const { return completer_.future(); }

private:
    wendl::Completer<void> completer_;
    QMetaObject::Connection closed_;
    QMetaObject::Connection gone_;
};

// Gives nullopt both when there is no connection service and when the service knows no device for
// the endpoint; sendBytes treats the two alike.
std::optional<QString> peerOfEndpoint(const TransportServiceState &s, const QString &endpointId)
{
    ConnectionService *connections = s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
    return connections ? connections->getDeviceId(endpointId) : std::nullopt;
}

// Turns an alias id into its identity and raises instead of handing on null. The send paths keep
// the id as a string across a co_await and call this again afterwards, so an alias that went away
// meanwhile ends the send.
const wendl::MeshIdentity &identityFor(const wendl::DiscoveryIdentity &discovery, const QString &id)
{
    const wendl::MeshIdentity *identity = discovery.recipient(id);
    if (!identity) {
        wendl::raise<wendl::StateError>("Conversation revoked during send"); // the alias aged out meanwhile
    }
    return *identity;
}

} // namespace

// Reads the reference out of the text; _sendEnvelope takes the same value from its envelope and
// gives it to the router as localReference.
std::optional<QString> TransportService::_custodyReference(const QString &envelope)
{
    return OutgoingEnvelope::fromText(envelope).custodyReference();
}

// Bulk text is never parsed here and gets media priority whatever it holds; other text is parsed
// and the envelope decides.
wendl::TransmissionPriority TransportService::_envelopePriority(const QString &envelope, bool bulk)
{
    if (bulk) {
        return wendl::TransmissionPriority::media; // no need to read the text
    }
    return OutgoingEnvelope::fromText(envelope).priority(bulk);
}

QByteArray TransportService::_encodeApplication(const QString &envelope)
{
    return OutgoingEnvelope::fromText(envelope).encode();
}

// Seals in one of two ways: as a datagram of the open private session, or, with no such session,
// as a sealed packet to the contact's known profile. Consent and blocking are checked here as well
// because callers suspend between their own checks and this call. The identity matters only for
// the second way.
QCoro::Task<QByteArray> TransportService::_sealMeshApplication(QString peerId, QByteArray bytes,
                                                               const wendl::MeshIdentity *identity)
{
    if (!hasConversationConsent(peerId) || _blocked(peerId)) {
        wendl::raise<wendl::StateError>("Recipient has no conversation consent");
    }
    const MeshNoiseRecord record = noise_->record(peerId);
    if (_sessionOpen(record.session)) {
        const SessionPtr session = record.session;
        const QString token = record.token;
        QByteArray datagram = co_await session->sealDatagram(bytes, token);
        co_return datagram;
    }
    // Without a session the packet is sealed to the profile in the contact list, so a peer who has
    // consent but no entry there ends in an error.
    std::optional<wendl::PeerProfile> contact;
    for (const wendl::PeerProfile &known : knownContacts()) {
        if (known.id == peerId) {
            contact = known;
            break;
        }
    }
    if (!contact) {
        wendl::raise<wendl::StateError>("Unknown private recipient");
    }
    // Copied before the await, so the identity pointer is not touched after sealing suspends.
    const QString discoveryId = identity->id();
    const wendl::PeerProfile recipient = *contact;
    const wendl::PeerProfile own = _profile();
    QByteArray sealed =
        co_await wendl::PrivateSealedPacket::seal(_privateIdentity(), bytes, recipient, own, discoveryId);
    co_return sealed;
}

// The three overloads differ only in how they build the OutgoingEnvelope; _sendEnvelope does the
// rest. Arguments are taken by value because the coroutine can go on after the caller's own
// variables are gone.
QCoro::Task<> TransportService::sendEnvelope(QString peerId, QString envelope, EnvelopeOptions options)
{
    co_await _sendEnvelope(peerId, OutgoingEnvelope::fromText(envelope), options);
}

QCoro::Task<> TransportService::sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options)
{
    co_await _sendEnvelope(peerId, OutgoingEnvelope(std::move(envelope)), options);
}

QCoro::Task<> TransportService::sendEnvelope(QString peerId, GroupFrame frame, EnvelopeOptions options)
{
    co_await _sendEnvelope(peerId, OutgoingEnvelope(std::move(frame)), options);
}

// Tries the routes in a fixed order and returns after the first that fits: connected fast lane,
// committed channel of an open local session, Bitchat tunnel, and last the mesh router. Only the
// mesh route seals the packet here and repeats it; the others get the encoded envelope, and their
// failure goes straight to the caller.
QCoro::Task<> TransportService::_sendEnvelope(QString peerId, OutgoingEnvelope envelope, EnvelopeOptions options,
                                              bool allowFastLane)
{
    // Holds the state for the whole send, across every suspension.
    std::shared_ptr<TransportServiceState> s = state_;
    const bool group = envelope.isGroup();
    const wendl::Json *map = envelope.map();
    // A priority set by the caller wins; otherwise it comes from the envelope and the bulk flag.
    const wendl::TransmissionPriority priority = options.priority ? *options.priority : envelope.priority(options.bulk);

    // Group frames never take the fast lane. This branch returns before the general consent check
    // further down, so it makes its own, including the blocked check.
    if (allowFastLane && !group) {
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes_->lane(peerId);
        if (lane && lane->connected()) {
            if (!hasConversationConsent(peerId) || _blocked(peerId)) {
                wendl::raise<wendl::StateError>("Fast peer revoked");
            }
            const QByteArray packet = envelope.encode();
            co_await lane->send(packet, options.waitForReceipt, priority);
            co_return;
        }
    }

    // A peer without an endpoint is still accepted if a sealed packet can be queued for it. The
    // endpoint may therefore be empty from here on, and each later use tests it.
    const std::optional<QString> endpoint = endpointOf(*s, peerId);
    if (!endpoint && !canQueueSealed(peerId)) {
        wendl::raise<wendl::StateError>("Peer disconnected");
    }
    if (!usesSecureTransport(peerId)) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }
    if (!hasConversationConsent(peerId)) {
        wendl::raise<wendl::StateError>("Recipient has not consented to conversation");
    }

    // An open session alone is not enough: without a committed channel for the endpoint, the send
    // goes on to the routes below.
    if (endpoint && _sessionOpen(localSessions_->sessions().value(*endpoint))) {
        if (const std::shared_ptr<wendl::CommittedChannel> channel = localSessions_->committedChannel(*endpoint)) {
            const QByteArray packet = envelope.encode();
            co_await channel->send(packet, options.waitForReceipt, priority);
            co_return;
        }
    }

    // The tunnel is for application messages that are neither bulk nor large, and only for a peer
    // with no native alternative. The JSON check comes before the search for a writer, so text
    // that is not JSON is refused here even when no tunnel would have carried it.
    if (!options.bulk && !options.large && !group && !tunnel_->_hasNativeTunnelAlternative(peerId)) {
        if (!envelope.isJson()) {
            wendl::raise<wendl::FormatError>("Invalid JSON");
        }
        std::optional<BitchatTunnelWriter> writer;
        // The writer stays empty unless the envelope has a JSON map that counts as a private
        // tunnel message. An empty writer is no error; the send moves on to the mesh.
        if (map && BitchatTunnel::_isPrivateTunnelMessage(*map)) {
            writer = tunnel_->_bitchatTunnelWriter(peerId);
        }
        if (writer) {
            const QByteArray packet = envelope.encode();
            const BitchatTunnelWriter lent = std::move(*writer);
            const std::optional<wendl::Micros> lifetime = options.meshLifetime;
            co_await tunnel_->_sendBitchatTunnel(peerId, packet, priority, lent, lifetime);
            co_return;
        }
    }

    // The earlier canQueueSealed check let peers without an endpoint through. With the tunnel
    // ruled out, such a peer must also be able to queue a native sealed packet.
    if (!endpoint && !_canQueueNativeSealed(peerId)) {
        wendl::raise<wendl::StateError>("Ordinary peer route unavailable");
    }
    // A disk segment that gets this far found no connected fast lane, and the mesh does not take
    // it.
    if (options.bulk && options.large && !group) {
        if (!envelope.isJson()) {
            wendl::raise<wendl::FormatError>("Invalid JSON");
        }
        if (envelope.carriesDiskSegment()) {
            wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
        }
    }

    // Only a "mesh:" endpoint names an alias; any other falls back to the contact's wire profile.
    std::optional<wendl::PeerProfile> recipient;
    if (const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt) {
        recipient = s->_mesh->peerProfile(*alias);
    }
    // Also reached when the endpoint does name an alias but the router has no profile for it.
    if (!recipient) {
        recipient = s->_discoveryIdentity->currentPublicProfile(peerId);
    }
    if (!recipient) {
        wendl::raise<wendl::StateError>("Unknown private recipient");
    }

    const bool receipt = envelope.isReceipt();
    // A receipt gets 60 seconds even if the caller asked for more or less; anything else keeps the
    // caller's lifetime, which may be unset.
    const std::optional<wendl::Micros> lifetime = receipt ? kReceiptLifetime : options.meshLifetime;
    // Encoded once, while sealing happens again in each attempt because the session may have
    // changed in between.
    const QByteArray packet = envelope.encode();

    // A receipt wait ends with the private session it was sealed for. When that session closes
    // first (the other side lost it, or a fresh one replaced it), the packet goes again over what
    // took its place, so a delivery is reported as one.
    for (int attempt = 1;; ++attempt) {
        // This can suspend for a while, so the service may have closed by the time it returns.
        co_await noise_->_prepareMeshSend(peerId, receipt);
        if (closed()) {
            wendl::raise<wendl::StateError>("Conversation revoked during send");
        }

        // The alias id, access revision and session record are read with no suspension between
        // them, so they describe the same moment. The revision goes to _checkSendPermission after
        // sealing, to be held against the access the peer has then.
        const QString identityId = s->_discoveryIdentity->current().id();
        const std::int64_t revision = _accessRevision(peerId);
        const MeshNoiseRecord record = noise_->record(peerId);
        std::unique_ptr<SessionCloseSignal> cancellation;
        // Set up before sealing starts, so a session that closes during sealing is noticed too.
        // Without a receipt wait there is nothing to cut short and no signal is made.
        if (options.waitForReceipt && _sessionOpen(record.session)) {
            cancellation = std::make_unique<SessionCloseSignal>(record.session.data());
        }

        const wendl::MeshIdentity *sealer = &identityFor(*s->_discoveryIdentity, identityId);
        const QByteArray sealed = co_await _sealMeshApplication(peerId, packet, sealer);
        _checkSendPermission(peerId, revision);

        // For a post, the frame type tells how it was sealed. A privateSealed post does not hang
        // on a session, so it neither waits for a receipt nor is cancelled with one, even if the
        // caller set waitForReceipt.
        bool sealedPost = false;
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
        // Looked up a second time because the alias may have gone while sealing was suspended.
        const wendl::MeshIdentity *signer = &identityFor(*s->_discoveryIdentity, identityId);
        // Must be read before send is moved into the router call.
        const bool watched = send.cancelled.has_value();
        // The exception is kept and judged after the handler, where the loop can go round again.
        std::exception_ptr failure;
        try {
            co_await s->_mesh->send(recipient->id, sealed, signer, std::move(send));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        // Three things must hold: a signal was passed to the router, it has fired, and the error
        // text is the one for a session closed before the receipt. Any other failure is passed on,
        // even if the session happened to close as well.
        const bool sessionEnded = watched && cancellation->future().isReady() &&
                                  wendl::exceptionMessage(failure) == wendl::kDeliverySessionClosedBeforeReceipt;
        // With a limit of 3, failures of attempts 1 and 2 lead to another round, and the failure
        // of attempt 3 is rethrown. The packet goes out three times at most.
        if (!sessionEnded || attempt >= kMaxSessionResends || closed()) {
            std::rethrow_exception(failure);
        }
        log().debug(QStringLiteral("Private session ended before the receipt; sending again"));
    }
}

// Sends to an endpoint instead of a peer. A connected fast lane of the peer behind it comes first,
// through sendEnvelope; then the open local session of this very endpoint; then the mesh router.
QCoro::Task<> TransportService::sendBytes(QString endpointId, QByteArray bytes)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>("Eligibility required");
    }
    const std::optional<QString> peer = peerOfEndpoint(*s, endpointId);
    if (peer) {
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes_->lane(*peer);
        if (lane && lane->connected()) {
            const QString contact = *peer;
            const QString text = wendl::utf8::decode(bytes);
            co_await sendEnvelope(contact, text, EnvelopeOptions{});
            co_return;
        }
    }
    // Either the endpoint itself is secure, or the peer behind it uses secure transport; one is
    // enough.
    if (!isSecureEndpoint(endpointId) && !(peer && usesSecureTransport(*peer))) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }

    const OutgoingEnvelope envelope = OutgoingEnvelope::fromText(wendl::utf8::decode(bytes));
    const wendl::TransmissionPriority priority = envelope.priority(false);
    // An open session needs no known peer, which is why a missing peer is refused only after this
    // branch.
    const SessionPtr session = localSessions_->sessions().value(endpointId);
    if (_sessionOpen(session)) {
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
    if (const std::optional<QString> meshAlias = EndpointId::idOf(endpointId, EndpointKind::mesh)) {
        // For a mesh endpoint the recipient profile stays empty and the router gets the alias
        // alone. Otherwise alias and profile both come from the contact's current public profile.
        alias = *meshAlias;
    } else {
        recipient = s->_discoveryIdentity->currentPublicProfile(*peer);
        if (!recipient) {
            wendl::raise<wendl::StateError>("Unknown private recipient");
        }
        alias = recipient->id;
    }
    // Group frames are no heartbeats: only an application receipt gets the short lifetime.
    const bool receipt = !envelope.isGroup() && envelope.isReceipt();
    const QByteArray packet = envelope.encode();

    const QString contact = *peer;
    co_await noise_->_prepareMeshSend(contact, receipt);
    if (closed()) {
        wendl::raise<wendl::StateError>("Conversation revoked during send");
    }
    const QString identityId = s->_discoveryIdentity->current().id();
    // Same order as in _sendEnvelope: read the revision, seal, check permission, then look the
    // identity up again for signing.
    const std::int64_t revision = _accessRevision(contact);
    const wendl::MeshIdentity *sealer = &identityFor(*s->_discoveryIdentity, identityId);
    const QByteArray sealed = co_await _sealMeshApplication(contact, packet, sealer);
    _checkSendPermission(contact, revision);

    wendl::MeshSendOptions send;
    if (receipt) {
        send.lifetime = kReceiptLifetime;
    }
    send.priority = priority;
    send.recipientProfile = recipient;
    const wendl::MeshIdentity *signer = &identityFor(*s->_discoveryIdentity, identityId);
    co_await s->_mesh->send(alias, sealed, signer, std::move(send));
}

// Text for a secure transport comes back unchanged, since the send path does its own sealing; for
// other peers it is encrypted by the web crypto service.
QCoro::Task<QString> TransportService::encodeEnvelope(QString peerId, QString envelope)
{
    if (usesSecureTransport(peerId)) {
        co_return envelope;
    }
    WebCryptoEncryptionService *encryption = state_->_dependencies.webCrypto;
    QCoro::Task<QString> encrypting = encryption->encryptMessage(envelope, peerId);
    co_return co_await std::move(encrypting);
}

// A send that may be dropped: if it is no longer current or the peer has no public profile, it
// ends without an error. Sealing and the router can still raise.
QCoro::Task<> TransportService::_sendTransientApplication(QString peerId, QByteArray bytes,
                                                          std::function<bool()> current)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const std::weak_ptr<TransportServiceState> weak = s;
    const std::int64_t revision = _accessRevision(peerId);
    // The same test runs before sealing, after sealing and, handed to the router, later on. An
    // empty current function counts as not valid, and so does any change of the access revision
    // since the start.
    const wendl::MeshCurrent valid = [this, weak, peerId, revision, current] {
        return !weak.expired() && current && current() && _floorContactAllowed(peerId) &&
               _accessRevision(peerId) == revision;
    };
    if (!valid()) {
        co_return;
    }
    const std::optional<wendl::PeerProfile> profile = s->_discoveryIdentity->currentPublicProfile(peerId);
    if (!profile) {
        co_return;
    }
    const QString identityId = s->_discoveryIdentity->current().id();
    const wendl::MeshIdentity *sealer = &identityFor(*s->_discoveryIdentity, identityId);
    const QByteArray sealed = co_await _sealMeshApplication(peerId, bytes, sealer);
    if (!valid()) {
        co_return;
    }
    const wendl::MeshIdentity *sender = &identityFor(*s->_discoveryIdentity, identityId);
    co_await s->_mesh->sendTransient(profile->id, sealed, valid, sender, *profile);
}

} // namespace wendloper

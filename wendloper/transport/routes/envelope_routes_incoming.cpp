// Incoming mesh data and application dispatch: every data packet the router delivers to this node
// is sorted by frame type (public feature frames, pairing frames, datagrams of a private Noise
// session, sealed private packets), admitted, and handed by its "type" to the feature that owns it.
// Local sessions, fast lanes and the Bitchat tunnel enter at the application dispatch.

#include "transport/routes/envelope_routes.h"

#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/area_voice_endpoint.h"
#include "transport/features/contact_moment_port.h"
#include "transport/features/feature_ports.h"
#include "service/social/social_profile_endpoint.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "fastlane/private_transfer_control.h"
#include "groups/group_errors.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_transfer.h"
#include "mesh/area/area_voice_control.h"
#include "features/social/public_profile_photo_control.h"
#include "features/social/social_profile_control.h"
#include "talkie/talkie_floor.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "sealing/private_sealed_packet.h"

namespace wendloper {

namespace {

// Throws StateError, so a plain function stops here without a return of its own, while in a
// coroutine the error becomes the failure of its task and reaches whoever awaits it.
[[noreturn]] void refuse(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

std::optional<QString> textOf(const wendl::Json &map, const char *key)
{
    return wendl::json::textField(map, key);
}

// The receiver a direct packet is counted under when it refuses it.
const QString kGroupReceiver = QStringLiteral("group");
const QString kUnknownReceiver = QStringLiteral("unknown");

// Names the counter for a refused packet from its own "type". A map that is no object, a missing
// type and a name that matches no ApplicationType all give "unknown", so a sender that invents
// type names cannot add counters of its own.
QString receiverOf(const wendl::Json &map)
{
    const std::optional<QString> name = map.is_object() ? textOf(map, "type") : std::nullopt;
    const std::optional<ApplicationType> type = name ? applicationTypeFromName(*name) : std::nullopt;
    return type ? applicationTypeName(*type) : kUnknownReceiver;
}

// Keeps the count of datagrams waiting for a pairing, lowered however the wait ends.
class InFlight {
public:
    // The count rises as the object is built and falls in the destructor, so a wait that ends in a
    // timeout or another exception gives its place back just as a normal one does.
    explicit InFlight(int &count) : count_(count) { ++count_; }
    ~InFlight() { --count_; }
    // A copy would lower the count a second time when it is destroyed, so copying is ruled out.
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    // Refers to a counter owned elsewhere, which has to outlive this object.
    // _onMeshDataAfterPairing sees to that by holding the routes in `self` before it builds its
    // InFlight.
    int &count_;
};

// What a plain step threw, as the failure of its task: the callers of a way in hear of it when
// they await it, as they would of a coroutine's.
QCoro::Task<> failedStep(std::exception_ptr error)
{
    std::rethrow_exception(error);
    // Never reached, but it makes the function a coroutine. Without it the rethrow would leave the
    // call directly instead of being kept in the returned task.
    co_return;
}

// A session's receive of a datagram, awaited while the routes that handed it on live.
QCoro::Task<> receivedWhileHeld(std::shared_ptr<const EnvelopeRoutes> routes, QCoro::Task<bool> received)
{
    // The coroutine frame owns `routes` until the receive has ended. The session's delivery
    // callback captures a bare `this`, which would dangle if the last other reference went away
    // during the receive. The bool result is dropped, but an exception still passes on.
    co_await std::move(received);
}

} // namespace

// Entry for a packet from the router. The sorting below is made of plain functions that may throw
// before any task exists, so this wrapper turns such a throw into a failed task and the caller has
// one place to handle errors: its await.
QCoro::Task<> EnvelopeRoutes::_onMeshData(wendl::MeshPeer peer, QByteArray payload)
{
    try {
        return _sortMeshData(std::move(peer), std::move(payload));
    } catch (...) {
        return failedStep(std::current_exception());
    }
}

// Not a coroutine: each kind of frame goes on in a coroutine of its own, so that the datagrams of a
// session, the most frequent, do not carry in their frame what the other kinds need. The frame's
// payload is a view of `payload`, whose bytes every move and copy of it keeps.
QCoro::Task<> EnvelopeRoutes::_sortMeshData(wendl::MeshPeer peer, QByteArray payload)
{
    // Checked before the payload is parsed, so nothing in the packet is read once the context is
    // closed, the port is being disposed of or the login does not allow communication.
    if (context_.closed() || port_.disposing() || !context_.dependencies.login->communicationAllowed()) {
        refuse("Eligibility required");
    }
    wendl::BinaryFrame frame = wendl::BinaryCodec::parse(payload);
    if (frame.type == wendl::BinaryFrameType::application) {
        // Application frames get a try at the public features first, before any lookup of the
        // sender. The other frame types go straight to the sender checks.
        return _onMeshApplicationFrame(std::move(peer), std::move(payload), frame);
    }
    return _onMeshSenderFrame(std::move(peer), std::move(payload), frame);
}

// Tries area voice, then the public profile photo, then the social profile. A decoder that returns
// nothing passes the frame to the next one, while a frame that was recognised ends here, even if
// its feature is detached or switched off.
QCoro::Task<> EnvelopeRoutes::_onMeshApplicationFrame(wendl::MeshPeer peer, QByteArray payload,
                                                        wendl::BinaryFrame frame)
{
    // Keeps the routes alive while this coroutine is suspended, since members are still used after
    // the awaits.
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const QString alias = peer.id();
    {
        // Public feature frames, tried in order; each is done once it decodes.
        const wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload);
        const std::optional<QString> kind = textOf(map, "kind");
        // Remembers whether the sender meant an area voice control, because a failed decode is
        // treated differently: with such a kind the frame is ignored, with another kind the format
        // error fails the packet.
        const bool voiceKind = kind && kind->startsWith(QLatin1String("areaVoice"));
        std::optional<wendl::AreaVoiceControl> voice;
        try {
            voice = wendl::AreaVoiceControl::decode(payload);
        } catch (const wendl::FormatError &) {
            if (!voiceKind) {
                throw;
            }
        }
        if (voice) {
            const std::shared_ptr<AreaVoiceEndpoint> endpoint = features_->get<FeatureKind::areaVoice>();
            if (!endpoint) {
                // A detached feature drops its frame without an error, so the router sees the
                // packet as handled.
                features_->dropUnattached(FeatureKind::areaVoice, log());
                co_return;
            }
            // `enabled` is a callback that may be unset, so it is tested before it is called. The
            // block is looked up under the author id derived from the alias, because no contact
            // has been resolved at this point.
            if (port_.areaVoicePermitted() && endpoint->enabled && endpoint->enabled() &&
                !context_.blocked(port_.areaAuthorId(alias))) {
                // Both the ingress link and the transfer may be missing. The control is then
                // dropped in silence, like one that arrives while area voice is not permitted.
                const std::optional<wendl::AreaVoiceLink> link = context_.mesh->areaVoiceIngress(peer);
                const std::shared_ptr<AreaVoiceTransfer> transfer =
                    link && endpoint->transfer ? endpoint->transfer() : nullptr;
                if (transfer) {
                    co_await transfer->receive(*link, *voice);
                }
            }
            co_return;
        }
        if (voiceKind) {
            co_return; // an area voice control that does not decode is ignored
        }
        if (const std::optional<wendl::ReceivedPublicProfilePhotoControl> photo =
                wendl::PublicProfilePhotoControl::decode(payload)) {
            const std::shared_ptr<SocialProfileEndpoint> endpoint = features_->get<FeatureKind::socialProfile>();
            if (!endpoint) {
                features_->dropUnattached(FeatureKind::socialProfile, log());
                co_return;
            }
            // The network may be null on an attached endpoint. No link is asked for in that case,
            // and the single test of `link` below covers both.
            ProfilePhotoNetwork *network = endpoint->photoNetwork();
            const std::shared_ptr<ProfilePhotoLink> link = network ? port_.publicProfilePhotoLink(peer.profile, &peer) : nullptr;
            if (link) {
                network->receive(link, photo->inner());
            }
            co_return; // without a public photo link the control is dropped
        }
        const std::shared_ptr<SocialProfileEndpoint> social = features_->get<FeatureKind::socialProfile>();
        // Without an endpoint this is false, so the decoder is told that public photos are off.
        const bool publicPhotos = social && social->publicPhotosEnabled();
        if (std::optional<wendl::ReceivedSocialProfileControl> control =
                wendl::SocialProfileControl::decode(payload, publicPhotos)) {
            // Whatever arrives on this public path is rated as coming from a stranger, even if the
            // peer is also a contact. Contact audiences are given only in
            // _dispatchOtherApplication.
            port_.receiveSocialProfile(port_.publicSocialProfileLink(peer.profile, &peer), std::move(control),
                                  wendl::ProfileAudience::stranger);
            co_return;
        }
    }
    // A frame no public feature took is refused as any other sender's frame.
    co_await _onMeshSenderFrame(std::move(peer), std::move(payload), frame);
}

// Decides whether a frame can be handled now or has to wait for a pairing. Only a secure datagram
// that carries the token of the pairing now running with this alias waits. Every other frame goes
// on at once to _onMeshDataFromSender.
QCoro::Task<> EnvelopeRoutes::_onMeshSenderFrame(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame)
{
    // Read before `peer` is moved into the next call.
    const QString alias = peer.id();
    const bool datagram = frame.type == wendl::BinaryFrameType::secureDatagram;
    std::optional<QString> datagramToken;
    if (datagram) {
        datagramToken = textOf(wendl::BinaryCodec::decodeMap(frame.payload), "session");
        // A datagram may overtake the pairing that installs its session: let it wait for that. The
        // pairing may still be handshaking here, since the peer's side completes first and may
        // send at once.
        const SessionPtr pairing = pairing_.pairingSession(alias);
        const std::optional<wendl::Future<void>> waiter = pairing_.pairingWaiter(alias);
        // A closed or declined pairing will not install the session, so a datagram does not wait
        // for it and meets the normal checks instead.
        const bool pairingRunning =
            pairing && pairing->state() != wendl::SessionState::closed && !pairing->declined();
        // The tokens must be equal. If the pairing runs under token A and the datagram names B,
        // waiting could not help, so B goes on directly and is judged against the session already
        // on record.
        if (pairingRunning && datagramToken && pairing_.pairingToken(alias) == *datagramToken && waiter) {
            // Bounds how many datagrams may be parked at a time. With kMaxMeshDataInFlight already
            // waiting, the next one is refused rather than queued.
            if (_meshDataInFlight >= kMaxMeshDataInFlight) {
                refuse("Private receive queue full");
            }
            return _onMeshDataAfterPairing(std::move(peer), std::move(payload), frame, std::move(*datagramToken),
                                           *waiter);
        }
    }
    return _onMeshDataFromSender(std::move(peer), std::move(payload), frame, datagram, std::move(datagramToken));
}

// Parks one datagram until its pairing ends or kPairingRaceLimit has passed, then sends it through
// the same sender checks as a datagram that never waited.
QCoro::Task<> EnvelopeRoutes::_onMeshDataAfterPairing(wendl::MeshPeer peer, QByteArray payload,
                                                        wendl::BinaryFrame frame, QString datagramToken,
                                                        wendl::Future<void> waiter)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    {
        // Lives only in this inner block, so the place is free again before the datagram is
        // processed. The limit covers waiting, not the delivery that follows.
        const InFlight counted(_meshDataInFlight);
        wendl::Future<void> finished = wendl::withTimeout(waiter, kPairingRaceLimit, *context_.platform.time);
        co_await finished;
        // The context may have closed during the wait, so the check made in _sortMeshData no
        // longer holds and is repeated.
        if (context_.closed()) {
            refuse("Eligibility required");
        }
    }
    // The contact, its block, its consent and the session record are looked up only now, because
    // the pairing that just ended may have changed them.
    co_await _onMeshDataFromSender(std::move(peer), std::move(payload), frame, true, std::move(datagramToken));
}

// Resolves the sender and picks the path by frame type: pairing frames need no consent, sealed
// packets are checked while they are opened, and datagrams need a consenting contact with a
// matching open session. Anything else, including an application frame no public feature took,
// ends in the last refusal.
QCoro::Task<> EnvelopeRoutes::_onMeshDataFromSender(wendl::MeshPeer peer, QByteArray payload,
                                                      wendl::BinaryFrame frame, bool datagram,
                                                      std::optional<QString> datagramToken)
{
    const QString alias = peer.id();
    // The sender: the contact bound to the alias, else the one recognised from its profile.
    std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(alias);
    if (!contact) {
        contact = port_.recognized(peer.profile);
    }
    // An unrecognised peer is known by its mesh alias alone, so the block and declined checks
    // still have an id to work with.
    const QString senderId = contact ? contact->id : alias;
    // Blocked senders are refused in every mode, sociable pairing included.
    if (context_.blocked(senderId)) {
        refuse("Sender blocked");
    }
    if (frame.type == wendl::BinaryFrameType::meshSession) {
        return _onMeshPairingFrame(std::move(peer), std::move(payload), frame, senderId);
    }
    if (frame.type == wendl::BinaryFrameType::privateSealed) {
        return _onMeshSealedFrame(std::move(peer), std::move(payload));
    }
    // Consent alone is not enough: the identity the contact shows now must hash to the fingerprint
    // already known for it. A contact with other keys falls through to the consent refusal, even
    // if a session is on record.
    if (datagram && contact && contact->identity && context_.hasConversationConsent(contact->id) &&
        contacts_.knownFingerprint(contact->id) == wendl::MeshIdentity::publicId(*contact->identity)) {
        const MeshNoiseRecord record = noise_.record(contact->id);
        // The record must be open and carry exactly the datagram's token. A datagram of a replaced
        // session has the old token, so it is not fed to the new session and goes to the loss
        // notice below.
        if (sessionOpen(record.session) && datagramToken && record.token == *datagramToken) {
            // Captured when the datagram arrives, not when the packet is delivered, so a moment is
            // later judged by the scope that was in force at its receipt.
            const std::shared_ptr<const ContactMomentScope> scope = port_.captureMomentIngress(record.session);
            wendl::SecureSessionFrame sessionFrame(payload, peer.directIngress, context_.mesh->receivedLifetime(peer));
            // Copies for the callback, which may run after this plain function has returned and
            // its locals are gone.
            const wendl::PeerProfile sender = *contact;
            const std::shared_ptr<const wendl::MeshDirectIngress> ingress = peer.directIngress;
            const SessionPtr session = record.session;
            std::function<QCoro::Task<>(wendl::ReceivedSessionPacket)> deliver =
                [this, sender, ingress, session, scope](wendl::ReceivedSessionPacket packet) -> QCoro::Task<> {
                ApplicationIngress from;
                // Marks the packet as having come over a session. _dispatchOtherApplication lets
                // profile controls through on the strength of this field.
                from.socialSession = session;
                from.originalMomentReceipt = packet;
                from.originalMomentScope = scope;
                return _receivePrivateMesh(sender, packet.data, ingress, std::move(from));
            };
            return receivedWhileHeld(shared_from_this(), session->receiveDatagramFrame(std::move(sessionFrame),
                                                                                      record.token, std::move(deliver)));
        }
        // Only a token of the full length leads to a notice, so a missing or misshapen one is
        // simply refused. The notice runs detached, and the refusal below does not wait for it.
        if (datagramToken && datagramToken->size() == MeshNoiseSessions::kNoiseTokenLength) {
            wendl::runDetached(noise_._notifyLostNoise(*contact, peer.profile, *datagramToken),
                               QStringLiteral("Noise loss notice"));
        }
        refuse("No matching Noise session");
    }
    refuse("Sender has no conversation consent");
}

// Hands a pairing frame to the pairing queue. `payload` is not used by name but has to stay a
// parameter held in the coroutine frame, because `frame.payload` is a view of its bytes.
QCoro::Task<> EnvelopeRoutes::_onMeshPairingFrame(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame,
                                                    QString senderId)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const SessionPtr pairing = pairing_.pairingSession(peer.id());
    // A contact the user declined is ignored without an error, unless sociable pairing is in play,
    // either through the wave endpoint here or through a running pairing whose peer supports it.
    const bool sociable = waves_.endpoint() != nullptr || (pairing && pairing->peerSupportsSociable());
    if (!sociable && contacts_.declined(senderId)) {
        co_return;
    }
    const wendl::Json pairingFrame = wendl::BinaryCodec::decodeMap(frame.payload);
    std::shared_ptr<wendl::MeshReceivedLifetime> lifetime = context_.mesh->receivedLifetime(peer);
    co_await port_.enqueuePairing(peer, pairingFrame, lifetime);
}

QCoro::Task<> EnvelopeRoutes::_onMeshSealedFrame(wendl::MeshPeer peer, QByteArray payload)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    // Limits whose sealed packets can be opened: an id without consent, a blocked one or one not
    // among the known contacts yields no sender.
    const wendl::PrivateSealedPacket::ContactLookup lookup = [this](const QString &id) -> std::optional<wendl::PeerProfile> {
        if (!context_.hasConversationConsent(id) || context_.blocked(id)) {
            return std::nullopt;
        }
        for (const wendl::PeerProfile &known : contacts_.knownContacts()) {
            if (known.id == id) {
                return known;
            }
        }
        return std::nullopt;
    };
    const QString ownId = port_.privateProfile().id;
    wendl::PrivateSealedPacket::Opened opened =
        co_await wendl::PrivateSealedPacket::open(lookup, *context_.identity, payload, ownId, peer.id());
    // Opening suspends, so the context may have closed in the meantime and the packet must not be
    // delivered after that.
    if (context_.closed()) {
        refuse("Eligibility required");
    }
    // Hands over the direct ingress but no session. A "profile" control that arrives sealed is
    // therefore dropped later, while a "profilePhoto" passes if the ingress is present.
    co_await _receivePrivateMesh(opened.sender, opened.payload, peer.directIngress);
}

// Where sealed packets and session datagrams meet once decrypted. As in _onMeshData, a throw of
// the plain sorting step becomes a failed task.
QCoro::Task<> EnvelopeRoutes::_receivePrivateMesh(wendl::PeerProfile contact, QByteArray payload,
                                                    std::shared_ptr<const wendl::MeshDirectIngress> ingress,
                                                    ApplicationIngress from)
{
    try {
        return _sortPrivateMesh(std::move(contact), std::move(payload), std::move(ingress), std::move(from));
    } catch (...) {
        return failedStep(std::current_exception());
    }
}

// Not a coroutine: each path ends in the one task it hands on, which holds what it needs.
QCoro::Task<> EnvelopeRoutes::_sortPrivateMesh(wendl::PeerProfile contact, QByteArray payload,
                                                 std::shared_ptr<const wendl::MeshDirectIngress> ingress,
                                                 ApplicationIngress from)
{
    // Repeated here because consent can be withdrawn or a block set between the first check and
    // the end of the decryption.
    if (!context_.hasConversationConsent(contact.id) || context_.blocked(contact.id)) {
        refuse("Conversation revoked");
    }
    if (wendl::BinaryCodec::isBinary(payload)) {
        ApplicationEnvelope envelope = ApplicationEnvelope::fromFrame(payload);
        // Acts on the session record itself, so it is handled here and not sent to a feature.
        if (envelope.type() == ApplicationType::noiseSessionLost) {
            const QString token = textOf(envelope.map(), "session").value_or(QString());
            return noise_._applyNoiseLoss(contact.id, token);
        }
        // Findings and profile photos read this field in the dispatch to learn of a direct link to
        // the sender.
        from.findingIngress = std::move(ingress);
        return _dispatchApplication(contact.id, std::move(envelope), std::move(from)); // admitted above
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.constData());
    // A payload that is not binary can only be a group frame in text form. Bytes that are not
    // valid UTF-8 fail with the same error as text that is no group frame.
    if (!wendl::utf8::isValid(bytes, std::size_t(payload.size()))) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application format");
    }
    QString text = wendl::utf8::decode(payload);
    if (!GroupFrame::is(text)) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application format");
    }
    return _receiveFeature(std::move(contact), std::move(text));
}

// The common gate for callers that name a peer without having checked it: the contact must be
// permitted, not blocked and have given consent. _dispatchApplication does not check again, so
// each way into it needs this gate or an equal one.
void EnvelopeRoutes::_admitApplicationPeer(const QString &peerId) const
{
    if (!contacts_._contactPermitted(peerId) || context_.blocked(peerId) || !context_.hasConversationConsent(peerId)) {
        refuse("Unapproved application peer");
    }
}

QCoro::Task<> EnvelopeRoutes::_receiveApplicationData(QString peerId, wendl::Json map, ApplicationIngress from)
{
    // Comes before the envelope is built, so an unapproved peer is refused whatever its map
    // contains.
    _admitApplicationPeer(peerId);
    co_await _dispatchApplication(peerId, ApplicationEnvelope::fromMap(std::move(map)), std::move(from));
}

QCoro::Task<> EnvelopeRoutes::_receiveApplicationData(QString peerId, ApplicationEnvelope envelope,
                                                        ApplicationIngress from)
{
    _admitApplicationPeer(peerId);
    co_await _dispatchApplication(std::move(peerId), std::move(envelope), std::move(from));
}

// Not a coroutine: a moment goes on in a frame of its own, apart from the larger one that every
// other type shares.
QCoro::Task<> EnvelopeRoutes::_dispatchApplication(QString peerId, ApplicationEnvelope envelope,
                                                     ApplicationIngress from)
{
    if (envelope.type() == ApplicationType::moment) {
        return _dispatchMoment(std::move(peerId), std::move(envelope), std::move(from));
    }
    return _dispatchOtherApplication(std::move(peerId), std::move(envelope), std::move(from));
}

QCoro::Task<> EnvelopeRoutes::_dispatchMoment(QString peerId, ApplicationEnvelope envelope, ApplicationIngress from)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    if (!features_->get<FeatureKind::contactMoments>()) {
        features_->dropUnattached(FeatureKind::contactMoments, log()); // and refused as unreceivable
    }
    co_await port_.receiveContactMoment(std::move(peerId), std::move(envelope).takeMap(), std::move(from));
}

// Routes by type. A missing feature drops its packet quietly, group media excepted, which is
// refused. Types without a feature of their own leave the switch for transfer control and then
// messaging.
QCoro::Task<> EnvelopeRoutes::_dispatchOtherApplication(QString peerId, ApplicationEnvelope envelope,
                                                          ApplicationIngress from)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    // A reference into `envelope`, so the envelope may be moved only once the payload is no longer
    // needed, as in the last call.
    const wendl::Json &payload = envelope.payload();

    switch (envelope.type()) {
    case ApplicationType::moment:
        co_return; // _dispatchApplication hands moments to _dispatchMoment
    case ApplicationType::profile:
    case ApplicationType::profilePhoto: {
        const bool photo = envelope.type() == ApplicationType::profilePhoto;
        const std::shared_ptr<SocialProfileEndpoint> endpoint = features_->get<FeatureKind::socialProfile>();
        if (!endpoint) {
            features_->dropUnattached(FeatureKind::socialProfile, log());
            co_return;
        }
        // A session is enough for both types. Without one, only a photo that came with a direct
        // ingress goes on.
        if (!from.socialSession && !(photo && from.findingIngress)) {
            co_return; // profile controls travel only over a contact's secure session
        }
        if (!photo) {
            // The closer audience needs both a verified identity and an authorised contact. With
            // only one of the two the sender counts as a consented contact.
            const wendl::ProfileAudience audience = contacts_.hasVerifiedIdentity(peerId) && contacts_.isAuthorizedContact(peerId)
                                                        ? wendl::ProfileAudience::chosenVerifiedContact
                                                        : wendl::ProfileAudience::consentedContact;
            port_.receiveSocialProfile(port_.privateSocialProfileLink(peerId, from.socialSession),
                                  wendl::SocialProfileControl::readPayload(payload, wendl::ProfileSurface::encryptedProfile),
                                  audience);
            co_return;
        }
        const std::optional<wendl::ReceivedProfilePhotoControl> control = wendl::ProfilePhotoControl::readPayload(payload);
        const std::shared_ptr<ProfilePhotoLink> link =
            control ? port_.profilePhotoLink(peerId, from.socialSession, from.findingIngress) : nullptr;
        if (link) {
            endpoint->photoNetwork()->receive(link, *control);
        }
        co_return;
    }
    case ApplicationType::finding:
        if (!features_->attached(FeatureKind::finding)) {
            features_->dropUnattached(FeatureKind::finding, log());
            co_return;
        }
        co_await port_.receiveFinding(peerId, payload, std::move(from.findingIngress));
        co_return;
    case ApplicationType::babyMonitor: {
        const std::shared_ptr<BabyMonitorReceiver> receiver = features_->get<FeatureKind::babyMonitor>();
        if (!receiver) {
            features_->dropUnattached(FeatureKind::babyMonitor, log());
            co_return;
        }
        if (!port_.monitorContactAllowed(peerId)) {
            co_return;
        }
        std::optional<wendl::BabyMonitorSignal> signal;
        try {
            signal = wendl::BabyMonitorSignal::parse(payload);
        } catch (const wendl::FormatError &error) {
            // A malformed signal is logged and dropped, so it does not fail the packet for the
            // sender.
            log().debug(QStringLiteral("Monitor signal dropped: ") + error.message());
            co_return;
        }
        if (signal && receiver->receive) {
            receiver->receive(peerId, *signal);
        }
        co_return;
    }
    case ApplicationType::talkieFloor: {
        const std::optional<wendl::TalkieFloorSignal> signal = wendl::TalkieFloorSignal::parse(payload);
        if (!signal || !port_.talkieFloorOpen()) {
            co_return;
        }
        for (const wendl::PeerProfile &known : contacts_.knownContacts()) {
            if (known.id == peerId) {
                // The channel is named after the peer, so peer "a1" is observed on "private:a1". A
                // peer that is not among the known contacts yields no observation, as its name
                // comes from that list.
                port_.observeTalkieFloor(
                    wendl::TalkieFloorObservation{QStringLiteral("private:") + peerId, peerId, known.name, *signal});
                break;
            }
        }
        co_return;
    }
    case ApplicationType::groupMedia: {
        const std::shared_ptr<GroupMediaTransfer> transfer = features_->groupMediaTransfer();
        // A packet from a local session brings its link along. For others a mesh link is built,
        // but only for a group contact that has announced group media.
        std::shared_ptr<GroupMediaLink> link = from.groupMediaLink;
        if (!link && transfer) {
            for (const wendl::PeerProfile &contact : port_.groupContacts()) {
                if (contact.id == peerId && port_.announcedGroupMedia(peerId)) {
                    if (std::optional<GroupMediaLink> mesh = port_.meshGroupMediaLink(contact)) {
                        link = std::make_shared<GroupMediaLink>(std::move(*mesh));
                    }
                }
            }
        }
        if (!transfer) {
            features_->dropUnattached(FeatureKind::groupMedia, log());
        }
        // Also reached with the transfer detached, so unlike the other features the sender's
        // packet fails here.
        if (!transfer || !link || !payload.is_binary()) {
            refuse("Group media unavailable on this link");
        }
        const auto &raw = payload.get_binary();
        // A copy of its own, since the transfer takes the bytes over while `payload` still belongs
        // to the envelope.
        QByteArray bytes(reinterpret_cast<const char *>(raw.data()), qsizetype(raw.size()));
        // Malformed bytes are the sender's fault and fail the packet. A well-formed parcel the
        // transfer turns down (stale route, busy budgets, a reload) is still taken: over a direct
        // link a failed delivery withholds the receipt, and the sender's wait for it would end
        // the whole session after its bound. The transfer's own answers make up for the parcel.
        (void)wendl::GroupMediaParcel::parse(bytes);
        try {
            co_await transfer->receive(*link, std::move(bytes));
        } catch (const wendl::GroupAdmissionCancelled &) {
        } catch (const wendl::WendlError &) {
            log().warning(QStringLiteral("Group media parcel refused: ") +
                          wendl::describeException(std::current_exception()));
        }
        co_return;
    }
    case ApplicationType::chat:
    case ApplicationType::text:
    case ApplicationType::ack:
    case ApplicationType::ping:
    case ApplicationType::pong:
    case ApplicationType::file:
    case ApplicationType::profilePublic:
    case ApplicationType::noiseSessionLost:
        break;
    }
    // Every other packet the transfer control may consume is offered to it before messaging sees it.
    if (wendl::PrivateTransferControl::mayConsume(envelope.map()) &&
        port_.transferControl()->receive(peerId, envelope.map())) {
        co_return;
    }
    MessageService *messages = context_.dependencies.messages ? context_.dependencies.messages() : nullptr;
    // Without a message service the packet is dropped, and the task ends without an error.
    if (!messages) {
        co_return;
    }
    co_await messages->onReceiveApplication(peerId, std::move(envelope));
}

// Admits and parses a group frame. `tunnelAdmission` is passed on untouched to the group port; the
// mesh and direct callers in this code give none.
QCoro::Task<> EnvelopeRoutes::_receiveFeature(wendl::PeerProfile contact, QString text,
                                                std::function<bool()> tunnelAdmission)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    // The peer must also have announced group support. Consent and block are tested again here
    // because takeDirectFeature comes in without a check of its own.
    if (!port_.groupsAvailable() || !context_.hasConversationConsent(contact.id) || context_.blocked(contact.id) ||
        !port_.announcedGroups(contact.id)) {
        refuse("Unsupported or unconsented feature sender");
    }
    const std::optional<GroupFrame> frame = GroupFrame::parse(std::move(text));
    if (!frame) {
        wendl::raise<wendl::FormatError>("Unknown private feature");
    }
    co_await port_.receiveGroupFrame(contact, frame->frameBytes(), std::move(tunnelAdmission));
}

// Admission stands outside the counting step, so the error for an unapproved peer reaches the
// caller and is not counted, while later failures are counted and end there.
QCoro::Task<> EnvelopeRoutes::takeDirectApplication(QString peerId, wendl::Json map, ApplicationIngress from)
{
    _admitApplicationPeer(peerId);
    co_await _takeAdmittedApplication(std::move(peerId), std::move(map), std::move(from));
}

QCoro::Task<> EnvelopeRoutes::_takeAdmittedApplication(QString peerId, wendl::Json map, ApplicationIngress from)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    // Taken before the map is moved into the envelope, as the catch below could no longer read the
    // type from it.
    const QString receiver = receiverOf(map);
    try {
        ApplicationEnvelope envelope = ApplicationEnvelope::fromMap(std::move(map));
        co_await _dispatchApplication(std::move(peerId), std::move(envelope), std::move(from));
    } catch (const std::exception &) {
        countRefusal(receiver, std::current_exception());
    }
}

QCoro::Task<> EnvelopeRoutes::takeSessionApplication(QString peerId, wendl::Json map, SessionPtr session,
                                                     QString endpointId)
{
    ApplicationIngress from;
    // The group media link needs the session and is therefore made before the session is moved
    // into `from`. Other types do not need it, so none is built for them.
    if (applicationTypeFromName(wendl::json::textField(map, "type").value_or(QString())) ==
        ApplicationType::groupMedia) {
        from.groupMediaLink = port_.sessionGroupMediaLink(peerId, endpointId, session);
    }
    from.socialSession = std::move(session);
    // The local session admitted the peer (no block, conversation consent) as it took the packet.
    return _takeAdmittedApplication(std::move(peerId), std::move(map), std::move(from));
}

// Admission happens inside the try, so here an unconsented sender is counted under "group" too,
// unlike in takeDirectApplication.
QCoro::Task<> EnvelopeRoutes::takeDirectFeature(wendl::PeerProfile contact, QString text)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    try {
        co_await _receiveFeature(std::move(contact), std::move(text));
    } catch (const std::exception &) {
        countRefusal(kGroupReceiver, std::current_exception());
    }
}

void EnvelopeRoutes::countRefusal(const QString &receiver, const std::exception_ptr &error)
{
    // A receiver seen for the first time starts at zero, so its first refusal leaves a count of 1.
    refusedDirect_[receiver] += 1;
    log().warning(QStringLiteral("Direct %1 packet refused: %2").arg(receiver, wendl::describeException(error)));
}

} // namespace wendloper

// Incoming mesh data and application dispatch: every data packet the router delivers to this node
// is sorted by frame type (public feature frames, pairing frames, datagrams of a private Noise
// session, sealed private packets), admitted, and handed by its "type" to the feature that owns it.
// Local sessions, fast lanes and the Bitchat tunnel enter at the application dispatch.

#include "transport/hub/transport_service.h"

#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "transport/features/social_profile_endpoint.h"
#include "transport/hub/transport_service_state.h"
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
#include "mesh/area/area_voice_control.h"
#include "features/social/public_profile_photo_control.h"
#include "features/social/social_profile_control.h"
#include "talkie/talkie_floor.h"
#include "identity/discovery_identity.h"
#include "sealing/private_sealed_packet.h"

namespace wendloper {

namespace {

// Datagrams waiting for a mesh pairing to finish, and how long each may wait.
constexpr int kMaxMeshDataInFlight = 24;
constexpr wendl::Micros kPairingRaceLimit = std::chrono::seconds(20);
// Tokens of private Noise sessions have this many characters; only those earn a loss notice.

[[noreturn]] void refuse(const char *message)
{
    // Raises StateError, which tells a packet turned down for its state or permission from a
    // FormatError about unreadable bytes. It does not return, so the code after a call may rely on
    // the tested condition.
    wendl::raise<wendl::StateError>(message);
}

std::optional<QString> textOf(const wendl::Json &map, const char *key)
{
    return wendl::json::textField(map, key);
}

// Keeps the count of datagrams waiting for a pairing, lowered however the wait ends.
class InFlight {
public:
    // Shares ownership of the state, so the count can still be lowered if the service goes away
    // while a receive is suspended.
    explicit InFlight(std::shared_ptr<TransportServiceState> state) : state_(std::move(state))
    {
        ++state_->_meshDataInFlight;
    }
    ~InFlight() { --state_->_meshDataInFlight; }
    // A copy would lower the count on its own destruction without ever having raised it.
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    std::shared_ptr<TransportServiceState> state_;
};

} // namespace

// Works in a fixed order: public application frames, the wait for a running pairing, the sender's
// identity and block check, then pairing frames, sealed packets and session datagrams. A packet
// that no branch takes is refused at the end. A quiet return means that the packet was handled or
// ignored, while an exception tells the caller that it failed. Both parameters are taken by value,
// so they stay valid across the suspensions.
QCoro::Task<> TransportService::_onMeshData(wendl::MeshPeer peer, QByteArray payload)
{
    // This copy keeps the state alive while the coroutine is suspended, even if the service is
    // destroyed.
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || s->_disposing || !s->_dependencies.login->communicationAllowed()) {
        refuse("Eligibility required");
    }
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(payload);
    const QString alias = peer.id();

    if (frame.type == wendl::BinaryFrameType::application) {
        // Public feature frames, tried in order; each is done once it decodes.
        const wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload);
        const std::optional<QString> kind = textOf(map, "kind");
        // Noted before the decoding, so a malformed voice control can be told from other frames.
        // With a kind that starts with areaVoice a decoding error is swallowed and the frame
        // dropped; with any other kind the error is passed on.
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
            const std::shared_ptr<AreaVoiceEndpoint> endpoint = s->areaVoiceEndpoint();
            if (!endpoint) {
                s->_features->dropUnattached(FeatureKind::areaVoice, log());
                co_return;
            }
            // The endpoint's enabled callback may be unset, so it is tested before it is called.
            // The block list is asked about the id that areaAuthorId gives for the alias, not
            // about the alias itself. If any condition fails, the control is consumed without an
            // error.
            if (areaVoicePermitted() && endpoint->enabled && endpoint->enabled() &&
                !_blocked(areaAuthorId(alias))) {
                const std::optional<wendl::AreaVoiceLink> link = _meshRouter().areaVoiceIngress(peer);
                // A null transfer covers three cases: no ingress link for this peer, no transfer
                // callback, and a callback that returned nothing. The link is therefore known to
                // be set where it is dereferenced below.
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
            const std::shared_ptr<SocialProfileEndpoint> endpoint = s->socialProfileEndpoint();
            if (!endpoint) {
                s->_features->dropUnattached(FeatureKind::socialProfile, log());
                co_return;
            }
            ProfilePhotoNetwork *network = endpoint->photoNetwork();
            // Without a photo network no link is asked for, so the network pointer is known to be
            // set wherever the link is.
            const std::shared_ptr<ProfilePhotoLink> link = network ? _publicProfilePhotoLink(peer.profile, &peer) : nullptr;
            if (link) {
                network->receive(link, photo->inner());
            }
            co_return; // without a public photo link the control is dropped
        }
        const std::shared_ptr<SocialProfileEndpoint> social = s->socialProfileEndpoint();
        // False without an endpoint. The control is still decoded in that case, with public photos
        // turned off.
        const bool publicPhotos = social && social->publicPhotosEnabled();
        if (std::optional<wendl::ReceivedSocialProfileControl> control =
                wendl::SocialProfileControl::decode(payload, publicPhotos)) {
            // The sender of a public frame is treated as a stranger even if it is a contact. The
            // closer audiences are chosen in _receiveApplicationData, for profiles that arrive
            // with a session.
            _receiveSocialProfile(_publicSocialProfileLink(peer.profile, &peer), std::move(control),
                                  wendl::ProfileAudience::stranger);
            co_return;
        }
    }

    // Set for secure datagrams alone, so the last branch can use its presence as the test for that
    // frame type.
    std::optional<wendl::Json> datagram;
    std::optional<QString> datagramToken;
    if (frame.type == wendl::BinaryFrameType::secureDatagram) {
        datagram = wendl::BinaryCodec::decodeMap(frame.payload);
        datagramToken = textOf(*datagram, "session");
        // A datagram may overtake the pairing that installs its session: let it wait for that. The
        // pairing may still be handshaking here, since the peer's side completes first and may
        // send at once.
        const SessionPtr pairing = pairing_->pairingSession(alias);
        const std::optional<wendl::Future<void>> waiter = pairing_->pairingWaiter(alias);
        const bool pairingRunning =
            pairing && pairing->state() != wendl::SessionState::closed && !pairing->declined();
        // A datagram waits only when it names the token that the running pairing is setting up.
        // One with another token goes straight on to the session lookup and takes no place in the
        // queue.
        if (pairingRunning && datagramToken && pairing_->pairingToken(alias) == *datagramToken && waiter) {
            // The limit is shared by all peers: with 24 datagrams waiting, the next is refused.
            // Nothing suspends between this test and the increment, so the count cannot slip past
            // the limit.
            if (s->_meshDataInFlight >= kMaxMeshDataInFlight) {
                refuse("Private receive queue full");
            }
            const InFlight counted(s);
            wendl::Future<void> finished =
                wendl::withTimeout(*waiter, kPairingRaceLimit, *s->platform.time);
            // If the bounded wait fails, the exception leaves the function here and the guard
            // lowers the count on the way out.
            co_await finished;
            // The service may have closed during the wait, so the test made at the top no longer
            // holds.
            if (closed()) {
                refuse("Eligibility required");
            }
        }
    }

    // The sender: the contact bound to the alias, else the one recognised from its profile.
    std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(alias);
    if (!contact) {
        contact = _recognized(peer.profile);
    }
    // An unknown sender keeps its alias as its id, so the block check has something to test in
    // every case. For a contact, blocks and declines are looked up under the contact's lasting id,
    // not the alias it uses at present.
    const QString senderId = contact ? contact->id : alias;
    // Blocked senders are refused in every mode, sociable pairing included.
    if (_blocked(senderId)) {
        refuse("Sender blocked");
    }

    if (frame.type == wendl::BinaryFrameType::meshSession) {
        const SessionPtr pairing = pairing_->pairingSession(alias);
        // Sociable support on either side lets a pairing frame through even from a sender who was
        // declined earlier. Without it, such a frame is dropped with no error. A block is stronger
        // and has already been applied.
        const bool sociable = waves_->endpoint() != nullptr || (pairing && pairing->peerSupportsSociable());
        if (!sociable && contacts_->declined(senderId)) {
            co_return;
        }
        const wendl::Json pairingFrame = wendl::BinaryCodec::decodeMap(frame.payload);
        std::shared_ptr<wendl::MeshReceivedLifetime> lifetime = s->_mesh->receivedLifetime(peer);
        co_await _enqueuePairing(peer, pairingFrame, lifetime);
        co_return;
    }

    if (frame.type == wendl::BinaryFrameType::privateSealed) {
        // Releases a profile only for a known contact with consent and no block. For any other id
        // the opener is given nothing to open the packet with.
        const wendl::PrivateSealedPacket::ContactLookup lookup = [this](const QString &id) -> std::optional<wendl::PeerProfile> {
            if (!hasConversationConsent(id) || _blocked(id)) {
                return std::nullopt;
            }
            for (const wendl::PeerProfile &known : knownContacts()) {
                if (known.id == id) {
                    return known;
                }
            }
            return std::nullopt;
        };
        const QString ownId = _profile().id;
        wendl::PrivateSealedPacket::Opened opened =
            co_await wendl::PrivateSealedPacket::open(lookup, *s->_identity, payload, ownId, alias);
        // Opening suspends, so the service may have closed since the packet arrived.
        if (closed()) {
            refuse("Eligibility required");
        }
        // The sender named by the opened packet is used from here on, not the alias. The callee
        // tests consent and blocks once more, as either may have changed during the opening.
        co_await _receivePrivateMesh(opened.sender, opened.payload, peer.directIngress);
        co_return;
    }

    // The contact's identity must give the same public id as the fingerprint on file. Otherwise
    // the datagram skips the session lookup, earns no loss notice and is refused at the end.
    if (datagram && contact && contact->identity && hasConversationConsent(contact->id) &&
        contacts_->knownFingerprint(contact->id) == wendl::MeshIdentity::publicId(*contact->identity)) {
        const MeshNoiseRecord record = noise_->record(contact->id);
        // Both an open session and an equal token are needed, so a datagram meant for an earlier
        // session with the same contact does not reach the present one.
        if (_sessionOpen(record.session) && datagramToken && record.token == *datagramToken) {
            // Captured before the first suspension of this branch, so a moment in the packet
            // carries the scope that held on arrival.
            const std::shared_ptr<const ContactMomentScope> scope = _captureMomentIngress(record.session);
            wendl::SecureSessionFrame sessionFrame(payload, peer.directIngress, s->_mesh->receivedLifetime(peer));
            const wendl::PeerProfile sender = *contact;
            const std::shared_ptr<const wendl::MeshDirectIngress> ingress = peer.directIngress;
            const SessionPtr session = record.session;
            const std::function<QCoro::Task<>(wendl::ReceivedSessionPacket)> deliver =
                [this, sender, ingress, session, scope](wendl::ReceivedSessionPacket packet) -> QCoro::Task<> {
                ApplicationIngress from;
                from.socialSession = session;
                from.originalMomentReceipt = packet;
                from.originalMomentScope = scope;
                // The lambda is not a coroutine itself: it returns a task whose arguments were
                // passed by value, so its captures need not outlive the call.
                return _receivePrivateMesh(sender, packet.data, ingress, std::move(from));
            };
            const QString token = record.token;
            co_await session->receiveDatagramFrame(std::move(sessionFrame), token, deliver);
            co_return;
        }
        if (datagramToken && datagramToken->size() == MeshNoiseSessions::kNoiseTokenLength) {
            // Detached, so the refusal below does not wait for the notice, and a failure of the
            // notice does not replace the refusal.
            wendl::runDetached(noise_->_notifyLostNoise(*contact, peer.profile, *datagramToken),
                               QStringLiteral("Noise loss notice"));
        }
        refuse("No matching Noise session");
    }

    refuse("Sender has no conversation consent");
}

// Sealed packets and session datagrams meet here. A binary payload must be an application
// envelope, and anything else must be UTF-8 text that holds a group frame. A sealed packet comes
// without an ingress of its own, so it carries no social session and the dispatch can tell the two
// paths apart.
QCoro::Task<> TransportService::_receivePrivateMesh(wendl::PeerProfile contact, QByteArray payload,
                                                    std::shared_ptr<const wendl::MeshDirectIngress> ingress,
                                                    ApplicationIngress from)
{
    if (!hasConversationConsent(contact.id) || _blocked(contact.id)) {
        refuse("Conversation revoked");
    }
    if (wendl::BinaryCodec::isBinary(payload)) {
        ApplicationEnvelope envelope = ApplicationEnvelope::fromFrame(payload);
        if (envelope.type() == ApplicationType::noiseSessionLost) {
            // A loss notice goes to the Noise sessions and not to the dispatch. If the field is
            // missing, an empty token is passed on.
            const QString token = textOf(envelope.map(), "session").value_or(QString());
            co_await noise_->_applyNoiseLoss(contact.id, token);
            co_return;
        }
        // Added here so that binary packets of both paths carry the mesh ingress they came with.
        // Photo controls depend on it when there is no social session.
        from.findingIngress = std::move(ingress);
        co_await _receiveApplicationData(contact.id, std::move(envelope), std::move(from));
        co_return;
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.constData());
    // Tested before decoding, so invalid bytes raise the same error as text that is no group
    // frame.
    if (!wendl::utf8::isValid(bytes, std::size_t(payload.size()))) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application format");
    }
    const QString text = wendl::utf8::decode(payload);
    if (!GroupFrame::is(text)) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application format");
    }
    co_await _receiveFeature(contact, text);
}

// Takes packets that arrive as a plain map. Admission is tested before the envelope is built, so
// an unapproved peer is refused even if its map is malformed. The other overload repeats the test
// for callers who already hold an envelope.
QCoro::Task<> TransportService::_receiveApplicationData(QString peerId, wendl::Json map, ApplicationIngress from)
{
    if (!_contactPermitted(peerId) || _blocked(peerId) || !hasConversationConsent(peerId)) {
        refuse("Unapproved application peer");
    }
    co_await _receiveApplicationData(peerId, ApplicationEnvelope::fromMap(std::move(map)), std::move(from));
}

QCoro::Task<> TransportService::_receiveApplicationData(QString peerId, ApplicationEnvelope envelope,
                                                        ApplicationIngress from)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!_contactPermitted(peerId) || _blocked(peerId) || !hasConversationConsent(peerId)) {
        refuse("Unapproved application peer");
    }
    // A reference into the envelope, so it must not be read once takeMap has moved the envelope
    // away.
    const wendl::Json &payload = envelope.payload();

    switch (envelope.type()) {
    case ApplicationType::moment:
        if (!s->momentBinding()) {
            s->_features->dropUnattached(FeatureKind::contactMoments, log()); // and refused as unreceivable
        }
        co_await _receiveContactMoment(peerId, std::move(envelope).takeMap(), std::move(from));
        co_return;
    case ApplicationType::profile:
    case ApplicationType::profilePhoto: {
        const bool photo = envelope.type() == ApplicationType::profilePhoto;
        const std::shared_ptr<SocialProfileEndpoint> endpoint = s->socialProfileEndpoint();
        if (!endpoint) {
            s->_features->dropUnattached(FeatureKind::socialProfile, log());
            co_return;
        }
        // A photo control may also come with a mesh ingress alone, as one from a sealed packet
        // does.
        if (!from.socialSession && !(photo && from.findingIngress)) {
            co_return; // profile controls travel only over a contact's secure session
        }
        if (!photo) {
            // Both conditions are needed for the closer audience: a contact who is verified but
            // not authorized counts as merely consented. Consent itself was tested at the top.
            const wendl::ProfileAudience audience = hasVerifiedIdentity(peerId) && isAuthorizedContact(peerId)
                                                        ? wendl::ProfileAudience::chosenVerifiedContact
                                                        : wendl::ProfileAudience::consentedContact;
            _receiveSocialProfile(_privateSocialProfileLink(peerId, from.socialSession),
                                  wendl::SocialProfileControl::readPayload(payload, wendl::ProfileSurface::encryptedProfile),
                                  audience);
            co_return;
        }
        const std::optional<wendl::ReceivedProfilePhotoControl> control = wendl::ProfilePhotoControl::readPayload(payload);
        // A control that cannot be read gives no link, so the dereference below happens only with
        // a control present. Either way the packet counts as handled.
        const std::shared_ptr<ProfilePhotoLink> link =
            control ? _profilePhotoLink(peerId, from.socialSession, from.findingIngress) : nullptr;
        if (link) {
            endpoint->photoNetwork()->receive(link, *control);
        }
        co_return;
    }
    case ApplicationType::finding:
        if (!s->_features->attached(FeatureKind::finding)) {
            s->_features->dropUnattached(FeatureKind::finding, log());
        }
        co_return; // no finding contact is allowed without the finding feature
    case ApplicationType::babyMonitor:
        if (!s->_features->attached(FeatureKind::babyMonitor)) {
            s->_features->dropUnattached(FeatureKind::babyMonitor, log());
        }
        co_return; // no monitor contact is allowed without the monitor feature
    case ApplicationType::talkieFloor: {
        const std::optional<wendl::TalkieFloorSignal> signal = wendl::TalkieFloorSignal::parse(payload);
        // Malformed signals, and signals that arrive while the floor is not open, are dropped
        // without an error.
        if (!signal || !s->_talkieFloorOpen) {
            co_return;
        }
        // The observation needs the contact's name, so nothing is published for a peer missing
        // from the known contacts. For a peer with the id abc the first field becomes private:abc,
        // and the break keeps it to one observation per signal.
        for (const wendl::PeerProfile &known : knownContacts()) {
            if (known.id == peerId) {
                s->_talkieFloorObservations.publish(
                    wendl::TalkieFloorObservation{QStringLiteral("private:") + peerId, peerId, known.name, *signal});
                break;
            }
        }
        co_return;
    }
    case ApplicationType::groupMedia: {
        const std::shared_ptr<GroupMediaTransfer> transfer = s->groupMedia();
        std::shared_ptr<GroupMediaLink> link = from.groupMediaLink;
        // The link that came with the packet takes precedence. A mesh link is looked for only
        // without one, and only for a group contact whose media capability is on.
        if (!link && transfer) {
            for (const wendl::PeerProfile &contact : groupContacts()) {
                if (contact.id == peerId && s->groupMediaCapabilities.value().value(peerId)) {
                    if (std::optional<GroupMediaLink> mesh = _meshGroupMediaLink(contact)) {
                        link = std::make_shared<GroupMediaLink>(std::move(*mesh));
                    }
                }
            }
        }
        if (!transfer) {
            s->_features->dropUnattached(FeatureKind::groupMedia, log());
        }
        // An absent transfer is refused here as well, so the sender's packet fails and is not
        // silently lost.
        if (!transfer || !link || !payload.is_binary()) {
            refuse("Group media unavailable on this link");
        }
        const auto &raw = payload.get_binary();
        QByteArray bytes(reinterpret_cast<const char *>(raw.data()), qsizetype(raw.size()));
        // Malformed bytes are the sender's fault and fail the packet. A well-formed parcel the
        // transfer turns down (stale route, busy budgets, a reload) is still taken: over a direct
        // link a failed delivery withholds the receipt, and the sender's wait for it would end
        // the whole session after its bound. The transfer's own answers make up for the parcel.
        (void)wendl::GroupMediaParcel::parse(bytes);
        // A cancelled admission passes without a log entry and any other WendlError is logged.
        // Exceptions of other types still fail the packet.
        try {
            co_await transfer->receive(*link, std::move(bytes));
        } catch (const wendl::GroupAdmissionCancelled &) {
        } catch (const wendl::WendlError &) {
            log().warning(QStringLiteral("Group media parcel refused: ") +
                          wendl::describeException(std::current_exception()));
        }
        co_return;
    }
    // These types are listed by name with no default, so a compiler that checks switches can point
    // out a type added later. They leave the switch for the shared path below.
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
    // Every other packet is offered to the transfer control before messaging sees it.
    if (_transferControl()->receive(peerId, envelope.map())) {
        // The transfer control has taken the packet, so messaging must not see it too. The map was
        // handed over without being moved, because messaging needs it in the other case.
        co_return;
    }
    MessageService *messages = s->_dependencies.messages ? s->_dependencies.messages() : nullptr;
    // Both the provider and the service it returns may be absent. The packet is then dropped
    // without an error.
    if (!messages) {
        co_return;
    }
    co_await messages->onReceiveApplication(peerId, std::move(envelope).takeMap());
}

QCoro::Task<> TransportService::_receiveFeature(wendl::PeerProfile contact, QString text,
                                                std::function<bool()> tunnelAdmission)
{
    std::shared_ptr<TransportServiceState> s = state_;
    // A contact with no entry in the capability map counts as unable to use groups. Consent and
    // blocks are tested here too, since this method can be entered without passing through the
    // dispatch.
    if (!groupsAvailable() || !hasConversationConsent(contact.id) || _blocked(contact.id) ||
        !s->groupCapabilities.value().value(contact.id, false)) {
        refuse("Unsupported or unconsented feature sender");
    }
    const std::optional<GroupFrame> frame = GroupFrame::parse(std::move(text));
    if (!frame) {
        wendl::raise<wendl::FormatError>("Unknown private feature");
    }
    // The admission callback is not called here. It goes to the engine with the frame, and it is
    // whatever the caller gave.
    co_await s->groupEngine->receive(contact, frame->frameBytes(), std::move(tunnelAdmission));
}


} // namespace wendloper

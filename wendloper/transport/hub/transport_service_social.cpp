// The social profile feature on the transport: the attached endpoint, the own profile's
// re-announcement, and the links profile controls and profile photos travel over, each bound to
// the route, identities and permissions that held when it was made and retired for good at the
// first check that fails.

#include "transport/hub/transport_service.h"

#include "service/account/community_policy_service.h"
#include "service/social/social_profile_endpoint.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/router_ingress.h"
#include "transport/sociable/wave_photo_channel.h"

#include "codec/binary_codec.h"
#include "features/social/public_profile_photo_control.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"

namespace wendloper {

using wendl::ProfileAudience;
using wendl::ProfileSurface;

namespace {

constexpr wendl::Micros kPhotoLifetime = std::chrono::seconds(90);

using Check = std::function<bool()>;

// Once false (or throwing), false for good.
Check sticky(Check test)
{
    auto dead = std::make_shared<bool>(false);
    return [dead, test = std::move(test)] {
        if (!*dead) {
            try {
                *dead = !test();
            } catch (...) {
                *dead = true;
            }
        }
        return !*dead;
    };
}

QString pointerText(const void *pointer)
{
    return QString::number(reinterpret_cast<quintptr>(pointer), 16);
}

// One scope object per binding, so that links built apart for the same binding compare equal.
std::shared_ptr<const void> scopeFor(TransportServiceState &state, const QString &key)
{
    for (auto it = state._socialScopes.begin(); it != state._socialScopes.end();) {
        it = it.value().expired() ? state._socialScopes.erase(it) : std::next(it);
    }
    if (std::shared_ptr<const void> known = state._socialScopes.value(key).lock()) {
        return known;
    }
    auto made = std::make_shared<const QString>(key);
    state._socialScopes.insert(key, made);
    return made;
}

const wendl::MeshIdentity &senderFor(const TransportServiceState &state, const QString &identityId)
{
    const wendl::MeshIdentity *identity = state.stack().discoveryIdentity()->recipient(identityId);
    if (!identity) {
        throw SocialProfileRequestCancelled(); // the identity aged out meanwhile
    }
    return *identity;
}

QCoro::Task<> sendOverSession(SessionPtr session, QByteArray bytes, wendl::TransmissionPriority priority)
{
    if (!session) {
        wendl::raise<wendl::StateError>("Session closed");
    }
    co_await session->send(std::move(bytes), priority);
}

// Sends `bytes` to `wire` from the discovery identity `identityId`: as a transient packet, or over
// the one direct link `linkId` (photo data).
QCoro::Task<> sendFromIdentity(std::shared_ptr<TransportServiceState> s, QString identityId, wendl::PeerProfile wire,
                               QByteArray bytes, Check both, std::optional<QString> linkId)
{
    const wendl::MeshIdentity *sender = &senderFor(*s, identityId);
    if (!linkId) {
        co_await s->stack().mesh()->sendTransient(wire.id, std::move(bytes), both, sender, wire);
        co_return;
    }
    wendl::MeshDirectSendOptions options;
    options.current = both;
    options.priority = wendl::TransmissionPriority::media;
    const QString link = *linkId;
    co_await s->stack().mesh()->sendDirect(wire.id, std::move(bytes),
                                  [link, both](const QString &id) { return id == link && both(); }, sender,
                                  kPhotoLifetime, wire, std::move(options));
}

// The private mesh route: a datagram of the contact's private Noise session, sent on as a
// transient packet (profile controls) or over one direct link (photo controls).
struct SealedRoute {
    std::weak_ptr<TransportServiceState> state;
    SessionPtr session;
    QString token;
    QString identityId;
    wendl::PeerProfile wire;
    // Photo controls only: the one link they may leave on.
    std::optional<QString> linkId;
};

template <typename Cancelled>
QCoro::Task<> sendSealed(SealedRoute route, QByteArray bytes, Check both)
{
    if (!route.session) {
        throw Cancelled();
    }
    QByteArray sealed = co_await route.session->sealDatagram(std::move(bytes), route.token);
    const std::shared_ptr<TransportServiceState> s = route.state.lock();
    if (!s || !both()) {
        throw Cancelled();
    }
    QCoro::Task<> sending = sendFromIdentity(s, route.identityId, route.wire, std::move(sealed), both, route.linkId);
    co_await sending;
}

QCoro::Task<> sendPublic(std::weak_ptr<TransportServiceState> state, QString identityId, wendl::PeerProfile stranger,
                         QByteArray bytes, Check both, std::optional<QString> linkId)
{
    const std::shared_ptr<TransportServiceState> s = state.lock();
    if (!s || !both()) {
        throw SocialProfileRequestCancelled();
    }
    QCoro::Task<> sending =
        sendFromIdentity(s, std::move(identityId), std::move(stranger), std::move(bytes), both, std::move(linkId));
    co_await sending;
}

Check bothOf(Check link, std::function<bool()> stillValid)
{
    return [link = std::move(link), stillValid = std::move(stillValid)] {
        return link() && socialTestHolds(stillValid) && stillValid;
    };
}

// The control sender of a contact's link: over the local session at `sessionPriority`, or sealed
// on the mesh route; `Cancelled` once the link or the caller's test no longer holds.
template<typename Cancelled, typename Control>
auto controlSender(Check current, bool mesh, SessionPtr session, SealedRoute route,
                   wendl::TransmissionPriority sessionPriority)
{
    return [current, mesh, session, route, sessionPriority](Control control, std::function<bool()> stillValid) {
        const Check both = bothOf(current, std::move(stillValid));
        if (!both()) {
            throw Cancelled();
        }
        QByteArray bytes = control.encode();
        if (!mesh) {
            return sendOverSession(session, std::move(bytes), sessionPriority);
        }
        return sendSealed<Cancelled>(route, std::move(bytes), both);
    };
}

QCoro::Task<> detachSocialProfile(std::weak_ptr<TransportServiceState> weakState, FeaturePorts::Detach detach,
                                  std::shared_ptr<SocialProfileEndpoint> endpoint)
{
    if (const std::shared_ptr<TransportServiceState> state = weakState.lock(); state && detach()) {
        ++state->_publicLinkGeneration; // every public link retires
    }
    const wendl::Future<void> closing = endpoint->close();
    co_await closing;
}

} // namespace

wendl::TimeSource &TransportService::timeSource() const
{
    return *state_->platform.time;
}

AsyncDetach TransportService::attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!endpoint || s->_disposing || closed() || s->socialProfileEndpoint()) {
        wendl::raise<wendl::StateError>("Profile endpoint unavailable");
    }
    const FeaturePorts::Detach detach = *s->_features->attach<FeatureKind::socialProfile>(endpoint);
    ++s->_publicLinkGeneration;
    return [weakState = std::weak_ptr<TransportServiceState>(s), detach, endpoint] {
        return detachSocialProfile(weakState, detach, endpoint);
    };
}

QCoro::Task<> TransportService::refreshSocialProfile()
{
    std::shared_ptr<TransportServiceState> s = state_;
    ++s->_socialProfileRevision;
    if (s->_disposing || closed() || !s->_dependencies.login->communicationAllowed()) {
        co_return;
    }
    co_await _announceProfile();
}

void TransportService::_receiveSocialProfile(std::shared_ptr<SocialProfileLink> link,
                                             std::optional<wendl::ReceivedSocialProfileControl> control,
                                             ProfileAudience audience)
{
    const std::shared_ptr<SocialProfileEndpoint> endpoint = state_->socialProfileEndpoint();
    if (control && !endpoint) {
        state_->_features->dropUnattached(FeatureKind::socialProfile, log());
        return;
    }
    if (link && control && endpoint) {
        endpoint->receive(link, *control, audience);
    }
}

bool TransportService::_socialPublicAllowed() const
{
    const TransportServiceState &s = *state_;
    const std::shared_ptr<SocialProfileEndpoint> &endpoint = s.socialProfileEndpoint();
    return !s._disposing && !closed() && s._dependencies.login->communicationAllowed() && !restrictedContacts() &&
           s._dependencies.login->discoverable() && endpoint && !endpoint->isClosed() && endpoint->active();
}

std::shared_ptr<SocialProfileLink> TransportService::_privateSocialProfileLink(const QString &contactId,
                                                                               SessionPtr expectedSession) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<SocialProfileEndpoint> endpoint = s->socialProfileEndpoint();
    if (s->_disposing || !endpoint || endpoint->isClosed() || !endpoint->active() || !_floorContactAllowed(contactId)) {
        return nullptr;
    }
    // The route: the private mesh session when it is open, else the first local session.
    SessionPtr session;
    QString token;
    QString endpointId;
    const MeshNoiseRecord record = noise_->record(contactId);
    const bool mesh = _sessionOpen(record.session) && (!expectedSession || expectedSession == record.session);
    if (mesh) {
        session = record.session;
        token = record.token;
    } else {
        const QMap<QString, SessionPtr> &sessions = localSessions_->sessions();
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
            const SessionPtr &candidate = it.value();
            if (candidate && candidate->peerProfile().id == contactId && _sessionOpen(candidate) &&
                (!expectedSession || expectedSession == candidate)) {
                session = candidate;
                endpointId = it.key();
                break;
            }
        }
    }
    if (!session || !session->peerProfile().supportsSocialProfile || !_sessionOpen(session)) {
        return nullptr;
    }
    std::shared_ptr<wendl::CommittedChannel> channel;
    if (!mesh) {
        channel = localSessions_->committedChannel(endpointId);
        if (!channel) {
            return nullptr;
        }
    }
    const AccessRevision access = findingAccessRevision(contactId);
    const QString identityId = stack_->discoveryIdentity()->current().id();
    const QMap<QString, QString> known = contacts_->knownIdentities();
    const auto entry = known.constFind(contactId);
    if (entry == known.cend()) {
        return nullptr;
    }
    const QString fingerprint = *entry;
    const wendl::PeerProfile &peer = session->peerProfile();
    if (!peer.identity || peer.id != contactId || wendl::MeshIdentity::publicId(*peer.identity) != fingerprint) {
        return nullptr;
    }
    std::optional<wendl::PeerProfile> wire;
    if (mesh) {
        wire = stack_->discoveryIdentity()->currentPublicProfile(contactId);
        if (!wire) {
            return nullptr;
        }
    }

    const std::weak_ptr<TransportServiceState> weak = s;
    const TransportService *self = this;
    const Check current = sticky([self, weak, endpoint, contactId, access, fingerprint, session, identityId, mesh,
                                  token, endpointId, channel] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || st->_disposing || self->closed() || st->socialProfileEndpoint() != endpoint ||
            endpoint->isClosed() || !endpoint->active() || !self->_floorContactAllowed(contactId) ||
            self->findingAccessRevision(contactId) != access ||
            self->contacts_->knownFingerprint(contactId) != fingerprint || !_sessionOpen(session) ||
            st->stack().discoveryIdentity()->current().id() != identityId) {
            return false;
        }
        if (mesh) {
            const MeshNoiseRecord now = self->noise_->record(contactId);
            return now.session == session && now.token == token;
        }
        return self->localSessions_->sessions().value(endpointId) == session &&
               self->localSessions_->committedChannel(endpointId) == channel;
    });
    if (!current()) {
        return nullptr;
    }
    const QString key = QStringLiteral("private|%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(pointerText(endpoint.get()), access.account, QString::number(access.peerRevision),
                                 access.identityId, QString::number(access.accessGeneration),
                                 QString::number(access.verificationRevision), pointerText(session.data()), token,
                                 identityId);
    const SealedRoute route{weak, session, token, identityId, wire.value_or(wendl::PeerProfile()), std::nullopt};
    // The same binding over the contact's route of now (a replacing session, say), never one made
    // under other permissions, identities or another endpoint.
    SocialProfileLink::Renew renew = [self, weak, endpoint, contactId, access, fingerprint, identityId] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || st->socialProfileEndpoint() != endpoint || self->findingAccessRevision(contactId) != access ||
            self->contacts_->knownFingerprint(contactId) != fingerprint ||
            st->stack().discoveryIdentity()->current().id() != identityId) {
            return std::shared_ptr<const SocialProfileLink>();
        }
        return std::shared_ptr<const SocialProfileLink>(self->_privateSocialProfileLink(contactId));
    };
    return std::make_shared<SocialProfileLink>(
        contactId, ProfileSurface::encryptedProfile, scopeFor(*s, key), current,
        controlSender<SocialProfileRequestCancelled, wendl::SocialProfileControl>(
            current, mesh, session, route, wendl::TransmissionPriority::message),
        std::move(renew));
}

QCoro::Task<std::shared_ptr<SocialProfileLink>>
TransportService::preparePrivateSocialProfileLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId,
                                                  StillWanted stillWanted)
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const AccessRevision access = findingAccessRevision(peerId);
    const std::optional<QString> fingerprint =
        contacts_->hasKnownIdentity(peerId) ? std::optional<QString>(contacts_->knownFingerprint(peerId)) : std::nullopt;
    const std::weak_ptr<TransportServiceState> weak = s;
    const Check check = [this, weak, endpoint, peerId, access, fingerprint, stillWanted] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || closed() || st->_disposing || !endpoint || st->socialProfileEndpoint() != endpoint ||
            endpoint->isClosed() || !endpoint->active() || !fingerprint ||
            contacts_->knownFingerprint(peerId) != *fingerprint || findingAccessRevision(peerId) != access ||
            !hasConversationConsent(peerId) || !_floorContactAllowed(peerId) ||
            !st->_dependencies.communityPolicy->showsProfile(peerId)) {
            return false;
        }
        return socialTestHolds(stillWanted) && stillWanted;
    };
    if (!socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    const std::function<QCoro::Task<std::shared_ptr<SocialProfileLink>>()> prepare =
        [this, weak, peerId, check]() -> QCoro::Task<std::shared_ptr<SocialProfileLink>> {
        return runPrivateLinkPreparation(weak, peerId, check);
    };
    co_return co_await endpoint->runPreparation(prepare);
}

QCoro::Task<std::shared_ptr<SocialProfileLink>>
TransportService::runPrivateLinkPreparation(std::weak_ptr<TransportServiceState> weak, QString peerId, Check check)
{
    if (!socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    if (std::shared_ptr<SocialProfileLink> link = _privateSocialProfileLink(peerId)) {
        co_return link;
    }
    try {
        QCoro::Task<> opening = noise_->_prepareMeshSend(peerId, false);
        co_await std::move(opening);
    } catch (...) {
        // No private mesh session could be opened: the link stays none.
    }
    if (weak.expired() || !socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    co_return _privateSocialProfileLink(peerId);
}

std::shared_ptr<SocialProfileLink> TransportService::_publicSocialProfileLink(const wendl::PeerProfile &stranger,
                                                                              const wendl::MeshPeer *incoming) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    if (!_socialPublicAllowed() || !stranger.identity ||
        wendl::MeshIdentity::publicId(*stranger.identity) != stranger.id) {
        return nullptr;
    }
    if (incoming && !stack_->mesh()->receivedForCurrentIdentity(*incoming)) {
        return nullptr;
    }
    const std::shared_ptr<SocialProfileEndpoint> endpoint = s->socialProfileEndpoint();
    const QString identityId = stack_->discoveryIdentity()->current().id();
    const std::int64_t generation = stack_->discoveryIdentity()->generation();
    const std::int64_t publicGeneration = s->_publicLinkGeneration;
    const std::int64_t accessGeneration = contacts_->accessGeneration();
    const std::optional<wendl::MeshPeer> received = incoming ? std::optional<wendl::MeshPeer>(*incoming) : std::nullopt;
    const std::weak_ptr<TransportServiceState> weak = s;
    const TransportService *self = this;
    const QString alias = stranger.id;
    const Check current = sticky([self, weak, endpoint, identityId, generation, publicGeneration, accessGeneration,
                                  received, alias] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        return st && self->_socialPublicAllowed() && st->socialProfileEndpoint() == endpoint &&
               st->stack().discoveryIdentity()->current().id() == identityId &&
               st->stack().discoveryIdentity()->generation() == generation && st->_publicLinkGeneration == publicGeneration &&
               self->contacts_->accessGeneration() == accessGeneration && !self->_blocked(self->areaAuthorId(alias)) &&
               (!received || st->stack().mesh()->receivedForCurrentIdentity(*received));
    });
    if (!current()) {
        return nullptr;
    }
    const QString key = QStringLiteral("public|%1|%2|%3|%4|%5|%6")
                            .arg(pointerText(endpoint.get()), identityId, QString::number(generation),
                                 QString::number(publicGeneration), QString::number(accessGeneration), alias);
    return std::make_shared<SocialProfileLink>(
        alias, ProfileSurface::encryptedPublicProfile, scopeFor(*s, key), current,
        [weak, current, identityId, stranger](wendl::SocialProfileControl control, std::function<bool()> stillValid) {
            const Check both = bothOf(current, std::move(stillValid));
            if (!both()) {
                throw SocialProfileRequestCancelled();
            }
            // Strangers get the public form unsealed: its audience is anyone nearby.
            return sendPublic(weak, identityId, stranger, control.encode(), both, std::nullopt);
        });
}

std::shared_ptr<SocialProfileLink> TransportService::publicSocialProfileLink(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> profile = stack_->mesh()->peerProfile(alias);
    if (!profile || !profile->supportsSocialProfile) {
        return nullptr;
    }
    return _publicSocialProfileLink(*profile);
}

std::shared_ptr<ProfilePhotoLink> TransportService::profilePhotoLink(const QString &peerId) const
{
    return _profilePhotoLink(peerId);
}

std::shared_ptr<ProfilePhotoLink>
TransportService::_profilePhotoLink(const QString &peerId, SessionPtr expectedSession,
                                    std::shared_ptr<const wendl::MeshDirectIngress> incoming) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<SocialProfileLink> social = _privateSocialProfileLink(peerId, expectedSession);
    if (!social || !s->socialProfileEndpoint()) {
        return nullptr;
    }
    const MeshNoiseRecord record = noise_->record(peerId);
    const bool mesh = _sessionOpen(record.session) && (!expectedSession || expectedSession == record.session);
    SessionPtr session = mesh ? record.session : SessionPtr();
    if (!mesh) {
        const QMap<QString, SessionPtr> &sessions = localSessions_->sessions();
        for (const SessionPtr &candidate : sessions) {
            if (candidate && candidate->peerProfile().id == peerId && _sessionOpen(candidate) &&
                (!expectedSession || expectedSession == candidate)) {
                session = candidate;
                break;
            }
        }
    }
    if (!session) {
        return nullptr;
    }
    std::optional<wendl::MeshDirectEgress> egress;
    std::optional<wendl::PeerProfile> wire;
    if (mesh) {
        wire = stack_->discoveryIdentity()->currentPublicProfile(peerId);
        if (!wire) {
            return nullptr;
        }
        // The send checks its currency on every write, which only a guarded writer does.
        wendl::MeshDirectEgressOptions options;
        options.requireGuardedWriter = true;
        if (incoming) {
            if (!ingressOwnedNow(*stack_->mesh(), incoming)) {
                return nullptr;
            }
            options.linkId = ingressLinkOf(incoming);
        }
        egress = stack_->mesh()->directEgress(wire->id, options);
        if (!egress) {
            return nullptr;
        }
    }
    const QString identityId = stack_->discoveryIdentity()->current().id();
    const std::weak_ptr<TransportServiceState> weak = s;
    const Check socialCurrent = [social] { return social->current(); };
    const Check current = sticky([weak, socialCurrent, egress, incoming] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || !socialCurrent()) {
            return false;
        }
        if (egress && (!st->stack().mesh()->ownsDirectEgress(*egress) || !egress->current())) {
            return false;
        }
        return !incoming || ingressOwnedNow(*st->stack().mesh(), incoming);
    });
    if (!current()) {
        return nullptr;
    }
    const SealedRoute route{weak, session, record.token, identityId, wire.value_or(wendl::PeerProfile()),
                            egress ? std::optional<QString>(egress->linkId()) : std::nullopt};
    // Renewed with the private social link it rests on.
    const TransportService *self = this;
    ProfilePhotoLink::Renew renew = [self, weak, social, peerId]() -> std::shared_ptr<const ProfilePhotoLink> {
        if (weak.expired() || !social->renewed()) {
            return nullptr;
        }
        return self->_profilePhotoLink(peerId);
    };
    return std::make_shared<ProfilePhotoLink>(
        peerId, social->scope(), ProfilePhotoPurpose::consentedContact, nullptr, current,
        // Photo data to a contact over the mesh goes only over a direct link, never across hops.
        controlSender<ProfilePhotoCancelled, wendl::ProfilePhotoControl>(current, mesh, session, route,
                                                                         wendl::TransmissionPriority::media),
        std::move(renew));
}

std::shared_ptr<ProfilePhotoLink> TransportService::_publicProfilePhotoLink(const wendl::PeerProfile &stranger,
                                                                            const wendl::MeshPeer *incoming) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<SocialProfileEndpoint> endpoint = s->socialProfileEndpoint();
    const std::shared_ptr<SocialProfileLink> social = _publicSocialProfileLink(stranger, incoming);
    if (!social || !endpoint || !endpoint->publicPhotosEnabled()) {
        return nullptr;
    }
    std::shared_ptr<const wendl::MeshDirectIngress> ingress;
    wendl::MeshDirectEgressOptions options;
    options.requireGuardedWriter = true;
    if (incoming) {
        ingress = incoming->directIngress;
        if (!ingress || !ingressOwnedNow(*stack_->mesh(), ingress)) {
            return nullptr;
        }
        options.linkId = ingressLinkOf(ingress);
    }
    const std::optional<wendl::MeshDirectEgress> egress = stack_->mesh()->directEgress(stranger.id, options);
    if (!egress) {
        return nullptr;
    }
    const std::shared_ptr<const void> source = endpoint->publicPhotoSource();
    const QString identityId = stack_->discoveryIdentity()->current().id();
    const std::weak_ptr<TransportServiceState> weak = s;
    const Check current = sticky([weak, social, endpoint, source, egress, ingress] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        return st && social->current() && endpoint->publicPhotosEnabled() && endpoint->publicPhotoSource() == source &&
               st->stack().mesh()->ownsDirectEgress(*egress) && egress->current() &&
               (!ingress || ingressOwnedNow(*st->stack().mesh(), ingress));
    });
    if (!current()) {
        return nullptr;
    }
    const QString key = QStringLiteral("publicPhoto|%1|%2|%3")
                            .arg(pointerText(source.get()), egress->linkId(), pointerText(social->scope().get()));
    auto link = std::make_shared<ProfilePhotoLink>(
        stranger.id, scopeFor(*s, key), ProfilePhotoPurpose::publicProfile, nullptr, current,
        [weak, current, identityId, stranger, linkId = egress->linkId()](wendl::ProfilePhotoControl control,
                                                                         std::function<bool()> stillValid) {
            const Check both = bothOf(current, std::move(stillValid));
            if (!both()) {
                throw ProfilePhotoCancelled();
            }
            return sendPublic(weak, identityId, stranger, wendl::PublicProfilePhotoControl(control).encode(), both, linkId);
        });
    for (auto it = s->_publicPhotoLinks.begin(); it != s->_publicPhotoLinks.end();) {
        it = it.value().expired() ? s->_publicPhotoLinks.erase(it) : std::next(it);
    }
    s->_publicPhotoLinks.insert(link.get(), link);
    return link;
}

std::shared_ptr<ProfilePhotoLink> TransportService::publicProfilePhotoLink(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> profile = stack_->mesh()->peerProfile(alias);
    if (!profile || !profile->supportsSocialProfile) {
        return nullptr;
    }
    return _publicProfilePhotoLink(*profile);
}

bool TransportService::ownsPublicProfilePhotoLink(const std::shared_ptr<ProfilePhotoLink> &link) const
{
    if (!link) {
        return false;
    }
    const std::shared_ptr<const ProfilePhotoLink> made = state_->_publicPhotoLinks.value(link.get()).lock();
    return made == link && link->purpose() == ProfilePhotoPurpose::publicProfile && link->current();
}

bool TransportService::ownsPublicProfilePhotoLink(const ProfilePhotoLink &link) const
{
    const std::shared_ptr<const ProfilePhotoLink> made = state_->_publicPhotoLinks.value(&link).lock();
    return made.get() == &link && link.purpose() == ProfilePhotoPurpose::publicProfile && link.current();
}

// Tests only.
QString TransportService::meshIdentityId() const
{
    return meshIdentity().id();
}

SocialTransport::WavePhotoLookup TransportService::wavePhotoLookup() const
{
    return &WavePhotoChannel::sourceFor;
}

} // namespace wendloper

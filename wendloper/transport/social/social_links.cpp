/*
 * Builds the links over which social profiles and profile photos travel: private ones to contacts,
 * over an open mesh Noise session or a local session, and public ones to strangers on the mesh.
 * privateLink() and publicLink() record the state they were made under in a sticky test, and
 * photoLink() and publicPhotoLink() add the photo conditions on top of them. That test is asked
 * before a control is encoded, and the mesh routes carry it on to the router. Once it fails a link
 * stays dead, and a contact's link can only be renewed as a new one under unchanged permissions
 * and identities. Most methods first require an attached, open and active profile endpoint, since
 * its replacement ends the links made for it.
 */
#include "transport/social/social_links.h"

#include "service/account/community_policy_service.h"
#include "service/core/logging_service.h"
#include "service/social/social_profile_endpoint.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/feature_ports.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/router_ingress.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/sociable/wave_requests.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "features/social/public_profile_photo_control.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_router.h"

namespace wendloper {

using wendl::ProfileAudience;
using wendl::ProfileSurface;

namespace {

// The lifetime given to photo frames on a direct link; transient profile controls are sent without
// it.
constexpr wendl::Micros kPhotoLifetime = std::chrono::seconds(90);

using Check = std::function<bool()>;

// Once false (or throwing), false for good.
Check sticky(Check test)
{
    // The flag is shared by the copies of the returned function. A link, its sender and a photo
    // link built on it therefore die together, whichever of them notices first. If a route is lost
    // and later comes back, the link stays dead and a new one has to be made.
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

// Codes other than the three known ones, the empty one included, become "unspecified".
QString genderName(const QString &code)
{
    if (code == QLatin1String("M")) {
        return QStringLiteral("male");
    }
    if (code == QLatin1String("F")) {
        return QStringLiteral("female");
    }
    if (code == QLatin1String("O")) {
        return QStringLiteral("other");
    }
    return QStringLiteral("unspecified");
}

// Turns an address into key text, so that two objects give different scope keys even when their
// contents are equal. It is used for comparison only and never turned back into a pointer.
QString pointerText(const void *pointer)
{
    return QString::number(reinterpret_cast<quintptr>(pointer), 16);
}

// A coroutine that takes its arguments by value, so it does not depend on the link that started
// it. A missing session shows as an error when the task is awaited, not at the call.
QCoro::Task<> sendOverSession(SessionPtr session, QByteArray bytes, wendl::TransmissionPriority priority)
{
    if (!session) {
        wendl::raise<wendl::StateError>("Session closed");
    }
    co_await session->send(std::move(bytes), priority);
}

// The private mesh route: a datagram of the contact's private Noise session, sent on as a
// transient packet (profile controls) or over one direct link (photo controls).
struct SealedRoute {
    // Held weakly: a link, or a send still in progress, must not keep the transport's links alive.
    std::weak_ptr<const SocialLinks> links;
    SessionPtr session;
    // The token of the Noise record the session was taken from. Sealing uses it, and the link's
    // test compares it to notice a replaced record.
    QString token;
    // Which of this device's identities sends. It is kept as an id and looked up at send time,
    // because the identity can age out before then.
    QString identityId;
    // The contact's public profile of the moment, which addresses the packet. On the local route
    // it stays empty and unused.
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
    const std::shared_ptr<const SocialLinks> s = route.links.lock();
    // Sealing suspends, so permission may have been lost since the sender checked. The links are
    // locked and the test repeated only now; nothing leaves if either fails.
    if (!s || !both()) {
        throw Cancelled();
    }
    QCoro::Task<> sending = s->sendFromIdentity(route.identityId, route.wire, std::move(sealed), both, route.linkId);
    co_await sending;
}

// Sends bytes that are not sealed. With a link id they go over that direct link, without one as a
// transient packet.
QCoro::Task<> sendPublic(std::weak_ptr<const SocialLinks> links, QString identityId, wendl::PeerProfile stranger,
                         QByteArray bytes, Check both, std::optional<QString> linkId)
{
    const std::shared_ptr<const SocialLinks> s = links.lock();
    if (!s || !both()) {
        throw SocialProfileRequestCancelled();
    }
    QCoro::Task<> sending =
        s->sendFromIdentity(std::move(identityId), std::move(stranger), std::move(bytes), both, std::move(linkId));
    co_await sending;
}

Check bothOf(Check link, std::function<bool()> stillValid)
{
    // The link is tested first, and its failure is final for the link. The last operand tests the
    // function object itself: a caller that passes no test is refused, whatever socialTestHolds()
    // says of an empty one.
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
    // This is a plain function, not a coroutine, so Cancelled is thrown right at the call. The
    // tasks it returns take their arguments by value, so the sender may be destroyed while a send
    // is still running.
    return [current, mesh, session, route, sessionPriority](Control control, std::function<bool()> stillValid) {
        const Check both = bothOf(current, std::move(stillValid));
        if (!both()) {
            throw Cancelled();
        }
        // Encoded only after the test has passed, and before the route is chosen, so both routes
        // carry the same bytes.
        QByteArray bytes = control.encode();
        if (!mesh) {
            return sendOverSession(session, std::move(bytes), sessionPriority);
        }
        // `both` goes along because this route suspends while sealing and is tested again
        // afterwards. The local branch above hands the bytes to the session without a further
        // test.
        return sendSealed<Cancelled>(route, std::move(bytes), both);
    };
}

// Detaches the endpoint and then closes it. The weak pointer lets the callback outlive the links.
QCoro::Task<> detachSocialProfile(std::weak_ptr<SocialLinks> weakLinks, FeaturePorts::Detach detach,
                                  std::shared_ptr<SocialProfileEndpoint> endpoint)
{
    // Public links are retired only when detach() reports success; otherwise the links of whatever
    // is attached now are left alone.
    if (const std::shared_ptr<SocialLinks> links = weakLinks.lock(); links && detach()) {
        links->retirePublicLinks();
    }
    // Closed in either case, even if the links are already gone, because the callback owns the
    // endpoint.
    const wendl::Future<void> closing = endpoint->close();
    co_await closing;
}

} // namespace

SocialLinks::SocialLinks(TransportContext context, SocialLinksPort &port, ContactStanding &contacts,
                         LocalSessions &local, MeshNoiseSessions &noise, WaveRequests &waves,
                         std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), local_(local), noise_(noise), waves_(waves),
      features_(std::move(features))
{
}

SocialLinks::~SocialLinks() = default;

wendl::Timestamp SocialLinks::protocolNow() const
{
    return context_.now();
}

bool SocialLinks::isClosed() const
{
    return context_.closed();
}

bool SocialLinks::isAuthorizedContact(const QString &peerId) const
{
    return contacts_.isAuthorizedContact(peerId);
}

bool SocialLinks::hasVerifiedIdentity(const QString &peerId) const
{
    return contacts_.hasVerifiedIdentity(peerId);
}

QString SocialLinks::meshIdentityId() const
{
    return context_.identity->id();
}

SocialTransport::WavePhotoLookup SocialLinks::wavePhotoLookup() const
{
    return &WavePhotoChannel::sourceFor;
}

AsyncDetach SocialLinks::attachSociable(std::shared_ptr<SociableEndpoint> endpoint)
{
    return waves_.attachSociable(std::move(endpoint));
}

void SocialLinks::refreshSociableRequests()
{
    waves_.refreshSociableRequests();
}

bool SocialLinks::canRequestWave(const QString &peerId) const
{
    return waves_.canRequestWave(peerId);
}

QCoro::Task<bool> SocialLinks::requestWave(QString peerId, std::function<bool()> gestureCurrent)
{
    return waves_.requestWave(std::move(peerId), std::move(gestureCurrent));
}

std::shared_ptr<SocialProfileEndpoint> SocialLinks::endpoint() const
{
    return features_->get<FeatureKind::socialProfile>();
}

// Builds the full profile from the login, the identity and the attached endpoint. publicProfile()
// starts from this result, so a field added here also reaches that step.
wendl::PeerProfile SocialLinks::profile() const
{
    const TransportLogin &login = *context_.dependencies.login;
    wendl::PeerProfile profile;
    profile.id = login.deviceId();
    profile.name = login.nickname();
    // The age comes only from the social-profile announcement.
    profile.age = 0;
    profile.hasAge = false;
    // While the service is closing its features the profile carries no announcement, and so no
    // age, even if the endpoint is still attached.
    const std::shared_ptr<SocialProfileEndpoint> social =
        port_.disposing() ? nullptr : features_->get<FeatureKind::socialProfile>();
    if (social) {
        profile.socialProfile = social->announcement();
        // An announcement without an age leaves hasAge false. This keeps an unknown age apart from
        // the number 0.
        if (profile.socialProfile && profile.socialProfile->profile().age) {
            profile.age = *profile.socialProfile->profile().age;
            profile.hasAge = true;
        }
    }
    // The code is read only when the user shares it; otherwise the result is the same as for an
    // unknown code.
    profile.gender = login.shareGender() ? genderName(login.gender()) : QStringLiteral("unspecified");
    profile.identity = context_.identity->publicKeys();
    profile.visible = !contacts_.restrictedContacts() && login.discoverable();
    profile.supportsSocialProfile = features_->get<FeatureKind::socialProfile>() != nullptr && !port_.disposing();
    return profile;
}

wendl::PeerProfile SocialLinks::publicProfile() const
{
    // The test admits a contact only if it is permitted and not blocked.
    return context_.discoveryIdentity->publicProfile(profile(), [this](const QString &contactId) {
        return !context_.blocked(contactId) && contacts_._contactPermitted(contactId);
    });
}

// Gives links made under the same conditions one common scope object, so they can be matched by
// pointer although the links differ. Two privateLink() calls with nothing changed return the same
// scope. If peerRevision goes from 4 to 5, the key differs and a new scope is made.
std::shared_ptr<const void> SocialLinks::scopeFor(const QString &key) const
{
    // The table holds weak pointers only, so a scope lives as long as someone holds it. Expired
    // entries are swept out on each call, as nothing else here removes them.
    for (auto it = scopes_.begin(); it != scopes_.end();) {
        it = it.value().expired() ? scopes_.erase(it) : std::next(it);
    }
    if (std::shared_ptr<const void> known = scopes_.value(key).lock()) {
        return known;
    }
    auto made = std::make_shared<const QString>(key);
    scopes_.insert(key, made);
    return made;
}

QCoro::Task<> SocialLinks::sendFromIdentity(QString identityId, wendl::PeerProfile wire, QByteArray bytes, Check both,
                                            std::optional<QString> linkId) const
{
    // The link stores the identity's id rather than a pointer, so an identity that is no longer
    // held is noticed here instead of being used.
    const wendl::MeshIdentity *sender = context_.discoveryIdentity->recipient(identityId);
    if (!sender) {
        throw SocialProfileRequestCancelled(); // the identity aged out meanwhile
    }
    // Without a link id the router may choose the way; this is the path of profile controls,
    // private and public.
    if (!linkId) {
        co_await context_.mesh->sendTransient(wire.id, std::move(bytes), both, sender, wire);
        co_return;
    }
    wendl::MeshDirectSendOptions options;
    options.current = both;
    options.priority = wendl::TransmissionPriority::media;
    const QString link = *linkId;
    // The predicate accepts the one named link only, and only while the test holds. If that link
    // is lost, the frame does not move to another one.
    co_await context_.mesh->sendDirect(wire.id, std::move(bytes),
                                       [link, both](const QString &id) { return id == link && both(); }, sender,
                                       kPhotoLifetime, wire, std::move(options));
}

bool SocialLinks::floorContactAllowed(const QString &peerId) const
{
    // The least a contact needs for a private link. The link's test asks it again, so withdrawn
    // consent or a new block ends a link already made.
    return !context_.closed() && context_.dependencies.login->communicationAllowed() &&
           context_.hasConversationConsent(peerId) && contacts_._contactPermitted(peerId) && !context_.blocked(peerId);
}

AsyncDetach SocialLinks::attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint)
{
    // One endpoint at a time. `this->` is needed because the parameter hides the method of the
    // same name.
    if (!endpoint || port_.disposing() || context_.closed() || this->endpoint()) {
        wendl::raise<wendl::StateError>("Profile endpoint unavailable");
    }
    const FeaturePorts::Detach detach = *features_->attach<FeatureKind::socialProfile>(endpoint);
    // Public links remember the generation they were made under, so raising it here ends those
    // made before this endpoint was attached.
    ++publicLinkGeneration_;
    return [weakLinks = weak_from_this(), detach, endpoint] {
        return detachSocialProfile(weakLinks, detach, endpoint);
    };
}

QCoro::Task<> SocialLinks::refreshSocialProfile()
{
    // Raised before the conditions are tested, so the revision moves even when nothing may be
    // announced now.
    ++profileRevision_;
    if (port_.disposing() || context_.closed() || !context_.dependencies.login->communicationAllowed()) {
        co_return;
    }
    co_await port_.announceProfile();
}

// Passes a received control on to the attached endpoint. A control that finds no endpoint is
// reported as dropped; a missing link or control is ignored without a report.
void SocialLinks::receive(std::shared_ptr<SocialProfileLink> link,
                          std::optional<wendl::ReceivedSocialProfileControl> control, ProfileAudience audience)
{
    const std::shared_ptr<SocialProfileEndpoint> attached = endpoint();
    if (control && !attached) {
        features_->dropUnattached(FeatureKind::socialProfile, context_.log());
        return;
    }
    if (link && control && attached) {
        attached->receive(link, *control, audience);
    }
}

bool SocialLinks::publicAllowed() const
{
    // Fetched once, so that the null test and the two questions about its state below concern the
    // same endpoint.
    const std::shared_ptr<SocialProfileEndpoint> attached = endpoint();
    const TransportLogin &login = *context_.dependencies.login;
    return !port_.disposing() && !context_.closed() && login.communicationAllowed() &&
           !contacts_.restrictedContacts() && login.discoverable() && attached && !attached->isClosed() &&
           attached->active();
}

// Makes a link over the contact's best route of the moment, or none. Permission comes first, then
// the route, then the check that the session belongs to the identity known for the contact. With
// `expectedSession` only that session will do, so that an answer can be tied to the session a
// control came from.
std::shared_ptr<SocialProfileLink> SocialLinks::privateLink(const QString &contactId, SessionPtr expectedSession) const
{
    const std::shared_ptr<SocialProfileEndpoint> endpoint = this->endpoint();
    if (port_.disposing() || !endpoint || endpoint->isClosed() || !endpoint->active() ||
        !floorContactAllowed(contactId)) {
        return nullptr;
    }
    // The route: the private mesh session when it is open, else the first local session.
    SessionPtr session;
    QString token;
    QString endpointId;
    const MeshNoiseRecord record = noise_.record(contactId);
    // The mesh wins unless the caller expects another session. If both a mesh and a local session
    // are open and the local one is expected, `mesh` is false and the loop below finds the local
    // one.
    const bool mesh = sessionOpen(record.session) && (!expectedSession || expectedSession == record.session);
    if (mesh) {
        session = record.session;
        token = record.token;
    } else {
        const QMap<QString, SessionPtr> &sessions = local_.sessions();
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
            const SessionPtr &candidate = it.value();
            if (candidate && candidate->peerProfile().id == contactId && sessionOpen(candidate) &&
                (!expectedSession || expectedSession == candidate)) {
                session = candidate;
                endpointId = it.key();
                break;
            }
        }
    }
    if (!session || !session->peerProfile().supportsSocialProfile || !sessionOpen(session)) {
        return nullptr;
    }
    std::shared_ptr<wendl::CommittedChannel> channel;
    if (!mesh) {
        // A local session counts only once it has a committed channel. The channel is remembered,
        // so the link's test notices if it is exchanged under the same session.
        channel = local_.committedChannel(endpointId);
        if (!channel) {
            return nullptr;
        }
    }
    const AccessRevision access = contacts_.findingAccessRevision(contactId);
    // The identity sending now. When it rotates, the link ends instead of going on under the new
    // one.
    const QString identityId = context_.discoveryIdentity->current().id();
    const QMap<QString, QString> known = contacts_.knownIdentities();
    const auto entry = known.constFind(contactId);
    // A contact with no known identity gets no link, since there is nothing to compare the
    // session's keys with.
    if (entry == known.cend()) {
        return nullptr;
    }
    const QString fingerprint = *entry;
    const wendl::PeerProfile &peer = session->peerProfile();
    // The id computed from the session's own keys has to equal the known fingerprint. A matching
    // peer id alone is not enough, because it does not prove whose keys are in use.
    if (!peer.identity || peer.id != contactId || wendl::MeshIdentity::publicId(*peer.identity) != fingerprint) {
        return nullptr;
    }
    std::optional<wendl::PeerProfile> wire;
    if (mesh) {
        // Over the mesh the contact is addressed by its current public profile; without one there
        // is no address to send to.
        wire = context_.discoveryIdentity->currentPublicProfile(contactId);
        if (!wire) {
            return nullptr;
        }
    }

    const std::weak_ptr<const SocialLinks> weak = weak_from_this();
    // Compares the state captured above with the state at the time of asking. Values are copied
    // and this object is held weakly, so the test may outlive both this call and the links.
    const Check current = sticky([weak, endpoint, contactId, access, fingerprint, session, identityId, mesh, token,
                                  endpointId, channel] {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        if (!self || self->port_.disposing() || self->context_.closed() || self->endpoint() != endpoint ||
            endpoint->isClosed() || !endpoint->active() || !self->floorContactAllowed(contactId) ||
            self->contacts_.findingAccessRevision(contactId) != access ||
            self->contacts_.knownFingerprint(contactId) != fingerprint || !sessionOpen(session) ||
            self->context_.discoveryIdentity->current().id() != identityId) {
            return false;
        }
        if (mesh) {
            const MeshNoiseRecord now = self->noise_.record(contactId);
            // A new Noise record ends the link even if its session is open, since either the
            // session or the token then differs.
            return now.session == session && now.token == token;
        }
        // QMap::value() gives an empty session for a vanished endpoint id, which then differs from
        // the captured one.
        return self->local_.sessions().value(endpointId) == session &&
               self->local_.committedChannel(endpointId) == channel;
    });
    // Asked once before the link is made, so a link is not handed out dead. It also covers what
    // the steps above did not test, such as the contact's fingerprint as seen through
    // knownFingerprint().
    if (!current()) {
        return nullptr;
    }
    // The key names what must stay the same for links to share a scope. On the local route the
    // token is empty. All values go into a single arg() call, so a percent sign inside one of them
    // is not taken for a marker.
    const QString key = QStringLiteral("private|%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(pointerText(endpoint.get()), access.account, QString::number(access.peerRevision),
                                 access.identityId, QString::number(access.accessGeneration),
                                 QString::number(access.verificationRevision), pointerText(session.data()), token,
                                 identityId);
    // No link id: profile controls go as transient packets. On the local route the sender does not
    // use this at all.
    const SealedRoute route{weak, session, token, identityId, wire.value_or(wendl::PeerProfile()), std::nullopt};
    // The same binding over the contact's route of now (a replacing session, say), never one made
    // under other permissions, identities or another endpoint.
    SocialProfileLink::Renew renew = [weak, endpoint, contactId, access, fingerprint, identityId] {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        if (!self || self->endpoint() != endpoint || self->contacts_.findingAccessRevision(contactId) != access ||
            self->contacts_.knownFingerprint(contactId) != fingerprint ||
            self->context_.discoveryIdentity->current().id() != identityId) {
            return std::shared_ptr<const SocialProfileLink>();
        }
        // Called without an expected session, so the new link may use another route than the old
        // one. It is null if the contact has no usable route now.
        return std::shared_ptr<const SocialProfileLink>(self->privateLink(contactId));
    };
    return std::make_shared<SocialProfileLink>(
        contactId, ProfileSurface::encryptedProfile, scopeFor(key), current,
        controlSender<SocialProfileRequestCancelled, wendl::SocialProfileControl>(
            current, mesh, session, route, wendl::TransmissionPriority::message),
        std::move(renew));
}

// Obtains a private link for a caller who can wait, opening a mesh session if need be. The
// permissions and the fingerprint are fixed before the wait; a change in between yields none
// instead of a link under new terms.
QCoro::Task<std::shared_ptr<SocialProfileLink>>
SocialLinks::preparePrivateLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId,
                                StillWanted stillWanted)
{
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    // Stays none for a contact whose identity is not known, and the check below then fails at
    // once, before any session is opened.
    const std::optional<QString> fingerprint =
        contacts_.hasKnownIdentity(peerId) ? std::optional<QString>(contacts_.knownFingerprint(peerId)) : std::nullopt;
    const std::weak_ptr<SocialLinks> weak = weak_from_this();
    const Check check = [weak, endpoint, peerId, access, fingerprint, stillWanted] {
        const std::shared_ptr<SocialLinks> self = weak.lock();
        if (!self || self->context_.closed() || self->port_.disposing() || !endpoint ||
            self->endpoint() != endpoint || endpoint->isClosed() || !endpoint->active() || !fingerprint ||
            self->contacts_.knownFingerprint(peerId) != *fingerprint ||
            self->contacts_.findingAccessRevision(peerId) != access ||
            !self->context_.hasConversationConsent(peerId) || !self->floorContactAllowed(peerId) ||
            !self->context_.dependencies.communityPolicy->showsProfile(peerId)) {
            return false;
        }
        // As in bothOf(), an empty `stillWanted` counts as no longer wanted.
        return socialTestHolds(stillWanted) && stillWanted;
    };
    if (!socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    const std::function<QCoro::Task<std::shared_ptr<SocialProfileLink>>()> prepare =
        [weak, peerId, check]() -> QCoro::Task<std::shared_ptr<SocialProfileLink>> {
        // Calls a static coroutine with copies, so the preparation does not depend on this
        // lambda's captures once it has started.
        return runPrivatePreparation(weak, peerId, check);
    };
    // The endpoint runs the preparation, and the function object stays in this coroutine's frame
    // until the result is there.
    co_return co_await endpoint->runPreparation(prepare);
}

QCoro::Task<std::shared_ptr<SocialProfileLink>>
SocialLinks::runPrivatePreparation(std::weak_ptr<SocialLinks> weak, QString peerId, Check check)
{
    const std::shared_ptr<SocialLinks> links = weak.lock();
    if (!links || !socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    // A usable route needs no new session. Only if there is none does the code below try to open
    // one over the mesh.
    if (std::shared_ptr<SocialProfileLink> link = links->privateLink(peerId)) {
        co_return link;
    }
    try {
        QCoro::Task<> opening = links->noise_._prepareMeshSend(peerId, false);
        co_await std::move(opening);
    } catch (...) {
        // No private mesh session could be opened: the link stays none.
    }
    // Opening may take a while, so the check is repeated. privateLink() would not notice
    // everything: it tests neither `stillWanted` nor whether the community policy shows the
    // profile.
    const std::shared_ptr<SocialLinks> self = weak.lock();
    if (!self || !socialTestHolds(check)) {
        co_return std::shared_ptr<SocialProfileLink>();
    }
    co_return self->privateLink(peerId);
}

// Makes a link to a peer who need not be a contact. `incoming` is given when the link answers
// something received, and is null when this side begins.
std::shared_ptr<SocialProfileLink> SocialLinks::publicLink(const wendl::PeerProfile &stranger,
                                                           const wendl::MeshPeer *incoming) const
{
    // The id has to be the one computed from the profile's own keys, so a profile cannot claim
    // another peer's id.
    if (!publicAllowed() || !stranger.identity || wendl::MeshIdentity::publicId(*stranger.identity) != stranger.id) {
        return nullptr;
    }
    if (incoming && !context_.mesh->receivedForCurrentIdentity(*incoming)) {
        return nullptr;
    }
    const std::shared_ptr<SocialProfileEndpoint> endpoint = this->endpoint();
    const QString identityId = context_.discoveryIdentity->current().id();
    const std::int64_t generation = context_.discoveryIdentity->generation();
    const std::int64_t publicGeneration = publicLinkGeneration_;
    const std::int64_t accessGeneration = contacts_.accessGeneration();
    // Copied, because the link's test outlives the caller's pointer.
    const std::optional<wendl::MeshPeer> received = incoming ? std::optional<wendl::MeshPeer>(*incoming) : std::nullopt;
    const std::weak_ptr<const SocialLinks> weak = weak_from_this();
    const QString alias = stranger.id;
    const Check current = sticky([weak, endpoint, identityId, generation, publicGeneration, accessGeneration, received,
                                  alias] {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        if (!self) {
            return false;
        }
        const TransportContext &context = self->context_;
        // Repeats the public conditions and compares the captured values. A change in any
        // contact's access raises the common generation and so ends public links too; they are
        // cheap to make again.
        return self->publicAllowed() && self->endpoint() == endpoint &&
               context.discoveryIdentity->current().id() == identityId &&
               context.discoveryIdentity->generation() == generation &&
               self->publicLinkGeneration_ == publicGeneration &&
               self->contacts_.accessGeneration() == accessGeneration &&
               !context.blocked(self->port_.areaAuthorId(alias)) &&
               (!received || context.mesh->receivedForCurrentIdentity(*received));
    });
    if (!current()) {
        return nullptr;
    }
    // `incoming` is not part of the key, so an answer and a link begun by this side share a scope
    // when the rest is equal.
    const QString key = QStringLiteral("public|%1|%2|%3|%4|%5|%6")
                            .arg(pointerText(endpoint.get()), identityId, QString::number(generation),
                                 QString::number(publicGeneration), QString::number(accessGeneration), alias);
    // Made without a renewal function, unlike the private link: whoever needs another public link
    // asks for it by alias or profile.
    return std::make_shared<SocialProfileLink>(
        alias, ProfileSurface::encryptedPublicProfile, scopeFor(key), current,
        [weak, current, identityId, stranger](wendl::SocialProfileControl control, std::function<bool()> stillValid) {
            const Check both = bothOf(current, std::move(stillValid));
            if (!both()) {
                throw SocialProfileRequestCancelled();
            }
            // Strangers get the public form unsealed: its audience is anyone nearby.
            return sendPublic(weak, identityId, stranger, control.encode(), both, std::nullopt);
        });
}

std::shared_ptr<SocialProfileLink> SocialLinks::publicLinkOf(const QString &alias) const
{
    // Uses the profile the mesh has for the alias now. An unknown alias or one without profile
    // support gives no link.
    const std::optional<wendl::PeerProfile> profile = context_.mesh->peerProfile(alias);
    if (!profile || !profile->supportsSocialProfile) {
        return nullptr;
    }
    return publicLink(*profile);
}

std::shared_ptr<ProfilePhotoLink> SocialLinks::photoLink(const QString &peerId, SessionPtr expectedSession,
                                                         std::shared_ptr<const wendl::MeshDirectIngress> incoming) const
{
    // The private profile link brings the contact's permissions and identity checks. Photo links
    // add a route of their own and die with it.
    const std::shared_ptr<SocialProfileLink> social = privateLink(peerId, expectedSession);
    if (!social || !endpoint()) {
        return nullptr;
    }
    const MeshNoiseRecord record = noise_.record(peerId);
    // The same choice of route as in privateLink(). The two have to agree, because the link's test
    // below also asks the social link, which watches the session it picked itself.
    const bool mesh = sessionOpen(record.session) && (!expectedSession || expectedSession == record.session);
    SessionPtr session = mesh ? record.session : SessionPtr();
    if (!mesh) {
        const QMap<QString, SessionPtr> &sessions = local_.sessions();
        for (const SessionPtr &candidate : sessions) {
            if (candidate && candidate->peerProfile().id == peerId && sessionOpen(candidate) &&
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
        wire = context_.discoveryIdentity->currentPublicProfile(peerId);
        if (!wire) {
            return nullptr;
        }
        // The send checks its currency on every write, which only a guarded writer does.
        wendl::MeshDirectEgressOptions options;
        options.requireGuardedWriter = true;
        if (incoming) {
            // An answer must leave on the direct link its request came in on, so that link has to
            // be the router's own still.
            if (!ingressOwnedNow(*context_.mesh, incoming)) {
                return nullptr;
            }
            options.linkId = ingressLinkOf(incoming);
        }
        egress = context_.mesh->directEgress(wire->id, options);
        // Without a guarded direct link there is no photo link. A local session is not tried
        // instead, since the mesh route has already been chosen.
        if (!egress) {
            return nullptr;
        }
    }
    const QString identityId = context_.discoveryIdentity->current().id();
    const std::weak_ptr<const SocialLinks> weak = weak_from_this();
    // Holds the social link, and with it the scope that the photo link shares.
    const Check socialCurrent = [social] { return social->current(); };
    const Check current = sticky([weak, socialCurrent, egress, incoming] {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        if (!self || !socialCurrent()) {
            return false;
        }
        // On the local route there is no egress and this step is passed over. Otherwise the router
        // must still own it and it must be current.
        if (egress && (!self->context_.mesh->ownsDirectEgress(*egress) || !egress->current())) {
            return false;
        }
        // Asked whenever an ingress was given, whichever route was chosen.
        return !incoming || ingressOwnedNow(*self->context_.mesh, incoming);
    });
    if (!current()) {
        return nullptr;
    }
    // The link id is what makes sendFromIdentity() use the direct path; profile controls leave it
    // empty.
    const SealedRoute route{weak, session, record.token, identityId, wire.value_or(wendl::PeerProfile()),
                            egress ? std::optional<QString>(egress->linkId()) : std::nullopt};
    // Renewed with the private social link it rests on.
    ProfilePhotoLink::Renew renew = [weak, social, peerId]() -> std::shared_ptr<const ProfilePhotoLink> {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        // Renewal rests on the social link: if that cannot be renewed, the permissions or
        // identities have changed. The new photo link is then made without an expected session or
        // ingress, so it may take another route.
        if (!self || !social->renewed()) {
            return nullptr;
        }
        return self->photoLink(peerId);
    };
    return std::make_shared<ProfilePhotoLink>(
        peerId, social->scope(), ProfilePhotoPurpose::consentedContact, nullptr, current,
        // Photo data to a contact over the mesh goes only over a direct link, never across hops.
        controlSender<ProfilePhotoCancelled, wendl::ProfilePhotoControl>(current, mesh, session, route,
                                                                         wendl::TransmissionPriority::media),
        std::move(renew));
}

// The photo link to a stranger. It needs a public profile link, public photos switched on and a
// guarded direct link, and it also ends when the photo source is exchanged.
std::shared_ptr<ProfilePhotoLink> SocialLinks::publicPhotoLink(const wendl::PeerProfile &stranger,
                                                               const wendl::MeshPeer *incoming) const
{
    const std::shared_ptr<SocialProfileEndpoint> endpoint = this->endpoint();
    const std::shared_ptr<SocialProfileLink> social = publicLink(stranger, incoming);
    if (!social || !endpoint || !endpoint->publicPhotosEnabled()) {
        return nullptr;
    }
    std::shared_ptr<const wendl::MeshDirectIngress> ingress;
    wendl::MeshDirectEgressOptions options;
    options.requireGuardedWriter = true;
    if (incoming) {
        ingress = incoming->directIngress;
        // An incoming message that carries no direct ingress gets no photo link, because there is
        // no direct link to answer on.
        if (!ingress || !ingressOwnedNow(*context_.mesh, ingress)) {
            return nullptr;
        }
        options.linkId = ingressLinkOf(ingress);
    }
    const std::optional<wendl::MeshDirectEgress> egress = context_.mesh->directEgress(stranger.id, options);
    if (!egress) {
        return nullptr;
    }
    // Compared by pointer in the test below. A link therefore serves the one source it was made
    // for and does not pass on to the next.
    const std::shared_ptr<const void> source = endpoint->publicPhotoSource();
    const QString identityId = context_.discoveryIdentity->current().id();
    const std::weak_ptr<const SocialLinks> weak = weak_from_this();
    // Holds the social link and the source, so neither address in the key below can be given to
    // another object while this test exists.
    const Check current = sticky([weak, social, endpoint, source, egress, ingress] {
        const std::shared_ptr<const SocialLinks> self = weak.lock();
        return self && social->current() && endpoint->publicPhotosEnabled() &&
               endpoint->publicPhotoSource() == source && self->context_.mesh->ownsDirectEgress(*egress) &&
               egress->current() && (!ingress || ingressOwnedNow(*self->context_.mesh, ingress));
    });
    if (!current()) {
        return nullptr;
    }
    // A new source, another direct link or a new social scope each gives a different key and so a
    // separate scope.
    const QString key = QStringLiteral("publicPhoto|%1|%2|%3")
                            .arg(pointerText(source.get()), egress->linkId(), pointerText(social->scope().get()));
    auto link = std::make_shared<ProfilePhotoLink>(
        stranger.id, scopeFor(key), ProfilePhotoPurpose::publicProfile, nullptr, current,
        [weak, current, identityId, stranger, linkId = egress->linkId()](wendl::ProfilePhotoControl control,
                                                                         std::function<bool()> stillValid) {
            const Check both = bothOf(current, std::move(stillValid));
            if (!both()) {
                throw ProfilePhotoCancelled();
            }
            // Wrapped in the public form of the control and sent unsealed, on the one direct link
            // fixed when this link was made.
            return sendPublic(weak, identityId, stranger, wendl::PublicProfilePhotoControl(control).encode(), both,
                              linkId);
        });
    // The table holds the links weakly, so dead entries are swept out before a new one goes in.
    for (auto it = publicPhotoLinks_.begin(); it != publicPhotoLinks_.end();) {
        it = it.value().expired() ? publicPhotoLinks_.erase(it) : std::next(it);
    }
    // Registered by address, which lets ownsPublicProfilePhotoLink() tell links made here from
    // others.
    publicPhotoLinks_.insert(link.get(), link);
    return link;
}

std::shared_ptr<ProfilePhotoLink> SocialLinks::publicPhotoLinkOf(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> profile = context_.mesh->peerProfile(alias);
    if (!profile || !profile->supportsSocialProfile) {
        return nullptr;
    }
    return publicPhotoLink(*profile);
}

bool SocialLinks::ownsPublicProfilePhotoLink(const std::shared_ptr<ProfilePhotoLink> &link) const
{
    if (!link) {
        return false;
    }
    // The pointer given is only a key; the stored weak pointer decides. If a link has died and
    // another object took its address, lock() gives null and the answer is false. Links from
    // photoLink() are not in the table and are refused as well.
    const std::shared_ptr<const ProfilePhotoLink> made = publicPhotoLinks_.value(link.get()).lock();
    return made == link && link->purpose() == ProfilePhotoPurpose::publicProfile && link->current();
}

bool SocialLinks::ownsPublicProfilePhotoLink(const ProfilePhotoLink &link) const
{
    const std::shared_ptr<const ProfilePhotoLink> made = publicPhotoLinks_.value(&link).lock();
    // The same test for callers that have only a reference. Here the address is compared, not the
    // ownership.
    return made.get() == &link && link.purpose() == ProfilePhotoPurpose::publicProfile && link.current();
}

} // namespace wendloper

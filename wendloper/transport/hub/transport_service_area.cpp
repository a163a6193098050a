// The public area port: publication gates, the area history the screens show, flags, audience,
// private replies, blocking, erasure and the area voice gates.

#include "transport/hub/transport_service.h"

#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/wire/endpoint_id.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/reactive_effect.h"

#include "core/errors.h"

#include <QProperty>

#include <algorithm>

namespace wendloper {

namespace {

constexpr qsizetype kMaxAreaPosts = 128;

const CommunityPolicyService *policyOf(const TransportServiceState &s)
{
    return s._dependencies.communityPolicy;
}

bool contentHidden(const TransportServiceState &s, const QString &contentId)
{
    const CommunityPolicyService *policy = policyOf(s);
    return policy && policy->isHidden(contentId);
}

bool noticeAcknowledged(const TransportServiceState &s)
{
    const CommunityPolicyService *policy = policyOf(s);
    return policy && policy->publicNoticeAcknowledged();
}

bool endpointEnabled(const std::shared_ptr<AreaVoiceEndpoint> &endpoint)
{
    return endpoint && endpoint->enabled && endpoint->enabled();
}

std::optional<wendl::AreaPost> postWithId(const QList<wendl::AreaPost> &posts, const QString &id)
{
    for (const wendl::AreaPost &post : posts) {
        if (post.id() == id) {
            return post;
        }
    }
    return std::nullopt;
}

} // namespace

bool TransportService::_areaAuthorMuted(const QString &alias, const QString &author) const
{
    const CommunityPolicyService *policy = policyOf(*state_);
    if (!policy) {
        return false;
    }
    const QStringList muted = policy->mutedAuthorIds();
    return muted.contains(alias) || muted.contains(author);
}

QString TransportService::areaAuthorId(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> contact = resolveDiscovery(alias);
    return contact ? contact->id : alias;
}

bool TransportService::isOwnAreaPost(const wendl::AreaPost &post) const
{
    return stack_->discoveryIdentity()->owns(post.profile().id);
}

QString TransportService::publicSosAlias() const
{
    return _meshRouter().identity().id();
}

QCoro::Task<wendl::AreaPost> TransportService::publishArea(QString text, std::optional<int> express,
                                                           wendl::AreaReach reach, AreaPublishOptions options)
{
    const TransportLogin &login = *state_->_dependencies.login;
    if (!login.communicationAllowed() || restrictedContacts() || !login.discoverable()) {
        wendl::raise<wendl::StateError>("Public posting unavailable");
    }
    wendl::MeshPublishOptions publish;
    publish.aid = std::move(options.aid);
    if (express) {
        publish.express = *express;
    }
    publish.reach = reach;
    co_return co_await _meshRouter().publish(std::move(text), options.alert, std::move(publish));
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaUpdate(QString postId, QString text,
                                                                 wendl::AuthorUpdateStatus status,
                                                                 std::optional<QString> id)
{
    const TransportLogin &login = *state_->_dependencies.login;
    const std::optional<wendl::AreaPost> original = postWithId(state_->areaPosts.value(), postId);
    bool refused = closed() || !login.communicationAllowed() || !original || !isOwnAreaPost(*original);
    if (!refused && status == wendl::AuthorUpdateStatus::info) {
        refused = restrictedContacts() || (!original->sos() && !login.discoverable());
    }
    if (refused) {
        wendl::raise<wendl::StateError>("Public update unavailable");
    }
    co_return co_await _meshRouter().publishUpdate(std::move(postId), std::move(text), std::move(id), status);
}

QCoro::Task<wendl::AreaPost> TransportService::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                          QString sosId, QString authorName,
                                                          wendl::SharedLocation location)
{
    return publishSos(std::move(text), std::move(sosAlias), createdAt, std::move(sosId), std::move(authorName),
                      std::optional<wendl::SharedLocation>(std::move(location)));
}

QCoro::Task<wendl::AreaPost> TransportService::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                          QString sosId, QString authorName,
                                                          std::optional<wendl::SharedLocation> location)
{
    // Neither the contact restriction nor discoverability holds an SOS back.
    if (closed() || !stack_->meshStarted() || !state_->_dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>(kEmergencyPostingUnavailable);
    }
    wendl::MeshPublishOptions publish;
    publish.sos = true;
    publish.point = std::move(location);
    publish.sosId = std::move(sosId);
    publish.sosAlias = std::move(sosAlias);
    publish.sosName = std::move(authorName);
    publish.sosCreated = createdAt;
    co_return co_await _meshRouter().publish(std::move(text), true, std::move(publish));
}

QList<wendl::AreaPost> TransportService::visibleAreaPosts() const
{
    const TransportServiceState &s = *state_;
    const wendl::Timestamp now = areaNow();
    const bool restricted = restrictedContacts();
    QList<wendl::AreaPost> visible;
    for (const wendl::AreaPost &post : s.areaPosts.value()) {
        const QString &alias = post.profile().id;
        const QString author = areaAuthorId(alias);
        if (post.localDeadline() > now && (!restricted || post.alert()) && !_blocked(author) &&
            !_areaAuthorMuted(alias, author)) {
            visible.append(post);
        }
    }
    return visible;
}

QCoro::Task<> TransportService::_receiveArea(wendl::AreaPost post, bool notify)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || !s->_dependencies.login->communicationAllowed() || _blocked(areaAuthorId(post.profile().id))) {
        co_return;
    }
    const wendl::Timestamp now = areaNow();
    QList<wendl::AreaPost> posts = s->areaPosts.value();
    posts.removeIf([now](const wendl::AreaPost &held) { return !(held.localDeadline() > now); });

    const auto held = std::find_if(posts.begin(), posts.end(),
                                   [&post](const wendl::AreaPost &entry) { return entry.id() == post.id(); });
    const bool fresh = held == posts.end();
    if (fresh) {
        posts.append(post);
    } else {
        *held = post;
    }
    s->areaPosts = posts;
    if (fresh && notify && post.voice()) {
        s->_newAreaVoicePosts.add(post);
    }

    const bool own = isOwnAreaPost(post);
    if (own) {
        QStringList ids{post.id()};
        for (const wendl::AreaPost &update : post.updates()) {
            ids.append(update.id());
        }
        for (const QString &id : ids) {
            const int accepted = _meshRouter().publicAcceptedCount(id);
            if (accepted > 0) {
                QMap<QString, int> custody = s->_areaCustody.value();
                custody.insert(id, accepted);
                s->_areaCustody = custody;
            }
        }
    }

    while (s->areaPosts.value().size() > kMaxAreaPosts) {
        QList<wendl::AreaPost> trimmed = s->areaPosts.value();
        const auto ordinary = std::find_if(trimmed.begin(), trimmed.end(),
                                           [](const wendl::AreaPost &entry) { return !entry.alert(); });
        trimmed.erase(ordinary != trimmed.end() ? ordinary : trimmed.begin());
        s->areaPosts = trimmed;
    }

    if (!post.alert() || !stack_->meshStarted() || own || !s->_dependencies.onAreaAlert) {
        co_return;
    }
    // An ended alert always goes to the controller, which withdraws its notice.
    bool raise = post.ended();
    if (!raise && fresh && notify && !contentHidden(*s, post.id())) {
        raise = postWithId(visibleAreaPosts(), post.id()).has_value();
    }
    if (raise) {
        try {
            s->_dependencies.onAreaAlert(post);
        } catch (const std::exception &) {
            // The notice is lost; the post stays listed.
        }
    }
}

bool TransportService::isAreaFlagged(const wendl::AreaPost &post) const
{
    const TransportServiceState &s = *state_;
    (void)s._meshRevision.value();
    const wendl::Timestamp now = areaNow();
    std::vector<wendl::AreaFlag> candidates;
    bool tunnelled = false;
    for (const wendl::AreaFlag &flag : s.areaFlags.value()) {
        if (_blocked(areaAuthorId(flag.flagger.id))) {
            continue;
        }
        tunnelled = tunnelled || (flag.flaggedPost == post.id() && flag.localDeadline > now &&
                                  EndpointId::is(flag.source, EndpointKind::bitchat));
        candidates.push_back(flag);
    }
    QSet<QString> links = _meshRouter().activeLinkIds();
    if (tunnelled) {
        links.unite(tunnel_->flagSources());
    }
    return s._areaFlagPolicy.flagged(post.id(), candidates, links, now, [this](const wendl::PeerProfile &flagger) {
        const std::optional<wendl::PeerProfile> contact = resolveDiscovery(flagger.id);
        return contact && hasVerifiedIdentity(contact->id);
    });
}

QCoro::Task<> TransportService::flagArea(QString postId)
{
    if (state_->_dependencies.login->communicationAllowed()) {
        co_await _meshRouter().flagPublic(std::move(postId));
    }
}

int TransportService::estimatedAreaAudience(wendl::AreaReach reach) const
{
    (void)state_->_meshRevision.value();
    return _meshRouter().estimatedAudience(reach);
}

namespace {

// Whether a pairing key (an alias) names the post's author: the alias itself, or an alias that
// resolves to the same contact.
bool namesAuthor(const TransportService &service, const QString &key, const QString &alias, const QString &author)
{
    return key == alias || (author != alias && service.areaAuthorId(key) == author);
}

} // namespace

bool TransportService::canReplyToAreaPost(const wendl::AreaPost &post) const
{
    if (!state_->_dependencies.login->communicationAllowed() || restrictedContacts() || !post.aid() ||
        post.ended() || isOwnAreaPost(post)) {
        return false;
    }
    const std::optional<wendl::AreaPost> shown = postWithId(visibleAreaPosts(), post.id());
    return shown && !shown->ended() && !contentHidden(*state_, post.id()) &&
           canRequestPeer(areaAuthorId(post.profile().id));
}

std::optional<PeerConnectionRequest> TransportService::areaReplyRequest(const wendl::AreaPost &post) const
{
    const QString &alias = post.profile().id;
    const QString author = areaAuthorId(alias);
    const QHash<QString, PeerConnectionRequest> &requests = pairing_->requestsByPeer();
    for (auto entry = requests.cbegin(); entry != requests.cend(); ++entry) {
        if (!entry.value().requiresCodeComparison() && namesAuthor(*this, entry.key(), alias, author)) {
            return entry.value();
        }
    }
    return std::nullopt;
}

bool TransportService::areaReplyPending(const wendl::AreaPost &post) const
{
    (void)pairing_->pairingRevision();
    const QString &alias = post.profile().id;
    const QString author = areaAuthorId(alias);
    const QMap<QString, SessionPtr> &sessions = pairing_->pairingSessions();
    for (auto session = sessions.cbegin(); session != sessions.cend(); ++session) {
        if (namesAuthor(*this, session.key(), alias, author)) {
            return true;
        }
    }
    const QSet<QString> &invited = pairing_->invitedPeers();
    return std::any_of(invited.cbegin(), invited.cend(),
                       [&](const QString &peer) { return namesAuthor(*this, peer, alias, author); });
}

QCoro::Task<bool> TransportService::requestAreaReply(wendl::AreaPost post)
{
    if (!canReplyToAreaPost(post) || areaReplyPending(post)) {
        co_return false;
    }
    const QString &alias = post.profile().id;
    const QString author = areaAuthorId(alias);
    const wendl::MeshRouter &router = _meshRouter();
    for (const wendl::MeshPeer &peer : router.peers()) {
        if (namesAuthor(*this, peer.id(), alias, author) && router.hasRoute(peer.id())) {
            co_return co_await requestMeshPeer(peer.id(), MeshPeerRequest{});
        }
    }
    co_return false;
}

std::optional<QString> TransportService::areaConversationId(const wendl::AreaPost &post) const
{
    (void)pairing_->pairingRevision();
    const QString &alias = post.profile().id;
    const QString author = areaAuthorId(alias);
    if (author != alias && hasConversationConsent(author)) {
        return author;
    }
    return std::nullopt;
}

QCoro::Task<> TransportService::blockAreaAuthor(QString alias)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString author = areaAuthorId(alias);
    co_await s->_dependencies.blacklist->add(alias);
    if (author != alias) {
        co_await s->_dependencies.blacklist->add(author);
        co_await resetPairing(author);
    }
    QList<wendl::AreaPost> posts = s->areaPosts.value();
    if (posts.removeIf([&alias](const wendl::AreaPost &post) { return post.profile().id == alias; }) > 0) {
        s->areaPosts = posts;
    }
}

QCoro::Task<> TransportService::clearAreaHistory()
{
    std::shared_ptr<TransportServiceState> s = state_;
    AreaVoiceEndpoint::Step erase = [s]() -> QCoro::Task<> {
        if (s->stack().mesh().isSet() && !s->stack().mesh()->isDisposed()) {
            co_await s->stack().mesh()->clearPublicHistory();
        }
        s->areaPosts = QList<wendl::AreaPost>();
        s->_areaCustody = QMap<QString, int>();
    };
    const std::shared_ptr<AreaVoiceEndpoint> endpoint = s->areaVoiceEndpoint();
    if (endpoint && endpoint->guardedRun) {
        co_await endpoint->guardedRun(std::move(erase));
    } else {
        co_await erase();
    }
}

bool TransportService::areaVoicePermitted() const
{
    return !closed() && state_->_dependencies.login->communicationAllowed() && !restrictedContacts();
}

bool TransportService::canPublishAreaVoice() const
{
    return areaVoicePermitted() && state_->_dependencies.login->discoverable() && noticeAcknowledged(*state_);
}

void TransportService::followAreaVoiceGates(ReactiveEffect &effect)
{
    const TransportDependencies &d = state_->_dependencies;
    effect.follow(d.login->bindableCommunicationAllowed());
    effect.follow(d.login->bindableDiscoverable());
    if (d.contactAccess) {
        effect.follow(d.contactAccess->bindableRestricted());
    }
    if (d.communityPolicy) {
        effect.follow(d.communityPolicy->bindablePublicNoticeAcknowledged());
    }
    effect.follow(bindableAreaPosts());
}

bool TransportService::mayUseAreaVoice(const wendl::AreaPost &post) const
{
    if (!areaVoicePermitted() || post.ended() || !(post.localDeadline() > areaNow())) {
        return false;
    }
    const QString &alias = post.profile().id;
    const QString author = areaAuthorId(alias);
    return !_blocked(author) && !contentHidden(*state_, post.id()) && !_areaAuthorMuted(alias, author);
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaVoiceOnce(
    QString voiceId, QString text, wendl::AreaVoiceDescriptor descriptor,
    std::function<QCoro::Task<>(QString, QString)> retain, std::function<bool()> purpose)
{
    if (!canPublishAreaVoice() || !endpointEnabled(state_->areaVoiceEndpoint()) || !purpose || !purpose()) {
        wendl::raise<wendl::StateError>("Public voice publication unavailable");
    }
    const std::weak_ptr<TransportServiceState> weak = state_;
    std::function<bool()> current = [this, weak, purpose] {
        return !weak.expired() && canPublishAreaVoice() && purpose();
    };
    co_return co_await _meshRouter().publishVoiceOnce(std::move(voiceId), std::move(text), std::move(current),
                                                      std::move(retain), std::move(descriptor));
}

namespace {

// Whether the node takes area voice, re-evaluated whenever a property it reads changes.
struct AreaVoiceEffect {
    QProperty<bool> value;
    QPropertyNotifier notifier;
    std::optional<bool> last;
};

} // namespace

Detach TransportService::attachAreaVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint)
{
    TransportServiceState &s = *state_;
    if (closed() || s.areaVoiceEndpoint() || !endpoint) {
        wendl::raise<wendl::StateError>("Public voice already attached");
    }
    const std::weak_ptr<TransportStack> weak = stack_;
    // The announcement tells peers whether this node takes area voice.
    auto announce = [this, weak] {
        const std::shared_ptr<TransportStack> held = weak.lock();
        if (!held || closed() || !held->mesh().isSet() || held->mesh()->isDisposed()) {
            return;
        }
        wendl::Future<void> announcing = wendl::share(held->mesh()->announce());
        announcing.whenSettled([](const wendl::Future<void> &) {}); // a failed announcement is ignored
    };
    auto effect = std::make_shared<AreaVoiceEffect>();
    // The effect goes with the endpoint, by its detach or at shutdown.
    const std::optional<FeaturePorts::Detach> detach =
        s._features->attach<FeatureKind::areaVoice>(endpoint, [effect]() mutable {
            effect->notifier = QPropertyNotifier();
            effect->value.takeBinding();
            effect.reset();
        });
    const std::weak_ptr<AreaVoiceEffect> weakEffect = effect;
    auto evaluate = [weakEffect, announce] {
        const std::shared_ptr<AreaVoiceEffect> held = weakEffect.lock();
        if (!held) {
            return;
        }
        const bool value = held->value.value();
        if (held->last != value) {
            held->last = value;
            announce();
        }
    };
    effect->value.setBinding([this, endpoint] { return endpointEnabled(endpoint) && areaVoicePermitted(); });
    effect->notifier = effect->value.addNotifier(evaluate);
    evaluate(); // the first evaluation counts as a change
    return [detach = *detach] { detach(); };
}

BroadcastStream<wendl::AreaPost> &TransportService::newAreaVoicePosts()
{
    return state_->_newAreaVoicePosts;
}

std::vector<wendl::AreaVoiceLink> TransportService::areaVoiceLinks() const
{
    return _meshRouter().areaVoiceLinks();
}

void TransportService::onCustody(const QString &id, const std::optional<QString> &reference, int count)
{
    if (closed() || reference) {
        return;
    }
    const QList<wendl::AreaPost> posts = state_->areaPosts.value();
    QSet<QString> current;
    for (const wendl::AreaPost &post : posts) {
        current.insert(post.id());
        for (const wendl::AreaPost &update : post.updates()) {
            current.insert(update.id());
        }
    }
    if (!current.contains(id)) {
        return;
    }
    QMap<QString, int> custody = state_->_areaCustody.value();
    for (auto entry = custody.begin(); entry != custody.end();) {
        entry = current.contains(entry.key()) ? std::next(entry) : custody.erase(entry);
    }
    custody.insert(id, count);
    state_->_areaCustody = custody;
}

} // namespace wendloper

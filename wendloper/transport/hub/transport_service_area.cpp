// The public area port: the board's posts and flags, private replies and the area voice gates.

#include "transport/hub/transport_service.h"

#include "transport/area/area_board.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/core/reactive_effect.h"

#include "core/errors.h"

#include <QProperty>

#include <algorithm>

namespace wendloper {

namespace {

bool contentHidden(const TransportServiceState &s, const QString &contentId)
{
    const CommunityPolicyService *policy = s._dependencies.communityPolicy;
    return policy && policy->isHidden(contentId);
}

bool noticeAcknowledged(const TransportServiceState &s)
{
    const CommunityPolicyService *policy = s._dependencies.communityPolicy;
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

class TransportService::ServiceAreaPort final : public AreaBoardPort {
public:
    ServiceAreaPort(TransportService &service, TransportServiceState &state) : service_(service), state_(state) {}

    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }
    bool verifiedContact(const QString &alias) const override
    {
        const std::optional<wendl::PeerProfile> contact = service_.resolveDiscovery(alias);
        return contact && service_.hasVerifiedIdentity(contact->id);
    }
    bool meshStarted() const override { return service_.stack_->meshStarted(); }
    std::int64_t meshRevision() const override { return state_._meshRevision.value(); }
    QSet<QString> tunnelFlagSources() const override { return service_.tunnel_->flagSources(); }
    QCoro::Task<> resetPairing(QString peerId) override { return service_.resetPairing(std::move(peerId)); }
    void voicePostArrived(const wendl::AreaPost &post) override { state_._newAreaVoicePosts.add(post); }

private:
    TransportService &service_;
    TransportServiceState &state_;
};

void TransportService::makeAreaBoard()
{
    areaPort_ = std::make_unique<ServiceAreaPort>(*this, *state_);
    area_ = std::make_shared<AreaBoard>(makeContext(), *areaPort_, *contacts_, state_->_features, kAreaFlagMinimum,
                                        kAreaFlagRatio);
}

bool TransportService::_areaAuthorMuted(const QString &alias, const QString &author) const
{
    return area_->authorMuted(alias, author);
}

QString TransportService::areaAuthorId(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> contact = resolveDiscovery(alias);
    return contact ? contact->id : alias;
}

bool TransportService::isOwnAreaPost(const wendl::AreaPost &post) const
{
    return area_->isOwnPost(post);
}

QString TransportService::publicSosAlias() const
{
    return _meshRouter().identity().id();
}

QCoro::Task<wendl::AreaPost> TransportService::publishArea(QString text, std::optional<int> express,
                                                           wendl::AreaReach reach, AreaPublishOptions options)
{
    return area_->publish(std::move(text), express, reach, std::move(options));
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaUpdate(QString postId, QString text,
                                                                 wendl::AuthorUpdateStatus status,
                                                                 std::optional<QString> id)
{
    return area_->publishUpdate(std::move(postId), std::move(text), status, std::move(id));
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
    return area_->publishSos(std::move(text), std::move(sosAlias), createdAt, std::move(sosId), std::move(authorName),
                             std::move(location));
}

QList<wendl::AreaPost> TransportService::visibleAreaPosts() const
{
    return area_->visiblePosts();
}

bool TransportService::isAreaFlagged(const wendl::AreaPost &post) const
{
    return area_->isFlagged(post);
}

QCoro::Task<> TransportService::flagArea(QString postId)
{
    return area_->flag(std::move(postId));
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
    return area_->blockAuthor(std::move(alias));
}

QCoro::Task<> TransportService::clearAreaHistory()
{
    return area_->clearHistory();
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

} // namespace wendloper

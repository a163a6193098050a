// The public area port: forwards to the area board; private replies to a post's author.

#include "transport/hub/transport_service.h"

#include "transport/area/area_board.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/features/feature_ports.h"
#include "transport/pairing/pairing_broker.h"

#include "service/account/community_policy_service.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

namespace {

// The flag rule: at least this many sources, and at least this share of the eligible ones.
constexpr int kAreaFlagMinimum = 3;
constexpr double kAreaFlagRatio = 0.3;

bool contentHidden(const TransportDependencies &dependencies, const QString &contentId)
{
    const CommunityPolicyService *policy = dependencies.communityPolicy;
    return policy && policy->isHidden(contentId);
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
    explicit ServiceAreaPort(TransportService &service) : service_(service) {}

    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }
    bool verifiedContact(const QString &alias) const override
    {
        const std::optional<wendl::PeerProfile> contact = service_.resolveDiscovery(alias);
        return contact && service_.hasVerifiedIdentity(contact->id);
    }
    bool meshStarted() const override { return service_.stack_->meshStarted(); }
    std::int64_t meshRevision() const override { return service_.stack_->meshRevision(); }
    QSet<QString> tunnelFlagSources() const override { return service_.tunnel_->flagSources(); }
    QCoro::Task<> resetPairing(QString peerId) override { return service_.resetPairing(std::move(peerId)); }
    wendl::PeerProfile publicProfile() const override { return service_._publicProfile(); }

private:
    TransportService &service_;
};

void TransportService::makeAreaBoard()
{
    areaPort_ = std::make_unique<ServiceAreaPort>(*this);
    area_ = std::make_shared<AreaBoard>(makeContext(), *areaPort_, *contacts_, features_, kAreaFlagMinimum,
                                        kAreaFlagRatio);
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
    return area_->publishSos(std::move(text), std::move(sosAlias), createdAt, std::move(sosId), std::move(authorName),
                             std::optional<wendl::SharedLocation>(std::move(location)));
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
    (void)stack_->meshRevision();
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
    if (!stack_->dependencies().login->communicationAllowed() || restrictedContacts() || !post.aid() ||
        post.ended() || isOwnAreaPost(post)) {
        return false;
    }
    const std::optional<wendl::AreaPost> shown = postWithId(visibleAreaPosts(), post.id());
    return shown && !shown->ended() && !contentHidden(stack_->dependencies(), post.id()) &&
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
    return area_->voicePermitted();
}

bool TransportService::canPublishAreaVoice() const
{
    return area_->canPublishVoice();
}

void TransportService::followAreaVoiceGates(ReactiveEffect &effect)
{
    area_->followVoiceGates(effect);
}

bool TransportService::mayUseAreaVoice(const wendl::AreaPost &post) const
{
    return area_->mayUseVoice(post);
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaVoiceOnce(
    QString voiceId, QString text, wendl::AreaVoiceDescriptor descriptor,
    std::function<QCoro::Task<>(QString, QString)> retain, std::function<bool()> purpose)
{
    return area_->publishVoiceOnce(std::move(voiceId), std::move(text), std::move(descriptor), std::move(retain),
                                   std::move(purpose));
}

Detach TransportService::attachAreaVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint)
{
    return area_->attachVoice(std::move(endpoint));
}

BroadcastStream<wendl::AreaPost> &TransportService::newAreaVoicePosts()
{
    return area_->newVoicePosts();
}

std::vector<wendl::AreaVoiceLink> TransportService::areaVoiceLinks() const
{
    return area_->voiceLinks();
}

TalkieFloorPort TransportService::publicTalkieFloor()
{
    return area_->publicFloor();
}

} // namespace wendloper

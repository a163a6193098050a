// The public area port, as it answers while public posting is not part of the build.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

namespace wendloper {

bool TransportService::isOwnAreaPost(const wendl::AreaPost &) const
{
    return false;
}

QString TransportService::publicSosAlias() const
{
    return _meshRouter().identity().id();
}

QCoro::Task<wendl::AreaPost> TransportService::publishArea(QString, std::optional<int>, wendl::AreaReach,
                                                           AreaPublishOptions)
{
    return refusedTask<wendl::AreaPost>(QStringLiteral("Public posting unavailable"));
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaUpdate(QString, QString, wendl::AuthorUpdateStatus,
                                                                 std::optional<QString>)
{
    return refusedTask<wendl::AreaPost>(QStringLiteral("Public update unavailable"));
}

QCoro::Task<wendl::AreaPost> TransportService::publishSos(QString, QString, wendl::Timestamp, QString, QString,
                                                          wendl::SharedLocation)
{
    return refusedTask<wendl::AreaPost>(QStringLiteral("Emergency posting unavailable"));
}

QList<wendl::AreaPost> TransportService::visibleAreaPosts() const
{
    return {};
}

bool TransportService::isAreaFlagged(const wendl::AreaPost &) const
{
    return false;
}

QCoro::Task<> TransportService::flagArea(QString)
{
    co_return;
}

int TransportService::estimatedAreaAudience(wendl::AreaReach) const
{
    return 0;
}

bool TransportService::canReplyToAreaPost(const wendl::AreaPost &) const
{
    return false;
}

std::optional<PeerConnectionRequest> TransportService::areaReplyRequest(const wendl::AreaPost &) const
{
    return std::nullopt;
}

bool TransportService::areaReplyPending(const wendl::AreaPost &) const
{
    return false;
}

QCoro::Task<bool> TransportService::requestAreaReply(wendl::AreaPost)
{
    co_return false;
}

std::optional<QString> TransportService::areaConversationId(const wendl::AreaPost &) const
{
    return std::nullopt;
}

QCoro::Task<> TransportService::blockAreaAuthor(QString)
{
    co_return;
}

bool TransportService::canPublishAreaVoice() const
{
    return false;
}

bool TransportService::mayUseAreaVoice(const wendl::AreaPost &) const
{
    return false;
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaVoiceOnce(QString, QString, wendl::AreaVoiceDescriptor,
                                                                    std::function<QCoro::Task<>(QString, QString)>,
                                                                    std::function<bool()>)
{
    return refusedTask<wendl::AreaPost>(QStringLiteral("Public voice publication unavailable"));
}

Detach TransportService::attachAreaVoice(std::shared_ptr<AreaVoiceEndpoint>)
{
    wendl::raise<wendl::StateError>("Public voice already attached");
}

BroadcastStream<wendl::AreaPost> &TransportService::newAreaVoicePosts()
{
    return state_->_newAreaVoicePosts;
}

QList<std::shared_ptr<AreaVoiceLink>> TransportService::areaVoiceLinks() const
{
    return {};
}

} // namespace wendloper

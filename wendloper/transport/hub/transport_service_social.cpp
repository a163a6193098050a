// The social profile feature on the transport: forwards to the social links.

#include "transport/hub/transport_service.h"

#include "transport/features/feature_ports.h"
#include "transport/peers/peer_directory.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/social/social_links.h"

namespace wendloper {

class TransportService::ServiceSocialPort final : public SocialLinksPort {
public:
    explicit ServiceSocialPort(TransportService &service) : service_(service)
    {
    }

    bool disposing() const override { return service_.stack_->disposing(); }
    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }
    QCoro::Task<> announceProfile() override { return service_.peers_->_announceProfile(); }

private:
    TransportService &service_;
};

void TransportService::makeSocialLinks()
{
    socialPort_ = std::make_unique<ServiceSocialPort>(*this);
    social_ = std::make_shared<SocialLinks>(makeContext(), *socialPort_, *contacts_, *localSessions_, *noise_,
                                            features_);
}

wendl::TimeSource &TransportService::timeSource() const
{
    return *stack_->platform().time;
}

AsyncDetach TransportService::attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint)
{
    return social_->attach(std::move(endpoint));
}

QCoro::Task<> TransportService::refreshSocialProfile()
{
    return social_->refresh();
}

QCoro::Task<std::shared_ptr<SocialProfileLink>>
TransportService::preparePrivateSocialProfileLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId,
                                                  StillWanted stillWanted)
{
    return social_->preparePrivateLink(std::move(endpoint), std::move(peerId), std::move(stillWanted));
}

std::shared_ptr<SocialProfileLink> TransportService::publicSocialProfileLink(const QString &alias) const
{
    return social_->publicLinkOf(alias);
}

std::shared_ptr<ProfilePhotoLink> TransportService::profilePhotoLink(const QString &peerId) const
{
    return social_->photoLink(peerId);
}

std::shared_ptr<ProfilePhotoLink> TransportService::publicProfilePhotoLink(const QString &alias) const
{
    return social_->publicPhotoLinkOf(alias);
}

bool TransportService::ownsPublicProfilePhotoLink(const std::shared_ptr<ProfilePhotoLink> &link) const
{
    return social_->ownsPublicPhotoLink(link);
}

bool TransportService::ownsPublicProfilePhotoLink(const ProfilePhotoLink &link) const
{
    return social_->ownsPublicPhotoLink(link);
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

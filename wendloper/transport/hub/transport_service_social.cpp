// The social profile feature on the transport: the social links, and what they read of the service.

#include "transport/hub/transport_service_ports.h"

#include "transport/features/feature_ports.h"
#include "transport/peers/peer_directory.h"
#include "transport/social/social_links.h"

namespace wendloper {

// Gives the social links the three things they need from the service, by forwarding each call. It
// holds a plain reference, so the service must outlive the port.
class TransportService::Assembly::ServiceSocialPort final : public SocialLinksPort {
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

void TransportService::Assembly::makeSocialLinks(TransportService &service)
{
    // The port comes first because SocialLinks is built with a reference to it, and the service
    // keeps the port alive. Contacts, local sessions, noise and waves are dereferenced below, so
    // they must exist before this method is called.
    service.socialPort_ = std::make_unique<ServiceSocialPort>(service);
    service.social_ =
        std::make_shared<SocialLinks>(makeContext(service), *service.socialPort_, *service.contacts_,
                                      *service.localSessions_, *service.noise_, *service.waves_, service.features_);
}

wendl::TimeSource &TransportService::timeSource() const
{
    return *stack_->platform().time;
}

SocialLinks &TransportService::social() const
{
    return *social_;
}

// Tests only.
QString TransportService::meshIdentityId() const
{
    return meshIdentity().id();
}

} // namespace wendloper

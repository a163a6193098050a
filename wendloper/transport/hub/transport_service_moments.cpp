// Contact moments on the transport: the moment links, and what they read of the service.

#include "transport/hub/transport_service_ports.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "transport/features/feature_ports.h"
#include "transport/moments/moment_links.h"

namespace wendloper {

// Adapts the service to the narrow port that the moment links read, builds those links over it,
// and hands out references to services held by the stack. The port keeps no values of its own:
// each call goes through to the service, so the links see its present state. makeMomentLinks has
// to run before moments() is called, because that accessor dereferences the pointer filled here.
class TransportService::Assembly::ServiceMomentsPort final : public MomentLinksPort {
public:
    explicit ServiceMomentsPort(TransportService &service) : service_(service) {}

    bool disposing() const override { return service_.stack_->disposing(); }
    QBindable<std::int64_t> pairingRevision() override { return service_.bindablePairingRevision(); }
    QBindable<QList<PrivateGroup>> groups() override { return service_.bindableGroups(); }
    QBindable<bool> groupsAvailable() override { return service_.bindableGroupsAvailable(); }

private:
    TransportService &service_;
};

void TransportService::Assembly::makeMomentLinks(TransportService &service)
{
    // The port is stored first because the links take a reference to it. Contacts, Noise sessions
    // and waves are dereferenced in the next statement, so they must exist by now.
    service.momentsPort_ = std::make_unique<ServiceMomentsPort>(service);
    service.moments_ = std::make_shared<MomentLinks>(makeContext(service), *service.momentsPort_, *service.contacts_,
                                                     *service.noise_, *service.waves_, service.features_);
}

BlacklistService &TransportService::blockList() const
{
    return *stack_->dependencies().blacklist;
}

CommunityPolicyService &TransportService::communityPolicy() const
{
    return *stack_->dependencies().communityPolicy;
}

MomentTransport &TransportService::moments() const
{
    return *moments_;
}

} // namespace wendloper

// Private groups: the group links handed to the screens, their group rule and the group talk
// floor.

#include "transport/hub/transport_service_ports.h"

#include "transport/area/area_board.h"
#include "transport/features/feature_ports.h"
#include "transport/groups/group_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"

#include "groups/group_errors.h"
#include "groups/group_media_parcel.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/social/social_links.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

// Answers group questions for the rest of the service and builds the group links behind them. Each
// answer is passed on to the stack, the links or the area board, and nothing is cached here. An
// adapter class gives the links their view of the stack, the group engine and the profile, and
// makeGroupLinks creates that adapter before the links that refer to it. The forwarding methods
// dereference groups_, stack_ or area_, so those must be in place before the first call.
QString TransportService::localGroupMemberId() const
{
    return stack_->dependencies().login->deviceId();
}

bool TransportService::contactRestrictionSelected() const
{
    return restrictedContacts();
}

bool TransportService::groupPermitted(const QString &groupId) const
{
    return groups_->groupPermitted(groupId);
}

class TransportService::Assembly::ServiceGroupsPort final : public GroupLinksPort {
public:
    // Binds to the stack object itself and not to the service's handle, so the stack must exist by
    // now and must outlive this port.
    explicit ServiceGroupsPort(TransportService &service) : service_(service), stack_(*service.stack_) {}

    bool groupsAvailable() const override { return stack_.groupsAvailable(); }
    std::shared_ptr<TransportGroupEngine> groupEngine() const override
    {
        // Null while no engine is set, so callers have to test the result on each call.
        return stack_.groupEngine().isSet() ? stack_.groupEngine().shared() : nullptr;
    }
    wendl::Future<void> recoverGroups() override { return stack_.recoverGroups(); }
    wendl::PeerProfile profile() const override { return service_.social_->profile(); }

private:
    TransportService &service_;
    TransportStack &stack_;
};

void TransportService::Assembly::makeGroupLinks(TransportService &service)
{
    // Built first because the next statement dereferences it, along with contacts, lanes, local
    // sessions, noise, routes and files, which must all be set by then.
    service.groupsPort_ = std::make_unique<ServiceGroupsPort>(service);
    service.groups_ = std::make_shared<GroupLinks>(makeContext(service), *service.groupsPort_, *service.contacts_,
                                                   *service.lanes_, *service.localSessions_, *service.noise_,
                                                   *service.routes_, *service.files_, service.features_);
}

GroupLinksTransport &TransportService::groupLinks() const
{
    return *groups_;
}

TalkieFloorPort TransportService::groupTalkieFloor(const QString &groupId)
{
    return area_->groupFloor(groupId);
}

} // namespace wendloper

// The transport as the safety services see it: the safety links over the group links.

#include "transport/hub/transport_service_ports.h"

#include "transport/area/area_board.h"
#include "transport/groups/group_links.h"
#include "transport/safety/safety_links.h"

namespace wendloper {

void TransportService::Assembly::makeSafetyLinks(TransportService &service)
{
    service.safety_ = std::make_shared<SafetyLinks>(makeContext(service), *service.groups_, *service.stack_,
                                                    *service.contacts_, *service.area_);
}

SafetyTransport &TransportService::safety() const
{
    return *safety_;
}

QList<wendl::AreaPost> TransportService::areaPosts() const
{
    return area_->posts();
}

QMap<QString, int> TransportService::areaRelayCounts() const
{
    return area_->custody();
}

} // namespace wendloper

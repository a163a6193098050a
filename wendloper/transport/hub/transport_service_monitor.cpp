// The baby monitor on the transport: the monitor links, what they read of the service, and the
// monitor port handed to the monitor feature.

#include "transport/hub/transport_service_ports.h"

#include "transport/monitor/baby_monitor_links.h"

namespace wendloper {

class TransportService::Assembly::ServiceMonitorPort final : public BabyMonitorLinksPort {
public:
    explicit ServiceMonitorPort(TransportService &service) : service_(service) {}

    bool floorContactAllowed(const QString &peerId) const override { return service_._floorContactAllowed(peerId); }

private:
    TransportService &service_;
};

void TransportService::Assembly::makeBabyMonitorLinks(TransportService &service)
{
    service.monitorPort_ = std::make_unique<ServiceMonitorPort>(service);
    service.monitor_ = std::make_shared<BabyMonitorLinks>(makeContext(service), *service.monitorPort_,
                                                          *service.contacts_, *service.localSessions_,
                                                          *service.routes_, service.features_);
}

BabyMonitorPort TransportService::babyMonitorPort(const QString &peerId, const QString &sessionId)
{
    return monitor_->port(peerId, sessionId);
}

} // namespace wendloper

// Finding on the transport: the finding links, and what they read of the service.

#include "transport/hub/transport_service_ports.h"

#include "transport/finding/finding_links.h"
#include "transport/routes/envelope_routes.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

// Lets the finding links read the service's state and send through its envelope routes, either as
// a transient message or sealed for the mesh. The port is built first and the links refer to it;
// the routes are looked up on each send.
class TransportService::Assembly::ServiceFindingPort final : public FindingLinksPort {
public:
    explicit ServiceFindingPort(TransportService &service) : service_(service) {}

    bool floorContactAllowed(const QString &peerId) const override { return service_._floorContactAllowed(peerId); }
    bool disposing() const override { return service_.stack_->disposing(); }
    bool identityReady() const override { return service_.stack_->identityReady(); }
    // Needs both: a foreground state alone doesn't count when no UI is attached.
    bool foreground() const override { return service_.stack_->uiForeground() && service_._hasUi(); }
    BleMeshTransport *ble() const override { return service_.stack_->ble(); }
    PowerSchedule powerSchedule() const override
    {
        const TransportStack &stack = *service_.stack_;
        // With no schedule held, this assumes the foreground, whereas the tunnel's port asks the
        // stack for the real state. A BLE link count of 0 passes false and 2 passes true.
        return stack.powerSchedule().value_or(PowerSchedule::resolve(true, stack.bleLinkCountValue() > 0));
    }
    bool relayPerformance() const override { return service_.stack_->relayPerformance(); }
    QCoro::Task<> sendTransient(QString peerId, QByteArray packet, std::function<bool()> current) override
    {
        return service_.routes_->_sendTransientApplication(std::move(peerId), std::move(packet), std::move(current));
    }
    QCoro::Task<QByteArray> sealMesh(QString peerId, QByteArray packet, const wendl::MeshIdentity *sealer) override
    {
        return service_.routes_->_sealMeshApplication(std::move(peerId), std::move(packet), sealer);
    }

private:
    TransportService &service_;
};

void TransportService::Assembly::makeFindingLinks(TransportService &service)
{
    // The standing is dereferenced below, so makeContactStanding has to come before this.
    service.findingPort_ = std::make_unique<ServiceFindingPort>(service);
    service.finding_ = std::make_shared<FindingLinks>(makeContext(service), *service.findingPort_, *service.contacts_,
                                                      service.features_);
}

FindingTransport &TransportService::finding() const
{
    return *finding_;
}

} // namespace wendloper

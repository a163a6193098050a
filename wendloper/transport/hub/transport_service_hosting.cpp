// The service's side of in-person addition and app hosting: what hosting reads and asks of the
// service, and the hosting handed to the screens.

#include "transport/hub/transport_service_ports.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/stack/transport_stack.h"
#include "transport/lanes/fast_lanes.h"

namespace wendloper {

// Connects in-person hosting to the service: the port class answers hosting's questions from the
// service, the fast lanes and the stack, and makeInPersonHosting creates the port and then the
// hosting that refers to it. The port stores no answers, so each one reflects the moment of the
// call. It holds references, which means that the service, the lanes and the service's stack
// handle must outlive it. The two methods at the end need the hosting to have been built.
class TransportService::Assembly::ServiceHostingPort final : public InPersonHostingPort {
public:
    // `stack` is the service's handle to the stack, read when asked.
    ServiceHostingPort(TransportService &service, FastLanes &lanes,
                       const std::shared_ptr<TransportStack> &stack)
        : service_(service), lanes_(lanes), stack_(stack)
    {
    }

    bool hasUi() const override { return service_._hasUi(); }
    bool uiForeground() const override { return service_.stack_->uiForeground(); }
    bool disposing() const override { return service_.stack_->disposing(); }
    // A missing stack counts as not subscribed. The other stack calls in this port dereference the
    // handle and need a stack in place.
    bool lanSessionsSubscribed() const override { return stack_ && stack_->lanSessionsSubscribed(); }
    QBindable<QString> currentAlias() override { return service_.stack_->bindableCurrentAlias(); }
    void markHostingUnavailable() override { stack_->setHostingUnavailable(true); }

    bool fileNetworkBusy() const override { return lanes_._fileNetworkBusy(); }
    QBindable<std::int64_t> fastLaneRevision() override { return lanes_.bindableRevision(); }
    std::shared_ptr<HotspotFastLaneBackend> hotspotBackend() override { return lanes_.hotspotBackend(); }
    bool hotspotForeground() const override { return lanes_._hotspotForeground(); }
    QCoro::Task<bool> prepareHotspotRadios(HotspotRadioRequest request) override
    {
        // The lanes' task is returned without being awaited here, so its result or exception
        // reaches whoever awaits it.
        return lanes_._prepareHotspotRadios(std::move(request));
    }

private:
    TransportService &service_;
    FastLanes &lanes_;
    // Refers to the service's own shared pointer, so it follows a reset or replacement and does
    // not keep the stack alive.
    const std::shared_ptr<TransportStack> &stack_;
};

void TransportService::Assembly::makeInPersonHosting(TransportService &service)
{
    // The stack handle is passed on without being dereferenced, whereas the lanes must already
    // exist.
    service.hostingPort_ = std::make_unique<ServiceHostingPort>(service, *service.lanes_, service.stack_);
    service.hosting_ = std::make_shared<InPersonHosting>(makeContext(service), *service.hostingPort_, *service.pairing_,
                                                         *service.localSessions_, *service.contacts_, *service.noise_,
                                                         *service.peers_);
}

bool TransportService::inPersonAdditionActive() const
{
    return hosting_->inPersonAdditionActive();
}

InPersonHostingTransport &TransportService::hosting() const
{
    return *hosting_;
}

} // namespace wendloper

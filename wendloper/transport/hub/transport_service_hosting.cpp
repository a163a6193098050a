// The service's side of in-person addition and app hosting: the forwards of what the screens ask,
// and what hosting reads and asks of the service.

#include "transport/hub/transport_service.h"

#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/hotspot_fast_lane_backend.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service_state.h"

namespace wendloper {

namespace {

class ServiceHostingPort final : public InPersonHostingPort {
public:
    ServiceHostingPort(TransportService &service, TransportServiceState &state) : service_(service), state_(state) {}

    bool hasUi() const override { return service_._hasUi(); }
    bool uiForeground() const override { return state_._uiForeground; }
    bool disposing() const override { return state_._disposing; }
    bool lanSessionsSubscribed() const override { return bool(state_._lanSessionsSubscription); }
    QBindable<QString> currentAlias() override { return &state_.currentAlias; }
    void markHostingUnavailable() override { state_.hostingUnavailable = true; }

    bool fileNetworkBusy() const override
    {
        const std::shared_ptr<FastLaneCoordinator> &coordinator = state_._fastLaneCoordinator;
        return coordinator && coordinator->hasCurrentAttempt();
    }
    QBindable<std::int64_t> fastLaneRevision() override { return &state_._fastLaneRevision; }
    std::shared_ptr<HotspotFastLaneBackend> hotspotBackend() override
    {
        service_._fastLanes();
        const std::shared_ptr<CompositeFastLaneBackend> composite = state_._fastLaneBackend;
        return std::dynamic_pointer_cast<HotspotFastLaneBackend>(
            composite ? composite->backendFor(wendl::FastLaneMedium::hotspot) : nullptr);
    }
    bool hotspotForeground() const override { return service_._hasUi() && state_._uiForeground; }
    QCoro::Task<bool> prepareHotspotRadios(HotspotRadioRequest request) override
    {
        return service_._prepareHotspotRadios(std::move(request));
    }

private:
    TransportService &service_;
    TransportServiceState &state_;
};

} // namespace

void TransportService::makeInPersonHosting()
{
    hostingPort_ = std::make_unique<ServiceHostingPort>(*this, *state_);
    hosting_ = std::make_shared<InPersonHosting>(makeContext(), *hostingPort_, *pairing_, *localSessions_, *contacts_,
                                                 *noise_, *peers_);
}

InPersonHosting &TransportService::hostingForTesting() const
{
    return *hosting_;
}

bool TransportService::inPersonAdditionActive() const
{
    return hosting_->inPersonAdditionActive();
}

std::int64_t TransportService::_beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation> sharingNetwork)
{
    return hosting_->_beginInPersonAddition(std::move(sharingNetwork));
}

void TransportService::endInPersonAddition(std::optional<std::int64_t> generation)
{
    hosting_->endInPersonAddition(generation);
}

QList<wendl::PeerProfile> TransportService::inPersonPeers() const
{
    return hosting_->inPersonPeers();
}

QBindable<QList<wendl::PeerProfile>> TransportService::bindableInPersonPeers()
{
    return hosting_->bindableInPersonPeers();
}

QBindable<bool> TransportService::bindableInPersonActive()
{
    return hosting_->bindableInPersonActive();
}

QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::openAppInvitation(std::shared_ptr<AppSharingContent> content, std::optional<QSet<QString>> addresses,
                                    std::shared_ptr<wendl::HotspotLanReservation> reservation,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                    std::function<bool()> allowed)
{
    return hosting_->openAppInvitation(std::move(content), std::move(addresses), std::move(reservation),
                                       std::move(onOperation), std::move(allowed));
}

QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                    std::function<bool()> allowed)
{
    return hosting_->joinAppInvitation(std::move(qr), std::move(onOperation), std::move(allowed));
}

std::optional<wendl::PeerProfile>
TransportService::appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    return hosting_->appInvitationContact(operation);
}

QList<PeerConnectionRequest>
TransportService::appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    return hosting_->appInvitationRequests(operation);
}

QCoro::Task<std::shared_ptr<AppSharingHotspot>> TransportService::openAppSharingNetwork(
    std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)> confirmNetwork,
    std::function<QCoro::Task<>()> onStop, std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner,
    std::function<bool()> wanted)
{
    return hosting_->openAppSharingNetwork(std::move(confirmNetwork), std::move(onStop), std::move(onOwner),
                                           std::move(wanted));
}

} // namespace wendloper

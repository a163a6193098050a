// The service's side of in-person addition and app hosting: the forwards of what the screens ask,
// and what hosting reads and asks of the service.

#include "transport/hub/transport_service.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/stack/transport_stack.h"
#include "transport/lanes/fast_lanes.h"

namespace wendloper {

class TransportService::ServiceHostingPort final : public InPersonHostingPort {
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
    bool lanSessionsSubscribed() const override { return stack_ && stack_->lanSessionsSubscribed(); }
    QBindable<QString> currentAlias() override { return service_.stack_->bindableCurrentAlias(); }
    void markHostingUnavailable() override { stack_->setHostingUnavailable(true); }

    bool fileNetworkBusy() const override { return lanes_._fileNetworkBusy(); }
    QBindable<std::int64_t> fastLaneRevision() override { return lanes_.bindableRevision(); }
    std::shared_ptr<HotspotFastLaneBackend> hotspotBackend() override { return lanes_.hotspotBackend(); }
    bool hotspotForeground() const override { return lanes_._hotspotForeground(); }
    QCoro::Task<bool> prepareHotspotRadios(HotspotRadioRequest request) override
    {
        return lanes_._prepareHotspotRadios(std::move(request));
    }

private:
    TransportService &service_;
    FastLanes &lanes_;
    const std::shared_ptr<TransportStack> &stack_;
};

void TransportService::makeInPersonHosting()
{
    hostingPort_ = std::make_unique<ServiceHostingPort>(*this, *lanes_, stack_);
    hosting_ = std::make_shared<InPersonHosting>(makeContext(), *hostingPort_, *pairing_, *localSessions_, *contacts_,
                                                 *noise_, *peers_);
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

// The service's side of the fast lanes: the forwards of what messaging and the screens ask, and
// what the lanes read and ask of the service.

#include "transport/hub/transport_service_ports.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"

#include "core/errors.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"

namespace wendloper {

// Gives the fast lanes their view of the service and carries out what they ask of it: making group
// media links, taking in application messages, and pausing or restoring hosting. Pausing clears
// the hosted content, withdraws the announcement and then tells the mesh; restoring starts hosting
// again and announces only once there is a port. Parts that are made later are reached through the
// service's handles or, for group links, through a callback.
class TransportService::Assembly::ServiceLanesPort final : public FastLanesPort {
public:
    using LinkMaker = std::function<std::shared_ptr<GroupMediaLink>(const QString &peerId,
                                                                    const std::shared_ptr<AuthenticatedFastLane> &lane)>;

    // Hosting and the routes are made after the lanes: `hosting` and `routes` are the service's
    // handles, read when asked.
    ServiceLanesPort(TransportService &service, const std::shared_ptr<InPersonHosting> &hosting,
                     const std::shared_ptr<EnvelopeRoutes> &routes, LinkMaker groupMediaLink)
        : service_(service), hosting_(hosting), routes_(routes), groupMediaLink_(std::move(groupMediaLink))
    {
    }

    // The presence of the stack's clock is what counts as initialized.
    bool initialized() const override { return service_.stack_->clock() != nullptr; }
    bool hasUi() const override { return service_._hasUi(); }
    bool uiForeground() const override { return service_.stack_->uiForeground(); }
    // False until hosting is made, so the lanes may ask this early.
    bool sharingNetworkOwned() const override { return hosting_ && hosting_->_sharingNetworkOwned(); }
    bool nearbySessionsOpen() const override { return service_.localSessions_->nearbySessionsOpen(); }
    wendl::SessionDiscoveryProof discoveryProof() const override { return service_.stack_->currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    bool filePeerPermitted(const QString &peerId) const override { return service_.files_->filePeerPermitted(peerId); }
    std::shared_ptr<wendl::PrivateTransferControl> transferControl() override
    {
        return service_.files_->transferControl();
    }
    QCoro::Task<> refreshPeers() override { return service_.peers_->_refreshPeers(); }
    std::shared_ptr<GroupMediaLink> groupMediaLink(const QString &peerId,
                                                   const std::shared_ptr<AuthenticatedFastLane> &lane) override
    {
        return groupMediaLink_(peerId, lane);
    }
    QCoro::Task<> receiveApplication(QString peerId, wendl::Json map,
                                     std::shared_ptr<GroupMediaLink> groupMediaLink) override
    {
        ApplicationIngress from;
        // Only the link is filled in, and the rest of the ingress keeps its defaults. This tells
        // the routes which group media link came with the message.
        from.groupMediaLink = std::move(groupMediaLink);
        return routes_->takeDirectApplication(std::move(peerId), std::move(map), std::move(from));
    }
    QCoro::Task<> hostingPaused() override
    {
        // A copy of the pointer, because the stack is used again after the waits, when the service
        // may have let go of it.
        const std::shared_ptr<TransportStack> stack = service_.stack_;
        stack->clearHostedContent();
        {
            // The block ends the future's life as soon as the withdrawal is done, so it isn't held
            // through the mesh announcement.
            const wendl::Future<void> withdrawn = service_.peers_->withdrawAnnouncement();
            co_await withdrawn;
        }
        // Tested after the wait and not before, since the service can close while the withdrawal
        // is running. The mesh may also be unset, and then there is nothing to announce on.
        if (!service_.closed() && stack->mesh().isSet()) {
            co_await stack->mesh()->announce();
        }
    }
    QCoro::Task<> restoreHosting() override
    {
        const std::shared_ptr<TransportStack> stack = service_.stack_;
        // Returns quietly when hosting is not wanted or not allowed: the service is closed, the
        // stack is not hosting, or the login forbids communication.
        if (service_.closed() || !stack->isHosting() || !stack->dependencies().login->communicationAllowed()) {
            co_return;
        }
        co_await service_.startHosting();
        // Without a port the restoration has not taken effect. Raising tells the caller so, and
        // keeps the mesh from being told of hosting that isn't there.
        if (!stack->lan()->port()) {
            wendl::raise<wendl::StateError>("Local hosting restoration pending");
        }
        co_await stack->mesh()->announce();
    }

private:
    TransportService &service_;
    const std::shared_ptr<InPersonHosting> &hosting_;
    const std::shared_ptr<EnvelopeRoutes> &routes_;
    LinkMaker groupMediaLink_;
};

void TransportService::Assembly::makeFastLanes(TransportService &service)
{
    // Captures the service and reads groups_ when a link is asked for, not when the lanes are
    // built.
    auto groupMediaLink = [&service](const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane)
        -> std::shared_ptr<GroupMediaLink> { return service.groups_->fastLinkFor(peerId, lane); };
    // The port comes first because the lanes refer to it. The hosting and routes handles may still
    // be null here, but the standing is dereferenced on the next line and must exist.
    service.lanesPort_ =
        std::make_unique<ServiceLanesPort>(service, service.hosting_, service.routes_, std::move(groupMediaLink));
    service.lanes_ = std::make_shared<FastLanes>(makeContext(service), *service.lanesPort_, *service.contacts_);
}

FastLanes &TransportService::fastLanes() const
{
    return *lanes_;
}

} // namespace wendloper

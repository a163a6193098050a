// The service's side of the Bitchat private tunnel: what the tunnel reads and asks of the
// service, and the forwards of what the Bitchat runtime asks. The public bridge answers as while it
// is closed.

#include "transport/hub/transport_service.h"

#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/stack/transport_stack.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/routes/envelope_routes.h"

namespace wendloper {

class TransportService::ServiceTunnelPort final : public BitchatTunnelPort {
public:
    // The routes are made after the tunnel: `routes` is the service's handle, read when asked.
    // The stack is made after the tunnel as well.
    ServiceTunnelPort(TransportService &service, TransportServiceState &state, const ContactStanding &contacts,
                      const std::shared_ptr<EnvelopeRoutes> &routes, const std::shared_ptr<TransportStack> &stack)
        : service_(service), state_(state), contacts_(contacts), routes_(routes), stack_(stack)
    {
    }

    bool identityPersisted() const override { return service_.identityPersisted(); }
    bool disposing() const override { return state_._disposing; }
    bool shuttingDown() const override { return stack_->shuttingDown(); }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    bool recognitionChosen(const QString &peerId) const override { return contacts_.recognitionEnabled(peerId); }
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override
    {
        return service_.contactIdentityFingerprint(peerId);
    }
    QList<wendl::PeerProfile> knownContacts() const override { return service_.knownContacts(); }
    bool hasDirectFastRoute(const QString &peerId) const override { return service_.hasDirectFastRoute(peerId); }
    PowerSchedule powerSchedule() const override
    {
        const std::optional<PowerSchedule> &schedule = stack_->powerSchedule();
        return schedule ? *schedule : PowerSchedule::resolve(state_._uiForeground, stack_->bleLinkCountValue() > 0);
    }
    wendl::SessionDiscoveryProof discoveryProof() const override { return service_._currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_._profile(); }
    QCoro::Task<> receiveFeature(wendl::PeerProfile contact, QString text, std::function<bool()> admission) override
    {
        return routes_->_receiveFeature(std::move(contact), std::move(text), std::move(admission));
    }

private:
    TransportService &service_;
    TransportServiceState &state_;
    const ContactStanding &contacts_;
    const std::shared_ptr<EnvelopeRoutes> &routes_;
    const std::shared_ptr<TransportStack> &stack_;
};

void TransportService::makeBitchatTunnel()
{
    tunnelPort_ = std::make_unique<ServiceTunnelPort>(*this, *state_, *contacts_, routes_, stack_);
    tunnel_ = std::make_shared<BitchatTunnel>(makeContext(), *tunnelPort_, *noise_);
}

bool TransportService::recognitionEnabled(const QString &peerId) const
{
    return tunnel_->recognitionEnabled(peerId);
}

void TransportService::bindBitchatOwner(
    std::shared_ptr<BitchatDiscoveryRuntime> runtime, std::function<QCoro::Task<>()> close,
    std::function<std::optional<BitchatTunnelWriter>(const QString &)> tunnelContact,
    std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress, std::function<void()> maintenance,
    std::function<QSet<QString>()> flagSource)
{
    tunnel_->bindBitchatOwner(std::move(runtime), std::move(close), std::move(tunnelContact), std::move(publicEgress),
                              std::move(maintenance), std::move(flagSource));
}

void TransportService::releaseBitchatOwner(const std::shared_ptr<BitchatDiscoveryRuntime> &runtime)
{
    tunnel_->releaseBitchatOwner(runtime);
}

std::optional<BitchatTunnelContact> TransportService::recognizeBitchatTunnelContact(
    const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const QByteArray &key, const QByteArray &tag)
{
    return tunnel_->recognizeBitchatTunnelContact(runtime, key, tag);
}

std::optional<BitchatTunnelAnnouncement> TransportService::borrowBitchatTunnelAnnouncement(
    const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const QByteArray &ownKey,
    const std::optional<QString> &lastContactId)
{
    return tunnel_->borrowBitchatTunnelAnnouncement(runtime, ownKey, lastContactId);
}

wendl::Micros TransportService::bitchatAnnouncementInterval() const
{
    return tunnel_->bitchatAnnouncementInterval();
}

QCoro::Task<bool> TransportService::receiveBitchatPrivateTunnel(std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                                                                QByteArray packet, BitchatTunnelContact route,
                                                                std::function<bool()> current)
{
    return tunnel_->receiveBitchatPrivateTunnel(std::move(runtime), std::move(packet), std::move(route),
                                                std::move(current));
}

// The public bridge, closed in this build.

bool TransportService::claimBitchatPublicIngress(const QString &, bool, const QString &)
{
    return false;
}

QCoro::Task<> TransportService::receiveBitchatPublicTunnel(std::shared_ptr<BitchatDiscoveryRuntime>, QString,
                                                           QByteArray)
{
    co_return;
}

std::shared_ptr<BitchatSosCopyLease>
TransportService::borrowBitchatSosCopy(const std::shared_ptr<BitchatDiscoveryRuntime> &, const wendl::AreaPost &)
{
    return nullptr;
}

} // namespace wendloper

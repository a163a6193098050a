// The service's side of the Bitchat private tunnel: what the tunnel reads and asks of the
// service, the runtime port that hands the Bitchat runtime the tunnel and the public bridge, and
// the public bridge's port.

#include "transport/hub/transport_service_ports.h"

#include "transport/bitchat/bitchat_public_bridge.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/bitchat/bitchat_sos_copy_lease.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/area/area_board.h"
#include "transport/features/feature_ports.h"
#include "transport/social/social_links.h"
#include "transport/stack/transport_stack.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/routes/envelope_routes.h"

#include "service/shell/app_ui.h"

namespace wendloper {

// Adapts the service to the narrow interfaces that the Bitchat tunnel, runtime and public bridge
// see, so that none of them needs the whole service. Questions are passed straight to the service
// or one of its members and nothing is cached here. On the way in, the runtime's private frames go
// to the tunnel and its public packets to the bridge. makeBitchatTunnel builds each port before
// the part that refers to it, and the tunnel before the bridge that takes it. The runtime port is
// made separately, when first asked for.
class TransportService::Assembly::ServiceTunnelPort final : public BitchatTunnelPort {
public:
    // The routes are made after the tunnel: `routes` is the service's handle, read when asked.
    // The stack is made after the tunnel as well.
    ServiceTunnelPort(TransportService &service, const ContactStanding &contacts,
                      const std::shared_ptr<EnvelopeRoutes> &routes, const std::shared_ptr<TransportStack> &stack)
        : service_(service), contacts_(contacts), routes_(routes), stack_(stack)
    {
    }

    bool identityPersisted() const override { return service_.identityPersisted(); }
    bool disposing() const override { return service_.stack_->disposing(); }
    bool shuttingDown() const override { return stack_->shuttingDown(); }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    // Asks the standing directly. TransportService::recognitionEnabled goes to the tunnel, so
    // using it here would hand the tunnel's own question back to the tunnel.
    bool recognitionChosen(const QString &peerId) const override { return contacts_.recognitionEnabled(peerId); }
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override
    {
        return service_.contactIdentityFingerprint(peerId);
    }
    QList<wendl::PeerProfile> knownContacts() const override { return service_.knownContacts(); }
    bool hasDirectFastRoute(const QString &peerId) const override { return service_.hasDirectFastRoute(peerId); }
    // Prefers the schedule the stack holds. While there is none, one is resolved from the
    // foreground state and from whether there is a BLE link at all: a count of 0 passes false,
    // while 1 and 3 both pass true.
    PowerSchedule powerSchedule() const override
    {
        const std::optional<PowerSchedule> &schedule = stack_->powerSchedule();
        return schedule ? *schedule : PowerSchedule::resolve(stack_->uiForeground(), stack_->bleLinkCountValue() > 0);
    }
    wendl::SessionDiscoveryProof discoveryProof() const override { return service_.stack_->currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    QCoro::Task<> receiveFeature(wendl::PeerProfile contact, QString text, std::function<bool()> admission) override
    {
        // Dereferences the handle at the time of the call, so no feature may arrive before the
        // routes are made. The admission check is handed on without being run here.
        return routes_->_receiveFeature(std::move(contact), std::move(text), std::move(admission));
    }

private:
    TransportService &service_;
    const ContactStanding &contacts_;
    // A reference to the service's own pointer, not a copy of it. A copy taken in the constructor
    // would stay null, because the pointer is filled in later. The port must therefore not outlive
    // the service.
    const std::shared_ptr<EnvelopeRoutes> &routes_;
    const std::shared_ptr<TransportStack> &stack_;
};

// What the Bitchat discovery runtime reaches of the service.
class TransportService::Assembly::ServiceRuntimePort final : public BitchatRuntimePort {
public:
    explicit ServiceRuntimePort(TransportService &service) : service_(service) {}

    bool isClosed() const override { return service_.closed(); }
    bool isTransportOf(const AppServices &services) const override { return service_.isTransportOf(services); }
    const BitchatAccountTransport &account() const override { return service_; }
    // Needs makeBitchatTunnel to have run, since the bridge is dereferenced without a test.
    BitchatRoomTransport &room() override { return *service_.bridge_; }
    BleMeshTransport *ble() const override { return service_.stack_->ble(); }
    wendl::Timestamp now() const override { return service_.protocolNow(); }
    wendl::TimeSource &timeSource() const override { return service_.timeSource(); }
    std::optional<QLocale> displayLocale() const override
    {
        // The result can be empty for two reasons: there is no UI, or the UI itself gives no
        // locale. Callers need their own fallback for both.
        const AppUi *ui = service_.stack_->dependencies().appUi;
        return ui ? ui->locale() : std::nullopt;
    }
    std::int64_t discoveryGeneration() const override { return service_.bitchatDiscoveryGeneration(); }
    wendl::Micros announcementInterval() const override { return service_.tunnel_->bitchatAnnouncementInterval(); }
    bool relayAllowed() const override { return service_.bitchatRelayAllowed(); }
    std::shared_ptr<const void> relayEpoch() const override { return service_.bitchatRelayEpoch(); }
    // Turns the tunnel's announcement type into the runtime's, so the runtime doesn't depend on
    // the tunnel's own struct. The arguments go through unchanged, and a refusal by the tunnel
    // comes back as nullopt.
    std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                               const QByteArray &ownKey,
                                                               const std::optional<QString> &lastContact) override
    {
        const std::optional<BitchatTunnelAnnouncement> loan =
            service_.tunnel_->borrowBitchatTunnelAnnouncement(owner, ownKey, lastContact);
        if (!loan) {
            return std::nullopt;
        }
        // The loan is const, so these three fields are copied out of it, not moved.
        return BitchatAnnouncementLoan{loan->contactId, loan->borrow, loan->recognitionTag};
    }
    void bind(std::shared_ptr<BitchatTunnelOwner> owner, std::function<QCoro::Task<>()> close,
              std::function<void()> maintenance, std::function<QSet<QString>()> publicIngress,
              std::function<std::optional<BitchatTunnelWriter>(const QString &)> tunnelContact,
              std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress) override
    {
        // The tunnel takes the callbacks in another order than bind does: the contact and egress
        // lookups come before maintenance and ingress. Take care when reordering, because
        // std::function<void()> accepts a callable with any return type. Passing close or
        // publicIngress in the place of maintenance would still compile.
        service_.tunnel_->bindBitchatOwner(std::move(owner), std::move(close), std::move(tunnelContact),
                                           std::move(publicEgress), std::move(maintenance), std::move(publicIngress));
    }
    std::optional<BitchatTunnelContact> recognizeTunnelContact(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                               const QByteArray &key, const QByteArray &tag) override
    {
        return service_.tunnel_->recognizeBitchatTunnelContact(owner, key, tag);
    }
    QCoro::Task<bool> receivePrivateTunnel(std::shared_ptr<BitchatTunnelOwner> owner, QByteArray frame,
                                           BitchatTunnelContact contact, std::function<bool()> current) override
    {
        // Not a coroutine itself: the arguments are moved on and the tunnel's task is returned as
        // it is, so the result and any error reach the caller directly.
        return service_.tunnel_->receiveBitchatPrivateTunnel(std::move(owner), std::move(frame), std::move(contact),
                                                             std::move(current));
    }
    QCoro::Task<> receivePublicTunnel(std::shared_ptr<BitchatTunnelOwner> owner, QString edge,
                                      std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet) override
    {
        // Public packets go to the bridge, unlike the private frames above, which go to the
        // tunnel.
        return service_.bridge_->receive(std::move(owner), std::move(edge), std::move(packet));
    }
    std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                       const wendl::AreaPost &post) override
    {
        return service_.bridge_->borrowSosCopy(owner, post);
    }
    void release(const std::shared_ptr<BitchatTunnelOwner> &owner) override
    {
        // Counterpart of bind: it takes the same owner pointer that was bound, which lets the
        // tunnel tell one owner from another.
        service_.tunnel_->releaseBitchatOwner(owner);
    }

private:
    TransportService &service_;
};

// Holds only the service and asks it again on every call, so the bridge gets the answer of the
// moment and not one from when it was built.
class TransportService::Assembly::ServiceBridgePort final : public BitchatPublicBridgePort {
public:
    explicit ServiceBridgePort(TransportService &service) : service_(service) {}

    bool disposing() const override { return service_.stack_->disposing(); }
    bool shuttingDown() const override { return service_.stack_->shuttingDown(); }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }
    bool authorMuted(const QString &alias, const QString &author) const override
    {
        // Asked of the area board, which must exist by the time the bridge puts this question.
        return service_.area_->authorMuted(alias, author);
    }

private:
    TransportService &service_;
};

BitchatRuntimePort &TransportService::bitchatRuntimePort()
{
    // Made on the first call and reused afterwards, so every caller gets the same object. The
    // reference is good for as long as the service keeps runtimePort_.
    if (!runtimePort_) {
        runtimePort_ = std::make_unique<Assembly::ServiceRuntimePort>(*this);
    }
    return *runtimePort_;
}

void TransportService::Assembly::makeBitchatTunnel(TransportService &service)
{
    // The standing is dereferenced here and must already be made, while routes_ and stack_ are
    // passed as handles that may still be null.
    service.tunnelPort_ =
        std::make_unique<ServiceTunnelPort>(service, *service.contacts_, service.routes_, service.stack_);
    // The tunnel takes its port and the Noise sessions by dereferencing them, so both must exist
    // before this line.
    service.tunnel_ = std::make_shared<BitchatTunnel>(makeContext(service), *service.tunnelPort_, *service.noise_);
    service.bridgePort_ = std::make_unique<ServiceBridgePort>(service);
    // Comes last because the bridge is given the finished tunnel.
    service.bridge_ =
        std::make_shared<BitchatPublicBridge>(makeContext(service), *service.bridgePort_, *service.tunnel_);
}

bool TransportService::recognitionEnabled(const QString &peerId) const
{
    // The tunnel's answer, which is a separate question from the choice stored in the standing
    // that recognitionChosen reads.
    return tunnel_->recognitionEnabled(peerId);
}

} // namespace wendloper

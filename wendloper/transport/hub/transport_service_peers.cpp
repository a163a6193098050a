// The service's side of the peer directory: the forwards and what the directory reads of the
// service; and forgetting nearby endpoints.

#include "transport/hub/transport_service.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/service_port.h"
#include "transport/hub/transport_service_state.h"
#include "transport/stack/transport_stack.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"
#include "transport/wire/endpoint_id.h"

namespace wendloper {

class TransportService::ServicePeerPort final : public ServicePort<PeerDirectoryPort> {
public:
    ServicePeerPort(TransportService &service, TransportServiceState &state, ContactStanding &contacts,
                    const std::shared_ptr<LocalSessions> &local, const std::shared_ptr<InPersonHosting> &hosting,
                    const FastLanes &lanes, const std::shared_ptr<TransportStack> &stack)
        : ServicePort(service, state, contacts), local_(local), hosting_(hosting), lanes_(lanes),
          stack_(stack)
    {
    }

    const QMap<QString, SessionPtr> &sessions() const override { return local_->sessions(); }
    const QHash<QString, std::shared_ptr<AuthenticatedFastLane>> &authenticatedLanes() const override
    {
        return lanes_.lanes();
    }
    const QSet<QString> &declinedPeers() const override { return contacts_.declinedPeers(); }
    QMap<QString, QString> knownIdentities() const override { return contacts_.knownIdentities(); }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_._recognized(profile);
    }
    bool restrictedContacts() const override { return contacts_.restrictedContacts(); }
    bool isAuthorizedContact(const QString &peerId) const override { return contacts_.isAuthorizedContact(peerId); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    void refreshInPersonPeers() override { hosting_->_refreshInPersonPeers(); }
    void expireConversationConsents() override { service_._expireConversationConsents(); }
    wendl::ServiceBrowser *lanBrowser() const override { return stack_ ? stack_->lanBrowser() : nullptr; }

private:
    // Made after the directory; read only once both are.
    const std::shared_ptr<LocalSessions> &local_;
    const std::shared_ptr<InPersonHosting> &hosting_;
    const FastLanes &lanes_;
    const std::shared_ptr<TransportStack> &stack_;
};

void TransportService::makePeerDirectory()
{
    peerPort_ = std::make_unique<ServicePeerPort>(*this, *state_, *contacts_, localSessions_, hosting_, *lanes_, stack_);
    peers_ = std::make_shared<PeerDirectory>(makeContext(), *peerPort_);
}

QCoro::Task<> TransportService::refreshPeers()
{
    return peers_->_refreshPeers();
}

QCoro::Task<> TransportService::_refreshPeers()
{
    return peers_->_refreshPeers();
}

QCoro::Task<> TransportService::_registerPeer(wendl::PeerProfile profile, QString endpointId)
{
    return peers_->_registerPeer(std::move(profile), std::move(endpointId));
}

void TransportService::_showDevice(const wendl::PeerProfile &profile, const QString &endpointId, bool connected)
{
    peers_->_showDevice(profile, endpointId, connected);
}

QCoro::Task<> TransportService::_promoteDiscovery(QString aliasId, QString contactId)
{
    return peers_->_promoteDiscovery(std::move(aliasId), std::move(contactId));
}

QCoro::Task<> TransportService::_connectAutomatically(QString contactId, QString firstAddress,
                                                      QStringList furtherAddresses, QString aliasId)
{
    return peers_->_connectAutomatically(std::move(contactId), std::move(firstAddress), std::move(furtherAddresses),
                                         std::move(aliasId));
}

std::optional<wendl::PeerProfile> TransportService::resolveDiscovery(const QString &aliasId) const
{
    return peers_->resolveDiscovery(aliasId);
}

void TransportService::removeNearbyEndpoint(const QString &endpointId)
{
    TransportServiceState &s = *state_;
    if (const auto timer = s._nearbyTimers.find(endpointId); timer != s._nearbyTimers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        s._nearbyTimers.erase(timer);
    }
    // The session first, so that its reason is not the end of the channel's stream.
    const QString endpoint = EndpointId::radio(endpointId).text();
    if (const SessionPtr session = localSessions_->sessions().value(endpoint)) {
        wendl::Future<void> closing = session->close(QStringLiteral("Nearby disconnected"));
        (void)closing;
    }
    if (const std::shared_ptr<wendl::NearbySessionChannel> channel = s._nearbyChannels.take(endpointId)) {
        wendl::Future<void> closing = wendl::share(channel->close()); // a failed release is ignored
        (void)closing;
    }
    const std::optional<QString> deviceId =
        s._radioDeviceIds.contains(endpointId) ? std::optional<QString>(s._radioDeviceIds.take(endpointId))
                                               : std::nullopt;
    s._nearbyEndpointNames.remove(endpointId);
    ConnectionService *connections = s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
    if (deviceId && connections && connections->getEndpointId(*deviceId) == endpoint) {
        wendl::runDetached(connections->unregisterConnection(*deviceId), QStringLiteral("Nearby unregistration"));
    }
}

std::optional<QString> TransportService::nearbyEndpoint(const QString &peerId) const
{
    for (auto it = state_->_radioDeviceIds.cbegin(); it != state_->_radioDeviceIds.cend(); ++it) {
        if (it.value() == peerId) {
            return it.key();
        }
    }
    return std::nullopt;
}

} // namespace wendloper

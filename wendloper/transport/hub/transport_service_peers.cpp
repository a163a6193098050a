// The service's side of the peer directory: the forwards and what the directory reads of the
// service.

#include "transport/hub/transport_service_ports.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/service_port.h"
#include "transport/features/feature_ports.h"
#include "transport/social/social_links.h"
#include "transport/stack/transport_stack.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"

namespace wendloper {

// Lets the peer directory read sessions, lanes, contacts, hosting and profiles from the service,
// and builds the directory over that port. Local sessions, hosting and the stack are kept as
// references to the service's own shared pointers, so the port sees whatever those hold at each
// call; lanes and contacts are bound as objects and must exist beforehand. Refreshes and alias
// lookups enter through the service's forwards and run in the directory.
class TransportService::Assembly::ServicePeerPort final : public ServicePort<PeerDirectoryPort> {
public:
    ServicePeerPort(TransportService &service, ContactStanding &contacts,
                    const std::shared_ptr<LocalSessions> &local, const std::shared_ptr<InPersonHosting> &hosting,
                    const FastLanes &lanes, const std::shared_ptr<TransportStack> &stack)
        : ServicePort(service, contacts), local_(local), hosting_(hosting), lanes_(lanes),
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
    // The pairing broker is looked up at the call, so it need not exist when the port is made,
    // only when this runs.
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_.pairing_->_recognized(profile);
    }
    bool restrictedContacts() const override { return contacts_.restrictedContacts(); }
    bool isAuthorizedContact(const QString &peerId) const override { return contacts_.isAuthorizedContact(peerId); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    void refreshInPersonPeers() override { hosting_->_refreshInPersonPeers(); }
    void expireConversationConsents() override { service_._expireConversationConsents(); }
    // Null also when there is no stack, so the caller has to test the result. In the same case
    // hosting() below answers false.
    wendl::ServiceBrowser *lanBrowser() const override { return stack_ ? stack_->lanBrowser() : nullptr; }
    bool hosting() const override { return stack_ && stack_->isHosting(); }
    wendl::PeerProfile publicProfile() const override { return service_.social_->publicProfile(); }

private:
    // Made after the directory; read only once both are.
    const std::shared_ptr<LocalSessions> &local_;
    const std::shared_ptr<InPersonHosting> &hosting_;
    const FastLanes &lanes_;
    const std::shared_ptr<TransportStack> &stack_;
};

void TransportService::Assembly::makePeerDirectory(TransportService &service)
{
    // localSessions_ and hosting_ go in without being dereferenced, as they may still be null.
    service.peerPort_ = std::make_unique<ServicePeerPort>(service, *service.contacts_, service.localSessions_,
                                                          service.hosting_, *service.lanes_, service.stack_);
    service.peers_ = std::make_shared<PeerDirectory>(makeContext(service), *service.peerPort_);
}

QCoro::Task<> TransportService::refreshPeers()
{
    return peers_->_refreshPeers();
}

// An empty result from the directory is passed on unchanged, so callers must allow for an alias
// that does not resolve.
std::optional<wendl::PeerProfile> TransportService::resolveDiscovery(const QString &aliasId) const
{
    return peers_->resolveDiscovery(aliasId);
}

} // namespace wendloper

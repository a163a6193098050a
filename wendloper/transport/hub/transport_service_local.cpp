// The service's side of the local sessions and the nearby sessions: the forwards and what the
// sessions read and ask of the service.

#include "transport/hub/transport_service_ports.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/service_port.h"
#include "transport/features/feature_ports.h"
#include "transport/local/local_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"
#include "transport/social/social_links.h"

namespace wendloper {

// Answers what the local sessions ask of the rest of the service, and passes the service's own
// session calls on to them. The port holds no state of its own: questions go to the contact
// standing, the pairing broker, the hosting or the social links, so an answer reflects the moment
// of the call. makeLocalSessions builds the port first and then the sessions that use it. The
// methods after that are plain forwards and need the sessions to exist.
class TransportService::Assembly::ServiceLocalPort final : public ServiceRecordingPort<LocalSessionsPort> {
public:
    // The broker and the hosting arrive as references to the service's own shared pointers, which
    // may still be empty at this point. A copied pointer would stay empty after the service fills
    // them in.
    ServiceLocalPort(TransportService &service, ContactStanding &contacts,
                     const std::shared_ptr<PairingBroker> &pairing, const std::shared_ptr<InPersonHosting> &hosting)
        : ServiceRecordingPort(service, contacts), pairing_(pairing), hosting_(hosting)
    {
    }

    bool takeRequestAllowance(const QString &deviceId) override
    {
        return pairing_->takeRequestAllowance(deviceId);
    }
    bool inPersonAdditionActive() const override { return service_.inPersonAdditionActive(); }
    std::int64_t inPersonGeneration() const override { return hosting_->inPersonGeneration(); }
    // Needs both a user interface and a stack in the foreground, the same pair of conditions that
    // findingForeground tests.
    bool hasUiInForeground() const override { return service_._hasUi() && service_.stack_->uiForeground(); }
    // Hands out a reference, not a snapshot. A caller that wants to notice a change across a wait
    // has to copy the number it read beforehand and compare it afterwards.
    const QHash<QString, std::int64_t> &accessRevisions() const override { return contacts_.accessRevisions(); }
    const QHash<QString, std::int64_t> &verificationRevisions() const override
    {
        return contacts_.verificationRevisions();
    }
    void bumpPairingRevision() override { pairing_->bumpPairingRevision(); }
    bool verificationCancelled(wendl::SecureSession *session) const override
    {
        return pairing_->verificationCancelled(session);
    }
    void forgetCancelledVerification(wendl::SecureSession *session) override
    {
        pairing_->forgetCancelledVerification(session);
    }

    bool keepNeutralRequest(const wendl::SecureSession *session) const override
    {
        // This is the same broker that pairing_ refers to, reached through the service, because
        // makeLocalSessions binds pairing_ to service.pairing_.
        return service_.pairing_->_keepNeutralRequest(session);
    }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_.pairing_->_recognized(profile);
    }
    bool blockedPeer(const wendl::PeerProfile &profile) const override { return pairing_->_blockedPeer(profile); }
    bool hasVerifiedIdentity(const QString &peerId) const override { return contacts_.hasVerifiedIdentity(peerId); }
    bool restrictedContacts() const override { return contacts_.restrictedContacts(); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    QMap<QString, QString> knownIdentities() const override { return contacts_.knownIdentities(); }
    // Not a coroutine itself: it returns the broker's task. The session passes through as a bare
    // pointer and nothing here extends its life, which holds for the decline and reset calls below
    // as well.
    QCoro::Task<> blockRequest(wendl::SecureSession *session) override
    {
        return service_.pairing_->_blockRequest(session);
    }
    QCoro::Task<> declineConversation(wendl::SecureSession *session) override
    {
        return service_.pairing_->_declineConversation(session);
    }
    QCoro::Task<> resetRequest(wendl::SecureSession *session) override
    {
        return service_.pairing_->_resetRequest(session);
    }
    void showRequest(const QString &endpointId, const PeerConnectionRequest &request) override
    {
        pairing_->showRequest(endpointId, request);
    }
    void removeRequest(const QString &endpointId) override { service_.pairing_->_removeRequest(endpointId); }
    void forgetDecline(const QString &peerId) override { contacts_.forgetDecline(peerId); }

    // The arguments are moved on into the task that uses them, so they do not depend on the
    // caller's variables while it runs.
    QCoro::Task<> registerPeer(wendl::PeerProfile profile, QString endpointId) override
    {
        return service_.peers_->_registerPeer(std::move(profile), std::move(endpointId));
    }
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const override
    {
        return service_.resolveDiscovery(aliasId);
    }
    bool declined(const QString &peerId) const override { return contacts_.declined(peerId); }
    bool isAuthorizedContact(const QString &peerId) const override { return contacts_.isAuthorizedContact(peerId); }
    wendl::SessionDiscoveryProof discoveryProof() const override { return service_.stack_->currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    wendl::PeerProfile publicProfile() const override { return service_.social_->publicProfile(); }
    // The result has three outcomes: true, false and no value. It is passed on unchanged, so a
    // caller must not treat an empty result as if it were false.
    QCoro::Task<std::optional<bool>> verifyPrivatePeer(wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                       bool automaticApproval) override
    {
        return service_.pairing_->_verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile),
                                                     automaticApproval);
    }

private:
    // Made after the local sessions; read only once all are.
    const std::shared_ptr<PairingBroker> &pairing_;
    const std::shared_ptr<InPersonHosting> &hosting_;
};

// The order counts. The contacts and waves are dereferenced here and must already exist, and the
// port has to be made before the sessions that receive it. The broker and hosting pointers are
// only bound by reference, so they may be filled later.
void TransportService::Assembly::makeLocalSessions(TransportService &service)
{
    service.localPort_ =
        std::make_unique<ServiceLocalPort>(service, *service.contacts_, service.pairing_, service.hosting_);
    service.localSessions_ =
        std::make_shared<LocalSessions>(makeContext(service), *service.localPort_, *service.waves_);
}

// Like the forwards below, this dereferences localSessions_ without a test, so it may be called
// only after makeLocalSessions has run.
QBindable<int> TransportService::bindableConnectedLanSessions()
{
    return localSessions_->bindableConnectedLanSessions();
}

bool TransportService::nearbyPeerAllowed(const QString &deviceId) const
{
    return localSessions_->nearbyPeerAllowed(deviceId);
}

void TransportService::trackNearbyEndpoint(const QString &endpointId, const QString &deviceId,
                                           const QString &endpointName)
{
    localSessions_->trackNearbyEndpoint(endpointId, deviceId, endpointName);
}

bool TransportService::hasNearbySession(const QString &endpointId) const
{
    return localSessions_->hasNearbySession(endpointId);
}

bool TransportService::prepareNearbySession(const QString &endpointId, const QString &deviceId,
                                            const QString &endpointName)
{
    return localSessions_->prepareNearbySession(endpointId, deviceId, endpointName);
}

// Returns the sessions' own task without a coroutine frame in between, so a failure reaches the
// awaiting caller directly.
QCoro::Task<> TransportService::startNearbySession(QString endpointId, bool initiator)
{
    return localSessions_->startNearbySession(std::move(endpointId), initiator);
}

void TransportService::receiveNearbySession(const QString &endpointId, const QByteArray &payload)
{
    localSessions_->receiveNearbySession(endpointId, payload);
}

void TransportService::removeNearbyEndpoint(const QString &endpointId)
{
    localSessions_->removeNearbyEndpoint(endpointId);
}

// Looks up from peer to endpoint, while getRadioDeviceId starts from the endpoint. Both return an
// optional, so callers have to handle the case of no match.
std::optional<QString> TransportService::nearbyEndpoint(const QString &peerId) const
{
    return localSessions_->nearbyEndpoint(peerId);
}

std::optional<QString> TransportService::getRadioDeviceId(const QString &endpointId) const
{
    return localSessions_->getRadioDeviceId(endpointId);
}

} // namespace wendloper

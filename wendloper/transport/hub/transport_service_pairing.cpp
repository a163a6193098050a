// The service's side of the pairing: the forwards and what the pairing reads and asks of the
// service.

#include "transport/hub/transport_service_ports.h"

#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/hotspot_approval.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/service_port.h"
#include "transport/features/feature_ports.h"
#include "transport/moments/moment_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/peers/peer_directory.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"
#include "transport/social/social_links.h"

namespace wendloper {

// Answers what the pairing broker asks and carries out what it requests by passing both to the
// service's other parts, then builds the broker over this port and forwards the service's public
// pairing calls to it. Control runs both ways: a caller enters through a TransportService method,
// the broker does the work, and it calls back through the port for contacts, noise sessions,
// lanes, profiles or files. Parts reached through service_ are looked up at the moment of the
// call, so social, moments and files may be made later than the broker, but must exist before it
// asks for them.
class TransportService::Assembly::ServicePairingPort final : public ServiceRecordingPort<PairingBrokerPort> {
public:
    // Noise and lanes are bound as objects, so both must exist already. Hosting comes as the
    // service's own pointer, which may still be null here; dereferencing it this early would fail.
    ServicePairingPort(TransportService &service, ContactStanding &contacts,
                       MeshNoiseSessions &noise, FastLanes &lanes, const std::shared_ptr<InPersonHosting> &hosting)
        : ServiceRecordingPort(service, contacts), noise_(noise), lanes_(lanes), hosting_(hosting)
    {
    }

    bool disposing() const override { return service_.stack_->disposing(); }
    bool hasUi() const override { return service_._hasUi(); }
    bool uiForeground() const override { return service_.stack_->uiForeground(); }
    bool inPersonAdditionActive() const override { return service_.inPersonAdditionActive(); }
    std::int64_t inPersonGeneration() const override { return hosting_->inPersonGeneration(); }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    bool contactPermitted(const QString &peerId) const override { return contacts_._contactPermitted(peerId); }
    QString publicDiscoveryId() const override { return service_.publicDiscoveryId(); }
    bool claimNoise(const QString &peerId) override { return noise_.claimSession(peerId); }

    bool declined(const QString &peerId) const override { return contacts_.declined(peerId); }
    void decline(const QString &peerId) override { contacts_.decline(peerId); }
    void forgetDecline(const QString &peerId) override { contacts_.forgetDecline(peerId); }

    bool hasVerifiedIdentity(const QString &peerId) const override { return contacts_.hasVerifiedIdentity(peerId); }
    bool hasKnownIdentity(const QString &peerId) const override { return contacts_.hasKnownIdentity(peerId); }
    QMap<QString, QString> knownIdentities() const override { return contacts_.knownIdentities(); }
    // Handed out by reference, where knownIdentities gives a copy. To notice a change across an
    // await, keep the number and not the reference: hold 4, await, then compare 4 with the peer's
    // current entry.
    const QHash<QString, std::int64_t> &accessRevisions() const override { return contacts_.accessRevisions(); }
    const QHash<QString, std::int64_t> &verificationRevisions() const override
    {
        return contacts_.verificationRevisions();
    }
    void bumpAccessRevision(const QString &peerId) override { contacts_.bumpAccessRevision(peerId); }
    void bumpVerificationRevision(const QString &peerId) override { contacts_.bumpVerificationRevision(peerId); }
    void forgetVerifiedIdentity(const QString &peerId) override { contacts_.forgetVerifiedIdentity(peerId); }
    void forgetIdentities(const QString &peerId) override { contacts_.forgetIdentities(peerId); }
    void endConversationConsent(const QString &peerId) override { contacts_.endConversationConsent(peerId); }
    // Goes through the service and not contacts_, unlike its neighbours. The peer directory's port
    // takes the same road, so both parts share one expiry.
    void expireConversationConsents() override { service_._expireConversationConsents(); }
    // The optional keeps three states apart: unset, false and true. Pass it on whole, since
    // collapsing it with a default would turn unset into a choice.
    void setRecognitionEntry(const QString &peerId, std::optional<bool> enabled) override
    {
        contacts_.setRecognitionEntry(peerId, enabled);
    }

    wendl::SessionDiscoveryProof discoveryProof() const override { return service_.stack_->currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    wendl::PeerProfile publicProfile() const override { return service_.social_->publicProfile(); }

    bool adoptedAsNoise(const wendl::SecureSession *session) const override { return noise_.adopted(session); }
    SessionPtr noiseSession(const QString &peerId) const override { return noise_.record(peerId).session; }
    bool holdsNoise(const QString &peerId) const override { return noise_.holds(peerId); }
    int noiseCount() const override { return noise_.count(); }
    QCoro::Task<> adoptMeshNoise(QString peerId, SessionPtr session, QString token,
                                 std::shared_ptr<wendl::SessionIncoming> input) override
    {
        return noise_._adoptMeshNoise(std::move(peerId), session.data(), std::move(token), std::move(input));
    }
    QCoro::Task<> closeMeshPrivate(QString peerId, QString reason) override
    {
        return noise_._closeMeshPrivate(std::move(peerId), std::move(reason));
    }

    QCoro::Task<> refreshMomentConnections() override
    {
        // Without a receiver for contact moments there is nothing to refresh, so the caller gets a
        // task that finishes at once and can await either way.
        if (!service_.features_->get<FeatureKind::contactMoments>()) {
            return nothing();
        }
        return service_.moments_->refreshConnections();
    }
    QCoro::Task<> announceProfile() override { return service_.peers_->_announceProfile(); }

    void revokeHotspot(const QString &peerId) override
    {
        // There may be no hotspot approval, in which case the revocation has nothing to act on and
        // is skipped.
        if (lanes_.hotspotApproval()) {
            lanes_.hotspotApproval()->revokePeer(peerId);
        }
    }
    // A coroutine, unlike the other forwards here, because it has two steps to run in turn: the
    // lanes first, then file access. It owns its copy of peerId, which both steps read across the
    // suspension.
    QCoro::Task<> revokeAccess(QString peerId) override
    {
        // The local shared pointer keeps the coordinator alive until its revoke has finished, even
        // if the lanes let go of it meanwhile. With no coordinator, only file access is revoked.
        if (const std::shared_ptr<FastLaneCoordinator> coordinator = lanes_.coordinator()) {
            QCoro::Task<> step = coordinator->revoke(peerId);
            co_await step;
        }
        QCoro::Task<> step = service_.files_->revokeFileAccess(peerId);
        co_await step;
    }

private:
    // An empty coroutine is the simplest way to a valid task that can be awaited.
    static QCoro::Task<> nothing() { co_return; }

    MeshNoiseSessions &noise_;
    FastLanes &lanes_;
    // Made after the pairing; read only once both are.
    const std::shared_ptr<InPersonHosting> &hosting_;
};

// Contacts, noise, lanes, waves, local sessions and the stack must all be set before this runs,
// since each is dereferenced here or in makeContext. Hosting alone may still be null.
void TransportService::Assembly::makePairingBroker(TransportService &service)
{
    service.pairingPort_ = std::make_unique<ServicePairingPort>(service, *service.contacts_, *service.noise_,
                                                                *service.lanes_, service.hosting_);
    // The broker takes the port by reference, so the port is made first and has to outlive it.
    service.pairing_ = std::make_shared<PairingBroker>(makeContext(service), *service.pairingPort_, *service.waves_,
                                                       *service.localSessions_);
}

// This and the task forwards below are plain functions that hand back the broker's own task.
// Arguments taken by value are moved on, so the caller's strings need not outlive the call.
QCoro::Task<bool> TransportService::requestMeshPeer(QString alias, MeshPeerRequest request)
{
    return pairing_->requestMeshPeer(std::move(alias), std::move(request));
}

QCoro::Task<> TransportService::requestPeer(QString peerId)
{
    return pairing_->requestPeer(std::move(peerId));
}

bool TransportService::canRequestPeer(const QString &peerId) const
{
    return pairing_->canRequestPeer(peerId);
}

QCoro::Task<bool> TransportService::requestInPersonPeer(QString alias)
{
    return pairing_->requestInPersonPeer(std::move(alias));
}

void TransportService::allowRequestedPeer(const QString &peerId)
{
    pairing_->allowRequestedPeer(peerId);
}

QCoro::Task<> TransportService::requestVerification(QString peerId)
{
    return pairing_->requestVerification(std::move(peerId));
}

QCoro::Task<> TransportService::clearVerification(QString peerId)
{
    return pairing_->clearVerification(std::move(peerId));
}

// Takes a plain bool, so callers here can ask for on or off but not for the unset state that
// setRecognitionEntry also accepts.
QCoro::Task<> TransportService::setRecognition(QString peerId, bool enabled)
{
    return pairing_->setRecognition(std::move(peerId), enabled);
}

QCoro::Task<> TransportService::resetPairing(QString peerId)
{
    return pairing_->resetPairing(std::move(peerId));
}

} // namespace wendloper

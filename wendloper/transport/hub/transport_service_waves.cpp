// The service's side of the waves: the forwards and what the waves read of the service.

#include "transport/hub/transport_service_ports.h"

#include "service/social/social_profile_endpoint.h"
#include "transport/hub/service_port.h"
#include "transport/features/feature_ports.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"

namespace wendloper {

// Forwards what the waves ask to the service, its contacts, its broker and its noise sessions. It
// keeps no state of its own, so each answer reflects the moment of the call. pairing_ and
// service_.pairing_ are the same pointer variable, reached by two routes.
class TransportService::Assembly::ServiceWavePort final : public ServicePort<WaveRequestsPort> {
public:
    ServiceWavePort(TransportService &service, ContactStanding &contacts,
                    const std::shared_ptr<PairingBroker> &pairing, const std::shared_ptr<MeshNoiseSessions> &noise)
        : ServicePort(service, contacts), pairing_(pairing), noise_(noise)
    {
    }

    bool keepNeutralRequest(const wendl::SecureSession *session) const override
    {
        return service_.pairing_->_keepNeutralRequest(session);
    }
    std::optional<wendl::MeshPeer> requestablePeer(const QString &peerId) const override
    {
        return service_.pairing_->_requestablePeer(peerId);
    }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_.pairing_->_recognized(profile);
    }
    QString publicDiscoveryId() const override { return service_.publicDiscoveryId(); }
    bool restrictedContacts() const override { return contacts_.restrictedContacts(); }
    bool disposing() const override { return service_.stack_->disposing(); }
    bool declined(const QString &peerId) const override { return contacts_.declined(peerId); }
    void forgetDecline(const QString &peerId) override { contacts_.forgetDecline(peerId); }
    const ProfilePhotoNetwork *socialPhotoNetwork() const override
    {
        // Null means there is no social profile endpoint at the moment. The local pointer holds
        // the endpoint only during this call, and the raw result carries no ownership.
        const std::shared_ptr<SocialProfileEndpoint> social = service_.features_->get<FeatureKind::socialProfile>();
        return social ? social->photoNetwork() : nullptr;
    }
    void readRevisions() const override
    {
        // The values are dropped on purpose. The reads themselves are the whole effect, so these
        // two lines are not dead code.
        Q_UNUSED(pairing_->pairingRevision());
        Q_UNUSED(service_.stack_->meshRevision());
    }
    bool pairingUnderWay(const QString &alias) const override
    {
        return pairing_->pairingUnderWay(alias);
    }
    int pendingPairingCount() const override { return service_.pairing_->_pendingPairingCount(); }
    QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request) override
    {
        return service_.requestMeshPeer(std::move(alias), std::move(request));
    }
    void removeRequestsOf(const wendl::SecureSession *session) override { pairing_->dropRequestsOf(session); }
    bool claimNoise(const QString &peerId) override { return noise_->claimSession(peerId); }
    void signalPairingSlot() override { service_.pairing_->_signalPairingSlot(); }

private:
    // Made after the waves; read only once both are.
    const std::shared_ptr<PairingBroker> &pairing_;
    // Both fields refer to the service's own pointer variables. A copied shared_ptr taken in
    // makeWaveRequests would stay empty when the service assigns the broker and the sessions
    // later.
    const std::shared_ptr<MeshNoiseSessions> &noise_;
};

void TransportService::Assembly::makeWaveRequests(TransportService &service)
{
    // The port comes first because WaveRequests is built over it. contacts_ is dereferenced here
    // and must already exist, while pairing_ and noise_ are only bound and may still be empty.
    service.wavePort_ =
        std::make_unique<ServiceWavePort>(service, *service.contacts_, service.pairing_, service.noise_);
    service.waves_ = std::make_shared<WaveRequests>(makeContext(service), *service.wavePort_);
}

bool TransportService::wavePending(const QString &peerId) const
{
    // waves_ is dereferenced directly, so makeWaveRequests must have run.
    return waves_->wavePending(peerId);
}

} // namespace wendloper

// Pairing-slot members the mesh pairing step fills in; until then each gives the plain answer
// the waves and verification need.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

#include "identity/discovery_identity.h"

namespace wendloper {

// Waiting for the mesh pairing step.
int TransportService::_pendingPairingCount() const
{
    return int(state_->_pairingSessions.size() + state_->_meshPairingPeers.size() + state_->_sociableSlots.size());
}

// Waiting for the mesh pairing step.
void TransportService::_signalPairingSlot()
{
    state_->_pairingRevision = state_->_pairingRevision.value() + 1;
    wendl::Completer<void> previous = std::exchange(state_->_pairingSlotSignal, wendl::Completer<void>());
    if (!previous.isCompleted()) {
        previous.complete();
    }
}

// Waiting for the connection request step.
std::optional<wendl::MeshPeer> TransportService::_requestablePeer(const QString &peerId) const
{
    for (const wendl::MeshPeer &peer : state_->_mesh->peers()) {
        const std::optional<wendl::PeerProfile> contact = _recognized(peer.profile) ? _recognized(peer.profile)
                                                          : state_->_discoveryIdentity->authenticated(peer.profile.id);
        if ((peer.profile.id == peerId || (contact && contact->id == peerId)) && state_->_mesh->hasRoute(peer.profile.id)) {
            return peer;
        }
    }
    return std::nullopt;
}

// Waiting for the mesh pairing step.
bool TransportService::_keepNeutralRequest(const wendl::SecureSession *session) const
{
    return session && session->peerSupportsSociable() && session->state() != wendl::SessionState::closed &&
           !_sessionOpen(session) &&
           (session->localWaveBand() || session->peerWaveBand() || !session->verificationCode());
}

} // namespace wendloper

// Pairing requests, connection requests, verification and waves, as they answer while mesh
// pairing and sociable mode are not part of the build.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

QCoro::Task<bool> TransportService::requestMeshPeer(QString, MeshPeerRequest)
{
    co_return false; // no session begun, no invite sent
}

QCoro::Task<> TransportService::_enqueuePairing(wendl::MeshPeer, wendl::Json, std::shared_ptr<wendl::MeshReceivedLifetime>)
{
    co_return; // no mesh pairing takes frames yet
}

QCoro::Task<> TransportService::requestPeer(QString)
{
    co_return; // no requestable peer
}

bool TransportService::canRequestPeer(const QString &) const
{
    return false;
}

QCoro::Task<bool> TransportService::requestInPersonPeer(QString)
{
    co_return false;
}

void TransportService::allowRequestedPeer(const QString &)
{
}

QCoro::Task<> TransportService::disconnect(QString)
{
    co_return;
}

QCoro::Task<> TransportService::requestVerification(QString peerId)
{
    if (!hasConversationConsent(peerId)) {
        wendl::raise<wendl::StateError>("Conversation consent unavailable");
    }
    wendl::raise<wendl::StateError>("Contact unavailable"); // no route to verify over
    co_return;
}

QCoro::Task<> TransportService::clearVerification(QString)
{
    co_return;
}

AsyncDetach TransportService::attachSociable(std::shared_ptr<SociableEndpoint>)
{
    wendl::raise<wendl::StateError>(kSociableUnavailable);
}

void TransportService::refreshSociableRequests()
{
}

QCoro::Task<bool> TransportService::requestWave(QString, std::function<bool()>)
{
    co_return false;
}

bool TransportService::canRequestWave(const QString &) const
{
    return false;
}

bool TransportService::wavePending(const QString &) const
{
    return false;
}

} // namespace wendloper

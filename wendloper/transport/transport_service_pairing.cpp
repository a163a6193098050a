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

} // namespace wendloper

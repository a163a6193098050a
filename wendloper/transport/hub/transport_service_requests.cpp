// The operations through which the screens ask for a connection: requesting a routed mesh peer,
// in-person requests, lifting a decline, connecting to a LAN address and disconnecting.

#include "transport/hub/transport_service.h"

#include "service/messaging/messaging_peers.h"
#include "transport/hub/transport_service_state.h"
#include "transport/local/local_sessions.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"

namespace wendloper {

std::optional<wendl::MeshPeer> TransportService::_requestablePeer(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    if (!s._mesh.isSet()) {
        return std::nullopt;
    }
    for (const wendl::MeshPeer &peer : s._mesh->peers()) {
        const QString alias = peer.profile.id;
        bool matches = alias == peerId;
        if (!matches) {
            std::optional<wendl::PeerProfile> contact = _recognized(peer.profile);
            if (!contact) {
                contact = s._discoveryIdentity->authenticated(alias);
            }
            matches = contact && contact->id == peerId;
        }
        if (matches && s._mesh->hasRoute(alias)) {
            return peer;
        }
    }
    return std::nullopt;
}

QCoro::Task<> TransportService::requestPeer(QString peerId)
{
    const std::optional<wendl::MeshPeer> peer = _requestablePeer(peerId);
    if (!peer) {
        co_return;
    }
    QCoro::Task<bool> requesting = requestMeshPeer(peer->profile.id, MeshPeerRequest{});
    co_await requesting;
}

bool TransportService::canRequestPeer(const QString &peerId) const
{
    return _requestablePeer(peerId).has_value();
}

QCoro::Task<bool> TransportService::requestInPersonPeer(QString alias)
{
    MeshPeerRequest request;
    request.inPerson = true;
    QCoro::Task<bool> requesting = requestMeshPeer(alias, request);
    co_return co_await requesting;
}

void TransportService::allowRequestedPeer(const QString &peerId)
{
    TransportServiceState &s = *state_;
    s._declinedPeers.remove(peerId);
    s._requestAllowances.erase(peerId); // a renewed allowance counts as the newest
    s._requestAllowances[peerId] = areaNow().plusMicros(kRequestAllowance.count());
    while (s._requestAllowances.size() > std::size_t(kMaxRequestAllowances)) {
        s._requestAllowances.erase(s._requestAllowances.begin());
    }
}

QCoro::Task<bool> TransportService::connect(QString address)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_hostingStarting.value() || !s->_dependencies.login->communicationAllowed() ||
        (restrictedContacts() && !inPersonAdditionActive()) || !s->_lan.isSet()) {
        co_return false;
    }
    s->_hostingStarting = true;
    s->hostingUnavailable = false;
    try {
        QCoro::Task<wendl::SecureSession *> connecting = s->_lan->connect(address, std::nullopt, std::nullopt, true);
        co_await connecting;
    } catch (const std::exception &) {
        s->hostingUnavailable = true;
        log().warning(QStringLiteral("Local connection failed: ") + wendl::describeException(std::current_exception()));
        s->_hostingStarting = false;
        co_return false;
    }
    s->_hostingStarting = false;
    co_return true;
}

QCoro::Task<> TransportService::disconnect(QString endpointId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    ConnectionService *connections = s->_dependencies.connectionService ? s->_dependencies.connectionService() : nullptr;
    const std::optional<QString> deviceId = connections ? connections->getDeviceId(endpointId) : std::nullopt;
    if (deviceId) {
        QCoro::Task<> closing = _closeMeshPrivate(*deviceId, QStringLiteral("Conversation disconnected"));
        co_await closing;
        // No automatic reconnection or recognition until the user asks again.
        s->_declinedPeers.insert(*deviceId);
        if (const std::optional<QString> nearby = nearbyEndpoint(*deviceId)) {
            removeNearbyEndpoint(*nearby);
        }
    }
    if (const SessionPtr session = localSessions_->sessions().value(endpointId)) {
        session->close();
    } else if (endpointId.startsWith(QLatin1String("mesh:")) && deviceId && connections) {
        QCoro::Task<> unregistering = connections->unregisterConnection(*deviceId);
        co_await unregistering;
    }
}

} // namespace wendloper

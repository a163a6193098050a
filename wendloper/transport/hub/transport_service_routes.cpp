// The route predicates of the send path and the permission checks every send repeats.

#include "transport/hub/transport_service.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/wire/endpoint_id.h"

#include "identity/discovery_identity.h"
#include "service/messaging/messaging_peers.h"

namespace wendloper {

namespace {

bool laneConnected(const FastLanes &lanes, const QString &peerId)
{
    const std::shared_ptr<AuthenticatedFastLane> lane = lanes.lane(peerId);
    return lane && lane->connected();
}

} // namespace

std::optional<QString> endpointOf(const TransportServiceState &s, const QString &peerId)
{
    ConnectionService *connections = s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
    return connections ? connections->getEndpointId(peerId) : std::nullopt;
}

bool TransportService::_sessionOpen(const wendl::SecureSession *session)
{
    return session && session->state() == wendl::SessionState::connected && !session->declined();
}

std::int64_t TransportService::_accessRevision(const QString &peerId) const
{
    return contacts_->accessRevision(peerId);
}

void TransportService::_checkSendPermission(const QString &peerId, std::int64_t revision) const
{
    if (closed() || !hasConversationConsent(peerId) || _blocked(peerId) || _accessRevision(peerId) != revision) {
        wendl::raise<wendl::StateError>("Conversation revoked during send");
    }
}

bool TransportService::_floorContactAllowed(const QString &peerId) const
{
    return !closed() && state_->_dependencies.login->communicationAllowed() && hasConversationConsent(peerId) &&
           _contactPermitted(peerId) && !_blocked(peerId);
}

bool TransportService::usesSecureTransport(const QString &peerId) const
{
    return isSecureEndpoint(endpointOf(*state_, peerId)) || hasKnownIdentity(peerId);
}

bool TransportService::isSecureEndpoint(const std::optional<QString> &endpointId) const
{
    if (!endpointId) {
        return false;
    }
    const std::optional<EndpointId> endpoint = EndpointId::parse(*endpointId);
    return endpoint && endpoint->isSecure();
}

bool TransportService::_canQueueNativeSealed(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    if (!s._mesh.isSet() || !s._mesh->hasLinks() || !s._discoveryIdentity.isSet()) {
        return false;
    }
    const std::optional<wendl::PeerProfile> profile = s._discoveryIdentity->currentPublicProfile(peerId);
    return profile && profile->identity.has_value();
}

bool TransportService::canQueueSealed(const QString &peerId) const
{
    return hasConversationConsent(peerId) && !_blocked(peerId) &&
           (_canQueueNativeSealed(peerId) || tunnel_->_bitchatTunnelWriter(peerId).has_value());
}

bool TransportService::usesMeshDelivery(const QString &peerId) const
{
    const std::optional<QString> endpoint = endpointOf(*state_, peerId);
    if (endpoint && _sessionOpen(localSessions_->sessions().value(*endpoint))) {
        return false;
    }
    return canQueueSealed(peerId);
}

bool TransportService::hasDirectFastRoute(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    (void)lanes_->revision(); // observers re-evaluate when lanes open or close
    if (laneConnected(*lanes_, peerId)) {
        return true;
    }
    const std::optional<QString> endpoint = endpointOf(s, peerId);
    return endpoint && _sessionOpen(localSessions_->sessions().value(*endpoint));
}

bool TransportService::hasFastRoute(const QString &peerId) const
{
    if (hasDirectFastRoute(peerId)) {
        return true;
    }
    const TransportServiceState &s = *state_;
    const std::optional<QString> endpoint = endpointOf(s, peerId);
    const std::optional<QString> alias = endpoint ? EndpointId::idOf(*endpoint, EndpointKind::mesh) : std::nullopt;
    return alias && s._mesh.isSet() && s._mesh->hasHighBandwidthRoute(*alias);
}

void TransportService::markRouteUnavailable(const QString &peerId)
{
    for (const SessionPtr &session : std::as_const(localSessions_->sessions())) {
        if (session && session->peerProfile().id == peerId) {
            session->close(QStringLiteral("Heartbeat timeout"));
            return;
        }
    }
}

} // namespace wendloper

/*
 * Forwards each nearby-session call to the transport service, which is looked up anew through a
 * callback every time. Nothing is cached, so a service that appears or goes away between two calls
 * is noticed at the next one. Without a service, queries answer false or nullopt and commands do
 * nothing.
 */
#include "controller/transport_nearby_sessions.h"

#include "transport/hub/transport_service.h"

#include "identity/mesh_identity.h"

namespace wendloper {

bool TransportNearbySessions::prepareNearbySession(const QString &endpointId, const QString &deviceId,
                                                   const QString &endpointName)
{
    TransportService *service = transport();
    return service && service->prepareNearbySession(endpointId, deviceId, endpointName);
}

// The id is taken by value so that it lives in the coroutine frame; a reference could dangle once
// the caller moves on during a suspension. Without a transport the task completes normally, so
// completion alone does not prove that a session was started.
QCoro::Task<> TransportNearbySessions::startNearbySession(QString endpointId, bool initiator)
{
    if (TransportService *service = transport()) {
        QCoro::Task<> starting = service->startNearbySession(std::move(endpointId), initiator);
        co_await std::move(starting);
    }
}

void TransportNearbySessions::removeNearbyEndpoint(const QString &endpointId)
{
    if (TransportService *service = transport()) {
        service->removeNearbyEndpoint(endpointId);
    }
}

bool TransportNearbySessions::hasNearbySession(const QString &endpointId) const
{
    const TransportService *service = transport();
    return service && service->hasNearbySession(endpointId);
}

// With no transport the payload is dropped, not queued for later.
void TransportNearbySessions::receiveNearbySession(const QString &endpointId, const QByteArray &payload)
{
    if (TransportService *service = transport()) {
        service->receiveNearbySession(endpointId, payload);
    }
}

bool TransportNearbySessions::nearbyPeerAllowed(const QString &deviceId) const
{
    const TransportService *service = transport();
    return service && service->nearbyPeerAllowed(deviceId);
}

std::optional<wendl::PeerProfile> TransportNearbySessions::resolveDiscovery(const QString &aliasId) const
{
    const TransportService *service = transport();
    // nullopt can mean that no transport is registered or that the service has no answer; callers
    // can't tell the two apart.
    return service ? service->resolveDiscovery(aliasId) : std::nullopt;
}

std::optional<QString> TransportNearbySessions::getRadioDeviceId(const QString &endpointId) const
{
    const TransportService *service = transport();
    return service ? service->getRadioDeviceId(endpointId) : std::nullopt;
}

bool TransportNearbySessions::isSecureReady(const QString &peerId) const
{
    const TransportService *service = transport();
    return service && service->isSecureReady(peerId);
}

QString TransportNearbySessions::meshIdentityId() const
{
    const TransportService *service = transport();
    // The id can change between calls when a transport is registered or removed, so a caller that
    // keeps it may hold an outdated one.
    return service ? service->meshIdentity().id() : login_.deviceId();
}

} // namespace wendloper

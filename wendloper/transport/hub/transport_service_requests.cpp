// Connecting to a LAN address and disconnecting an endpoint.

#include "transport/hub/transport_service.h"

#include "service/messaging/messaging_peers.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/local/reconnect_addresses.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "lan/lan_transport.h"

namespace wendloper {

// Opens a session to a LAN address, and takes down whatever an endpoint has open. Both coroutines
// keep their own shared pointer to the stack, so it stays alive while they are suspended. The
// hosting flags on the stack carry the state of a connection attempt, and a second attempt is
// refused while one is starting.
QCoro::Task<bool> TransportService::connect(QString address)
{
    const std::shared_ptr<TransportStack> stack = stack_;
    // With restricted contacts, a connection is allowed only while an in-person addition is
    // active.
    if (stack->hostingStarting() || !stack->dependencies().login->communicationAllowed() ||
        (restrictedContacts() && !inPersonAdditionActive()) || !stack->lan().isSet()) {
        co_return false;
    }
    // Set before the first suspension so that a second call sees it; the failure and success exits
    // below both clear it.
    stack->setHostingStarting(true);
    stack->setHostingUnavailable(false);
    try {
        QCoro::Task<wendl::SecureSession *> connecting = stack->lan()->connect(address, std::nullopt, std::nullopt, true);
        // A null session leaves no address to note, but the attempt still counts as completed.
        if (wendl::SecureSession *session = co_await std::move(connecting)) {
            noteDialledAddress(*session, address);
        }
    } catch (const std::exception &) {
        stack->setHostingUnavailable(true);
        log().warning(QStringLiteral("Local connection failed: ") + wendl::describeException(std::current_exception()));
        stack->setHostingStarting(false);
        co_return false;
    }
    stack->setHostingStarting(false);
    co_return true;
}

QCoro::Task<> TransportService::disconnect(QString endpointId)
{
    const std::shared_ptr<TransportStack> stack = stack_;
    const TransportDependencies &dependencies = stack->dependencies();
    // Either the getter or the service it returns may be missing. Then no device id is known, and
    // only a local session can be closed below.
    ConnectionService *connections = dependencies.connectionService ? dependencies.connectionService() : nullptr;
    const std::optional<QString> deviceId = connections ? connections->getDeviceId(endpointId) : std::nullopt;
    if (deviceId) {
        QCoro::Task<> closing = noise_->_closeMeshPrivate(*deviceId, QStringLiteral("Conversation disconnected"));
        co_await closing;
        // No automatic reconnection or recognition until the user asks again.
        contacts_->decline(*deviceId);
        if (const std::optional<QString> nearby = nearbyEndpoint(*deviceId)) {
            removeNearbyEndpoint(*nearby);
        }
    }
    // A missing id yields a null pointer, so one lookup both finds the session and tests for it.
    // Only when there is none is a mesh endpoint unregistered.
    if (const SessionPtr session = localSessions_->sessions().value(endpointId)) {
        session->close();
    } else if (EndpointId::is(endpointId, EndpointKind::mesh) && deviceId && connections) {
        QCoro::Task<> unregistering = connections->unregisterConnection(*deviceId);
        co_await unregistering;
    }
}

} // namespace wendloper

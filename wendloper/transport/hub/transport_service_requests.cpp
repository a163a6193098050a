// Connecting to a LAN address and disconnecting an endpoint.

#include "transport/hub/transport_service.h"

#include "service/messaging/messaging_peers.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"

namespace wendloper {

QCoro::Task<bool> TransportService::connect(QString address)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_hostingStarting.value() || !s->_dependencies.login->communicationAllowed() ||
        (restrictedContacts() && !inPersonAdditionActive()) || !stack_->lan().isSet()) {
        co_return false;
    }
    s->_hostingStarting = true;
    s->hostingUnavailable = false;
    try {
        QCoro::Task<wendl::SecureSession *> connecting = stack_->lan()->connect(address, std::nullopt, std::nullopt, true);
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
        QCoro::Task<> closing = noise_->_closeMeshPrivate(*deviceId, QStringLiteral("Conversation disconnected"));
        co_await closing;
        // No automatic reconnection or recognition until the user asks again.
        contacts_->decline(*deviceId);
        if (const std::optional<QString> nearby = nearbyEndpoint(*deviceId)) {
            removeNearbyEndpoint(*nearby);
        }
    }
    if (const SessionPtr session = localSessions_->sessions().value(endpointId)) {
        session->close();
    } else if (EndpointId::is(endpointId, EndpointKind::mesh) && deviceId && connections) {
        QCoro::Task<> unregistering = connections->unregisterConnection(*deviceId);
        co_await unregistering;
    }
}

} // namespace wendloper

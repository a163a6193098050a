#include "transport/local/nearby_connection_manager.h"

#include "service/contacts/blacklist_service.h"
#include "service/messaging/messaging_peers.h"
#include "transport/local/connection_registry.h"
#include "transport/local/device_id_manager.h"
#include "transport/local/nearby_discovery_name.h"
#include "transport/local/payload_manager.h"
#include "transport/ports/nearby_sessions.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

namespace {

using Self = std::weak_ptr<NearbyConnectionManager *>;

QCoro::Task<> reportResult(Self self, NearbyConnectionManager::ResultCallback onResult, QString endpointId,
                           NearbyConnectionStatus status)
{
    if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
        QCoro::Task<> handling = (*manager)->onConnectionResult(endpointId, status);
        co_await std::move(handling);
    }
    if (onResult) {
        onResult(endpointId, status);
    }
}

QCoro::Task<> requestConnection(NearbyService *nearby, QString endpointName, QString endpointId,
                                NearbyConnectionHandlers handlers)
{
    QCoro::Task<> requesting = nearby->requestConnection(std::move(endpointName), std::move(endpointId),
                                                         std::move(handlers));
    co_await std::move(requesting);
}

} // namespace

NearbyConnectionManager::NearbyConnectionManager(Collaborators collaborators)
    : c_(std::move(collaborators)), self_(std::make_shared<NearbyConnectionManager *>(this))
{
    // A nearby session usually finishes its handshake after the connection result was handled.
    const Self self = self_;
    readySubscription_ = QObject::connect(&c_.connections, &ConnectionService::deviceReady, &c_.connections,
                                          [self](const QString &deviceId) {
                                              if (const std::shared_ptr<NearbyConnectionManager *> manager =
                                                      self.lock()) {
                                                  (*manager)->markConnected(deviceId);
                                              }
                                          });
}

NearbyConnectionManager::~NearbyConnectionManager()
{
    QObject::disconnect(readySubscription_);
}

void NearbyConnectionManager::markConnected(const QString &deviceId)
{
    QList<Device> devices = c_.deviceList.value();
    bool changed = false;
    for (Device &device : devices) {
        if (device.id == deviceId && !device.isConnected && c_.sessions.hasNearbySession(device.endpointId) &&
            c_.sessions.isSecureReady(deviceId)) {
            device.isConnected = true;
            changed = true;
        }
    }
    if (changed) {
        c_.deviceList = devices;
    }
}

QString NearbyConnectionManager::profileText() const
{
    if (!c_.login.discoverable()) {
        return QStringLiteral("Wendloper||");
    }
    return c_.login.nickname() + QStringLiteral("||") + (c_.login.shareGender() ? c_.login.gender() : QString());
}

NearbyConnectionHandlers NearbyConnectionManager::handlersFor(ResultCallback onResult, DisconnectCallback onDisconnect)
{
    const Self self = self_;
    NearbyConnectionHandlers handlers;
    handlers.onConnectionInitiated = [self](const QString &endpointId, const NearbyConnectionInfo &info) {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->onConnectionInitiated(endpointId, info);
        }
    };
    handlers.onConnectionResult = [self, onResult](QString endpointId, NearbyConnectionStatus status) {
        return reportResult(self, onResult, std::move(endpointId), status);
    };
    handlers.onDisconnected = [self, onDisconnect](const QString &endpointId) {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->onDisconnected(endpointId);
        }
        if (onDisconnect) {
            onDisconnect(endpointId);
        }
    };
    return handlers;
}

QCoro::Task<> NearbyConnectionManager::requestDevice(QString endpointId, ResultCallback onResult,
                                                     DisconnectCallback onDisconnect, NearbyRequestScreen screen)
{
    if (requested_.contains(endpointId)) {
        co_return;
    }
    requested_.insert(endpointId);
    if (screen.showLoading) {
        screen.showLoading();
    }
    const Self self = self_;
    wendl::TimeSource &time = c_.time;
    const Logger log = c_.log;
    try {
        const QString endpointName = nearbyDiscoveryName(profileText(), c_.devices.deviceId());
        NearbyService *nearby = &c_.devices.nearby();
        const wendl::Future<void> requesting = wendl::withTimeout(
            requestConnection(nearby, endpointName, endpointId, handlersFor(std::move(onResult), std::move(onDisconnect))),
            kRequestTimeout, time);
        co_await requesting;
    } catch (const std::exception &) {
        log.warning(QStringLiteral("Connection request failed: ") + wendl::describeException(std::current_exception()));
        if (!self.lock()) {
            co_return;
        }
        requested_.remove(endpointId);
    }
    if (screen.hideLoading) {
        screen.hideLoading();
    }
    if (!self.lock()) {
        co_return;
    }
    // A timer of an earlier request to the endpoint goes with its replacement.
    repeatTimers_[endpointId] = time.singleShot(kRepeatBlock, [self, endpointId] {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->requested_.remove(endpointId);
        }
    });
}

QCoro::Task<> NearbyConnectionManager::disconnectDevice(QString deviceId, std::function<void()> refreshDeviceList)
{
    const Self self = self_;
    const Logger log = c_.log;
    try {
        const std::optional<QString> endpoint = c_.connections.getEndpointId(deviceId);
        if (!endpoint) {
            log.warning(QStringLiteral("No endpoint mapping found for device ") + deviceId +
                        QStringLiteral(", proceeding with local cleanup"));
            QList<Device> devices = c_.deviceList.value();
            devices.removeIf([&deviceId](const Device &device) { return device.id == deviceId; });
            c_.deviceList = devices;
            QCoro::Task<> unregistering = c_.connections.unregisterConnection(deviceId);
            co_await std::move(unregistering);
        } else {
            log.debug(QStringLiteral("Disconnecting device ") + deviceId + QStringLiteral(" (endpoint: ") + *endpoint +
                      QStringLiteral(")"));
            NearbyService *nearby = &c_.devices.nearby();
            QCoro::Task<> disconnecting = nearby->disconnectFromEndpoint(*endpoint);
            co_await std::move(disconnecting);
            if (!self.lock()) {
                co_return;
            }
            QCoro::Task<> unregistering = c_.connections.unregisterConnection(deviceId);
            co_await std::move(unregistering);
        }
        if (refreshDeviceList) {
            refreshDeviceList();
        }
    } catch (const std::exception &) {
        log.error(QStringLiteral("Error disconnecting the device: ") +
                  wendl::describeException(std::current_exception()));
    }
}

NearbyEventHandlers NearbyConnectionManager::eventHandlers()
{
    const Self self = self_;
    NearbyEventHandlers handlers;
    handlers.onEndpointFound = [self](const QString &endpointId, const QString &endpointName, const QString &serviceId) {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->onEndpointFound(endpointId, endpointName, serviceId);
        }
    };
    handlers.onConnectionInitiated = [self](const QString &endpointId, const NearbyConnectionInfo &info) {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->onConnectionInitiated(endpointId, info);
        }
    };
    handlers.onConnectionResult = [self](QString endpointId, NearbyConnectionStatus status) {
        return reportResult(self, {}, std::move(endpointId), status);
    };
    handlers.onDisconnected = [self](const QString &endpointId) {
        if (const std::shared_ptr<NearbyConnectionManager *> manager = self.lock()) {
            (*manager)->onDisconnected(endpointId);
        }
    };
    return handlers;
}

NearbyConnectionManager::NamedEndpoint NearbyConnectionManager::nameEndpoint(const QString &endpointId,
                                                                             const QString &endpointName) const
{
    NamedEndpoint named;
    named.displayPart = DeviceIdManager::extractDisplayName(endpointName);
    const std::optional<QString> carried = DeviceIdManager::extractDeviceIdFromName(endpointName);
    if (carried && !carried->isEmpty()) {
        named.deviceId = *carried;
    } else {
        named.deviceId = DeviceIdManager::generateTemporaryId(endpointId);
        named.temporary = true;
        c_.log.warning(QStringLiteral("Endpoint ") + endpointId +
                       QStringLiteral(" carries no device id; using temporary id ") + named.deviceId);
    }
    return named;
}

void NearbyConnectionManager::removeDevices(const std::function<bool(const Device &)> &drop)
{
    QList<Device> devices = c_.deviceList.value();
    if (devices.removeIf(drop) > 0) {
        c_.deviceList = devices;
    }
}

void NearbyConnectionManager::onEndpointFound(const QString &endpointId, const QString &endpointName,
                                              const QString &serviceId)
{
    c_.endpointLostTimers.erase(endpointId);
    const NamedEndpoint named = nameEndpoint(endpointId, endpointName);
    const std::optional<wendl::PeerProfile> profile = c_.sessions.resolveDiscovery(named.deviceId);
    const QString deviceId = profile ? profile->id : c_.devices.resolveDeviceId(named.deviceId);
    if (deviceId == c_.devices.deviceId() || c_.blacklist.isBlacklisted(deviceId)) {
        c_.log.debug(QStringLiteral("Skipping own or blocked endpoint ") + endpointId);
        return;
    }
    const NearbyDisplayName display = DeviceIdManager::parseDisplayName(named.displayPart);
    const QString username = profile ? profile->name : display.username;
    const Device found =
        Device::fromNearby(display.age, endpointId, display.gender, deviceId, false, serviceId, username);
    if (c_.storeDeviceInfo) {
        wendl::runDetached(c_.storeDeviceInfo(found), QStringLiteral("Nearby device information"));
    }

    QList<Device> devices = c_.deviceList.value();
    const auto listed = std::find_if(devices.begin(), devices.end(),
                                     [&deviceId](const Device &device) { return device.id == deviceId; });
    if (listed == devices.end()) {
        devices.append(found);
        c_.deviceList = devices;
        if (c_.onUserNearby) {
            c_.onUserNearby(found);
        }
        return;
    }
    const bool connected = listed->isConnected;
    *listed = found.copyWith(std::nullopt, connected);
    c_.deviceList = devices;
}

void NearbyConnectionManager::onConnectionInitiated(const QString &endpointId, const NearbyConnectionInfo &info)
{
    connectionInfo_.insert(endpointId, info);
    const NamedEndpoint named = nameEndpoint(endpointId, info.endpointName);
    const QString deviceId = c_.devices.resolveDeviceId(named.deviceId);
    if (deviceId == c_.devices.deviceId()) {
        c_.log.warning(QStringLiteral("Connection from endpoint ") + endpointId +
                       QStringLiteral(" names this device; rejecting it"));
        wendl::runDetached(rejectConnection(endpointId), QStringLiteral("Nearby reject"));
        return;
    }
    if (c_.sessions.prepareNearbySession(endpointId, deviceId, info.endpointName)) {
        wendl::runDetached(acceptConnection(deviceId, endpointId, info), QStringLiteral("Nearby accept"));
    } else {
        wendl::runDetached(rejectConnection(endpointId), QStringLiteral("Nearby reject"));
    }
}

QCoro::Task<> NearbyConnectionManager::acceptConnection(QString deviceId, QString endpointId, NearbyConnectionInfo info)
{
    connectionInfo_.insert(endpointId, info);
    const Self self = self_;
    const Logger log = c_.log;
    try {
        PayloadManager *payloads = c_.payloads ? c_.payloads() : nullptr;
        NearbyPayloadHandlers handlers = payloads ? payloads->handlers() : NearbyPayloadHandlers{};
        QCoro::Task<> accepting = c_.devices.nearby().acceptConnection(endpointId, std::move(handlers));
        co_await std::move(accepting);
        log.debug(QStringLiteral("Accepted connection of device ") + deviceId);
    } catch (const std::exception &) {
        const QString cause = wendl::describeException(std::current_exception());
        if (self.lock()) {
            c_.sessions.removeNearbyEndpoint(endpointId);
        }
        log.error(QStringLiteral("Error accepting connection from another device: ") + cause);
    }
}

QCoro::Task<> NearbyConnectionManager::rejectConnection(QString endpointId)
{
    const Logger log = c_.log;
    try {
        QCoro::Task<> rejecting = c_.devices.nearby().rejectConnection(endpointId);
        co_await std::move(rejecting);
    } catch (const std::exception &) {
        log.warning(QStringLiteral("Rejecting the connection failed: ") +
                    wendl::describeException(std::current_exception()));
    }
}

QCoro::Task<> NearbyConnectionManager::onConnectionResult(QString endpointId, NearbyConnectionStatus status)
{
    requested_.remove(endpointId);
    const auto stored = connectionInfo_.constFind(endpointId);
    if (stored == connectionInfo_.cend()) {
        co_return;
    }
    const NearbyConnectionInfo info = *stored;
    const Self self = self_;
    switch (status) {
    case NearbyConnectionStatus::connected: {
        const NamedEndpoint named = nameEndpoint(endpointId, info.endpointName);
        const QString deviceId = c_.devices.resolveDeviceId(named.deviceId);
        QCoro::Task<> starting = c_.sessions.startNearbySession(endpointId, !info.isIncomingConnection);
        co_await std::move(starting);
        // Other events for the endpoint may have run meanwhile.
        if (!self.lock() || !c_.sessions.hasNearbySession(endpointId) || !c_.sessions.nearbyPeerAllowed(deviceId)) {
            co_return;
        }
        if (named.temporary && deviceId != named.deviceId && c_.registry) {
            QCoro::Task<> moving =
                DeviceIdManager::updateTemporaryId(named.deviceId, deviceId, c_.devices, *c_.registry, c_.log);
            co_await std::move(moving);
            if (!self.lock()) {
                co_return;
            }
        }
        const NearbyDisplayName display = DeviceIdManager::parseDisplayName(named.displayPart);
        Device connected = Device::fromNearby(display.age, endpointId, display.gender, deviceId,
                                              c_.sessions.isSecureReady(deviceId), info.endpointName,
                                              display.username);
        QList<Device> devices = c_.deviceList.value();
        const auto listed = std::find_if(devices.begin(), devices.end(),
                                         [&deviceId](const Device &device) { return device.id == deviceId; });
        if (listed == devices.end()) {
            devices.append(connected);
        } else {
            if (endpointId.isEmpty()) {
                connected.endpointId = listed->endpointId;
            }
            *listed = connected;
        }
        c_.deviceList = devices;
        co_return;
    }
    case NearbyConnectionStatus::rejected: {
        c_.sessions.removeNearbyEndpoint(endpointId);
        const NamedEndpoint named = nameEndpoint(endpointId, info.endpointName);
        const QString deviceId = c_.devices.resolveDeviceId(named.deviceId);
        c_.log.warning(QStringLiteral("Connection to device ") + deviceId + QStringLiteral(" was rejected"));
        const NearbyDisplayName display = DeviceIdManager::parseDisplayName(named.displayPart);
        QList<Device> devices = c_.deviceList.value();
        devices.removeIf([&deviceId](const Device &device) { return device.id == deviceId; });
        devices.append(Device::fromNearby(display.age, endpointId, display.gender, deviceId, false,
                                          info.endpointName, display.username));
        c_.deviceList = devices;
        co_return;
    }
    case NearbyConnectionStatus::failed:
        co_return;
    }
}

void NearbyConnectionManager::onDisconnected(const QString &endpointId)
{
    std::optional<QString> deviceId = c_.connections.getDeviceId(endpointId);
    if (!deviceId) {
        deviceId = c_.sessions.getRadioDeviceId(endpointId);
    }
    c_.sessions.removeNearbyEndpoint(endpointId);
    connectionInfo_.remove(endpointId);
    requested_.remove(endpointId);
    const auto keyedHere = [&endpointId](const Device &device) { return device.endpointId == endpointId; };

    if (!deviceId) {
        c_.log.warning(QStringLiteral("Disconnected endpoint ") + endpointId + QStringLiteral(" has no device id"));
        const QString temporary = DeviceIdManager::generateTemporaryId(endpointId);
        const QList<Device> devices = c_.deviceList.value();
        const auto listed = std::find_if(devices.begin(), devices.end(), [&](const Device &device) {
            return device.id == temporary || device.endpointId == endpointId;
        });
        if (listed != devices.end()) {
            const QString listedId = listed->id;
            wendl::runDetached(c_.connections.unregisterConnection(listedId), QStringLiteral("Nearby unregister"));
            removeDevices([&listedId](const Device &device) { return device.id == listedId; });
        }
    } else {
        if (c_.connections.getEndpointId(*deviceId) == std::optional<QString>(endpointId)) {
            wendl::runDetached(c_.connections.unregisterConnection(*deviceId), QStringLiteral("Nearby unregister"));
        }
        if (DeviceIdManager::isTemporary(*deviceId)) {
            removeDevices(keyedHere);
        }
    }
    removeDevices(keyedHere);
}

} // namespace wendloper

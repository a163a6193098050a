#include "transport/local/nearby_connection_manager.h"

#include "service/messaging/messaging_peers.h"
#include "transport/local/nearby_discovery_name.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

namespace {

constexpr const char *kNearbyUnsupported = "Nearby requires Android";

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
}

NearbyConnectionManager::~NearbyConnectionManager() = default;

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
        NearbyService *nearby = c_.devices.nearbyService();
        if (!nearby) {
            wendl::raise<wendl::UnsupportedError>(kNearbyUnsupported);
        }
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
            NearbyService *nearby = c_.devices.nearbyService();
            if (!nearby) {
                wendl::raise<wendl::UnsupportedError>(kNearbyUnsupported);
            }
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

void NearbyConnectionManager::onConnectionInitiated(const QString &, const NearbyConnectionInfo &) {}

QCoro::Task<> NearbyConnectionManager::onConnectionResult(QString, NearbyConnectionStatus)
{
    co_return;
}

void NearbyConnectionManager::onDisconnected(const QString &) {}

} // namespace wendloper

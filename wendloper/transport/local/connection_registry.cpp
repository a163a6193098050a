#include "transport/local/connection_registry.h"

#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "transport/ports/transport_log.h"

#include <algorithm>

namespace wendloper {

ConnectionRegistry::ConnectionRegistry(AppServices &services) : services_(services) {}

ConnectionRegistry::~ConnectionRegistry() = default;

const Logger &ConnectionRegistry::log()
{
    if (!log_) {
        log_.emplace(services_.read<LoggingService>().createLogger(QStringLiteral("ConnectionService"),
                                                                   lcTransport()));
    }
    return *log_;
}

DatabaseService &ConnectionRegistry::database()
{
    if (!database_) {
        database_ = &services_.read<DatabaseService>();
    }
    return *database_;
}

void ConnectionRegistry::onInit()
{
    log().debug(QStringLiteral("Connection service started"));
}

QCoro::Task<> ConnectionRegistry::onClose()
{
    std::shared_ptr<std::vector<wendl::Future<void>>> pending = pendingWrites_;
    co_await AppLifecycle::onClose();
    const std::vector<wendl::Future<void>> writes = *pending;
    for (const wendl::Future<void> &write : writes) {
        co_await write.settled();
    }
}

wendl::Future<void> ConnectionRegistry::track(QCoro::Task<> write)
{
    wendl::Future<void> future = wendl::share(std::move(write));
    pendingWrites_->push_back(future);
    std::weak_ptr<std::vector<wendl::Future<void>>> weak = pendingWrites_;
    future.onSettled([weak] {
        if (auto pending = weak.lock()) {
            pending->erase(std::remove_if(pending->begin(), pending->end(),
                                          [](const wendl::Future<void> &write) { return write.isReady(); }),
                           pending->end());
        }
    });
    return future;
}

void ConnectionRegistry::removeEndpoint(const QString &endpointId)
{
    const auto device = deviceByEndpoint_.find(endpointId);
    if (device == deviceByEndpoint_.end()) {
        return;
    }
    const QString deviceId = device->second;
    deviceByEndpoint_.erase(device);
    endpointByDevice_.erase(deviceId);
    readyDevices_.remove(deviceId);
}

void ConnectionRegistry::cacheMapping(const QString &endpointId, const QString &deviceId)
{
    const auto current = endpointByDevice_.find(deviceId);
    if (current != endpointByDevice_.end() && current->second == endpointId) {
        return;
    }
    readyDevices_.remove(deviceId);
    if (current != endpointByDevice_.end()) {
        const QString oldEndpoint = current->second;
        endpointByDevice_.erase(current);
        deviceByEndpoint_.erase(oldEndpoint);
    }
    removeEndpoint(endpointId);
    deviceByEndpoint_.insert_or_assign(endpointId, deviceId);
    endpointByDevice_.insert_or_assign(deviceId, endpointId);
}

QCoro::Task<> ConnectionRegistry::registerConnection(QString endpointId, QString deviceId, QString endpointName)
{
    if (closed()) {
        co_return;
    }
    cacheMapping(endpointId, deviceId);
    wendl::Json info = wendl::Json::object();
    info["endpointName"] = endpointName.toStdString();
    info["authToken"] = nullptr;
    info["isIncoming"] = false;
    connectionInfo_.insert_or_assign(deviceId, std::move(info));
    wendl::Future<void> write = track(database().saveConnection(deviceId, endpointId, endpointName));
    co_await write;
    if (!closed() && getEndpointId(deviceId) == endpointId) {
        Q_EMIT deviceReady(deviceId);
    }
}

QCoro::Task<> ConnectionRegistry::unregisterConnection(QString deviceId)
{
    const std::optional<QString> endpoint = getEndpointId(deviceId);
    if (closed() || !endpoint) {
        co_return;
    }
    log().debug(QStringLiteral("Unregistering ") + deviceId + QStringLiteral(" at ") + *endpoint);
    deviceByEndpoint_.erase(*endpoint);
    endpointByDevice_.erase(deviceId);
    connectionInfo_.erase(deviceId);
    readyDevices_.remove(deviceId);
    wendl::Future<void> write = track([](ConnectionRegistry *self, DatabaseService &database,
                                         QString endpoint) -> QCoro::Task<> {
        try {
            co_await database.removeConnection(endpoint);
        } catch (const std::exception &error) {
            self->log().warning(QString::fromLatin1(kRemovalFailed) + QString::fromUtf8(error.what()));
        }
    }(this, database(), *endpoint));
    Q_EMIT deviceLost(deviceId);
    co_await write;
}

void ConnectionRegistry::updateMapping(const QString &endpointId, const QString &oldDeviceId,
                                       const QString &newDeviceId)
{
    removeEndpoint(endpointId);
    endpointByDevice_.erase(oldDeviceId);
    deviceByEndpoint_.insert_or_assign(endpointId, newDeviceId);
    endpointByDevice_.insert_or_assign(newDeviceId, endpointId);
    if (const auto info = connectionInfo_.find(oldDeviceId); info != connectionInfo_.end()) {
        wendl::Json moved = info->second;
        connectionInfo_.erase(oldDeviceId);
        connectionInfo_.insert_or_assign(newDeviceId, std::move(moved));
    }
    track(database().updateConnection(endpointId, oldDeviceId, newDeviceId));
}

void ConnectionRegistry::markDeviceAsReadyForHeartbeat(const QString &deviceId)
{
    if (endpointByDevice_.find(deviceId) == endpointByDevice_.end()) {
        log().warning(QStringLiteral("Not ready for heartbeats, no endpoint: ") + deviceId +
                      QStringLiteral(" (connected: ") + getConnectedDevices().join(QStringLiteral(", ")) +
                      QLatin1Char(')'));
        return;
    }
    readyDevices_.insert(deviceId);
    log().debug(QStringLiteral("Ready for heartbeats: ") + deviceId);
}

std::optional<QString> ConnectionRegistry::getEndpointId(const QString &deviceId) const
{
    const auto found = endpointByDevice_.find(deviceId);
    return found == endpointByDevice_.end() ? std::nullopt : std::optional<QString>(found->second);
}

std::optional<QString> ConnectionRegistry::getDeviceId(const QString &endpointId) const
{
    const auto found = deviceByEndpoint_.find(endpointId);
    return found == deviceByEndpoint_.end() ? std::nullopt : std::optional<QString>(found->second);
}

QStringList ConnectionRegistry::getConnectedDevices() const
{
    QStringList out;
    for (const auto &[device, endpoint] : endpointByDevice_) {
        out.append(device);
    }
    return out;
}

std::optional<wendl::Json> ConnectionRegistry::connectionInfo(const QString &deviceId) const
{
    const auto found = connectionInfo_.find(deviceId);
    return found == connectionInfo_.end() ? std::nullopt : std::optional<wendl::Json>(found->second);
}

} // namespace wendloper

#include "transport/local/connection_health_monitor.h"

#include "service/core/app_services.h"
#include "service/messaging/messaging_peers.h"
#include "transport/ports/transport_log.h"

namespace wendloper {

ConnectionHealthMonitor::ConnectionHealthMonitor(AppServices &services) : AppComponent(services) {}

ConnectionHealthMonitor::~ConnectionHealthMonitor()
{
    QObject::disconnect(eventsSubscription_);
}

const Logger &ConnectionHealthMonitor::log()
{
    if (!log_) {
        log_.emplace(services().read<LoggingService>().createLogger(QStringLiteral("ConnectionHealthManager"),
                                                                    lcTransport()));
    }
    return *log_;
}

ConnectionService &ConnectionHealthMonitor::connectionService()
{
    if (!connectionService_) {
        connectionService_ = &services().read<ConnectionService>();
    }
    return *connectionService_;
}

void ConnectionHealthMonitor::onInit()
{
    eventsSubscription_ = QObject::connect(&connectionService(), &ConnectionService::deviceLost, this,
                                           [this](const QString &deviceId) { onDeviceLost(deviceId); });
    log().debug(QStringLiteral("Connection health manager started"));
}

QCoro::Task<> ConnectionHealthMonitor::onClose()
{
    QObject::disconnect(eventsSubscription_);
    co_await AppLifecycle::onClose();
}

void ConnectionHealthMonitor::markDeviceReady(const QString &deviceId)
{
    watched_.insert(deviceId);
}

void ConnectionHealthMonitor::markAlive(const QString &deviceId)
{
    missedHeartbeats_.insert(deviceId, 0);
}

std::optional<int> ConnectionHealthMonitor::missedHeartbeats(const QString &deviceId) const
{
    const auto found = missedHeartbeats_.constFind(deviceId);
    return found == missedHeartbeats_.cend() ? std::nullopt : std::optional<int>(*found);
}

void ConnectionHealthMonitor::onDeviceLost(const QString &deviceId)
{
    pendingPings_.remove(deviceId);
    watched_.remove(deviceId);
    missedHeartbeats_.remove(deviceId);
}

} // namespace wendloper

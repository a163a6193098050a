#include "transport/local/connection_health_monitor.h"

#include "service/core/app_services.h"
#include "service/messaging/message_service.h"
#include "transport/ports/transport_log.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

ConnectionHealthMonitor::ConnectionHealthMonitor(AppServices &services, wendl::TimeSource *time)
    : AppComponent(services), time_(time)
{
}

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

void ConnectionHealthMonitor::handleIncomingMessage(const QString &deviceId, const wendl::Json &heartbeat)
{
    const auto text = [&heartbeat](const char *key) -> std::optional<QString> {
        const auto found = heartbeat.find(key);
        if (found == heartbeat.end() || !found->is_string()) {
            return std::nullopt;
        }
        return QString::fromStdString(found->get<std::string>());
    };
    const QString type = text("type").value_or(QString());
    if (type == QLatin1String("ping")) {
        std::optional<QString> token = text("timestamp");
        if (!token && time_) {
            token = QString::number(time_->now().millis());
        }
        if (!token || !services().contains<MessageService>()) {
            return;
        }
        // The answer holds the service, so a graph torn down meanwhile frees nothing under it.
        wendl::runDetached(
            [](std::shared_ptr<MessageService> service, QString peerId, QString pong, Logger logger) -> QCoro::Task<> {
                std::exception_ptr error;
                try {
                    QCoro::Task<> sending = service->sendHeartbeatMessage(peerId, std::move(pong));
                    co_await std::move(sending);
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    logger.error(QStringLiteral("Failed to send PONG to ") + peerId + QStringLiteral(": ")
                                 + wendl::describeException(error));
                }
            }(services().readShared<MessageService>(), deviceId, QStringLiteral("PONG:") + *token, log()),
            QStringLiteral("Heartbeat answer"));
        return;
    }
    if (type == QLatin1String("pong")) {
        const std::optional<QString> token = text("timestamp");
        auto pending = pendingPings_.find(deviceId);
        if (token && pending != pendingPings_.end() && pending->remove(*token)) {
            markAlive(deviceId);
        }
    }
}

void ConnectionHealthMonitor::enterPerformanceMode()
{
    setMode(true, kEndpointLostDelay);
}

void ConnectionHealthMonitor::enterPowerSavingMode()
{
    setMode(false, kPowerSavingEndpointLostDelay);
}

void ConnectionHealthMonitor::setMode(bool foreground, wendl::Micros delay)
{
    foreground_ = foreground;
    endpointLostDelay_ = delay;
    log().debug(QStringLiteral("Endpoint lost delay configured to %1 s (foreground: %2)")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count())
                    .arg(foreground ? QStringLiteral("true") : QStringLiteral("false")));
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

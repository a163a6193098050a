#include "transport/local/connection_health_monitor.h"

#include "service/core/app_services.h"
#include "service/messaging/message_service.h"
#include "transport/ports/transport_log.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "transport/wire/endpoint_id.h"

namespace wendloper {

namespace {

// 16 secure random bytes in padded base64url: 24 characters.
QString newPingToken()
{
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(16));
}

} // namespace

ConnectionHealthMonitor::ConnectionHealthMonitor(AppServices &services, wendl::TimeSource *time,
                                                 std::function<void(const QString &deviceId)> dropRoute)
    : AppComponent(services), time_(time), dropRoute_(std::move(dropRoute))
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
    closed_ = true;
    QObject::disconnect(eventsSubscription_);
    stop();
    co_await AppLifecycle::onClose();
}

void ConnectionHealthMonitor::start()
{
    stop();
    if (closed_ || !time_) {
        return;
    }
    timer_ = time_->periodic(kCheckInterval, [this] { checkConnections(); });
}

void ConnectionHealthMonitor::stop()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    pendingPings_.clear();
    missedHeartbeats_.clear();
}

void ConnectionHealthMonitor::onDeviceTimeout(std::function<void()> callback)
{
    timeoutCallbacks_[QString::fromLatin1(kEveryDevice)] = std::move(callback);
}

void ConnectionHealthMonitor::checkConnections()
{
    ConnectionService &connections = connectionService();
    const QStringList connected = connections.getConnectedDevices();
    for (const QString &deviceId : connected) {
        if (EndpointId::is(connections.getEndpointId(deviceId).value_or(QString()), EndpointKind::mesh)) {
            // Reached over the mesh: no heartbeats of its own.
            pendingPings_.remove(deviceId);
            missedHeartbeats_.remove(deviceId);
            continue;
        }
        if (watched_.contains(deviceId)) {
            checkDevice(deviceId);
        }
    }
}

void ConnectionHealthMonitor::checkDevice(const QString &deviceId)
{
    const int missed = missedHeartbeats_.value(deviceId, 0) + 1;
    missedHeartbeats_.insert(deviceId, missed);
    if (missed < kMaxMissedHeartbeats) {
        sendPing(deviceId);
        return;
    }
    log().warning(QStringLiteral("Device ") + deviceId +
                  QStringLiteral(" exceeded the maximum of missed heartbeats (%1)").arg(missed));
    timeOut(deviceId, missed);
}

void ConnectionHealthMonitor::sendPing(const QString &deviceId)
{
    const QString token = newPingToken();
    QStringList &tokens = pendingPings_[deviceId];
    while (tokens.size() >= kMaxOutstandingPings) {
        tokens.removeFirst();
    }
    tokens.append(token);
    sendHeartbeat(deviceId, QStringLiteral("PING:") + token, QStringLiteral("Failed to send PING to "));
}

void ConnectionHealthMonitor::timeOut(const QString &deviceId, int missed)
{
    log().warning(QStringLiteral("Device ") + deviceId +
                  QStringLiteral(" timed out after %1 missed heartbeats").arg(missed));
    watched_.remove(deviceId);
    if (dropRoute_) {
        dropRoute_(deviceId);
    }
    wendl::runDetached(connectionService().unregisterConnection(deviceId), QStringLiteral("Heartbeat time-out"));
    // A callback may replace the callbacks.
    const std::map<QString, std::function<void()>> callbacks = timeoutCallbacks_;
    const auto own = callbacks.find(deviceId);
    if (own != callbacks.end() && own->second) {
        own->second();
    }
    const auto every = callbacks.find(QString::fromLatin1(kEveryDevice));
    if (every != callbacks.end() && every->second) {
        every->second();
    }
    missedHeartbeats_.remove(deviceId);
}

void ConnectionHealthMonitor::sendHeartbeat(const QString &deviceId, QString heartbeat, QString failure)
{
    if (!services().contains<MessageService>()) {
        return;
    }
    // The send holds the service, so a graph torn down meanwhile frees nothing under it.
    wendl::runDetached(
        [](std::shared_ptr<MessageService> service, QString peerId, QString text, QString failure,
           Logger logger) -> QCoro::Task<> {
            std::exception_ptr error;
            try {
                QCoro::Task<> sending = service->sendHeartbeatMessage(peerId, std::move(text));
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                logger.error(failure + peerId + QStringLiteral(": ") + wendl::describeException(error));
            }
        }(services().readShared<MessageService>(), deviceId, std::move(heartbeat), std::move(failure), log()),
        QStringLiteral("Heartbeat"));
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
        if (!token) {
            return;
        }
        sendHeartbeat(deviceId, QStringLiteral("PONG:") + *token, QStringLiteral("Failed to send PONG to "));
        return;
    }
    if (type == QLatin1String("pong")) {
        const std::optional<QString> token = text("timestamp");
        auto pending = pendingPings_.find(deviceId);
        if (token && pending != pendingPings_.end() && pending->removeAll(*token) > 0) {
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

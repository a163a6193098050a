#pragma once

// The connection health manager of the service graph: the heartbeat state of the devices that
// the connection service registers, and the answers to the heartbeats messaging hands it. The
// periodic pings themselves are not part of it yet, so no pong finds a ping of its own.

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"
#include "service/messaging/messaging_peers.h"
#include "service/shell/shell_ports.h"

#include "core/time_source.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace wendloper {

class ConnectionHealthMonitor final : public AppComponent,
                                      public ConnectionHealthManager,
                                      public ConnectionPowerModes {
    Q_OBJECT

public:
    static constexpr wendl::Micros kEndpointLostDelay = std::chrono::seconds(15);
    static constexpr wendl::Micros kPowerSavingEndpointLostDelay = std::chrono::seconds(45);

    // Reads the logging and connection services from the registry at first use.
    // `time` stamps a pong for a ping that carried none; none: such a ping gets no answer.
    explicit ConnectionHealthMonitor(AppServices &services, wendl::TimeSource *time = nullptr);
    ~ConnectionHealthMonitor() override;

    // Follows the connection service's events: a lost device leaves every heartbeat table.
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Heartbeats check the device from now on.
    void markDeviceReady(const QString &deviceId) override;
    // The device answered: no missed heartbeats.
    void markAlive(const QString &deviceId) override;
    // A "ping" is answered with a "PONG:" carrying its "timestamp"; a "pong" marks the device
    // alive only when it echoes one of the device's outstanding tokens.
    void handleIncomingMessage(const QString &deviceId, const wendl::Json &heartbeat) override;

    // The application's foreground and background modes: the endpoint-lost delay is 15 s or 45 s.
    void enterPerformanceMode() override;
    void enterPowerSavingMode() override;

    bool isWatched(const QString &deviceId) const { return watched_.contains(deviceId); }
    // None while the device has no count.
    std::optional<int> missedHeartbeats(const QString &deviceId) const;
    wendl::Micros endpointLostDelay() const { return endpointLostDelay_; }
    bool foreground() const { return foreground_; }

private:
    const Logger &log();
    ConnectionService &connectionService();
    void onDeviceLost(const QString &deviceId);
    void setMode(bool foreground, wendl::Micros delay);

    wendl::TimeSource *time_ = nullptr;
    std::optional<Logger> log_;
    wendl::Micros endpointLostDelay_ = kEndpointLostDelay;
    bool foreground_ = true;
    ConnectionService *connectionService_ = nullptr;
    QHash<QString, int> missedHeartbeats_;
    QHash<QString, QSet<QString>> pendingPings_;
    QSet<QString> watched_;
    QMetaObject::Connection eventsSubscription_;
};

} // namespace wendloper

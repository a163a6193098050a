#pragma once

// The connection health manager of the service graph: the heartbeat state of the devices that
// the connection service registers. It stands beside the ConnectionHealthManager port that
// messaging reads; the heartbeats themselves are not part of it yet.

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"

#include "core/time_source.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace wendloper {

class ConnectionService;

class ConnectionHealthMonitor final : public AppComponent {
    Q_OBJECT

public:
    static constexpr wendl::Micros kEndpointLostDelay = std::chrono::seconds(15);

    // Reads the logging and connection services from the registry at first use.
    explicit ConnectionHealthMonitor(AppServices &services);
    ~ConnectionHealthMonitor() override;

    // Follows the connection service's events: a lost device leaves every heartbeat table.
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Heartbeats check the device from now on.
    void markDeviceReady(const QString &deviceId);
    // The device answered: no missed heartbeats.
    void markAlive(const QString &deviceId);

    bool isWatched(const QString &deviceId) const { return watched_.contains(deviceId); }
    // None while the device has no count.
    std::optional<int> missedHeartbeats(const QString &deviceId) const;
    wendl::Micros endpointLostDelay() const { return endpointLostDelay_; }
    bool foreground() const { return foreground_; }

private:
    const Logger &log();
    ConnectionService &connectionService();
    void onDeviceLost(const QString &deviceId);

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

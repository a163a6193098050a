#pragma once

// The connection health manager of the service graph: encrypted heartbeats to the directly
// connected devices that the connection service registers. Every 10 s each watched device with a
// direct endpoint gets a ping; a device that lets three checks pass without answering one is timed
// out: its route goes, its connection is unregistered and the time-out callbacks run.

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"
#include "service/messaging/messaging_peers.h"
#include "service/shell/shell_ports.h"

#include "core/time_source.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class ConnectionHealthMonitor final : public AppComponent,
                                      public ConnectionHealthManager,
                                      public ConnectionPowerModes {
    Q_OBJECT

public:
    static constexpr wendl::Micros kEndpointLostDelay = std::chrono::seconds(15);
    static constexpr wendl::Micros kPowerSavingEndpointLostDelay = std::chrono::seconds(45);
    static constexpr wendl::Micros kCheckInterval = std::chrono::seconds(10);
    // A device times out at the check that would be its third unanswered one.
    static constexpr int kMaxMissedHeartbeats = 3;
    static constexpr int kMaxOutstandingPings = 2;
    // The key of the callbacks that run after every device's time-out.
    static constexpr const char *kEveryDevice = "*";

    // Reads the logging and connection services from the registry at first use.
    // `time` runs the checks and stamps a pong for a ping that carried none; none: no checks run and
    // such a ping gets no answer.
    // `dropRoute` marks a timed-out device's route unavailable (the transport's, when one is
    // registered); none: only its connection goes.
    explicit ConnectionHealthMonitor(AppServices &services, wendl::TimeSource *time = nullptr,
                                     std::function<void(const QString &deviceId)> dropRoute = {});
    ~ConnectionHealthMonitor() override;

    // Follows the connection service's events: a lost device leaves every heartbeat table.
    void onInit() override;
    // Stops the checks for good.
    QCoro::Task<> onClose() override;

    // Stops first, then checks every 10 s; the first check runs 10 s from now.
    void start();
    // Cancels the checks and forgets the outstanding pings and missed counts; the watched devices stay.
    void stop();
    bool running() const { return timer_ != nullptr; }
    // Runs after every device's time-out, in place of the one set before.
    void onDeviceTimeout(std::function<void()> callback);
    // One heartbeat round.
    void checkConnections();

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
    // The device's outstanding ping tokens, oldest first.
    QStringList outstandingPings(const QString &deviceId) const { return pendingPings_.value(deviceId); }
    // None while the device has no count.
    std::optional<int> missedHeartbeats(const QString &deviceId) const;
    wendl::Micros endpointLostDelay() const { return endpointLostDelay_; }
    bool foreground() const { return foreground_; }

private:
    const Logger &log();
    ConnectionService &connectionService();
    void onDeviceLost(const QString &deviceId);
    void setMode(bool foreground, wendl::Micros delay);
    void checkDevice(const QString &deviceId);
    void sendPing(const QString &deviceId);
    void timeOut(const QString &deviceId, int missed);

    // Sends "PING:" or "PONG:" and the token without waiting; a failure is logged as `failure`.
    void sendHeartbeat(const QString &deviceId, QString heartbeat, QString failure);

    wendl::TimeSource *time_ = nullptr;
    std::function<void(const QString &)> dropRoute_;
    std::optional<Logger> log_;
    wendl::Micros endpointLostDelay_ = kEndpointLostDelay;
    bool foreground_ = true;
    ConnectionService *connectionService_ = nullptr;
    QHash<QString, int> missedHeartbeats_;
    // Oldest first, at most kMaxOutstandingPings a device.
    QHash<QString, QStringList> pendingPings_;
    QSet<QString> watched_;
    std::map<QString, std::function<void()>> timeoutCallbacks_;
    std::unique_ptr<wendl::Timer> timer_;
    bool closed_ = false;
    QMetaObject::Connection eventsSubscription_;
};

} // namespace wendloper

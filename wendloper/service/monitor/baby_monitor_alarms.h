#pragma once

// The listener's alarms of one monitoring session: each raised alarm holds a fresh token and one
// notification loop per alarm shows it until its token stays the same over a pass; battery
// reports of the monitor raise and withdraw the two battery alarms band by band.

#include "service/monitor/baby_monitor_alarm.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace wendl {
class BabyMonitorHealth;
}

namespace wendloper {

using BabyMonitorAlarmCheck = std::function<bool()>;

struct BabyMonitorAlarmsOptions {
    // Shows one alarm's notification; true when it was shown and is still valid afterwards.
    std::function<QCoro::Task<bool>(BabyMonitorAlarm alarm, BabyMonitorAlarmCheck valid)> show;
    // Clears one alarm's notification, or every one of the session without an alarm.
    std::function<QCoro::Task<>(std::optional<BabyMonitorAlarm> alarm)> clear;
    // Whether the session's port still allows the peer.
    std::function<bool()> allowed;
    // The clock of the battery bands.
    std::function<wendl::Micros()> now;
    // Called after every change of `error()`.
    std::function<void()> changed;
};

class BabyMonitorAlarms {
public:
    using Options = BabyMonitorAlarmsOptions;

    explicit BabyMonitorAlarms(Options options);
    ~BabyMonitorAlarms();

    BabyMonitorAlarms(const BabyMonitorAlarms &) = delete;
    BabyMonitorAlarms &operator=(const BabyMonitorAlarms &) = delete;

    // Nothing once silenced, without the peer allowed, or while the alarm is raised.
    void raise(BabyMonitorAlarm alarm);
    // Clears its notification when it was raised; a failure of the clearing is ignored.
    void withdraw(BabyMonitorAlarm alarm);
    // For good: no alarm is raised again and every notification of the session is cleared.
    void silence();
    // The monitor's reported battery percent, none when unknown.
    void receiveBattery(std::optional<std::int64_t> percent);

    bool enabled() const;
    bool raised(BabyMonitorAlarm alarm) const;
    // The failure of the last notification shown, none after a successful one.
    std::exception_ptr error() const;

private:
    struct State;
    static QCoro::Task<> showLoop(std::shared_ptr<State> state, BabyMonitorAlarm alarm);
    static QCoro::Task<> clearQuietly(std::shared_ptr<State> state, std::optional<BabyMonitorAlarm> alarm);

    std::shared_ptr<State> state_;
};

} // namespace wendloper

#pragma once

// The device's battery as the system reports it: the charge level, the charging state and the
// state's changes. UPower's display device on Linux, the system power status on Windows.

#include <QObject>
#include <QCoro/QCoroTask>

#include <memory>

namespace wendloper::platform {

enum class BatteryState { unknown, charging, discharging, full, connectedNotCharging };

class BatteryPlugin : public QObject {
    Q_OBJECT

public:
    ~BatteryPlugin() override = default;

    // The charge level in percent, as reported (not clamped). Fails when the system cannot say.
    virtual QCoro::Task<int> batteryLevel() = 0;
    // unknown when there is no battery or the system does not know.
    virtual QCoro::Task<BatteryState> batteryState() = 0;

Q_SIGNALS:
    // One per state the system reports after a change.
    void batteryStateChanged(wendloper::platform::BatteryState state);
    // The change reports ended with an error.
    void batteryStateFailed();
};

// The battery of the system this program runs on.
std::unique_ptr<BatteryPlugin> createSystemBatteryPlugin();

} // namespace wendloper::platform

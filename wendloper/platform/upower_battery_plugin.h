#pragma once

// The battery through UPower's display device on a D-Bus connection (the system bus in the
// product, a private bus in tests): "Percentage", "State" and "IsPresent"; every
// PropertiesChanged of the device is a state change.

#include "platform/battery_plugin.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace wendloper::platform {

class UPowerBatteryPlugin final : public BatteryPlugin {
    Q_OBJECT

public:
    static constexpr const char *kService = "org.freedesktop.UPower";
    static constexpr const char *kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
    static constexpr const char *kDeviceInterface = "org.freedesktop.UPower.Device";

    explicit UPowerBatteryPlugin(QDBusConnection bus);
    ~UPowerBatteryPlugin() override;

    // Both fail with StateError "Battery unavailable" when UPower does not answer.
    QCoro::Task<int> batteryLevel() override;
    QCoro::Task<BatteryState> batteryState() override;

    // UPower's device state and presence as a battery state.
    static BatteryState stateOf(uint upowerState, bool present);

private Q_SLOTS:
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    QCoro::Task<QVariantMap> properties();

    QDBusConnection bus_;
    bool subscribed_ = false;
    bool present_ = true;
    uint state_ = 0;
};

} // namespace wendloper::platform

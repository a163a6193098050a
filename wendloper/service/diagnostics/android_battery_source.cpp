#include "service/diagnostics/android_battery_source.h"

#include "service/relay/android_discovery_service.h"

namespace wendloper {

AndroidBatterySource::AndroidBatterySource(AndroidDiscoveryService &bridge) : bridge_(&bridge)
{
    connect(&bridge, &AndroidDiscoveryService::changes, this, &BatterySource::changes);
}

QCoro::Task<BatteryReading> AndroidBatterySource::read()
{
    QPointer<AndroidDiscoveryService> bridge = bridge_;
    if (!bridge) {
        co_return BatteryReading{};
    }
    co_await bridge->refreshBattery();
    if (!bridge) {
        co_return BatteryReading{};
    }
    co_return BatteryReading{bridge->batteryPercent(), bridge->charging()};
}

QCoro::Task<> AndroidBatterySource::dispose()
{
    co_return;
}

} // namespace wendloper

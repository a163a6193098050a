// The battery plug-in of Windows over the system power status; Linux has UPower's.

#include "platform/battery_plugin.h"

#ifdef Q_OS_WIN

#include "platform/battery_status_native.h"

#include "core/errors.h"

#include <QPointer>

namespace wendloper::platform {

namespace {

// A value outside the listed enumerators also ends as unknown, because it leaves the switch like
// the unknown case does.
BatteryState stateOf(native::NativeBatteryState state)
{
    switch (state) {
    case native::NativeBatteryState::charging:
        return BatteryState::charging;
    case native::NativeBatteryState::discharging:
        return BatteryState::discharging;
    case native::NativeBatteryState::full:
        return BatteryState::full;
    case native::NativeBatteryState::connectedNotCharging:
        return BatteryState::connectedNotCharging;
    case native::NativeBatteryState::unknown:
        break;
    }
    return BatteryState::unknown;
}

class NativeBatteryPlugin final : public BatteryPlugin {
public:
    NativeBatteryPlugin()
    {
        // The callback holds a guarded pointer, so a notification that arrives after the plug-in
        // is gone does nothing. It carries no state itself; the status is queried anew for each
        // one.
        QPointer<NativeBatteryPlugin> self(this);
        watch_ = native::watchBatteryStatus([self] {
            if (self) {
                Q_EMIT self->batteryStateChanged(stateOf(native::queryBatteryStatus().state));
            }
        });
    }

    QCoro::Task<int> batteryLevel() override
    {
        const native::NativeBatteryStatus status = native::queryBatteryStatus();
        // A negative level counts as unavailable even when the query succeeded. batteryState tests
        // only ok, so the state can be known while the level raises an error.
        if (!status.ok || status.level < 0) {
            wendl::raise<wendl::StateError>("Battery unavailable");
        }
        co_return status.level;
    }

    QCoro::Task<BatteryState> batteryState() override
    {
        const native::NativeBatteryStatus status = native::queryBatteryStatus();
        if (!status.ok) {
            wendl::raise<wendl::StateError>("Battery unavailable");
        }
        co_return stateOf(status.state);
    }

private:
    // Owns the watch for the life of the plug-in; destroying the plug-in destroys the watch with
    // it.
    std::unique_ptr<native::BatteryStatusWatch> watch_;
};

} // namespace

std::unique_ptr<BatteryPlugin> createSystemBatteryPlugin()
{
    return std::make_unique<NativeBatteryPlugin>();
}

} // namespace wendloper::platform

#endif

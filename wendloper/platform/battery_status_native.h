#pragma once

// The system power status and its change notifications, at the operating-system level. Plain C++
// so that the Windows side compiles without Qt.

#include <functional>
#include <memory>

namespace wendloper::native {

enum class NativeBatteryState { unknown, charging, discharging, full, connectedNotCharging };

struct NativeBatteryStatus {
    bool ok = false;
    int level = -1; // percent, -1 when the system does not know it
    NativeBatteryState state = NativeBatteryState::unknown;
};

// GetSystemPowerStatus; `ok` is false when the query failed.
NativeBatteryStatus queryBatteryStatus();

// Calls `changed` on the thread that created it (through its window messages) whenever the battery
// percentage or the power source changes, until it is destroyed.
class BatteryStatusWatch {
public:
    virtual ~BatteryStatusWatch() = default;
};

// None when the notifications cannot be registered.
std::unique_ptr<BatteryStatusWatch> watchBatteryStatus(std::function<void()> changed);

} // namespace wendloper::native

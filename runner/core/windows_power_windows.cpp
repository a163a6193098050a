#include "windows_power.h"

#include <windows.h>

namespace wendloper::runner {

std::optional<bool> WindowsPower::mainsPowered()
{
    SYSTEM_POWER_STATUS status{};
    if (!::GetSystemPowerStatus(&status) || status.ACLineStatus == 255) {
        return std::nullopt;
    }
    return status.ACLineStatus == 1;
}

bool WindowsPower::setKeepAwake(bool held)
{
    // The continuous state replaces any earlier one of this thread: it both takes and drops.
    const EXECUTION_STATE state = ES_CONTINUOUS | (held ? ES_SYSTEM_REQUIRED : 0);
    return ::SetThreadExecutionState(state) != 0;
}

} // namespace wendloper::runner

#pragma once

// The Windows power source (GetSystemPowerStatus) and the main thread's keep-awake state
// (SetThreadExecutionState: the system, never the display).

#include "power_api.h"

namespace wendloper::runner {

class WindowsPower final : public PowerApi {
public:
    std::optional<bool> mainsPowered() override;
    bool setKeepAwake(bool held) override;
};

} // namespace wendloper::runner

#pragma once

#include <optional>

namespace wendloper::runner {

// The machine's power source and the keep-awake lease of the main thread.
class PowerApi {
public:
    virtual ~PowerApi() = default;
    // Whether the machine runs on mains power; none when the state cannot be read.
    virtual std::optional<bool> mainsPowered() = 0;
    // Takes (`held`) or drops the lease that keeps the system from sleeping (never the display);
    // false when the system refused.
    virtual bool setKeepAwake(bool held) = 0;
};

} // namespace wendloper::runner

#pragma once

#include "core/json.h"

#include <optional>

namespace wendl {

// The age band a wave is limited to, with its wire code.
enum class WaveAgeBand : int { teenagers = 1, adults = 2 };

// The wave policy a sociable session announces: [1, band code], 0 for no band.
class WavePolicy {
public:
    static constexpr int version = 1;

    static Json encode(std::optional<WaveAgeBand> band);
    // UpdateRequiredError "Update required: unsupported wave policy" for another version;
    // FormatError "Invalid wave policy" for anything but a list of at least two whole numbers
    // with a code from 0 to 2 (later items are ignored).
    static std::optional<WaveAgeBand> read(const Json &value);

    WavePolicy() = delete;
};

} // namespace wendl

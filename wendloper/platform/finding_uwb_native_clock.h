#pragma once

// Dates the native engine's UWB samples on the application's elapsed-time counter: each engine
// clock reading, taken between two local readings, anchors an upper bound of the engine's clock,
// so a sample's age is never taken as smaller than it is. Any reading out of order retires it.

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper::platform {

class FindingUwbNativeClock {
public:
    static constexpr std::int64_t bound = 9'223'372'036'854'775'807;
    static constexpr std::int64_t maxAgeMicros = 20'000'000;

    // `now`: the application's elapsed time in microseconds.
    explicit FindingUwbNativeClock(std::function<std::int64_t()> now);

    // Calibrates with the engine reading `engineMs`, asked for at local time `askedAt`.
    bool observe(std::int64_t engineMs, std::int64_t askedAt);
    // The age in microseconds of a sample at engine time `sampleNanos`; none for a repeated
    // sample, before any calibration, or once retired.
    std::optional<std::int64_t> ageOf(std::int64_t sampleNanos);
    void retire();
    bool retired() const { return retired_; }

private:
    struct Anchor {
        std::int64_t upper;
        std::int64_t local;
    };

    std::optional<std::int64_t> present();
    static std::optional<std::int64_t> upper(const Anchor &anchor, std::int64_t now);

    std::function<std::int64_t()> now_;
    std::optional<Anchor> anchor_;
    std::optional<std::int64_t> lastNow_;
    std::optional<std::int64_t> lastRequest_;
    std::optional<std::int64_t> lastSample_;
    bool retired_ = false;
};

} // namespace wendloper::platform

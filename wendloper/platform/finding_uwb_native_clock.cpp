/*
 * Dates engine samples by local time although the two clocks share no origin. observe() keeps an
 * anchor, the latest the engine's clock could have read at a local moment; ageOf() carries it
 * forward to now and subtracts the sample. A backward or out-of-range value retires the clock for
 * good.
 */
#include "platform/finding_uwb_native_clock.h"

namespace wendloper::platform {

FindingUwbNativeClock::FindingUwbNativeClock(std::function<std::int64_t()> now) : now_(std::move(now)) {}

std::optional<std::int64_t> FindingUwbNativeClock::present()
{
    if (retired_) {
        return std::nullopt;
    }
    std::int64_t value = -1;
    try {
        value = now_ ? now_() : -1;
    } catch (...) {
        value = -1;
    }
    if (value < 0 || (lastNow_ && value < *lastNow_)) {
        retire();
        return std::nullopt;
    }
    lastNow_ = value;
    return value;
}

// An anchor of 6000 taken at local 100 gives 6000 + 300 + 1 = 6301 at 400; the extra 1 covers the
// fraction lost between whole local readings.
std::optional<std::int64_t> FindingUwbNativeClock::upper(const Anchor &anchor, std::int64_t now)
{
    if (anchor.local < 0 || now < anchor.local || anchor.upper < 0 || anchor.upper >= bound ||
        now - anchor.local > bound - anchor.upper - 1) {
        return std::nullopt;
    }
    return anchor.upper + (now - anchor.local) + 1;
}

bool FindingUwbNativeClock::observe(std::int64_t engineMs, std::int64_t askedAt)
{
    const std::optional<std::int64_t> now = present();
    if (!now) {
        return false;
    }
    if (engineMs < 0 || engineMs > bound / 1000 - 1 || (lastRequest_ && engineMs < *lastRequest_)) {
        retire();
        return false;
    }
    // Rounding up to the next millisecond and counting from the request keeps this an upper bound.
    const Anchor fresh{(engineMs + 1) * 1000, askedAt};
    const std::optional<std::int64_t> u = upper(fresh, *now);
    const std::optional<std::int64_t> s = anchor_ ? upper(*anchor_, *now) : std::nullopt;
    if (!u || (anchor_ && !s)) {
        retire();
        return false;
    }
    lastRequest_ = engineMs;
    // Both are upper bounds, so the smaller is the tighter one.
    if (!anchor_ || *u < *s) {
        anchor_ = fresh;
    }
    return true;
}

std::optional<std::int64_t> FindingUwbNativeClock::ageOf(std::int64_t sampleNanos)
{
    if (retired_ || !anchor_) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> now = present();
    if (!now) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> u = upper(*anchor_, *now);
    const std::int64_t sampleMicros = sampleNanos / 1000;
    if (sampleNanos < 0 || (lastSample_ && sampleNanos < *lastSample_) || !u || sampleMicros > *u ||
        (sampleMicros == *u && sampleNanos % 1000 != 0) || *u - sampleMicros >= maxAgeMicros) {
        retire();
        return std::nullopt;
    }
    // A repeated sample yields no age but, unlike an older one, leaves the clock usable.
    if (lastSample_ && sampleNanos == *lastSample_) {
        return std::nullopt;
    }
    lastSample_ = sampleNanos;
    return *u - sampleMicros;
}

void FindingUwbNativeClock::retire()
{
    retired_ = true;
    anchor_.reset();
    lastSample_.reset();
}

} // namespace wendloper::platform

/*
 * Turns one link's raw signal samples into a smoothed level and classifies it on request.
 * observe() filters samples and moves the average, and reading() derives band and age from what
 * observe() left behind. Both ask the clock again on each call, so a reading lapses by time alone,
 * without anything clearing it.
 */
#include "features/finding/finding_signal.h"

#include <cmath>

namespace wendl {
namespace {

// Halves go away from zero: -55.5 is -56.
long level(double value)
{
    return std::lround(value);
}

} // namespace

// The clock is read through the member because the parameter has been moved from; this needs now_
// declared before start_.
SmoothedFindingSignalFilter::SmoothedFindingSignalFilter(ProtocolNow now, FindingSignalTrend trend)
    : now_(std::move(now)), start_(now_()), trend_(trend)
{
}

bool SmoothedFindingSignalFilter::observe(int rssi, Timestamp seenAt)
{
    const Timestamp now = now_();
    // A refused sample leaves average, trend and last time untouched. A sample with the same time
    // as the last one is refused too.
    if (rssi < minRssi || rssi > maxRssi || seenAt < start_ || seenAt > now ||
        now.micros() - seenAt.micros() >= freshness.count() || (last_ && seenAt <= *last_)) {
        return false;
    }
    // The gap lies between the two sample times, not between the last sample and now.
    if (last_ && value_ && seenAt.micros() - last_->micros() < restartGap.count()) {
        const double previous = *value_;
        const double next = (rssi - previous) * smoothing + previous;
        // From -60, a sample of -50 gives -59: strengthening. A sample of -56 gives -59.6, which
        // still rounds to -60: steady, though the fraction stays in value_ and counts next time.
        const long before = level(previous);
        const long after = level(next);
        trend_ = after > before   ? FindingSignalTrend::strengthening
                 : after < before ? FindingSignalTrend::weakening
                                  : FindingSignalTrend::steady;
        value_ = next;
    } else {
        value_ = double(rssi);
        trend_ = FindingSignalTrend::steady;
    }
    last_ = seenAt;
    return true;
}

std::optional<FindingSignalReading> SmoothedFindingSignalFilter::reading() const
{
    if (!last_ || !value_) {
        return std::nullopt;
    }
    const std::int64_t age = now_().micros() - last_->micros();
    // A negative age means the clock has gone back behind the last sample.
    if (age < 0 || age >= freshness.count()) {
        return std::nullopt;
    }
    const long rounded = level(*value_);
    const FindingSignalBand band = rounded >= -55   ? FindingSignalBand::hot
                                   : rounded >= -70 ? FindingSignalBand::warm
                                                    : FindingSignalBand::cold;
    return FindingSignalReading{band, trend_, Micros(age)};
}

void SmoothedFindingSignalFilter::reset()
{
    start_ = now_();
    last_.reset();
    value_.reset();
    trend_ = FindingSignalTrend::steady;
}

FindingSignalFilterFactory smoothedFindingSignalFilters()
{
    return [](FindingSignalTrend trend, ProtocolNow now) {
        return std::make_unique<SmoothedFindingSignalFilter>(std::move(now), trend);
    };
}

} // namespace wendl

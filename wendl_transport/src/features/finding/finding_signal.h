#pragma once

// The proximity reading of one Bluetooth LE link's signal strength while a user looks for a
// contact's device: a band, a trend and the age of the last sample.

#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

enum class FindingSignalBand { cold, warm, hot };

enum class FindingSignalTrend { steady, strengthening, weakening };

struct FindingSignalReading {
    FindingSignalBand band = FindingSignalBand::cold;
    FindingSignalTrend trend = FindingSignalTrend::steady;
    // Now minus the time of the last accepted sample.
    Micros age{0};

    bool operator==(const FindingSignalReading &) const = default;
};

// Smooths the signal strength samples of one link.
class FindingSignalFilter {
public:
    virtual ~FindingSignalFilter() = default;

    // Takes one sample (dBm, when it was heard); true when it was accepted.
    virtual bool observe(int rssi, Timestamp seenAt) = 0;
    // None without a fresh sample.
    virtual std::optional<FindingSignalReading> reading() const = 0;
    // Starts over at the current time with no sample.
    virtual void reset() = 0;
};

// Makes a filter with its starting trend and the protocol clock.
using FindingSignalFilterFactory =
    std::function<std::unique_ptr<FindingSignalFilter>(FindingSignalTrend trend, ProtocolNow now)>;

// The exponential average of a link's samples (weight 0.1 for the new one). Samples of -127 to
// 126 dBm are taken when they are newer than the last one, not before the start or last reset,
// not in the future and under 20 s old; one 20 s or more after the last starts a new average. The
// band of the rounded level is hot from -55 dBm, warm from -70 dBm, cold below; the trend
// compares the rounded levels before and after the last sample. A reading is given only while
// the last sample is under 20 s old.
class SmoothedFindingSignalFilter final : public FindingSignalFilter {
public:
    static constexpr int minRssi = -127;
    static constexpr int maxRssi = 126;
    static constexpr double smoothing = 0.1;
    static constexpr Micros restartGap = Micros(20'000'000);
    static constexpr Micros freshness = Micros(20'000'000);

    explicit SmoothedFindingSignalFilter(ProtocolNow now, FindingSignalTrend trend = FindingSignalTrend::steady);

    bool observe(int rssi, Timestamp seenAt) override;
    std::optional<FindingSignalReading> reading() const override;
    void reset() override;

private:
    ProtocolNow now_;
    Timestamp start_;
    std::optional<Timestamp> last_;
    std::optional<double> value_;
    FindingSignalTrend trend_;
};

// The factory of smoothed filters that a transport stack hands its Bluetooth transport.
FindingSignalFilterFactory smoothedFindingSignalFilters();

} // namespace wendl

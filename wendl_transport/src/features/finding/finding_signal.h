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

    // Takes one sample (dBm, when it was heard); true when it was accepted and the reading changed.
    virtual bool observe(int rssi, Timestamp seenAt) = 0;
    // None without a fresh sample.
    virtual std::optional<FindingSignalReading> reading() const = 0;
    // Starts over at the current time with no sample.
    virtual void reset() = 0;
};

// Makes a filter with its starting trend and the protocol clock.
using FindingSignalFilterFactory =
    std::function<std::unique_ptr<FindingSignalFilter>(FindingSignalTrend trend, ProtocolNow now)>;

} // namespace wendl

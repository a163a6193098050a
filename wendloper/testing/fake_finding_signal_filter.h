/*
 * Stands in for the real filter without any smoothing: a reading depends on the last sample alone
 * and on the clock at the moment it is asked for. The log is shared and outlives a single filter,
 * while the last sample belongs to each filter.
 */
#pragma once

// A signal filter double: every accepted sample becomes the reading (band by the fixed
// thresholds), and every call is recorded.

#include "features/finding/finding_signal.h"

#include <memory>
#include <utility>
#include <vector>

namespace wendloper {

class FakeFindingSignalFilter final : public wendl::FindingSignalFilter {
public:
    struct Log {
        std::vector<std::pair<int, wendl::Timestamp>> samples;
        int resets = 0;
    };

    FakeFindingSignalFilter(std::shared_ptr<Log> log, wendl::ProtocolNow now) : log_(std::move(log)), now_(std::move(now)) {}

    bool observe(int rssi, wendl::Timestamp seenAt) override
    {
        log_->samples.emplace_back(rssi, seenAt);
        last_ = std::make_pair(rssi, seenAt);
        return true;
    }
    std::optional<wendl::FindingSignalReading> reading() const override
    {
        if (!last_) {
            return std::nullopt;
        }
        // Both limits are inclusive: -55 is hot, -56 and -70 are warm, -71 is cold.
        const wendl::FindingSignalBand band = last_->first >= -55   ? wendl::FindingSignalBand::hot
                                              : last_->first >= -70 ? wendl::FindingSignalBand::warm
                                                                    : wendl::FindingSignalBand::cold;
        // The age is worked out per call, so it grows without new samples: seen at 1000000 and
        // read at 3500000 gives 2500000 microseconds.
        return wendl::FindingSignalReading{band, wendl::FindingSignalTrend::steady,
                                           wendl::Micros(now_().micros() - last_->second.micros())};
    }
    // Forgets the reading but keeps the logged samples, so a test can still check them.
    void reset() override
    {
        ++log_->resets;
        last_.reset();
    }

    // A factory whose filters all write to `log`.
    static wendl::FindingSignalFilterFactory factory(std::shared_ptr<Log> log)
    {
        // The requested trend is ignored; readings report steady whatever is passed.
        return [log](wendl::FindingSignalTrend, wendl::ProtocolNow now) {
            return std::make_unique<FakeFindingSignalFilter>(log, std::move(now));
        };
    }

private:
    std::shared_ptr<Log> log_;
    wendl::ProtocolNow now_;
    std::optional<std::pair<int, wendl::Timestamp>> last_;
};

} // namespace wendloper

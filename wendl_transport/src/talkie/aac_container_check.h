#pragma once

// The one structural check of a voice clip: mono AAC-LC at 16000 or 44100 Hz in a self-contained,
// unfragmented MP4 container whose sample tables are consistent and lie inside "mdat", within a
// purpose budget of bytes, frames and duration. No audio is decoded.

#include "core/time_source.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

class LocalAacClip;

// A purpose budget. `sampleBudget` counts only when `maxDuration` is none.
struct AacInspectionLimits {
    std::int64_t maxBytes = 0;
    std::optional<Micros> maxDuration;
    std::function<std::int64_t(int sampleRate)> sampleBudget;

    // 262144 bytes, 10.564 s: 10 s of talk, a release tail of at most 500 ms and one 16 kHz frame.
    static AacInspectionLimits pushToTalk();
    // 1048576 bytes, 120 s plus 3136 samples.
    static AacInspectionLimits bitchatVoice();

    // The budget at one sample rate.
    struct RateBudget {
        std::int64_t maxSamples = 0;
        std::int64_t maxFrames = 0;
        std::int64_t limitNumerator = 0;
        std::int64_t limitDenominator = 1;

        // Whether value / scale seconds is within the limit (exact products).
        bool permits(std::uint64_t value, std::uint64_t scale) const;
    };
    // FormatError "Invalid AAC sample budget" when the sample budget answers less than 1.
    RateBudget forRate(int sampleRate) const;
};

class AacContainerInspection {
public:
    // FormatError "AAC clip exceeds its original purpose budget" for an empty or oversized file,
    // "Unsupported local AAC clip" for every fault of the structure or the budget, "Invalid AAC
    // sample budget" for a budget that allows no sample.
    static AacContainerInspection inspect(QByteArrayView bytes, const AacInspectionLimits &limits);

    int sampleRate() const { return sampleRate_; }
    // AAC frames of 1024 samples.
    std::int64_t samples() const { return samples_; }
    // The larger of the frames' and the time-to-sample table's durations, rounded up.
    Micros duration() const { return duration_; }
    // The inspection's own copy of the accepted file.
    QByteArrayView content() const { return bytes_; }

private:
    // A clip takes the accepted bytes over without a copy.
    friend class LocalAacClip;

    AacContainerInspection(int sampleRate, std::int64_t samples, Micros duration, QByteArray bytes)
        : sampleRate_(sampleRate), samples_(samples), duration_(duration), bytes_(std::move(bytes))
    {
    }

    int sampleRate_;
    std::int64_t samples_;
    Micros duration_;
    QByteArray bytes_;
};

} // namespace wendl

#pragma once

#include "core/json.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <optional>

namespace wendloper {

// The end of a time-limited availability status: start, end and a length of at most 24 hours.
// Stored only as a checkpoint taken when it is written, so a stored deadline starts at its write.
class ProfileAvailabilityDeadline {
public:
    static constexpr wendl::Micros maxLength = std::chrono::hours(24);

    // ArgumentError "Invalid availability duration" for a duration of 0 or less or above 24 hours.
    static ProfileAvailabilityDeadline starting(wendl::Timestamp now, wendl::Micros duration);

    wendl::Timestamp start() const { return start_; }
    wendl::Timestamp end() const { return end_; }
    wendl::Micros length() const { return length_; }

    // Zero before the start (a clock that went back ends the status), else what is left, at most
    // the length.
    wendl::Micros remainingAt(wendl::Timestamp at) const;
    // [at as UTC text, at + remaining as UTC text, remaining in microseconds]
    wendl::Json checkpointAt(wendl::Timestamp at) const;
    // None for null. FormatError "Invalid availability checkpoint" or "Invalid availability deadline".
    static std::optional<ProfileAvailabilityDeadline> restore(const wendl::Json &value);

    friend bool operator==(const ProfileAvailabilityDeadline &, const ProfileAvailabilityDeadline &) = default;

private:
    ProfileAvailabilityDeadline(wendl::Timestamp start, wendl::Micros length)
        : start_(start), end_(start.plusMicros(length.count())), length_(length)
    {
    }

    wendl::Timestamp start_;
    wendl::Timestamp end_;
    wendl::Micros length_;
};

} // namespace wendloper

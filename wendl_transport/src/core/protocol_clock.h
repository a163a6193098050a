#pragma once

#include "core/time_source.h"
#include "core/timestamp.h"

#include <functional>

namespace wendl {

// What components of the protocol stack receive in place of the clock object.
using ProtocolNow = std::function<Timestamp()>;

// The one clock of a protocol stack: the wall clock read once at construction, moved on by the
// monotonic elapsed time, so a change of the system time while running does not move protocol
// time. UTC, microsecond resolution. The time source must outlive the clock.
class ProtocolClock {
public:
    explicit ProtocolClock(const TimeSource &source);

    Timestamp now() const;
    // The clock's `now` as an operation; the clock must outlive it.
    ProtocolNow nowFunction() const;

private:
    const TimeSource &source_;
    Timestamp start_;
    Micros started_;
};

} // namespace wendl

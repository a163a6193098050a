/*
 * Adds elapsed time since construction to the starting time: started_ at 2 s and elapsed 5 s give
 * start_ plus 3 s.
 */
#include "core/protocol_clock.h"

namespace wendl {

ProtocolClock::ProtocolClock(const TimeSource &source)
    : source_(source), start_(source.now()), started_(source.elapsed())
{
}

Timestamp ProtocolClock::now() const
{
    return start_.plusMicros((source_.elapsed() - started_).count());
}

ProtocolNow ProtocolClock::nowFunction() const
{
    return [this] { return now(); };
}

} // namespace wendl

/*
 * Drives a ProtocolClock from a ManualTimeSource to show that it reads the wall clock once, when
 * it is made, and from then on adds only elapsed time.
 */
#include "core/protocol_clock.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using namespace std::chrono_literals;

TEST(ProtocolClock, StartsAtTheWallClockAndMovesWithElapsedTime)
{
    ManualTimeSource time(Timestamp::fromMillis(1'700'000'000'000));
    time.advance(5s);
    const ProtocolClock clock(time);
    const Timestamp start = time.now();
    EXPECT_EQ(clock.now(), start);
    time.advance(1500us);
    EXPECT_EQ(clock.now(), start.plusMicros(1500));
    EXPECT_EQ(clock.nowFunction()(), clock.now());
}

TEST(ProtocolClock, SettingTheSystemClockBackDoesNotMoveProtocolTime)
{
    ManualTimeSource time;
    const ProtocolClock clock(time);
    time.advance(10s);
    const Timestamp before = clock.now();
    // One hour back, in microseconds. Only the wall clock moves; elapsed time, which the protocol
    // clock follows, stays at 10 s.
    time.setWallClock(time.now().plusMicros(-3'600'000'000));
    EXPECT_EQ(clock.now(), before);
    time.advance(1s);
    EXPECT_EQ(clock.now(), before.plusMicros(1'000'000));

    // A clock made afterwards starts from the wall clock of its own moment.
    const ProtocolClock later(time);
    EXPECT_EQ(later.now(), time.now());
}

} // namespace
} // namespace wendl

/*
 * Feeds signal strengths to a smoothing filter on a hand-moved clock and checks the band, trend
 * and age it reports. The first sample sets the level, and each later one that is taken moves it a
 * tenth of the way; the band comes from the rounded level and the trend from its movement. Samples
 * carry their own time, which must be later than the previous sample's, not before the last reset,
 * not in the future and less than 20 s old. The tests therefore move the clock between samples
 * heard "now".
 */
#include "features/finding/finding_signal.h"

#include <gtest/gtest.h>

#include <optional>

using namespace wendl;

namespace {

using Band = FindingSignalBand;
using Trend = FindingSignalTrend;

constexpr std::int64_t second = 1'000'000;

// A filter on a clock that moves only when told.
struct FilterOnClock {
    // Declared before the filter, so it has its value before the filter can call the function that
    // reads it. That function captures this, so the struct must stay in place.
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    SmoothedFindingSignalFilter filter{[this] { return now; }};

    // The cast drops fractions of a microsecond, so 0.000001 is the smallest step that has an
    // effect.
    Timestamp at(double seconds) const { return now.plusMicros(std::int64_t(seconds * second)); }
    void advance(double seconds) { now = at(seconds); }
    // Takes a sample heard now.
    bool hear(int rssi) { return filter.observe(rssi, now); }
};

// The age runs from the time stamped on the last sample taken, not from when it was handed over.
FindingSignalReading reading(Band band, Trend trend, std::int64_t ageMicros = 0)
{
    return FindingSignalReading{band, trend, Micros(ageMicros)};
}

} // namespace

TEST(FindingSignalFilter, SmoothsSamplesIntoBandsAndTrends)
{
    FilterOnClock clock;
    EXPECT_EQ(clock.filter.reading(), std::nullopt);
    ASSERT_TRUE(clock.hear(-60));
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::steady));
    clock.advance(1);
    // The level goes from -60 to -58, so the band stays warm, although -40 as a first sample would
    // give hot.
    ASSERT_TRUE(clock.hear(-40));
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::strengthening));
    clock.advance(1);
    // This sample equals the level of -58, which does not move, so the trend is steady even though
    // the raw strength fell from -40.
    ASSERT_TRUE(clock.hear(-58));
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::steady));
    clock.advance(2);
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::steady, 2 * second));
    // -58.0 falling towards -90 by one tenth: -61.2, so the level weakens.
    ASSERT_TRUE(clock.hear(-90));
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::weakening));
}

TEST(FindingSignalFilter, BandsOfTheRoundedLevel)
{
    // A second sample moves the value by a tenth of the distance: -55 then -59 gives -55.4.
    const struct {
        int first;
        std::optional<int> second;
        Band band;
    } cases[] = {{-55, -59, Band::hot},  {-55, -61, Band::warm}, {-55, -60, Band::warm}, {-55, {}, Band::hot},
                 {-70, {}, Band::warm},  {-70, -75, Band::cold}, {-70, -74, Band::warm}, {-71, {}, Band::cold}};
    for (const auto &test : cases) {
        // A 0 in the trace stands for a case without a second sample.
        SCOPED_TRACE(testing::Message() << test.first << " " << test.second.value_or(0));
        FilterOnClock clock;
        ASSERT_TRUE(clock.hear(test.first));
        if (test.second) {
            clock.advance(1);
            ASSERT_TRUE(clock.hear(*test.second));
        }
        ASSERT_TRUE(clock.filter.reading());
        EXPECT_EQ(clock.filter.reading()->band, test.band);
    }
}

TEST(FindingSignalFilter, RefusesSamplesOutOfRangeOrTime)
{
    FilterOnClock clock;
    // The strengths taken run from -127 to 126, both included; the values just outside are refused
    // and leave no reading.
    EXPECT_FALSE(clock.hear(127));
    EXPECT_FALSE(clock.hear(-128));
    EXPECT_EQ(clock.filter.reading(), std::nullopt);
    EXPECT_TRUE(clock.hear(-127));
    clock.advance(1);
    EXPECT_TRUE(clock.hear(126));

    FilterOnClock timed;
    // Moving on before the reset leaves earlier times to try, so the first refusal below comes
    // from the reset.
    timed.advance(30);
    timed.filter.reset();
    // Before the last reset, in the future, 20 s old.
    EXPECT_FALSE(timed.filter.observe(-60, timed.at(-0.000001)));
    EXPECT_FALSE(timed.filter.observe(-60, timed.at(0.000001)));
    // After 25 s, a stamp 20 s back is still 5 s later than the reset, so only its age can refuse
    // it.
    timed.advance(25);
    EXPECT_FALSE(timed.filter.observe(-60, timed.at(-20)));
    EXPECT_TRUE(timed.filter.observe(-60, timed.at(-19.999999)));
    EXPECT_EQ(timed.filter.reading(), reading(Band::warm, Trend::steady, 19'999'999));
    // At the previous sample's time, or before it.
    EXPECT_FALSE(timed.filter.observe(-40, timed.at(-19.999999)));
    // The level goes from -60 to -58 again, and the age drops to 10 s because the new stamp is
    // later.
    EXPECT_TRUE(timed.filter.observe(-40, timed.at(-10)));
    EXPECT_EQ(timed.filter.reading(), reading(Band::warm, Trend::strengthening, 10 * second));
    EXPECT_FALSE(timed.filter.observe(-40, timed.at(-15)));
    EXPECT_EQ(timed.filter.reading(), reading(Band::warm, Trend::strengthening, 10 * second));
}

TEST(FindingSignalFilter, StaleReadingsAndTheRestartOfTheAverage)
{
    FilterOnClock clock;
    ASSERT_TRUE(clock.hear(-60));
    clock.advance(19.999999);
    EXPECT_TRUE(clock.filter.reading());
    clock.advance(0.000001);
    EXPECT_EQ(clock.filter.reading(), std::nullopt);
    // A sample stamped less than 20 s after the last continues the average...
    ASSERT_TRUE(clock.filter.observe(-40, clock.at(-0.000001)));
    EXPECT_EQ(clock.filter.reading(), reading(Band::warm, Trend::strengthening, 1));

    // ...one 20 s or more after it starts a new one.
    FilterOnClock gap;
    ASSERT_TRUE(gap.hear(-60));
    gap.advance(20);
    EXPECT_EQ(gap.filter.reading(), std::nullopt);
    ASSERT_TRUE(gap.hear(-40));
    EXPECT_EQ(gap.filter.reading(), reading(Band::hot, Trend::steady));

    // A reset forgets the samples.
    gap.advance(1);
    gap.filter.reset();
    EXPECT_EQ(gap.filter.reading(), std::nullopt);
    // This stamp is later than the last sample but earlier than the reset, and the reset decides.
    EXPECT_FALSE(gap.filter.observe(-60, gap.at(-0.5)));
    // A stamp equal to the reset time is taken. The level starts at -80; had -40 been kept, it
    // would be -44 and still hot.
    ASSERT_TRUE(gap.hear(-80));
    EXPECT_EQ(gap.filter.reading(), reading(Band::cold, Trend::steady));
}

TEST(FindingSignalFilter, TheFactoryMakesSmoothedFilters)
{
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    // The function reads now by reference, so changing the variable moves the filter's clock. The
    // samples are those of the first test and give the same level of -58.
    const std::unique_ptr<FindingSignalFilter> filter =
        smoothedFindingSignalFilters()(Trend::steady, [&now] { return now; });
    ASSERT_TRUE(filter->observe(-60, now));
    now = now.plusMicros(second);
    ASSERT_TRUE(filter->observe(-40, now));
    EXPECT_EQ(filter->reading(), reading(Band::warm, Trend::strengthening));
}

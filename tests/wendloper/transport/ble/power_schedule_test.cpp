/*
 * Checks how PowerSchedule::resolve turns the foreground flag, the peer flag and the battery
 * inputs into a band, a mode, a scan rhythm and announcement intervals. The first test walks a
 * table whose rows hold inputs and expected results side by side, and compares the powered-relay
 * form of each result with a direct resolve. The second builds schedules field by field to show
 * which fields sameScanAs looks at and which only equality sees.
 */
#include "transport/ble/power_schedule.h"

#include <gtest/gtest.h>

#include <optional>

using namespace wendloper;
using Seconds = PowerSchedule::Seconds;

namespace {

// Without a default, a compiler that warns about switches can point out a new enumerator. Until it
// gets a case it reads "?", and two such values would pass EXPECT_STREQ as equal.
const char *nameOf(BatteryBand band)
{
    switch (band) {
    case BatteryBand::critical: return "critical";
    case BatteryBand::low: return "low";
    case BatteryBand::normal: return "normal";
    case BatteryBand::unknown: return "unknown";
    }
    return "?";
}

const char *nameOf(RuntimePowerMode mode)
{
    switch (mode) {
    case RuntimePowerMode::performance: return "performance";
    case RuntimePowerMode::balanced: return "balanced";
    case RuntimePowerMode::powerSaver: return "powerSaver";
    case RuntimePowerMode::ultraLowPower: return "ultraLowPower";
    }
    return "?";
}

} // namespace

TEST(PowerScheduleTest, ResolvesThePowerSituation)
{
    using Band = BatteryBand;
    using Mode = RuntimePowerMode;
    using Scan = BleScanPower;
    struct Case {
        const char *name;
        bool foreground;
        bool hasPeers;
        PowerSchedule::Inputs inputs;
        Band band;
        Mode mode;
        Scan scanPower;
        int window;
        int pause;
        int announcement;
    };
    const std::optional<bool> charging = true;
    // Rows sit on both sides of the band edges: 10 and 11, 20 and 21, with 101 and -1 falling
    // outside the range and read as unknown. Charging in the foreground outranks the band, so 5 %
    // still gives performance, while charging in the background gives powerSaver. The
    // powered-relay flag outranks both, even at 3 % in the background.
    const Case cases[] = {
        {"10 % is critical", true, true, {10, {}, false}, Band::critical, Mode::ultraLowPower, Scan::lowPower, 1, 29, 60},
        {"11 % is low", true, true, {11, {}, false}, Band::low, Mode::powerSaver, Scan::lowPower, 2, 28, 60},
        {"20 % is low", true, true, {20, {}, false}, Band::low, Mode::powerSaver, Scan::lowPower, 2, 28, 60},
        {"21 % is normal", true, true, {21, {}, false}, Band::normal, Mode::balanced, Scan::balanced, 5, 40, 30},
        {"101 % is unknown", true, true, {101, {}, false}, Band::unknown, Mode::balanced, Scan::balanced, 5, 40, 30},
        {"-1 % is unknown", true, false, {-1, {}, false}, Band::unknown, Mode::balanced, Scan::balanced, 6, 2, 30},
        {"no reading, no peers", true, false, {}, Band::unknown, Mode::balanced, Scan::balanced, 6, 2, 30},
        {"0 % is critical", false, false, {0, {}, false}, Band::critical, Mode::ultraLowPower, Scan::lowPower, 1, 59, 60},
        {"foreground charging", true, true, {50, charging, false}, Band::normal, Mode::performance,
         Scan::highPerformance, 0, 0, 30},
        {"foreground charging at 5 %", true, false, {5, charging, false}, Band::critical, Mode::performance,
         Scan::highPerformance, 0, 0, 30},
        {"background charging, peers", false, true, {50, charging, false}, Band::normal, Mode::powerSaver,
         Scan::lowPower, 1, 29, 60},
        {"background charging, no peers", false, false, {50, charging, false}, Band::normal, Mode::powerSaver,
         Scan::lowPower, 1, 59, 60},
        {"background critical, peers", false, true, {3, {}, false}, Band::critical, Mode::ultraLowPower,
         Scan::lowPower, 1, 29, 60},
        {"powered relay in the background at 3 %", false, false, {3, false, true}, Band::critical,
         Mode::performance, Scan::highPerformance, 0, 0, 30},
        {"powered relay with no reading", true, true, {{}, {}, true}, Band::unknown, Mode::performance,
         Scan::highPerformance, 0, 0, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PowerSchedule s = PowerSchedule::resolve(c.foreground, c.hasPeers, c.inputs);
        EXPECT_STREQ(nameOf(s.band()), nameOf(c.band));
        EXPECT_STREQ(nameOf(s.mode()), nameOf(c.mode));
        EXPECT_EQ(s.scanPower(), c.scanPower);
        EXPECT_EQ(s.scanWindow(), Seconds(c.window));
        EXPECT_EQ(s.scanPause(), Seconds(c.pause));
        // Derived from the mode: the performance rows have window 0 and pause 0 because their scan
        // does not alternate.
        EXPECT_EQ(s.continuousScan(), c.mode == Mode::performance);
        EXPECT_EQ(s.announcementInterval(), Seconds(c.announcement));
        // Follows the band, not the mode: foreground charging at 5 % announces every 30 s but has
        // a finding interval of 60 s.
        EXPECT_EQ(s.findingAnnouncementInterval(),
                  Seconds(c.band == Band::low || c.band == Band::critical ? 60 : 30));
        const PowerSchedule relay = s.asPoweredRelay();
        EXPECT_EQ(relay, PowerSchedule::resolve(c.foreground, c.hasPeers,
                                                {c.inputs.batteryPercent, c.inputs.charging, true}))
            << "the powered-relay form keeps the band only";
    }
}

TEST(PowerScheduleTest, SameScanIgnoresBandModeAndAnnouncements)
{
    const PowerSchedule saver(BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::lowPower,
                              Seconds(1), Seconds(29), false, Seconds(60));
    const PowerSchedule other(BatteryBand::critical, RuntimePowerMode::ultraLowPower, BleScanPower::lowPower,
                              Seconds(1), Seconds(29), false, Seconds(30));
    EXPECT_TRUE(saver.sameScanAs(other));
    EXPECT_FALSE(saver == other);
    // 3 % in the background with peers resolves to a low-power window of 1 s and a pause of 29 s,
    // the same scan as saver under another band and mode.
    EXPECT_TRUE(saver.sameScanAs(PowerSchedule::resolve(false, true, {3, {}, false})));

    // Every entry alters one scan field of saver, in turn the power, window, pause and continuous
    // flag, so a false answer can come from that field alone.
    const PowerSchedule differing[] = {
        {BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::balanced, Seconds(1), Seconds(29), false,
         Seconds(60)},
        {BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::lowPower, Seconds(2), Seconds(29), false,
         Seconds(60)},
        {BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::lowPower, Seconds(1), Seconds(59), false,
         Seconds(60)},
        {BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::lowPower, Seconds(1), Seconds(29), true,
         Seconds(60)},
    };
    for (const PowerSchedule &d : differing) {
        EXPECT_FALSE(saver.sameScanAs(d));
    }
}

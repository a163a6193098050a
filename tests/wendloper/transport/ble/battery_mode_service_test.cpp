// Battery mode over a fake battery source on a manual clock: the band and mode it publishes, the
// schedules it hands the links, and when it reads the battery.

#include "transport/ble/battery_mode_service.h"
#include "testing/fake_battery_plugin.h"

#include "support/async_test_support.h"

#include "core/time_source.h"
#include "platform/application_state.h"

#include <gtest/gtest.h>

using namespace wendloper;
using std::chrono::seconds;

namespace {

// Runs the service on a manual clock with a fake battery, and with properties for the link count,
// the permission and the relay mode that it sees through QBindable, so a case changes an input by
// assigning it. start() sets the reading, builds the service, runs onInit() and settles; schedules
// handed to the links collect in `applied`. settle() advances the clock by zero, which runs due
// work without time passing. TearDown closes the service through the same clock, even after a case
// has closed it.
class BatteryMode : public ::testing::Test {
protected:
    void SetUp() override { application.setResumed(true); }

    // Builds and starts the service with the battery at `reading`.
    void start(BatteryReading reading = {}, bool foreground = true)
    {
        battery.reading = reading;
        service = std::make_unique<BatteryModeService>(
            QBindable<int>(&links), QBindable<bool>(&allowed), foreground,
            [this](const PowerSchedule &schedule) { applied.push_back(schedule); },
            QBindable<RelayModeState>(&relay), battery, clock, &application);
        service->onInit();
        settle();
    }
    void settle() { clock.advance(std::chrono::microseconds(0)); }
    void TearDown() override
    {
        if (service) {
            wendl::test::runDue(service->onClose(), clock);
        }
    }

    wendl::ManualTimeSource clock;
    ApplicationState application;
    QProperty<int> links{0};
    QProperty<bool> allowed{true};
    QProperty<RelayModeState> relay{RelayModeState::stopped};
    FakeBatterySource battery;
    std::vector<PowerSchedule> applied;
    // The service is given pointers and references to the members above, so it comes last and is
    // destroyed first.
    std::unique_ptr<BatteryModeService> service;
};

TEST_F(BatteryMode, TheReadingSetsBandAndMode)
{
    struct Case {
        const char *name;
        BatteryReading reading;
        bool foreground;
        BatteryBand band;
        RuntimePowerMode mode;
    };
    // The rows sit on both sides of the limits: 10 is still critical and 11 low, 20 still low and
    // 21 normal, while 101 is out of range and counts as no reading. Charging lifts 5 % to
    // performance in the foreground but leaves 8 % at ultraLowPower in the background, where even
    // the normal band gives powerSaver.
    const std::vector<Case> cases{
        {"10 %", {10, false}, true, BatteryBand::critical, RuntimePowerMode::ultraLowPower},
        {"11 %", {11, false}, true, BatteryBand::low, RuntimePowerMode::powerSaver},
        {"20 %", {20, false}, true, BatteryBand::low, RuntimePowerMode::powerSaver},
        {"21 %", {21, false}, true, BatteryBand::normal, RuntimePowerMode::balanced},
        {"charging at 5 %", {5, true}, true, BatteryBand::critical, RuntimePowerMode::performance},
        {"101 %", {101, false}, true, BatteryBand::unknown, RuntimePowerMode::balanced},
        {"no reading", {}, true, BatteryBand::unknown, RuntimePowerMode::balanced},
        {"background at 15 %", {15, false}, false, BatteryBand::low, RuntimePowerMode::powerSaver},
        {"background at 80 %", {80, false}, false, BatteryBand::normal, RuntimePowerMode::powerSaver},
        {"background at 8 %, charging", {8, true}, false, BatteryBand::critical, RuntimePowerMode::ultraLowPower},
    };
    for (const Case &c : cases) {
        battery.reading = c.reading;
        application.setResumed(c.foreground);
        // The first row builds the service; later rows reuse it, so they need refresh() to see the
        // new reading.
        if (!service) {
            start(c.reading, c.foreground);
        } else {
            wendl::test::runDue(service->refresh(), clock);
        }
        EXPECT_EQ(service->batteryBand(), c.band) << c.name;
        EXPECT_EQ(service->powerMode(), c.mode) << c.name;
    }
}

TEST_F(BatteryMode, TheFirstBluetoothLinkSlowsTheScanWithOneCallAndAnEqualModeMakesNone)
{
    start({80, false});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied.back().scanWindow(), seconds(6));
    EXPECT_EQ(applied.back().scanPause(), seconds(2));
    // The schedule is checked without settling, so the service must react inside the assignment.
    // The first link turns a 6 s scan with a 2 s pause into 5 s and 40 s.
    links = 1;
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied.back().scanWindow(), seconds(5));
    EXPECT_EQ(applied.back().scanPause(), seconds(40));
    links = 2;
    battery.reading = {70, false};
    battery.notify();
    settle();
    // Start and notice make two reads, yet 70 % stays in the normal band and a second link changes
    // nothing, so the schedule count stays at 2.
    EXPECT_EQ(battery.reads, 2);
    EXPECT_EQ(applied.size(), 2u);
}

TEST_F(BatteryMode, RelayModeShowsPerformanceWhileTheLinksKeepTheirSchedule)
{
    start({50, false});
    const std::size_t calls = applied.size();
    relay = RelayModeState::active;
    EXPECT_EQ(service->powerMode(), RuntimePowerMode::performance);
    // The relay raises just the published mode; the links stay on the balanced schedule, with no
    // new call.
    EXPECT_EQ(applied.size(), calls);
    EXPECT_FALSE(applied.back().continuousScan());
    relay = RelayModeState::stopped;
    EXPECT_EQ(service->powerMode(), RuntimePowerMode::balanced);
}

TEST_F(BatteryMode, WithoutCommunicationNothingIsReadAndTurningItOnReadsAtOnce)
{
    start({15, false});
    EXPECT_EQ(service->batteryBand(), BatteryBand::low);
    allowed = false;
    settle();
    EXPECT_EQ(service->batteryBand(), BatteryBand::unknown);
    EXPECT_EQ(service->powerMode(), RuntimePowerMode::balanced);
    const int reads = battery.reads;
    clock.advance(seconds(180));
    battery.notify();
    application.setResumed(false);
    application.setResumed(true);
    wendl::test::runDue(service->refresh(), clock);
    settle();
    EXPECT_EQ(battery.reads, reads);
    // Zero timers shows that the refresh timer is stopped, not left running with its reads
    // skipped.
    EXPECT_EQ(clock.pendingTimers(), 0);
    // The links get the foreground schedule without battery information.
    EXPECT_EQ(applied.back().mode(), RuntimePowerMode::balanced);

    allowed = true;
    settle();
    // One read more, not one for each trigger ignored while communication was off.
    EXPECT_EQ(battery.reads, reads + 1);
    EXPECT_EQ(service->batteryBand(), BatteryBand::low);
}

TEST_F(BatteryMode, ReadsOnTheTimerOnNoticesAndOnReturningToTheForeground)
{
    start({50, false});
    EXPECT_EQ(battery.reads, 1);
    clock.advance(BatteryModeService::kRefreshInterval);
    EXPECT_EQ(battery.reads, 2);
    battery.notify();
    settle();
    EXPECT_EQ(battery.reads, 3);
    application.setResumed(false); // going to the background reads nothing
    settle();
    EXPECT_EQ(battery.reads, 3);
    EXPECT_EQ(service->powerMode(), RuntimePowerMode::powerSaver);
    application.setResumed(true);
    settle();
    EXPECT_EQ(battery.reads, 4);
    EXPECT_EQ(service->powerMode(), RuntimePowerMode::balanced);
}

TEST_F(BatteryMode, RequestsDuringASlowReadFoldIntoOneMoreRead)
{
    start({50, false});
    battery.holding = true;
    battery.reading = {15, false};
    // The first call starts read 2 and stays pending on it. The other two arrive while it is out
    // and share read 3, which starts after the release, so three requests cost two reads.
    const wendl::Future<void> first = wendl::share(service->refresh());
    const wendl::Future<void> second = wendl::share(service->refresh());
    const wendl::Future<void> third = wendl::share(service->refresh());
    EXPECT_EQ(battery.reads, 2);
    battery.release();
    settle();
    EXPECT_TRUE(first.isReady() && second.isReady() && third.isReady());
    EXPECT_EQ(battery.reads, 3);
    EXPECT_EQ(service->batteryBand(), BatteryBand::low);
}

TEST_F(BatteryMode, FailingReadsAndAFailingNoticeStreamLeaveNoBatteryInformation)
{
    start({15, false});
    battery.failing = true;
    wendl::test::runDue(service->refresh(), clock);
    EXPECT_EQ(service->batteryBand(), BatteryBand::unknown);
    battery.failing = false;
    wendl::test::runDue(service->refresh(), clock);
    EXPECT_EQ(service->batteryBand(), BatteryBand::low);
    // The band was low just before, so it is the failing notice stream that clears it, without a
    // refresh or a settle in between.
    battery.fail();
    EXPECT_EQ(service->batteryBand(), BatteryBand::unknown);
}

TEST_F(BatteryMode, AfterCloseNothingIsReadOrApplied)
{
    start({50, false});
    wendl::test::runDue(service->onClose(), clock);
    // Both counts are taken after the close, so the link change, the notice and the 120 s below
    // must add nothing.
    const int reads = battery.reads;
    const std::size_t calls = applied.size();
    links = 3;
    battery.notify();
    clock.advance(seconds(120));
    EXPECT_EQ(battery.reads, reads);
    EXPECT_EQ(applied.size(), calls);
}

} // namespace

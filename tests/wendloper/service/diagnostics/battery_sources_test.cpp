// The plug-in battery source and the shared source over the fake plug-in and a fake source.

#include "service/diagnostics/android_battery_source.h"
#include "service/diagnostics/plugin_battery_source.h"
#include "service/diagnostics/shared_battery_source.h"
#include "service/relay/android_discovery_service.h"
#include "testing/fake_battery_plugin.h"
#include "testing/fake_platform_channels.h"

#include "support/async_test_support.h"

#include "core/time_source.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendloper;
using platform::BatteryState;

namespace {

// Takes the answer by value, so the coroutine owns it however long the caller's variable lives.
QCoro::Task<QVariant> answerWith(QVariant answer)
{
    co_return answer;
}

// The source is built from the plug-in and the clock, so it is declared after both and destroyed
// before them.
struct PluginSource {
    wendl::ManualTimeSource clock;
    std::shared_ptr<platform::FakeBatteryPlugin> plugin = std::make_shared<platform::FakeBatteryPlugin>();
    PluginBatterySource source{plugin, clock};

    BatteryReading read() { return wendl::test::runDue(source.read(), clock); }
};

TEST(PluginBatterySource, ReadsLevelAndStateIntoAReading)
{
    struct Case {
        const char *name;
        int level;
        BatteryState state;
        BatteryReading expected;
    };
    // Level and charging flag are judged separately: 101 and -1 lose the level but keep the flag
    // given by the state. An unknown state empties the whole reading, even with a usable level of
    // 50. A full battery counts as charging; one that is plugged in but not charging does not.
    const std::vector<Case> cases{
        {"discharging", 42, BatteryState::discharging, {42, false}},
        {"charging", 80, BatteryState::charging, {80, true}},
        {"full", 100, BatteryState::full, {100, true}},
        {"plugged in, not charging", 0, BatteryState::connectedNotCharging, {0, false}},
        {"level above 100", 101, BatteryState::discharging, {std::nullopt, false}},
        {"negative level", -1, BatteryState::charging, {std::nullopt, true}},
        {"unknown state", 50, BatteryState::unknown, {}},
    };
    for (const Case &c : cases) {
        PluginSource f;
        f.plugin->level = c.level;
        f.plugin->state = c.state;
        EXPECT_EQ(f.read(), c.expected) << c.name;
    }
}

TEST(PluginBatterySource, FailuresTimeOutsAndDisposalGiveTheEmptyReading)
{
    PluginSource failing;
    failing.plugin->failing = true;
    // A plug-in error comes back as an empty reading and is not thrown to the caller.
    EXPECT_TRUE(failing.read().isEmpty());

    PluginSource slow;
    slow.plugin->holding = true;
    const wendl::Future<BatteryReading> reading = wendl::share(slow.source.read());
    // Stops one millisecond short of the limit, where the read must still be pending; the next
    // millisecond ends it with an empty reading although the plug-in has not answered.
    slow.clock.advance(PluginBatterySource::kReadLimit - std::chrono::milliseconds(1));
    EXPECT_FALSE(reading.isReady());
    slow.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(reading.isReady());
    EXPECT_TRUE(reading.result().isEmpty());
    slow.plugin->release(); // the late answer changes nothing
    slow.clock.advance(std::chrono::milliseconds(0));

    PluginSource disposedMeanwhile;
    disposedMeanwhile.plugin->holding = true;
    const wendl::Future<BatteryReading> pending = wendl::share(disposedMeanwhile.source.read());
    // Disposal comes while the plug-in still holds its answer, so the answer released afterwards
    // must not turn into a reading.
    wendl::test::run(disposedMeanwhile.source.dispose());
    disposedMeanwhile.plugin->release();
    disposedMeanwhile.clock.advance(std::chrono::milliseconds(0));
    ASSERT_TRUE(pending.isReady());
    EXPECT_TRUE(pending.result().isEmpty());
    // Taken after disposal, so an unchanged count proves that the following read never reached the
    // plug-in.
    const int reads = disposedMeanwhile.plugin->reads;
    EXPECT_TRUE(disposedMeanwhile.read().isEmpty());
    EXPECT_EQ(disposedMeanwhile.plugin->reads, reads); // a disposed source asks nothing
}

TEST(PluginBatterySource, EachReportedStateIsOneNoticeUntilTheFirstAfterDisposal)
{
    PluginSource f;
    QSignalSpy notices(&f.source, &BatterySource::changes);
    QSignalSpy failures(&f.source, &BatterySource::changesFailed);
    f.plugin->report(BatteryState::charging);
    // The same state reported again is still a notice of its own; repeats are not merged.
    f.plugin->report(BatteryState::charging);
    EXPECT_EQ(notices.count(), 2);
    wendl::test::run(f.source.dispose());
    f.plugin->report(BatteryState::full);
    f.plugin->report(BatteryState::full);
    // After disposal a failure of the plug-in's stream is as silent as its reports.
    f.plugin->fail();
    EXPECT_EQ(notices.count(), 2);
    EXPECT_EQ(failures.count(), 0);

    PluginSource broken;
    QSignalSpy ended(&broken.source, &BatterySource::changesFailed);
    broken.plugin->fail();
    // A report that follows the failure must not raise a second failure notice.
    broken.plugin->report(BatteryState::charging);
    EXPECT_EQ(ended.count(), 1);
}

TEST(SharedBatterySource, ConcurrentReadersShareOneInnerReadAndItsError)
{
    auto inner = std::make_shared<FakeBatterySource>();
    inner->reading = {64, true};
    inner->holding = true;
    SharedBatterySource shared(inner);
    const wendl::Future<BatteryReading> first = wendl::share(shared.read());
    // The inner source is holding, so the first read is still open when the second begins and the
    // two share it, leaving the inner count at 1.
    const wendl::Future<BatteryReading> second = wendl::share(shared.read());
    inner->release();
    EXPECT_EQ(wendl::test::run(wendl::toTask(first)), (BatteryReading{64, true}));
    EXPECT_EQ(wendl::test::run(wendl::toTask(second)), (BatteryReading{64, true}));
    EXPECT_EQ(inner->reads, 1);
    // Once settled, the next read asks the inner source again.
    EXPECT_EQ(wendl::test::run(shared.read()), (BatteryReading{64, true}));
    EXPECT_EQ(inner->reads, 2);

    inner->failing = true;
    // Held again so that both readers join before the failure arrives. The shared error reaches
    // each of them for one further inner read, which takes the count from 2 to 3.
    inner->holding = true;
    const wendl::Future<BatteryReading> a = wendl::share(shared.read());
    const wendl::Future<BatteryReading> b = wendl::share(shared.read());
    inner->release();
    EXPECT_THROW(wendl::test::run(wendl::toTask(a)), wendl::StateError);
    EXPECT_THROW(wendl::test::run(wendl::toTask(b)), wendl::StateError);
    EXPECT_EQ(inner->reads, 3);
}

TEST(SharedBatterySource, AfterDisposalEveryReadIsEmptyAndTheInnerSourceIsDisposedOnce)
{
    auto inner = std::make_shared<FakeBatterySource>();
    inner->reading = {30, false};
    inner->holding = true;
    SharedBatterySource shared(inner);
    QSignalSpy notices(&shared, &BatterySource::changes);
    inner->notify();
    EXPECT_EQ(notices.count(), 1);
    // Left open across the disposal: the inner source later releases 30 percent, yet this reader
    // receives an empty reading.
    const wendl::Future<BatteryReading> meanwhile = wendl::share(shared.read());
    wendl::test::run(shared.dispose());
    EXPECT_TRUE(inner->disposed);
    // Clearing the flag by hand makes a second disposal of the inner source visible, since it
    // would set the flag again.
    inner->disposed = false;
    wendl::test::run(shared.dispose());
    EXPECT_FALSE(inner->disposed);
    inner->release();
    EXPECT_TRUE(wendl::test::run(wendl::toTask(meanwhile)).isEmpty());
    EXPECT_TRUE(wendl::test::run(shared.read()).isEmpty());
    // The one inner read is the one started before disposal; the read made afterwards was answered
    // without asking.
    EXPECT_EQ(inner->reads, 1);
}

TEST(AndroidBatterySource, EachReadRefreshesTheBridgeAndItsNoticesAreTheSources)
{
    FakePlatformChannels channels;
    wendl::ManualTimeSource clock;
    QVariantMap state{{QStringLiteral("batteryPercent"), 37}, {QStringLiteral("charging"), false}};
    // The handler captures the map by reference and copies it for each answer, so an edit to the
    // map shows up in the next read.
    channels.answer(QString::fromLatin1(AndroidDiscoveryService::kChannel), QStringLiteral("state"),
                    [&state](QVariant) { return answerWith(QVariant(state)); });
    AndroidDiscoveryService bridge(channels, clock);
    wendl::test::run(bridge.ready());
    const std::unique_ptr<BatterySource> source = deviceBatterySource(&bridge, clock);
    // With a working bridge the factory must choose the bridge's source; the readings alone would
    // not prove which kind was made.
    ASSERT_NE(dynamic_cast<AndroidBatterySource *>(source.get()), nullptr);
    EXPECT_EQ(wendl::test::run(source->read()), (BatteryReading{37, false}));
    state[QStringLiteral("charging")] = true;
    // Nothing announced the edit to the map, so a reading of true shows that the source asked the
    // bridge for fresh state instead of reusing the earlier answer.
    EXPECT_EQ(wendl::test::run(source->read()), (BatteryReading{37, true}));
    QSignalSpy notices(source.get(), &BatterySource::changes);
    // Emitted directly on the bridge, so the single notice counted below is the source passing the
    // signal on.
    Q_EMIT bridge.changes();
    EXPECT_EQ(notices.count(), 1);

    // Without a supported bridge the desktop reads the battery plug-in.
    AndroidDiscoveryService desktop;
    EXPECT_NE(dynamic_cast<PluginBatterySource *>(deviceBatterySource(&desktop, clock).get()), nullptr);
    // A null bridge is accepted and leads to the same choice as an unsupported one.
    EXPECT_NE(dynamic_cast<PluginBatterySource *>(deviceBatterySource(nullptr, clock).get()), nullptr);
}

} // namespace

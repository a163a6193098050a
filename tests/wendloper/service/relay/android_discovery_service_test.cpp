// The platform discovery bridge: unsupported (the desktop) and against a fake native side.
#include "service/relay/android_discovery_service.h"

#include "testing/fake_platform_channels.h"

#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// The tests drive the bridge from both ends: its own methods send calls into a fake channel that
// records them and gives prepared answers, while callApplication plays a call arriving from the
// native side. Answers to "state" come from a map in the fixture, so a test fills the map first
// and then runs ready, refresh or refreshBattery to have it read. Results show in the getters, in
// the number of changes signals and in the recorded calls. The clock is manual, so a time limit
// passes only when a test advances it.
const QString kChannel = QString::fromLatin1(AndroidDiscoveryService::kChannel);

struct BridgeFixture {
    explicit BridgeFixture(bool supported = true) : bridge(channels, time, supported) {}

    // The native side answers "state" with `state`.
    void answerState() { channels.answer(kChannel, QStringLiteral("state"), [this](QVariant) { return now(); }); }
    // A member coroutine rather than a coroutine lambda: a lambda's captures live in the closure
    // object and could be gone when the body runs. It reads the map at the time of the call, so a
    // test can change the state without registering the answer again.
    QCoro::Task<QVariant> now() { co_return QVariant(state); }
    // The method has a handler that answers with a null value, which is different from having no
    // handler at all.
    void answerNull(const char *method) { channels.answerWith(kChannel, QString::fromLatin1(method), QVariant()); }

    FakePlatformChannels channels;
    wendl::ManualTimeSource time;
    QVariantMap state;
    // Declared last because it is constructed from the channels and the clock; it is also
    // destroyed before them.
    AndroidDiscoveryService bridge;
};

TEST(AndroidDiscoveryService, UnsupportedAnswersAtOnceAndNeverCallsTheChannel)
{
    BridgeFixture f(false);
    EXPECT_FALSE(f.bridge.supported());
    EXPECT_TRUE(f.bridge.uiAttached());
    EXPECT_TRUE(f.bridge.uiVisible());
    // Watches from before ready(), so a signal sent during start-up would be counted too.
    QSignalSpy changes(&f.bridge, &AndroidDiscoveryService::changes);
    run(f.bridge.ready());
    EXPECT_FALSE(run(f.bridge.enableBluetooth()));
    run(f.bridge.refreshBattery());
    EXPECT_EQ(f.bridge.batteryPercent(), std::nullopt);
    EXPECT_EQ(f.bridge.charging(), std::nullopt);
    // The one call here that fails instead of doing nothing. The callback returns true, so the
    // error comes from the missing support and not from a switch that was overtaken.
    expectError<wendl::StateError>([&] { run(f.bridge.setRelayEnabled(false, nullptr, 0, [] { return true; })); },
                                   QStringLiteral("Relay UI unavailable"));
    run(f.bridge.refresh());
    run(f.bridge.configure(nullptr));
    run(f.bridge.setEligibility(true));
    run(f.bridge.runtimeReady(true));
    run(f.bridge.setBackgroundAllowed(false, nullptr));
    run(f.bridge.openWifiSettings());
    run(f.bridge.openBatterySettings());
    run(f.bridge.eraseLocalState());
    // Covers every call made above, including the rejected relay switch.
    EXPECT_TRUE(f.channels.calls.empty());
    EXPECT_FALSE(f.channels.hasApplicationHandler(kChannel));
    EXPECT_EQ(changes.count(), 0);
    // The earlier setBackgroundAllowed(false) left no trace: without support the answer stays
    // true.
    EXPECT_TRUE(f.bridge.backgroundAllowed());
}

TEST(AndroidDiscoveryService, BatteryReadingsOutsideTheirRangeOrTypeStoreNone)
{
    struct Case {
        const char *name;
        QVariant percent;
        QVariant charging;
        std::optional<int> expectedPercent;
        std::optional<bool> expectedCharging;
    };
    // Percent accepts whole numbers from 0 to 100 with both ends included, as int or qlonglong;
    // 101, -1, the text "50" and 50.5 all read as none. Charging accepts only a real bool, so
    // "yes" and 1 read as none. The two are judged apart: in "full" the percent is stored although
    // charging is null.
    const Case cases[] = {
        {"in range", 55, true, 55, true},
        {"bounds", 0, false, 0, false},
        {"full", qlonglong(100), QVariant(), 100, std::nullopt},
        {"above", 101, QStringLiteral("yes"), std::nullopt, std::nullopt},
        {"below", -1, 1, std::nullopt, std::nullopt},
        {"text", QStringLiteral("50"), QVariant(), std::nullopt, std::nullopt},
        {"fraction", 50.5, QVariant(), std::nullopt, std::nullopt},
    };
    // Both ways of reading keep the same rules. A bad battery value does not make refresh() fail,
    // unlike a mistyped "bluetooth".
    for (bool throughRefresh : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(throughRefresh ? "refresh" : "refreshBattery");
            // A new bridge for each case, so no reading is left over from the case before.
            BridgeFixture f;
            f.answerState();
            f.state = {{QStringLiteral("batteryPercent"), c.percent}, {QStringLiteral("charging"), c.charging}};
            run(throughRefresh ? f.bridge.refresh() : f.bridge.refreshBattery());
            EXPECT_EQ(f.bridge.batteryPercent(), c.expectedPercent);
            EXPECT_EQ(f.bridge.charging(), c.expectedCharging);
        }
    }
}

TEST(AndroidDiscoveryService, RefreshMirrorsTheNativeStateAndRejectsMistypedValuesWhole)
{
    BridgeFixture f;
    f.answerState();
    QSignalSpy changes(&f.bridge, &AndroidDiscoveryService::changes);
    f.state = {{QStringLiteral("uiAttached"), false},       {QStringLiteral("bluetooth"), true},
               {QStringLiteral("wifi"), false},             {QStringLiteral("relayEnabled"), true},
               {QStringLiteral("relayActive"), true},       {QStringLiteral("relayStopRevision"), 4},
               {QStringLiteral("externallyPowered"), true}, {QStringLiteral("batteryOptimized"), false},
               {QStringLiteral("backgroundAllowed"), false}, {QStringLiteral("wakeSupported"), true}};
    // Registers the handler for native calls and takes in the first state; all ten values together
    // give one signal.
    run(f.bridge.ready());
    EXPECT_TRUE(f.channels.hasApplicationHandler(kChannel));
    EXPECT_FALSE(f.bridge.uiAttached());
    EXPECT_EQ(f.bridge.bluetooth(), true);
    EXPECT_EQ(f.bridge.wifi(), false);
    EXPECT_TRUE(f.bridge.relayEnabled());
    EXPECT_TRUE(f.bridge.relayActive());
    EXPECT_EQ(f.bridge.relayStopRevision(), 4);
    EXPECT_EQ(f.bridge.externallyPowered(), true);
    EXPECT_EQ(f.bridge.batteryOptimized(), false);
    EXPECT_FALSE(f.bridge.backgroundAllowed());
    EXPECT_TRUE(f.bridge.wakeSupported());
    EXPECT_EQ(changes.count(), 1);

    // The map holds only the bad value. Had it been applied in part, the absent "uiAttached" would
    // have gone back to true, which is why that getter is checked again below.
    f.state = {{QStringLiteral("bluetooth"), QStringLiteral("on")}};
    expectError<wendl::FormatError>([&] { run(f.bridge.refresh()); }, QStringLiteral("Invalid discovery state"));
    EXPECT_EQ(f.bridge.bluetooth(), true) << "nothing changed";
    EXPECT_FALSE(f.bridge.uiAttached());
    EXPECT_EQ(changes.count(), 1);

    // An empty map is a valid answer, not a failure: it resets the values to their defaults and
    // sends the second signal.
    f.state = {};
    run(f.bridge.refresh());
    EXPECT_TRUE(f.bridge.uiAttached()) << "absent keys read as attached and allowed";
    EXPECT_TRUE(f.bridge.backgroundAllowed());
    EXPECT_FALSE(f.bridge.relayEnabled());
    EXPECT_EQ(f.bridge.relayStopRevision(), 0);
    EXPECT_EQ(f.bridge.bluetooth(), std::nullopt);

    // A platform error or a missing native side changes nothing and fails nothing.
    f.channels.failWith(kChannel, QStringLiteral("state"), QStringLiteral("ERROR"));
    run(f.bridge.refresh());
    f.channels.answer(kChannel, QStringLiteral("state"), {});
    run(f.bridge.refresh());
    EXPECT_EQ(changes.count(), 2);
}

TEST(AndroidDiscoveryService, BackgroundStopClearsRelayAndKeepsARevisionThatIsNoInteger)
{
    BridgeFixture f;
    f.answerState();
    f.state = {{QStringLiteral("relayEnabled"), true},
               {QStringLiteral("relayActive"), true},
               {QStringLiteral("relayStopRevision"), 4}};
    run(f.bridge.ready());
    // Created after ready(), so the signal of the first state is not in the counts below.
    QSignalSpy changes(&f.bridge, &AndroidDiscoveryService::changes);

    // The revision is the text "7", so the stored 4 stays, but the stop itself still takes effect.
    run(f.channels.callApplication(kChannel, QStringLiteral("backgroundDisabled"),
                                   QVariantMap{{QStringLiteral("stopRevision"), QStringLiteral("7")}}));
    EXPECT_EQ(f.bridge.relayStopRevision(), 4);
    EXPECT_FALSE(f.bridge.backgroundAllowed());
    EXPECT_FALSE(f.bridge.relayEnabled());
    EXPECT_FALSE(f.bridge.relayActive());
    EXPECT_EQ(changes.count(), 1);

    // An integer replaces the revision. The relay is already off, yet a new signal goes out.
    run(f.channels.callApplication(kChannel, QStringLiteral("backgroundDisabled"),
                                   QVariantMap{{QStringLiteral("stopRevision"), 9}}));
    EXPECT_EQ(f.bridge.relayStopRevision(), 9);
    EXPECT_EQ(changes.count(), 2);

    // An unknown method name is accepted without an error and changes nothing.
    run(f.channels.callApplication(kChannel, QStringLiteral("somethingElse")));
    EXPECT_EQ(changes.count(), 2);
}

TEST(AndroidDiscoveryService, NativeCallsAttachDetachAndWakeTheRuntime)
{
    BridgeFixture f;
    f.answerState();
    std::vector<bool> wakes;
    int sleeps = 0;
    f.bridge.setRuntimeCallbacks(
        [&wakes](bool showUi) {
            wakes.push_back(showUi);
            return wendl::Future<void>::ready();
        },
        [&sleeps] {
            ++sleeps;
            return wendl::Future<void>::ready();
        });
    run(f.bridge.ready());
    run(f.channels.callApplication(kChannel, QStringLiteral("uiDetached")));
    EXPECT_FALSE(f.bridge.uiAttached());
    // The callback returns true, so only the detached UI can be the reason for the refusal.
    expectError<wendl::StateError>([&] { run(f.bridge.setRelayEnabled(true, nullptr, 0, [] { return true; })); },
                                   QStringLiteral("Relay UI unavailable"));
    EXPECT_FALSE(run(f.bridge.enableBluetooth()));
    // Does two things: it marks the UI as attached and wakes the runtime with true.
    run(f.channels.callApplication(kChannel, QStringLiteral("showUi")));
    EXPECT_TRUE(f.bridge.uiAttached());
    // The text "true" is not a bool and counts as false, so this wake is the false in the list
    // below.
    run(f.channels.callApplication(kChannel, QStringLiteral("wakeRuntime"),
                                   QVariantMap{{QStringLiteral("showUi"), QStringLiteral("true")}}));
    run(f.channels.callApplication(kChannel, QStringLiteral("sleepRuntime")));
    EXPECT_EQ(wakes, (std::vector<bool>{true, false}));
    EXPECT_EQ(sleeps, 1);
}

TEST(AndroidDiscoveryService, RelaySwitchStopsWhenOvertakenAndTakesADeclineAsNoFailure)
{
    BridgeFixture f;
    f.answerState();
    f.answerNull("configure");
    run(f.bridge.ready());

    f.channels.calls.clear();
    // The callback says the switch is no longer current. It stops after "configure", so
    // "relayMode" is never sent, and it ends without an error.
    run(f.bridge.setRelayEnabled(true, nullptr, 3, [] { return false; }));
    EXPECT_EQ(f.channels.methods(kChannel), QStringList{QStringLiteral("configure")});
    const QVariantMap configured = f.channels.lastArguments(kChannel, QStringLiteral("configure")).toMap();
    EXPECT_EQ(configured.value(QStringLiteral("serviceTitle")), QStringLiteral("Nearby connections"));
    EXPECT_EQ(configured.value(QStringLiteral("relayStopLabel")), QStringLiteral("Stop relay mode"));
    EXPECT_EQ(configured.value(QStringLiteral("enabled")), true);

    // Clears the record so that the list below holds this switch only.
    f.channels.calls.clear();
    // "CANCELLED" is taken as a decline: the switch ends normally and reads "state" again to show
    // what the native side really has.
    f.channels.failWith(kChannel, QStringLiteral("relayMode"), QStringLiteral("CANCELLED"));
    run(f.bridge.setRelayEnabled(true, nullptr, 3, [] { return true; }));
    EXPECT_EQ(f.channels.methods(kChannel),
              (QStringList{QStringLiteral("configure"), QStringLiteral("relayMode"), QStringLiteral("state")}));
    EXPECT_EQ(f.channels.lastArguments(kChannel, QStringLiteral("relayMode")),
              QVariant(QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("stopRevision"), qint64(3)}}));

    // Any error must not be swallowed like a decline: "DENIED" reaches the caller. Turning off
    // also gets as far as "relayMode" although the callback returns false, unlike turning on
    // above.
    f.channels.failWith(kChannel, QStringLiteral("relayMode"), QStringLiteral("DENIED"));
    EXPECT_THROW(run(f.bridge.setRelayEnabled(false, nullptr, 3, [] { return false; })),
                 platform::PlatformChannelError);
}

TEST(AndroidDiscoveryService, EligibilityWithoutANativeHandlerAndABatteryReadThatTimesOut)
{
    BridgeFixture f;
    f.answerState();
    run(f.bridge.ready());
    run(f.bridge.setEligibility(true)); // no "eligibility" handler: ignored
    // The call was still sent with its argument; only the lack of an answer is ignored.
    EXPECT_EQ(f.channels.lastArguments(kChannel, QStringLiteral("eligibility")),
              QVariant(QVariantMap{{QStringLiteral("eligible"), true}}));

    // Stores a good reading first, so that the time-out below has something to clear.
    f.state = {{QStringLiteral("batteryPercent"), 40}, {QStringLiteral("charging"), true}};
    run(f.bridge.refreshBattery());
    EXPECT_EQ(f.bridge.batteryPercent(), 40);

    // Holds back the answer to "state" until it is completed, so the read can end only through the
    // clock.
    wendl::Completer<void> never;
    f.channels.holdWith(kChannel, QStringLiteral("state"), never.future(), QVariant(f.state));
    wendl::Future<void> reading = wendl::share(f.bridge.refreshBattery());
    // One millisecond short of the limit: the read is still pending and the old 40 stays visible.
    f.time.advance(AndroidDiscoveryService::kBatteryReadLimit - 1ms);
    settle();
    EXPECT_FALSE(reading.isReady());
    EXPECT_EQ(f.bridge.batteryPercent(), 40);
    f.time.advance(1ms);
    settle();
    ASSERT_TRUE(reading.isReady());
    // Running out of time is not an error for the caller, but both old values are dropped rather
    // than kept as stale readings.
    EXPECT_FALSE(reading.hasError());
    EXPECT_EQ(f.bridge.batteryPercent(), std::nullopt);
    EXPECT_EQ(f.bridge.charging(), std::nullopt);
    // Lets the held answer finish while the fixture still exists.
    never.complete();
    settle();
}

} // namespace
} // namespace wendloper

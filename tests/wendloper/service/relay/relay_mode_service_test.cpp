// Relay mode over the desktop relay channel and over a supported discovery bridge, both played by
// fake channels, with a real preference double and a manual clock.
#include "service/relay/relay_mode_service.h"

#include "service/relay/android_discovery_service.h"
#include "testing/fake_platform_channels.h"
#include "testing/fake_preference_store.h"

#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// Exercises the relay service against scripted channel answers and compares its state, stored
// choice, lease requests and performance callbacks after each step. A test scripts the runner or
// holds the Bluetooth start, then switches, refreshes or closes the service and runs the returned
// task until it finishes. The desktop fixture answers power and lease queries. The native fixture
// extends it with a discovery bridge whose state map changes when relay is switched. Scripting an
// answer does not itself inform the service, so a test follows it with a switch, a refresh or a
// platform callback.
const QString kRelay = QString::fromLatin1(RelayPlatform::kChannel);
const QString kDiscovery = QString::fromLatin1(AndroidDiscoveryService::kChannel);
const QString kKey = QString::fromLatin1(RelayModeService::kPreferenceKey);

// Takes the value by copy so that it lives in the coroutine frame and no caller's temporary has to
// outlast the task.
QCoro::Task<QVariant> answerValue(QVariant value)
{
    co_return value;
}

// Member order matters here: the channels and the clock come before the bridge built from them,
// and the service comes last, so it is destroyed first, while everything its callbacks touch still
// exists.
struct RelayFixture {
    // The desktop path, or the native one with `bridgeSupported`.
    explicit RelayFixture(bool bridgeSupported = false, bool relaySupported = true)
        : bridge(channels, time, bridgeSupported)
    {
        service = std::make_unique<RelayModeService>(
            bridge, QBindable<bool>(&allowed), [this] { return startBluetooth(); }, preferences,
            [this](bool on) { performance.push_back(on); }, channels, relaySupported);
    }
    ~RelayFixture()
    {
        // Closes the service before any member goes away, then settles so leftover work ends while
        // the fakes still exist. Tests that closed it themselves reach a second close here, which
        // has to be harmless.
        run(service->onClose());
        settle();
    }

    QCoro::Task<> startBluetooth()
    {
        // Counts before waiting, so a start still held at the gate already shows in the counter.
        ++bluetoothStarts;
        // The local copy keeps this start on the future it began with, even if a test assigns
        // another one to the member meanwhile.
        const wendl::Future<void> gate = bluetoothGate;
        co_await gate;
    }

    // The runner: the power source (none: unknown) and whether it grants the lease.
    void runner(std::optional<bool> powered, bool grants = true)
    {
        // An unknown source leaves the key out instead of sending false: the missing key has to
        // lead to unavailable, while false leads to waitingForPower.
        QVariantMap state;
        if (powered) {
            state.insert(QStringLiteral("powered"), *powered);
        }
        channels.answerWith(kRelay, QStringLiteral("state"), state);
        // The reply is true only for a granted request to enable. With grants true, enabled=true
        // yields true and a release with enabled=false yields false; with grants false both yield
        // false.
        channels.answer(kRelay, QStringLiteral("active"), [grants](QVariant arguments) {
            return answerValue(grants && arguments.toMap().value(QStringLiteral("enabled")).toBool());
        });
    }
    // Only the latest callback counts, and a service that has never reported reads as off.
    bool performanceOn() const { return !performance.empty() && performance.back(); }
    // The "enabled" arguments of every lease call, in order.
    std::vector<bool> leaseCalls() const
    {
        std::vector<bool> out;
        for (const FakeChannelCall &call : channels.calls) {
            if (call.channel == kRelay && call.method == u"active") {
                out.push_back(call.arguments.toMap().value(QStringLiteral("enabled")).toBool());
            }
        }
        return out;
    }

    FakePlatformChannels channels;
    wendl::ManualTimeSource time;
    AndroidDiscoveryService bridge;
    QProperty<bool> allowed{true};
    FakePreferenceStore preferences;
    std::vector<bool> performance;
    int bluetoothStarts = 0;
    // Already complete by default, so a start passes straight through unless a test swaps in the
    // future of a Completer.
    wendl::Future<void> bluetoothGate = wendl::Future<void>::ready();
    std::unique_ptr<RelayModeService> service;
};

TEST(RelayModeService, TheStateFollowsPowerAndTheLease)
{
    struct Case {
        const char *name;
        bool runnerAnswers;
        std::optional<bool> powered;
        bool grants;
        RelayModeState state;
    };
    // The rows separate the choice from its effect: every one of them ends enabled, stored and
    // with one Bluetooth start, but only mains power with a granted lease gives the active state
    // and performance mode.
    const Case cases[] = {
        {"mains power, lease held", true, true, true, RelayModeState::active},
        {"on battery", true, false, true, RelayModeState::waitingForPower},
        {"power source unknown", true, std::nullopt, true, RelayModeState::unavailable},
        {"lease refused", true, true, false, RelayModeState::unavailable},
        {"no runner on the channel", false, std::nullopt, false, RelayModeState::unavailable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        // Without a script the channel has no answer for the relay calls, and the switch-on must
        // still finish without throwing and end as unavailable.
        if (c.runnerAnswers) {
            f.runner(c.powered, c.grants);
        }
        run(f.service->ready());
        EXPECT_EQ(f.service->state(), RelayModeState::stopped);
        run(f.service->setEnabled(true, nullptr));
        EXPECT_EQ(f.service->state(), c.state);
        EXPECT_EQ(f.performanceOn(), c.state == RelayModeState::active);
        EXPECT_TRUE(f.service->enabled());
        EXPECT_FALSE(f.service->busy());
        EXPECT_EQ(f.bluetoothStarts, 1);
        EXPECT_EQ(f.preferences.getBool(kKey), true);
    }
}

TEST(RelayModeService, PlugInAndARefusedLeaseReachTheStateThroughRefreshes)
{
    RelayFixture f;
    f.runner(false);
    run(f.service->setEnabled(true, nullptr));
    EXPECT_EQ(f.service->state(), RelayModeState::waitingForPower);
    // The handler has to be registered by now, because the next step reaches the service through
    // it.
    EXPECT_TRUE(f.channels.hasApplicationHandler(kRelay));

    f.runner(true);
    // The new script alone changes nothing; this callback makes the service look at the power
    // source again.
    run(f.channels.callApplication(kRelay, QStringLiteral("changed")));
    settle();
    EXPECT_EQ(f.service->state(), RelayModeState::active);
    EXPECT_TRUE(f.performanceOn());

    // Power is still reported as on, so only the lease call fails. The error reaches whoever
    // called refresh, yet the state and performance mode must already have dropped.
    f.channels.failWith(kRelay, QStringLiteral("active"), QStringLiteral("UNAVAILABLE"));
    EXPECT_THROW(run(f.service->refresh()), platform::PlatformChannelError);
    EXPECT_EQ(f.service->state(), RelayModeState::unavailable);
    EXPECT_FALSE(f.performanceOn());

    f.runner(true);
    run(f.service->refresh()); // the failed refresh did not block the chain
    EXPECT_EQ(f.service->state(), RelayModeState::active);
}

TEST(RelayModeService, ASecondSwitchOnWhileBusyDoesNothing)
{
    RelayFixture f;
    f.runner(true);
    run(f.service->ready());
    wendl::Completer<void> gate;
    f.bluetoothGate = gate.future();
    // Kept as a future rather than run to its end, because it cannot finish until the gate opens
    // below. Settling takes it as far as the Bluetooth start.
    wendl::Future<void> first = wendl::share(f.service->setEnabled(true, nullptr));
    settle();
    EXPECT_TRUE(f.service->busy());
    EXPECT_TRUE(f.service->desired());
    // This call must return while the first is still held: if it waited for the first, it would
    // never finish, as the gate is completed only afterwards.
    run(f.service->setEnabled(true, nullptr));
    EXPECT_EQ(f.bluetoothStarts, 1);
    gate.complete();
    run(first);
    EXPECT_EQ(f.service->state(), RelayModeState::active);
    EXPECT_FALSE(f.service->busy());
}

TEST(RelayModeService, SwitchingOffDuringASwitchOnAppliesAtOnceAndTheOlderSwitchGivesUp)
{
    RelayFixture f;
    f.runner(true);
    run(f.service->ready());
    wendl::Completer<void> gate;
    f.bluetoothGate = gate.future();
    wendl::Future<void> on = wendl::share(f.service->setEnabled(true, nullptr));
    settle();
    wendl::Future<void> off = wendl::share(f.service->setEnabled(false, nullptr));
    // Checked with no settling and the gate still closed, so switching off has to take effect
    // without waiting for the older switch-on.
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
    EXPECT_FALSE(f.performanceOn());
    EXPECT_FALSE(f.service->desired());
    EXPECT_FALSE(f.service->enabled());

    // Lets the older switch-on resume after it has been overtaken. It must notice this and stop
    // before writing the preference or asking for the lease.
    gate.complete();
    run(on);
    run(off);
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
    EXPECT_FALSE(f.service->busy());
    EXPECT_FALSE(f.service->desired());
    EXPECT_FALSE(f.service->enabled());
    // Both loops also pass on an empty list: they rule out a true value but do not require that a
    // false one was sent.
    for (const auto &[key, value] : f.preferences.writes()) {
        EXPECT_EQ(value, QVariant(false)) << "the switch-on never wrote its choice";
    }
    for (bool enabled : f.leaseCalls()) {
        EXPECT_FALSE(enabled) << "the switch-on never asked for the lease";
    }
    EXPECT_FALSE(f.performanceOn());
}

TEST(RelayModeService, SwitchingOnWithTheGateClosedFails)
{
    RelayFixture f;
    f.runner(true);
    f.allowed = false;
    run(f.service->ready());
    expectError<wendl::StateError>([&] { run(f.service->setEnabled(true, nullptr)); },
                                   QStringLiteral("Relay unavailable"));
    EXPECT_FALSE(f.service->busy());
    // A refused switch-on must not leave the wish ahead of the choice. The zero count below shows
    // that the gate is checked before Bluetooth is started.
    EXPECT_EQ(f.service->desired(), f.service->enabled());
    EXPECT_EQ(f.bluetoothStarts, 0);
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
}

TEST(RelayModeService, ARefusedSwitchOffWriteIsRepeatedByTheNextRefresh)
{
    RelayFixture f;
    f.runner(true);
    run(f.service->setEnabled(true, nullptr));
    ASSERT_EQ(f.service->state(), RelayModeState::active);

    f.preferences.setFailingKey(kKey);
    expectError<wendl::StateError>([&] { run(f.service->setEnabled(false, nullptr)); },
                                   QStringLiteral("Relay preference unavailable"));
    EXPECT_FALSE(f.service->busy());
    EXPECT_FALSE(f.service->enabled());
    EXPECT_EQ(f.service->desired(), f.service->enabled());
    EXPECT_FALSE(f.performanceOn());
    // The choice is off in memory but the store still says true, which a later start would resume.
    // The refresh therefore has to repeat the write.
    EXPECT_EQ(f.preferences.getBool(kKey), true);

    f.preferences.setFailingKey(std::nullopt);
    run(f.service->refresh());
    EXPECT_EQ(f.preferences.getBool(kKey), false);
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
    EXPECT_FALSE(f.leaseCalls().back());
}

TEST(RelayModeService, ClosingTheGateWithdrawsTheChoiceAndReopeningKeepsItOff)
{
    RelayFixture f;
    f.runner(true);
    run(f.service->setEnabled(true, nullptr));
    ASSERT_EQ(f.service->state(), RelayModeState::active);

    // Assigning the property is the only trigger; settling gives the resulting write and lease
    // release time to finish.
    f.allowed = false;
    settle();
    EXPECT_FALSE(f.service->enabled());
    EXPECT_FALSE(f.service->desired());
    EXPECT_FALSE(f.performanceOn());
    EXPECT_EQ(f.preferences.getBool(kKey), false);
    EXPECT_FALSE(f.leaseCalls().back());
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);

    // The choice was withdrawn and stored as false, so an open gate alone must not bring relay
    // back.
    f.allowed = true;
    settle();
    EXPECT_FALSE(f.service->enabled());
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
    EXPECT_FALSE(f.performanceOn());
}

TEST(RelayModeService, AStoredChoiceResumesAndCloseReleasesTheLeaseOnce)
{
    RelayFixture f;
    f.runner(true);
    // Stored before ready() is awaited, and no switch-on follows, so the active state can only
    // come from the store.
    run(f.preferences.setBool(kKey, true));
    run(f.service->ready());
    EXPECT_TRUE(f.service->enabled());
    EXPECT_EQ(f.service->state(), RelayModeState::active);

    run(f.service->onClose());
    // Taken after the first close, so it already includes the release. An equal count later proves
    // that the second close, the refresh and the switch-off sent nothing.
    const std::size_t calls = f.channels.calls.size();
    EXPECT_FALSE(f.leaseCalls().back());
    EXPECT_FALSE(f.performanceOn());
    EXPECT_FALSE(f.channels.hasApplicationHandler(kRelay));
    run(f.service->onClose());
    run(f.service->refresh());
    run(f.service->setEnabled(false, nullptr));
    EXPECT_EQ(f.channels.calls.size(), calls);
    EXPECT_EQ(f.service->state(), RelayModeState::active) << "no state change after close";
}

TEST(RelayModeService, WithoutEitherPathNothingHappens)
{
    // Neither the bridge nor the desktop relay is supported. Unlike a closed gate, this makes the
    // switch-on return quietly instead of throwing, and not even a state query is sent.
    RelayFixture f(false, false);
    run(f.service->ready());
    run(f.service->setEnabled(true, nullptr));
    EXPECT_FALSE(f.service->enabled());
    EXPECT_FALSE(f.service->busy());
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
    EXPECT_TRUE(f.channels.calls.empty());
    EXPECT_EQ(f.bluetoothStarts, 0);
}

// The native path: the bridge's relay signals carry the choice.
struct NativeRelayFixture : RelayFixture {
    NativeRelayFixture() : RelayFixture(true)
    {
        // Reads the map at each call, so edits made by a test or by relayMode below appear in the
        // next state answer.
        channels.answer(kDiscovery, QStringLiteral("state"), [this](QVariant) { return answerValue(native); });
        channels.answerWith(kDiscovery, QStringLiteral("configure"), QVariant());
        channels.answer(kDiscovery, QStringLiteral("relayMode"), [this](QVariant arguments) {
            const bool on = arguments.toMap().value(QStringLiteral("enabled")).toBool();
            native.insert(QStringLiteral("relayEnabled"), on);
            native.insert(QStringLiteral("relayActive"), on);
            return answerValue(QVariant());
        });
    }
    // Holds no relay keys at first; the first relayMode call adds them.
    QVariantMap native{{QStringLiteral("externallyPowered"), true}};
};

TEST(RelayModeService, TheNativeSideRunsRelayAndAPlatformStopWithdrawsIt)
{
    NativeRelayFixture f;
    run(f.service->setEnabled(true, nullptr));
    EXPECT_TRUE(f.service->enabled());
    EXPECT_EQ(f.service->state(), RelayModeState::active);
    EXPECT_TRUE(f.performanceOn());
    EXPECT_TRUE(f.channels.methods(kRelay).isEmpty()) << "the desktop channel stays unused";
    // On this path the choice is not kept in the preference store.
    EXPECT_FALSE(f.preferences.contains(kKey));

    // Both keys change before the callback, so a state query prompted by it already finds relay
    // off.
    f.native.insert(QStringLiteral("relayEnabled"), false);
    f.native.insert(QStringLiteral("relayActive"), false);
    run(f.channels.callApplication(kDiscovery, QStringLiteral("backgroundDisabled")));
    settle();
    EXPECT_FALSE(f.service->desired());
    EXPECT_FALSE(f.service->enabled());
    EXPECT_FALSE(f.performanceOn());
    EXPECT_EQ(f.service->state(), RelayModeState::stopped);
}

} // namespace
} // namespace wendloper

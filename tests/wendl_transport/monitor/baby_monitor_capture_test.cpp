/*
 * Drives a capture against a scripted backend and pins the order in which it shows the indicator,
 * starts capturing, and undoes both in reverse. The backend logs step names and keeps the checks
 * it is handed, and it can fail a step or hold it open until the test releases it. The fixture's
 * flags answer the capture's callbacks, so a test changes the conditions by flipping a flag while
 * a step is pending or the capture is active. Tests then let pending work settle and compare the
 * log with the state, which runs from idle through starting, active and stopping to closed.
 */
#include "monitor/baby_monitor_capture.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using namespace wendl;
using wendl::test::errorText;
using wendl::test::settle;

namespace {

using State = BabyMonitorCaptureState;
using Delivery = BabyMonitorDelivery;

// A backend whose steps answer at once, fail, or wait for the test, and that records each call
// and the check it was given.
struct ScriptedBackend : BabyMonitorCaptureBackend {
    bool isAvailable = true;
    std::vector<QString> calls;
    // Steps that wait for release(); steps that fail with their name.
    std::set<QString> hold;
    // Counts the failures still to come for each step name. A value of 1 fails the next call only,
    // so a retry of the same step succeeds.
    std::map<QString, int> fail;
    std::map<QString, Completer<void>> held;
    // In the order received: index 0 comes from showing the indicator, index 1 from starting the
    // capture. Tests call them later to see whether the start still counts as current.
    std::vector<Check> checks;
    std::optional<Delivery> delivery;

    bool available() const override { return isAvailable; }

    Future<void> step(const QString &name)
    {
        // Logged before the outcome is decided, so failed and held steps appear in the log too.
        calls.push_back(name);
        if (fail[name] > 0) {
            --fail[name];
            // The error travels in the future instead of being thrown from the call. Its text is
            // built from the step name, which tests compare with lastError.
            return Future<void>::failed(std::make_exception_ptr(StateError(name + QStringLiteral(" failed"))));
        }
        if (hold.count(name)) {
            Completer<void> gate;
            // Keeps the completer reachable after this function returns, so that release can
            // complete the future handed out here.
            held[name] = gate;
            return gate.future();
        }
        return Future<void>::ready();
    }
    void release(const QString &name)
    {
        // The hold is lifted first, so a later step of the same name answers at once. at() throws
        // if the step was not reached, which exposes a wrong assumption in the test.
        hold.erase(name);
        held.at(name).complete();
        settle();
    }

    Future<void> showIndicator(Delivery chosen, Check current) override
    {
        delivery = chosen;
        checks.push_back(std::move(current));
        return step(QStringLiteral("show"));
    }
    Future<void> startCapture(Delivery chosen, Check current) override
    {
        delivery = chosen;
        checks.push_back(std::move(current));
        return step(QStringLiteral("start"));
    }
    // Releasing gets no check, unlike the two start steps: it has to go through even when the
    // capture is no longer current.
    Future<void> stopCapture() override { return step(QStringLiteral("stop")); }
    Future<void> hideIndicator() override { return step(QStringLiteral("hide")); }
};

using Calls = std::vector<QString>;

// The backend is declared before the capture because the capture's initializer copies that
// pointer. The callbacks read the flags through `this`, so a flip is seen the next time the
// capture asks.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    bool current = true;
    bool confirm = true;
    // Selects the delivery when a start begins: liveAudio if true, noiseAlerts if false.
    bool liveAudio = true;
    int changes = 0;
    BabyMonitorCapture capture{{
        .backend = backend,
        .current = [this] { return current; },
        .confirm = [this] { return confirm; },
        .liveAudio = [this] { return liveAudio; },
        .changed = [this] { ++changes; },
    }};

    static Calls calls(std::initializer_list<const char *> names)
    {
        Calls out;
        for (const char *name : names) {
            out.push_back(QString::fromLatin1(name));
        }
        return out;
    }
};

TEST_F(CaptureFixture, StartsIndicationThenCaptureAndStopsInReverse)
{
    liveAudio = false;
    EXPECT_TRUE(capture.canStart());
    Future<bool> started = capture.start();
    // The delivery is already chosen when start() returns, before the future has been run to its
    // end.
    EXPECT_EQ(capture.delivery(), Delivery::noiseAlerts);
    EXPECT_TRUE(wendl::test::run(started));
    EXPECT_EQ(capture.state(), State::active);
    EXPECT_EQ(backend->calls, calls({"show", "start"}));
    EXPECT_EQ(backend->delivery, Delivery::noiseAlerts);
    EXPECT_TRUE(capture.indicatorHeld());
    EXPECT_TRUE(capture.captureHeld());
    EXPECT_FALSE(capture.canStart());
    ASSERT_EQ(backend->checks.size(), 2u);
    EXPECT_TRUE(backend->checks[1]());

    Future<void> stopping = capture.stop();
    // Asked before the stop has been run: calling stop() is enough to turn the check false, so a
    // backend still busy starting can notice it.
    EXPECT_FALSE(backend->checks[1]()) << "a stop overtakes the start's checks";
    wendl::test::run(stopping);
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
    EXPECT_FALSE(capture.indicatorHeld() || capture.captureHeld());
    // With the capture closed nothing is left to release, so a further stop is ready at once.
    EXPECT_TRUE(capture.stop().isReady());

    EXPECT_FALSE(wendl::test::run(capture.start())) << "a capture is used once";
    EXPECT_EQ(backend->calls.size(), 4u);
}

// Each row turns one condition off. The refusal is immediate and leaves the state idle with no
// step called and no change reported, which is why one capture can serve all three rows.
TEST_F(CaptureFixture, StartsOnlyWhenEverythingHolds)
{
    struct Case {
        const char *name;
        bool available, current, confirm;
    };
    for (const Case &c : {Case{"backend busy", false, true, true}, Case{"not current", true, false, true},
                          Case{"not confirmed", true, true, false}}) {
        backend->isAvailable = c.available;
        current = c.current;
        confirm = c.confirm;
        EXPECT_FALSE(capture.canStart()) << c.name;
        Future<bool> started = capture.start();
        ASSERT_TRUE(started.isReady()) << c.name;
        EXPECT_FALSE(started.result()) << c.name;
        EXPECT_EQ(capture.state(), State::idle) << c.name;
    }
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_EQ(changes, 0);
}

TEST_F(CaptureFixture, AStopDuringTheIndicationWaitsForItAndSkipsTheCapture)
{
    backend->hold.insert(QStringLiteral("show"));
    Future<bool> started = capture.start();
    EXPECT_EQ(capture.state(), State::starting);
    EXPECT_EQ(capture.delivery(), Delivery::liveAudio);
    settle();
    Future<void> stopping = capture.stop();
    // A second stop during the first must wait as well; being ready here would claim a release
    // that has not happened.
    EXPECT_EQ(capture.stop().isReady(), false);
    EXPECT_EQ(capture.state(), State::stopping);
    settle();
    EXPECT_EQ(backend->calls, calls({"show"})) << "nothing is undone while the start step runs";
    EXPECT_FALSE(stopping.isReady());
    backend->release(QStringLiteral("show"));
    EXPECT_FALSE(wendl::test::run(started));
    EXPECT_TRUE(stopping.isReady());
    EXPECT_FALSE(stopping.hasError());
    // The indicator was shown, so it is hidden. Capturing was not begun, so there is no "stop" in
    // the log.
    EXPECT_EQ(backend->calls, calls({"show", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
}

// Here the start step is already under way when the stop arrives. It is not interrupted: the
// capture waits for it to finish, then stops capturing and hides the indicator.
TEST_F(CaptureFixture, AStopDuringTheCaptureStepStopsItOnceItHasStarted)
{
    backend->hold.insert(QStringLiteral("start"));
    Future<bool> started = capture.start();
    settle();
    EXPECT_EQ(backend->calls, calls({"show", "start"}));
    Future<void> stopping = capture.stop();
    settle();
    EXPECT_EQ(backend->calls, calls({"show", "start"}));
    backend->release(QStringLiteral("start"));
    EXPECT_FALSE(wendl::test::run(started));
    wendl::test::run(stopping);
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
}

TEST_F(CaptureFixture, AFailedStepKeepsItsErrorAndUndoesWhatWasHeld)
{
    struct Case {
        const char *failing;
        Calls expected;
    };
    // A step that fails may still have taken partial effect, so it is undone like one that
    // succeeded: a failed "show" is followed by "hide", a failed "start" by both "stop" and
    // "hide". Each row builds its own capture because one can be used only once.
    for (const Case &c : {Case{"show", calls({"show", "hide"})}, Case{"start", calls({"show", "start", "stop", "hide"})}}) {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->fail[QString::fromLatin1(c.failing)] = 1;
        int changed = 0;
        BabyMonitorCapture capture({.backend = backend,
                                    .current = [] { return true; },
                                    .confirm = [] { return true; },
                                    .liveAudio = [] { return false; },
                                    .changed = [&changed] { ++changed; }});
        // A failed start answers false instead of throwing; the reason is kept in lastError and
        // survives the cleanup.
        EXPECT_FALSE(wendl::test::run(capture.start())) << c.failing;
        EXPECT_EQ(backend->calls, c.expected) << c.failing;
        EXPECT_EQ(errorText(capture.lastError()), QStringLiteral("StateError: ") + c.failing + QStringLiteral(" failed"));
        EXPECT_EQ(capture.state(), State::closed) << c.failing;
        EXPECT_GE(changed, 3) << "starting, stopping and closed";
    }
}

TEST_F(CaptureFixture, AFailedReleaseStaysStoppingUntilAStopSucceeds)
{
    ASSERT_TRUE(wendl::test::run(capture.start()));
    backend->fail[QStringLiteral("stop")] = 1;
    Future<void> first = capture.stop();
    EXPECT_THROW(wendl::test::run(first), StateError);
    EXPECT_EQ(capture.state(), State::stopping);
    EXPECT_EQ(errorText(capture.lastError()), QStringLiteral("StateError: stop failed"));
    EXPECT_TRUE(capture.captureHeld());
    EXPECT_TRUE(capture.indicatorHeld()) << "the indication stays until capturing stopped";
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop"}));

    // The second stop gets past capturing but fails at the indicator. The third then repeats only
    // "hide", because each release that succeeded is remembered.
    backend->fail[QStringLiteral("hide")] = 1;
    EXPECT_THROW(wendl::test::run(capture.stop()), StateError);
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "stop", "hide"}));
    EXPECT_FALSE(capture.captureHeld());
    EXPECT_EQ(capture.state(), State::stopping);

    wendl::test::run(capture.stop());
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "stop", "hide", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
}

TEST_F(CaptureFixture, RefreshStopsACaptureWhoseConditionsWent)
{
    // A live-audio capture whose local route went.
    ASSERT_TRUE(wendl::test::run(capture.start()));
    wendl::test::run(capture.refresh());
    EXPECT_EQ(capture.state(), State::active);
    confirm = false;
    wendl::test::run(capture.refresh());
    EXPECT_EQ(capture.state(), State::active) << "the confirmation is asked only while starting";
    // The capture began with live audio. Losing that closes it instead of switching it to noise
    // alerts.
    liveAudio = false;
    wendl::test::run(capture.refresh());
    EXPECT_EQ(capture.state(), State::closed);
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "hide"}));
}

TEST_F(CaptureFixture, RefreshStopsAStartWhoseConfirmationTurnedFalse)
{
    backend->hold.insert(QStringLiteral("show"));
    Future<bool> started = capture.start();
    settle();
    wendl::test::run(capture.refresh());
    EXPECT_EQ(capture.state(), State::starting) << "nothing changed";
    confirm = false;
    ASSERT_EQ(backend->checks.size(), 1u);
    // The check reads the confirmation directly, so it turns false before any refresh. The refresh
    // is what then moves the state to stopping.
    EXPECT_FALSE(backend->checks[0]()) << "the start is no longer current";
    Future<void> refreshing = capture.refresh();
    EXPECT_EQ(capture.state(), State::stopping);
    backend->release(QStringLiteral("show"));
    wendl::test::run(refreshing);
    EXPECT_FALSE(wendl::test::run(started));
    EXPECT_EQ(backend->calls, calls({"show", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
}

// Neither stop nor refresh is called. The capture asks again once the start step has finished,
// finds itself no longer current and releases both steps. That is not a failure, so lastError
// stays empty.
TEST_F(CaptureFixture, AStartThatStopsBeingCurrentStopsItself)
{
    backend->hold.insert(QStringLiteral("start"));
    Future<bool> started = capture.start();
    settle();
    current = false;
    backend->release(QStringLiteral("start"));
    EXPECT_FALSE(wendl::test::run(started));
    EXPECT_EQ(backend->calls, calls({"show", "start", "stop", "hide"}));
    EXPECT_EQ(capture.state(), State::closed);
    EXPECT_FALSE(capture.lastError());
}

} // namespace

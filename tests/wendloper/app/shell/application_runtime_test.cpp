/*
 * Drives ApplicationRuntime through start, replacement, sleep, close and destruction, with fakes
 * for the platform, the clock and the service graph. The callbacks of the fixture write each step
 * into one log, so most tests compare the exact order of steps and not just the end state. Futures
 * used as gates hold a build, a recovery, an after-start step or a graph's close at a chosen
 * point. A gate must be set before the step that reads it begins; the test then completes it or
 * moves the clock and checks what followed.
 */
#include "service/core/app_services.h"
#include "app/shell/application_runtime.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

using Log = std::vector<QString>;

// Plays the platform: it keeps the callbacks the runtime installs, so that a test can call them,
// and records each readiness report in order.
class FakeBridge final : public PlatformDiscoveryBridge {
public:
    bool visible = true;
    std::vector<bool> readyReports;
    WakeCallback wake;
    SleepCallback sleep;

    bool uiVisible() const override { return visible; }
    void setRuntimeCallbacks(WakeCallback w, SleepCallback s) override
    {
        // Each call replaces both callbacks, so passing empty ones clears them. The destruction
        // test relies on this to see that nothing is left behind.
        wake = std::move(w);
        sleep = std::move(s);
    }
    QCoro::Task<> ready() override { co_return; }
    QCoro::Task<> runtimeReady(bool ready) override
    {
        readyReports.push_back(ready);
        co_return;
    }
    QCoro::Task<> setEligibility(bool) override { co_return; }
};

// A service whose close waits for a gate, as a graph whose teardown hangs.
class GraphService final : public AppLifecycle {
public:
    GraphService(Log &log, wendl::Future<void> gate) : log_(log), gate_(std::move(gate)) {}
    QCoro::Task<> onClose() override
    {
        // Logged before the wait, so "close" in the log means that closing has begun, not that it
        // has finished.
        log_.push_back(QStringLiteral("close"));
        co_await gate_;
        co_await AppLifecycle::onClose();
    }

private:
    // A reference to the fixture's log, which must outlive every graph built from it.
    Log &log_;
    wendl::Future<void> gate_;
};

// Everything the runtime refers to is declared before it, so the runtime is destroyed first. The
// callbacks hold the fixture's address, so a Fixture must stay where it was built.
struct Fixture {
    wendl::ManualTimeSource time;
    FakeBridge bridge;
    Log log;
    int builds = 0;
    // Gates the next build, the recovery and the graph's close; ready unless a test holds them.
    std::optional<wendl::Future<void>> buildGate;
    // Unlike the build gate this one is not used up, so it holds each recovery for as long as it
    // is set.
    std::optional<wendl::Future<void>> recoverGate;
    std::optional<wendl::Future<void>> afterStartGate;
    // Copied into the graph when it is built. Setting it afterwards affects the next graph, not
    // the current one.
    wendl::Future<void> closeGate = wendl::Future<void>::ready();
    bool failBuild = false;
    std::vector<QString> errors;
    std::unique_ptr<ApplicationRuntime> runtime;

    Fixture()
    {
        // The callbacks that suspend are the fixture's own coroutines: a coroutine lambda would
        // read its captures from a closure that dies with the runtime.
        RuntimeCallbacks callbacks;
        callbacks.buildServices = [this] { return build(); };
        callbacks.mount = [this](AppServices &) { log.push_back(QStringLiteral("mount")); };
        // This lambda is itself a coroutine, which is fine here because it reads its capture
        // before it could suspend and never awaits.
        callbacks.unmount = [this]() -> QCoro::Task<> {
            log.push_back(QStringLiteral("unmount"));
            co_return;
        };
        callbacks.showLoading = [this] { log.push_back(QStringLiteral("loading")); };
        // The registry is not passed on, so a suspended after-start step does not keep the graph
        // alive by itself.
        callbacks.afterStart = [this](std::shared_ptr<AppServices>) { return afterStart(); };
        callbacks.recover = [this] { return recover(); };
        callbacks.onError = [this](std::exception_ptr error, const QString &) {
            errors.push_back(wendl::exceptionMessage(error));
        };
        runtime = std::make_unique<ApplicationRuntime>(bridge, std::move(callbacks), time);
    }

    QCoro::Task<std::shared_ptr<AppServices>> build()
    {
        // The number is taken before any wait, so the log entry names this build even if another
        // one starts later.
        const int number = ++builds;
        log.push_back(QStringLiteral("build %1").arg(number));
        if (buildGate) {
            // The gate is taken out before the wait, so it holds exactly one build. In the
            // replacement test build 1 waits on it and build 2 runs straight through.
            wendl::Future<void> gate = *std::exchange(buildGate, std::nullopt);
            co_await gate;
        }
        if (failBuild) {
            throw wendl::StateError(QStringLiteral("Build failed"));
        }
        auto services = std::make_shared<AppServices>();
        services->add(std::make_shared<GraphService>(log, closeGate));
        co_return services;
    }

    QCoro::Task<> afterStart()
    {
        log.push_back(QStringLiteral("after start"));
        if (afterStartGate) {
            wendl::Future<void> gate = *std::exchange(afterStartGate, std::nullopt);
            co_await gate;
        }
    }

    QCoro::Task<> recover()
    {
        if (recoverGate) {
            wendl::Future<void> gate = *recoverGate;
            co_await gate;
        }
    }
};

// Gives an empty string both for a future still pending and for one that succeeded. A match with a
// message therefore proves that it is ready and failed, while an empty result proves neither.
QString errorOf(const wendl::Future<void> &future)
{
    return future.isReady() && future.hasError() ? wendl::exceptionMessage(future.error()) : QString();
}

} // namespace

TEST(ApplicationRuntime, TwoWakesBuildOneGraphAndMountOnce)
{
    Fixture f;
    wendl::test::run(f.runtime->initialize());
    wendl::test::run(f.runtime->wake(true));
    EXPECT_EQ(f.builds, 1);
    // The second wake finds the graph built and mounted, so it adds just another "after start" to
    // the log and a second true to the reports.
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1"), QStringLiteral("mount"),
                          QStringLiteral("after start"), QStringLiteral("after start")}));
    EXPECT_TRUE(f.runtime->mounted());
    EXPECT_EQ(f.bridge.readyReports, (std::vector<bool>{true, true}));
}

TEST(ApplicationRuntime, ReplacementDuringTheFirstWakeWaitsForItThenTearsItsGraphDown)
{
    Fixture f;
    wendl::Completer<void> build;
    f.buildGate = build.future();
    wendl::Future<void> wake = f.runtime->wake(true);
    // Called while build 1 is still held, so the replacement has to queue behind the wake and the
    // log must not grow yet.
    wendl::Future<void> replace = f.runtime->replaceServices();
    wendl::test::settle();
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1")}));

    build.complete();
    wendl::test::settle();
    ASSERT_TRUE(wake.isReady() && replace.isReady());
    EXPECT_FALSE(replace.hasError()) << errorOf(replace).toStdString();
    // The old screens leave and the loading screen is up before the old graph closes, and build 2
    // starts only after that close. Two graphs never exist side by side.
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1"), QStringLiteral("mount"),
                          QStringLiteral("after start"), QStringLiteral("unmount"), QStringLiteral("loading"),
                          QStringLiteral("close"), QStringLiteral("build 2"), QStringLiteral("mount"),
                          QStringLiteral("after start")}));
}

TEST(ApplicationRuntime, TeardownOverItsLimitStaysRecordedAndBlocksEveryLaterGraph)
{
    Fixture f;
    wendl::Completer<void> never;
    // This close does not finish by itself, so the clock alone decides how the teardown ends.
    f.closeGate = never.future();
    wendl::test::run(f.runtime->wake(true));

    wendl::Future<void> replace = f.runtime->replaceServices();
    // After 9 s the replacement is still waiting; the tenth second makes it fail.
    f.time.advance(9s);
    EXPECT_FALSE(replace.isReady());
    f.time.advance(1s);
    ASSERT_TRUE(replace.isReady());
    EXPECT_EQ(errorOf(replace), QStringLiteral("Service teardown timed out"));
    // The graph is no longer offered although its close has not finished.
    EXPECT_EQ(f.runtime->services(), nullptr);

    wendl::Future<void> wake = f.runtime->wake(true);
    wendl::Future<void> again = f.runtime->replaceServices();
    wendl::test::settle();
    EXPECT_EQ(errorOf(wake), QStringLiteral("Service teardown timed out"));
    EXPECT_EQ(errorOf(again), QStringLiteral("Service teardown timed out"));
    EXPECT_EQ(f.builds, 1) << "no second graph beside one that may still be alive";
    // One error each for the first replacement, the wake and the second replacement: the recorded
    // failure is reported again on every attempt.
    EXPECT_EQ(f.errors.size(), 3u);
    EXPECT_EQ(f.bridge.readyReports.back(), false);

    // The hung close finishing late changes nothing: the recorded failure stays.
    never.complete();
    wendl::test::settle();
    wendl::Future<void> late = f.runtime->wake(true);
    wendl::test::settle();
    EXPECT_EQ(errorOf(late), QStringLiteral("Service teardown timed out"));
}

// The program's end: the close waits for a start still under way, then closes the graph it
// built, and nothing builds or shows a screen after it.
TEST(ApplicationRuntime, CloseAfterAStartUnderWayUnmountsAndClosesItsGraphAndLaterWakesBuildNothing)
{
    Fixture f;
    wendl::Completer<void> build;
    f.buildGate = build.future();
    wendl::Completer<void> graphClosed;
    // The graph's close is held as well, so the test can tell the wake's end from the end of the
    // runtime's close.
    f.closeGate = graphClosed.future();
    wendl::Future<void> wake = f.runtime->wake(true);
    wendl::test::settle();
    wendl::Future<void> closed = f.runtime->close();
    wendl::test::settle();
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1")}));

    build.complete();
    wendl::test::settle();
    // The wake ends without error handling of its own here, while the close goes on to wait for
    // the graph it built.
    EXPECT_TRUE(wake.isReady());
    EXPECT_FALSE(closed.isReady()) << "the close awaits the graph's own";
    graphClosed.complete();
    wendl::test::settle();
    ASSERT_TRUE(closed.isReady());
    EXPECT_FALSE(closed.hasError()) << errorOf(closed).toStdString();
    EXPECT_EQ(f.runtime->services(), nullptr);
    EXPECT_FALSE(f.runtime->mounted());

    wendl::Future<void> late = f.runtime->wake(true);
    wendl::Future<void> replaced = f.runtime->replaceServices();
    wendl::test::settle();
    // Late calls complete instead of hanging, and the build count below stays at 1.
    EXPECT_TRUE(late.isReady() && replaced.isReady());
    EXPECT_EQ(f.builds, 1);
    EXPECT_EQ(f.runtime->services(), nullptr);
    // The graph built for a closed runtime is neither shown nor started; the start-up screen goes.
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1"), QStringLiteral("unmount"),
                          QStringLiteral("close")}));
}

TEST(ApplicationRuntime, CloseUnmountsTheScreensAndClosesTheGraphOnce)
{
    Fixture f;
    wendl::test::run(f.runtime->initialize());
    wendl::test::run(f.runtime->close());
    // The second close must finish as well and add nothing: the log below has one "unmount" and
    // one "close".
    wendl::test::run(f.runtime->close());
    EXPECT_EQ(f.runtime->services(), nullptr);
    EXPECT_FALSE(f.runtime->mounted());
    EXPECT_EQ(f.log, (Log{QStringLiteral("loading"), QStringLiteral("build 1"), QStringLiteral("mount"),
                          QStringLiteral("after start"), QStringLiteral("unmount"), QStringLiteral("close")}));
}

TEST(ApplicationRuntime, FailedBuildLeavesNoRegistryAndTheNextWakeBuildsAgain)
{
    Fixture f;
    f.failBuild = true;
    wendl::Future<void> wake = f.runtime->wake(true);
    wendl::test::settle();
    EXPECT_EQ(errorOf(wake), QStringLiteral("Build failed"));
    EXPECT_EQ(f.runtime->services(), nullptr);
    EXPECT_EQ(f.errors, (std::vector<QString>{QStringLiteral("Build failed")}));
    // The failed start reports false and nothing else, so the platform is never told that the
    // application was ready.
    EXPECT_EQ(f.bridge.readyReports, (std::vector<bool>{false}));

    f.failBuild = false;
    wendl::test::run(f.runtime->wake(true));
    EXPECT_EQ(f.builds, 2);
    EXPECT_NE(f.runtime->services(), nullptr);
}

TEST(ApplicationRuntime, RecoveryOverTenSecondsFailsTheWake)
{
    Fixture f;
    wendl::Completer<void> never;
    f.recoverGate = never.future();
    wendl::Future<void> wake = f.runtime->wake(true);
    f.time.advance(10s);
    EXPECT_EQ(errorOf(wake), QStringLiteral("Local data recovery timed out"));
    // Recovery comes before the build, so a recovery that runs out of time leaves the build count
    // at 0.
    EXPECT_EQ(f.builds, 0);
    EXPECT_EQ(f.errors.size(), 1u);
    // Lets the suspended recover() run to its end while the fixture it belongs to still exists.
    never.complete();
    wendl::test::settle();
}

TEST(ApplicationRuntime, WhileScreensMayNotBeShownWakeBuildsWithoutMountingAndSleepDropsTheGraph)
{
    Fixture f;
    f.bridge.visible = false;
    wendl::test::run(f.runtime->initialize());
    EXPECT_NE(f.runtime->services(), nullptr);
    // Sleep is started through the stored callback, as the platform would do it.
    wendl::test::run(f.bridge.sleep());
    EXPECT_EQ(f.runtime->services(), nullptr);
    // With screens not allowed the log has no "loading", "mount" or "unmount"; the graph is still
    // built, started and closed.
    EXPECT_EQ(f.log, (Log{QStringLiteral("build 1"), QStringLiteral("after start"), QStringLiteral("close")}));
}

// A window closed during start-up destroys the runtime while a step is suspended: the step must
// not touch it when it resumes (under ASan a write to the freed runtime aborts the test).
TEST(ApplicationRuntime, AStepThatResumesAfterItsRuntimeIsDestroyedTouchesNothingAndFails)
{
    const struct {
        const char *name;
        bool gateBuild;
    } cases[] = {
        {"while the graph is built", true},
        {"while the after-start step runs", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        wendl::Completer<void> gate;
        if (c.gateBuild) {
            f.buildGate = gate.future();
        } else {
            f.afterStartGate = gate.future();
        }
        // The shared future can still be examined after the runtime that started the work is gone.
        wendl::Future<void> started = wendl::share(f.runtime->initialize());
        wendl::test::settle();
        ASSERT_FALSE(started.isReady());
        // Checked first, so that the empty callback at the end shows a removal and not one that
        // was never installed.
        ASSERT_TRUE(f.bridge.wake);
        const Log before = f.log;
        // Destroyed while its step is suspended. The step itself belongs to the fixture, which is
        // still alive, so only the runtime's part of the chain may not be touched on resuming.
        f.runtime.reset();

        gate.complete();
        wendl::test::settle();
        EXPECT_EQ(errorOf(started), QString::fromLatin1(ApplicationRuntime::kClosedMessage));
        EXPECT_TRUE(ApplicationRuntime::isClosedError(started.error()));
        EXPECT_EQ(f.log, before) << "nothing was mounted or reported after the runtime was gone";
        EXPECT_TRUE(f.errors.empty());
        // In the second case the graph was already built and mounted, yet no report went out,
        // because the readiness report waits for the after-start step.
        EXPECT_TRUE(f.bridge.readyReports.empty());
        EXPECT_FALSE(f.bridge.wake) << "the bridge keeps no callback into a destroyed runtime";
    }
}

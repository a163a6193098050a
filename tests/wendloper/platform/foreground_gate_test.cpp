#include "platform/application_state.h"
#include "testing/fake_foreground_probe.h"
#include "platform/foreground_gate.h"
#include "platform/signal_observation.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

struct Gate {
    wendl::ManualTimeSource time;
    platform::FakeForegroundProbe probe;
    ApplicationState state;
    ForegroundGate gate{probe, state, time};
    wendl::Completer<void> cancel;
    bool condition = true;

    wendl::Future<bool> wait(wendl::Micros timeout)
    {
        return wendl::share(gate.waitForAppForeground(cancel.future(), [this] { return condition; }, timeout));
    }
    // Nothing may be left behind once a wait has ended.
    void expectClean()
    {
        wendl::test::settle();
        EXPECT_EQ(gate.openWaits(), 0);
        EXPECT_EQ(time.pendingTimers(), 0);
    }
};

} // namespace

TEST(ForegroundGate, AnswersAtOnceWhenTheConditionFailsOrTheWindowHasTheFocus)
{
    Gate g;
    g.condition = false;
    g.probe.focused = true;
    EXPECT_FALSE(wendl::test::run(g.wait(10s)));
    g.condition = true;
    EXPECT_TRUE(wendl::test::run(g.wait(10s)));
    g.expectClean();
}

TEST(ForegroundGate, ZeroTimeoutWithoutFocusIsFalseAndLeavesNothingBehind)
{
    Gate g;
    wendl::Future<bool> result = g.wait(0s);
    g.time.advance(0s);
    ASSERT_TRUE(result.isReady());
    EXPECT_FALSE(result.result());
    g.expectClean();
}

TEST(ForegroundGate, PollFindsTheFocusAndATimeoutGivesFalse)
{
    Gate g;
    wendl::Future<bool> result = g.wait(10s);
    g.time.advance(500ms);
    EXPECT_FALSE(result.isReady());
    g.probe.focused = true;
    g.time.advance(500ms);
    ASSERT_TRUE(result.isReady());
    EXPECT_TRUE(result.result());
    g.expectClean();

    g.probe.focused = false;
    wendl::Future<bool> late = g.wait(2s);
    g.time.advance(2s);
    ASSERT_TRUE(late.isReady());
    EXPECT_FALSE(late.result());
    g.expectClean();
}

TEST(ForegroundGate, ConditionTurningFalseEndsTheWaitAtTheNextTick)
{
    Gate g;
    wendl::Future<bool> result = g.wait(10s);
    g.condition = false;
    g.time.advance(500ms);
    ASSERT_TRUE(result.isReady());
    EXPECT_FALSE(result.result());
    g.expectClean();
}

TEST(ForegroundGate, ResumingWithFocusAnswersWithoutWaitingForATick)
{
    Gate g;
    wendl::Future<bool> result = g.wait(10s);
    g.probe.focused = true;
    g.state.setResumed(true);
    wendl::test::settle();
    ASSERT_TRUE(result.isReady());
    EXPECT_TRUE(result.result());
    g.expectClean();
}

TEST(ForegroundGate, CancelEndsTheWaitWithFalse)
{
    Gate g;
    wendl::Future<bool> result = g.wait(10s);
    g.cancel.complete();
    wendl::test::settle();
    ASSERT_TRUE(result.isReady());
    EXPECT_FALSE(result.result());
    g.expectClean();
}

TEST(SignalObservation, ObserveSkipsTheCurrentValueAndStopsWhenUnsubscribed)
{
    ApplicationState state;
    std::vector<bool> seen;
    std::function<void()> stop = observe<bool>(state.bindableResumed(), [&](const bool &v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty()) << "a signal that never changes never calls back";
    state.setResumed(true);
    state.setResumed(true);
    state.setResumed(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    stop();
    state.setResumed(true);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SignalObservation, ReplaceWithNotifiesOnce)
{
    QProperty<QList<int>> list(QList<int>{1});
    int notified = 0;
    std::function<void()> stop = observe<QList<int>>(QBindable<QList<int>>(&list), [&](const QList<int> &) { ++notified; });
    const std::vector<int> items{4, 5, 6};
    replaceWith(QBindable<QList<int>>(&list), items);
    EXPECT_EQ(list.value(), (QList<int>{4, 5, 6}));
    EXPECT_EQ(notified, 1);
    stop();
}

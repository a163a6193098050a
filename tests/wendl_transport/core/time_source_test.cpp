/*
 * Tests the clock and timers that time-dependent code runs on, almost entirely through
 * ManualTimeSource, where time moves only when a test calls advance(). Callbacks append to a list
 * or bump a counter, and the tests compare these with the order and due times expected. A timer
 * lives as long as its handle, so each test keeps the handles for as long as the timers should
 * run. Coroutine sleeps share the same queue. The last test reads the real clock instead.
 */
#include "core/time_source.h"

#include "support/real_work.h"

#include <QDateTime>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace wendl;
using namespace std::chrono_literals;

TEST(ManualTimeSource, TimersFireInDueOrderWithNowAtTheirDueTime)
{
    ManualTimeSource time(Timestamp::fromMillis(1'000'000));
    std::vector<std::pair<QString, std::int64_t>> fired;
    auto note = [&](const char *name) {
        return [&fired, &time, name] {
            // Milliseconds since the start: the clock began at 1,000,000 ms, which is
            // 1,000,000,000 µs, so a callback due at 100 ms notes 100.
            fired.emplace_back(QString::fromLatin1(name), (time.now().micros() - 1'000'000'000) / 1000);
        };
    };
    auto late = time.singleShot(300ms, note("late"));
    auto early = time.singleShot(100ms, note("early"));
    auto tieFirst = time.singleShot(200ms, note("tie-1"));
    auto tieSecond = time.singleShot(200ms, note("tie-2"));

    // The window ends at 250 ms, yet each callback must see its own due time, 100 or 200, and not
    // 250. The two timers due at 200 ms run in the order they were set.
    time.advance(250ms);
    EXPECT_EQ(fired, (std::vector<std::pair<QString, std::int64_t>>{
                         {QStringLiteral("early"), 100}, {QStringLiteral("tie-1"), 200}, {QStringLiteral("tie-2"), 200}}));
    EXPECT_EQ(time.elapsed(), 250ms);
    EXPECT_TRUE(late->isActive());
    EXPECT_FALSE(early->isActive());
    time.advance(50ms);
    EXPECT_EQ(fired.back(), std::make_pair(QStringLiteral("late"), std::int64_t{300}));
}

TEST(ManualTimeSource, PeriodicTimersRepeatAndStopWhenCancelledOrDestroyed)
{
    ManualTimeSource time;
    int ticks = 0;
    auto periodic = time.periodic(1s, [&] { ++ticks; });
    time.advance(3500ms);
    // Runs fall at 1, 2 and 3 s; the half second left over gives none.
    EXPECT_EQ(ticks, 3);
    periodic->cancel();
    time.advance(5s);
    EXPECT_EQ(ticks, 3);

    int other = 0;
    {
        // Leaving the block destroys the handle, which must stop the timer just as cancel() does.
        auto scoped = time.periodic(1s, [&] { ++other; });
        time.advance(1s);
    }
    time.advance(5s);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST(ManualTimeSource, TimersCancelledWhileTheClockRunsNeverFireAgain)
{
    ManualTimeSource time;
    int other = 0;
    std::unique_ptr<Timer> second;
    // Both timers are due at 100 ms and this one was set first, so it cancels the other while that
    // one is already due in the same advance(). The lambda reads second by reference, as it is
    // assigned only afterwards.
    auto first = time.singleShot(100ms, [&] { second->cancel(); });
    second = time.singleShot(100ms, [&] { ++other; });
    // A periodic timer that stops itself from its second run, after it was scheduled again.
    int ticks = 0;
    std::unique_ptr<Timer> periodic;
    periodic = time.periodic(1s, [&] {
        if (++ticks == 2) {
            periodic->cancel();
        }
    });
    auto later = time.singleShot(10s, [] {});

    // Left alone, the periodic timer would run five times in this window.
    time.advance(5s);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ticks, 2);
    EXPECT_FALSE(periodic->isActive());
    EXPECT_TRUE(later->isActive());
    EXPECT_EQ(time.pendingTimers(), 1);
    later->cancel();
    // Cancelling twice must not count the timer off twice.
    later->cancel();
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST(ManualTimeSource, ManyCancelledTimersLeaveTheOthersInOrderAndReusedPlacesApart)
{
    ManualTimeSource time;
    std::vector<int> fired;
    std::vector<std::unique_ptr<Timer>> timers;
    // Four due times, scheduled out of order; every third timer is cancelled before it is due.
    for (int i = 0; i < 300; ++i) {
        // The delay is 100 × (3 − i % 4) ms, so i = 0, 1, 2, 3 give 300, 200, 100 and 0 ms, and
        // the pattern repeats.
        timers.push_back(time.singleShot(std::chrono::milliseconds(100 * (3 - i % 4)), [&fired, i] { fired.push_back(i); }));
    }
    std::vector<int> expected;
    for (int due = 0; due <= 3; ++due) {
        for (int i = 0; i < 300; ++i) {
            // The timers due at due × 100 ms are those with i % 4 == 3 − due: for due = 0 these
            // are 3, 7, 11 and so on. Within one due time they are expected in the order set,
            // without the cancelled multiples of 3.
            if (i % 4 == 3 - due && i % 3 != 0) {
                expected.push_back(i);
            }
        }
    }
    for (int i = 0; i < 300; i += 3) {
        timers[std::size_t(i)]->cancel();
    }
    EXPECT_EQ(time.pendingTimers(), 200);

    // A timer scheduled right after a cancel: the cancelled one's handle neither sees nor stops it.
    bool late = false;
    auto reused = time.singleShot(400ms, [&] { late = true; });
    // Timer 297 is a multiple of 3 and was cancelled in the loop above. Neither this second cancel
    // nor the destruction of its handle below may reach the new timer, even if that one took over
    // its place.
    timers[297]->cancel();
    EXPECT_FALSE(timers[297]->isActive());
    EXPECT_TRUE(reused->isActive());
    timers[297].reset();

    time.advance(300ms);
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(time.pendingTimers(), 1);
    time.advance(100ms);
    EXPECT_TRUE(late);
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST(ManualTimeSource, TimerScheduledByATimerInsideTheWindowAlsoFires)
{
    ManualTimeSource time;
    std::vector<std::unique_ptr<Timer>> keep;
    std::vector<int> order;
    // The inner timer is set while the clock stands at 1 s, so it is due at 2 s, exactly the end
    // of the window, which counts as inside. Had the clock jumped to the end first, it would be
    // due at 3 s. The handle goes into keep because dropping it would cancel the timer.
    keep.push_back(time.singleShot(1s, [&] {
        order.push_back(1);
        keep.push_back(time.singleShot(1s, [&] { order.push_back(2); }));
    }));
    time.advance(2s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ManualTimeSource, SleepingCoroutinesWakeWhenTimeMoves)
{
    ManualTimeSource time;
    bool woke = false;
    auto sleeper = [](TimeSource &t, bool *flag) -> QCoro::Task<> {
        co_await t.sleep(10s);
        *flag = true;
    };
    // The returned task is dropped, but the coroutine has already started and is suspended in its
    // sleep.
    sleeper(time, &woke);
    time.advance(9s);
    EXPECT_FALSE(woke);
    time.advance(1s);
    EXPECT_TRUE(woke);
}

// Sleeps wake at their due time among the timers due with them, in the order all were set.
TEST(ManualTimeSource, SleepsAndTimersDueTogetherRunInTheOrderSet)
{
    ManualTimeSource time;
    std::vector<QString> order;
    // The name is taken by value so that the coroutine frame owns it; the temporary passed in is
    // gone by the time the sleep ends.
    auto sleeper = [](TimeSource &t, Micros delay, std::vector<QString> *out, QString name) -> QCoro::Task<> {
        co_await t.sleep(delay);
        out->push_back(name);
    };
    auto first = time.singleShot(1s, [&] { order.push_back(QStringLiteral("timer 1")); });
    sleeper(time, 1s, &order, QStringLiteral("sleep 1"));
    sleeper(time, 500ms, &order, QStringLiteral("sleep early"));
    auto second = time.singleShot(1s, [&] { order.push_back(QStringLiteral("timer 2")); });
    sleeper(time, 1s, &order, QStringLiteral("sleep 2"));
    // Two timers and three sleeps: a sleep counts as a pending timer.
    EXPECT_EQ(time.pendingTimers(), 5);

    time.advance(999ms);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("sleep early")}));
    time.advance(1ms);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("sleep early"), QStringLiteral("timer 1"),
                                           QStringLiteral("sleep 1"), QStringLiteral("timer 2"),
                                           QStringLiteral("sleep 2")}));
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST(ManualTimeSource, WallClockCanJumpWithoutMovingElapsedTime)
{
    ManualTimeSource time(Timestamp::fromMillis(5000));
    time.advance(1s);
    time.setWallClock(Timestamp::fromMillis(100));
    EXPECT_EQ(time.now(), Timestamp::fromMillis(100));
    EXPECT_EQ(time.elapsed(), 1s);
    // Time goes on from the new wall clock: 100 ms plus 1 s gives 1100 ms.
    time.advance(1s);
    EXPECT_EQ(time.now(), Timestamp::fromMillis(1100));
}

TEST(ManualTimeSource, AHarnessClockMovesOnlyOnceAWorkerStepHasEndedAndReported)
{
    ManualTimeSource time;
    test::waitForRealWork(time);
    std::vector<QString> order;
    auto timer = time.singleShot(1ms, [&] { order.push_back(QStringLiteral("timer")); });
    QObject receiver;
    // The loop's result goes into the event, which keeps the loop from being dead code. These
    // shift steps never turn a nonzero state into zero, so the text is "worker". The queued call
    // runs in the receiver's thread, so order is touched by the test thread alone.
    QThreadPool::globalInstance()->start([&receiver, &order] {
        // Work of some length on the worker; its result comes back as an event.
        quint64 state = 1;
        for (int i = 0; i < 20'000'000; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        QMetaObject::invokeMethod(
            &receiver, [&order, state] { order.push_back(state != 0 ? QStringLiteral("worker") : QString()); },
            Qt::QueuedConnection);
    });
    time.advance(1s);
    // The timer was set first and is due after 1 ms, but the worker's event is delivered before
    // the clock moves that far.
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("worker"), QStringLiteral("timer")}));
}

TEST(RealTimeSource, ElapsedIsMonotonicAndNowIsNearTheSystemClock)
{
    RealTimeSource time;
    const Micros a = time.elapsed();
    const Micros b = time.elapsed();
    EXPECT_LE(a, b);
    const std::int64_t system = QDateTime::currentMSecsSinceEpoch();
    EXPECT_NEAR(static_cast<double>(time.now().millis()), static_cast<double>(system), 5000.0);
}

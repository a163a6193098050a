/*
 * Exercises the coroutine tools: futures and their completers, the microtask queue, shared and
 * serial runs, timeouts, races and detached tasks. Most tests start operations on a
 * ManualTimeSource, move its clock with advance() and then read the futures, so no real time
 * passes. Where no clock is involved, test::settle() or MicrotaskQueue::drain() runs the queued
 * steps. Checks placed before those calls matter as much as those after them, since they prove
 * that a step was deferred. Coroutines hold references to the clock, counters and logs of their
 * test, so these must outlive them.
 */
#include "core/async.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> answerAfter(TimeSource &time, Micros delay, int value, int *runs)
{
    // Counted before the first suspension, so runs tells how many operations were started, not how
    // many finished. A QCoro task starts at once, which lets tests read the counter right after
    // the call.
    ++*runs;
    co_await time.sleep(delay);
    co_return value;
}

QCoro::Task<int> failAfter(TimeSource &time, Micros delay)
{
    co_await time.sleep(delay);
    // The throw comes after a suspension, so it is stored in the task and reaches whoever awaits
    // it, not the caller of failAfter().
    throw StateError(QStringLiteral("Session closed"));
}

template<typename T>
QString errorOf(const Future<T> &future)
{
    // A pending future and a successful one both give an empty string, so only a comparison with a
    // non-empty message proves a failure.
    return future.hasError() ? exceptionMessage(future.error()) : QString();
}

} // namespace

TEST(Completer, EveryAwaiterGetsTheSameValueAfterTheCurrentStep)
{
    Completer<QString> completer;
    std::vector<QString> seen;
    // Future and output pointer are parameters, not captures, so that they are copied into the
    // coroutine frame and last across the suspension.
    auto waiter = [](Future<QString> f, std::vector<QString> *out) -> QCoro::Task<> {
        out->push_back(co_await f);
    };
    waiter(completer.future(), &seen);
    waiter(completer.future(), &seen);

    completer.complete(QStringLiteral("done"));
    EXPECT_TRUE(seen.empty()) << "waiters must not run inside complete()";
    test::settle();
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("done"), QStringLiteral("done")}));

    // Awaiting a completed future does not suspend.
    waiter(completer.future(), &seen);
    // No settle() comes between the call and this check: the third value must already have been
    // added inline.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Completer, FailureReachesEveryAwaiterAndSecondCompletionIsRefused)
{
    Completer<void> completer;
    int failures = 0;
    auto waiter = [](Future<void> f, int *count) -> QCoro::Task<> {
        try {
            co_await f;
        } catch (const FormatError &) {
            ++*count;
        }
    };
    waiter(completer.future(), &failures);
    waiter(completer.future(), &failures);
    completer.fail(FormatError(QStringLiteral("Invalid frame")));
    test::settle();
    EXPECT_EQ(failures, 2);
    try {
        // The completer has failed by now. A failure uses up the one allowed outcome just as a
        // value does.
        completer.complete();
        FAIL() << "second completion accepted";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Future already completed"));
    }
}

// The order the deferred steps of one settling run in: every waiter first, then every callback,
// each in the order it came, whichever way it was added.
TEST(Completer, WaitersResumeBeforeCallbacksEachInTheOrderTheyCame)
{
    Completer<int> completer;
    std::vector<QString> order;
    auto waiter = [](Future<int> f, std::vector<QString> *out, QString name) -> QCoro::Task<> {
        const int value = co_await f;
        out->push_back(name + QString::number(value));
    };
    const Future<int> future = completer.future();
    // Waiters and callbacks are added interleaved, as w1, c1, c2, w2, c3, w3, so an implementation
    // with one common list would give a different order from the one expected below.
    waiter(future, &order, QStringLiteral("w1:"));
    future.onSettled([&] { order.push_back(QStringLiteral("c1")); });
    future.whenSettled([&](const Future<int> &f) { order.push_back(QStringLiteral("c2:") + QString::number(f.result())); });
    waiter(future, &order, QStringLiteral("w2:"));
    future.onSettled([&] { order.push_back(QStringLiteral("c3")); });
    waiter(future, &order, QStringLiteral("w3:"));

    completer.complete(7);
    EXPECT_TRUE(order.empty());
    test::settle();
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("w1:7"), QStringLiteral("w2:7"), QStringLiteral("w3:7"),
                                           QStringLiteral("c1"), QStringLiteral("c2:7"), QStringLiteral("c3")}));
}

// Steps posted while the queue drains run after those before them, also once the queue has
// grown past its first room with steps wrapped around it.
TEST(MicrotaskQueue, StepsRunInTheOrderPostedWhileTheQueueGrows)
{
    std::vector<int> order;
    std::vector<int> expected;
    constexpr int first = 60;
    for (int i = 0; i < first; ++i) {
        MicrotaskQueue::post([i, &order] {
            // Step i posts two more while the queue drains; i = 5 adds 1010 and 1011. Run in
            // posting order, the 120 later steps therefore give 1000 to 1119 without a gap. After
            // k of the first steps, 60 + k are waiting, so the queue grows to 120 while its front
            // moves on.
            order.push_back(i);
            MicrotaskQueue::post([i, &order] { order.push_back(1000 + 2 * i); });
            MicrotaskQueue::post([i, &order] { order.push_back(1001 + 2 * i); });
        });
        expected.push_back(i);
    }
    for (int i = 0; i < 2 * first; ++i) {
        expected.push_back(1000 + i);
    }
    EXPECT_FALSE(MicrotaskQueue::empty());
    // drain() also runs and counts the steps posted during the drain: 60 + 120 = 180.
    EXPECT_EQ(MicrotaskQueue::drain(), 3 * first);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(MicrotaskQueue::empty());
}

TEST(SharedTask, ThreeCallersWhilePendingRunTheOperationOnce)
{
    ManualTimeSource time;
    SharedTask<int> shared;
    int runs = 0;
    auto start = [&] { return answerAfter(time, 5s, 42, &runs); };

    // The first call starts the operation and the other two join it, so start is invoked once
    // although it is passed three times.
    std::vector<Future<int>> callers{shared.run(start), shared.run(start), shared.run(start)};
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(shared.isPending());
    // advance() also runs the steps that follow from a timer, which is why the futures can be read
    // without settle().
    time.advance(5s);
    for (const Future<int> &f : callers) {
        ASSERT_TRUE(f.isReady());
        EXPECT_EQ(f.result(), 42);
    }
    EXPECT_FALSE(shared.isPending());

    // Once settled, the next call starts the operation afresh.
    Future<int> again = shared.run(start);
    EXPECT_EQ(runs, 2);
    time.advance(5s);
    EXPECT_EQ(again.result(), 42);
}

TEST(SharedTask, AFailureIsSharedAndDoesNotStick)
{
    ManualTimeSource time;
    SharedTask<int> shared;
    Future<int> a = shared.run([&] { return failAfter(time, 1s); });
    Future<int> b = shared.run([&] { return failAfter(time, 1s); });
    time.advance(1s);
    EXPECT_EQ(errorOf(a), QStringLiteral("Session closed"));
    EXPECT_EQ(errorOf(b), QStringLiteral("Session closed"));
    int runs = 0;
    // The failed run must have been forgotten by now; otherwise c would get its error instead of
    // 7.
    Future<int> c = shared.run([&] { return answerAfter(time, 1s, 7, &runs); });
    time.advance(1s);
    EXPECT_EQ(c.result(), 7);
}

// Regression: a caller resumed by a failed run that called again at once got the old failure
// back, because the run was forgotten only in a later step.
TEST(SharedTask, ACallRightAfterTheRunSettledStartsANewRunThatStaysShared)
{
    SharedTask<int> shared;
    Completer<int> first;
    Completer<int> second;
    int runs = 0;
    // answer is a reference parameter, so capturing it by reference binds to the completer itself
    // and stays valid after start() has returned.
    auto start = [&](Completer<int> &answer) {
        return [&runs, &answer]() -> QCoro::Task<int> {
            ++runs;
            // Captures live in the lambda object, not in the coroutine frame. They are read before
            // the first suspension, and value, a local in the frame, is what gets awaited.
            Future<int> value = answer.future();
            co_return co_await value;
        };
    };
    Future<int> a = shared.run(start(first));
    // Kept as a named local because its coroutine uses the captures again after resuming; the
    // lambda has to live until b has settled.
    auto retry = [&]() -> QCoro::Task<int> {
        try {
            co_await a;
        } catch (const StateError &) {
        }
        // Runs in the very step that delivered the failure, the earliest moment at which a caller
        // can ask again.
        Future<int> again = shared.run(start(second));
        co_return co_await again;
    };
    // retry() must already be waiting on a when first fails, so it is started before the fail()
    // below.
    Future<int> b = share(retry());
    first.fail(std::make_exception_ptr(StateError(QStringLiteral("Session closed"))));
    MicrotaskQueue::drain();
    EXPECT_EQ(runs, 2);
    // The first run's clean-up has had its turn by now; it must not forget the second run.
    Future<int> c = shared.run(start(second));
    // Were the second run forgotten, the call above would start a third one and runs would be 3.
    EXPECT_EQ(runs, 2);
    second.complete(7);
    MicrotaskQueue::drain();
    EXPECT_EQ(b.result(), 7);
    EXPECT_EQ(c.result(), 7);
}

TEST(SerialChain, StepsRunInOrderAndAFailingStepDoesNotBlockTheRest)
{
    ManualTimeSource time;
    SerialChain chain;
    std::vector<QString> log;
    auto step = [&](QString name, Micros delay, bool fail) {
        return [&time, &log, name, delay, fail]() -> QCoro::Task<void> {
            log.push_back(name + QStringLiteral(" start"));
            co_await time.sleep(delay);
            // Logged before the throw, so a failing step still shows its end and the log proves
            // that steps never overlap.
            log.push_back(name + QStringLiteral(" end"));
            if (fail) {
                throw StateError(QStringLiteral("step failed"));
            }
        };
    };
    Future<void> first = chain.run<void>(step(QStringLiteral("a"), 3s, false));
    Future<void> second = chain.run<void>(step(QStringLiteral("b"), 1s, true));
    Future<void> third = chain.run<void>(step(QStringLiteral("c"), 1s, false));
    // The steps take 3 s, 1 s and 1 s one after another, ending at 3 s, 4 s and 5 s. The sleeps of
    // b and c are created during this one advance, which must fire them too.
    time.advance(10s);

    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("a start"), QStringLiteral("a end"),
                                         QStringLiteral("b start"), QStringLiteral("b end"),
                                         QStringLiteral("c start"), QStringLiteral("c end")}));
    EXPECT_FALSE(first.hasError());
    EXPECT_EQ(errorOf(second), QStringLiteral("step failed"));
    EXPECT_TRUE(third.isReady());
    EXPECT_FALSE(third.hasError());
    EXPECT_TRUE(chain.idle().isReady());
}

TEST(WithTimeout, ReportsTheTimeoutWhileTheOperationStillCompletes)
{
    ManualTimeSource time;
    int runs = 0;
    // Shared into a future so that the test can still watch the operation after withTimeout() has
    // given up on it.
    Future<int> operation = share(answerAfter(time, 15s, 9, &runs));
    Future<int> limited = withTimeout(operation, 10s, time, QStringLiteral("Handshake timed out"));

    time.advance(10s);
    ASSERT_TRUE(limited.isReady());
    try {
        // result() rethrows the stored error, so the type of the exception can be checked as well
        // as its message.
        limited.result();
        FAIL() << "no timeout";
    } catch (const TimeoutError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Handshake timed out"));
    }
    EXPECT_FALSE(operation.isReady());
    // Brings the clock to 15 s, when the operation itself ends. The timeout only settled limited
    // and did not cancel the work.
    time.advance(5s);
    ASSERT_TRUE(operation.isReady());
    EXPECT_EQ(operation.result(), 9);
}

TEST(WithTimeout, PassesResultAndErrorWithinTheLimitAndCancelsItsTimer)
{
    ManualTimeSource time;
    int runs = 0;
    Future<int> ok = withTimeout(answerAfter(time, 1s, 3, &runs), 10s, time);
    Future<int> bad = withTimeout(failAfter(time, 1s), 10s, time);
    time.advance(1s);
    EXPECT_EQ(ok.result(), 3);
    EXPECT_EQ(errorOf(bad), QStringLiteral("Session closed"));
    // The two 10 s limits would still be pending at 1 s had they not been cancelled once their
    // operations settled.
    EXPECT_EQ(time.pendingTimers(), 0);
}

// An operation that can never settle (its completer went unsettled) takes the callbacks waiting
// on it along when it goes: none holds the future it waits on.
TEST(WithTimeout, AnOperationDroppedUnsettledTakesItsCallbacksAlong)
{
    ManualTimeSource time;
    auto marker = std::make_shared<int>(0);
    const std::weak_ptr<int> held = marker;
    // Placeholder values; both futures are replaced inside the block, so that they outlive the
    // completer they depend on.
    Future<int> limited = Future<int>::ready(0);
    Future<int> first = Future<int>::ready(0);
    {
        Completer<int> never;
        limited = withTimeout(never.future(), 10s, time);
        first = race<int>({never.future()});
        // The callback becomes the only owner of marker, so held expires exactly when the callback
        // is destroyed. It gets the future as an argument; capturing it instead would keep the
        // shared state alive through its own callback.
        never.future().whenSettled([marker = std::move(marker)](const Future<int> &) {});
    }
    EXPECT_TRUE(held.expired());
    time.advance(10s);
    EXPECT_EQ(errorOf(limited), QStringLiteral("Operation timed out"));
    // The timer still settles limited, but a race has no limit of its own and stays pending when
    // its only entrant can never settle.
    EXPECT_FALSE(first.isReady());

    // A callback added once the future settled still reads its outcome.
    Completer<int> answer;
    answer.complete(4);
    int seen = 0;
    answer.future().whenSettled([&seen](const Future<int> &settled) { seen = settled.result(); });
    test::settle();
    EXPECT_EQ(seen, 4);
    {
        Completer<int> later;
        later.future().whenSettled([&seen](const Future<int> &settled) { seen = settled.result(); });
        later.complete(6);
    }
    // The completer and every future went before the callback ran.
    test::settle();
    EXPECT_EQ(seen, 6);
}

TEST(Race, FirstToSettleWins)
{
    ManualTimeSource time;
    int runs = 0;
    Future<int> winner = race<int>({share(answerAfter(time, 3s, 1, &runs)), share(answerAfter(time, 2s, 2, &runs)),
                                    share(failAfter(time, 4s))});
    // At 2 s only the second entrant has settled. The value at 3 s and the failure at 4 s come
    // later and must leave the winner's result alone.
    time.advance(2s);
    ASSERT_TRUE(winner.isReady());
    EXPECT_EQ(winner.result(), 2);
    time.advance(5s);
    EXPECT_EQ(winner.result(), 2);

    // A failure counts as settling: the error at 1 s wins over the value due at 2 s.
    Future<int> failing = race<int>({share(failAfter(time, 1s)), share(answerAfter(time, 2s, 5, &runs))});
    time.advance(1s);
    EXPECT_EQ(errorOf(failing), QStringLiteral("Session closed"));
    // Lets the losing operation finish, so that no coroutine is left sleeping on time when the
    // test ends.
    time.advance(1s);
}

TEST(AfterCurrentStep, ResumesOnlyOnceTheCallerHasFinishedItsStep)
{
    std::vector<int> order;
    auto deferred = [](std::vector<int> *out) -> QCoro::Task<> {
        out->push_back(1);
        co_await afterCurrentStep();
        out->push_back(3);
    };
    deferred(&order);
    // Runs between the two halves of deferred(), which has returned here at its suspension.
    order.push_back(2);
    test::settle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunDetached, AnEscapingExceptionIsReportedNotLost)
{
    QString reportedWhat;
    QString reportedError;
    // The handler is global and captures locals of this test by reference, so it has to be cleared
    // before they go out of scope.
    setDetachedErrorHandler([&](const QString &what, std::exception_ptr error) {
        reportedWhat = what;
        reportedError = describeException(error);
    });
    ManualTimeSource time;
    // The lambda is a temporary that is gone before the sleep ends; it captures nothing and takes
    // the clock as a parameter, so the coroutine does not depend on it.
    runDetached([](TimeSource &t) -> QCoro::Task<> {
        co_await t.sleep(1s);
        throw ArgumentError(QStringLiteral("Too many items"));
    }(time),
                QStringLiteral("refresh"));
    EXPECT_TRUE(reportedWhat.isEmpty());
    time.advance(1s);
    EXPECT_EQ(reportedWhat, QStringLiteral("refresh"));
    EXPECT_EQ(reportedError, QStringLiteral("ArgumentError: Too many items"));
    setDetachedErrorHandler({});
}

TEST(TestRun, RunsACoroutineOnTheRealEventLoop)
{
    RealTimeSource time;
    auto task = [](TimeSource &t) -> QCoro::Task<QString> {
        co_await t.sleep(1ms);
        co_return QStringLiteral("ran");
    };
    // run() waits on the event loop until the task is done and returns its value; the 1 ms here is
    // real time.
    EXPECT_EQ(test::run(task(time)), QStringLiteral("ran"));
}

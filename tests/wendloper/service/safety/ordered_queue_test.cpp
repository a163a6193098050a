// The building blocks of the safety services: the ordered queue, the coalesced pass and the pause
// count.
#include "service/safety/coalesced_pass.h"
#include "service/safety/ordered_queue.h"
#include "service/safety/pause_count.h"

#include "core/async.h"
#include "core/microtask_queue.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;

namespace {

// The queue's hooks read the flags of this fixture, so a test controls when the service is ready,
// loaded or closed. A failing load leaves the loaded flag unset, and the next call tries to load
// again.
struct QueueTest : ::testing::Test {
    wendl::Completer<void> readyGate;
    bool closed = false;
    bool loaded = false;
    int loads = 0;
    bool failLoad = false;
    // Declared last, so it is destroyed first and its hooks, which point into the fixture, do not
    // outlive the members they read.
    OrderedQueue queue{QStringLiteral("Service closed"),
                       OrderedQueue::Hooks{[this] { return readyGate.future(); }, [this] { return closed; },
                                           [this] { return loaded; },
                                           [this]() -> QCoro::Task<> {
                                               ++loads;
                                               if (failLoad) {
                                                   wendl::raise<wendl::StateError>("Load failed");
                                               }
                                               loaded = true;
                                               co_return;
                                           }}};
};

TEST_F(QueueTest, BodiesRunInOrderAfterReadyAndAFailureBlocksNothing)
{
    QStringList order;
    // All three calls are queued while the gate is shut. No body may start yet, which the empty
    // list checks before the gate opens.
    QCoro::Task<int> first = queue.run<int>([&]() -> QCoro::Task<int> {
        order.append(QStringLiteral("first"));
        co_return 1;
    });
    QCoro::Task<> failing = queue.run<void>([&]() -> QCoro::Task<> {
        order.append(QStringLiteral("failing"));
        wendl::raise<wendl::StateError>("Body failed");
        co_return;
    });
    QCoro::Task<> last = queue.run<void>([&]() -> QCoro::Task<> {
        order.append(QStringLiteral("last"));
        co_return;
    });
    EXPECT_TRUE(order.isEmpty());
    readyGate.complete();
    EXPECT_EQ(run(std::move(first)), 1);
    // The error reaches only the caller of the failing body; the one queued behind it still runs.
    wendl::test::expectError<wendl::StateError>([&] { run(std::move(failing)); }, QStringLiteral("Body failed"));
    run(std::move(last));
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("failing"), QStringLiteral("last")}));
    // One load serves all three bodies.
    EXPECT_EQ(loads, 1);
}

TEST_F(QueueTest, ReloadsWhileNotLoadedAndRefusesOnceClosed)
{
    readyGate.complete();
    failLoad = true;
    int bodies = 0;
    const auto body = [&]() -> QCoro::Task<> {
        ++bodies;
        co_return;
    };
    // The load fails before the body is reached, so the caller gets the load's error and the count
    // of bodies stays at zero.
    wendl::test::expectError<wendl::StateError>([&] { run(queue.run<void>(body)); }, QStringLiteral("Load failed"));
    failLoad = false;
    run(queue.run<void>(body));
    // One failed load and one good one: the first failure was not remembered as a lasting state.
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(bodies, 1);
    closed = true;
    // Being loaded does not help once the service is closed; the body is refused without running.
    wendl::test::expectError<wendl::StateError>([&] { run(queue.run<void>(body)); }, QStringLiteral("Service closed"));
    EXPECT_EQ(bodies, 1);
}

TEST(CoalescedPassTest, JoinSharesTheRunningPassAndRequestAsksForOneMoreRound)
{
    int passes = 0;
    // Each pass adds its own gate and waits at it, so the test decides when a round ends.
    std::vector<wendl::Completer<void>> gates;
    CoalescedPass pass([&]() -> QCoro::Task<> {
        ++passes;
        gates.emplace_back();
        wendl::Future<void> gate = gates.back().future();
        co_await gate;
    });
    wendl::Future<void> first = pass.join();
    wendl::Future<void> joined = pass.join();
    // Both requests arrive while the first pass runs and share a single further round: four calls,
    // two passes.
    wendl::Future<void> again = pass.request();
    wendl::Future<void> againToo = pass.request();
    EXPECT_EQ(passes, 1);
    gates[0].complete();
    run(wendl::toTask(first));
    run(wendl::toTask(joined));
    wendl::MicrotaskQueue::drain();
    ASSERT_TRUE(pass.running());
    EXPECT_EQ(passes, 2);
    // The first pass began before the request and may have missed what it was about, so its end
    // must not complete the request.
    EXPECT_FALSE(again.isReady());
    gates[1].complete();
    run(wendl::toTask(again));
    run(wendl::toTask(againToo));
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(pass.running());
}

TEST(PauseCountTest, HoldsLowerTheCountWhenTheyGo)
{
    PauseCount count;
    {
        PauseCount::Hold one = count.hold();
        PauseCount::Hold two = count.hold();
        PauseCount::Hold moved = std::move(two);
        // Three handles but two holds: moving hands the hold over. When the scope ends the
        // moved-from handle must not lower the count again, or it would pass below zero.
        EXPECT_EQ(count.value(), 2);
        EXPECT_TRUE(count.paused());
    }
    EXPECT_EQ(count.value(), 0);
    EXPECT_FALSE(count.paused());
}

} // namespace

/*
 * Tests the small guard and job helpers in isolation. Guards are called directly, with flags
 * captured by reference so that an answer can change between calls. The job set is driven by
 * completers, and settle() runs after each completion before idleness is checked.
 */
#include "bitchat/bitchat_guard_kit.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wendl {
namespace {

using test::settle;

TEST(BitchatGuardKit, AskingAnEmptyOrThrowingGuardAnswersFalse)
{
    EXPECT_FALSE(askBitchatGuard(BitchatGuard()));
    EXPECT_FALSE(askBitchatGuard([]() -> bool { throw std::runtime_error("broken"); }));
    EXPECT_TRUE(askBitchatGuard([] { return true; }));
    EXPECT_FALSE(askBitchatGuard(bitchatNeverGuard()));
    EXPECT_TRUE(isBitchatNeverGuard(bitchatNeverGuard()));
    // A guard that merely returns false is not the never guard, so the answer alone does not
    // identify it.
    EXPECT_FALSE(isBitchatNeverGuard([] { return false; }));
    EXPECT_FALSE(isBitchatNeverGuard(BitchatGuard()));
}

TEST(BitchatGuardKit, ALatchingGuardStaysFalseOnceItsCheckSaysNoThrowsOrIsAskedFromInside)
{
    bool holds = true;
    const BitchatGuard plain = bitchatLatchingGuard([&holds] { return holds; });
    EXPECT_TRUE(plain());
    holds = false;
    EXPECT_FALSE(plain());
    // The check would say yes again, but the earlier no is final.
    holds = true;
    EXPECT_FALSE(plain());

    bool raise = false;
    const BitchatGuard throwing = bitchatLatchingGuard([&raise]() -> bool {
        if (raise) {
            throw std::runtime_error("broken");
        }
        return true;
    });
    EXPECT_TRUE(throwing());
    raise = true;
    EXPECT_FALSE(throwing());
    raise = false;
    EXPECT_FALSE(throwing());

    // Declared before it is assigned because the check captures it by reference and asks it from
    // inside its own call.
    BitchatGuard reentrant;
    bool inner = true;
    reentrant = bitchatLatchingGuard([&] {
        inner = reentrant();
        return true;
    });
    // The check itself returns true; the nested question alone turns the outer answer false.
    EXPECT_FALSE(reentrant());
    EXPECT_FALSE(inner);
    EXPECT_FALSE(reentrant());
}

TEST(BitchatGuardKit, TokensCompareByIdentity)
{
    const BitchatToken first = newBitchatToken();
    const BitchatToken copy = first;
    EXPECT_EQ(copy, first);
    EXPECT_NE(newBitchatToken(), first);
}

TEST(BitchatGuardKit, AJobSetIsIdleOnceEveryJobSettledWhateverItsOutcome)
{
    BitchatJobSet jobs;
    EXPECT_TRUE(jobs.whenIdle().isReady());

    Completer<void> failing;
    Completer<int> counting;
    jobs.add(failing.future());
    jobs.add(counting.future());
    const Future<void> idle = jobs.whenIdle();
    EXPECT_EQ(jobs.pending(), 2);
    failing.fail(StateError(QStringLiteral("Job failed")));
    settle();
    EXPECT_FALSE(idle.isReady());
    counting.complete(1);
    settle();
    EXPECT_TRUE(idle.isReady());
    // The failed job counts as settled, and its error is not passed on to the idle future.
    EXPECT_FALSE(idle.hasError());
    EXPECT_EQ(jobs.pending(), 0);

    Completer<void> gate;
    // A coroutine lambda reads its captures from the lambda object, so run has to keep that object
    // alive until the gate opens.
    const Future<int> ran = jobs.run<int>([future = gate.future()]() -> QCoro::Task<int> {
        co_await future;
        co_return 7;
    });
    const Future<void> later = jobs.whenIdle();
    settle();
    EXPECT_FALSE(later.isReady());
    gate.complete();
    settle();
    EXPECT_TRUE(later.isReady());
    EXPECT_EQ(ran.result(), 7);
}

} // namespace
} // namespace wendl

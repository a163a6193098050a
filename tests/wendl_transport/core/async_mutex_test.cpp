#include "core/async_mutex.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;

namespace {

// Takes the lock, records entry, waits for `release` while holding it, records exit.
QCoro::Task<> holdUntil(AsyncMutex &mutex, Future<void> release, int name, std::vector<int> *log)
{
    AsyncMutex::Guard guard = co_await mutex.lock();
    log->push_back(name);
    co_await release;
    log->push_back(-name);
}

} // namespace

TEST(AsyncMutex, HoldersKeepTheLockAcrossAwaitsAndWaitersEnterInRequestOrder)
{
    AsyncMutex mutex;
    Completer<void> first;
    Completer<void> second;
    std::vector<int> log;

    holdUntil(mutex, first.future(), 1, &log);
    holdUntil(mutex, second.future(), 2, &log);
    holdUntil(mutex, Future<void>::ready(), 3, &log);
    test::settle();
    EXPECT_EQ(log, (std::vector<int>{1})) << "nobody may enter while the holder awaits";
    EXPECT_EQ(mutex.waiting(), 2u);

    // Completing the second holder's wait early changes nothing: it has not got the lock yet.
    second.complete();
    test::settle();
    EXPECT_EQ(log, (std::vector<int>{1}));

    first.complete();
    test::settle();
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, UncontendedLockDoesNotSuspendAndAReleasedLockCannotBeStolen)
{
    AsyncMutex mutex;
    std::vector<int> log;
    holdUntil(mutex, Future<void>::ready(), 1, &log);
    EXPECT_EQ(log, (std::vector<int>{1, -1})) << "an uncontended lock completes inline";

    AsyncMutex::Guard held = test::run(mutex.lock());
    holdUntil(mutex, Future<void>::ready(), 3, &log);
    held.release();
    // The lock now belongs to the waiting 3, whose resumption is still only queued: a newcomer
    // must wait behind it instead of slipping in.
    holdUntil(mutex, Future<void>::ready(), 4, &log);
    EXPECT_EQ(log, (std::vector<int>{1, -1}));
    test::settle();
    EXPECT_EQ(log, (std::vector<int>{1, -1, 3, -3, 4, -4}));
}

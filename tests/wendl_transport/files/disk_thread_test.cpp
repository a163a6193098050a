#include "files/disk_thread.h"

#include "core/errors.h"
#include "support/async_test_support.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace wendl;

namespace {

QCoro::Task<std::vector<int>> runInTurn(DiskThread &disk, std::shared_ptr<std::vector<int>> order,
                                        std::shared_ptr<std::mutex> guard)
{
    const auto note = [order, guard](int step) {
        std::lock_guard lock(*guard);
        order->push_back(step);
    };
    // Started together, awaited in reverse: the thread still runs them as they were queued.
    QCoro::Task<int> first = disk.run([note] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note(1);
        return 1;
    });
    QCoro::Task<> failing = disk.run([note] {
        note(2);
        throw StateError(QStringLiteral("Attachment write failed"));
    });
    QCoro::Task<int> third = disk.run([note] {
        note(3);
        return 3;
    });
    std::vector<int> values;
    values.push_back(co_await std::move(third));
    try {
        co_await std::move(failing);
        values.push_back(-1);
    } catch (const StateError &error) {
        values.push_back(error.message() == QStringLiteral("Attachment write failed") ? 2 : -2);
    }
    values.push_back(co_await std::move(first));
    co_return values;
}

} // namespace

// Steps run on one thread that is not the event loop's, in call order whatever their outcome, and
// each caller gets its own value or exception back on the event loop's thread.
TEST(DiskThreadTest, StepsRunInCallOrderAndBringBackTheirOwnOutcome)
{
    DiskThread disk;
    auto order = std::make_shared<std::vector<int>>();
    auto guard = std::make_shared<std::mutex>();
    EXPECT_EQ(test::run(runInTurn(disk, order, guard)), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));

    QThread *const loop = QThread::currentThread();
    const auto ranOn = std::make_shared<std::atomic<QThread *>>(nullptr);
    const QThread *resumedOn = test::run([](DiskThread &d, std::shared_ptr<std::atomic<QThread *>> on) -> QCoro::Task<QThread *> {
        QCoro::Task<> step = d.run([on] { *on = QThread::currentThread(); });
        co_await std::move(step);
        co_return QThread::currentThread();
    }(disk, ranOn));
    EXPECT_NE(ranOn->load(), loop);
    EXPECT_EQ(resumedOn, loop);
}

// idle settles after every step queued before it; a step still queued or running when the owner
// goes runs to its end on the thread all the same.
TEST(DiskThreadTest, IdleWaitsForQueuedStepsAndDestructionLetsThemFinish)
{
    auto done = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        DiskThread disk;
        QCoro::Task<> slow = disk.run([done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++*done;
        });
        test::run(disk.idle());
        EXPECT_EQ(done->load(), 1);
        test::run(std::move(slow));
        // Queued and never awaited: held until the owner is gone.
        QCoro::Task<> left = disk.run([done, released] {
            released.wait();
            ++*done;
        });
        QCoro::Task<> after = disk.run([done] { ++*done; });
    }
    release.set_value();
    for (int waited = 0; done->load() < 3 && waited < 10'000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done->load(), 3);
}

// A step counts as in flight from its call until its outcome waits on the event loop, on every
// disk thread of the process: what a harness with a manual clock waits for before moving it.
TEST(DiskThreadTest, StepsInFlightCountQueuedAndRunningStepsOfEveryThread)
{
    ASSERT_EQ(DiskThread::stepsInFlight(), 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    DiskThread one;
    DiskThread two;
    QCoro::Task<> held = one.run([released] { released.wait(); });
    QCoro::Task<> queued = one.run([] {});
    QCoro::Task<> other = two.run([released] { released.wait(); });
    EXPECT_EQ(DiskThread::stepsInFlight(), 3);
    release.set_value();
    for (int waited = 0; DiskThread::stepsInFlight() > 0 && waited < 10'000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(DiskThread::stepsInFlight(), 0);
    test::run(std::move(held));
    test::run(std::move(queued));
    test::run(std::move(other));
}

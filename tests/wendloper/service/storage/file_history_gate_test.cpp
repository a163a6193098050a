// The file-history gate: one erasure at a time, operations cancelled at birth during an erasure,
// and network waits that end when the erasure starts.
#include "service/storage/file_history_gate.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// A named function, so it can be passed wherever the gate expects an action or a stop step with
// nothing to do.
QCoro::Task<> nothing()
{
    co_return;
}

// An erasure whose stop step waits for `release`, logging its steps.
QCoro::Task<int> heldErasure(FileHistoryGate &gate, QStringList &log, wendl::Completer<void> release)
{
    // The action comes first in the argument list but runs second, after the stop step. Both
    // lambdas keep a reference to `log`, so it must outlive the returned task.
    return gate.erase<int>(
        [&log]() -> QCoro::Task<int> {
            log.append(QStringLiteral("erased"));
            co_return 3;
        },
        [&log, release]() -> QCoro::Task<> {
            log.append(QStringLiteral("stopping"));
            wendl::Future<void> released = release.future();
            co_await released;
        });
}

} // namespace

TEST(FileHistoryGate, ASecondErasureIsRefusedAndTheFirstGoesOn)
{
    FileHistoryGate gate;
    QStringList log;
    wendl::Completer<void> release;
    QCoro::Task<int> first = heldErasure(gate, log, release);
    EXPECT_TRUE(gate.erasing());
    ASSERT_TRUE(gate.erasureDone());
    // The completer given here is never completed. The refusal must therefore come before the
    // second stop step, or this run would not end.
    expectError<wendl::StateError>([&] { run(heldErasure(gate, log, wendl::Completer<void>())); },
                                   QStringLiteral("History erasure already in progress"));
    EXPECT_TRUE(gate.erasing());
    release.complete();
    EXPECT_EQ(run(std::move(first)), 3);
    // A single "stopping" shows that the refused erasure did not run its stop step either.
    EXPECT_EQ(log, QStringList({"stopping", "erased"}));
    EXPECT_FALSE(gate.erasing());
    // The future stays available and ready after the erasure, so a late caller does not wait.
    EXPECT_TRUE(gate.erasureDone()->isReady());
}

TEST(FileHistoryGate, OperationsBornDuringAnErasureFailAtTheirFirstCheck)
{
    FileHistoryGate gate;
    QStringList log;
    wendl::Completer<void> release;
    QCoro::Task<int> erasure = heldErasure(gate, log, release);

    bool started = false;
    // Without the second argument the gate refuses before it calls the action.
    EXPECT_THROW(run(gate.run<void>([&](FileHistoryOperationPtr) -> QCoro::Task<> {
                     started = true;
                     co_return;
                 })),
                 FileHistoryErasedException);
    EXPECT_FALSE(started) << "the action never starts";

    // Parsing is admitted: the action starts and its first file step fails.
    EXPECT_THROW(run(gate.run<void>(
                     [&](FileHistoryOperationPtr operation) -> QCoro::Task<> {
                         started = true;
                         // The operation is handed over already cancelled, so the check on the
                         // next line throws and the file step is not logged.
                         EXPECT_TRUE(operation->cancelled());
                         operation->check();
                         log.append(QStringLiteral("file step"));
                         co_return;
                     },
                     true)),
                 FileHistoryErasedException);
    EXPECT_TRUE(started);

    release.complete();
    run(std::move(erasure));
    EXPECT_EQ(run(gate.run<int>([](FileHistoryOperationPtr) -> QCoro::Task<int> { co_return 5; })), 5)
        << "admitted again once the erasure is done";
    EXPECT_FALSE(log.contains(QStringLiteral("file step")));
}

TEST(FileHistoryGate, ANetworkWaitEndsWhenTheErasureStarts)
{
    FileHistoryGate gate;
    QStringList log;
    // Left open until the erasure is over, so the transfer can end earlier only by being
    // cancelled.
    wendl::Completer<int> never;
    QCoro::Task<int> transfer = gate.run<int>([&](FileHistoryOperationPtr operation) -> QCoro::Task<int> {
        const int value = co_await operation->network<int>([&]() -> QCoro::Task<int> {
            wendl::Future<int> answer = never.future();
            co_return co_await answer;
        });
        // Not reached in this test: the cancelled network wait throws out of the co_await above.
        log.append(QStringLiteral("answered"));
        co_return value;
    });
    // Brings the transfer to its network wait before the erasure starts.
    settle();

    QCoro::Task<> erasure = gate.erase<void>(
        [&]() -> QCoro::Task<> {
            log.append(QStringLiteral("erased"));
            co_return;
        },
        [&]() -> QCoro::Task<> {
            log.append(QStringLiteral("stopped"));
            co_return;
        });
    EXPECT_THROW(run(std::move(transfer)), FileHistoryErasedException);
    run(std::move(erasure));
    EXPECT_EQ(log, QStringList({"stopped", "erased"})) << "the erasure waits for the operation to end";

    // The abandoned network action still ends when its answer comes late, and nothing waits for it.
    never.complete(1);
    // Had the late answer resumed the transfer, "answered" would now be in the log.
    settle();
    EXPECT_EQ(log, QStringList({"stopped", "erased"}));
}

TEST(FileHistoryGate, AFailedErasureClearsTheFlagAndReachesTheEraser)
{
    FileHistoryGate gate;
    expectError<wendl::StateError>(
        [&] {
            run(gate.erase<void>([]() -> QCoro::Task<> { co_return; },
                                 []() -> QCoro::Task<> {
                                     wendl::raise<wendl::StateError>("stop failed");
                                     // Not reached, but the keyword makes the lambda a coroutine,
                                     // so the error is raised inside the task and not by the call
                                     // that creates it.
                                     co_return;
                                 }));
        },
        QStringLiteral("stop failed"));
    EXPECT_FALSE(gate.erasing());
    // A flag left set by the failure would refuse this erasure as already in progress.
    run(gate.erase<void>(nothing, nothing));
}

TEST(FileHistoryOperation, TheFirstCancellationReasonSticks)
{
    FileHistoryGate gate;
    run(gate.run<void>([](FileHistoryOperationPtr operation) -> QCoro::Task<> {
        operation->check();
        operation->cancel(std::make_exception_ptr(FileTransferStoppedException()));
        // A cancel without a reason must not replace the one given before it.
        operation->cancel();
        EXPECT_THROW(operation->check(), FileTransferStoppedException);
        // The network step reports the stored reason as well. EXPECT is needed inside a coroutine,
        // because the ASSERT macros use a plain return.
        EXPECT_THROW(co_await operation->network<void>(nothing), FileTransferStoppedException);
    }));
}

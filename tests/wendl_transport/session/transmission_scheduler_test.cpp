/*
 * Exercises the scheduler that admits writes against reserved room, runs them by urgency and fails
 * them when their scope retires or the link closes. Most tests queue steps held back by a gate or
 * by the pacing, let pending work settle, check counts and errors, then release the steps and look
 * at the outcome. Settling does not wait for any particular send, while running a result does. The
 * last test checks how message envelopes map to priorities.
 */
#include "session/transmission_scheduler.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;

namespace {

using Priority = TransmissionPriority;
using Domain = TransmissionDomain;

// A step that stays running until released.
struct Gate {
    // Steps made from one gate share this completer, so a single complete() releases them
    // together, and a step that starts afterwards does not wait.
    Completer<void> open;
    TransmissionScheduler::Step step()
    {
        Future<void> future = open.future();
        return [future]() -> QCoro::Task<> { co_await future; };
    }
};

// Starts a send and keeps its outcome.
struct Pending {
    // Holds the outcome as a future that can be checked repeatedly while the send is still under
    // way.
    Future<void> result;
    bool settled() const { return result.isReady(); }
    // Empty both for success and for a send that has not finished, so check settled() as well
    // where the difference matters.
    QString error() const
    {
        return result.hasError() ? exceptionMessage(result.error()) : QString();
    }
};

// The send begins at this call, not when its result is awaited, so the order of calls is the order
// in which writes reach the scheduler.
Pending start(TransmissionScheduler &scheduler, std::int64_t size, Priority priority,
              TransmissionScheduler::Step step, Domain domain = Domain::wendloper,
              std::optional<TransmissionScope> scope = std::nullopt)
{
    return {share(scheduler.send(size, priority, std::move(step), domain, std::move(scope)))};
}

TEST(TransmissionSchedulerTest, ReservationsNeedFiveFrames)
{
    // Exactly five frames are enough: 5 x 65,536 = 327,680, and one byte less is refused. A frame
    // size of 0 is refused too, although five times 0 would fit in 100.
    EXPECT_NO_THROW(TransmissionScheduler(327'680, 65'536));
    test::expectError<ArgumentError>([] { TransmissionScheduler(327'679, 65'536); },
                                     "Insufficient transmission reservations");
    test::expectError<ArgumentError>([] { TransmissionScheduler(100, 0); },
                                     "Insufficient transmission reservations");
}

TEST(TransmissionSchedulerTest, SizesAreChecked)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    // The two sizes sit just outside the accepted range of 1 to the frame size, here 65,536.
    for (std::int64_t size : {std::int64_t(0), std::int64_t(65'537)}) {
        test::expectError<ArgumentError>(
            [&] { test::run(scheduler.send(size, Priority::message, [] () -> QCoro::Task<> { co_return; })); },
            "Invalid transmission size");
    }
}

TEST(TransmissionSchedulerTest, MediaLeavesRoomForMoreUrgentWrites)
{
    // Room for 16 frames. Media must leave four of them free, so twelve full media writes are
    // admitted.
    TransmissionScheduler scheduler(1'048'576, 65'536);
    Gate gate;
    std::vector<Pending> media;
    for (int i = 0; i < 12; ++i) {
        media.push_back(start(scheduler, 65'536, Priority::media, gate.step()));
    }
    test::settle();
    EXPECT_EQ(scheduler.queuedCount(), 12);
    // The thirteenth media write has to wait for room, but the message may use the part that media
    // leaves free.
    Pending thirteenth = start(scheduler, 65'536, Priority::media, gate.step());
    Pending message = start(scheduler, 65'536, Priority::message, gate.step());
    test::settle();
    // Twelve media writes and the message make 13; a write still waiting for room is counted
    // neither here nor in the bytes.
    EXPECT_EQ(scheduler.queuedCount(), 13);
    EXPECT_EQ(scheduler.queuedBytes(), 13 * 65'536);
    // The queued message outranks media, while nothing queued outranks a message.
    EXPECT_TRUE(scheduler.hasHigherPriority(Priority::media));
    EXPECT_FALSE(scheduler.hasHigherPriority(Priority::message));

    gate.open.complete();
    // The waiting write is admitted as the others finish, and the open gate lets its step through
    // at once.
    test::run(thirteenth.result);
    test::run(message.result);
    for (const Pending &p : media) {
        EXPECT_TRUE(p.settled());
        EXPECT_FALSE(p.result.hasError());
    }
    EXPECT_EQ(scheduler.queuedCount(), 0);
}

TEST(TransmissionSchedulerTest, ForeignMediaLimits)
{
    // Foreign media must leave five frames free: 131,072 - 5 x 23,552 = 13,312. That size just
    // fits, and 13,313 is rejected outright instead of waiting for room that can never appear.
    TransmissionScheduler scheduler(131'072, 23'552);
    Gate gate;
    Pending fits = start(scheduler, 13'312, Priority::media, gate.step(), Domain::bitchat);
    test::expectError<ArgumentError>(
        [&] { test::run(scheduler.send(13'313, Priority::media, gate.step(), Domain::bitchat)); },
        "Insufficient foreign transmission reservations");
    gate.open.complete();
    test::run(fits.result);
}

// Control overtakes two messages that were queued before it, and at equal priority the own domain
// goes ahead of the foreign one.
TEST(TransmissionSchedulerTest, DrainsMostUrgentThenOwnDomainFirst)
{
    std::vector<std::string> order;
    Completer<void> pace;
    // The first step waits on the pace, so all three are queued before any runs.
    TransmissionScheduler scheduler(327'680, 65'536, [future = pace.future()]() -> QCoro::Task<> {
        co_await future;
    });
    const auto record = [&order](std::string name) {
        return [&order, name]() -> QCoro::Task<> {
            order.push_back(name);
            co_return;
        };
    };
    Pending own = start(scheduler, 10, Priority::message, record("own message"));
    Pending foreign = start(scheduler, 10, Priority::message, record("bitchat message"), Domain::bitchat);
    Pending control = start(scheduler, 10, Priority::control, record("control"));
    test::settle();
    EXPECT_TRUE(order.empty());
    pace.complete();
    // The foreign message is expected last, so waiting for it also covers the other two.
    test::run(foreign.result);
    EXPECT_EQ(order, (std::vector<std::string>{"control", "own message", "bitchat message"}));
}

TEST(TransmissionSchedulerTest, RepeatingStepsStayQueuedUntilDone)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    int runs = 0;
    bool admitted = false;
    // The step answers false on runs 1 and 2 and true on run 3, which is when the write leaves the
    // queue and the result completes.
    test::run(scheduler.schedule(
        100, [&admitted] { admitted = true; }, Priority::message,
        [&runs]() -> QCoro::Task<bool> { co_return ++runs == 3; }));
    EXPECT_TRUE(admitted);
    EXPECT_EQ(runs, 3);
}

TEST(TransmissionSchedulerTest, RetiringAScopeFailsItsQueuedAndWaitingWrites)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    Gate gate;
    // Copies of a scope share their state: the sends below receive copies, and retiring this one
    // fails them.
    TransmissionScope scope;
    Pending running = start(scheduler, 65'536, Priority::media, gate.step());
    std::vector<Pending> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(start(scheduler, 65'536, Priority::media, gate.step(), Domain::wendloper, scope));
    }
    // Media fits 5 x 65,536 less 4 frames here: one place only, so these wait.
    test::settle();
    EXPECT_EQ(scheduler.queuedCount(), 1);
    // Retiring twice must do no harm.
    scope.retire();
    scope.retire();
    test::settle();
    for (const Pending &p : queued) {
        EXPECT_EQ(p.error(), "Transmission purpose retired");
    }
    // A retired scope also refuses new writes, even a single byte that would have room.
    test::expectError<StateError>(
        [&] { test::run(scheduler.send(1, Priority::message, gate.step(), Domain::wendloper, scope)); },
        "Transmission purpose retired");
    gate.open.complete();
    // The running write has no scope, so the retirement does not touch it.
    test::run(running.result);
}

TEST(TransmissionSchedulerTest, RetiringFailsAQueuedWriteAndARunningOneOnlyCompletes)
{
    // Both small messages are admitted, but steps run one at a time, so the second stays queued
    // behind the held one.
    TransmissionScheduler scheduler(1'048'576, 65'536);
    Gate gate;
    TransmissionScope scope;
    Pending running = start(scheduler, 10, Priority::message, gate.step(), Domain::wendloper, scope);
    Pending queued = start(scheduler, 10, Priority::message, gate.step(), Domain::wendloper, scope);
    test::settle();
    EXPECT_EQ(scheduler.queuedCount(), 2);
    scope.retire();
    test::settle();
    // The sender learns of the retirement at once, although its step is still waiting at the gate.
    EXPECT_EQ(running.error(), "Transmission purpose retired");
    EXPECT_EQ(queued.error(), "Transmission purpose retired");
    // The running one leaves the queue only when its step returns.
    EXPECT_EQ(scheduler.queuedCount(), 1);
    gate.open.complete();
    test::settle();
    EXPECT_EQ(scheduler.queuedCount(), 0);
}

TEST(TransmissionSchedulerTest, CloseFailsQueuedAndWaitingWrites)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    Gate gate;
    Pending first = start(scheduler, 65'536, Priority::media, gate.step());
    // With room for five frames and four kept free, one media write fits, so this one waits for
    // admission.
    Pending waiting = start(scheduler, 65'536, Priority::media, gate.step());
    test::settle();
    scheduler.close();
    // The first close decides the reason; the error given to a second one must not replace it.
    scheduler.close(std::make_exception_ptr(StateError(QStringLiteral("ignored"))));
    test::settle();
    EXPECT_EQ(first.error(), "Transmission link closed");
    EXPECT_EQ(waiting.error(), "Transmission link closed");
    test::expectError<StateError>([&] { test::run(scheduler.send(1, Priority::message, gate.step())); },
                                  "Transmission link closed");
    // After closing, trySend throws from the call itself, whereas send delivers the same error
    // through its task.
    test::expectError<StateError>([&] { scheduler.trySend(1, Priority::message, std::nullopt, gate.step()); },
                                  "Transmission link closed");
    // A running step is not interrupted; it ends on its own.
    gate.open.complete();
    test::settle();
}

TEST(TransmissionSchedulerTest, FailingPacingClosesTheScheduler)
{
    TransmissionScheduler scheduler(327'680, 65'536, []() -> QCoro::Task<> {
        throw StateError(QStringLiteral("Link lost"));
        // Never reached, but it makes the lambda a coroutine, so the exception travels in the task
        // instead of being thrown from the call.
        co_return;
    });
    Pending p = start(scheduler, 10, Priority::message, []() -> QCoro::Task<> { co_return; });
    test::settle();
    // The queued write gets the pacing's own error, not the general message for a closed link.
    EXPECT_EQ(p.error(), "Link lost");
    EXPECT_TRUE(scheduler.isClosed());
}

// The quick check is asked first, and the pacing is awaited when it answers false.
TEST(TransmissionSchedulerTest, PacingRunsOnlyWhenTheQuickCheckHoldsTheStep)
{
    bool clear = true;
    int paced = 0;
    Completer<void> release;
    TransmissionScheduler scheduler(
        327'680, 65'536,
        [&]() -> QCoro::Task<> {
            ++paced;
            co_await release.future();
        },
        [&] { return clear; });
    int ran = 0;
    const auto step = [&]() -> QCoro::Task<> {
        ++ran;
        co_return;
    };
    test::run(share(scheduler.send(10, Priority::message, step)));
    EXPECT_EQ(paced, 0);
    EXPECT_EQ(ran, 1);

    clear = false;
    Pending held = start(scheduler, 10, Priority::message, step);
    test::settle();
    EXPECT_EQ(paced, 1);
    EXPECT_EQ(ran, 1) << "the step waits for the pacing";
    // The check still answers false, so finished pacing is enough by itself to let the step run.
    release.complete();
    test::settle();
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(held.settled());
    EXPECT_EQ(held.error(), QString());

    // A failing check closes the scheduler as failing pacing does.
    TransmissionScheduler failing(
        327'680, 65'536, []() -> QCoro::Task<> { co_return; },
        []() -> bool { throw StateError(QStringLiteral("Link lost")); });
    Pending lost = start(failing, 10, Priority::message, step);
    test::settle();
    EXPECT_EQ(lost.error(), "Link lost");
    EXPECT_TRUE(failing.isClosed());
}

TEST(TransmissionSchedulerTest, TrySendNeverWaits)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    Gate gate;
    // A Bitchat message reserves 3 places and frames: 2 fit in 327,680 bytes.
    auto first = scheduler.trySend(65'536, Priority::message, std::nullopt, gate.step());
    auto second = scheduler.trySend(65'536, Priority::message, std::nullopt, gate.step());
    ASSERT_TRUE(first && second);
    // Five frames less the three reserved leave two places. The third attempt gets an empty result
    // at once instead of waiting.
    EXPECT_FALSE(scheduler.trySend(65'536, Priority::message, std::nullopt, gate.step()).has_value());
    EXPECT_EQ(scheduler.queuedCount(), 2);
    gate.open.complete();
    // Once the second write is done, both places are free for the repeating form.
    test::run(*second);

    // The repeating form is admitted by the same rule and runs its step until it answers true.
    int runs = 0;
    const TransmissionScheduler::RepeatingStep twice = [&]() -> QCoro::Task<bool> { co_return ++runs == 2; };
    Gate again;
    auto held = scheduler.trySend(65'536, Priority::message, std::nullopt, again.step());
    auto repeated = scheduler.trySchedule(65'536, Priority::message, std::nullopt, twice);
    ASSERT_TRUE(held && repeated);
    // One held and one repeating write fill the two places. The refused call uses the same
    // counter, so a final count of 2 also shows that its step never ran.
    EXPECT_FALSE(scheduler.trySchedule(65'536, Priority::message, std::nullopt, twice).has_value());
    again.open.complete();
    test::run(*repeated);
    EXPECT_EQ(runs, 2);
}

// A failing step affects its own sender alone, unlike failing pacing, which closes the scheduler.
TEST(TransmissionSchedulerTest, StepFailureReachesTheSender)
{
    TransmissionScheduler scheduler(327'680, 65'536);
    test::expectError<StateError>(
        [&] {
            test::run(scheduler.send(5, Priority::message, []() -> QCoro::Task<> {
                throw StateError(QStringLiteral("Write failed"));
                co_return;
            }));
        },
        "Write failed");
    // The next write still goes out.
    bool ran = false;
    test::run(scheduler.send(5, Priority::message, [&ran]() -> QCoro::Task<> {
        ran = true;
        co_return;
    }));
    EXPECT_TRUE(ran);
}

TEST(TransmissionPriorityTest, EnvelopePriorities)
{
    // An outer type of file decides before the payload is considered, so its sos flag does not
    // raise it. For text, the form of a field matters: sosUpdate as an object is an emergency but
    // as true is an ordinary message, and express counts as control for 1 but not for 2. A payload
    // that is a plain string falls back to message.
    const std::vector<std::pair<const char *, Priority>> cases = {
        {R"({"type":"ack","payload":{}})", Priority::control},
        {R"({"type":"ping"})", Priority::control},
        {R"({"type":"pong"})", Priority::control},
        {R"({"type":"file","payload":{"sos":true}})", Priority::media},
        {R"({"type":"text","payload":"plain"})", Priority::message},
        {R"({"type":"text","payload":{"messageType":"file"}})", Priority::media},
        {R"({"type":"text","payload":{"sos":true}})", Priority::emergency},
        {R"({"type":"text","payload":{"sosUpdate":{}}})", Priority::emergency},
        {R"({"type":"text","payload":{"sosUpdate":true}})", Priority::message},
        {R"({"type":"text","payload":{"safety":true}})", Priority::control},
        {R"({"type":"text","payload":{"express":1}})", Priority::control},
        {R"({"type":"text","payload":{"express":2}})", Priority::message},
        {R"({"type":"text","payload":{"arrival":{}}})", Priority::control},
        {R"({"type":"text","payload":{"text":"hi"}})", Priority::message},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(int(applicationTransmissionPriority(json::parse(text))), int(expected)) << text;
    }
}

} // namespace

// The action service over the scripted native side and a manual clock.
#include "service/notifications/notification_action_service.h"
#include "testing/scripted_notification_channel.h"

#include "core/errors.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;
using wendl::test::run;
using wendl::test::settle;

namespace {

const QString kOwner = QStringLiteral("owner-1");

Json gesture(const std::string &token, std::int64_t issuedAtMillis, const std::string &owner = "owner-1")
{
    // The context is written by the real class, so the JSON has the form that parse() reads back.
    // One number serves as issue time and gesture time, so a test sets a gesture's age with a
    // single argument.
    NotificationActionContext::Fields f;
    f.scope = NotificationScope::contact;
    f.owner = QString::fromStdString(owner);
    f.target = QStringLiteral("device-1");
    f.reference = QStringLiteral("message-1");
    f.issuedAt = wendl::Timestamp::fromMillis(issuedAtMillis);
    f.targetFingerprint = QStringLiteral("fingerprint");
    return Json{{"token", token},
                {"kind", "read"},
                {"input", ""},
                {"gestureAt", issuedAtMillis},
                {"context", NotificationActionContext(std::move(f)).toJson()}};
}

std::string token(char c)
{
    // 24 characters is long enough for a token to be accepted, and one repeated letter keeps the
    // tokens easy to tell apart.
    return std::string(24, c);
}

// Wires the service to a scripted channel, a manual clock and callbacks that read this object's
// fields, so a test changes allowed, owner or failure and the next call sees it. Gestures added to
// the channel come out as tokens in executed and as acknowledgements on the channel.
struct ServiceFixture {
    explicit ServiceFixture(bool native = true)
    {
        // Without a native side channel stays null and the bridge is built over nothing, as on the
        // desktop. feedback() mustn't be used then, because it reads channel.
        if (native) {
            channel = std::make_shared<ScriptedNotificationChannel>();
        }
        bridge = std::make_shared<PlatformNotificationActionBridge>(channel);
        service = std::make_unique<NotificationActionService>(NotificationActionService::Collaborators{
            bridge, [this] { return allowed; }, [this] { return owner; }, [this] { return clock.now(); },
            [this](NotificationCommand command) -> QCoro::Task<NotificationActionOutcome> {
                // Noted before the failure is thrown, so executed lists attempts and not
                // successes.
                executed << command.token();
                if (failure) {
                    // The exchange clears failure as it throws, so one execution fails and the
                    // next one succeeds.
                    std::rethrow_exception(std::exchange(failure, nullptr));
                }
                co_return NotificationActionOutcome::saved;
            },
            [](NotificationActionOutcome outcome) {
                // Outcomes other than saved share one text, so a test reads "refused" for all of
                // them.
                return outcome == NotificationActionOutcome::saved ? QStringLiteral("saved") : QStringLiteral("refused");
            },
            [this](std::exception_ptr error) { reports << notificationErrorType(error); },
            clock});
    }
    // The callbacks use the fields below, so the service is closed while they still exist.
    ~ServiceFixture() { run(service->onClose()); }

    void start()
    {
        // Gestures added before start() are picked up by the first round. The final settle() lets
        // work finish that was queued after the start itself was done.
        service->onInit();
        run(service->started());
        settle();
    }
    std::int64_t nowMillis() const { return clock.now().millis(); }
    std::vector<QString> feedback(const QString &method) const
    {
        std::vector<QString> texts;
        for (const Json &call : channel->calls(method)) {
            // A call without feedback gives an empty text, so the list keeps the same length and
            // order as the calls.
            texts.push_back(QString::fromStdString(call.value("feedback", std::string())));
        }
        return texts;
    }

    // The clock is declared first and the service last, so the service is destroyed before the
    // things it refers to.
    wendl::ManualTimeSource clock;
    std::shared_ptr<ScriptedNotificationChannel> channel;
    std::shared_ptr<PlatformNotificationActionBridge> bridge;
    bool allowed = true;
    QString owner = kOwner;
    std::exception_ptr failure;
    QStringList executed;
    QStringList reports;
    std::unique_ptr<NotificationActionService> service;
};

} // namespace

TEST(NotificationActionService, TheDesktopBridgeAnswersEmptyAndExecutesNothing)
{
    ServiceFixture f(false);
    f.start();
    f.clock.advance(std::chrono::seconds(90));
    settle();
    EXPECT_TRUE(f.executed.isEmpty());
    // With no native side the bridge answers false, an empty list or no value and doesn't throw,
    // so the service can run the same way on the desktop.
    EXPECT_FALSE(f.bridge->supported());
    EXPECT_FALSE(run(f.bridge->post(Json{{"id", 1}})));
    EXPECT_TRUE(run(f.bridge->pending(f.clock.now())).empty());
    EXPECT_EQ(run(f.bridge->takeOpen()), std::nullopt);
}

TEST(NotificationActionService, ConfiguresTheOwnerAndAcknowledgesEachGestureOnce)
{
    ServiceFixture f;
    f.channel->addGesture(gesture(token('a'), f.nowMillis() - 1000));
    f.start();
    ASSERT_EQ(f.channel->calls(QStringLiteral("configure")).size(), 1u);
    EXPECT_EQ(f.channel->calls(QStringLiteral("configure"))[0], (Json{{"owner", "owner-1"}}));
    EXPECT_EQ(f.executed, QStringList{QString::fromStdString(token('a'))});
    EXPECT_EQ(f.channel->acknowledged(QStringLiteral("complete")), QStringList{QString::fromStdString(token('a'))});
    EXPECT_EQ(f.feedback(QStringLiteral("complete")), std::vector<QString>{QStringLiteral("saved")});
    // The gesture has been acknowledged, so another signal must find nothing left to execute.
    f.channel->notifyPending();
    settle();
    EXPECT_EQ(f.executed.size(), 1);
}

TEST(NotificationActionService, AGestureADayOldIsRefusedWithoutExecutingAndOneOfAnotherOwnerWaits)
{
    ServiceFixture f;
    const std::int64_t day = 24LL * 3600 * 1000;
    // The four gestures sit on the edges of what may run: a is exactly a day old and refused, b is
    // 1 ms younger and runs, c comes from 1 ms in the future and is refused, d is fresh but
    // belongs to another owner.
    f.channel->addGesture(gesture(token('a'), f.nowMillis() - day));
    f.channel->addGesture(gesture(token('b'), f.nowMillis() - day + 1));
    f.channel->addGesture(gesture(token('c'), f.nowMillis() + 1));
    f.channel->addGesture(gesture(token('d'), f.nowMillis(), "owner-2"));
    f.start();
    EXPECT_EQ(f.executed, QStringList{QString::fromStdString(token('b'))});
    // A refused gesture is acknowledged as complete too, since trying it later wouldn't help. The
    // one of the other owner gets no answer at all, so it stays for that owner.
    EXPECT_EQ(f.channel->acknowledged(QStringLiteral("complete")),
              (QStringList{QString::fromStdString(token('a')), QString::fromStdString(token('b')),
                           QString::fromStdString(token('c'))}));
    EXPECT_EQ(f.feedback(QStringLiteral("complete")),
              (std::vector<QString>{QStringLiteral("refused"), QStringLiteral("saved"), QStringLiteral("refused")}));
    EXPECT_TRUE(f.channel->acknowledged(QStringLiteral("deferred")).isEmpty());
}

TEST(NotificationActionService, AnExecutionThatThrowsIsDeferredWithTheRefusedTextAndReported)
{
    ServiceFixture f;
    // Hits the first execution alone. The second gesture still completes, which shows that one
    // failure doesn't end the round.
    f.failure = std::make_exception_ptr(wendl::StateError("Group storage unavailable"));
    f.channel->addGesture(gesture(token('a'), f.nowMillis()));
    f.channel->addGesture(gesture(token('b'), f.nowMillis()));
    f.start();
    EXPECT_EQ(f.channel->acknowledged(QStringLiteral("deferred")), QStringList{QString::fromStdString(token('a'))});
    EXPECT_EQ(f.feedback(QStringLiteral("deferred")), std::vector<QString>{QStringLiteral("refused")});
    EXPECT_EQ(f.channel->acknowledged(QStringLiteral("complete")), QStringList{QString::fromStdString(token('b'))});
    EXPECT_EQ(f.reports, QStringList{QStringLiteral("StateError")});

    // A failing acknowledgement is deferred too.
    f.channel->addGesture(gesture(token('c'), f.nowMillis()));
    // Here the execution itself succeeds and the answer to the native side fails, a later point of
    // failure than above.
    f.channel->failNextComplete(std::make_exception_ptr(wendl::StateError("native side gone")));
    f.channel->notifyPending();
    settle();
    // The list already holds the first gesture's token, so its last entry is what counts.
    EXPECT_EQ(f.channel->acknowledged(QStringLiteral("deferred")).last(), QString::fromStdString(token('c')));
}

TEST(NotificationActionService, NothingIsConsumedWhileCommunicationIsNotAllowedOrAfterTheOwnerChanged)
{
    ServiceFixture f;
    f.allowed = false;
    f.channel->addGesture(gesture(token('a'), f.nowMillis()));
    f.start();
    // With the gate shut the native side isn't even asked what is pending.
    EXPECT_EQ(f.channel->pendingCalls(), 0);
    f.allowed = true;
    // The gate is open from here on, so the changed owner is all that keeps the gesture from
    // running.
    f.owner = QStringLiteral("owner-2");
    f.channel->notifyPending();
    settle();
    EXPECT_TRUE(f.executed.isEmpty());
    EXPECT_TRUE(f.channel->acknowledged(QStringLiteral("complete")).isEmpty());
}

TEST(NotificationActionService, TicksAndChangesDuringARoundGiveOneMoreRoundNeverTwoAtOnce)
{
    ServiceFixture f;
    f.start();
    ASSERT_EQ(f.channel->pendingCalls(), 1);
    // The next round will hang in its request for pending gestures, which keeps it running while
    // more triggers arrive.
    f.channel->holdPending();
    f.clock.advance(NotificationActionService::kDrainInterval);
    settle();
    EXPECT_EQ(f.channel->pendingCalls(), 2);
    // Two signals and a tick come in during the held round. The count stays at 2, so none of them
    // starts a second round beside it.
    f.channel->notifyPending();
    f.channel->notifyPending();
    f.clock.advance(NotificationActionService::kDrainInterval);
    settle();
    EXPECT_EQ(f.channel->pendingCalls(), 2);
    // Issued before the held round read the clock.
    f.channel->addGesture(gesture(token('a'), f.nowMillis() - 60'000));
    f.channel->releasePending();
    settle();
    // Three triggers became one more round: 2 held, 3 for the follow-up.
    EXPECT_EQ(f.channel->pendingCalls(), 3);
    // Two rounds had the chance to take this gesture, yet it runs once.
    EXPECT_EQ(f.executed.size(), 1);
    f.clock.advance(NotificationActionService::kDrainInterval);
    settle();
    // One tick gives one round again, so no trigger was left over from before.
    EXPECT_EQ(f.channel->pendingCalls(), 4);
}

TEST(NotificationActionService, AnErasureMakesTheStampsOfItsScopeStaleAndPurgesAroundItsAction)
{
    ServiceFixture f;
    f.start();
    NotificationActionService &s = *f.service;
    // Two targets of one scope, and a group stamp with the same target text as the first, so the
    // test can tell whether an erasure goes by scope and target together.
    const NotificationStamp a = s.capture(NotificationScope::contact, QStringLiteral("device-a"), QStringLiteral("m1"));
    const NotificationStamp b = s.capture(NotificationScope::contact, QStringLiteral("device-b"), QStringLiteral("m2"));
    const NotificationStamp g = s.capture(NotificationScope::group, QStringLiteral("device-a"), QStringLiteral("p1"));
    EXPECT_TRUE(s.mayPublish(a));

    bool publishableDuring = true;
    run(s.duringHistoryErasure(
        [&]() -> QCoro::Task<> {
            // While the action runs even the stamp of another target may not be published;
            // afterwards it may be again.
            publishableDuring = s.mayPublish(b);
            co_return;
        },
        NotificationScope::contact, QStringLiteral("device-a"), std::nullopt));
    EXPECT_FALSE(publishableDuring);
    EXPECT_FALSE(s.mayPublish(a));
    EXPECT_TRUE(s.mayPublish(b));
    EXPECT_TRUE(s.mayPublish(g));
    // A single erasure sends this same purge twice.
    const Json purge{{"scope", "contact"}, {"target", "device-a"}, {"reference", nullptr}};
    EXPECT_EQ(f.channel->calls(QStringLiteral("purge")), (std::vector<Json>{purge, purge}));

    // One message or all history: every stamp.
    run(s.duringHistoryErasure([]() -> QCoro::Task<> { co_return; }, std::nullopt, std::nullopt,
                               QStringLiteral("m2")));
    // An erasure with no scope or target can't be tied to some stamps, so those of other messages
    // go stale with it: g was taken for p1, not m2.
    EXPECT_FALSE(s.mayPublish(b));
    EXPECT_FALSE(s.mayPublish(g));
    // Staleness belongs to the stamp and not to the target: one captured after the erasures is
    // good, even for a device whose history was erased.
    EXPECT_TRUE(s.mayPublish(s.capture(NotificationScope::contact, QStringLiteral("device-a"), QString())));
    EXPECT_EQ(f.channel->calls(QStringLiteral("purge")).back(),
              (Json{{"scope", nullptr}, {"target", nullptr}, {"reference", "m2"}}));
}

TEST(NotificationActionService, TheThousandAndFirstTargetStartsANewGeneration)
{
    ServiceFixture f;
    f.start();
    NotificationActionService &s = *f.service;
    // Its scope and target are never erased below, so it can go stale only through a change that
    // affects every stamp.
    const NotificationStamp untouched = s.capture(NotificationScope::group, QStringLiteral("kept"), QString());
    auto erase = [&](int i) {
        run(s.duringHistoryErasure([]() -> QCoro::Task<> { co_return; }, NotificationScope::contact,
                                   QStringLiteral("device-%1").arg(i), std::nullopt));
    };
    // Targets 0 to 999 are a thousand different ones, and up to there each erasure leaves
    // unrelated stamps alone. The next target is one too many, and all older stamps lose their
    // validity together.
    for (int i = 0; i < 1000; ++i) {
        erase(i);
    }
    EXPECT_TRUE(s.mayPublish(untouched));
    erase(1000);
    EXPECT_FALSE(s.mayPublish(untouched));
    // The new generation doesn't block targets erased in the old one; a fresh stamp is enough.
    EXPECT_TRUE(s.mayPublish(s.capture(NotificationScope::contact, QStringLiteral("device-1"), QString())));
}

TEST(NotificationActionService, AGestureReportedDuringAnErasureRunsAfterItAndAFailedErasureStillReleases)
{
    ServiceFixture f;
    f.start();
    NotificationActionService &s = *f.service;
    f.channel->addGesture(gesture(token('a'), f.nowMillis()));
    // Starts at -1, so an action that never ran can't pass for one that saw 0 executions.
    int executedDuring = -1;
    run(s.duringHistoryErasure(
        [&]() -> QCoro::Task<> {
            // Signal and tick both arrive inside the erasure, and settle() gives a round every
            // chance to start, so the 0 means it was held back.
            f.channel->notifyPending();
            f.clock.advance(NotificationActionService::kDrainInterval);
            settle();
            executedDuring = int(f.executed.size());
            co_return;
        },
        std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(executedDuring, 0);
    // The round follows the erasure and isn't part of it, so it needs its own turn to run.
    settle();
    EXPECT_EQ(f.executed.size(), 1);

    // No signal and no tick follows for this gesture; the end of the failed erasure is what lets
    // it run.
    f.channel->addGesture(gesture(token('b'), f.nowMillis()));
    EXPECT_THROW(run(s.duringHistoryErasure(
                     []() -> QCoro::Task<> {
                         // The co_return after this makes the lambda a coroutine, so the error
                         // reaches the service through the awaited task. The service has to
                         // release its hold and still pass the error on to the caller.
                         wendl::raise<wendl::StateError>("Erasure failed");
                         co_return;
                     },
                     NotificationScope::contact, QStringLiteral("device-1"), std::nullopt)),
                 wendl::StateError);
    settle();
    EXPECT_EQ(f.executed.size(), 2);
}

TEST(NotificationActionService, AnErasureWaitsForTheRunningRound)
{
    ServiceFixture f;
    f.start();
    NotificationActionService &s = *f.service;
    // The round started by the signal below hangs with its gesture not yet read.
    f.channel->holdPending();
    f.channel->addGesture(gesture(token('a'), f.nowMillis()));
    f.channel->notifyPending();
    settle();
    bool erased = false;
    // Started without waiting for it: run() would not return here, as the erasure can't go on
    // until the round is released.
    const wendl::Future<void> erasing = wendl::share(s.duringHistoryErasure(
        [&]() -> QCoro::Task<> {
            erased = true;
            co_return;
        },
        std::nullopt, std::nullopt, std::nullopt));
    settle();
    EXPECT_FALSE(erased);
    // The wait comes before the first purge, so nothing is removed while a gesture may still be in
    // use.
    EXPECT_TRUE(f.channel->calls(QStringLiteral("purge")).empty());
    f.channel->releasePending();
    run(erasing);
    EXPECT_TRUE(erased);
    // The held round finished its gesture; the erasure waited for it and didn't drop it.
    EXPECT_EQ(f.executed.size(), 1);
}

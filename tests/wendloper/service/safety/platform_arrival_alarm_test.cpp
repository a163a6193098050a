// The arrival alarm on the manual clock (desktop timers) and over an in-process method channel
// answered by a scripted native side.
#include "service/safety/platform_arrival_alarm.h"

#include "platform/platform_channels.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <deque>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// What one scripted call of the notify callback does: show the alert, report that nothing was
// shown, or fail with an error.
enum class Outcome { shown, notShown, fails };

// Drives the alarm without waiting: the manual clock fires its timers, and the callbacks record
// what the alarm asks for. The outcomes are used up in order, one for each notification, and an
// empty script means that the alert is shown.
struct AlarmTest : ::testing::Test {
    wendl::ManualTimeSource time;
    // How far the protocol clock runs behind the timers' clock.
    wendl::Micros lag{0};
    std::deque<Outcome> outcomes;
    std::vector<wendl::Micros> attempts;
    int shown = 0;
    int withdrawn = 0;
    // Initialised from the clock above, so it has to be declared after it.
    wendl::Timestamp start = time.now();

    ArrivalAlarmCallbacks callbacks()
    {
        ArrivalAlarmCallbacks c;
        c.body = [] { return QStringLiteral("body"); };
        c.channelDescription = [] { return QStringLiteral("description"); };
        c.channelName = [] { return QStringLiteral("channel"); };
        // The alarm sees two clocks, the manual one for its timers and this one for the protocol.
        // They agree until a test sets a lag.
        c.clock = [this] { return time.now().plusMicros(-lag.count()); };
        c.notify = [this](std::optional<QVariantMap>) -> QCoro::Task<bool> {
            // Recorded before the outcome is known, so failed attempts count too, and measured on
            // the timers' clock, without the lag.
            attempts.push_back(wendl::Micros(time.now().micros() - start.micros()));
            const Outcome outcome = outcomes.empty() ? Outcome::shown : outcomes.front();
            if (!outcomes.empty()) {
                outcomes.pop_front();
            }
            if (outcome == Outcome::fails) {
                throw wendl::StateError(QStringLiteral("notification service gone"));
            }
            shown += outcome == Outcome::shown ? 1 : 0;
            co_return outcome == Outcome::shown;
        };
        c.owner = [] { return QStringLiteral("owner-id"); };
        c.title = [] { return QStringLiteral("title"); };
        c.withdraw = [this]() -> QCoro::Task<> {
            ++withdrawn;
            co_return;
        };
        return c;
    }

    // Comes after everything its callbacks use, so it is built last and destroyed first.
    PlatformArrivalAlarm alarm{callbacks(), time};

    void schedule(const QString &key, std::int64_t revision, wendl::Micros delay)
    {
        run(alarm.schedule(key, revision, delay));
    }
    void advance(wendl::Micros by)
    {
        time.advance(by);
        // Moving the clock only makes the timers due; the coroutines they start still have to run
        // before a test can look at the results.
        wendl::test::settle();
    }
};

} // namespace

TEST_F(AlarmTest, SameRevisionKeepsItsFirstMomentAndFiresOnce)
{
    schedule(QStringLiteral("k"), 3, 100s);
    advance(50s);
    // Ignored, because key and revision are already known: 50 of the first 100 seconds are left,
    // not 500. Scheduling the same revision repeatedly therefore cannot push the alarm back.
    schedule(QStringLiteral("k"), 3, 500s);
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("k"), 3)), wendl::Micros(50s));
    advance(50s);
    EXPECT_EQ(attempts, (std::vector<wendl::Micros>{100s}));
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("k"), 3)), wendl::Micros(0)) << "a spent alarm stays";
    // The key exists, but an older revision has no alarm of its own.
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("k"), 2)), std::nullopt);
    schedule(QStringLiteral("k"), 3, 10s);
    advance(1h);
    EXPECT_EQ(shown, 1) << "a fired revision does not fire again";
}

TEST_F(AlarmTest, NewRevisionStopsTheOldTimerAndRunsFromNow)
{
    schedule(QStringLiteral("k"), 3, 100s);
    advance(50s);
    schedule(QStringLiteral("k"), 4, 100s);
    // This passes the old moment: 50 plus 60 is 110 seconds, and revision 3 would have fired at
    // 100. Revision 4 counts from its own call, at 50, and fires at 150.
    advance(60s);
    EXPECT_TRUE(attempts.empty());
    advance(40s);
    EXPECT_EQ(attempts, (std::vector<wendl::Micros>{150s}));
}

TEST_F(AlarmTest, ZeroDelayFiresAtTheNextTurn)
{
    schedule(QStringLiteral("k"), 1, 0s);
    // Not even a zero delay notifies inside schedule(), so a caller does not meet its own callback
    // before the call returns.
    EXPECT_TRUE(attempts.empty());
    advance(0s);
    EXPECT_EQ(shown, 1);
}

TEST_F(AlarmTest, FailedOrUnshownNotificationsRetryEveryThirtySeconds)
{
    const struct {
        const char *name;
        std::deque<Outcome> script;
    } cases[] = {
        {"notify fails twice", {Outcome::fails, Outcome::fails, Outcome::shown}},
        {"nothing shown twice", {Outcome::notShown, Outcome::notShown, Outcome::shown}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one alarm, so the records are reset and the times count from the new
        // start. The key differs as well, because a revision that has already fired would stay
        // silent.
        attempts.clear();
        shown = 0;
        outcomes = c.script;
        start = time.now();
        const QString key = QString::fromLatin1(c.name);
        schedule(key, 1, 10s);
        // Attempts come at 10, 40 and 70 seconds. The remaining minutes show that a shown alert
        // ends the retries.
        advance(10min);
        EXPECT_EQ(attempts, (std::vector<wendl::Micros>{10s, 40s, 70s}));
        EXPECT_EQ(shown, 1);
    }
}

TEST_F(AlarmTest, TimerAheadOfTheProtocolClockIsArmedAgain)
{
    schedule(QStringLiteral("k"), 1, 100s);
    // Set after scheduling, so the moment was fixed while both clocks agreed.
    lag = 20s;
    advance(100s);
    // The timer is due at 100 seconds but the protocol clock has reached only 80. The alarm waits
    // for the missing 20 and fires at 120, when that clock shows 100.
    EXPECT_TRUE(attempts.empty());
    advance(20s);
    EXPECT_EQ(attempts, (std::vector<wendl::Micros>{120s}));
}

TEST_F(AlarmTest, CapacityBoundsNewKeysButNotNewRevisions)
{
    for (std::size_t i = 0; i < PlatformArrivalAlarm::kMaxLocalAlarms; ++i) {
        schedule(QString::number(i), 1, 1h);
    }
    // A key too many is an error for the caller; no existing alarm is dropped to make room.
    expectError<wendl::StateError>([&] { schedule(QStringLiteral("one more"), 1, 1h); },
                                   QStringLiteral("Arrival notification capacity reached"));
    // This key already has a place, so its new revision replaces the old one and the total stays
    // at the limit.
    schedule(QStringLiteral("7"), 2, 1h);
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("7"), 2)), wendl::Micros(1h));
    EXPECT_EQ(alarm.localAlarms(), PlatformArrivalAlarm::kMaxLocalAlarms);
}

TEST_F(AlarmTest, CancelReconcileAndDisposeStopAlarms)
{
    schedule(QStringLiteral("a"), 1, 10s);
    schedule(QStringLiteral("b"), 1, 10s);
    schedule(QStringLiteral("c"), 1, 10s);
    run(alarm.cancel(QStringLiteral("a")));
    // Keeps the named key and drops the others, here "c"; "a" was already cancelled.
    run(alarm.reconcileJourneys(QStringLiteral("owner-id"), QStringLiteral("b")));
    EXPECT_EQ(alarm.localAlarms(), 1u);
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("b"), 1)), wendl::Micros(10s));
    alarm.dispose();
    EXPECT_EQ(run(alarm.remaining(QStringLiteral("b"), 1)), std::nullopt);
    // After dispose() a schedule is accepted without an error and without effect.
    schedule(QStringLiteral("d"), 1, 0s);
    advance(1h);
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(alarm.localAlarms(), 0u);
}

TEST_F(AlarmTest, CancelDuringTheNotificationLeavesNoRetry)
{
    outcomes = {Outcome::fails};
    schedule(QStringLiteral("k"), 1, 10s);
    advance(10s);
    // The attempt has failed and a retry is due at 40 seconds. Cancelling has to stop that retry
    // too, not only an alarm that has yet to fire.
    ASSERT_EQ(attempts.size(), 1u);
    run(alarm.cancel(QStringLiteral("k")));
    advance(10min);
    EXPECT_EQ(attempts.size(), 1u);
}

// A shown alert stays on the desktop after it fired: it goes when its trip ends or changes.
TEST_F(AlarmTest, CancelOrANewRevisionWithdrawsTheAlertShownLastOnly)
{
    schedule(QStringLiteral("a"), 1, 10s);
    schedule(QStringLiteral("b"), 1, 20s);
    // Cancelled before its moment, so there is no alert to take away.
    run(alarm.cancel(QStringLiteral("b")));
    EXPECT_EQ(withdrawn, 0) << "nothing was shown";
    advance(10s);
    ASSERT_EQ(shown, 1);
    schedule(QStringLiteral("a"), 1, 10s);
    EXPECT_EQ(withdrawn, 0) << "the same revision keeps its alert";
    // The alert on screen belongs to revision 1, which no longer holds, so it goes at once and not
    // when revision 2 fires.
    schedule(QStringLiteral("a"), 2, 10s);
    EXPECT_EQ(withdrawn, 1);
    advance(10s);
    schedule(QStringLiteral("c"), 1, 0s);
    advance(0s);
    ASSERT_EQ(shown, 3);
    // There is one slot for alerts, and the alarm remembers who showed last. Withdrawing for "a"
    // now would remove the alert of "c".
    run(alarm.cancel(QStringLiteral("a")));
    EXPECT_EQ(withdrawn, 1) << "c's alert took the slot";
    run(alarm.cancel(QStringLiteral("c")));
    // The second cancel finds nothing left to withdraw, so the count rises by one for the pair.
    run(alarm.cancel(QStringLiteral("c")));
    EXPECT_EQ(withdrawn, 2);
}

TEST_F(AlarmTest, FailingPresentationIsRetriedLikeANotification)
{
    int presented = 0;
    ArrivalAlarmCallbacks c = callbacks();
    c.presentation = [&](const QString &, std::int64_t, wendl::Micros) -> std::optional<QVariantMap> {
        if (++presented == 1) {
            throw wendl::StateError(QStringLiteral("no presentation yet"));
        }
        return QVariantMap{{QStringLiteral("tag"), QStringLiteral("trip")}};
    };
    // A separate alarm, because the fixture's own was built without a presentation.
    PlatformArrivalAlarm trip(std::move(c), time);
    run(trip.schedule(QStringLiteral("trip"), 1, 5s));
    advance(5min);
    EXPECT_EQ(presented, 2);
    // The presentation is asked for first. At 5 seconds it throws, so notify is not reached and
    // leaves no entry; the retry 30 seconds later gets through, at 35.
    EXPECT_EQ(attempts, (std::vector<wendl::Micros>{35s}));
}

namespace {

// Runs the same callbacks over a method channel. The handler records each call and answers a
// schedule with one value and every other method with another, both of which a test can set.
struct ChannelAlarmTest : AlarmTest {
    platform::InProcessPlatformChannels channels;
    QVariant scheduleAnswer = true;
    QVariant remainingAnswer;
    QList<std::pair<QString, QVariantMap>> calls;
    // Takes the address of the channels, which must therefore be declared before it.
    PlatformArrivalAlarm native{callbacks(), time,
                                ArrivalAlarmPlatform{ArrivalAlarmPlatform::Kind::channel, &channels,
                                                     QString::fromLatin1(ArrivalAlarmPlatform::kAndroidChannel)}};

    ChannelAlarmTest()
    {
        channels.setNativeHandler(QString::fromLatin1(ArrivalAlarmPlatform::kAndroidChannel),
                                  [this](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
                                      calls.append({method, arguments.toMap()});
                                      co_return method == QLatin1String("arrivalSchedule") ? scheduleAnswer
                                                                                            : remainingAnswer;
                                  });
    }
};

} // namespace

TEST_F(ChannelAlarmTest, ScheduleSendsTheArgumentsWithMillisecondsRoundedUp)
{
    // 1500 microseconds become 2 milliseconds. Rounded down to 1, the alarm would come before its
    // time.
    run(native.schedule(QStringLiteral("k"), 7, 1500us));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].first, QStringLiteral("arrivalSchedule"));
    const QVariantMap &a = calls[0].second;
    EXPECT_EQ(a.value(QStringLiteral("remainingMs")).toLongLong(), 2);
    EXPECT_EQ(a.value(QStringLiteral("key")).toString(), QStringLiteral("k"));
    EXPECT_EQ(a.value(QStringLiteral("revision")).toLongLong(), 7);
    EXPECT_EQ(a.value(QStringLiteral("owner")).toString(), QStringLiteral("owner-id"));
    EXPECT_EQ(a.value(QStringLiteral("title")).toString(), QStringLiteral("title"));
    EXPECT_EQ(a.value(QStringLiteral("body")).toString(), QStringLiteral("body"));
    EXPECT_EQ(a.value(QStringLiteral("channelName")).toString(), QStringLiteral("channel"));
    EXPECT_EQ(a.value(QStringLiteral("channelDescription")).toString(), QStringLiteral("description"));
    // Without a presentation the key is still sent, with a null value, and is not left out.
    EXPECT_TRUE(a.contains(QStringLiteral("presentation")));
    EXPECT_TRUE(a.value(QStringLiteral("presentation")).isNull());
    EXPECT_EQ(native.localAlarms(), 0u) << "the native side keeps the alarm";
}

TEST_F(ChannelAlarmTest, AnythingButTrueFailsTheSchedule)
{
    // The text "true" and the number 1 would both convert to true, so these cases show that the
    // answer must be a real boolean.
    for (const QVariant &answer : {QVariant(false), QVariant(QStringLiteral("true")), QVariant(1), QVariant()}) {
        SCOPED_TRACE(answer.toString().toStdString());
        scheduleAnswer = answer;
        expectError<wendl::StateError>([&] { run(native.schedule(QStringLiteral("k"), 1, 1s)); },
                                       QStringLiteral("Arrival notifications are unavailable"));
    }
}

TEST_F(ChannelAlarmTest, RemainingReadsMillisecondsAndNullAsNone)
{
    remainingAnswer = QVariant();
    EXPECT_EQ(run(native.remaining(QStringLiteral("k"), 1)), std::nullopt);
    // The native side counts in milliseconds, so 1500 here is a second and a half. A null answer,
    // as above, means no alarm and not zero time left.
    remainingAnswer = QVariant::fromValue<qint64>(1500);
    EXPECT_EQ(run(native.remaining(QStringLiteral("k"), 1)), wendl::Micros(1500ms));
    EXPECT_EQ(calls.back().first, QStringLiteral("arrivalRemaining"));
    EXPECT_EQ(calls.back().second.value(QStringLiteral("revision")).toLongLong(), 1);
}

TEST_F(ChannelAlarmTest, CancelAndReconcileReachTheNativeSideUntilDisposed)
{
    run(native.cancel(QStringLiteral("k")));
    run(native.reconcileJourneys(QStringLiteral("owner-id"), std::nullopt));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].first, QStringLiteral("arrivalCancel"));
    EXPECT_EQ(calls[0].second.value(QStringLiteral("key")).toString(), QStringLiteral("k"));
    EXPECT_EQ(calls[1].first, QStringLiteral("journeyReconcile"));
    EXPECT_EQ(calls[1].second.value(QStringLiteral("owner")).toString(), QStringLiteral("owner-id"));
    // An absent key to keep is sent as an explicit null, and the call is still made.
    EXPECT_TRUE(calls[1].second.contains(QStringLiteral("keep")));
    EXPECT_TRUE(calls[1].second.value(QStringLiteral("keep")).isNull());
    native.dispose();
    run(native.cancel(QStringLiteral("k")));
    run(native.schedule(QStringLiteral("k"), 1, 1s));
    // Neither call after dispose() reaches the channel, and neither fails.
    EXPECT_EQ(calls.size(), 2);
}

TEST_F(ChannelAlarmTest, MissingNativeHandlerReachesTheCaller)
{
    channels.setNativeHandler(QString::fromLatin1(ArrivalAlarmPlatform::kAndroidChannel), {});
    // The channel's own error comes through unchanged, unlike a refused schedule, which is
    // reported as unavailable notifications.
    EXPECT_THROW(run(native.schedule(QStringLiteral("k"), 1, 1s)), platform::MissingChannelHandlerError);
}

TEST(ArrivalAlarmRealClock, ShortAlarmFires)
{
    wendl::RealTimeSource time;
    bool fired = false;
    QEventLoop loop;
    ArrivalAlarmCallbacks c;
    c.clock = [&time] { return time.now(); };
    c.notify = [&](std::optional<QVariantMap>) -> QCoro::Task<bool> {
        fired = true;
        loop.quit();
        co_return true;
    };
    PlatformArrivalAlarm alarm(std::move(c), time);
    // The delay has to outlast this call: quitting an event loop that is not yet running has no
    // effect.
    run(alarm.schedule(QStringLiteral("k"), 1, 200ms));
    // A generous limit: only a hang fails this.
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
    loop.exec();
    // The time limit also ends the loop, so only the flag tells whether the alarm did.
    EXPECT_TRUE(fired);
}

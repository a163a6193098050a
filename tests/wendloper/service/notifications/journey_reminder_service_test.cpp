// The own trip's reminder over the real arrival sender (a real SQLite file of a messaging pair) and
// its desktop alarm on the manual clock.
#include "service/notifications/journey_reminder_service.h"

#include "service/notifications/notification_action_bridge.h"
#include "service/safety/platform_arrival_alarm.h"
#include "testing/scripted_notification_channel.h"

#include "wendloper/service/safety/arrival_sender_fixture.h"

#include <QCoreApplication>

using namespace arrivaltest;

namespace {

const QString kOwner = QStringLiteral("owner-1");

// Runs the real service, alarm and bridge, and scripts just their surroundings. A trip made
// through the sender reaches the service, which arms or clears the alarm through reconcile()
// below; what comes out is seen in shown, withdrawn, reported and the calls noted by channel.
struct JourneyReminderTest : ArrivalSenderTest {
    std::shared_ptr<ScriptedNotificationChannel> channel = std::make_shared<ScriptedNotificationChannel>();
    std::shared_ptr<PlatformNotificationActionBridge> bridge =
        std::make_shared<PlatformNotificationActionBridge>(channel);
    std::shared_ptr<PlatformArrivalAlarm> alarm;
    std::shared_ptr<JourneyReminderService> reminder;
    QStringList reported;
    QStringList withdrawn;
    int shown = 0;
    // Makes reconcile() throw the alarm's capacity error before the alarm is touched, so nothing
    // gets armed.
    bool failSchedule = false;
    // While set, reconciling waits for it.
    std::optional<wendl::Completer<void>> hold;

    JourneyReminderTest()
    {
        // Has to come first: the service below is given the bare pointer held by sender.
        open();
        ArrivalAlarmCallbacks c;
        c.clock = [this] { return pair->time.now(); };
        c.notify = [this](std::optional<QVariantMap>) -> QCoro::Task<bool> {
            // Counts alarms that went off, not alarms that were armed.
            ++shown;
            co_return true;
        };
        alarm = std::make_shared<PlatformArrivalAlarm>(std::move(c), pair->time);
        JourneyReminderCollaborators j;
        j.alarm = alarm;
        // Read anew at each call, so a test can shut the gate by changing communication.
        j.enabled = [this] { return communication; };
        j.bridge = bridge;
        j.withdraw = [this](QString key) -> QCoro::Task<> {
            withdrawn.append(key);
            co_return;
        };
        j.report = [this](std::exception_ptr error) { reported.append(wendl::test::errorText(error)); };
        j.owner = [] { return kOwner; };
        j.reconcile = [this](QString owner, std::optional<QString> keep) { return reconcile(owner, keep); };
        j.sender = sender.get();
        j.clock = [this] { return pair->time.now(); };
        reminder = std::make_shared<JourneyReminderService>(std::move(j));
        reminder->onInit();
        // The first round runs here, so a test starts with a settled service and compares rounds()
        // with a value it reads itself.
        sync();
    }
    ~JourneyReminderTest() override
    {
        // Closing here, before the base class is torn down, matters because the service still
        // points to the sender. The null check covers a test that has reset reminder.
        if (reminder) {
            run(reminder->onClose());
        }
    }

    QCoro::Task<> reconcile(QString owner, std::optional<QString> keep)
    {
        if (hold) {
            // The future is taken out of hold before the wait, so a test may empty hold while a
            // round is suspended on it.
            const wendl::Future<void> waiting = hold->future();
            co_await waiting;
        }
        if (failSchedule) {
            wendl::raise<wendl::StateError>(PlatformArrivalAlarm::kCapacityReached);
        }
        co_await alarm->reconcileJourneys(std::move(owner), std::move(keep));
    }
    // Lets the reminder's effect and refresh catch up with the sender.
    void sync()
    {
        QCoreApplication::processEvents();
        run(wendl::toTask(reminder->refresh()));
    }
    QString tripId() const { return sender->current()->watch.update().id(); }
    std::int64_t revision() const { return sender->current()->watch.update().revision(); }
    // Asks for the trip's present key and revision, so the answer belongs to the trip as the
    // sender holds it now.
    std::optional<wendl::Micros> left() { return run(alarm->remaining(JourneyReminderService::key(kOwner, tripId()), revision())); }
    std::vector<Json> purges() const { return channel->calls(QStringLiteral("purge")); }
};

} // namespace

TEST(JourneyReminderKeyTest, IsTheDigestOfLabelOwnerAndCheckIn)
{
    // printf '%s' 'wendl/journey-reminder/v1owner-1:checkin00000000000000001' | sha256sum
    EXPECT_EQ(JourneyReminderService::key(kOwner, QStringLiteral("checkin00000000000000001")),
              QStringLiteral("d3eaf54a904e72a19f7b13e607593d20595cba33e7dc06d65246194ed1cb09a8"));
    // Ids that differ in their last digit alone still give different keys, so two trips of one
    // owner don't share a reminder.
    EXPECT_NE(JourneyReminderService::key(kOwner, QStringLiteral("checkin00000000000000002")),
              JourneyReminderService::key(kOwner, QStringLiteral("checkin00000000000000001")));
}

TEST_F(JourneyReminderTest, ArmsForTheDueTimeAndFollowsARevisionUnderTheSameKey)
{
    ASSERT_EQ(create({contactB()}, 30min), QString());
    sync();
    const QString key = JourneyReminderService::key(kOwner, tripId());
    EXPECT_EQ(reminder->currentKey(), key);
    EXPECT_EQ(left(), std::optional<wendl::Micros>(30min));

    pair->time.advance(10min);
    // 20 min left; 15 more gives 35 min, due at t + 45 min.
    ASSERT_EQ(failure(sender->extend(15min, tripText)), QString());
    sync();
    // The key is made of owner and trip id without the revision, so an extension keeps it, and the
    // one alarm is replaced instead of joined by a second.
    EXPECT_EQ(reminder->currentKey(), key);
    EXPECT_EQ(reminder->armedRevision(), revision());
    EXPECT_EQ(left(), std::optional<wendl::Micros>(35min));
    EXPECT_EQ(alarm->localAlarms(), 1u);

    // This step goes from minute 10 to minute 45 and so passes minute 30, the first due time. An
    // old alarm left behind would make shown 2.
    pair->time.advance(35min);
    EXPECT_EQ(shown, 1);
}

TEST_F(JourneyReminderTest, ConfirmingRemovesTheReminderAndPurgesItsActions)
{
    ASSERT_EQ(create({contactB()}, 30min), QString());
    sync();
    // Read before the trip is finished, because currentKey() is empty afterwards.
    const QString key = *reminder->currentKey();
    ASSERT_EQ(failure(sender->finish(wendl::ArrivalState::confirmed, tripText)), QString());
    sync();
    EXPECT_EQ(reminder->currentKey(), std::nullopt);
    EXPECT_EQ(alarm->localAlarms(), 0u);
    ASSERT_EQ(purges().size(), 1u);
    EXPECT_EQ(purges()[0], (Json{{"scope", "journey"}, {"target", str(key)}, {"reference", nullptr}}));
    // A reminder this process showed goes with it.
    EXPECT_EQ(withdrawn, QStringList{key});
    // Goes well past the 30 minutes, so an alarm that was left armed would show up in the count.
    pair->time.advance(1h);
    EXPECT_EQ(shown, 0);
}

TEST_F(JourneyReminderTest, FollowsReachabilityAndTheCommunicationGate)
{
    ASSERT_EQ(create({contactB()}, 30min), QString());
    sync();
    ASSERT_TRUE(reminder->currentKey());

    // The trip has a single contact; with that one blocked nobody can be reached, and the reminder
    // goes until the block is lifted.
    transport.blocked.insert(b.id);
    sync();
    EXPECT_EQ(reminder->currentKey(), std::nullopt);
    EXPECT_EQ(alarm->localAlarms(), 0u);
    transport.blocked.remove(b.id);
    sync();
    EXPECT_TRUE(reminder->currentKey());

    pair->time.advance(10min);
    communication = false;
    sync();
    EXPECT_EQ(alarm->localAlarms(), 0u);
    communication = true;
    sync();
    // The due time stands while the gate is shut: 30 minutes less the 10 that passed leaves 20,
    // not a fresh 30.
    EXPECT_EQ(left(), std::optional<wendl::Micros>(20min));
}

TEST_F(JourneyReminderTest, AFailingScheduleIsReportedAndTheNextRefreshSchedulesAgain)
{
    // Set before the trip exists, so that the very first attempt to arm it fails.
    failSchedule = true;
    ASSERT_EQ(create({contactB()}, 30min), QString());
    sync();
    ASSERT_FALSE(reported.isEmpty());
    // Checks the last report and not the number of them, as create() and sync() may lead to more
    // than one failed round.
    EXPECT_EQ(reported.back(), QStringLiteral("StateError: Arrival notification capacity reached"));
    EXPECT_EQ(alarm->localAlarms(), 0u);
    failSchedule = false;
    // Nothing about the trip has changed since the failure, so this shows that a failed attempt
    // isn't taken for an armed one.
    sync();
    EXPECT_EQ(left(), std::optional<wendl::Micros>(30min));
}

TEST_F(JourneyReminderTest, TwoRequestsDuringARefreshRunExactlyOneMoreRound)
{
    const int before = reminder->rounds();
    hold.emplace();
    const wendl::Future<void> first = reminder->refresh();
    EXPECT_FALSE(first.isReady());
    // Both calls arrive while the first round is held, so they are merged into one follow-up.
    reminder->refresh();
    reminder->refresh();
    // The copy completes the same future that the round waits for. hold is emptied before that, or
    // the follow-up round would wait on it too.
    wendl::Completer<void> release = *hold;
    hold.reset();
    release.complete();
    run(wendl::toTask(first));
    // One for the held round and one for the two merged requests; both have been counted by the
    // time the first future is done.
    EXPECT_EQ(reminder->rounds(), before + 2);
}

TEST_F(JourneyReminderTest, ATripRestoredAfterARestartIsArmedAgainAndFiresAtOnceWhenDue)
{
    ASSERT_EQ(create({contactB()}, 30min), QString());
    sync();
    // The service is closed and dropped before reopen(), since it holds a bare pointer to the
    // sender that is about to be replaced.
    run(reminder->onClose());
    reminder.reset();
    reopen();
    // One minute past the due time, before the new service exists, so the trip is already overdue
    // when it is found.
    pair->time.advance(31min);
    ArrivalAlarmCallbacks c;
    c.clock = [this] { return pair->time.now(); };
    c.notify = [this](std::optional<QVariantMap>) -> QCoro::Task<bool> {
        ++shown;
        co_return true;
    };
    // A new alarm knows nothing of what the old one had armed, as in a new process.
    alarm = std::make_shared<PlatformArrivalAlarm>(std::move(c), pair->time);
    JourneyReminderCollaborators j;
    j.alarm = alarm;
    j.enabled = [] { return true; };
    j.owner = [] { return kOwner; };
    j.reconcile = [this](QString owner, std::optional<QString> keep) {
        return alarm->reconcileJourneys(std::move(owner), std::move(keep));
    };
    j.sender = sender.get();
    j.clock = [this] { return pair->time.now(); };
    reminder = std::make_shared<JourneyReminderService>(std::move(j));
    reminder->onInit();
    sync();
    // Moves no time; it gives a timer that is already due its chance to run.
    pair->time.advance(0us);
    EXPECT_EQ(shown, 1);
}

// The installed arrival feature across whole nodes: A's trip reaches B's inbox, an unattended trip
// raises one alert on B, B's history erasure takes the check-in with it, and a restart brings
// check-ins and alarms back.
#include "wendloper/transport/hub/mesh_lab.h"

#include "repository/sqlite_connection.h"
#include "service/safety/arrival_ingress_service.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "support/async_test_support.h"

#include <QDir>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;

// Runs whole-node scenarios on a line of two nodes, in which A creates an arrival check-in and B
// receives, watches and erases it. The fixture pairs the nodes and keeps both contact ids. Its
// helpers create a trip, step the lab's clock, and read B's state both from the live services and
// from the database, so a test can tell a change in memory from one on disk. Alerts fall due at
// the trip's length plus 15 minutes. Erasures go through the arrival runtime, which refuses a
// second one while the first is open.
QString tripText(const wendl::ArrivalCheckIn &checkIn)
{
    return QStringLiteral("Check-in revision %1").arg(checkIn.revision());
}

// The conversation's own delete, run under `erasure` once `release` completes.
QCoro::Task<> deleteAfter(wendl::Future<void> release, DatabaseService *database, QString first, QString second,
                          ArrivalErasure erasure)
{
    // The parameters are taken by value, so the coroutine frame keeps its own copies across this
    // wait, even after the calling lambda has returned. Only `database` is a plain pointer, so
    // node b must stay up until the delete is done.
    co_await wendl::toTask(release);
    co_await database->deleteConversation(first, second, erasure);
}

// A is the sender and B the receiver throughout. An assertion that fails inside a helper leaves
// only that helper, so a test goes on after a failed tripToB; one that fails in SetUp keeps the
// test body from running.
class ArrivalFeatureLab : public MeshLab {
public:
    void SetUp() override
    {
        addLine(2);
        ASSERT_TRUE(meshPair(a, b));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
    }

    // A's trip to B, taken into B's inbox.
    void tripToB(wendl::Micros duration)
    {
        // finish gives std::nullopt for success and the error's text otherwise. The trip has an
        // empty note and one private target, whose last field stays empty; a group target puts its
        // epoch there.
        ASSERT_EQ(finish(node(a).arrivals().create(duration, QString(),
                                                   {PrivateTarget{bId, QStringLiteral("Node-b"), std::nullopt}},
                                                   tripText)),
                  std::nullopt);
        // Success on A says nothing about delivery, so the helper also waits for B's inbox. It
        // would return at once if the inbox already held an arrival, so it suits only the first
        // trip of a test.
        ASSERT_TRUE(runUntil([&] { return !received().isEmpty(); }, 120s));
    }
    QList<ReceivedArrival> received() { return node(b).arrivalInbox().arrivals(); }
    // Moves the clock by whole minutes, letting the nodes work between them.
    void minutes(int count)
    {
        // Six steps of 10 s make a minute, so minutes(6) advances 36 times, 360 s in all. One
        // large jump would give the nodes no turn between timers that fall due at different
        // moments.
        for (int i = 0; i < count * 6; ++i) {
            clock.advance(10s);
            runUntil([] { return true; }, 0us);
        }
    }
    QStringList records(int at, const char *nameSpace)
    {
        QStringList out;
        FeatureStore store(node(at).database());
        std::vector<FeatureRecord> rows;
        // The lambda captures nothing and gets what it needs as parameters, because a coroutine's
        // captures live in the lambda object and not in its frame. The references stay valid
        // because `store` and `rows` outlive the finish call.
        EXPECT_EQ(finish([](FeatureStore &s, QString ns, std::vector<FeatureRecord> &into) -> QCoro::Task<> {
                      into = co_await s.list(ns);
                  }(store, QString::fromLatin1(nameSpace), rows)),
                  std::nullopt);
        for (const FeatureRecord &row : rows) {
            out.append(row.id);
        }
        return out;
    }

    MessageRepository &repository() { return node(b).repository(); }
    // B holds nothing of A's trip, and neither the inbox's own refresh nor the trip's due time
    // brings any of it back.
    void expectErasedForGood()
    {
        EXPECT_TRUE(received().isEmpty());
        EXPECT_TRUE(records(b, "arrival_inbox").isEmpty());
        EXPECT_TRUE(records(b, "arrival_ingress").isEmpty());
        // 360 s go past the inbox's 300 s refresh, which could bring back a record that was left.
        minutes(6);
        EXPECT_TRUE(received().isEmpty());
        // With the 6 minutes above this makes 46, past the 30 + 15 at which a 30 minute trip would
        // alert. The check holds only for a trip that has not alerted before.
        minutes(40);
        EXPECT_EQ(node(b).arrivalAlerts, 0);
    }
    std::unique_ptr<SqliteConnection> raw(int at)
    {
        // A second connection to the node's own database file, for counting rows or changing the
        // schema without the services. The caller owns it; the temporaries used here close at the
        // end of their statement.
        return SqliteConnection::open(QDir(node(at).setup.folder).filePath(DatabaseService::fileName()));
    }
    std::int64_t messageRows(int at)
    {
        // Stays -1 if the query yields no row, so that case can't pass for an empty table.
        std::int64_t count = -1;
        raw(at)->forEach(QStringLiteral("SELECT COUNT(*) FROM messages"), {},
                         [&](const SqliteStatement &row) { count = row.int64(0); });
        return count;
    }

    QString aId;
    QString bId;
};

TEST_F(ArrivalFeatureLab, TheFeatureRegistersItsServicesInOrder)
{
    const std::vector<std::type_index> types = node(a).services().registeredTypes();
    const auto at = [&](const std::type_info &type) {
        // The index of the type, or the list's size when it isn't registered.
        return std::find(types.begin(), types.end(), std::type_index(type)) - types.begin();
    };
    EXPECT_LT(at(typeid(ArrivalInboxService)), at(typeid(ArrivalIngressService)));
    EXPECT_LT(at(typeid(ArrivalIngressService)), at(typeid(ArrivalSenderService)));
    EXPECT_LT(at(typeid(ArrivalSenderService)), at(typeid(ArrivalRuntime)));
    // This bound closes the chain: the runtime's index is below the size, so it is registered, and
    // the three services before it, being smaller still, are too.
    EXPECT_LT(at(typeid(ArrivalRuntime)), std::ptrdiff_t(types.size()));
    EXPECT_TRUE(node(a).services().contains<ArrivalHistoryParticipant>());
}

TEST_F(ArrivalFeatureLab, AnUnattendedTripRaisesOneAlertAndTheLateConfirmationFollows)
{
    tripToB(15min);
    EXPECT_TRUE(node(a).arrivalRuntime().hasActiveHistory(bId));
    EXPECT_TRUE(node(b).arrivalRuntime().hasActiveHistory(aId));
    EXPECT_FALSE(node(b).arrivalRuntime().hasActiveHistory(QStringLiteral("someone-else")));
    // The alert is due 15 + 15 = 30 minutes after the start. At 29 none may have fired, and the
    // next wait has up to 120 s to reach the mark.
    minutes(29);
    EXPECT_EQ(node(b).arrivalAlerts, 0);
    ASSERT_TRUE(runUntil([&] { return node(b).arrivalAlerts > 0; }, 120s));
    const wendl::Timestamp now = node(b).service().protocolNow();
    EXPECT_TRUE(received().front().watch.needsAlert(now));
    EXPECT_EQ(received().front().origin.author, aId);

    // The confirmation comes only after the alert, so B must take in the new state and still keep
    // the record that it alerted.
    ASSERT_EQ(finish(node(a).arrivals().finish(wendl::ArrivalState::confirmed, tripText)), std::nullopt);
    ASSERT_TRUE(runUntil(
        [&] { return received().front().watch.update().state() == wendl::ArrivalState::confirmed; }, 120s));
    // "Arrival confirmed late": the alert had fired before the confirmation.
    EXPECT_TRUE(received().front().watch.alertRecorded());
    // Twenty more minutes give a repeated alert time to show.
    minutes(20);
    EXPECT_EQ(node(b).arrivalAlerts, 1);
}

TEST_F(ArrivalFeatureLab, ErasingTheConversationRemovesTheCheckInsAndASecondErasureIsRefused)
{
    tripToB(30min);
    ASSERT_EQ(records(b, "arrival_inbox").size(), 1);
    // An erasure held open refuses a second one started meanwhile.
    ArrivalRuntime &runtime = node(b).arrivalRuntime();
    // The action given to eraseHistory ends only when this completer does, which keeps the erasure
    // open as long as the test needs. The lambda holds a copy that shares its state with the
    // original.
    wendl::Completer<void> release;
    wendl::Future<void> held = wendl::share(runtime.eraseHistory(
        [release](ArrivalErasure) { return wendl::toTask(release.future()); }, aId, std::nullopt));
    // The second attempt must overlap the first, so wait until the runtime reports the erasure as
    // open.
    ASSERT_TRUE(workUntil([&] { return runtime.erasing(); }, 10'000));
    EXPECT_EQ(finish(runtime.eraseHistory([](ArrivalErasure) -> QCoro::Task<> { co_return; }, aId, std::nullopt)),
              QStringLiteral("Arrival erasure unavailable"));
    // An ordinary conversation delete needs an erasure too, so it is turned away with the same
    // error and the check-in's record stays.
    EXPECT_EQ(finish(repository().deleteConversation(bId, aId)), QStringLiteral("Arrival erasure unavailable"));
    EXPECT_EQ(records(b, "arrival_inbox").size(), 1);
    release.complete();
    // Only readiness is checked, not success: the held action deleted nothing, and an erasure
    // without a commit ends in an error.
    ASSERT_TRUE(runUntil([&] { return held.isReady(); }, 10s));
    EXPECT_FALSE(runtime.erasing());

    // The repository's deletion takes the check-in and its queue row in the messages' transaction.
    EXPECT_EQ(finish(repository().deleteConversation(bId, aId)), std::nullopt);
    expectErasedForGood();
    EXPECT_FALSE(node(b).arrivalRuntime().hasActiveHistory(std::nullopt));
}

TEST_F(ArrivalFeatureLab, AnErasureWhoseActionCommitsNothingFailsAndKeepsTheRecords)
{
    tripToB(30min);
    // The action returns without a delete under the erasure it was handed, so there is no commit
    // and the runtime must report failure and keep its records.
    const std::optional<QString> error = finish(node(b).arrivalRuntime().eraseHistory(
        [](ArrivalErasure) -> QCoro::Task<> { co_return; }, aId, std::nullopt));
    EXPECT_EQ(error, QStringLiteral("History erasure did not commit"));
    EXPECT_EQ(records(b, "arrival_inbox").size(), 1);
    EXPECT_FALSE(node(b).arrivalRuntime().erasing());
    // The refresh after it arms the alarm again.
    minutes(46);
    EXPECT_EQ(node(b).arrivalAlerts, 1);
}

TEST_F(ArrivalFeatureLab, TheInboxRefreshDueDuringAnErasureBringsNothingBack)
{
    tripToB(30min);
    ArrivalRuntime &runtime = node(b).arrivalRuntime();
    wendl::Completer<void> release;
    DatabaseService *database = &node(b).database();
    const QString first = bId;
    const QString second = aId;
    wendl::Future<void> erased = wendl::share(runtime.eraseHistory(
        [release, database, first, second](ArrivalErasure erasure) {
            return deleteAfter(release.future(), database, first, second, erasure);
        },
        aId, std::nullopt));
    ASSERT_TRUE(workUntil([&] { return runtime.erasing(); }, 10'000));
    // The inbox's 300 s refresh comes due while the erasure holds both pauses.
    minutes(6);
    // The erasure must still be open after the six minutes; had it ended early, the refresh would
    // not have overlapped it.
    EXPECT_TRUE(runtime.erasing());
    release.complete();
    ASSERT_TRUE(runUntil([&] { return erased.isReady(); }, 10s));
    ASSERT_FALSE(erased.hasError()) << wendl::exceptionMessage(erased.error()).toStdString();
    expectErasedForGood();
}

TEST_F(ArrivalFeatureLab, AFailingMessagesDeleteLeavesMessagesCheckInsAndAlarmsAsTheyWere)
{
    tripToB(30min);
    const std::int64_t messages = messageRows(b);
    // The trigger fires for each deleted row, so with an empty table the delete would succeed and
    // nothing would be tested.
    ASSERT_GT(messages, 0);
    // The trigger is stored in the database file's schema, so it also stops the delete that the
    // node runs on its own connection.
    raw(b)->execute(QStringLiteral("CREATE TRIGGER refuse_delete BEFORE DELETE ON messages "
                                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    const std::optional<QString> failed = finish(repository().deleteConversation(bId, aId));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->startsWith(QStringLiteral("Failed to delete conversation: "))) << failed->toStdString();
    EXPECT_EQ(messageRows(b), messages);
    // ABORT takes back only the failing statement and leaves the transaction open, so a check-in
    // deleted earlier in it returns only if the whole transaction is rolled back.
    EXPECT_EQ(records(b, "arrival_inbox").size(), 1) << "the check-in's delete rolled back with the messages'";
    EXPECT_EQ(received().size(), 1);
    EXPECT_TRUE(node(b).arrivalRuntime().hasActiveHistory(aId));
    EXPECT_FALSE(node(b).arrivalRuntime().erasing());
    // Still watched: the alert comes when it is due.
    minutes(46);
    EXPECT_EQ(node(b).arrivalAlerts, 1);

    raw(b)->execute(QStringLiteral("DROP TRIGGER refuse_delete"));
    // With the trigger gone the same call succeeds, so the failed attempt left no erasure open.
    EXPECT_EQ(finish(repository().deleteConversation(bId, aId)), std::nullopt);
    EXPECT_TRUE(received().isEmpty());
    EXPECT_TRUE(records(b, "arrival_inbox").isEmpty());
}

TEST_F(ArrivalFeatureLab, ErasingOneGroupPostRemovesItsCheckInAndKeepsThePrivateOne)
{
    // A's group with B, joined by B.
    wendl::Future<PrivateGroup> created =
        wendl::share(node(a).service().groupLinks().createGroup(QStringLiteral("Crew"), node(a).service().groupLinks().groupContacts()));
    ASSERT_TRUE(runUntil([&] { return created.isReady(); }));
    ASSERT_FALSE(created.hasError()) << wendl::exceptionMessage(created.error()).toStdString();
    const QString group = created.result().id;
    ASSERT_TRUE(runUntil([&] { return node(b).service().safety().groupById(group).has_value(); }, 60s));
    ASSERT_EQ(finish(node(b).service().groupLinks().decideGroup(group, true)), std::nullopt);
    // Both nodes must hold the group with two members before the trip is created. A node that
    // doesn't have the group yet counts as not ready.
    ASSERT_TRUE(runUntil(
        [&] {
            for (const int at : {a, b}) {
                const std::optional<SafetyGroup> held = node(at).service().safety().groupById(group);
                if (!held || held->members.size() != 2) {
                    return false;
                }
            }
            return true;
        },
        120s));
    // Read after the join has settled on both nodes, since the group's target below carries it.
    const std::int64_t epoch = node(a).service().safety().groupById(group)->epoch;

    // One trip to B and to the group: B holds a private and a group check-in.
    ASSERT_EQ(finish(node(a).arrivals().create(30min, QString(),
                                               {PrivateTarget{bId, QStringLiteral("Node-b"), std::nullopt},
                                                PrivateTarget{group, QStringLiteral("Crew"), epoch}},
                                               tripText)),
              std::nullopt);
    // tripToB would stop at the first arrival; here both the private and the group copy must be
    // in.
    ASSERT_TRUE(runUntil([&] { return received().size() == 2; }, 120s)) << received().size();
    // The group post's message id: "group:<group>:<post>".
    std::optional<QString> post;
    for (const ReceivedArrival &arrival : received()) {
        if (arrival.origin.groupId == group && arrival.origin.contentId) {
            post = QStringLiteral("group:") + group + QLatin1Char(':') + *arrival.origin.contentId;
        }
    }
    ASSERT_TRUE(post);

    EXPECT_EQ(finish(repository().deleteMessage(*post)), std::nullopt);
    ASSERT_EQ(received().size(), 1);
    EXPECT_FALSE(received().front().origin.groupId) << "the private check-in stays";
    EXPECT_EQ(records(b, "arrival_inbox").size(), 1);
    // Both check-ins came from A, so A's history stays active while the private one is left.
    EXPECT_TRUE(node(b).arrivalRuntime().hasActiveHistory(aId));
}

TEST_F(ArrivalFeatureLab, ARestartBringsCheckInsTripAndAlarmsBack)
{
    tripToB(15min);
    const QString id = received().front().id;
    minutes(10);
    // No reference to a service is held across the restarts; the lab is asked for the node again
    // on each later call.
    restart(b);
    restart(a);
    ASSERT_TRUE(runUntil([&] { return !received().isEmpty(); }, 10s));
    EXPECT_EQ(received().front().id, id);
    ASSERT_TRUE(node(a).arrivals().current());
    EXPECT_EQ(node(a).arrivals().current()->watch.update().state(), wendl::ArrivalState::active);
    EXPECT_TRUE(node(a).arrivalRuntime().hasActiveHistory(std::nullopt));
    // The alert armed again from the restored watch: due 15 + 15 min after the start.
    minutes(19);
    // 10 minutes before the restart and 19 after it make 29, so nothing is due yet. An alarm that
    // counted its 30 minutes from the restart would come at minute 40, too late for the wait
    // below.
    EXPECT_EQ(node(b).arrivalAlerts, 0);
    ASSERT_TRUE(runUntil([&] { return node(b).arrivalAlerts > 0; }, 120s));
    EXPECT_EQ(node(b).arrivalAlerts, 1);
}

TEST_F(ArrivalFeatureLab, RefreshRequestsDuringARunAskForExactlyOneMoreRound)
{
    ArrivalRuntime &runtime = node(a).arrivalRuntime();
    ArrivalInboxService &inbox = node(a).arrivalInbox();
    // The condition never holds, so this runs to its limit and lets pending refreshes end before
    // the rounds are counted.
    workUntil([] { return false; }, 300);
    const int before = runtime.rounds();
    // The erasure plan lives as long as `preparing`, which is destroyed when the lambda returns.
    // That frees the queue and lets the waiting run go on, so the two later requests are sure to
    // fall within it.
    const wendl::Future<void> first = [&] {
        // A prepared erasure plan holds the inbox's queue, so the run waits in its first step.
        auto preparing = std::make_unique<wendl::Future<ArrivalErasurePlan>>(
            wendl::share(inbox.prepareHistoryErasure(std::nullopt, QStringLiteral("nobody"))));
        EXPECT_TRUE(workUntil([&] { return preparing->isReady(); }, 10'000));
        const wendl::Future<void> started = runtime.refresh();
        EXPECT_FALSE(started.isReady());
        runtime.refresh();
        runtime.refresh();
        return started;
    }();
    ASSERT_TRUE(workUntil([&] { return first.isReady(); }, 10'000));
    workUntil([] { return false; }, 300);
    // Three requests make two rounds: the waiting run and one more that serves both later
    // requests. One round would drop them, and three would mean that they pile up.
    EXPECT_EQ(runtime.rounds(), before + 2);
}

TEST_F(ArrivalFeatureLab, AChangeOfASignalThePolicyReadsRunsARefresh)
{
    ArrivalRuntime &runtime = node(b).arrivalRuntime();
    pump(1s);
    // Counted after the pump, so that earlier refreshes have had time to end. The check asks for
    // more rounds, not for an exact number.
    const int before = runtime.rounds();
    ASSERT_EQ(finish(node(b).policy().mute(aId, true)), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.rounds() > before; }, 5s));
}

} // namespace
} // namespace wendloper::test

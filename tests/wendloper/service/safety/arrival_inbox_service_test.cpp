// The inbox of received check-ins over a real SQLite file on the manual clock: admission and
// revisions, bounds, access, refresh, restarts and the inbox's part of history erasures.
#include "service/safety/arrival_inbox_service.h"

#include "service/safety/arrival_history_erasure.h"

#include "wendloper/service/safety/arrival_test_support.h"
#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::ArrivalState;
using wendl::Json;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The tests drive a real inbox service through an ArrivalReceiver and compare three views of each
// check-in: the entry in memory, the record in the database and the pending alarm. A received
// check-in passes the access decision and the bounds before it reaches any of them. Moving the
// manual clock fires alarms and the periodic refresh. An erasure is prepared by the inbox, applied
// in a database transaction and then committed to memory. From preparation until that commit, or
// until the plan is dropped, the inbox's queue is held and later actions wait.
const QString kInbox = QStringLiteral("arrival_inbox");

// The receiver is built on the database and the clock of db, so db has to be declared first; it is
// then also destroyed last. The inbox pointer owns nothing and is valid only while the receiver is
// open.
struct ArrivalInboxTest : ::testing::Test {
    DatabaseFixture db;
    ArrivalReceiver receiver{*db.service, db.time};
    ArrivalInboxService *inbox = nullptr;

    ArrivalInboxTest() { open(); }
    ~ArrivalInboxTest() override { receiver.close(); }

    // Fetches the inbox pointer anew after each open, because one taken before a close must not be
    // used again.
    void open()
    {
        receiver.open();
        inbox = receiver.inbox.get();
    }
    // Stands in for a restart: the same database file is opened again and the clock does not move
    // in between.
    void reopen()
    {
        receiver.close();
        open();
    }
    // Settling after the clock moves lets the work started by due timers finish, so a test can
    // check its results on the next line.
    void advance(wendl::Micros by)
    {
        db.time.advance(by);
        wendl::test::settle();
    }
    static QString key(const ArrivalOrigin &origin, int n)
    {
        return ArrivalInboxService::recordKey(origin, checkInId(n));
    }
    // An unknown key throws from at() and so fails the test. The result refers to the inbox's own
    // entry and follows later changes, so a test that compares before and after needs a copy.
    const ReceivedArrival &entry(const QString &k) const { return inbox->entries().at(k); }

    // Applies the plans in one transaction of the database, as a history delete does.
    void applyErasure(ArrivalHistoryErasure &erasure)
    {
        // didCommit may run only after the transaction has returned. If apply throws, run
        // rethrows, the next line is skipped and memory stays as it was.
        run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) { erasure.apply(transaction); }));
        erasure.didCommit();
    }
};

} // namespace

// The three hashed parts are author, group id and check-in id, with null for a private origin. The
// author's name is not among them: "Ann" is set here but missing from the hashed text, so a sender
// who changes their name keeps the same key.
TEST(ArrivalRecordKey, IsTheHashOfTheCompactArray)
{
    const ArrivalOrigin origin{QStringLiteral("a"), QStringLiteral("Ann"), std::nullopt, std::nullopt, std::nullopt};
    // printf '%s' '["a",null,"c"]' | sha256sum
    EXPECT_EQ(ArrivalInboxService::recordKey(origin, QStringLiteral("c")),
              QStringLiteral("59f6c2e6b25fe14f059d8b40b429a8a2b2d6b4b05989faeee38ba43b16aee448"));
}

// An author has 1 to 128 units, a name 0 to 256 and a content id at most 512, while a group id may
// be left out but not empty. A null optional field counts as a missing one, but a value of the
// wrong type fails the whole origin.
TEST(ArrivalOriginParse, KeepsEveryBound)
{
    const QString author128(128, QLatin1Char('a'));
    const QString name256(256, QLatin1Char('n'));
    const struct {
        const char *name;
        Json value;
        bool parses;
    } cases[] = {
        {"private", Json{{"author", "a"}, {"authorName", ""}}, true},
        {"longest fields",
         Json{{"author", author128.toStdString()}, {"authorName", name256.toStdString()},
              {"groupId", author128.toStdString()}, {"groupName", name256.toStdString()},
              {"contentId", QString(512, QLatin1Char('c')).toStdString()}},
         true},
        {"null optionals", Json{{"author", "a"}, {"authorName", "A"}, {"groupId", nullptr}, {"contentId", nullptr}},
         true},
        {"empty author", Json{{"author", ""}, {"authorName", "A"}}, false},
        {"author too long", Json{{"author", (author128 + QLatin1Char('a')).toStdString()}, {"authorName", ""}}, false},
        {"name too long", Json{{"author", "a"}, {"authorName", (name256 + QLatin1Char('n')).toStdString()}}, false},
        {"missing name", Json{{"author", "a"}}, false},
        {"empty group id", Json{{"author", "a"}, {"authorName", ""}, {"groupId", ""}}, false},
        {"numeric group", Json{{"author", "a"}, {"authorName", ""}, {"groupId", 5}}, false},
        {"content too long",
         Json{{"author", "a"}, {"authorName", ""}, {"contentId", QString(513, QLatin1Char('c')).toStdString()}}, false},
        {"not an object", Json::array({"a"}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ArrivalOrigin> origin = ArrivalOrigin::parse(c.value);
        ASSERT_EQ(origin.has_value(), c.parses);
        if (origin) {
            // Each accepted origin must survive being written and read again, since the inbox has
            // to restore it from its record after a restart.
            EXPECT_EQ(ArrivalOrigin::parse(origin->toJson()), origin);
        }
    }
    // Lengths are UTF-16 units: 128 surrogate pairs are 256 units.
    QString pairs;
    for (int i = 0; i < 128; ++i) {
        // One such character is one code point, two UTF-16 units and four UTF-8 bytes. Counting
        // bytes would refuse the name below at 512, and counting code points would accept the
        // author at 128, so the two checks together pin the unit.
        pairs += QString::fromUcs4(U"\U0001F600", 1);
    }
    EXPECT_TRUE(ArrivalOrigin::parse(Json{{"author", "a"}, {"authorName", pairs.toStdString()}}));
    EXPECT_FALSE(ArrivalOrigin::parse(Json{{"author", pairs.toStdString()}, {"authorName", ""}}));
}

TEST_F(ArrivalInboxTest, ReceivedCheckInIsWatchedAndAlarmedForDuePlusGrace)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    const wendl::Timestamp t = db.time.now();
    receiver.receive(bea, checkIn(1));
    const QString k = key(bea, 1);
    ASSERT_EQ(inbox->arrivals().size(), 1);
    EXPECT_EQ(inbox->arrivals().front().origin, bea);
    const wendl::ArrivalWatch &watch = entry(k).watch;
    // Both limits include their own second: confirmation is needed from 600 s on and not at 599 s,
    // the alert from 1500 s on and not at 1499 s. The difference of 900 s is the grace time.
    EXPECT_FALSE(watch.needsConfirmation(t.plusMicros(wendl::Micros(599s).count())));
    EXPECT_TRUE(watch.needsConfirmation(t.plusMicros(wendl::Micros(600s).count())));
    EXPECT_FALSE(watch.needsAlert(t.plusMicros(wendl::Micros(1499s).count())));
    EXPECT_TRUE(watch.needsAlert(t.plusMicros(wendl::Micros(1500s).count())));
    // The alarm is looked up by record key and revision, and it is set for the alert time at 1500
    // s, not for the due time at 600 s.
    EXPECT_EQ(receiver.alarmLeft(k, 1), wendl::Micros(1500s));
    ASSERT_EQ(receiver.records().size(), 1u);
    EXPECT_EQ(receiver.records()[0].id, k);

    advance(1499s);
    EXPECT_EQ(receiver.notified, 0);
    advance(1s);
    EXPECT_EQ(receiver.notified, 1);
    // The alarm's notification and the entry's record of the alert are separate results; the
    // refresh makes sure that the second is written before it is checked.
    run(inbox->refresh());
    EXPECT_TRUE(entry(k).watch.alertRecorded());
}

TEST_F(ArrivalInboxTest, StaleRevisionsAndRevisionsAfterAFinalOneWriteNothing)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    const QString k = key(bea, 1);
    receiver.receive(bea, checkIn(1, 3));
    const FeatureRecord stored = receiver.records().at(0);
    // Ten seconds let a rewritten checkpoint differ from the stored one, yet stay well below the
    // 300 s periodic refresh, which would write the record for reasons of its own.
    advance(10s);
    receiver.receive(bea, checkIn(1, 2, ArrivalState::active, 60));
    EXPECT_EQ(entry(k).watch.update().revision(), 3);
    EXPECT_EQ(receiver.records().at(0), stored) << "an ignored revision writes nothing";

    receiver.receive(bea, checkIn(1, 4, ArrivalState::confirmed));
    EXPECT_EQ(receiver.alarmLeft(k, 4), std::nullopt) << "a final revision cancels the alarm";
    const FeatureRecord confirmed = receiver.records().at(0);
    advance(10s);
    // Revision 9 is newer than 4 and would win by number alone. It is ignored because the
    // confirmed state is final.
    receiver.receive(bea, checkIn(1, 9, ArrivalState::active, 60));
    EXPECT_EQ(entry(k).watch.update().state(), ArrivalState::confirmed);
    EXPECT_EQ(receiver.records().at(0), confirmed);
}

TEST_F(ArrivalInboxTest, ConfirmationAfterTheAlertTimeKeepsTheAlertOnRecord)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    // At 1600 s the alert time of 1500 s has passed. The confirmation ends the need for an alert,
    // but it must not hide that one was due.
    advance(1600s);
    receiver.receive(bea, checkIn(1, 2, ArrivalState::confirmed));
    const wendl::ArrivalWatch &watch = entry(key(bea, 1)).watch;
    EXPECT_TRUE(watch.alertRecorded());
    EXPECT_FALSE(watch.needsAlert(db.time.now()));
}

// Author and check-in id are the same in both copies. Only the group part of the key differs, null
// against g1, and that is enough to keep them apart.
TEST_F(ArrivalInboxTest, CopiesThroughAPrivateMessageAndAGroupAreTwoEntries)
{
    receiver.receive(privateOrigin(QStringLiteral("bea")), checkIn(1));
    receiver.receive(groupOrigin(QStringLiteral("bea"), QStringLiteral("g1"), QStringLiteral("post1")), checkIn(1));
    EXPECT_EQ(inbox->arrivals().size(), 2);
    EXPECT_EQ(receiver.records().size(), 2u);
}

TEST_F(ArrivalInboxTest, AnotherSenderCannotMoveSomeonesWatchWithTheSameId)
{
    const ArrivalOrigin ann = privateOrigin(QStringLiteral("ann"));
    receiver.receive(ann, checkIn(1));
    // This is a copy on purpose: a reference would compare the entry with itself and could not
    // show a change.
    const wendl::ArrivalWatch before = entry(key(ann, 1)).watch;
    // The author is part of the key, so this cancellation creates an entry of bea's own, although
    // its revision 5 is higher than that of ann's check-in.
    receiver.receive(privateOrigin(QStringLiteral("bea")), checkIn(1, 5, ArrivalState::cancelled));
    EXPECT_EQ(entry(key(ann, 1)).watch, before);
    EXPECT_EQ(inbox->entries().size(), 2u);
}

TEST_F(ArrivalInboxTest, PerAuthorBoundRefusesNewCheckInsButNotRevisions)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    for (int n = 0; n < 100; ++n) {
        // Even numbers come through the group and odd ones privately, 50 each. The bound is
        // reached only if both routes count toward the same author.
        receiver.receive(n % 2 ? bea : groupOrigin(QStringLiteral("bea"), QStringLiteral("g"), QStringLiteral("p")),
                         checkIn(n));
    }
    expectError<wendl::StateError>([&] { receiver.receive(bea, checkIn(100)); },
                                   QStringLiteral("Arrival inbox full for this sender"));
    // Check-in 1 has an odd number, so it was stored under the private origin and this is a
    // revision of a known key. It adds no entry and has to pass even when the sender is at the
    // bound.
    receiver.receive(bea, checkIn(1, 2, ArrivalState::confirmed));
    EXPECT_EQ(entry(key(bea, 1)).watch.update().revision(), 2);
    receiver.receive(privateOrigin(QStringLiteral("cid")), checkIn(100));
    // The 100 entries of bea and the one of cid: another sender has a bound of their own.
    EXPECT_EQ(inbox->entries().size(), 101u);
}

// The three refusals differ for the caller. An unsettled permission throws, so the check-in can be
// offered again later. A blocked sender is dropped without an error, and an origin that breaks the
// bounds, here an author of 129 units, is an argument error.
TEST_F(ArrivalInboxTest, AccessDecidesBeforeAnythingIsStored)
{
    receiver.unsettled.insert(QStringLiteral("bea"));
    expectError<wendl::StateError>([&] { receiver.receive(privateOrigin(QStringLiteral("bea")), checkIn(1)); },
                                   QStringLiteral("Arrival permission temporarily unavailable"));
    receiver.blocked.insert(QStringLiteral("cid"));
    receiver.receive(privateOrigin(QStringLiteral("cid")), checkIn(2));
    ArrivalOrigin invalid = privateOrigin(QString(129, QLatin1Char('x')));
    expectError<wendl::ArgumentError>([&] { receiver.receive(invalid, checkIn(3)); },
                                      QStringLiteral("Invalid authenticated arrival origin"));
    EXPECT_TRUE(inbox->entries().empty());
    EXPECT_TRUE(receiver.records().empty());
}

TEST_F(ArrivalInboxTest, BlockedSenderIsSuppressedForGood)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    const QString k = key(bea, 1);
    receiver.receive(bea, checkIn(1));
    receiver.blocked.insert(QStringLiteral("bea"));
    // Blocking alone changes nothing that is already stored; the refresh applies it. The entry
    // stays in memory and in the database with its suppressed mark, which lets the decision
    // outlast a restart.
    run(inbox->refresh());
    EXPECT_TRUE(inbox->arrivals().empty());
    EXPECT_TRUE(entry(k).suppressed);
    EXPECT_EQ(receiver.alarmLeft(k, 1), std::nullopt);
    ASSERT_EQ(receiver.records().size(), 1u);
    EXPECT_TRUE(wendl::json::isTrue(wendl::json::parse(receiver.records()[0].data), "suppressed"));

    // Neither lifting the block, nor a newer revision, nor a restart brings the check-in back. The
    // two hours at the end go far beyond the 1500 s alert time without a notification.
    receiver.blocked.clear();
    run(inbox->refresh());
    receiver.receive(bea, checkIn(1, 2));
    EXPECT_TRUE(inbox->arrivals().empty());
    reopen();
    EXPECT_TRUE(inbox->arrivals().empty());
    advance(2h);
    EXPECT_EQ(receiver.notified, 0);
}

TEST_F(ArrivalInboxTest, RestartGoesOnFromTheLastCheckpoint)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    const QString k = key(bea, 1);
    receiver.receive(bea, checkIn(1));
    advance(100s);
    receiver.close();
    advance(1h);
    open();
    // Only the 100 s before the close count, not the hour spent closed: the alarm has 1500 - 100 =
    // 1400 s left and the due time 600 - 100 = 500 s.
    EXPECT_EQ(receiver.alarmLeft(k, 1), wendl::Micros(1400s));
    EXPECT_EQ(entry(k).watch.remaining(db.time.now()), wendl::Micros(500s));

    // A passed alert fires at once after a restart.
    advance(1400s);
    EXPECT_EQ(receiver.notified, 1);
    reopen();
    // Moving the clock by nothing still runs timers that are already due. The second notification
    // comes from the reopened inbox, which schedules the passed alert again.
    advance(0s);
    EXPECT_EQ(receiver.notified, 2);
}

TEST_F(ArrivalInboxTest, UnreadableRecordsAreCountedKeptAndBlockPartialErasures)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    // A readable record stored under an id that is not its key.
    const std::vector<FeatureRecord> stored = receiver.records();
    // The data itself parses, but its key belongs to another id. Loading must count it as
    // unreadable instead of adding a second copy of check-in 1.
    run(receiver.store->put(kInbox, QStringLiteral("not-its-key"), stored.at(0).data));
    run(receiver.store->put(kInbox, key(bea, 2), QStringLiteral("{")));
    reopen();
    EXPECT_EQ(inbox->unreadableRecords(), 2);
    EXPECT_EQ(inbox->entries().size(), 1u);
    EXPECT_EQ(receiver.records().size(), 3u) << "unreadable records are not deleted";

    // An unreadable record might belong to the message or peer being erased, and the inbox cannot
    // tell. It therefore refuses a partial erasure; erasing everything below needs no such answer.
    expectError<wendl::StateError>([&] { run(inbox->prepareHistoryErasure(QStringLiteral("m1"), std::nullopt)); },
                                   QStringLiteral("Some arrival records require recovery"));
    expectError<wendl::StateError>([&] { run(inbox->prepareHistoryErasure(std::nullopt, QStringLiteral("bea"))); },
                                   QStringLiteral("Some arrival records require recovery"));

    ArrivalErasurePlan plan = run(inbox->prepareHistoryErasure(std::nullopt, std::nullopt));
    // One readable record and two unreadable ones: a full erasure deletes by stored id and does
    // not need to parse the data.
    EXPECT_EQ(plan.deletions.size(), 3);
    ArrivalHistoryErasure erasure({std::move(plan)}, db.time);
    applyErasure(erasure);
    EXPECT_TRUE(receiver.records().empty());
    EXPECT_EQ(inbox->unreadableRecords(), 0);
    EXPECT_TRUE(inbox->entries().empty());
    receiver.receive(bea, checkIn(3));
    EXPECT_EQ(inbox->entries().size(), 1u) << "the queue goes on after the commit";
}

TEST_F(ArrivalInboxTest, ErasurePlansCoverTheMessageOrThePeersPrivateCheckIns)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"), QStringLiteral("m1"));
    const ArrivalOrigin beaLater = privateOrigin(QStringLiteral("bea"), QStringLiteral("m2"));
    const ArrivalOrigin beaInGroup = groupOrigin(QStringLiteral("bea"), QStringLiteral("g1"), QStringLiteral("p1"));
    const ArrivalOrigin cid = privateOrigin(QStringLiteral("cid"), QStringLiteral("m3"));
    receiver.receive(bea, checkIn(1));
    receiver.receive(beaLater, checkIn(2));
    receiver.receive(beaInGroup, checkIn(3));
    receiver.receive(cid, checkIn(4));
    // A group post is found both by its composite id and by its bare post id. A peer erasure
    // covers private check-ins only, so beaInGroup is missing from that case.
    const struct {
        const char *name;
        std::optional<QString> messageId;
        std::optional<QString> peerId;
        QStringList keys;
    } cases[] = {
        {"private message", QStringLiteral("m1"), std::nullopt, {key(bea, 1)}},
        {"group post by its unique id", QStringLiteral("group:g1:p1"), std::nullopt, {key(beaInGroup, 3)}},
        {"group post by its post id", QStringLiteral("p1"), std::nullopt, {key(beaInGroup, 3)}},
        {"a peer's private check-ins", std::nullopt, QStringLiteral("bea"), {key(bea, 1), key(beaLater, 2)}},
        {"unknown message", QStringLiteral("m9"), std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each plan is dropped at the end of its round, which frees the queue. If it lived on, the
        // next preparation would wait behind it.
        const ArrivalErasurePlan plan = run(inbox->prepareHistoryErasure(c.messageId, c.peerId));
        EXPECT_EQ(plan.nameSpace, kInbox);
        EXPECT_TRUE(plan.records.empty());
        // The lists are compared in order, so the expected keys have to stand in the order in
        // which the plan gives them.
        EXPECT_EQ(plan.deletions, c.keys);
    }

    ArrivalErasurePlan plan = run(inbox->prepareHistoryErasure(std::nullopt, QStringLiteral("bea")));
    // Alarms are cancelled before the transaction starts, so none can fire for a check-in whose
    // deletion is under way. Those outside the plan, such as the group copy, keep running.
    run(plan.prepare());
    EXPECT_EQ(receiver.alarmLeft(key(bea, 1), 1), std::nullopt) << "preparing cancels the alarms";
    EXPECT_EQ(receiver.alarmLeft(key(beaInGroup, 3), 1), wendl::Micros(1500s));
    ArrivalHistoryErasure erasure({std::move(plan)}, db.time);
    applyErasure(erasure);
    // Two of the four check-ins are gone; bea's group post and cid's private one remain.
    EXPECT_EQ(inbox->entries().size(), 2u);
    EXPECT_EQ(receiver.records().size(), 2u);
    EXPECT_EQ(inbox->arrivals().size(), 2);
}

TEST_F(ArrivalInboxTest, RefreshQueuedDuringAnErasureWritesNothingBack)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    // The default private origin carries m1 as its message id, which is why this plan covers the
    // check-in just received.
    ArrivalErasurePlan plan = run(inbox->prepareHistoryErasure(QStringLiteral("m1"), std::nullopt));
    // Queued behind the prepared plan; it runs once the plan has committed.
    wendl::Future<void> refreshed = wendl::share(inbox->refresh());
    wendl::test::settle();
    // Settling first shows that the refresh is really held by the plan and has not merely had no
    // chance to run.
    EXPECT_FALSE(refreshed.isReady());
    ArrivalHistoryErasure erasure({std::move(plan)}, db.time);
    applyErasure(erasure);
    // The refresh now works on the entries left after the commit. Had it kept the old entry, it
    // would write the erased record back.
    run(wendl::toTask(refreshed));
    EXPECT_TRUE(receiver.records().empty());
    EXPECT_TRUE(inbox->entries().empty());
}

TEST_F(ArrivalInboxTest, DroppedPlanReleasesTheQueueAndChangesNoMemory)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    {
        ArrivalErasurePlan plan = run(inbox->prepareHistoryErasure(std::nullopt, std::nullopt));
        // The second plan exists only to make the transaction fail after the inbox's real plan has
        // been put before it in the list.
        ArrivalErasurePlan refused;
        refused.nameSpace = kInbox;
        refused.records.insert_or_assign(QStringLiteral("refused"), QStringLiteral("{}"));
        auto raw = db.raw();
        raw->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON feature_records WHEN NEW.id = 'refused' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        // The plans are moved into the erasure, so it now holds the inbox's queue. Leaving this
        // block destroys it without a commit and lets the queue go on.
        ArrivalHistoryErasure erasure({std::move(plan), std::move(refused)}, db.time);
        EXPECT_ANY_THROW(run(receiver.store->transact(
            [&](DatabaseTransaction &transaction, std::int64_t) { erasure.apply(transaction); })));
        EXPECT_FALSE(erasure.committed());
    }
    EXPECT_EQ(receiver.records().size(), 1u) << "the transaction rolled back";
    EXPECT_EQ(inbox->entries().size(), 1u);
    // This call would wait without end if the dropped plan still held the queue.
    receiver.receive(bea, checkIn(1, 2));
    EXPECT_EQ(entry(key(bea, 1)).watch.update().revision(), 2);
}

TEST_F(ArrivalInboxTest, RemoveCancelsTheAlarmAndDeletesTheRecord)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    run(inbox->remove(key(bea, 1)));
    // Removing a key that does not exist is no error.
    run(inbox->remove(QStringLiteral("unknown")));
    EXPECT_TRUE(inbox->arrivals().empty());
    EXPECT_TRUE(receiver.records().empty());
    EXPECT_EQ(receiver.alarmLeft(key(bea, 1), 1), std::nullopt);
}

TEST_F(ArrivalInboxTest, AlarmFailuresAreCountedAndRetried)
{
    for (int n = 0; n < 1000; ++n) {
        // These 1000 alarms use up the scheduler's capacity, so the next one, which belongs to the
        // inbox, is refused.
        run(receiver.alarm->schedule(QStringLiteral("other %1").arg(n), 1, 1h));
    }
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    receiver.receive(bea, checkIn(1));
    EXPECT_EQ(inbox->alarmFailures(), 1);
    EXPECT_EQ(inbox->entries().size(), 1u) << "an alarm failure fails nothing";
    run(receiver.alarm->cancel(QStringLiteral("other 0")));
    // The revision is the same, so there is nothing new to store, but receiving it again retries
    // the missing alarm. One cancelled alarm has made room, and the failure count drops back to 0.
    receiver.receive(bea, checkIn(1));
    EXPECT_EQ(inbox->alarmFailures(), 0);
    EXPECT_TRUE(receiver.alarmLeft(key(bea, 1), 1));
}

TEST_F(ArrivalInboxTest, ClosedInboxRefusesEveryAction)
{
    run(inbox->onClose());
    expectError<wendl::StateError>([&] { run(inbox->receive(privateOrigin(QStringLiteral("bea")), checkIn(1))); },
                                   QStringLiteral("Arrival inbox unavailable"));
    expectError<wendl::StateError>([&] { run(inbox->refresh()); }, QStringLiteral("Arrival inbox unavailable"));
    expectError<wendl::StateError>([&] { run(inbox->prepareHistoryErasure(std::nullopt, std::nullopt)); },
                                   QStringLiteral("Arrival inbox unavailable"));
    // Closing the inbox also disposes the alarm it works with.
    EXPECT_TRUE(receiver.alarm->disposed());
}

TEST_F(ArrivalInboxTest, PeriodicRefreshRecordsReachedAlertTimes)
{
    const ArrivalOrigin bea = privateOrigin(QStringLiteral("bea"));
    // With the default times the alert would come at 1500 s, after the 1200 s this test runs. The
    // smaller last argument brings it inside that span.
    receiver.receive(bea, checkIn(1, 1, ArrivalState::active, 60));
    advance(20min);
    EXPECT_TRUE(entry(key(bea, 1)).watch.alertRecorded()) << "the 300 s refresh ran";
    // The reached alert has to be in the stored record too, since a restart reads only that.
    EXPECT_TRUE(wendl::json::parse(receiver.records().at(0).data).at("watch").at("alertRecorded").get<bool>());
}

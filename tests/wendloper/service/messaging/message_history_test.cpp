/*
 * These tests drive DatabaseService deletes and arrival erasures against a real database and check
 * the outcome through a second, raw connection, so they see what was committed and not what the
 * service believes. The fixture inserts messages straight through the service's row layer, one
 * second apart. RecordingErasure stands in for a plan that must run inside the delete's
 * transaction. RecordingIngress stands in for the arrival queue that follows message inserts and
 * deletes. Both can be told to throw, which shows that a failure in either one takes the message
 * change back with it.
 */
#include "service/storage/database_service.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Records what happened when: its plan writes a marker row in the delete's transaction, and
// didCommit checks from a second connection that the marker is committed.
struct RecordingErasure : ArrivalHistoryTransaction {
    DatabaseFixture &db;
    bool failApply = false;
    int applied = 0;
    int committed = 0;
    bool markerVisibleAtCommit = false;

    explicit RecordingErasure(DatabaseFixture &fixture) : db(fixture) {}
    // The marker is written before the throw, so a refused plan leaves something in the
    // transaction for the rollback to undo.
    void apply(DatabaseTransaction &transaction) override
    {
        ++applied;
        transaction.connection().execute(QStringLiteral(
            "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('arrival', 'plan', '{}', 0)"));
        if (failApply) {
            throw wendl::StateError(QStringLiteral("plan refused"));
        }
    }
    void didCommit() override
    {
        ++committed;
        auto raw = db.raw();
        // The helper returns the count as text. The comparison wants exactly one marker, so a
        // leftover from an earlier failed attempt would fail it just as a missing one does.
        markerVisibleAtCommit =
            scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE id = 'plan'")) ==
            QLatin1String("1");
    }
};

struct MessageHistoryTest : ::testing::Test {
    DatabaseFixture db;
    // Bound from db, so db has to stay declared above it.
    DatabaseService &service = *db.service;
    int clock = 0;

    void insert(const QString &uniqueId, const QString &from, const QString &to)
    {
        // The clock is raised before use, so the first row is stamped 1'700'000'001'000 and each
        // later one a second after it. The sent flag follows from the sender being "me".
        Message m(wendl::Timestamp::fromMillis(1'700'000'000'000 + 1000 * ++clock), from, from,
                  from == QLatin1String("me"), to, to);
        m.uniqueId = uniqueId;
        run(service.messageRows().insertMessage(m, nullptr, std::nullopt));
    }
    // Sorted by id, so expected lists do not depend on the order of the inserts.
    QStringList uniqueIds()
    {
        auto raw = db.raw();
        return rows(*raw, QStringLiteral("SELECT uniqueId FROM messages ORDER BY uniqueId"));
    }
};

} // namespace

TEST_F(MessageHistoryTest, DeleteAllOnEmptyDatabaseReturnsZeroAndAdvancesBothGenerations)
{
    QBindable<std::int64_t> changes = service.bitchatHistoryChanges();
    EXPECT_EQ(run(service.deleteAllMessages()), 0);
    EXPECT_EQ(service.publicHistoryGeneration(), 1);
    EXPECT_EQ(service.bitchatHistoryGeneration(), 1);
    // One erasure moves this counter by two although each generation moves by one; the overlapping
    // test below gets four from two erasures.
    EXPECT_EQ(changes.value(), 2);
    EXPECT_EQ(service.activeMessageMutations(), 0);
}

TEST_F(MessageHistoryTest, DeleteAllClearsHistoryTablesAndKeepsPeers)
{
    insert(QStringLiteral("a"), QStringLiteral("me"), QStringLiteral("peer"));
    insert(QStringLiteral("b"), QStringLiteral("peer"), QStringLiteral("me"));
    run(service.saveConnection(QStringLiteral("peer"), QStringLiteral("ep"), QStringLiteral("Peer")));
    {
        auto raw = db.raw();
        // One row for each outcome: the private_outbox record and the incoming file with its chunk
        // have to go with the history, while the other record and the mesh_queue frame have to
        // stay.
        raw->execute(QStringLiteral(
            "INSERT INTO feature_records VALUES ('private_outbox', 'x', '{}', 0), ('other', 'y', '{}', 0);"
            "INSERT INTO incoming_files (id, sender, size, updated) VALUES ('f', 'peer', 1, 'x');"
            "INSERT INTO incoming_chunks VALUES ('f', 0, x'00');"
            "INSERT INTO mesh_queue VALUES ('q', 'frame');"));
    }
    RecordingErasure erasure(db);
    // Handing the attached handle on to the delete is what ties the plan to that delete's
    // transaction.
    std::int64_t deleted = run(service.withArrivalErasure(
        erasure, [&](ArrivalErasure attached) { return service.deleteAllMessages(attached); }));
    // Only messages are counted. The outbox record, file and chunk removed in the same delete do
    // not raise the result.
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(erasure.applied, 1);
    EXPECT_EQ(erasure.committed, 1);
    EXPECT_TRUE(erasure.markerVisibleAtCommit);
    auto raw = db.raw();
    // The arrival row is the marker the plan wrote, so the delete must not sweep up what its own
    // plan adds.
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT namespace FROM feature_records ORDER BY namespace")),
              (QStringList{QStringLiteral("arrival"), QStringLiteral("other")}));
    // The columns come back joined with a bar: no incoming files or chunks, one queued frame, one
    // connection.
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT (SELECT COUNT(*) FROM incoming_files) + (SELECT COUNT(*) "
                                          "FROM incoming_chunks), (SELECT COUNT(*) FROM mesh_queue), "
                                          "(SELECT COUNT(*) FROM connections)")),
              QStringLiteral("0|1|1"));
}

TEST_F(MessageHistoryTest, DeleteConversationTakesBothDirectionsOnly)
{
    insert(QStringLiteral("out"), QStringLiteral("me"), QStringLiteral("peer"));
    insert(QStringLiteral("in"), QStringLiteral("peer"), QStringLiteral("me"));
    insert(QStringLiteral("else"), QStringLiteral("me"), QStringLiteral("other"));
    insert(QStringLiteral("grp"), QStringLiteral("peer"), QStringLiteral("me"));
    {
        // The row called grp has the same sender and receiver as the one called in, and only its
        // conversationId sets it apart. Matching on the two ids alone would delete group messages
        // too.
        auto raw = db.raw();
        raw->execute(QStringLiteral("UPDATE messages SET conversationId = 'group:g' WHERE uniqueId = 'grp'"));
    }
    run(service.deleteConversation(QStringLiteral("peer"), QStringLiteral("me")));
    EXPECT_EQ(uniqueIds(), (QStringList{QStringLiteral("else"), QStringLiteral("grp")}));

    // Deleting by unique id has no such limit and takes the group row as well.
    run(service.deleteMessage(QStringLiteral("grp")));
    EXPECT_EQ(uniqueIds(), QStringList{QStringLiteral("else")});
}

TEST_F(MessageHistoryTest, ErasurePlansApplyInTheDeleteTransactionOnly)
{
    insert(QStringLiteral("a"), QStringLiteral("me"), QStringLiteral("peer"));
    insert(QStringLiteral("b"), QStringLiteral("me"), QStringLiteral("peer"));
    RecordingErasure erasure(db);

    // Without the erasure handed over, nothing of it happens.
    run(service.deleteMessage(QStringLiteral("a")));
    EXPECT_EQ(erasure.applied, 0);

    erasure.failApply = true;
    // The plan's own exception does not come out as it was thrown: the service wraps it in a
    // DatabaseException whose text keeps the type and message.
    expectError<DatabaseException>(
        [&] {
            run(service.withArrivalErasure(
                erasure, [&](ArrivalErasure attached) { return service.deleteMessage(QStringLiteral("b"), attached); }));
        },
        QStringLiteral("Failed to delete message: StateError: plan refused"));
    // didCommit belongs to a commit, so a rolled back delete must not call it.
    EXPECT_EQ(erasure.committed, 0);
    EXPECT_EQ(uniqueIds(), QStringList{QStringLiteral("b")}) << "the failed delete rolled back";

    erasure.failApply = false;
    // The same plan object is used again. Its marker check passes only if the marker of the
    // refused attempt was rolled back along with the delete.
    run(service.withArrivalErasure(
        erasure, [&](ArrivalErasure attached) { return service.deleteMessage(QStringLiteral("b"), attached); }));
    EXPECT_EQ(erasure.committed, 1);
    EXPECT_TRUE(erasure.markerVisibleAtCommit);
    EXPECT_TRUE(uniqueIds().isEmpty());
}

TEST_F(MessageHistoryTest, OverlappingBitchatErasuresSettleOnceAfterBoth)
{
    QBindable<std::int64_t> changes = service.bitchatHistoryChanges();
    // Each gate holds one erasure open until the test completes it. The lambdas take copies, and
    // completing the original releases the copy's waiter.
    wendl::Completer<void> firstGate;
    wendl::Completer<void> secondGate;
    auto first = wendl::share(service.withBitchatHistoryErasure(
        [gate = firstGate]() -> QCoro::Task<> { co_await gate.future(); }));
    auto second = wendl::share(service.withBitchatHistoryErasure(
        [gate = secondGate]() -> QCoro::Task<> { co_await gate.future(); }));
    int settledCount = 0;
    // The service and counter are parameters because a coroutine keeps its parameters in its
    // frame, while captures stay in the lambda object.
    auto waitSettled = [](DatabaseService &db, int &count) -> QCoro::Task<> {
        co_await db.bitchatHistorySettled();
        ++count;
    };
    auto settled = wendl::share(waitSettled(service, settledCount));
    settle();
    // Both gates are still closed, so the generation moves when an erasure starts and not when it
    // ends.
    EXPECT_EQ(service.bitchatHistoryGeneration(), 2);
    firstGate.complete();
    settle();
    // One erasure has finished but the other is still open, so the waiter must not wake yet.
    EXPECT_EQ(settledCount, 0);
    secondGate.complete();
    run(settled);
    run(first);
    run(second);
    EXPECT_EQ(settledCount, 1);
    EXPECT_EQ(changes.value(), 4);
}

TEST_F(MessageHistoryTest, ConnectionAndDeviceRows)
{
    db.time.advance(std::chrono::seconds(1));
    run(service.saveConnection(QStringLiteral("d1"), QStringLiteral("ep"), QStringLiteral("Name")));
    db.time.advance(std::chrono::seconds(1));
    // Clock times a change takes: three fractional digits on whole milliseconds, six otherwise.
    QString later = db.time.now().toIsoLocalShort();
    // The dot and three digits make four characters. This guards the text comparison below, which
    // would fail for a misleading reason if the format changed.
    ASSERT_EQ(later.size() - later.lastIndexOf(QLatin1Char('.')), 4) << later.toStdString();
    // Saving a second device on the same endpoint replaces the first one's row.
    run(service.saveConnection(QStringLiteral("d2"), QStringLiteral("ep"), QStringLiteral("Name 2")));
    auto raw = db.raw();
    const QString query = QStringLiteral(
        "SELECT device_id, endpoint_name, last_known_endpoint_name, COALESCE(auth_token, 'NULL'), "
        "COALESCE(shared_key, 'NULL'), created_at, updated_at FROM connections");
    // Both times equal the later clock value, so the new row does not inherit created_at from d1.
    EXPECT_EQ(rows(*raw, query),
              QStringList{QStringLiteral("d2|Name 2|Name 2|NULL|NULL|%1|%1").arg(later)});

    // The row holds d2, so an update that expects d1 changes nothing. The next one names the
    // current device and takes effect.
    run(service.updateConnection(QStringLiteral("ep"), QStringLiteral("d1"), QStringLiteral("d3")));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT device_id FROM connections")), QStringLiteral("d2"));
    run(service.updateConnection(QStringLiteral("ep"), QStringLiteral("d2"), QStringLiteral("d3")));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT device_id FROM connections")), QStringLiteral("d3"));
    run(service.removeConnection(QStringLiteral("ep")));
    EXPECT_TRUE(rows(*raw, query).isEmpty());

    run(service.upsertDeviceInfo(Device{.id = QStringLiteral("d"), .username = QStringLiteral("A"), .age = 20, .gender = Gender::male}));
    run(service.upsertDeviceInfo(Device{.id = QStringLiteral("d"), .username = QStringLiteral("B"), .age = 21, .gender = Gender::other}));
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT device_id, username, age, gender FROM device_info")),
              QStringList{QStringLiteral("d|B|21|other")});
}

TEST_F(MessageHistoryTest, DeleteAllOnClosedServiceFailsFirst)
{
    run(service.close());
    std::int64_t generation = service.publicHistoryGeneration();
    expectError<wendl::StateError>([&] { run(service.deleteAllMessages()); },
                                   QStringLiteral("Database is closed"));
    // The closed check comes before the generation is advanced. On an open database even a delete
    // that finds no rows advances it.
    EXPECT_EQ(service.publicHistoryGeneration(), generation);
}

namespace {

struct RecordingIngress : ArrivalIngressStore {
    QStringList calls;
    bool full = false;
    void record(DatabaseTransaction &, const QString &senderId, const QString &, const QString &uniqueId,
                const wendl::Json &, const std::optional<QString> &, const std::optional<QString> &) override
    {
        // Throws before the call is noted, so a refused arrival leaves no entry in the list.
        if (full) {
            throw wendl::StateError(QStringLiteral("Arrival queue is full"));
        }
        calls << QStringLiteral("record %1 %2").arg(senderId, uniqueId);
    }
    void removeForMessage(DatabaseTransaction &, const QString &uniqueId) override
    {
        calls << QStringLiteral("message ") + uniqueId;
    }
    void removeForPeers(DatabaseTransaction &, const QString &first, const QString &second) override
    {
        calls << QStringLiteral("peers %1 %2").arg(first, second);
    }
    void removeAll(DatabaseTransaction &) override { calls << QStringLiteral("all"); }
};

} // namespace

TEST_F(MessageHistoryTest, ReceivedCheckInsEnterTheArrivalQueueWithTheirRow)
{
    RecordingIngress ingress;
    int wakes = 0;
    service.setArrivalIngressStore(&ingress);
    // The wake counts itself and then throws. The insert below must succeed all the same, since by
    // then the row and its queue entry belong together.
    service.setArrivalIngressWake([&] {
        ++wakes;
        throw wendl::StateError(QStringLiteral("ignored"));
    });
    auto checkIn = [&](const QString &id, bool own) {
        Message m(wendl::Timestamp::fromMillis(1'700'000'000'000), own ? QStringLiteral("me") : QStringLiteral("peer"),
                  QStringLiteral("N"), own, own ? QStringLiteral("peer") : QStringLiteral("me"), QStringLiteral("N"));
        m.uniqueId = id;
        m.arrival = wendl::ArrivalCheckIn(QStringLiteral("checkin0123456789abcdefg"), 1, wendl::ArrivalState::active, 60);
        return m;
    };
    run(service.messageRows().insertMessage(checkIn(QStringLiteral("in"), false), nullptr, std::nullopt));
    run(service.messageRows().insertMessage(checkIn(QStringLiteral("own"), true), nullptr, std::nullopt));
    // Two check-ins were inserted but only the received one wakes the queue; the device's own is
    // stored without entering it.
    EXPECT_EQ(wakes, 1);
    ingress.full = true;
    // A full queue fails the whole insert, so no received check-in is stored without its queue
    // entry. This error text names only the exception type and leaves out its message.
    expectError<DatabaseException>(
        [&] {
            run(service.messageRows().insertMessage(checkIn(QStringLiteral("late"), false), nullptr, std::nullopt));
        },
        QStringLiteral("Failed to insert message (StateError)"));
    EXPECT_EQ(uniqueIds(), (QStringList{QStringLiteral("in"), QStringLiteral("own")}));

    run(service.deleteMessage(QStringLiteral("in")));
    run(service.deleteConversation(QStringLiteral("me"), QStringLiteral("peer")));
    run(service.deleteAllMessages());
    // Each kind of delete reaches the queue through its own call, with the two peers in the order
    // given. The last delete finds no messages left and still clears the queue.
    EXPECT_EQ(ingress.calls, (QStringList{QStringLiteral("record peer in"), QStringLiteral("message in"),
                                          QStringLiteral("peers me peer"), QStringLiteral("all")}));
}

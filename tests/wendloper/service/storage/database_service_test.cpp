/*
 * Drives the database service and the bitchat table helpers against real SQLite files and checks
 * what reaches the disk, what callers receive and in which order. Each test builds its own
 * DatabaseFixture; where file contents matter, the raw connection seeds or inspects the same file
 * without going through the service. Tests about overlapping work hold an operation at a Completer
 * gate, call settle() so other work gets its turn, and check who is still waiting before they
 * complete the gate. run() then yields the result or rethrows the failure, which expectError
 * compares with the exact message.
 */
#include "repository/bitchat_tables.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Compared as an ordered list, so a new object must be inserted at its sorted place: by type
// first, then by name. An extra object in the file fails the test just as a missing one does.
const QStringList kSchema = {
    QStringLiteral("index|idx_bitchat_outbox_pending"),
    QStringLiteral("index|idx_bitchat_private_history"),
    QStringLiteral("index|idx_bitchat_private_outbox"),
    QStringLiteral("index|idx_bitchat_public_history"),
    QStringLiteral("index|idx_connections_device_id"),
    QStringLiteral("index|idx_connections_endpoint_id"),
    QStringLiteral("index|idx_messages_chat"),
    QStringLiteral("index|idx_messages_chat_page"),
    QStringLiteral("index|idx_messages_datetime"),
    QStringLiteral("index|idx_messages_incoming_sos"),
    QStringLiteral("index|idx_messages_queued"),
    QStringLiteral("index|idx_messages_sos_update"),
    QStringLiteral("index|idx_messages_unique_id"),
    QStringLiteral("table|area_voice_cache"),
    QStringLiteral("table|attachments"),
    QStringLiteral("table|bitchat_media"),
    QStringLiteral("table|bitchat_peers"),
    QStringLiteral("table|bitchat_private_messages"),
    QStringLiteral("table|bitchat_public_messages"),
    QStringLiteral("table|connections"),
    QStringLiteral("table|device_info"),
    QStringLiteral("table|feature_records"),
    QStringLiteral("table|group_attachment_bytes"),
    QStringLiteral("table|incoming_chunk_bytes"),
    QStringLiteral("table|incoming_chunks"),
    QStringLiteral("table|incoming_files"),
    QStringLiteral("table|mesh_queue"),
    QStringLiteral("table|messages"),
    QStringLiteral("trigger|incoming_chunk_bytes_delete"),
    QStringLiteral("trigger|incoming_chunk_bytes_file_delete"),
    QStringLiteral("trigger|incoming_chunk_bytes_file_insert"),
    QStringLiteral("trigger|incoming_chunk_bytes_file_move"),
    QStringLiteral("trigger|incoming_chunk_bytes_insert"),
    QStringLiteral("trigger|incoming_chunk_bytes_move"),
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A failed open is recorded but does not stop the helper, which then returns an empty array.
    // Two failed reads would compare equal, yet the test still fails here.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

TEST(DatabaseService, NewFileGetsVersion33AndExactlyTheSchema)
{
    DatabaseFixture db;
    // The first access creates the file and its tables, so it has to finish before the raw
    // connection looks at them.
    std::shared_ptr<Database> connection = run(db.service->database());
    ASSERT_TRUE(connection->isOpen());

    auto raw = db.raw();
    EXPECT_EQ(raw->userVersion(), 33);
    EXPECT_EQ(schemaObjects(*raw), kSchema);
    // WAL mode is stored in the database file itself, so a second connection reports it too.
    EXPECT_EQ(scalar(*raw, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    EXPECT_EQ(raw->tableColumns(QStringLiteral("messages")).size(), 37);
    // Column order counts as well as the number: groupData must stay the last of the 37.
    EXPECT_EQ(raw->tableColumns(QStringLiteral("messages")).last(), QStringLiteral("groupData"));
    EXPECT_TRUE(raw->tableColumns(QStringLiteral("bitchat_private_messages"))
                    .contains(QStringLiteral("message_type")));
    // The partial index covers only incoming private SOS rows.
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT sql FROM sqlite_master "
                                          "WHERE name = 'idx_messages_incoming_sos'")),
              QStringLiteral("CREATE INDEX idx_messages_incoming_sos ON messages(toDeviceId, "
                             "isRead, id DESC) WHERE sos = 1 AND sent = 0 AND conversationId IS NULL"));
    // The queue limit's count reads only undelivered private rows, never the whole conversation.
    const QStringList plan = rows(*raw, QStringLiteral("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages "
                                                       "WHERE conversationId IS NULL AND fromDeviceId = 'a' AND "
                                                       "toDeviceId = 'b' AND isDelivered = 0 AND "
                                                       "status IN ('pending', 'sent', 'relayed')"));
    // The match is literal. SQLite writes "USING COVERING INDEX" when the index alone answers the
    // query, and that text would not match.
    EXPECT_TRUE(plan.join(QLatin1Char(' ')).contains(QLatin1String("USING INDEX idx_messages_queued")))
        << plan.join(QLatin1Char(' ')).toStdString();
    // The outbox expiry reads only pending outgoing parts, never the history.
    const QString expiry = rows(*raw, QStringLiteral("EXPLAIN QUERY PLAN SELECT sequence FROM "
                                                     "bitchat_private_messages WHERE account = 'a' AND "
                                                     "outgoing = 1 AND state IN (0, 1) AND queued_at < 5"))
                               .join(QLatin1Char(' '));
    EXPECT_TRUE(expiry.contains(QLatin1String("USING INDEX idx_bitchat_outbox_pending"))) << expiry.toStdString();
    // A chat page, the newest or one far back, walks the chat page index from its key in the
    // query's order: no sort of the whole conversation, no rows skipped.
    for (const char *key : {"", " AND (dateTime, id) < (?3, ?4)"}) {
        // min and max over the two device ids give one key for both directions: a message from a
        // to b and one from b to a both yield (a, b). The row value in the second key breaks ties
        // by id, so after (100, 7) come (100, 6) and then anything dated 99. No parameters are
        // bound because only the plan is read.
        const QString page =
            rows(*raw, QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM messages WHERE conversationId IS NULL AND "
                                      "min(toDeviceId, fromDeviceId) = min(?1, ?2) AND max(toDeviceId, "
                                      "fromDeviceId) = max(?1, ?2)%1 ORDER BY dateTime DESC, id DESC LIMIT ?5")
                           .arg(QLatin1String(key)))
                .join(QLatin1Char(' '));
        EXPECT_TRUE(page.contains(QLatin1String("USING INDEX idx_messages_chat_page"))) << page.toStdString();
        // SQLite reports a separate sorting step as "USE TEMP B-TREE FOR ORDER BY", so its absence
        // shows that rows already leave the index in the requested order.
        EXPECT_FALSE(page.contains(QLatin1String("TEMP B-TREE"))) << page.toStdString();
    }
}

TEST(DatabaseService, RunningTheCreateStepAgainChangesNothing)
{
    DatabaseFixture db;
    run(db.service->database());
    auto raw = db.raw();
    // This row tells a harmless rerun from a drop and recreate, which would leave the same schema
    // text but an empty table.
    raw->execute(QStringLiteral("INSERT INTO feature_records VALUES ('n', 'i', 'd', 1)"));
    // The sql column is included so that a changed definition is noticed even when the object
    // names stay the same.
    QStringList before = rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));

    // The service has already created the tables in this file, so these calls all meet existing
    // objects.
    DatabaseService::createTables(*raw);
    DatabaseService::createTables(*raw);
    BitchatTables::upgradeVoice(*raw);

    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")),
              before);
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM feature_records")), QStringLiteral("1"));
}

TEST(DatabaseService, ConcurrentFirstAccessesShareOneOpen)
{
    DatabaseFixture db;
    int opens = 0;
    // Holds the open inside the directory lookup, so the second caller arrives while the first
    // open is still running. The lambda's copy of the completer shares its state with this one, so
    // completing it here releases the lookup.
    wendl::Completer<void> gate;
    QString dir = db.dir.path();
    DatabaseService service(
        databaseConnection(databaseFactory(),
        [&opens, gate, dir]() -> QCoro::Task<QString> {
            ++opens;
            co_await gate.future();
            co_return dir;
        }),
        db.time);

    // Sharing allows a result to be awaited more than once; the checks below run first repeatedly.
    auto first = wendl::share(service.database());
    auto second = wendl::share(service.database());
    settle();
    // The gate is still shut, so a count of 1 means the second caller joined the open in progress
    // instead of starting its own.
    EXPECT_EQ(opens, 1);
    gate.complete();
    // Pointer equality: both callers must hold the same Database object, not two connections to
    // one file.
    EXPECT_EQ(run(first).get(), run(second).get());
    EXPECT_EQ(run(service.database()).get(), run(first).get());
    // Regression: handing out the open connection must not move it out of the service.
    EXPECT_EQ(run(service.database()).get(), run(first).get());
    EXPECT_EQ(run(service.database()).get(), run(first).get());
    EXPECT_EQ(opens, 1);
}

TEST(DatabaseService, FailedOpenFailsEveryWaiterAndTheNextAccessOpensAgain)
{
    DatabaseFixture db;
    // SQLite creates a missing file but not a missing directory, so opening a database under this
    // path fails.
    QString dir = db.dir.file(QStringLiteral("missing"));
    int opens = 0;
    // Captured by reference below, unlike in the previous test, so that the lookup sees the new
    // completer assigned before the second open.
    wendl::Completer<void> gate;
    DatabaseService service(
        databaseConnection(databaseFactory(),
        [&opens, &gate, dir]() -> QCoro::Task<QString> {
            ++opens;
            co_await gate.future();
            co_return dir;
        }),
        db.time);

    auto first = wendl::share(service.database());
    auto second = wendl::share(service.database());
    settle();
    gate.complete();
    for (auto *waiter : {&first, &second}) {
        // The outer text carries the type name and message of the SQLite error, and both waiters
        // must receive the same one.
        expectError<DatabaseException>([&] { run(*waiter); },
                                       QStringLiteral("Failed to initialize database: SqliteError: "
                                                      "unable to open database file"));
    }
    // Neither waiter retried by itself; another open needs a fresh call to database().
    EXPECT_EQ(opens, 1);

    ASSERT_TRUE(QDir().mkpath(dir));
    // The new gate is completed before the call, so the second lookup passes straight through. The
    // path is unchanged and works now only because the directory exists.
    gate = wendl::Completer<void>();
    gate.complete();
    EXPECT_TRUE(run(service.database())->isOpen());
    EXPECT_EQ(opens, 2);
}

// The expected text shows the nesting: the SQLite error is wrapped once by the create step and
// again by the open.
TEST(DatabaseService, FailingCreateStepIsWrappedTwiceAndLeavesTheFileAtVersion0)
{
    DatabaseFixture db;
    {
        // A leftover messages table without the columns the indexes need.
        auto raw = db.raw();
        raw->execute(QStringLiteral("CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)"));
    }
    expectError<DatabaseException>(
        [&] { run(db.service->database()); },
        QStringLiteral("Failed to initialize database: DatabaseException: Failed to create "
                       "tables: SqliteError: no such column: toDeviceId"));
    auto raw = db.raw();
    // A new SQLite file has user_version 0, and it must still be 0 here. A version written before
    // the failure would mark a half-built file as current.
    EXPECT_EQ(raw->userVersion(), 0);
    // Only the leftover table remains, so whatever the create step had added before it failed was
    // rolled back with it.
    EXPECT_EQ(schemaObjects(*raw), QStringList{QStringLiteral("table|messages")});
}

TEST(DatabaseService, NewerFileIsRefusedAndLeftUntouched)
{
    DatabaseFixture db;
    {
        auto raw = db.raw();
        raw->execute(QStringLiteral("CREATE TABLE future_things (id TEXT)"));
        // One above the supported 33, the smallest version that must be refused.
        raw->setUserVersion(34);
    }
    // Read after the raw connection has gone out of scope, so the snapshot holds everything that
    // connection wrote.
    QByteArray before = fileBytes(db.path());

    // The second attempt shows that a refusal neither alters the file nor turns into a different
    // error. The message has no "Failed to initialize database" prefix, so callers can tell this
    // case from an ordinary failed open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectError<wendl::UpdateRequiredError>(
            [&] { run(db.service->database()); },
            QStringLiteral("Update required: database schema version 34 is newer than 33"));
    }
    // Switching a file to WAL rewrites bytes in its header, so this comparison also proves that
    // the version is checked before the journal mode is set.
    EXPECT_EQ(fileBytes(db.path()), before);
    EXPECT_FALSE(QFile::exists(db.path() + QStringLiteral("-wal")));
    EXPECT_EQ(db.raw()->userVersion(), 34);
}

TEST(DatabaseService, CloseIsSharedAndFinal)
{
    DatabaseFixture db;
    std::shared_ptr<Database> connection = run(db.service->database());
    std::int64_t generation = db.service->bitchatHistoryGeneration();
    // Starts at -1 so that a notifier that never ran cannot be mistaken for a tick.
    std::int64_t ticks = -1;
    auto changes = db.service->bitchatHistoryChanges();
    // The callback refers to ticks and changes, which are declared earlier and therefore outlive
    // the notifier.
    auto notifier = changes.addNotifier([&] { ticks = changes.value(); });

    wendl::Future<void> first = db.service->close();
    wendl::Future<void> second = db.service->close();
    run(first);
    // Only the first future was run. The second being ready as well shows that both calls wait for
    // one shutdown.
    EXPECT_TRUE(second.isReady());
    EXPECT_FALSE(connection->isOpen());
    // Two close calls raise the generation once, not twice.
    EXPECT_EQ(db.service->bitchatHistoryGeneration(), generation + 1);
    EXPECT_EQ(ticks, 1) << "close ticks once before the signal is dropped";
    EXPECT_FALSE(db.service->bitchatHistoryChanges().isValid());
    EXPECT_EQ(db.service->activeMessageMutations(), 0);
    // The test starts no mutation itself, yet the sequence reads 2 with none active. That equals
    // one mutation begun and ended, and the second close adds nothing.
    EXPECT_EQ(db.service->messageMutationSequence(), 2);

    expectError<wendl::StateError>([&] { run(db.service->database()); },
                                   QStringLiteral("Database service is closed"));
    // The store is built after the close and reaches the database through the service, so it gets
    // the service's own error.
    FeatureStore store(*db.service);
    expectError<wendl::StateError>([&] { run(store.read(QStringLiteral("n"), QStringLiteral("i"))); },
                                   QStringLiteral("Database service is closed"));
    // A store that kept the connection from before is refused as well.
    expectError<wendl::StateError>(
        [&] { run(connection->run([](SqliteConnection &) { return 0; })); },
        QStringLiteral("Database connection is closed"));
}

TEST(DatabaseService, CloseWaitsForBitchatErasuresAndTheOpenInProgress)
{
    DatabaseFixture db;
    wendl::Completer<void> erasureGate;
    // The erasure stops at its gate and keeps running until erasureGate is completed near the end
    // of the test.
    auto erasure = wendl::share(db.service->withBitchatHistoryErasure(
        [gate = erasureGate]() -> QCoro::Task<> { co_await gate.future(); }));
    // The generation rises when the erasure begins, not when it ends: the body is still held at
    // the gate here.
    EXPECT_EQ(db.service->bitchatHistoryGeneration(), 1);

    wendl::Completer<void> openGate;
    QString dir = db.dir.path();
    // A second service with its own gate separates waiting for an open from waiting for an
    // erasure, which db.service covers below.
    DatabaseService slow(
        databaseConnection(databaseFactory(),
        [openGate, dir]() -> QCoro::Task<QString> {
            co_await openGate.future();
            co_return dir;
        }),
        db.time);
    auto opening = wendl::share(slow.database());
    // Closing is requested while the open is still in its directory lookup. If close did not wait,
    // the open could finish afterwards and leave a live connection behind.
    wendl::Future<void> slowClose = slow.close();
    settle();
    EXPECT_FALSE(slowClose.isReady());
    openGate.complete();
    run(slowClose);
    // The open was let through, but its caller gets the closed error rather than a connection.
    expectError<wendl::StateError>([&] { run(opening); },
                                   QStringLiteral("Database service is closed"));

    wendl::Future<void> closing = db.service->close();
    settle();
    EXPECT_FALSE(closing.isReady()) << "close must wait for the running erasure";
    erasureGate.complete();
    run(closing);
    run(erasure);
    // A new erasure after the close is refused with "Database is closed", a different text from
    // the "Database service is closed" that database() gives.
    expectError<wendl::StateError>(
        [&] {
            run(db.service->withBitchatHistoryErasure([]() -> QCoro::Task<> { co_return; }));
        },
        QStringLiteral("Database is closed"));
}

TEST(DatabaseService, TransactionBodyThatAwaitsKeepsOtherStatementsOut)
{
    DatabaseFixture db;
    FeatureStore store(*db.service);
    std::shared_ptr<Database> connection = run(db.service->database());
    wendl::Completer<void> gate;
    QStringList seenInside;

    // The body inserts row a, then pauses with the transaction open. Once released it reads the
    // table and throws, which must undo the insert and pass the error on to the caller.
    auto transaction = wendl::share(connection->transaction(
        [&seenInside, gate](DatabaseTransaction &inside) -> QCoro::Task<> {
            SqliteConnection &sql = inside.connection();
            sql.execute(QStringLiteral("INSERT INTO feature_records VALUES ('n', 'a', 'x', 1)"));
            co_await gate.future();
            seenInside = rows(sql, QStringLiteral("SELECT id FROM feature_records ORDER BY id"));
            throw wendl::StateError(QStringLiteral("roll back"));
        }));
    settle();
    // Issued while the transaction is paused. If this insert ran now on the same connection, it
    // would become part of the transaction and be lost in the rollback.
    auto put = wendl::share(store.put(QStringLiteral("n"), QStringLiteral("b"), QStringLiteral("y")));
    settle();
    EXPECT_FALSE(put.isReady()) << "a statement joined the open transaction";

    gate.complete();
    expectError<wendl::StateError>([&] { run(transaction); }, QStringLiteral("roll back"));
    // The waiting put goes through once the transaction has ended, even though that ended in an
    // error.
    run(put);
    // The read happens after put was requested, so seeing only a confirms that b had not slipped
    // in.
    EXPECT_EQ(seenInside, QStringList{QStringLiteral("a")});
    EXPECT_EQ(rows(*db.raw(), QStringLiteral("SELECT id FROM feature_records")),
              QStringList{QStringLiteral("b")})
        << "the rolled-back transaction must take only its own row with it";
}

// The sequence goes up at the start and at the end of each mutation, while the active count goes
// up and down. Traced here: the gated one starts (1), the failing one starts (2) and ends (3), the
// gated one ends (4).
TEST(DatabaseService, MessageMutationsAreCountedWhateverTheirOutcome)
{
    DatabaseFixture db;
    wendl::Completer<void> gate;
    auto running = wendl::share(db.service->withMessageMutation(
        [gate]() -> QCoro::Task<int> {
            co_await gate.future();
            co_return 7;
        }));
    // Checked without settle(): the mutation is counted as soon as it is requested, before its
    // body can finish.
    EXPECT_EQ(db.service->activeMessageMutations(), 1);
    EXPECT_EQ(db.service->messageMutationSequence(), 1);
    expectError<wendl::StateError>(
        [&] {
            run(db.service->withMessageMutation(
                []() -> QCoro::Task<> { throw wendl::StateError(QStringLiteral("no")); }));
        },
        QStringLiteral("no"));
    // The failed mutation has given back its own count, and only the gated one remains.
    EXPECT_EQ(db.service->activeMessageMutations(), 1);
    gate.complete();
    EXPECT_EQ(run(running), 7);
    EXPECT_EQ(db.service->activeMessageMutations(), 0);
    EXPECT_EQ(db.service->messageMutationSequence(), 4);
}

TEST(DatabaseService, IncomingFileClockIsMonotonicAgainstWallClockChanges)
{
    DatabaseFixture db;
    wendl::Timestamp start = db.service->incomingFileNow();
    // Sets the wall clock to one second after the epoch. A clock that read wall time would jump
    // with it; the expected value is start plus the 5 ms advance, that is 5,000 microseconds.
    db.time.setWallClock(wendl::Timestamp::fromMillis(1'000));
    db.time.advance(std::chrono::milliseconds(5));
    EXPECT_EQ(db.service->incomingFileNow(), start.plusMicros(5'000));
}

TEST(BitchatTables, EraseHistoryKeepsPeersAndOtherRecords)
{
    DatabaseFixture db;
    std::shared_ptr<Database> connection = run(db.service->database());
    {
        auto raw = db.raw();
        // The private message is outgoing with state 0, still pending, so erasing must also take
        // unsent messages. The namespace with X in place of the underscores guards the pattern
        // match: in SQL LIKE a bare underscore matches any one character, so an unescaped pattern
        // would delete that row too.
        raw->execute(QStringLiteral(
            "INSERT INTO bitchat_peers VALUES ('acc', 'p', 'n', 'Ann', 1, 0);"
            "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, "
            "body, recorded_at) VALUES ('acc', 'p', 'm', 'a', 'Ann', 'hi', 1);"
            "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, "
            "body, recorded_at, queued_at, attempts, state) VALUES ('acc', 'p', 'n', 'm', 1, 'x', 1, "
            "1, 0, 0);"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 0, 'a', 'm', 0, 2, 'f', 1, 'd', 0, 0, 0, "
            "x'00');"
            "INSERT INTO feature_records VALUES ('bitchat_public_hidden:acc', 'm', '1', 1);"
            "INSERT INTO feature_records VALUES ('bitchat_public_hidden:other', 'm', '1', 1);"
            "INSERT INTO feature_records VALUES ('bitchatXpublicXhidden:acc', 'm', '1', 1);"
            "INSERT INTO feature_records VALUES ('private_outbox', 'm', '1', 1);"));
    }
    run(connection->transaction([](DatabaseTransaction &inside) -> QCoro::Task<> {
        BitchatTables::eraseHistory(inside);
        co_return;
    }));
    auto raw = db.raw();
    // The peer keeps its nickname and its muted flag; rows() joins the columns with a bar.
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT nickname, muted FROM bitchat_peers")),
              QStringList{QStringLiteral("Ann|1")});
    for (const char *table : {"bitchat_public_messages", "bitchat_private_messages", "bitchat_media"}) {
        EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table)),
                  QStringLiteral("0"))
            << table;
    }
    // Hidden-message records disappear for both acc and other, so the erase is not limited to one
    // account. The parentheses around the expected list keep its comma from splitting the macro's
    // arguments.
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT namespace FROM feature_records ORDER BY namespace")),
              (QStringList{QStringLiteral("bitchatXpublicXhidden:acc"),
                           QStringLiteral("private_outbox")}));
}

TEST(BitchatTables, PruneMediaRemovesOnlyTheAccountsOrphans)
{
    DatabaseFixture db;
    std::shared_ptr<Database> connection = run(db.service->database());
    {
        auto raw = db.raw();
        // Each media row carries its case as file_name, so a failure names the rule that broke.
        // For example, txt has a message row of type 0 but its media row says 2, so it is an
        // orphan, while the row for text has no message at all and stays because its kind is 0.
        raw->execute(QStringLiteral(
            "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, "
            "body, recorded_at, message_type) VALUES ('acc', 'p', 'pub', 'a', '', '', 1, 2);"
            "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, "
            "body, recorded_at, queued_at, attempts, state, message_type) VALUES "
            "('acc', 'p', 'n', 'prv', 1, '', 1, 1, 0, 0, 1), ('acc', 'p', 'n', 'txt', 1, 'x', 1, 1, 0, 0, 0);"
            // Kept: each has its message row.
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 0, 'a', 'pub', 0, 2, 'kept-public', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 1, 'n', 'prv', 1, 1, 'kept-private', 1, 'd', 0, 0, 0, x'00');"
            // Orphans: another author, another direction, another kind, another persona, no row.
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 0, 'b', 'pub', 0, 2, 'author', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 1, 'n', 'prv', 0, 1, 'direction', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 1, 'n', 'txt', 1, 2, 'kind', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'q', 0, 'a', 'pub', 0, 2, 'persona', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 1, 'n', 'gone', 1, 2, 'gone', 1, 'd', 0, 0, 0, x'00');"
            // Not the account's, and not media kinds: left alone.
            "INSERT INTO bitchat_media VALUES ('other', 'p', 1, 'n', 'gone', 1, 2, 'other-account', 1, 'd', 0, 0, 0, x'00');"
            "INSERT INTO bitchat_media VALUES ('acc', 'p', 1, 'n', 'text', 1, 0, 'text-kind', 1, 'd', 0, 0, 0, x'00');"));
    }
    run(connection->transaction([](DatabaseTransaction &inside) -> QCoro::Task<> {
        // Only acc is passed in, so the row of the other account must survive although its message
        // is gone too.
        BitchatTables::pruneMedia(inside, QStringLiteral("acc"));
        co_return;
    }));
    // Four of the nine rows remain: the two with matching messages, the other account's and the
    // one of kind 0.
    EXPECT_EQ(rows(*db.raw(), QStringLiteral("SELECT file_name FROM bitchat_media ORDER BY file_name")),
              (QStringList{QStringLiteral("kept-private"), QStringLiteral("kept-public"),
                           QStringLiteral("other-account"), QStringLiteral("text-kind")}));
}

#include "repository/database_migrations.h"
#include "service/storage/database_service.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Writes an older layout at `version`, then opens it through the service.
struct OldFile : DatabaseFixture {
    OldFile(int version, const QString &sql)
    {
        auto connection = raw();
        connection->execute(QStringLiteral("BEGIN;") + sql + QStringLiteral("COMMIT;"));
        connection->setUserVersion(version);
    }
    void open() { run(service->database()); }
};

// A message table as written before version 14: older column names, no unique index.
const QString kVersion13Messages = QStringLiteral(
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER, "
    "toDeviceId TEXT, fromDeviceId TEXT, toDisplayName TEXT, fromDisplayName TEXT, message TEXT, "
    "uniqueId TEXT, createdAt TEXT, updatedAt TEXT, status TEXT);");

// The version 28 message table: everything but the SOS link columns.
const QString kVersion28 = QStringLiteral(
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, "
    "toDeviceId TEXT NOT NULL, toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, "
    "fromDisplayName TEXT NOT NULL, message TEXT, encryptedMessage TEXT, messageHash TEXT, "
    "dateTime TEXT NOT NULL, isDelivered INTEGER DEFAULT 0, isRead INTEGER DEFAULT 0, "
    "retryCount INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', uniqueId TEXT NOT NULL, "
    "deliveredAt TEXT, readAt TEXT, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, "
    "messageType TEXT, fileName TEXT, filePath TEXT, fileSize INTEGER, fileHash TEXT, "
    "ptt INTEGER NOT NULL DEFAULT 0, pttPlayed INTEGER NOT NULL DEFAULT 0, filePayloadId INTEGER, "
    "conversationId TEXT, location TEXT, arrival TEXT, sos INTEGER NOT NULL DEFAULT 0, "
    "express INTEGER, groupData TEXT);"
    "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT "
    "NULL, device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, shared_key TEXT);"
    "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key) "
    "VALUES ('e1', 'd1', 'Phone', 'secret');"
    "CREATE TABLE bitchat_public_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account TEXT NOT NULL, persona TEXT NOT NULL, message_id TEXT NOT NULL, author TEXT NOT NULL, "
    "nickname TEXT NOT NULL, body TEXT NOT NULL, recorded_at INTEGER NOT NULL, "
    "UNIQUE(account, persona, message_id));"
    "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
    "recorded_at) VALUES ('acc', 'p', 'm', 'a', 'Ann', 'hello', 1);"
    "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT, updated TEXT NOT NULL);"
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
    "dateTime, uniqueId, createdAt, updatedAt) VALUES (1, 'b', 'B', 'a', 'A', "
    "'2024-03-01T10:00:00.000+02:00', 'u1', 'c', 'u');");

} // namespace

TEST(DatabaseMigrations, Version13RebuildGivesEveryRowAUniqueId)
{
    OldFile db(13, kVersion13Messages + QStringLiteral(
                                            "INSERT INTO messages (id, uniqueId, toDeviceId) VALUES (1, 'abc', 'x');"
                                            "INSERT INTO messages (id, uniqueId, toDeviceId) VALUES (5, 'abc', 'x');"
                                            "INSERT INTO messages (id, uniqueId, toDeviceId) VALUES (7, '', 'x');"
                                            "INSERT INTO messages (id, uniqueId, toDeviceId) VALUES (8, NULL, 'x');"));
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(raw->userVersion(), 33);
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT id, uniqueId FROM messages ORDER BY id")),
              (QStringList{QStringLiteral("1|abc"), QStringLiteral("5|abc-legacy-5"),
                           QStringLiteral("7|legacy-7"), QStringLiteral("8|legacy-8")}));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM sqlite_master "
                                          "WHERE name = 'idx_messages_unique_id'")),
              QStringLiteral("1"));
    EXPECT_EQ(raw->tableColumns(QStringLiteral("messages")),
              [] {
                  DatabaseFixture fresh;
                  run(fresh.service->database());
                  return fresh.raw()->tableColumns(QStringLiteral("messages"));
              }());
    // Defaults fill what the old rows lacked; a missing dateTime is then normalised.
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT sent, status, messageType, dateTime, ptt, "
                                          "fromDeviceId FROM messages WHERE id = 1")),
              QStringLiteral("0|pending|text|1970-01-01T00:00:00.000000Z|0|"));
}

TEST(DatabaseMigrations, Version10TakesRenamedColumnsAndNeverLeavesThemNull)
{
    OldFile db(10, QStringLiteral(
                       "CREATE TABLE messages (id INTEGER PRIMARY KEY, toId TEXT, toUsername TEXT, "
                       "uniqueId TEXT, dateTime TEXT, createdAt TEXT);"
                       "INSERT INTO messages VALUES (1, 'peer', 'Ann', 'a', '2024-03-01T10:00:00.000Z', "
                       "'2024-03-01T10:00:00.123456Z');"
                       "INSERT INTO messages VALUES (2, '', NULL, 'b', 'not a date', NULL);"));
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT toDeviceId, toDisplayName, fromDeviceId, dateTime, "
                                        "createdAt FROM messages ORDER BY id")),
              (QStringList{QStringLiteral("peer|Ann||2024-03-01T10:00:00.000000Z|"
                                          "2024-03-01T10:00:00.123456Z"),
                           QStringLiteral("|||not a date|")}));
}

TEST(DatabaseMigrations, Version19NormalisesMessageTimesToUtc)
{
    QString insert;
    // More than one page of rows, so paging must carry on past the first 256.
    for (int id = 1; id <= 300; ++id) {
        insert += QStringLiteral("INSERT INTO messages VALUES (%1, 0, 'b', 'a', 0, 'u%1', '%2', '%3');")
                      .arg(id)
                      .arg(id == 300 ? QStringLiteral("2024-03-01T10:00:00.000+02:00")
                                     : QStringLiteral("garbage"))
                      .arg(QStringLiteral("2024-03-01T10:00:00.5-01:30"));
    }
    OldFile db(19, QStringLiteral("CREATE TABLE messages (id INTEGER PRIMARY KEY, sent INTEGER, "
                                  "toDeviceId TEXT, fromDeviceId TEXT, isRead INTEGER, "
                                  "uniqueId TEXT, dateTime TEXT, createdAt TEXT);") +
                       insert);
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT dateTime, createdAt FROM messages WHERE id = 300")),
              QStringLiteral("2024-03-01T08:00:00.000000Z|2024-03-01T11:30:00.500000Z"));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT dateTime FROM messages WHERE id = 1")),
              QStringLiteral("garbage"));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM messages "
                                          "WHERE createdAt = '2024-03-01T11:30:00.500000Z'")),
              QStringLiteral("300"));
}

TEST(DatabaseMigrations, Version28AddsColumnsWithoutRebuildOrTimeRewrite)
{
    OldFile db(28, kVersion28);
    db.open();
    auto raw = db.raw();
    QStringList messageColumns = raw->tableColumns(QStringLiteral("messages"));
    for (const char *added : {"sosUpdateRef", "sosUpdateStatus", "sosFinalStatus", "sosFinalAt"}) {
        EXPECT_TRUE(messageColumns.contains(QLatin1String(added))) << added;
    }
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT dateTime FROM messages")),
              QStringLiteral("2024-03-01T10:00:00.000+02:00"));
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT shared_key, is_incoming, created_at, auth_token "
                                        "FROM connections")),
              QStringList{QStringLiteral("NULL|0||NULL")});
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT body, message_type FROM bitchat_public_messages")),
              QStringLiteral("hello|0"));
    EXPECT_TRUE(raw->tableColumns(QStringLiteral("bitchat_private_messages"))
                    .contains(QStringLiteral("message_type")));
    EXPECT_FALSE(raw->tableColumns(QStringLiteral("incoming_files")).contains(QStringLiteral("domain")))
        << "the file domain step belongs to versions below 27";
    EXPECT_EQ(raw->userVersion(), 33);
}

TEST(DatabaseMigrations, Version26MarksFilesOfGroupRows)
{
    OldFile db(26, kVersion28 + QStringLiteral(
                                    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                    "fromDisplayName, dateTime, uniqueId, createdAt, updatedAt, groupData) "
                                    "VALUES (0, 'group:g', 'G', 'a', 'A', 'd', 'grp', 'c', 'u', '{}');"
                                    "INSERT INTO incoming_files VALUES ('grp', 's', 1, NULL, 'x');"
                                    "INSERT INTO incoming_files VALUES ('u1', 's', 1, NULL, 'x');"));
    db.open();
    EXPECT_EQ(rows(*db.raw(), QStringLiteral("SELECT id, domain FROM incoming_files ORDER BY id")),
              (QStringList{QStringLiteral("grp|1"), QStringLiteral("u1|0")}));
}

TEST(DatabaseMigrations, Version29GivesPartialFilesTheMapOfTheirChunks)
{
    OldFile db(29, kVersion28 + QStringLiteral(
                                    "DROP TABLE incoming_files;"
                                    "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, "
                                    "size INTEGER NOT NULL, hash TEXT, updated TEXT NOT NULL, "
                                    "domain INTEGER NOT NULL DEFAULT 0);"
                                    "CREATE TABLE incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, "
                                    "bytes BLOB NOT NULL, PRIMARY KEY(id, offset));"
                                    "INSERT INTO incoming_files VALUES ('a', 's', 20000, NULL, 'x', 1);"
                                    "INSERT INTO incoming_files VALUES ('b', 's', 55296, NULL, 'x', 0);"
                                    "INSERT INTO incoming_files VALUES ('c', 's', 10, NULL, 'x', 0);"
                                    "INSERT INTO incoming_chunks VALUES ('a', 0, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('a', 12288, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('b', 49152, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('orphan', 0, x'00');"));
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT id, hex(chunkMap) FROM incoming_files ORDER BY id")),
              (QStringList{QStringLiteral("a|A0"), QStringLiteral("b|0080"), QStringLiteral("c|")}));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM incoming_chunks")), QStringLiteral("4"))
        << "the chunks themselves stay as they were";
    EXPECT_EQ(raw->userVersion(), 33);
}

TEST(DatabaseMigrations, Version32CountsItsBufferedChunksOnceAndKeepsThemCounted)
{
    OldFile db(32, kVersion28 + QStringLiteral(
                                    "DROP TABLE incoming_files;"
                                    "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, "
                                    "size INTEGER NOT NULL, hash TEXT, updated TEXT NOT NULL, "
                                    "domain INTEGER NOT NULL DEFAULT 0, chunkMap BLOB NOT NULL DEFAULT x'');"
                                    "CREATE TABLE incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, "
                                    "bytes BLOB NOT NULL, PRIMARY KEY(id, offset));"
                                    "INSERT INTO incoming_files VALUES ('a', 's', 20000, NULL, 'x', 1, x'');"
                                    "INSERT INTO incoming_files VALUES ('b', 's', 55296, NULL, 'x', 0, x'');"
                                    "INSERT INTO incoming_chunks VALUES ('a', 0, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('a', 18432, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('b', 49152, x'00');"
                                    "INSERT INTO incoming_chunks VALUES ('orphan', 0, x'00');"));
    db.open();
    auto raw = db.raw();
    const QString total = QStringLiteral("SELECT bytes FROM incoming_chunk_bytes");
    // Three whole chunks and the 1,568 bytes of a's short last one.
    EXPECT_EQ(scalar(*raw, total), QStringLiteral("20000"));
    EXPECT_EQ(raw->userVersion(), 33);
    raw->execute(QStringLiteral("DELETE FROM incoming_chunks WHERE id = 'a' AND offset = 18432"));
    const QStringList before = rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
    raw.reset();

    run(db.service->close());
    db.service = db.makeService();
    db.open();
    raw = db.raw();
    EXPECT_EQ(scalar(*raw, total), QStringLiteral("18432"));
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")), before);
}

TEST(DatabaseMigrations, Version30GetsThePendingOutboxIndexAndKeepsItsRows)
{
    OldFile db(30, kVersion28 + QStringLiteral(
                                    "CREATE TABLE bitchat_private_messages (sequence INTEGER PRIMARY KEY "
                                    "AUTOINCREMENT, account TEXT NOT NULL, persona TEXT NOT NULL, noise TEXT "
                                    "NOT NULL, message_id TEXT NOT NULL, outgoing INTEGER NOT NULL, body TEXT "
                                    "NOT NULL, recorded_at INTEGER NOT NULL, queued_at INTEGER NOT NULL, "
                                    "attempts INTEGER NOT NULL, state INTEGER NOT NULL, message_type INTEGER "
                                    "NOT NULL DEFAULT 0, UNIQUE(account, persona, noise, message_id, outgoing));"
                                    "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                    "outgoing, body, recorded_at, queued_at, attempts, state) VALUES "
                                    "('acc', 'p', 'n', 'm', 1, 'hi', 1, 1, 0, 0);"));
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(raw->userVersion(), 33);
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT body, message_type FROM bitchat_private_messages")),
              QStringLiteral("hi|0"));
    const QString index = QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'idx_bitchat_outbox_pending'");
    EXPECT_EQ(scalar(*raw, index),
              QStringLiteral("CREATE INDEX idx_bitchat_outbox_pending ON bitchat_private_messages(account, "
                             "queued_at) WHERE outgoing = 1 AND state IN (0, 1)"));
    const QStringList before = rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
    raw.reset();

    run(db.service->close());
    db.service = db.makeService();
    db.open();
    raw = db.raw();
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")), before);
    EXPECT_EQ(raw->userVersion(), 33);
}

TEST(DatabaseMigrations, FileWithoutMessagesTableGetsItFromTheCreateStep)
{
    OldFile db(5, QStringLiteral("CREATE TABLE connections (id INTEGER PRIMARY KEY, "
                                 "endpoint_id TEXT, device_id TEXT, endpoint_name TEXT, shared_key TEXT);"
                                 "INSERT INTO connections VALUES (1, 'e', 'd', 'n', 'k');"));
    db.open();
    auto raw = db.raw();
    EXPECT_EQ(raw->tableColumns(QStringLiteral("messages")).size(), 37);
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM messages")), QStringLiteral("0"));
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT endpoint_id, shared_key FROM connections")),
              QStringLiteral("e|NULL"));
}

TEST(DatabaseMigrations, UpgradeThatBreaksTheUniqueIndexLeavesTheOldFile)
{
    OldFile db(20, QStringLiteral(
                       "CREATE TABLE messages (id INTEGER PRIMARY KEY, sent INTEGER NOT NULL, "
                       "toDeviceId TEXT NOT NULL, toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, "
                       "fromDisplayName TEXT NOT NULL, dateTime TEXT NOT NULL, uniqueId TEXT NOT NULL, "
                       "createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, isRead INTEGER, sos INTEGER, "
                       "conversationId TEXT, sosUpdateRef TEXT);"
                       "INSERT INTO messages VALUES (1, 1, 'b', 'B', 'a', 'A', '2024-01-01T00:00:00Z', 'dup', "
                       "'2024-01-01T00:00:00+01:00', 'x', 0, 0, NULL, NULL);"
                       "INSERT INTO messages VALUES (2, 1, 'b', 'B', 'a', 'A', 'd', 'dup', 'c', 'x', 0, 0, "
                       "NULL, NULL);"));
    QStringList before = schemaObjects(*db.raw());
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectError<DatabaseException>(
            [&] { db.open(); },
            QStringLiteral("Failed to initialize database: DatabaseException: Failed to create "
                           "tables: SqliteError: UNIQUE constraint failed: messages.uniqueId"));
    }
    auto raw = db.raw();
    EXPECT_EQ(raw->userVersion(), 20);
    EXPECT_EQ(schemaObjects(*raw), before);
    EXPECT_EQ(raw->tableColumns(QStringLiteral("messages")).size(), 14) << "added columns stayed";
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT createdAt FROM messages WHERE id = 1")),
              QStringLiteral("2024-01-01T00:00:00+01:00"));
}

TEST(DatabaseMigrations, CopyExpressionsFollowTheOldColumns)
{
    const QStringList old = {QStringLiteral("toId"), QStringLiteral("toDeviceId"),
                             QStringLiteral("sent"), QStringLiteral("message")};
    struct Case {
        const char *column;
        const char *expression;
    } cases[] = {
        {"toDeviceId", "COALESCE(NULLIF(toDeviceId, ''), NULLIF(toId, ''), '')"},
        {"fromDeviceId", "''"},
        {"sent", "COALESCE(sent, 0)"},
        {"message", "message"},
        {"fileName", "NULL"},
        {"status", "'pending'"},
        {"uniqueId", "'legacy-' || id"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.column);
        EXPECT_EQ(DatabaseMigrations::copyExpression(QLatin1String(entry.column), old),
                  QLatin1String(entry.expression));
    }
}

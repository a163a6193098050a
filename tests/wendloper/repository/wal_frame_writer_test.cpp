#include "repository/sqlite_connection.h"
#include "repository/wal_frame_writer.h"

#include <QByteArray>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

using namespace wendloper;

namespace {

// A reader on SQLite's own file layer, as the checkpoint worker reads.
struct PlainReader {
    sqlite3 *db = nullptr;
    explicit PlainReader(const QString &path)
    {
        EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    ~PlainReader() { sqlite3_close_v2(db); }

    std::int64_t integer(const char *sql) const
    {
        sqlite3_stmt *statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
        std::int64_t value = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return value;
    }

    QByteArray text(const char *sql) const
    {
        sqlite3_stmt *statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
        QByteArray value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            value = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        return value;
    }
};

std::unique_ptr<SqliteConnection> walFile(const QString &path)
{
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(path);
    connection->execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    connection->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    connection->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, value BLOB)"));
    return connection;
}

} // namespace

TEST(WalFrameWriter, IsNotTheDefaultLayer)
{
    const char *name = WalFrameWriter::vfsName();
    ASSERT_NE(sqlite3_vfs_find(name), nullptr);
    EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(name));
}

// Every commit, whatever its size, is whole to a reader on the plain layer as soon as it returns,
// with the writer still open; and the rows stay after the writer closes and the file is opened
// again.
TEST(WalFrameWriter, EachCommitIsWholeToAnotherReaderAtOnce)
{
    struct Case {
        const char *name;
        int rows;       // in one transaction
        int valueBytes; // each
    };
    const Case cases[] = {
        {"one small row", 1, 100},
        {"a row over overflow pages", 1, 20 * 1024},
        // More gathered than the default layer writes in one call.
        {"a commit of about 200 pages", 50, 16 * 1024},
        {"many rows of one page", 300, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("w.db"));
        std::int64_t expected = 0;
        {
            std::unique_ptr<SqliteConnection> writer = walFile(path);
            PlainReader reader(path);
            for (int round = 0; round < 3; ++round) {
                SqliteTransaction transaction(*writer);
                for (int i = 0; i < c.rows; ++i) {
                    writer->run(SqlText(QStringLiteral("INSERT INTO t (value) VALUES (?)")),
                                {QByteArray(c.valueBytes, char('a' + round))});
                }
                transaction.commit();
                expected += c.rows;
                EXPECT_EQ(reader.integer("SELECT COUNT(*) FROM t"), expected);
                EXPECT_EQ(reader.integer("SELECT SUM(length(value)) FROM t"), expected * c.valueBytes);
                EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
            }
        }
        PlainReader reopened(path);
        EXPECT_EQ(reopened.integer("SELECT COUNT(*) FROM t"), expected);
        EXPECT_EQ(reopened.text("PRAGMA integrity_check"), "ok");
    }
}

// A transaction larger than its page cache writes frames before its commit and writes some of
// them again in place, reading them back in between; a rolled-back one leaves nothing.
TEST(WalFrameWriter, SpilledAndRolledBackTransactionsKeepTheFileRight)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::unique_ptr<SqliteConnection> writer = walFile(path);
    writer->execute(QStringLiteral("PRAGMA cache_size = 10"));
    {
        SqliteTransaction transaction(*writer);
        for (int i = 0; i < 200; ++i) {
            writer->run(SqlText(QStringLiteral("INSERT INTO t (id, value) VALUES (?, ?)")),
                        {std::int64_t(i), QByteArray(3000, 'x')});
        }
        writer->run(SqlText(QStringLiteral("UPDATE t SET value = ? WHERE id % 2 = 0")), {QByteArray(3000, 'y')});
        EXPECT_EQ(writer->integer(SqlText(QStringLiteral("SELECT COUNT(*) FROM t WHERE value = ?")),
                                  {QByteArray(3000, 'y')}),
                  100);
        transaction.commit();
    }
    {
        SqliteTransaction transaction(*writer);
        writer->run(SqlText(QStringLiteral("DELETE FROM t")));
        for (int i = 0; i < 100; ++i) {
            writer->run(SqlText(QStringLiteral("INSERT INTO t (id, value) VALUES (?, ?)")),
                        {std::int64_t(1000 + i), QByteArray(3000, 'z')});
        }
        transaction.rollback();
    }
    PlainReader reader(path);
    EXPECT_EQ(reader.integer("SELECT COUNT(*) FROM t"), 200);
    EXPECT_EQ(reader.integer("SELECT COUNT(*) FROM t WHERE id >= 1000"), 0);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    writer.reset();
    PlainReader reopened(path);
    EXPECT_EQ(reopened.integer("SELECT COUNT(*) FROM t WHERE hex(substr(value, 1, 1)) = '79' AND length(value) = 3000"),
              100);
}

// A log that an earlier connection wrote (kept by a reader that stayed open) is appended to by a
// new writer, which learns the log's page size from the file.
TEST(WalFrameWriter, AppendsToALogAnEarlierConnectionLeft)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::unique_ptr<SqliteConnection> earlier = walFile(path);
    earlier->run(SqlText(QStringLiteral("INSERT INTO t (value) VALUES (?)")), {QByteArray(5000, 'a')});
    PlainReader keeper(path);
    ASSERT_EQ(keeper.integer("SELECT COUNT(*) FROM t"), 1);
    earlier.reset();
    ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral("-wal")));
    std::unique_ptr<SqliteConnection> writer = SqliteConnection::open(path);
    for (int i = 0; i < 20; ++i) {
        writer->run(SqlText(QStringLiteral("INSERT INTO t (value) VALUES (?)")), {QByteArray(3000, 'b')});
        EXPECT_EQ(keeper.integer("SELECT COUNT(*) FROM t"), 2 + i);
    }
    EXPECT_EQ(keeper.text("PRAGMA integrity_check"), "ok");
}

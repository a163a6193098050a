#include "platform/database_platform.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"

#include "support/async_test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace wendloper;
using wendl::test::run;

namespace {

constexpr int kRows = 400;
const QByteArray kBlob(8 * 1024, 'w'); // two pages a row at least: 400 rows fill the log past its threshold

DatabaseOpenSteps blobTable()
{
    DatabaseOpenSteps steps;
    steps.version = 1;
    steps.onCreate = [](SqliteConnection &connection) {
        connection.execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, value BLOB)"));
    };
    return steps;
}

// Each row in its own transaction, as the stores write: every commit goes through the log's hook.
void writeRows(Database &database, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        run(database.run([i](SqliteConnection &connection) {
            return connection.run(SqlText(QStringLiteral("INSERT INTO t (id, value) VALUES (?, ?)")),
                                  {std::int64_t(i), kBlob});
        }));
    }
}

std::int64_t rowsIn(const QString &path)
{
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(path);
    return connection->integer(SqlText(QStringLiteral("SELECT COUNT(*) FROM t")));
}

} // namespace

// The worker copies the log back into the database file while the writer goes on writing, and
// the writer's own close still ends with every row in the file and no log left.
TEST(WalCheckpointer, CopiesTheLogBackBesideTheWriterAndLosesNoRow)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::shared_ptr<DatabaseFactory> factory = run(initializeDatabasePlatform());
    std::shared_ptr<Database> database = factory->open(path, blobTable());
    const qint64 emptySize = QFileInfo(path).size();

    writeRows(*database, 0, kRows);
    // The writer never checkpointed (its own threshold lies far above these pages), so only the
    // worker can have grown the database file. It is waited for, however long it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (QFileInfo(path).size() < emptySize + kRows / 2 * kBlob.size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(QFileInfo(path).size(), emptySize + kRows / 2 * kBlob.size());

    writeRows(*database, kRows, 10);
    EXPECT_EQ(rowsIn(path), kRows + 10);
    run(database->close());
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(rowsIn(path), kRows + 10);
}

// A close while the worker has a checkpoint of the file queued or running waits for it: the file
// reopens whole, again and again.
TEST(WalCheckpointer, CloseWaitsForTheWorkerAndTheFileReopensWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::shared_ptr<DatabaseFactory> factory = run(initializeDatabasePlatform());
    for (int round = 0; round < 3; ++round) {
        std::shared_ptr<Database> database = factory->open(path, blobTable());
        writeRows(*database, round * kRows, kRows);
        run(database->close());
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-wal"))) << "round " << round;
        EXPECT_EQ(rowsIn(path), (round + 1) * kRows) << "round " << round;
    }
    // A database dropped without close() unhooks and waits the same way.
    {
        std::shared_ptr<Database> database = factory->open(path, blobTable());
        writeRows(*database, 3 * kRows, kRows);
    }
    EXPECT_EQ(rowsIn(path), 4 * kRows);
}

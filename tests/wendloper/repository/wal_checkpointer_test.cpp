#include "platform/database_platform.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"

#include "support/async_test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Whether another process would find the file write-locked: asked from a child, since a process
// never conflicts with its own locks.
bool lockedForOthers(const QString &path)
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.toUtf8().constData(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET; // the whole file, SQLite's lock bytes beyond its end included
        const bool locked = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        _exit(locked ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// While open, the file belongs to this process alone: its connections, the worker's among them,
// share the log's index in memory (no "-shm" file, no lock per transaction on it), and another
// process finds the file locked until the close.
TEST(WalCheckpointer, WhileOpenTheFileIsThisProcesssAndItsConnectionsShareIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::shared_ptr<DatabaseFactory> factory = run(initializeDatabasePlatform());
    std::shared_ptr<Database> database = factory->open(path, blobTable());
    writeRows(*database, 0, 3);
    EXPECT_TRUE(lockedForOthers(path));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-shm")));
    // A second connection of this process reads what the first committed, and the first reads its
    // writes back.
    EXPECT_EQ(rowsIn(path), 3);
    {
        std::unique_ptr<SqliteConnection> other = SqliteConnection::open(path);
        other->run(SqlText(QStringLiteral("INSERT INTO t (id, value) VALUES (?, ?)")), {std::int64_t(3), kBlob});
    }
    EXPECT_EQ(run(database->run([](SqliteConnection &connection) {
                  return connection.integer(SqlText(QStringLiteral("SELECT COUNT(*) FROM t")));
              })),
              4);
    run(database->close());
    EXPECT_FALSE(lockedForOthers(path));
    EXPECT_EQ(rowsIn(path), 4);
}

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

// Another connection of this process holding the log's write lock for a moment, as the worker's
// does when it finds the log's index header mid-update and checks it under that lock: the
// writer's commit waits for it instead of failing with "database is locked".
TEST(WalCheckpointer, ACommitWaitsOutABriefLockOfAnotherConnection)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.db"));
    std::shared_ptr<DatabaseFactory> factory = run(initializeDatabasePlatform());
    std::shared_ptr<Database> database = factory->open(path, blobTable());
    writeRows(*database, 0, 1);

    std::promise<void> locked;
    std::thread holder([&] {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                  nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(db);
    });
    locked.get_future().wait();
    EXPECT_NO_THROW(writeRows(*database, 1, 1));
    holder.join();
    run(database->close());
    EXPECT_EQ(rowsIn(path), 2);
}

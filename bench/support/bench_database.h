#pragma once

// The system database in a benchmark's temporary folder, on the benchmark's clock; and a raw
// sqlite3 floor opened the way the system database is.

#include "platform/database_platform.h"
#include "repository/database.h"
#include "service/storage/database_service.h"
#include "testing/drive.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

struct sqlite3;

namespace wendl::bench {

inline std::unique_ptr<wendloper::DatabaseService> databaseIn(const QString &path, const wendl::TimeSource &time)
{
    std::shared_ptr<wendloper::DatabaseFactory> factory =
        wendloper::drive(wendloper::initializeDatabasePlatform()).value.value();
    return std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
}

// A raw sqlite3 handle for a floor on "wendloper.db" in `directory`, opened as the system
// database is (the application's schema, its file layer, WAL with synchronous=NORMAL and the
// checkpoints off the writer); the file is made when missing. Closed with the object, once the
// floor has finalized its statements.
class FloorDatabase {
public:
    explicit FloorDatabase(const QString &directory)
        : connection_(wendloper::databaseConnection(
              wendloper::drive(wendloper::initializeDatabasePlatform()).value.value(),
              [directory]() -> QCoro::Task<QString> { co_return directory; })),
          handle_(wendloper::drive(handleOf(connection_.get())).value.value())
    {
    }
    ~FloorDatabase() { wendloper::drive(connection_->close()); }
    FloorDatabase(const FloorDatabase &) = delete;
    FloorDatabase &operator=(const FloorDatabase &) = delete;

    sqlite3 *handle() const { return handle_; }

private:
    static QCoro::Task<sqlite3 *> handleOf(wendloper::DatabaseConnection *connection)
    {
        const std::shared_ptr<wendloper::Database> database = co_await connection->database();
        co_return co_await database->run([](wendloper::SqliteConnection &c) { return c.handle(); });
    }

    std::unique_ptr<wendloper::DatabaseConnection> connection_;
    sqlite3 *handle_;
};

// A floor's own database file with its own tables (not the application's schema), opened as the product opens its database: the project's file layer
// over SQLite's, WAL, synchronous=NORMAL and checkpoints on their worker; `create` makes its
// tables. A floor's raw sqlite3 calls take floorHandle().
inline std::shared_ptr<wendloper::Database> openFloorDatabase(const QString &file,
                                                              std::function<void(wendloper::SqliteConnection &)> create)
{
    const std::shared_ptr<wendloper::DatabaseFactory> factory = QCoro::waitFor(wendloper::initializeDatabasePlatform());
    return factory->open(file, {.version = 1, .onCreate = std::move(create)});
}

inline sqlite3 *floorHandle(wendloper::Database &database)
{
    return QCoro::waitFor(database.run([](wendloper::SqliteConnection &connection) { return connection.handle(); }));
}

} // namespace wendl::bench

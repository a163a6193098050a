#pragma once

// The system database in a benchmark's temporary folder, on the benchmark's clock.

#include "platform/database_platform.h"
#include "repository/database.h"
#include "service/storage/database_service.h"
#include "testing/drive.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendl::bench {

inline std::unique_ptr<wendloper::DatabaseService> databaseIn(const QString &path, const wendl::TimeSource &time)
{
    std::shared_ptr<wendloper::DatabaseFactory> factory =
        wendloper::drive(wendloper::initializeDatabasePlatform()).value.value();
    return std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
}

// A floor's own database file, opened as the product opens its database: the project's file layer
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

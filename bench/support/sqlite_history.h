#pragma once

// The database benches' shared ground: a database file with the application's schema that a bench
// fills with raw sqlite3, and the helpers around it.

#include "platform/database_platform.h"
#include "service/storage/database_service.h"

#include "core/microtask_queue.h"
#include "core/time_source.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace wendl::bench {

// Ends the bench on any sqlite3 failure.
inline void checkSqlite(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// A raw sqlite3 file in `dir` configured as the application's database, holding only the
// feature_records table.
inline sqlite3 *openRawFeatureRecords(const QString &dir)
{
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(QDir(dir).filePath(QStringLiteral("raw.db")).toUtf8().constData(), &db), db);
    checkSqlite(sqlite3_exec(db,
                             "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                             "CREATE TABLE feature_records (namespace TEXT NOT NULL, id TEXT NOT NULL, "
                             "data TEXT NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY(namespace, id))",
                             nullptr, nullptr, nullptr),
                db);
    return db;
}

// Runs posted events and microtasks until none is left.
inline void drainEvents()
{
    for (int round = 0; round < 10'000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// A database service over a fresh file in a temporary folder, opened before it is handed out so
// that no timed step pays for creating the schema; closed when the site goes.
struct DatabaseSite {
    DatabaseSite()
    {
        factory = QCoro::waitFor(wendloper::initializeDatabasePlatform());
        const QString path = dir.path();
        service = std::make_unique<wendloper::DatabaseService>(
            wendloper::databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
        QCoro::waitFor(service->database());
    }
    ~DatabaseSite() { QCoro::waitFor(wendl::toTask(service->close())); }
    DatabaseSite(const DatabaseSite &) = delete;
    DatabaseSite &operator=(const DatabaseSite &) = delete;

    QString file() const { return QDir(dir.path()).filePath(wendloper::DatabaseService::fileName()); }

    QTemporaryDir dir;
    wendl::RealTimeSource time;
    std::shared_ptr<wendloper::DatabaseFactory> factory;
    std::unique_ptr<wendloper::DatabaseService> service;
};

// The application's database in a temporary folder, created by the database service and then
// filled by `fill` with the path of its file.
struct SqliteHistory : DatabaseSite {
    explicit SqliteHistory(const std::function<void(const QString &file)> &fill) { fill(file()); }
};

} // namespace wendl::bench

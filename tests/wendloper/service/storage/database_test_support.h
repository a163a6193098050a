#pragma once

// A database service over a temporary directory, and raw access to its file for fixtures.

#include "platform/database_platform.h"
#include "service/storage/database_service.h"
#include "repository/sqlite_connection.h"

#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace wendloper::test {

inline std::shared_ptr<DatabaseFactory> databaseFactory()
{
    static std::shared_ptr<DatabaseFactory> factory = wendl::test::run(initializeDatabasePlatform());
    return factory;
}

inline DatabaseService::DirectoryProvider directoryOf(QString path)
{
    return [path]() -> QCoro::Task<QString> { co_return path; };
}

// The connection of the database file in `path`, through the shared factory.
inline std::unique_ptr<DatabaseConnection> connectionIn(QString path)
{
    return databaseConnection(databaseFactory(), directoryOf(std::move(path)));
}

struct DatabaseFixture {
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> service = makeService();

    std::unique_ptr<DatabaseService> makeService()
    {
        return std::make_unique<DatabaseService>(connectionIn(dir.path()), time);
    }
    QString path() const { return dir.file(DatabaseService::fileName()); }

    // A raw connection to the file, for building fixtures and checking results.
    std::unique_ptr<SqliteConnection> raw() const { return SqliteConnection::open(path()); }
};

// Every column of every row of a query, as text ("NULL" for null), one string per row.
inline QStringList rows(SqliteConnection &connection, const QString &sql)
{
    SqliteStatement statement = connection.prepare(sql);
    QStringList out;
    while (statement.step()) {
        QStringList cells;
        for (int column = 0; column < statement.columnCount(); ++column) {
            cells.append(statement.isNull(column) ? QStringLiteral("NULL") : statement.text(column));
        }
        out.append(cells.join(QLatin1Char('|')));
    }
    return out;
}

inline QString scalar(SqliteConnection &connection, const QString &sql)
{
    QStringList all = rows(connection, sql);
    return all.isEmpty() ? QString() : all.first();
}

// The schema objects of our own (SQLite's internal tables and automatic indexes left out).
inline QStringList schemaObjects(SqliteConnection &connection)
{
    return rows(connection, QStringLiteral("SELECT type, name FROM sqlite_master "
                                           "WHERE name NOT LIKE 'sqlite%' ORDER BY type, name"));
}

} // namespace wendloper::test

/*
 * Opens, upgrades and erases the SQLite file behind a Database. An open uses one connection in a
 * fixed order: version check, journal settings, then the schema steps and the version stamp inside
 * one transaction, after which that same connection moves into the returned Database.
 * databaseConnection only wraps a factory in a callable, so no file is touched until the callable
 * runs.
 */
#include "platform/database_platform.h"

#include "repository/database.h"
#include "repository/sqlite_connection.h"
#include "platform/path_entry.h"
#include "platform/private_folder.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sqlite3.h>

namespace wendloper {

std::shared_ptr<Database> DatabaseFactory::open(const QString &path,
                                                const DatabaseOpenSteps &steps) const
{
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(path);

    // Checked before anything writes: even switching the journal mode would change the file.
    int stored = connection->userVersion();
    if (stored > steps.version) {
        throw wendl::UpdateRequiredError(
            QStringLiteral("Update required: database schema version %1 is newer than %2")
                .arg(stored)
                .arg(steps.version));
    }

    connection->execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    connection->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));

    {
        SqliteTransaction transaction(*connection);
        // Read again inside the transaction, because another process may have created or upgraded
        // the file since the first check.
        stored = connection->userVersion();
        if (stored > steps.version) {
            throw wendl::UpdateRequiredError(
                QStringLiteral("Update required: database schema version %1 is newer than %2")
                    .arg(stored)
                    .arg(steps.version));
        }
        // SQLite reports version 0 for a file that never had one set. With steps.version 3, a
        // stored 0 runs onCreate, a stored 2 runs onUpgrade with 2, and a stored 3 runs neither.
        if (stored == 0) {
            if (steps.onCreate) {
                steps.onCreate(*connection);
            }
        } else if (stored < steps.version && steps.onUpgrade) {
            steps.onUpgrade(*connection, stored);
        }
        // The stamp commits together with the schema change, so a step that throws leaves neither
        // behind.
        if (stored != steps.version) {
            connection->setUserVersion(steps.version);
        }
        transaction.commit();
    }
    return std::make_shared<Database>(std::move(connection), path);
}

void DatabaseFactory::deleteDatabase(const QString &path) const
{
    // The empty suffix is the main file and goes first. The loop stops at the first file it cannot
    // remove; a repeated call skips those already gone.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
        const QString file = path + suffix;
        if (entryKind(file) != EntryKind::absent && !QFile::remove(file)) {
            throw wendl::StateError(QStringLiteral("Local database could not be erased"));
        }
    }
}

std::unique_ptr<DatabaseConnection> databaseConnection(std::shared_ptr<const DatabaseFactory> factory,
                                                       DatabaseConnection::DirectoryProvider directory)
{
    auto open = [factory = std::move(factory)](const QString &path, const DatabaseOpenSteps &steps) {
        // Tested at each open and not when the connection is built, so a null factory still yields
        // a usable object whose opens fail.
        if (!factory) {
            wendl::raise<wendl::StateError>("Database platform is not initialized");
        }
        return factory->open(path, steps);
    };
    return std::make_unique<DatabaseConnection>(std::move(open), std::move(directory));
}

QCoro::Task<std::shared_ptr<DatabaseFactory>> initializeDatabasePlatform()
{
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        throw SqliteError::from(nullptr, rc);
    }
    SqliteConnection::openInMemory()->execute(QStringLiteral("SELECT 1"));
    co_return std::make_shared<DatabaseFactory>();
}

QCoro::Task<QString> databaseDirectory()
{
    QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    makePrivateFolder(directory);
    co_return directory;
}

} // namespace wendloper

#pragma once

#include "repository/database_connection.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendloper {

// Opens SQLite database files. Obtained from initializeDatabasePlatform(), which proves that
// SQLite works here, and handed to whatever opens or deletes the database.
class DatabaseFactory {
public:
    // Opens `path` in WAL mode with synchronous=NORMAL and brings it to `steps.version` in one
    // transaction; a failing step rolls everything back and the file keeps its old version. A
    // file whose stored version is newer than ours is not changed at all: UpdateRequiredError.
    // Other failures are SqliteError or the step's own error.
    std::shared_ptr<Database> open(const QString &path, const DatabaseOpenSteps &steps) const;
    // Deletes the database file at `path` and its "-wal", "-shm" and "-journal" companions; a
    // missing file is no error. StateError "Local database could not be erased" when a file stays.
    // The factory keeps no connection of its own, so nothing else holds the file.
    void deleteDatabase(const QString &path) const;
};

// The connection of "wendloper.db" in the directory `directory` names, opened through `factory`
// on first use. Without a factory every open fails ("Database platform is not initialized").
std::unique_ptr<DatabaseConnection> databaseConnection(std::shared_ptr<const DatabaseFactory> factory,
                                                       DatabaseConnection::DirectoryProvider directory);

// Initialises SQLite and opens and closes one in-memory database to prove it works; throws
// SqliteError otherwise.
QCoro::Task<std::shared_ptr<DatabaseFactory>> initializeDatabasePlatform();

// The application support directory (created when missing).
QCoro::Task<QString> databaseDirectory();

} // namespace wendloper

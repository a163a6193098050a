/*
 * Opens the database on first demand, lets callers that arrive meanwhile wait for the same open,
 * and caches the result. Three members carry the state: connection_ once open, opening_ while an
 * open is running, and openAttempt_, which numbers the opens so that a late waiter can tell
 * whether its result still counts.
 */
#include "repository/database_connection.h"

#include "repository/database_migrations.h"
#include "repository/database_schema.h"

#include <QDir>

namespace wendloper {

DatabaseConnection::DatabaseConnection(FileOpener openFile, DirectoryProvider directory)
    : openFile_(std::move(openFile)), directory_(std::move(directory))
{
}

DatabaseConnection::~DatabaseConnection() = default;

QCoro::Task<std::shared_ptr<Database>> DatabaseConnection::database()
{
    if (closed_) {
        wendl::raise<wendl::StateError>("Database service is closed");
    }
    if (connection_) {
        std::shared_ptr<Database> open = connection_; // co_return moves from a non-const lvalue
        co_return open;
    }
    if (!opening_) {
        ++openAttempt_;
        opening_ = wendl::share(open());
    }
    // Number and future are copied because both members can change during the wait. Say two
    // callers wait for attempt 1 and it fails: the first clears opening_, a new call starts
    // attempt 2, and the second, still holding 1, must not clear that newer future.
    const std::uint64_t attempt = openAttempt_;
    wendl::Future<std::shared_ptr<Database>> opening = *opening_;
    std::shared_ptr<Database> opened;
    try {
        opened = co_await opening;
    } catch (...) {
        // The failed open is forgotten, so that the next call opens again.
        if (attempt == openAttempt_) {
            opening_.reset();
        }
        throw;
    }
    if (closed_) {
        // close() took over the connection while this caller waited.
        wendl::raise<wendl::StateError>("Database service is closed");
    }
    // close() raises the number, so a waiter from before it does not put the connection back into
    // the cache.
    if (attempt == openAttempt_) {
        connection_ = opened;
        opening_.reset();
    }
    co_return opened;
}

QCoro::Task<std::shared_ptr<Database>> DatabaseConnection::open()
{
    std::exception_ptr error;
    try {
        const QString directory = co_await directory_();
        DatabaseOpenSteps steps;
        steps.version = DatabaseSchema::kVersion;
        steps.onCreate = [](SqliteConnection &connection) { DatabaseSchema::create(connection); };
        steps.onUpgrade = [](SqliteConnection &connection, int oldVersion) {
            DatabaseMigrations::upgrade(connection, oldVersion);
        };
        std::shared_ptr<Database> opened = openFile_(QDir(directory).filePath(fileName()), steps);
        co_return opened;
    } catch (const wendl::UpdateRequiredError &) {
        // A newer build's file is left as it is, and says so in its own words.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // raise() does not return, so the coroutine cannot run off its end without a value.
    DatabaseFailure::prefixed(QStringLiteral("Failed to initialize database: ")).raise(error);
}

QCoro::Task<> DatabaseConnection::close()
{
    // Both members are emptied before the first wait, so an overlapping second close() finds
    // nothing left to close.
    std::shared_ptr<Database> connection = std::exchange(connection_, nullptr);
    std::optional<wendl::Future<std::shared_ptr<Database>>> opening = std::exchange(opening_, {});
    ++openAttempt_;
    if (!connection && opening) {
        connection = co_await *opening;
    }
    if (connection) {
        co_await connection->close();
    }
}

} // namespace wendloper

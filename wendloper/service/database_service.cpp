/*
 * Opens the database on demand, shares the one connection, shuts it down in a fixed order and
 * builds the current schema. Callers go through database(), which joins a running open or starts
 * one with initDatabase(); that resolves the path and hands the factory the create and upgrade
 * steps. An attempt counter tells a waiter whether the open it awaited is still the current one.
 * Closing first marks the service closed, then waits for running Bitchat erasures, and only then
 * takes the connection. A generation number and a change property tell stores when their view of
 * Bitchat history is out of date.
 */
#include "service/database_service.h"

#include "platform/database_platform.h"
#include "service/bitchat_tables.h"
#include "service/database_migrations.h"
#include "repository/sqlite_connection.h"

#include <QDir>

#include <algorithm>

namespace wendloper {

namespace {

QString errorText(const std::exception_ptr &error)
{
    return wendl::describeException(error);
}

} // namespace

// The change property exists from the start until closeNow() destroys it, so code that ticks it
// tests the pointer first.
DatabaseService::DatabaseService(std::shared_ptr<const DatabaseFactory> factory,
                                 DirectoryProvider directory, const wendl::TimeSource &time)
    : factory_(std::move(factory)),
      directory_(std::move(directory)),
      time_(time),
      clock_(time),
      bitchatHistoryChanges_(std::make_unique<QProperty<std::int64_t>>(0))
{
}

// Does not run close(). The service's coroutines hold `this`, so the service has to outlive each
// task it started.
DatabaseService::~DatabaseService() = default;

QCoro::Task<std::shared_ptr<Database>> DatabaseService::database()
{
    // Tested before connection_, because connection_ stays set while closeNow() waits for
    // erasures; new callers must be refused during that time too.
    if (closed_) {
        throw wendl::StateError(QStringLiteral("Database service is closed"));
    }
    if (connection_) {
        std::shared_ptr<Database> open = connection_; // co_return moves from a non-const lvalue
        co_return open;
    }
    // A second caller arriving while the open runs finds opening_ set and awaits the same future,
    // so the file is opened once for both.
    if (!opening_) {
        ++openAttempt_;
        opening_ = wendl::share(initDatabase());
    }
    // Local copies, because opening_ and openAttempt_ can change while this coroutine is
    // suspended.
    std::uint64_t attempt = openAttempt_;
    wendl::Future<std::shared_ptr<Database>> opening = *opening_;
    std::shared_ptr<Database> opened;
    try {
        opened = co_await opening;
    } catch (...) {
        // Say two callers wait on attempt 1 and it fails. The first clears opening_, and a retry
        // may start attempt 2 before the second resumes. The second then sees 1 against 2 and
        // leaves the new open alone; without this test it would clear it, and the next caller
        // would open the file once more.
        if (attempt == openAttempt_) {
            opening_.reset();
        }
        throw;
    }
    if (closed_) {
        // close() took over the connection while this caller waited.
        throw wendl::StateError(QStringLiteral("Database service is closed"));
    }
    // Several waiters of the same attempt may pass here one after another; each stores the same
    // pointer, so the repetition changes nothing.
    if (attempt == openAttempt_) {
        connection_ = opened;
        opening_.reset();
    }
    co_return opened;
}

QCoro::Task<std::shared_ptr<Database>> DatabaseService::initDatabase()
{
    try {
        // This StateError also runs into the last catch below, so callers receive it as a
        // DatabaseException with the "Failed to initialize database: " prefix.
        if (!factory_) {
            throw wendl::StateError(QStringLiteral("Database platform is not initialized"));
        }
        QString directory = co_await directory_();
        // For a directory "/data" this gives "/data/wendloper.db".
        QString path = QDir(directory).filePath(fileName());
        DatabaseOpenSteps steps;
        steps.version = kSchemaVersion;
        steps.onCreate = [](SqliteConnection &connection) { createTables(connection); };
        steps.onUpgrade = [](SqliteConnection &connection, int oldVersion) {
            DatabaseMigrations::upgrade(connection, oldVersion);
        };
        co_return factory_->open(path, steps);
    } catch (const wendl::UpdateRequiredError &) {
        // Passed on unchanged so that callers can tell a newer file from a failed open. This
        // handler has to stand before the general one, which would turn it into a
        // DatabaseException.
        throw;
    } catch (...) {
        throw DatabaseException(QStringLiteral("Failed to initialize database: ") +
                                errorText(std::current_exception()));
    }
}

// closing_ is never cleared, so the outcome of the first close, failure included, is what later
// calls get.
wendl::Future<void> DatabaseService::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> DatabaseService::closeNow()
{
    // closed_ is set before the tick, so an observer reacting to the tick already finds isClosed()
    // true. Running as a message mutation moves messageMutationSequence() by 2, which shows the
    // close to code that compares the number before and after its own work.
    co_await withMessageMutation([this]() -> QCoro::Task<> {
        closed_ = true;
        ++bitchatHistoryGeneration_;
        if (bitchatHistoryChanges_) {
            bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
            // Dropping the property drops its observers.
            bitchatHistoryChanges_.reset();
        }
        co_return;
    });
    // An erasure that already holds the connection can finish on it, while one that asks for it
    // now gets the StateError and ends as well. Taking the connection before this wait would close
    // it under a running erasure.
    co_await bitchatHistorySettled();

    // Both members are emptied before the next await, so this coroutine alone is left to close the
    // connection. Raising the attempt number marks callers still waiting in database() as
    // outdated.
    std::shared_ptr<Database> connection = std::exchange(connection_, nullptr);
    std::optional<wendl::Future<std::shared_ptr<Database>>> opening = std::exchange(opening_, {});
    ++openAttempt_;
    // An open that was still running is awaited rather than dropped, since its connection would
    // otherwise be left open with no one to close it.
    if (!connection && opening) {
        connection = co_await *opening;
    }
    if (connection) {
        co_await connection->close();
    }
}

// The bindable points at the property the service owns, so it must not be used once close has
// destroyed that property. ReactiveEffect::follow skips the empty one through isValid().
QBindable<std::int64_t> DatabaseService::bitchatHistoryChanges()
{
    if (!bitchatHistoryChanges_) {
        return {};
    }
    return QBindable<std::int64_t>(bitchatHistoryChanges_.get());
}

// The generation rises even after close, the property only while it exists. One erasure on a fresh
// service takes the generation from 0 to 1 but the property from 0 to 2: one tick here, one in
// finishBitchatErasure().
void DatabaseService::retireBitchatHistory()
{
    ++bitchatHistoryGeneration_;
    if (!closed_ && bitchatHistoryChanges_) {
        bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
    }
}

// Called from a destructor in withBitchatHistoryErasure(), so it also runs when the action threw.
void DatabaseService::finishBitchatErasure(std::uint64_t erasure)
{
    auto found = std::find_if(pendingBitchatErasures_.begin(), pendingBitchatErasures_.end(),
                              [&](const PendingErasure &pending) { return pending.id == erasure; });
    Q_ASSERT_X(found != pendingBitchatErasures_.end(), "finishBitchatErasure",
               "every erasure is registered once");
    // Copied out because erase() destroys the entry. The entry goes before complete(), so a waiter
    // that wakes no longer finds this erasure in the list.
    wendl::Completer<void> done = found->done;
    pendingBitchatErasures_.erase(found);
    done.complete();
    if (!closed_ && bitchatHistoryChanges_) {
        bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
    }
}

QCoro::Task<> DatabaseService::bitchatHistorySettled()
{
    while (!pendingBitchatErasures_.empty()) {
        // Iterates over a copy, since finishBitchatErasure() removes entries from the member
        // during the awaits. If erasure 3 starts while 1 and 2 are awaited, the outer loop finds
        // it and makes another pass.
        std::vector<PendingErasure> pending = pendingBitchatErasures_;
        for (const PendingErasure &erasure : pending) {
            co_await erasure.done.future().settled();
        }
    }
}

// ---- schema --------------------------------------------------------------------------------

void DatabaseService::createMessageTable(SqliteConnection &connection, const QString &table)
{
    // SQLite cannot bind a table name as a parameter, so it is quoted into the text. IF NOT EXISTS
    // leaves an existing table as it is: a column added here reaches older files only through an
    // upgrade step.
    connection.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoteIdentifier(table) +
                       QStringLiteral(" ("
                                      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                      "sent INTEGER NOT NULL, "
                                      "toDeviceId TEXT NOT NULL, "
                                      "toDisplayName TEXT NOT NULL, "
                                      "fromDeviceId TEXT NOT NULL, "
                                      "fromDisplayName TEXT NOT NULL, "
                                      "message TEXT, "
                                      "encryptedMessage TEXT, "
                                      "messageHash TEXT, "
                                      "dateTime TEXT NOT NULL, "
                                      "isDelivered INTEGER DEFAULT 0, "
                                      "isRead INTEGER DEFAULT 0, "
                                      "retryCount INTEGER DEFAULT 0, "
                                      "status TEXT DEFAULT 'pending', "
                                      "uniqueId TEXT NOT NULL, "
                                      "deliveredAt TEXT, "
                                      "readAt TEXT, "
                                      "createdAt TEXT NOT NULL, "
                                      "updatedAt TEXT NOT NULL, "
                                      "messageType TEXT, "
                                      "fileName TEXT, "
                                      "filePath TEXT, "
                                      "fileSize INTEGER, "
                                      "fileHash TEXT, "
                                      "ptt INTEGER NOT NULL DEFAULT 0, "
                                      "pttPlayed INTEGER NOT NULL DEFAULT 0, "
                                      "filePayloadId INTEGER, "
                                      "conversationId TEXT, "
                                      "location TEXT, "
                                      "arrival TEXT, "
                                      "sos INTEGER NOT NULL DEFAULT 0, "
                                      "express INTEGER, "
                                      "sosUpdateRef TEXT, "
                                      "sosUpdateStatus TEXT, "
                                      "sosFinalStatus TEXT, "
                                      "sosFinalAt TEXT, "
                                      "groupData TEXT)"));
}

void DatabaseService::createTables(SqliteConnection &connection)
{
    // Run in array order, so each table must stand before its own indexes. The partial index on
    // incoming SOS rows serves only queries whose conditions imply its WHERE clause.
    static const char *const kAfterBitchat[] = {
        "CREATE INDEX IF NOT EXISTS idx_messages_chat "
        "ON messages(toDeviceId, fromDeviceId, dateTime)",
        "CREATE INDEX IF NOT EXISTS idx_messages_datetime ON messages(dateTime DESC)",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_unique_id ON messages(uniqueId)",
        "CREATE INDEX IF NOT EXISTS idx_messages_sos_update "
        "ON messages(sosUpdateRef, fromDeviceId, toDeviceId)",
        "CREATE INDEX IF NOT EXISTS idx_messages_incoming_sos "
        "ON messages(toDeviceId, isRead, id DESC) "
        "WHERE sos = 1 AND sent = 0 AND conversationId IS NULL",

        "CREATE TABLE IF NOT EXISTS attachments (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
        "CREATE TABLE IF NOT EXISTS group_attachment_bytes "
        "(id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
        "CREATE TABLE IF NOT EXISTS mesh_queue (id TEXT PRIMARY KEY, frame TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS feature_records ("
        "namespace TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, "
        "updated INTEGER NOT NULL, PRIMARY KEY(namespace, id))",
        "CREATE TABLE IF NOT EXISTS incoming_files ("
        "id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT, "
        "updated TEXT NOT NULL, domain INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS incoming_chunks ("
        "id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
        "PRIMARY KEY(id, offset))",
        "CREATE TABLE IF NOT EXISTS area_voice_cache ("
        "account TEXT NOT NULL, id TEXT NOT NULL, descriptor TEXT NOT NULL, "
        "deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, "
        "source INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY(account, id))",

        "CREATE TABLE IF NOT EXISTS connections ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "endpoint_id TEXT UNIQUE NOT NULL, "
        "device_id TEXT NOT NULL, "
        "endpoint_name TEXT NOT NULL, "
        "last_known_endpoint_name TEXT, "
        "auth_token TEXT, "
        "shared_key TEXT, "
        "is_incoming INTEGER NOT NULL DEFAULT 0, "
        "created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS idx_connections_device_id ON connections(device_id)",
        "CREATE INDEX IF NOT EXISTS idx_connections_endpoint_id ON connections(endpoint_id)",
        "CREATE TABLE IF NOT EXISTS device_info ("
        "device_id TEXT PRIMARY KEY, username TEXT NOT NULL, age INTEGER NOT NULL, "
        "gender TEXT NOT NULL, last_updated TEXT NOT NULL)",
    };
    try {
        // The messages table comes first because the first statements of the array build indexes
        // on it.
        createMessageTable(connection);
        BitchatTables::create(connection);
        for (const char *statement : kAfterBitchat) {
            connection.execute(QString::fromLatin1(statement));
        }
    } catch (...) {
        throw DatabaseException(QStringLiteral("Failed to create tables: ") +
                                errorText(std::current_exception()));
    }
}

} // namespace wendloper

/*
 * Stores text records by namespace and id in one SQLite table. The calls that return tasks first
 * wait for the service's database and then run a cached statement on it. Commits, guarded or not,
 * meet in commitWith, which opens a transaction and leaves the statements to write. The static
 * calls open no transaction: they work in the one they are given, so a step passed to transact can
 * combine several of them and have them succeed or fail together.
 */
#include "service/storage/feature_store.h"

#include "service/storage/database_service.h"
#include "repository/sqlite_connection.h"

namespace wendloper {

// Uses the service's time source rather than the system clock, so stamps follow whatever clock the
// service was given.
std::int64_t FeatureStore::nowMillis() const
{
    return database_.timeSource().now().millis();
}

namespace {

std::optional<QString> readRecord(SqliteConnection &connection, const QString &nameSpace, const QString &id)
{
    SqliteStatement &statement =
        connection.cached(QStringLiteral("SELECT data FROM feature_records WHERE namespace = ? AND id = ?"));
    statement.bind(1, nameSpace).bind(2, id);
    // Stays nullopt when no row matches, so a missing record can be told from one that holds an
    // empty text.
    std::optional<QString> data;
    if (statement.step()) {
        data = statement.text(0);
    }
    // The cached statement outlives this call. Resetting it ends the read, and the text has been
    // taken out by then.
    statement.reset();
    return data;
}

std::vector<FeatureRecord> listRecords(SqliteConnection &connection, const QString &nameSpace)
{
    // Records of one commit share the same `updated`, so rowid breaks the tie and normally keeps
    // them in the order they were inserted.
    SqliteStatement &statement =
        connection.cached(QStringLiteral("SELECT namespace, id, data, updated FROM feature_records "
                                         "WHERE namespace = ? ORDER BY updated, rowid"));
    statement.bind(1, nameSpace);
    std::vector<FeatureRecord> rows;
    while (statement.step()) {
        rows.push_back({statement.text(0), statement.text(1), statement.text(2), statement.int64(3)});
    }
    statement.reset();
    return rows;
}

} // namespace

QCoro::Task<std::optional<QString>> FeatureStore::read(QString nameSpace, QString id)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const auto reading = [&](SqliteConnection &connection) { return readRecord(connection, nameSpace, id); };
    auto pending = database->run(reading);
    co_return co_await std::move(pending);
}

std::optional<QString> FeatureStore::read(DatabaseTransaction &transaction, const QString &nameSpace,
                                          const QString &id)
{
    return readRecord(transaction.connection(), nameSpace, id);
}

std::vector<FeatureRecord> FeatureStore::list(DatabaseTransaction &transaction, const QString &nameSpace)
{
    return listRecords(transaction.connection(), nameSpace);
}

std::int64_t FeatureStore::count(DatabaseTransaction &transaction, const QString &nameSpace,
                                 const QString &idPrefix)
{
    SqliteConnection &connection = transaction.connection();
    // An empty prefix has no last character to raise, so it is counted with a plain query.
    if (idPrefix.isEmpty()) {
        return connection.integer(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace = ?"),
                                  {nameSpace});
    }
    // The ids from the prefix up to the prefix with its last unit raised are those that start with it.
    Q_ASSERT_X(idPrefix.back().unicode() < 0x7f, "FeatureStore::count", "the prefix ends in ASCII");
    // For the prefix "post:" the upper bound is "post;", as ';' follows ':' in ASCII. "post:9"
    // falls inside the range and "post;" does not. Keeping the last character below 0x7f means the
    // raised one is still ASCII.
    QString above = idPrefix;
    above.back() = QChar(char16_t(above.back().unicode() + 1));
    return connection.integer(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace = ? "
                                             "AND id >= ? AND id < ?"),
                              {nameSpace, idPrefix, above});
}

QCoro::Task<> FeatureStore::put(QString nameSpace, QString id, QString data)
{
    std::shared_ptr<Database> database = co_await database_.database();
    std::int64_t updated = nowMillis();
    co_await database->run([&](SqliteConnection &connection) {
        SqliteStatement &statement = connection.cached(QStringLiteral(
            "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
            "VALUES (?, ?, ?, ?)"));
        statement.bind(1, nameSpace).bind(2, id).bind(3, data).bind(4, updated);
        statement.run();
    });
}

// Unlike put, this never creates a record. The new stamp also moves the record towards the end of
// what list returns.
QCoro::Task<bool> FeatureStore::update(QString nameSpace, QString id, QString data)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const std::int64_t updated = nowMillis();
    const auto updating = [&](SqliteConnection &connection) {
        SqliteStatement &statement = connection.cached(
            QStringLiteral("UPDATE feature_records SET data = ?, updated = ? WHERE namespace = ? AND id = ?"));
        statement.bind(1, data).bind(2, updated).bind(3, nameSpace).bind(4, id);
        statement.run();
        // Read in the same run as the UPDATE, before another statement can change the count.
        // SQLite counts a matched row even when the new data equals the old, so that case is true
        // as well.
        return connection.changes() == 1;
    };
    auto pending = database->run(updating);
    co_return co_await std::move(pending);
}

QCoro::Task<> FeatureStore::remove(QString nameSpace, QString id)
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->run([&](SqliteConnection &connection) {
        SqliteStatement &statement = connection.cached(
            QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"));
        statement.bind(1, nameSpace).bind(2, id);
        statement.run();
    });
}

QCoro::Task<std::vector<FeatureRecord>> FeatureStore::list(QString nameSpace)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const auto listing = [&](SqliteConnection &connection) { return listRecords(connection, nameSpace); };
    auto pending = database->run(listing);
    co_return co_await std::move(pending);
}

// Comparing and deleting happen in one statement, so no write can slip in between. A record
// rewritten since the caller read it no longer matches, stays, and gives false.
QCoro::Task<bool> FeatureStore::removeIfHolding(QString nameSpace, QString id, QString data)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const auto removing = [&](SqliteConnection &connection) {
        SqliteStatement &statement = connection.cached(
            QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"));
        statement.bind(1, nameSpace).bind(2, id).bind(3, data);
        statement.run();
        return connection.changes() == 1;
    };
    auto pending = database->run(removing);
    co_return co_await std::move(pending);
}

QCoro::Task<> FeatureStore::transact(Step step)
{
    std::shared_ptr<Database> database = co_await database_.database();
    // Taken once, before the transaction starts, so every write in the step can carry the same
    // time. commitWith instead takes its time inside the transaction.
    const std::int64_t updated = nowMillis();
    const auto body = [&](DatabaseTransaction &transaction) -> QCoro::Task<> {
        step(transaction, updated);
        co_return;
    };
    auto pending = database->transaction(body);
    co_await std::move(pending);
}

QCoro::Task<> FeatureStore::commit(QString nameSpace, Records records, QStringList evictions)
{
    // The empty guard makes commitWith skip both of its tests.
    co_await commitWith(std::move(nameSpace), std::move(records), std::move(evictions), {});
}

QCoro::Task<> FeatureStore::commitGuarded(QString nameSpace, Records records,
                                          QStringList evictions, Guard canCommit)
{
    Q_ASSERT_X(canCommit, "FeatureStore::commitGuarded", "a guard is required");
    co_await commitWith(std::move(nameSpace), std::move(records), std::move(evictions),
                        std::move(canCommit));
}

QCoro::Task<> FeatureStore::commitWith(QString nameSpace, Records records, QStringList evictions,
                                       Guard canCommit)
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<> {
        // The guard is asked once the transaction holds the connection, so a change that
        // happened while it waited its turn is seen.
        if (canCommit && !canCommit()) {
            throw FeatureAdmissionCancelled();
        }
        write(transaction, nameSpace, records, evictions, nowMillis());
        // Catches a change that happened during the writes. The exception has to leave the lambda,
        // since that is what rolls the writes back; a plain return would commit them.
        if (canCommit && !canCommit()) {
            throw FeatureAdmissionCancelled();
        }
        co_return;
    });
}

// Evictions run before inserts, and the order matters: evicting "a" while writing "a" leaves the
// new record, where the reverse order would delete it.
void FeatureStore::write(DatabaseTransaction &transaction, const QString &nameSpace,
                         const Records &records, const QStringList &evictions,
                         std::int64_t updated)
{
    SqliteConnection &connection = transaction.connection();
    if (!evictions.isEmpty()) {
        SqliteStatement &remove = connection.cached(
            QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"));
        for (const QString &id : evictions) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round resets first. This also covers whatever state an earlier user of the
            // cached statement left.
            remove.reset();
            remove.bind(1, nameSpace).bind(2, id);
            remove.run();
        }
    }
    // A commit that only evicts ends here without preparing the insert.
    if (records.empty()) {
        return;
    }
    SqliteStatement &insert = connection.cached(
        QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                       "VALUES (?, ?, ?, ?)"));
    for (const auto &[id, data] : records) {
        insert.reset();
        insert.bind(1, nameSpace).bind(2, id).bind(3, data).bind(4, updated);
        insert.run();
    }
}

} // namespace wendloper

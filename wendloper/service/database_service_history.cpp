// History deletes and the connection and device rows.

#include "service/database_service.h"

#include "service/bitchat_tables.h"

namespace wendloper {

namespace {

// Call it only inside a catch block, where there is a current exception. The original type is
// lost: a StateError from database() after close, for example, leaves these methods as a
// DatabaseException whose text carries the cause.
[[noreturn]] void rethrowAs(const QString &prefix)
{
    throw DatabaseException(prefix + wendl::describeException(std::current_exception()));
}

// Binds text values in order, starting at 1 because SQLite numbers parameters from 1. The list
// must have one value for each question mark, so a value used twice is passed twice.
void run(SqliteConnection &connection, const QString &sql, std::initializer_list<QString> values)
{
    SqliteStatement statement = connection.prepare(sql);
    int index = 1;
    for (const QString &value : values) {
        statement.bind(index++, value);
    }
    statement.run();
}

} // namespace

// The parameters are taken by value, so they live in the coroutine frame and the lambdas below can
// refer to them across the awaits. An unknown uniqueId deletes nothing and is no error.
QCoro::Task<> DatabaseService::deleteMessage(QString uniqueId, ArrivalErasure erasure)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            // Kept in a named variable, because the lambda's coroutine reads its captures through
            // the lambda object, which therefore has to live until the transaction ends.
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
                // Applied inside the transaction, so the caller's part and the row delete stand or
                // fall together.
                if (erasure.transaction) {
                    erasure.transaction->apply(tx);
                }
                if (arrivalIngress_) {
                    arrivalIngress_->removeForMessage(tx, uniqueId);
                }
                run(tx.connection(), QStringLiteral("DELETE FROM messages WHERE uniqueId = ?"), {uniqueId});
                co_return;
            };
            co_await db->transaction(body);
            // Reached only when the transaction returned without throwing; after a failure
            // didCommit() is not called.
            if (erasure.transaction) {
                erasure.transaction->didCommit();
            }
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to delete message: "));
    }
}

QCoro::Task<> DatabaseService::deleteConversation(QString firstId, QString secondId, ArrivalErasure erasure)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
                if (erasure.transaction) {
                    erasure.transaction->apply(tx);
                }
                if (arrivalIngress_) {
                    arrivalIngress_->removeForPeers(tx, firstId, secondId);
                }
                // Covers both directions: for A and B the values A, B, B, A match rows to A from B
                // and rows to B from A, so the order of the two ids does not matter here. Rows
                // with a conversationId are kept even when both devices match.
                run(tx.connection(),
                    QStringLiteral("DELETE FROM messages WHERE conversationId IS NULL AND ((toDeviceId = ? "
                                   "AND fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?))"),
                    {firstId, secondId, secondId, firstId});
                co_return;
            };
            co_await db->transaction(body);
            if (erasure.transaction) {
                erasure.transaction->didCommit();
            }
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to delete conversation: "));
    }
}

QCoro::Task<std::int64_t> DatabaseService::deleteAllMessages(ArrivalErasure erasure)
{
    // Stands outside the try, so a caller on a closed service gets the plain StateError and not a
    // DatabaseException.
    if (closed_) {
        throw wendl::StateError(QStringLiteral("Database is closed"));
    }
    try {
        // The erasure encloses the mutation, so the history counts as settled only after the
        // mutation has ended. The generations are retired before any row is deleted and stay
        // retired if the delete fails.
        co_return co_await withBitchatHistoryErasure([&]() -> QCoro::Task<std::int64_t> {
            co_return co_await withMessageMutation([&]() -> QCoro::Task<std::int64_t> {
                // Comes before the first await, so work that captured the older public generation
                // can already see that it is out of date while the database is still being opened.
                retirePublicHistory();
                std::shared_ptr<Database> db = co_await database();
                auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<std::int64_t> {
                    SqliteConnection &c = tx.connection();
                    if (erasure.transaction) {
                        erasure.transaction->apply(tx);
                    }
                    if (arrivalIngress_) {
                        arrivalIngress_->removeAll(tx);
                    }
                    c.execute(QStringLiteral("DELETE FROM incoming_chunks; DELETE FROM incoming_files; "
                                             "DELETE FROM area_voice_cache;"));
                    BitchatTables::eraseHistory(tx);
                    // Limited to one namespace; this statement leaves the other feature records in
                    // place.
                    run(c, QStringLiteral("DELETE FROM feature_records WHERE namespace = ?"),
                        {QStringLiteral("private_outbox")});
                    // Must remain the last delete, directly before changes(), which reports the
                    // latest statement. With 3 file chunks and 5 messages removed, the result is
                    // 5.
                    c.execute(QStringLiteral("DELETE FROM messages"));
                    co_return std::int64_t(c.changes());
                };
                std::int64_t deleted = co_await db->transaction(body);
                if (erasure.transaction) {
                    erasure.transaction->didCommit();
                }
                co_return deleted;
            });
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to delete all messages: "));
    }
}

QCoro::Task<> DatabaseService::saveConnection(QString deviceId, QString endpointId, QString endpointName)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        QString now = nowLocal();
        co_await db->run([&](SqliteConnection &c) {
            // endpoint_id is unique, so saving a known endpoint replaces its whole row: it gets a
            // new id and a new created_at, and its token and key become NULL. Saving the same
            // device under another endpoint adds a row.
            run(c, QStringLiteral("INSERT OR REPLACE INTO connections (endpoint_id, device_id, endpoint_name, "
                                  "last_known_endpoint_name, auth_token, shared_key, is_incoming, created_at, "
                                  "updated_at) VALUES (?, ?, ?, ?, NULL, NULL, 0, ?, ?)"),
                {endpointId, deviceId, endpointName, endpointName, now, now});
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to save connection: "));
    }
}

QCoro::Task<> DatabaseService::updateConnection(QString endpointId, QString oldDeviceId, QString newDeviceId)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        QString now = nowLocal();
        co_await db->run([&](SqliteConnection &c) {
            // The old device id is part of the condition, so a row that has meanwhile moved to
            // another device stays untouched. No match is not reported as an error.
            run(c, QStringLiteral("UPDATE connections SET device_id = ?, updated_at = ? "
                                  "WHERE endpoint_id = ? AND device_id = ?"),
                {newDeviceId, now, endpointId, oldDeviceId});
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to update connection: "));
    }
}

QCoro::Task<> DatabaseService::removeConnection(QString endpointId)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            // Removes at most one row, as endpoint_id is unique; an unknown endpoint passes
            // silently.
            run(c, QStringLiteral("DELETE FROM connections WHERE endpoint_id = ?"), {endpointId});
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to remove connection: "));
    }
}

QCoro::Task<> DatabaseService::upsertDeviceInfo(Device device)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        QString now = nowLocal();
        co_await db->run([&](SqliteConnection &c) {
            // Replaces the whole row when the device_id exists. The statement is prepared here
            // rather than through run(), which takes only a list of strings.
            SqliteStatement s = c.prepare(QStringLiteral(
                "INSERT OR REPLACE INTO device_info (device_id, username, age, gender, last_updated) "
                "VALUES (?, ?, ?, ?, ?)"));
            s.bind(1, device.id).bind(2, device.username).bind(3, device.age).bind(4, genderName(device.gender));
            s.bind(5, now);
            s.run();
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to upsert device info: "));
    }
}

} // namespace wendloper

/*
 * Deletes message history by passing a set of deletes to one shared transaction wrapper. The
 * wrapper applies the attached erasure plan first, then the caller's deletes, and reports the
 * commit only once the transaction has succeeded. Clearing everything adds a log checkpoint after
 * the commit.
 */
#include "repository/history_store.h"

#include "repository/bitchat_tables.h"
#include "repository/database_connection.h"

namespace wendloper {

// Everything runs in one transaction, so a failing plan or delete undoes both. The exception then
// leaves at the co_await and didCommit() is not called. The body captures the calling coroutine's
// variables by reference, so that caller must stay suspended until this task ends.
template<typename Body>
QCoro::Task<std::int64_t> HistoryStore::erase(QString failure, ArrivalErasure erasure, Body body)
{
    auto inside = [&](DatabaseTransaction &transaction) {
        if (erasure.transaction) {
            erasure.transaction->apply(transaction);
        }
        return body(transaction);
    };
    QCoro::Task<std::int64_t> run = connection_.transaction(DatabaseFailure::prefixed(std::move(failure)), inside);
    const std::int64_t deleted = co_await std::move(run);
    if (erasure.transaction) {
        erasure.transaction->didCommit();
    }
    co_return deleted;
}

QCoro::Task<> HistoryStore::deleteMessage(QString uniqueId, ArrivalErasure erasure,
                                          ArrivalIngressStore *ingress)
{
    auto pending = erase(QStringLiteral("Failed to delete message: "), erasure, [&](DatabaseTransaction &tx) {
        if (ingress) {
            ingress->removeForMessage(tx, uniqueId);
        }
        return std::int64_t(
            tx.connection().run(QStringLiteral("DELETE FROM messages WHERE uniqueId = ?"), {uniqueId}));
    });
    co_await std::move(pending);
}

QCoro::Task<> HistoryStore::deleteConversation(QString firstId, QString secondId, ArrivalErasure erasure,
                                               ArrivalIngressStore *ingress)
{
    auto pending = erase(QStringLiteral("Failed to delete conversation: "), erasure, [&](DatabaseTransaction &tx) {
        if (ingress) {
            ingress->removeForPeers(tx, firstId, secondId);
        }
        // Rows with a conversationId stay, even when they join the same two devices.
        return std::int64_t(tx.connection().run(
            QStringLiteral("DELETE FROM messages WHERE conversationId IS NULL AND ((toDeviceId = ? AND "
                           "fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?))"),
            {firstId, secondId, secondId, firstId}));
    });
    co_await std::move(pending);
}

QCoro::Task<std::int64_t> HistoryStore::deleteAllMessages(ArrivalErasure erasure, ArrivalIngressStore *ingress)
{
    auto pending = erase(QStringLiteral("Failed to delete all messages: "), erasure, [&](DatabaseTransaction &tx) {
        SqliteConnection &c = tx.connection();
        if (ingress) {
            ingress->removeAll(tx);
        }
        // The triggers on these tables make SQLite delete row by row, which brings the stored
        // chunk total down to zero.
        c.execute(QStringLiteral("DELETE FROM incoming_chunks; DELETE FROM incoming_files; "
                                 "DELETE FROM area_voice_cache;"));
        BitchatTables::eraseHistory(tx);
        c.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ?"), {QStringLiteral("private_outbox")});
        return std::int64_t(c.run(QStringLiteral("DELETE FROM messages")));
    });
    // A checkpoint cannot run inside the write transaction, so the commit comes first. If the
    // checkpoint fails, the caller gets an exception although the rows are already deleted.
    const std::int64_t deleted = co_await std::move(pending);
    // The log still holds the pages as they were before the erasure: copy the overwritten pages
    // back and empty it, so no erased byte stays on disk.
    co_await connection_.run(DatabaseFailure::prefixed(QStringLiteral("Failed to delete all messages: ")),
                             [](SqliteConnection &c) { c.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); });
    co_return deleted;
}

} // namespace wendloper

/*
 * Fills an existing database with a generated conversation, using one prepared insert inside one
 * transaction, so a failure part way leaves no rows behind. Owning pointers release the connection
 * and the statement on each return path.
 */
#include "testing/conversation_history.h"

#include <sqlite3.h>

#include <memory>

namespace wendloper {

namespace {

// One deleter serves both handle types; the overload follows the pointer.
struct Closer {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

} // namespace

bool writeConversationHistory(const QString &file, const ConversationHistory &history, QString *error)
{
    sqlite3 *opened = nullptr;
    // Without the create flag a missing file is an error, not a new empty database.
    const int openRc = sqlite3_open_v2(file.toUtf8().constData(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    // Owned before the result is checked, because a failed open usually still returns a handle,
    // which carries the error text and must be closed. It is null only when memory ran out.
    std::unique_ptr<sqlite3, Closer> db(opened);
    // Reads the connection's latest error, so call it before any other sqlite3 call replaces that.
    const auto fail = [&]() {
        if (error) {
            *error = QString::fromUtf8(db ? sqlite3_errmsg(db.get()) : "out of memory");
        }
        return false;
    };
    if (openRc != SQLITE_OK) {
        return fail();
    }
    // The application may be writing too; wait for it rather than fail.
    sqlite3_busy_timeout(db.get(), 60'000);
    sqlite3_stmt *prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                           "message, dateTime, uniqueId, createdAt, updatedAt, isRead, status) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 'read')",
                           -1, &prepared, nullptr)
        != SQLITE_OK) {
        return fail();
    }
    // Declared after the connection and so finalized before it; sqlite3_close refuses while a
    // statement is still open.
    std::unique_ptr<sqlite3_stmt, Closer> insert(prepared);
    // Takes the write lock at once, so waiting for another writer happens here and not in the
    // middle of the rows.
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail();
    }
    const QByteArray own = history.ownId.toUtf8();
    const QByteArray ownName = history.ownName.toUtf8();
    const QByteArray peer = history.peerId.toUtf8();
    const QByteArray peerName = history.peerName.toUtf8();
    const QDateTime start = history.start.toUTC();
    for (int n = 0; n < history.count; ++n) {
        const bool sent = n % 2 == 0;
        const QByteArray text = QStringLiteral("message %1 with some words in it").arg(n).toUtf8();
        // Qt gives three digits of milliseconds and the literal zeros pad them to microseconds: n
        // = 1 with the default start gives "2025-01-01T00:01:00.000000Z".
        const QByteArray when =
            start.addSecs(60LL * n).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z")).toUtf8();
        const QByteArray unique = QStringLiteral("message-%1").arg(n).toUtf8();
        sqlite3_stmt *row = insert.get();
        sqlite3_bind_int64(row, 1, sent ? 1 : 0);
        sqlite3_bind_text(row, 2, (sent ? peer : own).constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 3, (sent ? peerName : ownName).constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 4, (sent ? own : peer).constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 5, (sent ? ownName : peerName).constData(), -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes sqlite3 copy the text, as this buffer ends with the pass while
        // the binding stays.
        sqlite3_bind_text(row, 6, text.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 7, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 8, unique.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 9, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 10, when.constData(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(row) != SQLITE_DONE) {
            // Fetches the message before the rollback can overwrite it.
            const bool failed = fail();
            sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            return failed;
        }
        // A stepped statement must be reset before it takes new bindings.
        sqlite3_reset(row);
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const bool failed = fail();
        // A commit that fails, on a busy database for instance, can leave the transaction open.
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    return true;
}

} // namespace wendloper

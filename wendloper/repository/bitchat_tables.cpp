/*
 * Sets up the four Bitchat tables and their indexes, adds the one column that older files lack,
 * and deletes history rows. The schema half works on a bare connection during an open; the two
 * deleting routines take a DatabaseTransaction, so their deletes commit or roll back with the
 * caller's other work. No foreign key links a media row to its message: the tie is only a match of
 * columns, and the pruning query has to enforce it.
 */
#include "repository/bitchat_tables.h"

#include "repository/database.h"
#include "repository/sqlite_connection.h"

namespace wendloper {

namespace {

// Run from top to bottom, so each index comes after the table it names. IF NOT EXISTS skips a
// table that is already there without comparing its columns: a column added to the text here
// reaches new tables only, and existing ones need an ALTER TABLE step as well, as message_type has
// in upgradeVoice().
const char *const kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS bitchat_peers ("
    "account TEXT NOT NULL, "
    "persona TEXT NOT NULL, "
    "noise TEXT NOT NULL, "
    "nickname TEXT NOT NULL, "
    "muted INTEGER NOT NULL DEFAULT 0, "
    "blocked INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(account, noise))",

    "CREATE TABLE IF NOT EXISTS bitchat_public_messages ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account TEXT NOT NULL, "
    "persona TEXT NOT NULL, "
    "message_id TEXT NOT NULL, "
    "author TEXT NOT NULL, "
    "nickname TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "recorded_at INTEGER NOT NULL, "
    "message_type INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(account, persona, message_id))",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_public_history "
    "ON bitchat_public_messages(account, persona, recorded_at, sequence)",

    "CREATE TABLE IF NOT EXISTS bitchat_private_messages ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account TEXT NOT NULL, "
    "persona TEXT NOT NULL, "
    "noise TEXT NOT NULL, "
    "message_id TEXT NOT NULL, "
    "outgoing INTEGER NOT NULL, "
    "body TEXT NOT NULL, "
    "recorded_at INTEGER NOT NULL, "
    "queued_at INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL, "
    "state INTEGER NOT NULL, "
    "message_type INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(account, persona, noise, message_id, outgoing))",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_private_history "
    "ON bitchat_private_messages(account, persona, noise, sequence)",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_private_outbox "
    "ON bitchat_private_messages(account, noise, outgoing, state, queued_at)",

    // Only the pending outgoing parts: the outbox expiry of nearly every operation reads no history.
    "CREATE INDEX IF NOT EXISTS idx_bitchat_outbox_pending "
    "ON bitchat_private_messages(account, queued_at) WHERE outgoing = 1 AND state IN (0, 1)",

    "CREATE TABLE IF NOT EXISTS bitchat_media ("
    "account TEXT NOT NULL, "
    "persona TEXT NOT NULL, "
    "scope INTEGER NOT NULL, "
    "peer TEXT NOT NULL, "
    "message_id TEXT NOT NULL, "
    "outgoing INTEGER NOT NULL, "
    "kind INTEGER NOT NULL, "
    "file_name TEXT NOT NULL, "
    "byte_length INTEGER NOT NULL, "
    "digest TEXT NOT NULL, "
    "sample_rate INTEGER NOT NULL, "
    "samples INTEGER NOT NULL, "
    "duration_us INTEGER NOT NULL, "
    "bytes BLOB NOT NULL, "
    "PRIMARY KEY(account, persona, scope, peer, message_id, outgoing))",
};

} // namespace

void BitchatTables::create(SqliteConnection &database)
{
    for (const char *statement : kCreateStatements) {
        database.execute(QString::fromLatin1(statement));
    }
}

// Checks the columns that are really there rather than a version, so a table just made by create()
// is skipped and a second run changes nothing. Both tables must exist by now, since a missing one
// would also look like one without the column and the ALTER would fail. SQLite accepts a NOT NULL
// column on a filled table only with a non-null default.
void BitchatTables::upgradeVoice(SqliteConnection &database)
{
    for (const char *table : {"bitchat_public_messages", "bitchat_private_messages"}) {
        QString name = QString::fromLatin1(table);
        if (!database.tableColumns(name).contains(QStringLiteral("message_type"))) {
            database.execute(QStringLiteral("ALTER TABLE ") + name +
                             QStringLiteral(" ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0"));
        }
    }
}

// Finds orphans by looking up the message of each media row, so it belongs after the message rows
// were deleted or replaced. A media row stored before its message would count as an orphan too.
// Rows of a kind other than 1 and 2 are left alone, whatever their scope.
void BitchatTables::pruneMedia(DatabaseTransaction &transaction, const QString &account)
{
    // Scope picks the table to search: 0 looks for a public message whose author is the peer and
    // ignores the direction, 1 for a private one whose noise is the peer and whose direction
    // agrees. A kind 2 row whose message now has message_type 0 goes as well, because the kinds
    // must be equal. A row with another scope can match no message and is removed.
    transaction.connection().run(
        QStringLiteral("DELETE FROM bitchat_media WHERE account = ?1 AND kind IN (1, 2) AND ("
                       "(scope = 0 AND NOT EXISTS (SELECT 1 FROM bitchat_public_messages m "
                       "WHERE m.account = bitchat_media.account AND m.persona = bitchat_media.persona "
                       "AND m.author = bitchat_media.peer AND m.message_id = bitchat_media.message_id "
                       "AND m.message_type = bitchat_media.kind)) OR "
                       "(scope = 1 AND NOT EXISTS (SELECT 1 FROM bitchat_private_messages m "
                       "WHERE m.account = bitchat_media.account AND m.persona = bitchat_media.persona "
                       "AND m.noise = bitchat_media.peer AND m.message_id = bitchat_media.message_id "
                       "AND m.outgoing = bitchat_media.outgoing AND m.message_type = bitchat_media.kind)) OR "
                       "scope NOT IN (0, 1))"),
        {account});
}

// The upper bound of the namespace range works because ";" directly follows ":" in ASCII:
// "bitchat_public_hidden:abc" lies between the two bounds, while "bitchat_public_hidden;" itself
// is already outside.
void BitchatTables::eraseHistory(DatabaseTransaction &transaction)
{
    SqliteConnection &connection = transaction.connection();
    // An exact prefix as a key range: LIKE would treat "_" as a wildcard and ignore case.
    connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace >= ? AND namespace < ?"),
                   {QStringLiteral("bitchat_public_hidden:"), QStringLiteral("bitchat_public_hidden;")});
    // Photo and voice bytes are overwritten where they lay, not only unlinked; the setting is put
    // back as it was, also on failure.
    const std::int64_t secure = connection.integer(QStringLiteral("PRAGMA secure_delete"));
    // SQLite reports this setting as 0, 1 or 2, where 2 is FAST, so testing for non-zero alone
    // would turn FAST into full overwriting.
    const auto restore = [&] {
        connection.execute(secure == 2   ? QStringLiteral("PRAGMA secure_delete = FAST")
                           : secure != 0 ? QStringLiteral("PRAGMA secure_delete = 1")
                                         : QStringLiteral("PRAGMA secure_delete = 0"));
    };
    // The setting belongs to the connection, which all stores share, and rolling back the
    // transaction does not undo it. That is why both ways out restore it.
    connection.execute(QStringLiteral("PRAGMA secure_delete = 1"));
    try {
        connection.execute(QStringLiteral("DELETE FROM bitchat_public_messages"));
        connection.execute(QStringLiteral("DELETE FROM bitchat_private_messages"));
        connection.execute(QStringLiteral("DELETE FROM bitchat_media"));
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

} // namespace wendloper

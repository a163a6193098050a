/*
 * Creates, upgrades and empties the SQLite tables for Bitchat peers, messages and media. create()
 * runs a fixed list of statements that leave existing tables and indexes as they are, so it can
 * run again on a database already in use. Since it therefore never alters an older table,
 * upgradeVoice() adds the one column such a table may lack. eraseHistory() does its deletes on the
 * connection of the caller's transaction, so they take effect or roll back with it.
 */
#include "service/bitchat_tables.h"

#include "service/database.h"
#include "repository/sqlite_connection.h"

namespace wendloper {

namespace {

// Order matters: an index statement fails unless its table exists, so each index follows its
// table. AUTOINCREMENT keeps SQLite from reusing a sequence number, even after the rows that held
// it are deleted.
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

void BitchatTables::upgradeVoice(SqliteConnection &database)
{
    for (const char *table : {"bitchat_public_messages", "bitchat_private_messages"}) {
        QString name = QString::fromLatin1(table);
        // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name, so this check
        // is what makes the upgrade repeatable.
        if (!database.tableColumns(name).contains(QStringLiteral("message_type"))) {
            // A NOT NULL column can only be added with a non-null default; rows already stored
            // then read as 0, the same default as in the create statements.
            database.execute(QStringLiteral("ALTER TABLE ") + name +
                             QStringLiteral(" ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0"));
        }
    }
}

void BitchatTables::eraseHistory(DatabaseTransaction &transaction)
{
    SqliteConnection &connection = transaction.connection();
    // An exact prefix as a key range: LIKE would treat "_" as a wildcard and ignore case.
    SqliteStatement hidden = connection.prepare(
        QStringLiteral("DELETE FROM feature_records WHERE namespace >= ? AND namespace < ?"));
    hidden.bind(1, QStringLiteral("bitchat_public_hidden:"));
    // ";" directly follows ":" in ASCII, so under bytewise comparison the range holds exactly the
    // strings starting with "bitchat_public_hidden:". For example, "bitchat_public_hidden:x" is
    // inside and "bitchat_public_hidden;" is the first one outside.
    hidden.bind(2, QStringLiteral("bitchat_public_hidden;"));
    hidden.run();
    // These deletes have no WHERE clause and so cover every account and persona. bitchat_peers is
    // left alone, which keeps nicknames and the muted and blocked flags.
    connection.execute(QStringLiteral("DELETE FROM bitchat_public_messages"));
    connection.execute(QStringLiteral("DELETE FROM bitchat_private_messages"));
    connection.execute(QStringLiteral("DELETE FROM bitchat_media"));
}

} // namespace wendloper

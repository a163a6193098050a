#pragma once

class QString;

namespace wendloper {

class DatabaseTransaction;
class SqliteConnection;

// The schema routines and the erasure of the Bitchat history tables (bitchat_peers,
// bitchat_public_messages, bitchat_private_messages, bitchat_media). The tables are a stored
// format: a file written by one build must stay readable by the next.
class BitchatTables {
public:
    BitchatTables() = delete;

    // Creates every table and index that is missing (each "IF NOT EXISTS").
    static void create(SqliteConnection &database);
    // Adds message_type to either message table where it is missing; older rows become text.
    static void upgradeVoice(SqliteConnection &database);
    // Inside the caller's transaction: removes the account's photo and voice rows whose message row
    // (same persona, peer, message id, direction and kind) is gone.
    static void pruneMedia(DatabaseTransaction &transaction, const QString &account);
    // Inside the caller's transaction: the hidden-message records of every account, then every
    // message and media row. bitchat_peers (nicknames, mute and block choices) stays.
    static void eraseHistory(DatabaseTransaction &transaction);
};

} // namespace wendloper

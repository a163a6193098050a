/*
 * Builds the current schema on an open connection with statements that skip what already exists,
 * so one pass serves a new database and an existing one. The messages table comes first, then the
 * Bitchat tables, then the remaining indexes and tables, and last the running chunk total, whose
 * triggers need the incoming tables in place. From then on SQLite itself keeps that total, so code
 * that adds or removes chunk and file rows does no counting of its own. No transaction is opened
 * here: a failure halfway is raised again with a prefix, and undoing the earlier statements is
 * left to the caller's transaction.
 */
#include "repository/database_schema.h"

#include "repository/bitchat_tables.h"
#include "repository/database_errors.h"
#include "repository/sqlite_connection.h"

#include "files/file_chunk_inventory.h"

namespace wendloper {

namespace {

// The bytes held in incoming_chunks, kept in one row by triggers in the transaction of every
// chunk or file row change: each chunk counts a whole chunk, less the unused tail when it is the
// short last chunk of its file's row. A file row that gains or loses its stored short last chunk
// moves the total by that tail. Computed once when the row is missing (a new or upgraded file).
void createChunkTotal(SqliteConnection &connection)
{
    // The chunk size is written into the trigger text as a number. Because the triggers are
    // created only when absent, a database that has them keeps counting with the old number if the
    // constant changes, so such a change also has to drop the triggers and recompute the row.
    const QString chunk = QString::number(wendl::kFileChunkSize);
    // What one chunk row `c` counts, given the file rows as they stand.
    const auto chunkBytes = [&](const QString &c) {
        // The last chunk starts at the file size rounded down to a whole chunk. With a chunk size
        // of 100 and a file of 250, the chunk at 200 counts 100 - (100 - 50) = 50 and the others
        // count 100 each. A size that divides evenly has no short chunk, and a chunk without a
        // file row counts whole, since the inner query then finds nothing and COALESCE gives 0.
        return QStringLiteral("%1 - COALESCE((SELECT %1 - f.size % %1 FROM incoming_files f WHERE f.id = %2.id "
                              "AND f.size % %1 != 0 AND %2.offset = (f.size / %1) * %1), 0)")
            .arg(chunk, c);
    };
    // The unused tail a file row `f` takes off, given the chunk rows as they stand.
    const auto fileTail = [&](const QString &f) {
        // The same tail seen from the file's side, and 0 unless the short last chunk is really
        // stored. With a chunk size of 100 and a file of 250, the result is 50 when a chunk at
        // offset 200 exists and 0 when only 0 and 100 do.
        return QStringLiteral("COALESCE((SELECT %1 - %2.size % %1 WHERE %2.size % %1 != 0 AND EXISTS (SELECT 1 "
                              "FROM incoming_chunks c WHERE c.id = %2.id AND c.offset = (%2.size / %1) * %1)), 0)")
            .arg(chunk, f);
    };
    // The table holds a single row, so the update needs no WHERE. Each trigger appends its own
    // signed terms to this text.
    const QString update = QStringLiteral("UPDATE incoming_chunk_bytes SET bytes = bytes ");
    connection.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS incoming_chunk_bytes (id INTEGER PRIMARY KEY CHECK (id = 0), "
        "bytes INTEGER NOT NULL)"));
    // Seeds the row from whatever is stored now: all chunks counted whole, minus the tail of each
    // file whose short last chunk is present. This has to use the same arithmetic as the triggers,
    // or the total would start off by an amount they never correct. The row must also exist before
    // they fire, because an UPDATE on an empty table changes nothing and raises no error.
    connection.execute(QStringLiteral("INSERT INTO incoming_chunk_bytes (id, bytes) SELECT 0, "
                                      "(SELECT COUNT(*) FROM incoming_chunks) * %1 - COALESCE((SELECT SUM(%1 - "
                                      "f.size % %1) FROM incoming_files f WHERE f.size % %1 != 0 AND EXISTS "
                                      "(SELECT 1 FROM incoming_chunks c WHERE c.id = f.id AND c.offset = "
                                      "(f.size / %1) * %1)), 0) WHERE NOT EXISTS (SELECT 1 FROM "
                                      "incoming_chunk_bytes)")
                           .arg(chunk));
    // SQLite fires delete triggers for rows displaced by REPLACE only when recursive_triggers is
    // on, so the total relies on plain INSERTs into both incoming tables.
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_insert AFTER INSERT ON "
                                      "incoming_chunks BEGIN ") +
                       update + QStringLiteral("+ (") + chunkBytes(QStringLiteral("NEW")) +
                       QStringLiteral("); END"));
    // Chunks and their file row may go in either order. With a chunk size of 100 and a full file
    // of 250, deleting the chunks first takes off 100, 100 and 50. Deleting the file row first
    // adds the tail of 50 back, making 300, and the three chunks then count 100 each. Both ways
    // end at 0.
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_delete AFTER DELETE ON "
                                      "incoming_chunks BEGIN ") +
                       update + QStringLiteral("- (") + chunkBytes(QStringLiteral("OLD")) +
                       QStringLiteral("); END"));
    // Only the key columns matter here, as the count depends on a chunk's place and not on the
    // length of its bytes. The old place is taken off before the new one is added.
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_move AFTER UPDATE OF id, "
                                      "offset ON incoming_chunks BEGIN ") +
                       update + QStringLiteral("- (") + chunkBytes(QStringLiteral("OLD")) + QStringLiteral(") + (") +
                       chunkBytes(QStringLiteral("NEW")) + QStringLiteral("); END"));
    // Chunks stored before their file row were counted whole, so the row's arrival takes the tail
    // off.
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_file_insert AFTER INSERT "
                                      "ON incoming_files BEGIN ") +
                       update + QStringLiteral("- ") + fileTail(QStringLiteral("NEW")) + QStringLiteral("; END"));
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_file_delete AFTER DELETE "
                                      "ON incoming_files BEGIN ") +
                       update + QStringLiteral("+ ") + fileTail(QStringLiteral("OLD")) + QStringLiteral("; END"));
    // A new size can change which chunk is the short last one. With a chunk size of 100 and a
    // chunk at 200, going from size 250 to 230 adds 50 and takes off 70, so the total drops by 20.
    connection.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS incoming_chunk_bytes_file_move AFTER UPDATE OF "
                                      "id, size ON incoming_files BEGIN ") +
                       update + QStringLiteral("+ ") + fileTail(QStringLiteral("OLD")) + QStringLiteral(" - ") +
                       fileTail(QStringLiteral("NEW")) + QStringLiteral("; END"));
}

} // namespace

// An existing table is left with the columns it has; nothing here alters it. The uniqueness of
// uniqueId is not part of the table but of an index that create() puts on messages, so a copy
// built under another name accepts duplicates until that index exists for it.
void DatabaseSchema::createMessageTable(SqliteConnection &connection, const QString &table)
{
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

void DatabaseSchema::create(SqliteConnection &connection)
{
    // Each index needs its table and every named column to be there already. The unique index on
    // uniqueId cannot be built over duplicate values, in which case the whole create step fails.
    // The partial and expression indexes serve only queries that repeat their conditions and their
    // min/max expressions; with those, rows from A to B and from B to A share the key (A, B). No
    // foreign key ties incoming_chunks to incoming_files, so deleting a file row leaves its chunks
    // behind.
    static const char *const kAfterBitchat[] = {
        "CREATE INDEX IF NOT EXISTS idx_messages_chat "
        "ON messages(toDeviceId, fromDeviceId, dateTime)",
        "CREATE INDEX IF NOT EXISTS idx_messages_datetime ON messages(dateTime DESC)",
        // A private chat's rows in page order whichever way they went, so an older page starts
        // at its key instead of sorting and skipping the whole conversation.
        "CREATE INDEX IF NOT EXISTS idx_messages_chat_page ON messages(min(toDeviceId, fromDeviceId), "
        "max(toDeviceId, fromDeviceId), dateTime, id) WHERE conversationId IS NULL",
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
        "updated TEXT NOT NULL, domain INTEGER NOT NULL DEFAULT 0, chunkMap BLOB NOT NULL DEFAULT x'')",
        "CREATE TABLE IF NOT EXISTS incoming_chunks ("
        "id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
        "PRIMARY KEY(id, offset))",
        "CREATE TABLE IF NOT EXISTS area_voice_cache ("
        "account TEXT NOT NULL, id TEXT NOT NULL, descriptor TEXT NOT NULL, "
        "deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, "
        "source INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY(account,id))",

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
        createMessageTable(connection);
        BitchatTables::create(connection);
        for (const char *statement : kAfterBitchat) {
            connection.execute(QString::fromLatin1(statement));
        }
        createChunkTotal(connection);
        // The undelivered private rows per sender and recipient: every send counts them, and a
        // scan of the whole conversation made each send cost more than the last. An old file whose
        // table lacks the delivery column keeps working without it.
        if (connection.tableColumns(QStringLiteral("messages")).contains(QStringLiteral("isDelivered"))) {
            // SQLite uses this partial index only when a query's WHERE clause implies both
            // conditions, so counting queries have to spell them out.
            connection.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_messages_queued "
                                              "ON messages(fromDeviceId, toDeviceId, status) "
                                              "WHERE conversationId IS NULL AND isDelivered = 0"));
        }
    } catch (...) {
        DatabaseFailure::prefixed(QStringLiteral("Failed to create tables: ")).raise(std::current_exception());
    }
}

} // namespace wendloper

/*
 * Stores partly received files as one row per file plus one row per chunk, and moves the matching
 * message row to delivered or cancelled. Each file row carries a bitmap of its stored chunks,
 * changed together with the chunk rows so that progress can be read without touching their bytes.
 * Stop records, kept per sender and file in feature_records, remember refused files for a limited
 * time and in limited number. Nearly everything works on the caller's transaction, so several
 * calls can form one atomic step, and a rollback undoes them together.
 */
#include "repository/incoming_file_store.h"

#include "repository/database.h"

#include "files/file_chunk_inventory.h"

namespace wendloper {

namespace {

// Every stop namespace begins with the prefix; ';' is the character after ':'.
const QString kAllStops =
    QStringLiteral("namespace >= 'private_file_stops:' AND namespace < 'private_file_stops;'");

// Deletes the oldest stop records matching `where` until at most `keep` remain.
void trimStopsWhere(SqliteConnection &connection, const QString &where, const SqliteValues &values, int keep)
{
    // Counting first gives the number to delete: with 12 held and 10 to keep, the 2 oldest go, and
    // equal times are settled by id.
    const std::int64_t held =
        connection.integer(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE ") + where, values);
    // The early return is needed, not just quicker: SQLite reads a negative LIMIT as no limit, so
    // 8 held with 10 to keep would give -2 and delete every match.
    if (held <= keep) {
        return;
    }
    SqliteValues bound = values;
    // The limit's placeholder is the last one in the statement, so its value goes after those of
    // `where`.
    bound.push_back(held - keep);
    connection.run(QStringLiteral("DELETE FROM feature_records WHERE rowid IN (SELECT rowid FROM "
                                  "feature_records WHERE ") +
                       where + QStringLiteral(" ORDER BY updated ASC, id ASC LIMIT ?)"),
                   bound);
}

// readRow() reads these columns by position, and partial() repeats the list with chunkMap added as
// column 6, so a change in order has to be made in all three. A null hash reads as an empty
// string.
const QString kRowColumns =
    QStringLiteral("SELECT id, sender, size, COALESCE(hash, ''), updated, domain FROM incoming_files ");

IncomingFileRow readRow(const SqliteStatement &row)
{
    return IncomingFileRow{row.text(0), row.text(1), row.int64(2),
                           row.text(3), row.text(4), IncomingFileDomain(int(row.int64(5)))};
}

} // namespace

std::optional<IncomingFileDomain> IncomingFileStore::domainOf(DatabaseTransaction &transaction,
                                                              const QString &fileId)
{
    return transaction.connection().first(QStringLiteral("SELECT domain FROM incoming_files WHERE id = ?"),
                                          {fileId},
                                          [](const SqliteStatement &row) { return IncomingFileDomain(int(row.int64(0))); });
}

std::optional<IncomingFileRow> IncomingFileStore::row(DatabaseTransaction &transaction, const QString &fileId)
{
    return transaction.connection().first(kRowColumns + QStringLiteral("WHERE id = ?"), {fileId}, readRow);
}

std::optional<IncomingFilePartial> IncomingFileStore::partial(DatabaseTransaction &transaction,
                                                             const QString &fileId)
{
    return transaction.connection().first(
        QStringLiteral("SELECT id, sender, size, COALESCE(hash, ''), updated, domain, chunkMap FROM incoming_files "
                       "WHERE id = ?"),
        {fileId}, [](const SqliteStatement &row) { return IncomingFilePartial{readRow(row), row.blob(6)}; });
}

// The size limit is exclusive: a minSize of 0 leaves out rows of size 0.
std::vector<IncomingFileRow> IncomingFileStore::rowsOf(DatabaseTransaction &transaction, const QString &sender,
                                                      IncomingFileDomain domain, std::int64_t minSize)
{
    return transaction.connection().all(
        kRowColumns + QStringLiteral("WHERE sender = ? AND domain = ? AND size > ? ORDER BY id"),
        {sender, std::int64_t(domain), minSize}, readRow);
}

// chunkMap is not named, so a new row starts with the schema's empty map. A second row with the
// same id breaks the primary key and fails.
void IncomingFileStore::insertRow(DatabaseTransaction &transaction, const IncomingFileRow &row)
{
    transaction.connection().run(
        QStringLiteral("INSERT INTO incoming_files (id, sender, domain, size, hash, updated) "
                       "VALUES (?, ?, ?, ?, ?, ?)"),
        {row.id, row.sender, std::int64_t(row.domain), row.size, row.hash, row.updated});
}

std::int64_t IncomingFileStore::rowCount(DatabaseTransaction &transaction)
{
    return transaction.connection().integer(QStringLiteral("SELECT COUNT(*) FROM incoming_files"));
}

void IncomingFileStore::setHash(DatabaseTransaction &transaction, const QString &fileId, const QString &hash)
{
    transaction.connection().run(QStringLiteral("UPDATE incoming_files SET hash = ? WHERE id = ?"), {hash, fileId});
}

// The times are compared as text, which matches their order in time only while all of them share
// one format. A row dated exactly `before` stays.
void IncomingFileStore::removeIdle(DatabaseTransaction &transaction, const QString &before)
{
    SqliteConnection &connection = transaction.connection();
    // The chunks go first because they are found through their file rows; with the rows gone, this
    // query would match nothing and the chunks would stay.
    connection.run(QStringLiteral("DELETE FROM incoming_chunks WHERE id IN (SELECT id FROM incoming_files "
                                  "WHERE updated < ?)"),
                   {before});
    connection.run(QStringLiteral("DELETE FROM incoming_files WHERE updated < ?"), {before});
}

void IncomingFileStore::remove(DatabaseTransaction &transaction, const QString &fileId)
{
    removeChunks(transaction, fileId);
    transaction.connection().run(QStringLiteral("DELETE FROM incoming_files WHERE id = ?"), {fileId});
}

// Does the same as remove(), but lets SQLite skip overwriting pages that the delete sets free,
// which saves many writes for a large file.
void IncomingFileStore::removeDelivered(DatabaseTransaction &transaction, const QString &fileId)
{
    SqliteConnection &connection = transaction.connection();
    // 0 off, 1 on, 2 only where a page is written anyway; put back as it was, also on failure.
    const std::int64_t secure = connection.integer(QStringLiteral("PRAGMA secure_delete"));
    const auto restore = [&] {
        connection.execute(secure == 2   ? QStringLiteral("PRAGMA secure_delete = FAST")
                           : secure != 0 ? QStringLiteral("PRAGMA secure_delete = 1")
                                         : QStringLiteral("PRAGMA secure_delete = 0"));
    };
    connection.execute(QStringLiteral("PRAGMA secure_delete = FAST"));
    try {
        remove(transaction, fileId);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

std::optional<QByteArray> IncomingFileStore::storedChunk(DatabaseTransaction &transaction, const QString &fileId,
                                                         std::int64_t offset)
{
    return transaction.connection().first(
        QStringLiteral("SELECT bytes FROM incoming_chunks WHERE id = ? AND offset = ?"), {fileId, offset},
        [](const SqliteStatement &row) { return row.blob(0); });
}

// A chunk already stored at this offset breaks the primary key, so the call fails before the map
// is touched. Without `updated` the file's time stays as it was, and the chunk does not put off
// removeIdle().
void IncomingFileStore::insertChunk(DatabaseTransaction &transaction, const QString &fileId, std::int64_t offset,
                                    const QByteArray &bytes, const std::optional<QString> &updated)
{
    SqliteConnection &connection = transaction.connection();
    connection.run(QStringLiteral("INSERT INTO incoming_chunks (id, offset, bytes) VALUES (?, ?, ?)"),
                   {fileId, offset, bytes});
    // The row's map gains the chunk's bit in the same transaction.
    std::optional<QByteArray> map = connection.first(
        QStringLiteral("SELECT chunkMap FROM incoming_files WHERE id = ?"), {fileId},
        [](const SqliteStatement &row) { return row.blob(0); });
    // Without a file row there is no map to mark; the chunk stays stored all the same.
    if (!map) {
        return;
    }
    setChunkBit(*map, offset);
    if (updated) {
        connection.run(QStringLiteral("UPDATE incoming_files SET chunkMap = ?, updated = ? WHERE id = ?"),
                       {*map, *updated, fileId});
    } else {
        connection.run(QStringLiteral("UPDATE incoming_files SET chunkMap = ? WHERE id = ?"), {*map, fileId});
    }
}

// Saves reading the map back by using the one the caller loaded with partial(). That copy must be
// current, because the whole map is written and a stale one would erase the bits of chunks added
// since.
void IncomingFileStore::insertChunk(DatabaseTransaction &transaction, IncomingFilePartial &file, std::int64_t offset,
                                    const QByteArray &bytes, const QString &updated)
{
    SqliteConnection &connection = transaction.connection();
    connection.run(QStringLiteral("INSERT INTO incoming_chunks (id, offset, bytes) VALUES (?, ?, ?)"),
                   {file.row.id, offset, bytes});
    // Works on a copy, so a failing statement leaves `file` as it was. After a later rollback of
    // the transaction, however, the caller's `file` is ahead of the database and has to be loaded
    // again.
    QByteArray map = file.chunkMap;
    setChunkBit(map, offset);
    connection.run(QStringLiteral("UPDATE incoming_files SET chunkMap = ?, updated = ? WHERE id = ?"),
                   {map, updated, file.row.id});
    file.chunkMap = std::move(map);
    file.row.updated = updated;
}

// One bit per chunk, highest bit first. Chunk 10 lands in byte 10 / 8 = 1 with the mask 0x80 >> 2
// = 0x20. The offset must not be negative, and setting a bit twice changes nothing.
void IncomingFileStore::setChunkBit(QByteArray &map, std::int64_t offset)
{
    const std::int64_t unit = offset / wendl::kFileChunkSize;
    const qsizetype index = qsizetype(unit / 8);
    // The map grows only as far as the highest chunk stored so far, so readers must take bytes
    // beyond its end as chunks not yet received.
    if (map.size() <= index) {
        map.resize(index + 1, '\0');
    }
    map[index] = char(quint8(map[index]) | quint8(0x80u >> (unit % 8)));
}

// An empty result means either no file row or a row without chunks.
QByteArray IncomingFileStore::chunkMap(DatabaseTransaction &transaction, const QString &fileId)
{
    return transaction.connection()
        .first(QStringLiteral("SELECT chunkMap FROM incoming_files WHERE id = ?"), {fileId},
               [](const SqliteStatement &row) { return row.blob(0); })
        .value_or(QByteArray());
}

// The join makes a file of another domain come back empty. Gaps between offsets are not checked,
// and all the bytes are loaded at once.
std::vector<IncomingChunkRow> IncomingFileStore::chunks(DatabaseTransaction &transaction, const QString &fileId,
                                                        IncomingFileDomain domain)
{
    return transaction.connection().all(
        QStringLiteral("SELECT c.id, c.offset, c.bytes FROM incoming_chunks c JOIN incoming_files f ON "
                       "f.id = c.id WHERE c.id = ? AND f.domain = ? ORDER BY c.offset ASC"),
        {fileId, std::int64_t(domain)},
        [](const SqliteStatement &row) { return IncomingChunkRow{row.text(0), row.int64(1), row.blob(2)}; });
}

// The offsets come in no promised order, and a negative limit returns all of them.
std::vector<std::int64_t> IncomingFileStore::chunkOffsets(DatabaseTransaction &transaction, const QString &fileId,
                                                          std::int64_t limit)
{
    return transaction.connection().all(QStringLiteral("SELECT offset FROM incoming_chunks WHERE id = ? LIMIT ?"),
                                        {fileId, limit},
                                        [](const SqliteStatement &row) { return row.int64(0); });
}

void IncomingFileStore::removeChunks(DatabaseTransaction &transaction, const QString &fileId)
{
    SqliteConnection &connection = transaction.connection();
    connection.run(QStringLiteral("DELETE FROM incoming_chunks WHERE id = ?"), {fileId});
    // Clearing the map with the chunks keeps it from claiming data that is gone.
    connection.run(QStringLiteral("UPDATE incoming_files SET chunkMap = x'' WHERE id = ?"), {fileId});
}

std::optional<IncomingFileMessage> IncomingFileStore::fileMessage(DatabaseTransaction &transaction,
                                                                  const QString &uniqueId)
{
    return transaction.connection().first(
        QStringLiteral("SELECT sent, fromDeviceId, toDeviceId, COALESCE(conversationId, ''), "
                       "COALESCE(messageType, ''), fileSize, COALESCE(fileHash, ''), COALESCE(filePath, ''), "
                       "COALESCE(status, ''), COALESCE(isDelivered, 0) FROM messages WHERE uniqueId = ? LIMIT 1"),
        {uniqueId}, [](const SqliteStatement &row) {
            // Null texts become empty, but a null fileSize stays apart from a size of 0.
            return IncomingFileMessage{row.int64(0) != 0,
                                       row.text(1),
                                       row.text(2),
                                       row.text(3),
                                       row.text(4),
                                       row.isNull(5) ? std::nullopt : std::optional<std::int64_t>(row.int64(5)),
                                       row.text(6),
                                       row.text(7),
                                       row.text(8),
                                       row.int64(9) == 1};
        });
}

void IncomingFileStore::setMessageFileHash(DatabaseTransaction &transaction, const QString &uniqueId,
                                           const QString &hash)
{
    transaction.connection().run(QStringLiteral("UPDATE messages SET fileHash = ? WHERE uniqueId = ?"),
                                 {hash, uniqueId});
}

// Returns 0 when the message is missing or was cancelled. An empty hash keeps the one already
// stored. COALESCE is needed because a null status compared with 'cancelled' gives null, which
// would skip the row.
int IncomingFileStore::deliverMessage(DatabaseTransaction &transaction, const QString &uniqueId,
                                      const QString &path, const QString &hash, const QString &updatedAt)
{
    return transaction.connection().run(
        QStringLiteral("UPDATE messages SET filePath = ?1, fileHash = CASE WHEN ?2 = '' THEN fileHash ELSE ?2 END, "
                       "status = 'delivered', isDelivered = 1, updatedAt = ?3 "
                       "WHERE uniqueId = ?4 AND COALESCE(status, '') != 'cancelled'"),
        {path, hash, updatedAt, uniqueId});
}

// The counterpart of deliverMessage(): a row that has a path or is delivered is left alone and 0
// is returned. Whichever of the two comes first therefore wins.
int IncomingFileStore::cancelMessage(DatabaseTransaction &transaction, const QString &uniqueId)
{
    return transaction.connection().run(QStringLiteral("UPDATE messages SET status = 'cancelled' WHERE uniqueId = ? "
                                                       "AND COALESCE(filePath, '') = '' "
                                                       "AND COALESCE(isDelivered, 0) = 0"),
                                        {uniqueId});
}

void IncomingFileStore::expireStops(DatabaseTransaction &transaction, std::int64_t beforeMillis)
{
    transaction.connection().run(QStringLiteral("DELETE FROM feature_records WHERE ") + kAllStops +
                                     QStringLiteral(" AND updated < ?"),
                                 {beforeMillis});
}

// Age plays no part here, so a record counts until it is expired or trimmed; wasStopped() applies
// a time limit.
bool IncomingFileStore::hasStop(DatabaseTransaction &transaction, const QString &sender, const QString &fileId)
{
    return transaction.connection()
        .first(QStringLiteral("SELECT 1 FROM feature_records WHERE namespace = ? AND id = ?"),
               {kStopPrefix + sender, fileId}, [](const SqliteStatement &) { return true; })
        .has_value();
}

void IncomingFileStore::trimStops(DatabaseTransaction &transaction, const QString &sender, int keepPerSender,
                                  int keepInAll)
{
    // The sender's own limit comes first, so that one sender with many fresh records does not push
    // older ones of other senders out of the shared limit.
    trimStopsWhere(transaction.connection(), QStringLiteral("namespace = ?"), {kStopPrefix + sender}, keepPerSender);
    trimStopsWhere(transaction.connection(), kAllStops, {}, keepInAll);
}

// Stopping the same file again replaces its record and renews the time, which makes it the last to
// be trimmed. The data column may not be null, hence the empty object.
void IncomingFileStore::writeStop(DatabaseTransaction &transaction, const QString &sender, const QString &fileId,
                                  std::int64_t updatedMillis)
{
    transaction.connection().run(
        QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
        {kStopPrefix + sender, fileId, QStringLiteral("{}"), updatedMillis});
}

// A record dated exactly `sinceMillis` still counts, which fits expireStops(): with the same
// cutoff, that one keeps it too.
bool IncomingFileStore::wasStopped(SqliteConnection &connection, const QString &sender, const QString &fileId,
                                   std::int64_t sinceMillis)
{
    return connection
        .first(QStringLiteral("SELECT 1 FROM feature_records WHERE namespace = ? AND id = ? AND updated >= ?"),
               {kStopPrefix + sender, fileId, sinceMillis}, [](const SqliteStatement &) { return true; })
        .has_value();
}

} // namespace wendloper

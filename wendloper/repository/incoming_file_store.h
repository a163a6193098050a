#pragma once

#include "repository/incoming_file_domain.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

class DatabaseTransaction;
class SqliteConnection;

// One chunk of a small incoming file: 6144 bytes at a multiple of 6144 (the last one shorter).
struct IncomingFileChunk {
    QByteArray bytes;
    std::int64_t offset = 0;
};

// A stored chunk as incomingChunks returns it.
struct IncomingChunkRow {
    QString id;
    std::int64_t offset = 0;
    QByteArray bytes;

    bool operator==(const IncomingChunkRow &) const = default;
};

// A row of incoming_files.
struct IncomingFileRow {
    QString id;
    QString sender;
    std::int64_t size = 0;
    // Empty until known.
    QString hash;
    QString updated;
    IncomingFileDomain domain = IncomingFileDomain::privateDomain;

    bool operator==(const IncomingFileRow &) const = default;
};

// A row of incoming_files with its map of stored chunks (see IncomingFileStore::chunkMap).
struct IncomingFilePartial {
    IncomingFileRow row;
    QByteArray chunkMap;
};

// The columns of a message row that the incoming-file operations look at.
struct IncomingFileMessage {
    bool sent = false;
    QString from;
    QString to;
    QString conversationId;
    QString messageType;
    std::optional<std::int64_t> fileSize;
    QString fileHash;
    QString filePath;
    QString status;
    bool isDelivered = false;

    bool isReceivedFileFrom(const QString &sender) const
    {
        return !sent && from == sender && messageType == QLatin1String("file");
    }
};

// The statements of incoming_files, incoming_chunks, the file columns of messages and the stop
// records of private files (feature_records "private_file_stops:" + sender). Every call runs
// inside the caller's transaction; the rules about them (domains, limits, slots) are the
// callers'.
class IncomingFileStore {
public:
    IncomingFileStore() = delete;

    // ---- incoming_files and incoming_chunks ----

    static std::optional<IncomingFileDomain> domainOf(DatabaseTransaction &transaction, const QString &fileId);
    static std::optional<IncomingFileRow> row(DatabaseTransaction &transaction, const QString &fileId);
    // The row and its chunk map in one read.
    static std::optional<IncomingFilePartial> partial(DatabaseTransaction &transaction, const QString &fileId);
    // The rows of `sender` in `domain` whose size is above `minSize`.
    static std::vector<IncomingFileRow> rowsOf(DatabaseTransaction &transaction, const QString &sender,
                                               IncomingFileDomain domain, std::int64_t minSize);
    static void insertRow(DatabaseTransaction &transaction, const IncomingFileRow &row);
    static std::int64_t rowCount(DatabaseTransaction &transaction);
    static void setHash(DatabaseTransaction &transaction, const QString &fileId, const QString &hash);
    // Rows (and their chunks) whose `updated` text sorts before `before`.
    static void removeIdle(DatabaseTransaction &transaction, const QString &before);
    // The row and all chunks of the file.
    static void remove(DatabaseTransaction &transaction, const QString &fileId);
    // As remove, for a file whose bytes now stand in its finished file: the chunks' freed pages
    // are not zeroed one by one (secure deletion would write the whole file into the log once
    // more); deleted bytes that share a page with kept rows are still cleared.
    static void removeDelivered(DatabaseTransaction &transaction, const QString &fileId);

    static std::optional<QByteArray> storedChunk(DatabaseTransaction &transaction, const QString &fileId,
                                                 std::int64_t offset);
    // With `updated`, the row's update time is set in the same statement as its map.
    static void insertChunk(DatabaseTransaction &transaction, const QString &fileId, std::int64_t offset,
                            const QByteArray &bytes, const std::optional<QString> &updated = std::nullopt);
    // As insertChunk for the row `file`, read in this transaction and current: its map gains the
    // chunk's bit and is written back without being read again.
    static void insertChunk(DatabaseTransaction &transaction, IncomingFilePartial &file, std::int64_t offset,
                            const QByteArray &bytes, const QString &updated);
    // The chunks of a file of `domain`, ascending by offset.
    static std::vector<IncomingChunkRow> chunks(DatabaseTransaction &transaction, const QString &fileId,
                                                IncomingFileDomain domain);
    // The row's map of its stored chunks: bit i (most significant first) for the chunk at
    // i * 6144, kept by insertChunk and removeChunks; shorter than the file's full map when its
    // last chunks are missing, empty for no chunks or no row.
    static QByteArray chunkMap(DatabaseTransaction &transaction, const QString &fileId);
    static void setChunkBit(QByteArray &map, std::int64_t offset);
    // At most `limit` offsets of the file's stored chunks.
    static std::vector<std::int64_t> chunkOffsets(DatabaseTransaction &transaction, const QString &fileId,
                                                  std::int64_t limit);
    static void removeChunks(DatabaseTransaction &transaction, const QString &fileId);

    // ---- the file message ----

    static std::optional<IncomingFileMessage> fileMessage(DatabaseTransaction &transaction,
                                                          const QString &uniqueId);
    static void setMessageFileHash(DatabaseTransaction &transaction, const QString &uniqueId,
                                   const QString &hash);
    // Delivers the message with its file unless it was cancelled; an empty `hash` keeps the
    // message's own. Returns the number of rows changed.
    static int deliverMessage(DatabaseTransaction &transaction, const QString &uniqueId, const QString &path,
                              const QString &hash, const QString &updatedAt);
    // Cancels the message while it has neither a file nor a delivery. Returns the rows changed.
    static int cancelMessage(DatabaseTransaction &transaction, const QString &uniqueId);

    // ---- stop records ----

    static inline const QString kStopPrefix = QStringLiteral("private_file_stops:");

    // Drops the stop records of every sender written before `beforeMillis`.
    static void expireStops(DatabaseTransaction &transaction, std::int64_t beforeMillis);
    static bool hasStop(DatabaseTransaction &transaction, const QString &sender, const QString &fileId);
    // Drops the oldest stop records until at most `keepPerSender` of `sender` and `keepInAll` of
    // all senders remain.
    static void trimStops(DatabaseTransaction &transaction, const QString &sender, int keepPerSender,
                          int keepInAll);
    static void writeStop(DatabaseTransaction &transaction, const QString &sender, const QString &fileId,
                          std::int64_t updatedMillis);
    // Whether a stop record of `sender` for the file was written at or after `sinceMillis`.
    static bool wasStopped(SqliteConnection &connection, const QString &sender, const QString &fileId,
                           std::int64_t sinceMillis);
};

} // namespace wendloper

#pragma once

#include "repository/incoming_file_store.h"
#include "service/storage/incoming_file_slots.h"

#include "core/timestamp.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class DatabaseTransaction;

// The incoming-file rows and the chunks of small files, shared by the private, group and public
// receivers. Every call runs inside the caller's transaction, so a failure undoes all the
// transaction did; `now` is the caller's current time.
class IncomingFileRecords {
public:
    static constexpr int kMaxChunksPerBatch = 4;

    // The text form of `updated`: local time, three fractional digits (six with microseconds).
    static QString timeText(wendl::Timestamp time) { return time.toIsoLocalShort(); }

    // StateError "Incoming file belongs to another local scope" when the file's row belongs to
    // another domain; no row is fine.
    static void requireDomain(DatabaseTransaction &transaction, const QString &fileId,
                              IncomingFileDomain domain);

    // Drops rows idle for a day, checks the row limit (126 for public files, 128 otherwise),
    // claims a slot and inserts the row. Throws IncomingFileCapacityReached.
    static void create(DatabaseTransaction &transaction, const QString &fileId, const QString &sender,
                       std::int64_t size, const std::optional<QString> &hash, wendl::Timestamp now,
                       IncomingFileDomain domain = IncomingFileDomain::privateDomain);

    // FormatError "Invalid file chunk batch" for 0 or more than 4 chunks, "Duplicate file chunk
    // offset" for a repeated offset. Returns the offsets.
    static std::set<std::int64_t> validateChunks(const std::vector<IncomingFileChunk> &chunks);

    // Stores the chunks not stored yet, all or none. A stored chunk sent again with the same bytes
    // is skipped (and refreshes nothing); with other bytes StateError "Conflicting file chunk".
    static void persistChunks(DatabaseTransaction &transaction, const QString &fileId,
                              const QString &sender, const std::vector<IncomingFileChunk> &chunks,
                              wendl::Timestamp now,
                              IncomingFileDomain domain = IncomingFileDomain::privateDomain);

    // As persistChunks, on the row `file` (with its map) that the caller read in this transaction;
    // `file` follows what is stored.
    static void persistChunks(DatabaseTransaction &transaction, IncomingFilePartial &file, const QString &sender,
                              const std::vector<IncomingFileChunk> &chunks, wendl::Timestamp now,
                              IncomingFileDomain domain = IncomingFileDomain::privateDomain);

    // FormatError "Invalid file chunk" unless `offset` starts a chunk of a `size`-byte file and
    // `length` is that chunk's length.
    static void checkChunk(std::int64_t size, std::int64_t offset, std::int64_t length);

    // ---- row access shared with the receivers ----

    static std::optional<IncomingFileRow> row(DatabaseTransaction &transaction, const QString &fileId)
    {
        return IncomingFileStore::row(transaction, fileId);
    }
    // The stored bytes of the chunk at `offset`, if any.
    static std::optional<QByteArray> storedChunk(DatabaseTransaction &transaction, const QString &fileId,
                                                 std::int64_t offset)
    {
        return IncomingFileStore::storedChunk(transaction, fileId, offset);
    }
    // The row and all chunks of the file.
    static void remove(DatabaseTransaction &transaction, const QString &fileId)
    {
        IncomingFileStore::remove(transaction, fileId);
    }
};

} // namespace wendloper

/*
 * Keeps partly received files in two SQLite tables, the file rows in incoming_files and their
 * pieces in incoming_chunks, joined by the file id. A file starts with create, which clears idle
 * rows, checks capacity and claims a slot before inserting. persistChunks then adds pieces to it,
 * while storedChunk and remove read and drop them. The methods work inside the caller's
 * transaction and neither commit nor roll back. create and persistChunks first refuse an id that
 * another domain holds.
 */
#include "service/incoming_file_records.h"

#include "service/database.h"

#include "files/file_chunk_inventory.h"

#include <algorithm>
#include <map>

namespace wendloper {

// An id without a row passes, so create can use this check before the row exists. The statement is
// reset before the throw, because a cached statement left in mid-read would stay open.
void IncomingFileRecords::requireDomain(DatabaseTransaction &transaction, const QString &fileId,
                                        IncomingFileDomain domain)
{
    SqliteStatement &read = transaction.connection().cached(
        QStringLiteral("SELECT domain FROM incoming_files WHERE id = ?"));
    read.bind(1, fileId);
    const bool other = read.step() && read.int64(0) != std::int64_t(domain);
    read.reset();
    if (other) {
        throw wendl::StateError(QStringLiteral("Incoming file belongs to another local scope"));
    }
}

std::optional<IncomingFileRow> IncomingFileRecords::row(DatabaseTransaction &transaction,
                                                        const QString &fileId)
{
    SqliteStatement &read = transaction.connection().cached(QStringLiteral(
        "SELECT id, sender, size, COALESCE(hash, ''), updated, domain FROM incoming_files WHERE id = ?"));
    read.bind(1, fileId);
    std::optional<IncomingFileRow> found;
    if (read.step()) {
        found = IncomingFileRow{read.text(0),  read.text(1), read.int64(2),
                                read.text(3),  read.text(4),
                                IncomingFileDomain(int(read.int64(5)))};
    }
    read.reset();
    return found;
}

std::optional<QByteArray> IncomingFileRecords::storedChunk(DatabaseTransaction &transaction,
                                                           const QString &fileId, std::int64_t offset)
{
    SqliteStatement &read = transaction.connection().cached(
        QStringLiteral("SELECT bytes FROM incoming_chunks WHERE id = ? AND offset = ?"));
    read.bind(1, fileId).bind(2, offset);
    std::optional<QByteArray> bytes;
    if (read.step()) {
        bytes = read.blob(0);
    }
    read.reset();
    return bytes;
}

void IncomingFileRecords::remove(DatabaseTransaction &transaction, const QString &fileId)
{
    SqliteConnection &connection = transaction.connection();
    SqliteStatement &chunks = connection.cached(QStringLiteral("DELETE FROM incoming_chunks WHERE id = ?"));
    chunks.bind(1, fileId);
    chunks.run();
    SqliteStatement &file = connection.cached(QStringLiteral("DELETE FROM incoming_files WHERE id = ?"));
    file.bind(1, fileId);
    file.run();
}

void IncomingFileRecords::create(DatabaseTransaction &transaction, const QString &fileId,
                                 const QString &sender, std::int64_t size,
                                 const std::optional<QString> &hash, wendl::Timestamp now,
                                 IncomingFileDomain domain)
{
    requireDomain(transaction, fileId, domain);
    SqliteConnection &connection = transaction.connection();

    // Both sides of the comparison are texts of the same form, so text order is time order.
    const QString idleBefore = timeText(now.plusMicros(-kIncomingFileIdleSeconds * 1'000'000));
    // The chunks must go first: the subquery finds them through the idle rows, and once those rows
    // were deleted it would match nothing and leave the chunks behind.
    SqliteStatement &idleChunks = connection.cached(QStringLiteral(
        "DELETE FROM incoming_chunks WHERE id IN (SELECT id FROM incoming_files WHERE updated < ?)"));
    idleChunks.bind(1, idleBefore);
    idleChunks.run();
    SqliteStatement &idleRows = connection.cached(
        QStringLiteral("DELETE FROM incoming_files WHERE updated < ?"));
    idleRows.bind(1, idleBefore);
    idleRows.run();

    // The count runs after the idle rows are gone and covers every domain, while the limit depends
    // on the domain of the new file.
    SqliteStatement &count = connection.cached(QStringLiteral("SELECT COUNT(*) FROM incoming_files"));
    const std::int64_t rows = count.step() ? count.int64(0) : 0;
    count.reset();
    const int limit = domain == IncomingFileDomain::publicDomain ? kIncomingPublicFileRowLimit
                                                                  : kIncomingFileRowLimit;
    if (rows >= limit) {
        throw IncomingFileCapacityReached();
    }

    IncomingFileSlots::ClaimOptions claim;
    claim.replacingDomain = domain;
    if (size <= wendl::kSmallFileLimit) {
        claim.replacingSender = sender;
    }
    IncomingFileSlots::claim(transaction, fileId, now, claim);

    SqliteStatement &insert = connection.cached(QStringLiteral(
        "INSERT INTO incoming_files (id, sender, domain, size, hash, updated) VALUES (?, ?, ?, ?, ?, ?)"));
    insert.bind(1, fileId)
        .bind(2, sender)
        .bind(3, std::int64_t(domain))
        .bind(4, size)
        .bind(5, hash.value_or(QString()))
        .bind(6, timeText(now));
    insert.run();
}

// A set insert that reports no new element gives away a repeated offset. persistChunks relies on
// this: two entries for one unstored offset would both count as new bytes and both be inserted.
std::set<std::int64_t> IncomingFileRecords::validateChunks(const std::vector<IncomingFileChunk> &chunks)
{
    if (chunks.empty() || chunks.size() > std::size_t(kMaxChunksPerBatch)) {
        throw wendl::FormatError(QStringLiteral("Invalid file chunk batch"));
    }
    std::set<std::int64_t> offsets;
    for (const IncomingFileChunk &chunk : chunks) {
        if (!offsets.insert(chunk.offset).second) {
            throw wendl::FormatError(QStringLiteral("Duplicate file chunk offset"));
        }
    }
    return offsets;
}

// Chunks lie on a fixed grid and only the last may be short. If the chunk size were 1000, a file
// of 2500 bytes would take 1000 bytes at 0 and at 1000, and 500 at 2000; an offset of 500 or 3000
// throws. An empty file accepts no chunk, since no offset is below its size.
void IncomingFileRecords::checkChunk(std::int64_t size, std::int64_t offset, std::int64_t length)
{
    if (offset < 0 || offset >= size || offset % wendl::kFileChunkSize != 0 ||
        length != std::min<std::int64_t>(wendl::kFileChunkSize, size - offset)) {
        throw wendl::FormatError(QStringLiteral("Invalid file chunk"));
    }
}

void IncomingFileRecords::persistChunks(DatabaseTransaction &transaction, const QString &fileId,
                                        const QString &sender,
                                        const std::vector<IncomingFileChunk> &chunks,
                                        wendl::Timestamp now, IncomingFileDomain domain)
{
    requireDomain(transaction, fileId, domain);
    validateChunks(chunks);
    std::optional<IncomingFileRow> file = row(transaction, fileId);
    // A row of another sender gets the same error as no row at all.
    if (!file || file->sender != sender) {
        throw wendl::StateError(QStringLiteral("Missing file metadata"));
    }
    for (const IncomingFileChunk &chunk : chunks) {
        checkChunk(file->size, chunk.offset, chunk.bytes.size());
    }

    std::map<std::int64_t, QByteArray> stored;
    std::int64_t newBytes = 0;
    // Sorts the batch into chunks already held and chunks that are new. With 1000-byte chunks at 0
    // and 1000 and the first one stored, newBytes becomes 1000.
    for (const IncomingFileChunk &chunk : chunks) {
        if (std::optional<QByteArray> bytes = storedChunk(transaction, fileId, chunk.offset)) {
            stored.emplace(chunk.offset, std::move(*bytes));
        } else {
            newBytes += chunk.bytes.size();
        }
    }

    IncomingFileSlots::ClaimOptions claim;
    claim.progress = newBytes > 0;
    claim.newBytes = newBytes;
    claim.replacingDomain = domain;
    IncomingFileSlots::claim(transaction, fileId, now, claim);

    // Every stored chunk is compared before anything is written, so a conflict stores nothing of
    // the batch even inside a transaction that goes on.
    for (const IncomingFileChunk &chunk : chunks) {
        auto found = stored.find(chunk.offset);
        if (found != stored.end() && found->second != chunk.bytes) {
            throw wendl::StateError(QStringLiteral("Conflicting file chunk"));
        }
    }
    SqliteConnection &connection = transaction.connection();
    SqliteStatement &insert = connection.cached(
        QStringLiteral("INSERT INTO incoming_chunks (id, offset, bytes) VALUES (?, ?, ?)"));
    for (const IncomingFileChunk &chunk : chunks) {
        // A stored chunk that gets this far has equal bytes, so a repeated send is accepted and
        // writes nothing.
        if (stored.contains(chunk.offset)) {
            continue;
        }
        // The statement is reused for each chunk and needs a reset before it can take new values.
        insert.reset();
        insert.bind(1, fileId).bind(2, chunk.offset).bindBlob(3, chunk.bytes);
        insert.run();
    }
    // Only new bytes renew the row's time. A sender that keeps repeating known chunks does not
    // hold off the idle clean-up in create.
    if (newBytes > 0) {
        SqliteStatement &touch = connection.cached(
            QStringLiteral("UPDATE incoming_files SET updated = ? WHERE id = ? AND sender = ?"));
        touch.bind(1, timeText(now)).bind(2, fileId).bind(3, sender);
        touch.run();
    }
}

} // namespace wendloper

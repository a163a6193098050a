#include "service/storage/incoming_file_records.h"

#include "repository/database.h"

#include "files/file_chunk_inventory.h"

#include <algorithm>
#include <map>

namespace wendloper {

namespace {

[[noreturn]] void anotherScope()
{
    wendl::raise<wendl::StateError>("Incoming file belongs to another local scope");
}

// persistChunks on the row `file` (none when missing); with `partial` (the same row with its
// map), the map is taken from it and kept in it.
void storeChunks(DatabaseTransaction &transaction, const QString &fileId, const IncomingFileRow *file,
                 IncomingFilePartial *partial, const QString &sender, const std::vector<IncomingFileChunk> &chunks,
                 wendl::Timestamp now, IncomingFileDomain domain)
{
    if (file && file->domain != domain) {
        anotherScope();
    }
    IncomingFileRecords::validateChunks(chunks);
    if (!file || file->sender != sender) {
        wendl::raise<wendl::StateError>("Missing file metadata");
    }
    for (const IncomingFileChunk &chunk : chunks) {
        IncomingFileRecords::checkChunk(file->size, chunk.offset, chunk.bytes.size());
    }

    std::map<std::int64_t, QByteArray> stored;
    std::int64_t newBytes = 0;
    for (const IncomingFileChunk &chunk : chunks) {
        if (std::optional<QByteArray> bytes = IncomingFileRecords::storedChunk(transaction, fileId, chunk.offset)) {
            stored.emplace(chunk.offset, std::move(*bytes));
        } else {
            newBytes += chunk.bytes.size();
        }
    }

    IncomingFileSlots::ClaimOptions claim;
    claim.progress = newBytes > 0;
    claim.newBytes = newBytes;
    claim.replacingDomain = domain;
    // A file that holds its slot keeps it without a sweep of every slot record.
    if (!IncomingFileSlots::keepHeld(transaction, fileId, now, claim)) {
        IncomingFileSlots::claim(transaction, fileId, now, claim);
    }

    // Every stored chunk is compared before anything is written, so a conflict stores nothing of
    // the batch even inside a transaction that goes on.
    for (const IncomingFileChunk &chunk : chunks) {
        auto found = stored.find(chunk.offset);
        if (found != stored.end() && found->second != chunk.bytes) {
            wendl::raise<wendl::StateError>("Conflicting file chunk");
        }
    }
    // The row was checked to be the sender's above, in this transaction; new chunks refresh it.
    const QString updated = IncomingFileRecords::timeText(now);
    for (const IncomingFileChunk &chunk : chunks) {
        if (stored.contains(chunk.offset)) {
            continue;
        }
        if (partial) {
            IncomingFileStore::insertChunk(transaction, *partial, chunk.offset, chunk.bytes, updated);
        } else {
            IncomingFileStore::insertChunk(transaction, fileId, chunk.offset, chunk.bytes, updated);
        }
    }
}

} // namespace

void IncomingFileRecords::requireDomain(DatabaseTransaction &transaction, const QString &fileId,
                                        IncomingFileDomain domain)
{
    const std::optional<IncomingFileDomain> stored = IncomingFileStore::domainOf(transaction, fileId);
    if (stored && *stored != domain) {
        anotherScope();
    }
}

void IncomingFileRecords::create(DatabaseTransaction &transaction, const QString &fileId,
                                 const QString &sender, std::int64_t size,
                                 const std::optional<QString> &hash, wendl::Timestamp now,
                                 IncomingFileDomain domain)
{
    requireDomain(transaction, fileId, domain);

    // Both sides of the comparison are texts of the same form, so text order is time order.
    IncomingFileStore::removeIdle(transaction, timeText(now.plusMicros(-kIncomingFileIdleSeconds * 1'000'000)));

    const std::int64_t rows = IncomingFileStore::rowCount(transaction);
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

    IncomingFileStore::insertRow(transaction,
                                 {fileId, sender, size, hash.value_or(QString()), timeText(now), domain});
}

std::set<std::int64_t> IncomingFileRecords::validateChunks(const std::vector<IncomingFileChunk> &chunks)
{
    if (chunks.empty() || chunks.size() > std::size_t(kMaxChunksPerBatch)) {
        wendl::raise<wendl::FormatError>("Invalid file chunk batch");
    }
    std::set<std::int64_t> offsets;
    for (const IncomingFileChunk &chunk : chunks) {
        if (!offsets.insert(chunk.offset).second) {
            wendl::raise<wendl::FormatError>("Duplicate file chunk offset");
        }
    }
    return offsets;
}

void IncomingFileRecords::checkChunk(std::int64_t size, std::int64_t offset, std::int64_t length)
{
    if (offset < 0 || offset >= size || offset % wendl::kFileChunkSize != 0 ||
        length != std::min<std::int64_t>(wendl::kFileChunkSize, size - offset)) {
        wendl::raise<wendl::FormatError>("Invalid file chunk");
    }
}

void IncomingFileRecords::persistChunks(DatabaseTransaction &transaction, const QString &fileId,
                                        const QString &sender,
                                        const std::vector<IncomingFileChunk> &chunks,
                                        wendl::Timestamp now, IncomingFileDomain domain)
{
    // One read of the row serves the domain check and the metadata check, in that order.
    const std::optional<IncomingFileRow> file = row(transaction, fileId);
    storeChunks(transaction, fileId, file ? &*file : nullptr, nullptr, sender, chunks, now, domain);
}

void IncomingFileRecords::persistChunks(DatabaseTransaction &transaction, IncomingFilePartial &file,
                                        const QString &sender, const std::vector<IncomingFileChunk> &chunks,
                                        wendl::Timestamp now, IncomingFileDomain domain)
{
    storeChunks(transaction, file.row.id, &file.row, &file, sender, chunks, now, domain);
}

} // namespace wendloper

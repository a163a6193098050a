// Private incoming files: bindings, chunks, inventories, completion, cancellation and stop records.

#include "service/storage/database_service.h"

#include "repository/incoming_file_store.h"
#include "service/storage/incoming_file_records.h"

#include "core/bytes.h"
#include "files/file_transfer_layout.h"

namespace wendloper {

namespace {

// Keeps the records of files received in private chats: a row per file with its sender, size and
// hash, the chunks that have arrived, and stop records for cancelled files. beginIncomingFile or
// incomingFileInventory creates the row, the persist calls add chunks to it, and
// completeIncomingFile or cancelIncomingFile ends the transfer. Checks and writes share one
// transaction, so an error raised halfway leaves nothing of that call behind. The three calls that
// may change a message row (begin, complete, cancel) also go through withMessageMutation.
constexpr IncomingFileDomain kPrivate = IncomingFileDomain::privateDomain;
// 86,400,000 ms is 24 hours. Writing and reading stops both subtract it from the caller's `now`,
// so they agree on which stops are too old.
constexpr std::int64_t kStopLifetimeMillis = 86'400'000;
// One more than the chunks of the largest small file, so a corrupt table fails in fromOffsets.
constexpr std::int64_t kInventoryReadLimit = 5'463;

// The row of `fileId` when it belongs to `sender`.
std::optional<IncomingFileRow> senderRow(DatabaseTransaction &transaction, const QString &fileId,
                                         const QString &sender)
{
    // A missing row and another sender's row both come back as nullopt, so callers raise the same
    // error for either case.
    std::optional<IncomingFileRow> row = IncomingFileStore::row(transaction, fileId);
    if (row && row->sender != sender) {
        return std::nullopt;
    }
    return row;
}

std::vector<qint64> allChunkOffsets(std::int64_t size)
{
    std::vector<qint64> offsets;
    // A last partial chunk still gets an offset: two full chunks plus one byte give three offsets,
    // while a size of 0 gives none.
    for (qint64 offset = 0; offset < size; offset += wendl::kFileChunkSize) {
        offsets.push_back(offset);
    }
    return offsets;
}

} // namespace

// Can be repeated for the same file: a call that agrees with the stored row changes nothing but a
// hash that was still unknown, and a call that disagrees on sender, size or hash raises.
QCoro::Task<> DatabaseService::beginIncomingFile(QString fileId, QString sender, std::int64_t size,
                                                 std::optional<QString> hash)
{
    if (size < 0 || size > wendl::kDiskTransferMaxSize) {
        wendl::raise<wendl::ArgumentError>("Invalid attachment size");
    }
    if (hash && !wendl::isLowerHex(*hash, 64)) {
        wendl::raise<wendl::FormatError>("Invalid attachment digest");
    }
    // The lambda captures the parameters by reference. They live in this coroutine's frame, which
    // lasts until the co_await below has finished.
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        // A hash is accepted only if the received message already exists and agrees on sender and
        // size. Without a hash, the file can be bound before its message is known.
        if (hash) {
            std::optional<IncomingFileMessage> message = IncomingFileStore::fileMessage(tx, fileId);
            if (!message || message->sent || message->from != sender || message->fileSize != size ||
                (!message->fileHash.isEmpty() && message->fileHash != *hash)) {
                wendl::raise<wendl::StateError>("Conflicting attachment digest");
            }
            IncomingFileStore::setMessageFileHash(tx, fileId, *hash);
        }
        if (std::optional<IncomingFileRow> row = IncomingFileStore::row(tx, fileId)) {
            // An empty stored hash conflicts with nothing; once one is stored, a different hash
            // raises.
            if (row->sender != sender || row->size != size || (hash && !row->hash.isEmpty() && row->hash != *hash)) {
                wendl::raise<wendl::StateError>("Conflicting file metadata");
            }
            if (hash && row->hash.isEmpty()) {
                IncomingFileStore::setHash(tx, fileId, *hash);
            }
            // Repeating the call for a small file claims its slot again; a file above the limit
            // claims none here.
            if (size <= wendl::kSmallFileLimit) {
                IncomingFileSlots::claim(tx, fileId, incomingFileNow());
            }
            return;
        }
        IncomingFileRecords::create(tx, fileId, sender, size, hash, incomingFileNow(), kPrivate);
    };
    auto pending = withMessageMutation([&]() { return connection_->transaction(DatabaseFailure::unwrapped(), body); });
    co_await std::move(pending);
}

// The row must already exist, since this call never creates one. A missing row, a different sender
// and a file above the small limit all end in the same error.
QCoro::Task<std::set<QString>> DatabaseService::reserveIncomingFileSlot(QString fileId, QString sender)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row || row->size > wendl::kSmallFileLimit) {
            wendl::raise<wendl::StateError>("Small attachment binding unavailable");
        }
        return IncomingFileSlots::claim(tx, fileId, incomingFileNow());
    };
    co_return co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

// Handles two kinds of write. One that carries a hash only records the hash and returns, ignoring
// any bytes that came with it; one without a hash must have both bytes and an offset.
QCoro::Task<> DatabaseService::persistIncomingChunk(QString fileId, QString sender, IncomingChunkWrite chunk)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row) {
            wendl::raise<wendl::StateError>("Missing file metadata");
        }
        const wendl::Timestamp now = incomingFileNow();
        if (chunk.hash) {
            if (!wendl::isLowerHex(*chunk.hash, 64) || (!row->hash.isEmpty() && row->hash != *chunk.hash)) {
                wendl::raise<wendl::StateError>("Conflicting file hash");
            }
            IncomingFileStore::setHash(tx, fileId, *chunk.hash);
            return;
        }
        if (!chunk.bytes || !chunk.offset) {
            wendl::raise<wendl::FormatError>("Invalid file chunk");
        }
        IncomingFileRecords::checkChunk(row->size, *chunk.offset, chunk.bytes->size());
        // A chunk that arrives twice with equal bytes returns before the claim, so a resend does
        // not count as progress or new bytes. Different bytes at a stored offset raise, and the
        // first version stays.
        if (std::optional<QByteArray> stored = IncomingFileStore::storedChunk(tx, fileId, *chunk.offset)) {
            if (*stored != *chunk.bytes) {
                wendl::raise<wendl::StateError>("Conflicting file chunk");
            }
            return;
        }
        // The claim comes before the insert and counts only this chunk: 6,144 bytes at a new
        // offset ask for newBytes of 6,144, however much is already stored.
        IncomingFileSlots::ClaimOptions claim;
        claim.progress = true;
        claim.newBytes = chunk.bytes->size();
        IncomingFileSlots::claim(tx, fileId, now, claim);
        IncomingFileStore::insertChunk(tx, fileId, *chunk.offset, *chunk.bytes, IncomingFileRecords::timeText(now));
    };
    co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

QCoro::Task<> DatabaseService::persistIncomingChunks(QString fileId, QString sender,
                                                     std::vector<IncomingFileChunk> chunks)
{
    // The batch is validated before the transaction opens. All its chunks are then written in one
    // transaction with one time, so a failure partway keeps none of them.
    IncomingFileRecords::validateChunks(chunks);
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::persistChunks(tx, fileId, sender, chunks, incomingFileNow(), kPrivate);
    };
    co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

// Checks the domain but takes no sender, so a caller that cares who sent the file must compare
// that itself.
QCoro::Task<std::vector<IncomingChunkRow>> DatabaseService::incomingChunks(QString fileId)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        return IncomingFileStore::chunks(tx, fileId, kPrivate);
    };
    co_return co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

QCoro::Task<std::optional<IncomingFileRow>> DatabaseService::incomingFile(QString fileId)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        return IncomingFileStore::row(tx, fileId);
    };
    co_return co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

QCoro::Task<std::vector<IncomingFileRow>> DatabaseService::incomingFilesOf(QString sender, std::int64_t minSize)
{
    auto body = [&](DatabaseTransaction &tx) { return IncomingFileStore::rowsOf(tx, sender, kPrivate, minSize); };
    co_return co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

// Tells which chunks of the file are held so a transfer can resume. The message is matched first
// and then decides the answer: cancelled gives a stopped inventory, a file path gives every
// offset, and otherwise the stored chunks are listed.
QCoro::Task<wendl::FileChunkInventory> DatabaseService::incomingFileInventory(QString fileId, QString sender,
                                                                              QString recipient,
                                                                              std::int64_t size, QString hash)
{
    // Checks the size and hash as any 6144-byte inventory would.
    wendl::FileChunkInventory::fromOffsets(hash, {}, size);
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileMessage> message = IncomingFileStore::fileMessage(tx, fileId);
        if (!message) {
            wendl::raise<wendl::StateError>("Missing attachment metadata");
        }
        if (!message->isReceivedFileFrom(sender) || message->to != recipient ||
            !message->conversationId.isEmpty() || message->fileSize != size || message->fileHash != hash) {
            wendl::raise<wendl::StateError>("Conflicting attachment inventory");
        }
        // Tested before the path, so a cancelled message reports stopped even if it has a file
        // path.
        if (message->status == QLatin1String("cancelled")) {
            return wendl::FileChunkInventory::fromOffsets(hash, {}, size, {.stopped = true});
        }
        // Once the message has a path, the offsets are computed from the size alone and the chunk
        // table is not read.
        if (!message->filePath.isEmpty()) {
            return wendl::FileChunkInventory::fromOffsets(hash, allChunkOffsets(size), size);
        }
        std::optional<IncomingFileRow> row = IncomingFileStore::row(tx, fileId);
        // A missing row is created from the checked message data. An existing one must match the
        // hash exactly, so unlike in beginIncomingFile a row whose hash is still empty is refused.
        if (!row) {
            IncomingFileRecords::create(tx, fileId, sender, size, hash, incomingFileNow(), kPrivate);
        } else if (row->sender != sender || row->size != size || row->hash != hash) {
            wendl::raise<wendl::StateError>("Attachment resume binding unavailable");
        }
        const std::vector<std::int64_t> stored = IncomingFileStore::chunkOffsets(tx, fileId, kInventoryReadLimit);
        wendl::FileChunkInventory inventory =
            wendl::FileChunkInventory::fromOffsets(hash, std::vector<qint64>(stored.begin(), stored.end()), size);
        // An incomplete file needs a slot and room for at least one more byte.
        IncomingFileSlots::ClaimOptions claim;
        claim.newBytes = inventory.complete() ? 0 : 1;
        // If this claim raises, the transaction also undoes a row created above.
        IncomingFileSlots::claim(tx, fileId, incomingFileNow(), claim);
        return inventory;
    };
    co_return co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

QCoro::Task<> DatabaseService::discardIncomingChunks(QString fileId, QString sender, QString hash)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row || row->hash != hash) {
            wendl::raise<wendl::StateError>("Attachment reset binding unavailable");
        }
        // Only the chunks go. The row keeps its sender, size and hash, so the transfer can start
        // again under the same binding.
        IncomingFileStore::removeChunks(tx, fileId);
    };
    co_await connection_->transaction(DatabaseFailure::unwrapped(), body);
}

QCoro::Task<> DatabaseService::completeIncomingFile(QString fileId, QString path)
{
    const QString now = nowLocal();
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        // Read before removeDelivered runs, because the hash is still needed for the message. A
        // missing row is accepted and passes an empty hash.
        std::optional<IncomingFileRow> row = IncomingFileStore::row(tx, fileId);
        // A binding without a hash keeps the hash the message already knows.
        if (IncomingFileStore::deliverMessage(tx, fileId, path, row ? row->hash : QString(), now) != 1) {
            wendl::raise<wendl::StateError>("Missing file message");
        }
        IncomingFileStore::removeDelivered(tx, fileId);
    };
    auto pending = withMessageMutation([&]() { return connection_->transaction(DatabaseFailure::unwrapped(), body); });
    co_await std::move(pending);
}

// Records a stop even when no message exists yet, so a stop that comes ahead of its message is
// remembered. A file that is already saved or delivered is left alone and gets no stop.
QCoro::Task<> DatabaseService::cancelIncomingFile(QString fileId, QString sender, wendl::Timestamp now)
{
    auto body = [&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileMessage> message = IncomingFileStore::fileMessage(tx, fileId);
        if (message && !message->isReceivedFileFrom(sender)) {
            wendl::raise<wendl::StateError>("Invalid incoming file stop");
        }
        if (message && (!message->filePath.isEmpty() || message->isDelivered)) {
            return;
        }
        const std::int64_t nowMillis = now.millis();
        // With `now` at 100,000,000 ms the cutoff is 13,600,000.
        IncomingFileStore::expireStops(tx, nowMillis - kStopLifetimeMillis);
        // Trimming to one below each limit leaves room for the stop written next. A stop that
        // already exists for this sender and file needs no extra room.
        if (!IncomingFileStore::hasStop(tx, sender, fileId)) {
            IncomingFileStore::trimStops(tx, sender, kIncomingFileStopsPerSender - 1, kIncomingFileStopsInAll - 1);
        }
        IncomingFileStore::writeStop(tx, sender, fileId, nowMillis);
        // The file row is removed only when a message was really cancelled; without a message it
        // stays.
        if (message && IncomingFileStore::cancelMessage(tx, fileId) > 0) {
            IncomingFileStore::remove(tx, fileId);
        }
    };
    auto pending = withMessageMutation([&]() { return connection_->transaction(DatabaseFailure::unwrapped(), body); });
    co_await std::move(pending);
}

QCoro::Task<bool> DatabaseService::wasIncomingFileStopped(QString fileId, QString sender, wendl::Timestamp now)
{
    // A single read, so it runs on the connection without a transaction. The cutoff is applied
    // here too, because old stops are deleted only when a later cancel runs.
    auto read = [&](SqliteConnection &c) {
        return IncomingFileStore::wasStopped(c, sender, fileId, now.millis() - kStopLifetimeMillis);
    };
    co_return co_await connection_->run(DatabaseFailure::unwrapped(), read);
}

} // namespace wendloper

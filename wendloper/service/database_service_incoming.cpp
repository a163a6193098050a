// Private incoming files: bindings, chunks, inventories, completion, cancellation and stop records.

#include "service/database_service.h"

#include "service/feature_store.h"
#include "service/incoming_file_records.h"

#include "core/bytes.h"
#include "files/file_transfer_layout.h"

namespace wendloper {

namespace {

// Keeps the pieces of a private file in the database while it arrives, then hands the finished
// path to its message row. A file row binds an id to a sender, a size and perhaps a hash; chunk
// writes, resets and resumes are checked against that binding before they touch the chunk table.
// Completion updates the message first and drops the file row afterwards. Cancellation leaves a
// stop record that works even when no message exists yet, and a separate lookup asks for it by
// sender and id. The changes of one operation share one transaction.
constexpr IncomingFileDomain kPrivate = IncomingFileDomain::privateDomain;
// This is 24 hours. With now at 100,000,000 the cutoff is 13,600,000: cancelIncomingFile deletes
// records below it and wasIncomingFileStopped accepts records at or above it, so one exactly at
// the cutoff still counts. Both places must keep the same boundary.
constexpr std::int64_t kStopLifetimeMillis = 86'400'000;
// One more than the chunks of the largest small file, so a corrupt table fails in fromOffsets.
constexpr std::int64_t kInventoryReadLimit = 5'463;

// The columns of a message row that the incoming-file operations look at.
struct FileMessage {
    // The fields are filled by position in readFileMessage, so their order must stay that of the
    // selected columns.
    bool sent = false;
    QString from;
    QString to;
    // Empty for a private message, because the query turns NULL into an empty string.
    QString conversationId;
    QString messageType;
    // Stays optional so that an unknown size differs from zero. Comparing an unset size with a
    // number gives unequal, so a message without a size conflicts with any size a caller brings.
    std::optional<std::int64_t> fileSize;
    QString fileHash;
    QString filePath;
    QString status;
    bool isDelivered = false;

    // The sent flag is tested as well as the sender, so a file this device sent never passes, even
    // if its sender id equals the one asked for.
    bool isReceivedFileFrom(const QString &sender) const
    {
        return !sent && from == sender && messageType == QLatin1String("file");
    }
};

// Returns nothing when no message has the id. NULL text becomes empty, which lets callers test for
// a missing path, hash or conversation with isEmpty alone.
std::optional<FileMessage> readFileMessage(DatabaseTransaction &transaction, const QString &uniqueId)
{
    SqliteStatement &read = transaction.connection().cached(QStringLiteral(
        "SELECT sent, fromDeviceId, toDeviceId, COALESCE(conversationId, ''), COALESCE(messageType, ''), "
        "fileSize, COALESCE(fileHash, ''), COALESCE(filePath, ''), COALESCE(status, ''), "
        "COALESCE(isDelivered, 0) FROM messages WHERE uniqueId = ? LIMIT 1"));
    read.bind(1, uniqueId);
    std::optional<FileMessage> message;
    if (read.step()) {
        message = FileMessage{read.int64(0) != 0,
                              read.text(1),
                              read.text(2),
                              read.text(3),
                              read.text(4),
                              read.isNull(5) ? std::nullopt : std::optional<std::int64_t>(read.int64(5)),
                              read.text(6),
                              read.text(7),
                              read.text(8),
                              read.int64(9) == 1};
    }
    // The cached statement outlives this function, so it is reset here; left on its row it would
    // keep the read open on the connection.
    read.reset();
    return message;
}

// The row of `fileId` when it belongs to `sender`.
std::optional<IncomingFileRow> senderRow(DatabaseTransaction &transaction, const QString &fileId,
                                         const QString &sender)
{
    std::optional<IncomingFileRow> row = IncomingFileRecords::row(transaction, fileId);
    // Another sender's row is reported like a missing one, so callers raise the same error in both
    // cases.
    if (row && row->sender != sender) {
        return std::nullopt;
    }
    return row;
}

// Overwrites whatever hash is stored. Callers must first have checked that the old one is empty or
// equal.
void setRowHash(DatabaseTransaction &transaction, const QString &fileId, const QString &hash)
{
    SqliteStatement &update =
        transaction.connection().cached(QStringLiteral("UPDATE incoming_files SET hash = ? WHERE id = ?"));
    update.bind(1, hash).bind(2, fileId);
    update.run();
}

// Called only after a new chunk was stored, so a repeated chunk does not reach this update.
void touchRow(DatabaseTransaction &transaction, const QString &fileId, wendl::Timestamp now)
{
    SqliteStatement &update =
        transaction.connection().cached(QStringLiteral("UPDATE incoming_files SET updated = ? WHERE id = ?"));
    update.bind(1, IncomingFileRecords::timeText(now)).bind(2, fileId);
    update.run();
}

// With a chunk size of 6144, a file of 13,000 bytes gives 0, 6144 and 12288; the last chunk is the
// short one. A size of zero gives an empty list.
std::vector<qint64> allChunkOffsets(std::int64_t size)
{
    std::vector<qint64> offsets;
    for (qint64 offset = 0; offset < size; offset += wendl::kFileChunkSize) {
        offsets.push_back(offset);
    }
    return offsets;
}

// Deletes the oldest stop records matching `where` until at most `keep` remain.
void trimStops(SqliteConnection &connection, const QString &where, const std::vector<SqliteValue> &values,
               int keep)
{
    // Prepared afresh rather than cached, because the SQL text changes with the condition passed
    // in.
    SqliteStatement count =
        connection.prepare(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE ") + where);
    for (std::size_t index = 0; index < values.size(); ++index) {
        count.bind(int(index) + 1, values[index]);
    }
    const std::int64_t held = count.step() ? count.int64(0) : 0;
    if (held <= keep) {
        return;
    }
    // If 12 records match and 9 may stay, the 3 with the lowest update time go. The id breaks
    // ties, so the choice does not depend on row order.
    SqliteStatement remove = connection.prepare(
        QStringLiteral("DELETE FROM feature_records WHERE rowid IN (SELECT rowid FROM feature_records WHERE ") +
        where + QStringLiteral(" ORDER BY updated ASC, id ASC LIMIT ?)"));
    for (std::size_t index = 0; index < values.size(); ++index) {
        remove.bind(int(index) + 1, values[index]);
    }
    // The limit is the last placeholder, after those of the condition: with one condition value it
    // is number 2, with none it is number 1.
    remove.bind(int(values.size()) + 1, held - keep);
    remove.run();
}

// Every stop namespace begins with the prefix; ';' is the character after ':'.
const QString kAllStops = QStringLiteral("namespace >= 'private_file_stops:' AND namespace < 'private_file_stops;'");

} // namespace

// Creates the binding for a file, or confirms one that exists. Repeating the call with the same
// values is accepted, and a call that brings the hash later fills it in. A different sender, size
// or hash throws and keeps the first binding.
QCoro::Task<> DatabaseService::beginIncomingFile(QString fileId, QString sender, std::int64_t size,
                                                 std::optional<QString> hash)
{
    // Size and digest are checked before the database is opened. A size of zero is allowed.
    if (size < 0 || size > wendl::kDiskTransferMaxSize) {
        throw wendl::ArgumentError(QStringLiteral("Invalid attachment size"));
    }
    if (hash && !wendl::isLowerHex(*hash, 64)) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment digest"));
    }
    co_await withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> db = co_await database();
        auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
            IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
            if (hash) {
                // Only a call with a hash needs the message row to exist already. It must be a
                // received message from this sender with exactly this size, and its own hash must
                // be empty or equal before the new one is written to it.
                std::optional<FileMessage> message = readFileMessage(tx, fileId);
                if (!message || message->sent || message->from != sender || message->fileSize != size ||
                    (!message->fileHash.isEmpty() && message->fileHash != *hash)) {
                    throw wendl::StateError(QStringLiteral("Conflicting attachment digest"));
                }
                SqliteStatement &record = tx.connection().cached(
                    QStringLiteral("UPDATE messages SET fileHash = ? WHERE uniqueId = ?"));
                record.bind(1, *hash).bind(2, fileId);
                record.run();
            }
            // From here on the row exists, so nothing is created. The hash conflicts only when
            // both sides have one.
            if (std::optional<IncomingFileRow> row = IncomingFileRecords::row(tx, fileId)) {
                if (row->sender != sender || row->size != size ||
                    (hash && !row->hash.isEmpty() && row->hash != *hash)) {
                    throw wendl::StateError(QStringLiteral("Conflicting file metadata"));
                }
                if (hash && row->hash.isEmpty()) {
                    setRowHash(tx, fileId, *hash);
                }
                // A larger file skips this claim and returns with its row unchanged, apart from a
                // hash just filled in.
                if (size <= wendl::kSmallFileLimit) {
                    IncomingFileSlots::claim(tx, fileId, incomingFileNow());
                }
                co_return;
            }
            IncomingFileRecords::create(tx, fileId, sender, size, hash, incomingFileNow(), kPrivate);
        };
        co_await db->transaction(body);
    });
}

// Needs the row that beginIncomingFile creates. A missing row, another sender's row and a file
// above the small-file limit all give the same error. The set of ids returned by the claim is
// passed on unchanged.
QCoro::Task<std::set<QString>> DatabaseService::reserveIncomingFileSlot(QString fileId, QString sender)
{
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<std::set<QString>> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row || row->size > wendl::kSmallFileLimit) {
            throw wendl::StateError(QStringLiteral("Small attachment binding unavailable"));
        }
        co_return IncomingFileSlots::claim(tx, fileId, incomingFileNow());
    };
    co_return co_await db->transaction(body);
}

// Handles two kinds of write: a piece of data with its offset, or the hash of the whole file. When
// a hash is present, the bytes and offset are not looked at.
QCoro::Task<> DatabaseService::persistIncomingChunk(QString fileId, QString sender, IncomingChunkWrite chunk)
{
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row) {
            throw wendl::StateError(QStringLiteral("Missing file metadata"));
        }
        const wendl::Timestamp now = incomingFileNow();
        bool inserted = false;
        if (!chunk.hash) {
            if (!chunk.bytes || !chunk.offset) {
                throw wendl::FormatError(QStringLiteral("Invalid file chunk"));
            }
            // The range is checked against the size stored in the binding, since the write itself
            // carries no file size.
            IncomingFileRecords::checkChunk(row->size, *chunk.offset, chunk.bytes->size());
            // A chunk sent twice is accepted when its bytes match and writes nothing. Different
            // bytes at the same offset throw, so stored data is never replaced.
            if (std::optional<QByteArray> stored = IncomingFileRecords::storedChunk(tx, fileId, *chunk.offset)) {
                if (*stored != *chunk.bytes) {
                    throw wendl::StateError(QStringLiteral("Conflicting file chunk"));
                }
            } else {
                // The claim is made before the insert and names the bytes about to be added, so a
                // claim that throws stops the chunk from being stored.
                IncomingFileSlots::ClaimOptions claim;
                claim.progress = true;
                claim.newBytes = chunk.bytes->size();
                IncomingFileSlots::claim(tx, fileId, now, claim);
                SqliteStatement &insert = tx.connection().cached(
                    QStringLiteral("INSERT INTO incoming_chunks (id, offset, bytes) VALUES (?, ?, ?)"));
                insert.bind(1, fileId).bind(2, *chunk.offset).bindBlob(3, *chunk.bytes);
                insert.run();
                inserted = true;
            }
        } else if (!wendl::isLowerHex(*chunk.hash, 64) || (!row->hash.isEmpty() && row->hash != *chunk.hash)) {
            // Reached for a malformed hash and for one that differs from the stored hash. An equal
            // hash passes and is simply written again below.
            throw wendl::StateError(QStringLiteral("Conflicting file hash"));
        }
        if (inserted) {
            touchRow(tx, fileId, now);
        }
        if (chunk.hash) {
            setRowHash(tx, fileId, *chunk.hash);
        }
        co_return;
    };
    co_await db->transaction(body);
}

// The list is validated before the database is opened. The sender and domain go to persistChunks
// along with the chunks, and the whole batch shares one transaction and one time.
QCoro::Task<> DatabaseService::persistIncomingChunks(QString fileId, QString sender,
                                                     std::vector<IncomingFileChunk> chunks)
{
    IncomingFileRecords::validateChunks(chunks);
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
        IncomingFileRecords::persistChunks(tx, fileId, sender, chunks, incomingFileNow(), kPrivate);
        co_return;
    };
    co_await db->transaction(body);
}

// Loads every stored chunk with its bytes into memory, in file order, so joining them in sequence
// rebuilds the stored data. The join leaves out chunks without a private file row, and gaps
// between offsets are not reported.
QCoro::Task<std::vector<IncomingChunkRow>> DatabaseService::incomingChunks(QString fileId)
{
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<std::vector<IncomingChunkRow>> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        SqliteStatement read = tx.connection().prepare(QStringLiteral(
            "SELECT c.id, c.offset, c.bytes FROM incoming_chunks c JOIN incoming_files f ON f.id = c.id "
            "WHERE c.id = ? AND f.domain = ? ORDER BY c.offset ASC"));
        read.bind(1, fileId).bind(2, std::int64_t(kPrivate));
        std::vector<IncomingChunkRow> chunks;
        while (read.step()) {
            chunks.push_back({read.text(0), read.int64(1), read.blob(2)});
        }
        co_return chunks;
    };
    co_return co_await db->transaction(body);
}

// The row is returned whoever its sender is, so a caller that cares must compare the sender
// itself.
QCoro::Task<std::optional<IncomingFileRow>> DatabaseService::incomingFile(QString fileId)
{
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<std::optional<IncomingFileRow>> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        co_return IncomingFileRecords::row(tx, fileId);
    };
    co_return co_await db->transaction(body);
}

// Tells which chunks are already held so that a transfer can resume. It is more than a read: it
// may create the file row and claim a slot. The message must match in sender, recipient, size and
// hash and must belong to no conversation.
QCoro::Task<wendl::FileChunkInventory> DatabaseService::incomingFileInventory(QString fileId, QString sender,
                                                                              QString recipient,
                                                                              std::int64_t size, QString hash)
{
    // Checks the size and hash as any 6144-byte inventory would.
    wendl::FileChunkInventory::fromOffsets(hash, {}, size);
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<wendl::FileChunkInventory> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<FileMessage> message = readFileMessage(tx, fileId);
        if (!message) {
            throw wendl::StateError(QStringLiteral("Missing attachment metadata"));
        }
        if (!message->isReceivedFileFrom(sender) || message->to != recipient ||
            !message->conversationId.isEmpty() || message->fileSize != size || message->fileHash != hash) {
            throw wendl::StateError(QStringLiteral("Conflicting attachment inventory"));
        }
        // Tested before the path, so a cancelled message reports stopped with no offsets, and
        // neither a row nor a slot is taken for it.
        if (message->status == QLatin1String("cancelled")) {
            co_return wendl::FileChunkInventory::fromOffsets(hash, {}, size, {.stopped = true});
        }
        // A message with a path already has its whole file, and completion removed the file row.
        // Reporting every offset makes the inventory full without reading any chunk.
        if (!message->filePath.isEmpty()) {
            co_return wendl::FileChunkInventory::fromOffsets(hash, allChunkOffsets(size), size);
        }
        std::optional<IncomingFileRow> row = IncomingFileRecords::row(tx, fileId);
        if (!row) {
            IncomingFileRecords::create(tx, fileId, sender, size, hash, incomingFileNow(), kPrivate);
        } else if (row->sender != sender || row->size != size || row->hash != hash) {
            // The hash must match exactly here, so a row whose hash is still empty is refused too.
            // Calling beginIncomingFile with the hash fills it in.
            throw wendl::StateError(QStringLiteral("Attachment resume binding unavailable"));
        }
        SqliteStatement read = tx.connection().prepare(
            QStringLiteral("SELECT offset FROM incoming_chunks WHERE id = ? LIMIT ?"));
        read.bind(1, fileId).bind(2, kInventoryReadLimit);
        std::vector<qint64> offsets;
        while (read.step()) {
            offsets.push_back(read.int64(0));
        }
        wendl::FileChunkInventory inventory = wendl::FileChunkInventory::fromOffsets(hash, offsets, size);
        // An incomplete file needs a slot and room for at least one more byte.
        IncomingFileSlots::ClaimOptions claim;
        claim.newBytes = inventory.complete() ? 0 : 1;
        IncomingFileSlots::claim(tx, fileId, incomingFileNow(), claim);
        co_return inventory;
    };
    co_return co_await db->transaction(body);
}

// Deletes the chunks but keeps the file row, so the transfer can start again from offset 0 under
// the same sender, size and hash.
QCoro::Task<> DatabaseService::discardIncomingChunks(QString fileId, QString sender, QString hash)
{
    std::shared_ptr<Database> db = co_await database();
    auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
        IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
        std::optional<IncomingFileRow> row = senderRow(tx, fileId, sender);
        if (!row || row->hash != hash) {
            throw wendl::StateError(QStringLiteral("Attachment reset binding unavailable"));
        }
        SqliteStatement &remove = tx.connection().cached(QStringLiteral("DELETE FROM incoming_chunks WHERE id = ?"));
        remove.bind(1, fileId);
        remove.run();
        co_return;
    };
    co_await db->transaction(body);
}

// Marks the message delivered with its final path and then drops the transfer state. A missing
// file row is no error: the hash is then empty and the message keeps its own.
QCoro::Task<> DatabaseService::completeIncomingFile(QString fileId, QString path)
{
    co_await withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> db = co_await database();
        const QString now = nowLocal();
        auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
            IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
            std::optional<IncomingFileRow> row = IncomingFileRecords::row(tx, fileId);
            const QString hash = row ? row->hash : QString();
            // A binding without a hash keeps the hash the message already knows.
            SqliteStatement deliver = tx.connection().prepare(QStringLiteral(
                "UPDATE messages SET filePath = ?1, fileHash = CASE WHEN ?2 = '' THEN fileHash ELSE ?2 END, "
                "status = 'delivered', isDelivered = 1, updatedAt = ?3 "
                "WHERE uniqueId = ?4 AND COALESCE(status, '') != 'cancelled'"));
            deliver.bind(1, path).bind(2, hash).bind(3, now).bind(4, fileId);
            deliver.run();
            // Zero changed rows means that the message is missing or was cancelled. The count has
            // to be read before any other statement changes it, and the throw comes before the
            // removal below.
            if (tx.connection().changes() != 1) {
                throw wendl::StateError(QStringLiteral("Missing file message"));
            }
            IncomingFileRecords::remove(tx, fileId);
            co_return;
        };
        co_await db->transaction(body);
    });
}

// Records that the sender stopped this file and cancels the message if there is one. With no
// message yet, the stop record alone is written, so a file announced later can still be recognised
// as stopped.
QCoro::Task<> DatabaseService::cancelIncomingFile(QString fileId, QString sender, wendl::Timestamp now)
{
    co_await withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> db = co_await database();
        auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
            IncomingFileRecords::requireDomain(tx, fileId, kPrivate);
            std::optional<FileMessage> message = readFileMessage(tx, fileId);
            if (message && !message->isReceivedFileFrom(sender)) {
                throw wendl::StateError(QStringLiteral("Invalid incoming file stop"));
            }
            // A file that has already arrived wins over a late stop: nothing is recorded and the
            // message stays as it is.
            if (message && (!message->filePath.isEmpty() || message->isDelivered)) {
                co_return;
            }
            SqliteConnection &c = tx.connection();
            const std::int64_t nowMillis = now.millis();
            // Clears expired records of all senders first, so they do not count towards the limits
            // below.
            SqliteStatement expire = c.prepare(
                QStringLiteral("DELETE FROM feature_records WHERE ") + kAllStops + QStringLiteral(" AND updated < ?"));
            expire.bind(1, nowMillis - kStopLifetimeMillis);
            expire.run();

            const QString nameSpace = kIncomingFileStopPrefix + sender;
            SqliteStatement existing =
                c.prepare(QStringLiteral("SELECT 1 FROM feature_records WHERE namespace = ? AND id = ?"));
            existing.bind(1, nameSpace).bind(2, fileId);
            // Trimming is needed only for a new record, since repeating a stop adds none. Each
            // limit is lowered by one to leave room: with a limit of 10, at most 9 stay and the
            // new one is the tenth.
            if (!existing.step()) {
                trimStops(c, QStringLiteral("namespace = ?"), {nameSpace}, kIncomingFileStopsPerSender - 1);
                trimStops(c, kAllStops, {}, kIncomingFileStopsInAll - 1);
            }
            FeatureStore::Records record;
            record.insert_or_assign(fileId, QStringLiteral("{}"));
            FeatureStore::write(tx, nameSpace, record, {}, nowMillis);

            if (message) {
                SqliteStatement cancel = c.prepare(QStringLiteral(
                    "UPDATE messages SET status = 'cancelled' WHERE uniqueId = ? "
                    "AND COALESCE(filePath, '') = '' AND COALESCE(isDelivered, 0) = 0"));
                cancel.bind(1, fileId);
                cancel.run();
                // The file row goes only when the message really changed to cancelled. If the
                // update matched nothing, the row and its chunks stay.
                if (c.changes() > 0) {
                    IncomingFileRecords::remove(tx, fileId);
                }
            }
            co_return;
        };
        co_await db->transaction(body);
    });
}

// Checks the age itself, because expired records are deleted only when another cancellation runs
// and may still be in the table.
QCoro::Task<bool> DatabaseService::wasIncomingFileStopped(QString fileId, QString sender, wendl::Timestamp now)
{
    std::shared_ptr<Database> db = co_await database();
    const QString nameSpace = kIncomingFileStopPrefix + sender;
    co_return co_await db->run([&](SqliteConnection &c) {
        SqliteStatement &read = c.cached(QStringLiteral(
            "SELECT 1 FROM feature_records WHERE namespace = ? AND id = ? AND updated >= ?"));
        read.bind(1, nameSpace).bind(2, fileId).bind(3, now.millis() - kStopLifetimeMillis);
        const bool stopped = read.step();
        read.reset();
        return stopped;
    });
}

} // namespace wendloper

/*
 * Keeps public voice clips in the local database from the first announced row, through blocks that
 * arrive piece by piece, to one assembled and hash-checked clip that can be read, served by block
 * and played automatically once. A clip starts as a row in area_voice_cache without bytes; its
 * blocks gather in the incoming file tables under the binding's partial id until complete() joins
 * them into the row and drops the partial copy. The user's own clip skips that path, as
 * admitSource() stores it whole beside its signed announcement. Operations on one clip run through
 * guarded(), which ties them to the account, the post's deadline and the generation of the public
 * history. Erasing the history leaves markers that stop the same posts from being admitted again
 * before their deadlines.
 */
#include "service/area/area_voice_store.h"

#include "repository/database.h"
#include "service/storage/database_service.h"
#include "service/storage/incoming_file_records.h"
#include "service/storage/incoming_file_slots.h"

#include "core/errors.h"
#include "core/json.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/mesh_wire.h"

#include <algorithm>
#include <vector>

namespace wendloper {

using wendl::FileChunkInventory;
using wendl::Json;

namespace {

constexpr qint64 kBlock = wendl::AreaVoiceDescriptor::blockSize;

// Rounds down for negative times too, where plain integer division would round towards zero: 1999
// micros give 1, -1 gives -((1 + 999) / 1000) = -1, and -1001 gives -2. Deadlines and the clock
// both go through this, so they are compared on the same scale.
std::int64_t floorMillis(wendl::Timestamp time)
{
    const std::int64_t micros = time.micros();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// Rounds up, so a short last block still counts: a file of kBlock + 1 bytes has two blocks, one of
// exactly kBlock bytes has one, and an empty one has none.
qint64 blockCountOf(qint64 fileSize)
{
    return (fileSize + kBlock - 1) / kBlock;
}

// The binding's post must carry a voice descriptor, because the optional is dereferenced without a
// test.
const wendl::AreaVoiceDescriptor &voiceOf(const AreaVoiceBinding &binding)
{
    return *binding.post().voice();
}


// The partial clip's row, when one exists, must be a public one.
void requirePublic(DatabaseTransaction &transaction, const QString &key)
{
    IncomingFileRecords::requireDomain(transaction, key, IncomingFileDomain::publicDomain);
}

// The one error for every mismatch between an announcement and its post, so callers cannot tell
// which field or step differed.
[[noreturn]] void announcementChanged()
{
    wendl::raise<wendl::StateError>("Public voice announcement changed");
}

} // namespace

// An empty account or usable makes check() refuse every binding, while now is called without a
// test and so must be set.
AreaVoiceStore::AreaVoiceStore(DatabaseService &database, std::function<QString()> account,
                               std::function<wendl::Timestamp()> now,
                               std::function<bool(const AreaVoiceBinding &)> usable)
    : database_(database), account_(std::move(account)), now_(std::move(now)), usable_(std::move(usable))
{
}

std::int64_t AreaVoiceStore::nowMillis() const
{
    return floorMillis(now_());
}

// ---- the guarded transaction ----

void AreaVoiceStore::check(const AreaVoiceBinding &binding, const CanUse &canUse) const
{
    // The two canUse tests are optional and pass when empty; the account and usable callbacks are
    // required. Time is compared in whole milliseconds and must be strictly before the deadline: a
    // deadline at 5000900 micros and a clock at 5000100 both become 5000, so the post already
    // counts as over.
    const wendl::AreaPost &post = binding.post();
    const bool holds = account_ && account_() == binding.account() && (!binding.canUse() || binding.canUse())
        && floorMillis(post.localDeadline()) > nowMillis() && !post.ended() && usable_ && usable_(binding)
        && (!canUse || canUse());
    if (!holds) {
        wendl::raise<wendl::StateError>("Public voice authorization changed");
    }
}

// The generation is a number taken when an operation began. A different current value means that
// the public history was retired in between, and the operation must not write its clip back.
void AreaVoiceStore::checkGeneration(std::int64_t generation) const
{
    if (generation != database_.publicHistoryGeneration()) {
        wendl::raise<wendl::StateError>("Public voice history removed");
    }
}

// Runs body in one transaction and tests the generation and the authorization three times: before
// opening the database, at the start of the transaction, and after body. The callbacks in the
// binding and canUse are therefore called repeatedly and must give a current answer each time
// without using anything up.
template<typename Result>
QCoro::Task<Result> AreaVoiceStore::guarded(AreaVoiceBinding binding,
                                            std::function<Result(DatabaseTransaction &)> body, CanUse canUse,
                                            std::optional<std::int64_t> historyGeneration)
{
    // Without a generation from the caller the current one is taken here, before the first
    // suspension, so an erasure while the database opens is noticed. A caller that has already
    // suspended must pass the value it took earlier.
    const std::int64_t generation = historyGeneration.value_or(database_.publicHistoryGeneration());
    checkGeneration(generation);
    check(binding, canUse);
    std::shared_ptr<Database> database = co_await database_.database();
    // Capturing by reference holds because the parameters are copies in this coroutine's frame,
    // which lives until the awaited transaction has ended.
    co_return co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<Result> {
        checkGeneration(generation);
        check(binding, canUse);
        if constexpr (std::is_void_v<Result>) {
            body(transaction);
            // A right that body's own run has outlived turns into an error inside the transaction
            // instead of a normal completion.
            checkGeneration(generation);
            check(binding, canUse);
            co_return;
        } else {
            Result result = body(transaction);
            checkGeneration(generation);
            check(binding, canUse);
            co_return result;
        }
    });
}

// ---- rows and inventories ----

std::optional<AreaVoiceStore::Row> AreaVoiceStore::rawRow(DatabaseTransaction &transaction,
                                                          const AreaVoiceBinding &binding) const
{
    // Finds the row without judging it: neither the descriptor nor the deadline is compared here,
    // which is left to row(). Only the length of the bytes is selected, so looking up a row does
    // not hand over the whole clip, and the rowid is kept for the blob handle in readBlock().
    return transaction.connection().first(
        QStringLiteral("SELECT descriptor, deadline, source, played, length(bytes) AS byteLength, rowid "
                       "FROM area_voice_cache WHERE account = ? AND id = ? LIMIT 1"),
        {binding.account(), binding.id()}, [](const SqliteStatement &row) {
            Row out;
            out.descriptor = row.text(0);
            out.deadline = row.int64(1);
            out.source = row.int64(2) != 0;
            out.played = row.int64(3) != 0;
            // length() of a NULL column is NULL, so byteLength stays unset while the clip has not
            // been assembled, and an unset length is distinct from a length of zero.
            if (!row.isNull(4)) {
                out.byteLength = row.int64(4);
            }
            out.rowid = row.int64(5);
            return out;
        });
}

// Raises unless the row exists, was stored for exactly this descriptor text, and has not reached
// its stored deadline. That deadline is tested apart from the post's own one in check(), so both
// have to lie ahead.
AreaVoiceStore::Row AreaVoiceStore::row(DatabaseTransaction &transaction, const AreaVoiceBinding &binding) const
{
    std::optional<Row> found = rawRow(transaction, binding);
    if (!found || found->descriptor != binding.metadata() || nowMillis() >= found->deadline) {
        wendl::raise<wendl::StateError>("Public voice binding unavailable");
    }
    return *found;
}

FileChunkInventory AreaVoiceStore::inventoryOf(DatabaseTransaction &transaction, const AreaVoiceBinding &binding,
                                               const Row &row) const
{
    const wendl::AreaVoiceDescriptor &voice = voiceOf(binding);
    const qint64 blocks = blockCountOf(voice.fileSize());
    std::vector<qint64> offsets;
    // An assembled clip has no chunk rows left, so its offsets are generated instead: three blocks
    // give 0, kBlock and 2 * kBlock.
    if (row.whole()) {
        for (qint64 index = 0; index < blocks; ++index) {
            offsets.push_back(index * kBlock);
        }
    } else {
        // The limit is one above the number of blocks the file can have, so a surplus row reaches
        // fromOffsets instead of being cut off unnoticed.
        offsets = transaction.connection().all(
            QStringLiteral("SELECT offset FROM incoming_chunks WHERE id = ? AND EXISTS (SELECT 1 FROM "
                           "incoming_files AS f WHERE f.id = incoming_chunks.id AND f.domain = 2) LIMIT ?"),
            {binding.partialId(), std::int64_t(blocks + 1)},
            [](const SqliteStatement &statement) { return qint64(statement.int64(0)); });
    }
    wendl::InventoryFromOffsetsOptions options;
    options.blockBytes = kBlock;
    return FileChunkInventory::fromOffsets(voice.fileHash(), offsets, voice.fileSize(), options);
}

// ---- admission and pruning ----

void AreaVoiceStore::admitIn(DatabaseTransaction &transaction, const AreaVoiceBinding &binding) const
{
    // The caller's transaction has to cover this whole method, since the marker test, the count
    // and the insert only hold together. The marker is looked up by partialId(), which must be the
    // same string as the clipKey() that retireHistory() stores it under.
    SqliteConnection &connection = transaction.connection();
    const std::int64_t now = nowMillis();
    const bool retired = connection
                             .first(QStringLiteral("SELECT 1 FROM feature_records WHERE namespace = ? AND id = ? "
                                                   "AND updated > ? LIMIT 1"),
                                    {retiredNamespace, binding.partialId(), now},
                                    [](const SqliteStatement &) { return true; })
                             .has_value();
    if (retired) {
        wendl::raise<wendl::StateError>("Public voice history retired");
    }
    // Admitting a post again changes nothing: the existing row keeps its bytes and played flag. It
    // still goes through row(), so a different descriptor or a passed deadline raises and does not
    // replace what is stored.
    if (rawRow(transaction, binding)) {
        row(transaction, binding);
        return;
    }
    // Pruning comes before counting so that expired rows do not use up the capacity. The count
    // covers all accounts together.
    pruneIn(transaction);
    const std::int64_t count = connection
                                   .first(QStringLiteral("SELECT COUNT(*) FROM area_voice_cache"), {},
                                          [](const SqliteStatement &statement) { return statement.int64(0); })
                                   .value_or(0);
    if (count >= maxRows) {
        throw IncomingFileCapacityReached();
    }
    connection.run(QStringLiteral("INSERT INTO area_voice_cache (account, id, descriptor, deadline, received_at) "
                                  "VALUES (?, ?, ?, ?, ?)"),
                   {binding.account(), binding.id(), binding.metadata(), floorMillis(binding.post().localDeadline()),
                    now});
}

// For a retirement marker, updated holds the deadline of the erased clip, not a time of writing.
// Deleting at updated <= now is the exact complement of the updated > now test in admitIn(), so a
// marker is dropped just when it stops having an effect.
void AreaVoiceStore::pruneIn(DatabaseTransaction &transaction) const
{
    SqliteConnection &connection = transaction.connection();
    const std::int64_t now = nowMillis();
    connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND updated <= ?"),
                   {retiredNamespace, now});
    // At most 128 clips go in one pass, which bounds the length of the transaction. Expired rows
    // left for a later pass stay unusable, because row() tests the deadline itself.
    const auto expired = connection.all(
        QStringLiteral("SELECT account, id FROM area_voice_cache WHERE deadline <= ? LIMIT 128"), {now},
        [](const SqliteStatement &statement) { return std::make_pair(statement.text(0), statement.text(1)); });
    for (const auto &[account, id] : expired) {
        removePartial(transaction, AreaVoiceBinding::clipKey(account, id));
        connection.run(QStringLiteral("DELETE FROM area_voice_cache WHERE account = ? AND id = ?"), {account, id});
    }
}

// The incoming tables are shared with files of other domains, so nothing is touched unless the key
// belongs to a public row. The slot record goes together with the file row and its chunks; leaving
// it would keep a slot claimed for a file that is gone.
void AreaVoiceStore::removePartial(DatabaseTransaction &transaction, const QString &key)
{
    SqliteConnection &connection = transaction.connection();
    const bool publicRow = connection
                               .first(QStringLiteral("SELECT 1 FROM incoming_files WHERE id = ? AND domain = 2"),
                                      {key}, [](const SqliteStatement &) { return true; })
                               .has_value();
    if (!publicRow) {
        return;
    }
    connection.run(QStringLiteral("DELETE FROM incoming_chunks WHERE id = ?"), {key});
    connection.run(QStringLiteral("DELETE FROM incoming_files WHERE id = ?"), {key});
    connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                   {IncomingFileSlots::kNamespace, key});
}

// ---- operations on one clip ----

QCoro::Task<> AreaVoiceStore::admit(AreaVoiceBinding binding, CanUse canUse)
{
    // The lambda refers to this coroutine's own binding, not to the copy handed to guarded(); it
    // stays valid because the frame waits for the result.
    co_await guarded<void>(
        binding, [this, &binding](DatabaseTransaction &transaction) { admitIn(transaction, binding); }, canUse);
}

// False means only that no row exists. A row with another descriptor or a passed deadline raises,
// so callers must be ready for both outcomes.
QCoro::Task<bool> AreaVoiceStore::contains(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<bool>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) {
            if (!rawRow(transaction, binding)) {
                return false;
            }
            row(transaction, binding);
            return true;
        },
        canUse);
}

// Raises when the clip has not been admitted. With prepare it also makes the clip ready to receive
// blocks by creating the incoming file row if needed and claiming a slot for it; without prepare
// it writes nothing. A whole clip skips all this, as it has nothing left to receive.
FileChunkInventory AreaVoiceStore::inventoryIn(DatabaseTransaction &transaction, const AreaVoiceBinding &binding,
                                               bool prepare) const
{
    const Row found = row(transaction, binding);
    const QString key = binding.partialId();
    if (!found.whole()) {
        // Tested before anything is created or claimed, so a row of another domain under the same
        // key raises and is not taken over.
        requirePublic(transaction, key);
        if (prepare) {
            const wendl::AreaVoiceDescriptor &voice = voiceOf(binding);
            const wendl::Timestamp now = database_.incomingFileNow();
            if (!IncomingFileRecords::row(transaction, key)) {
                IncomingFileRecords::create(transaction, key, binding.post().profile().id, voice.fileSize(),
                                            voice.fileHash(), now, IncomingFileDomain::publicDomain);
            }
            // The claim is made on every prepared call, also when the file row already exists, and
            // names the public domain as the one in which it may replace.
            IncomingFileSlots::ClaimOptions options;
            options.replacingDomain = IncomingFileDomain::publicDomain;
            IncomingFileSlots::claim(transaction, key, now, options);
        }
    }
    return inventoryOf(transaction, binding, found);
}

QCoro::Task<FileChunkInventory> AreaVoiceStore::inventory(AreaVoiceBinding binding, CanUse canUse, bool prepare)
{
    co_return co_await guarded<FileChunkInventory>(
        binding,
        [this, &binding, prepare](DatabaseTransaction &transaction) { return inventoryIn(transaction, binding, prepare); },
        canUse);
}

// Differs from inventory() in answering none for a clip that was not admitted, and it never
// prepares the clip for receiving.
QCoro::Task<std::optional<FileChunkInventory>> AreaVoiceStore::heldInventory(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<std::optional<FileChunkInventory>>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) -> std::optional<FileChunkInventory> {
            if (!rawRow(transaction, binding)) {
                return std::nullopt;
            }
            return inventoryIn(transaction, binding, false);
        },
        canUse);
}

// Admission and the slot claim share one transaction, so no other writer can prune or retire the
// row between the two steps.
QCoro::Task<FileChunkInventory> AreaVoiceStore::admitInventory(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<FileChunkInventory>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) {
            admitIn(transaction, binding);
            return inventoryIn(transaction, binding, true);
        },
        canUse);
}

QCoro::Task<FileChunkInventory> AreaVoiceStore::persistBlock(AreaVoiceBinding binding, qint64 offset,
                                                             QByteArray block, CanUse canUse)
{
    // This constructor makes a deep copy, so the bytes that were hashed are the bytes that get
    // stored, even if the caller's array only wraps a buffer that changes while this coroutine is
    // suspended.
    const QByteArray bytes(block.constData(), block.size());
    // The hash is tested before the database is involved, so a bad block costs no transaction.
    if (!voiceOf(binding).matchesBlock(offset, bytes)) {
        wendl::raise<wendl::FormatError>("Public voice block integrity failed");
    }
    co_return co_await guarded<FileChunkInventory>(
        binding,
        [this, &binding, &bytes, offset](DatabaseTransaction &transaction) {
            const Row found = row(transaction, binding);
            // A block that arrives after the clip was assembled is dropped, and the caller gets
            // the full inventory. Storing it would recreate partial data that complete() has
            // removed.
            if (!found.whole()) {
                IncomingFileRecords::persistChunks(transaction, binding.partialId(), binding.post().profile().id,
                                                   {IncomingFileChunk{bytes, offset}}, database_.incomingFileNow(),
                                                   IncomingFileDomain::publicDomain);
            }
            // The row read before the write can be reused, because storing a chunk does not change
            // the cache row and the offsets are queried afresh, including the new one.
            return inventoryOf(transaction, binding, found);
        },
        canUse);
}

// Serves one block from either form of the clip. None means that the clip is admitted but this
// block has not arrived, whereas a clip that was not admitted raises.
QCoro::Task<std::optional<QByteArray>> AreaVoiceStore::readBlock(AreaVoiceBinding binding, qint64 offset)
{
    const wendl::AreaVoiceDescriptor &voice = voiceOf(binding);
    // Only the start of an existing block is accepted. For a file of kBlock + 10 bytes these are 0
    // and kBlock; 10 is not aligned, and 2 * kBlock lies past the end.
    if (offset < 0 || offset % kBlock != 0 || offset / kBlock >= blockCountOf(voice.fileSize())) {
        wendl::raise<wendl::FormatError>("Invalid public voice offset");
    }
    co_return co_await guarded<std::optional<QByteArray>>(
        binding,
        [this, &binding, &voice, offset](DatabaseTransaction &transaction) -> std::optional<QByteArray> {
            const Row found = row(transaction, binding);
            SqliteConnection &connection = transaction.connection();
            std::optional<QByteArray> bytes;
            auto blob = [](const SqliteStatement &statement) { return statement.blob(0); };
            if (!found.whole()) {
                requirePublic(transaction, binding.partialId());
                bytes = connection.first(
                    QStringLiteral("SELECT bytes FROM incoming_chunks WHERE id = ? AND offset = ? AND EXISTS "
                                   "(SELECT 1 FROM incoming_files AS f WHERE f.id = incoming_chunks.id AND "
                                   "f.domain = 2) LIMIT 1"),
                    {binding.partialId(), std::int64_t(offset)}, blob);
            } else {
                // substr() would load the whole clip for every block; the blob handle reads the block
                // alone. A stored clip shorter than its descriptor serves what it holds, as substr did.
                const std::int64_t length =
                    std::clamp<std::int64_t>(*found.byteLength - offset, 0, voice.blockLength(offset / kBlock));
                // For a clip of kBlock + 10 bytes, offset 0 reads kBlock bytes and offset kBlock
                // reads the remaining 10. If only kBlock - 5 bytes were stored, offset kBlock
                // would leave -5, so the length becomes 0 and the start moves back to kBlock - 5,
                // keeping the range inside the blob.
                bytes = connection.readBlob(QStringLiteral("area_voice_cache"), QStringLiteral("bytes"), found.rowid,
                                            std::min<std::int64_t>(offset, *found.byteLength), int(length));
            }
            if (!bytes) {
                return std::nullopt;
            }
            // Hashed again on the way out, so data damaged in storage raises here and is not
            // passed on as a valid block.
            if (!voice.matchesBlock(offset, *bytes)) {
                wendl::raise<wendl::FormatError>("Public voice block integrity failed");
            }
            return bytes;
        },
        {});
}

// Returns true just for the call that assembled the clip; a later or competing call finds it whole
// and gets false. Missing blocks raise, so callers should ask only once the inventory is complete.
QCoro::Task<bool> AreaVoiceStore::complete(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<bool>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) {
            const Row found = row(transaction, binding);
            if (found.whole()) {
                return false;
            }
            const QString key = binding.partialId();
            requirePublic(transaction, key);
            if (!inventoryOf(transaction, binding, found).complete()) {
                wendl::raise<wendl::StateError>("Public voice blocks missing");
            }
            const wendl::AreaVoiceDescriptor &voice = voiceOf(binding);
            // Sized from the descriptor up front, so each chunk is copied straight to its own
            // offset.
            QByteArray clip(voice.fileSize(), '\0');
            transaction.connection().forEach(
                QStringLiteral("SELECT offset, bytes FROM incoming_chunks WHERE id = ? AND EXISTS (SELECT 1 FROM "
                               "incoming_files AS f WHERE f.id = incoming_chunks.id AND f.domain = 2) "
                               "ORDER BY offset LIMIT ?"),
                {key, std::int64_t(blockCountOf(voice.fileSize()) + 1)}, [&](const SqliteStatement &chunk) {
                    const qint64 offset = chunk.int64(0);
                    const QByteArray bytes = chunk.blob(1);
                    // These tests keep the copy below inside the buffer: an aligned offset within
                    // the file plus exactly that block's length cannot run past the end.
                    if (offset < 0 || offset % kBlock != 0 || offset >= voice.fileSize()
                        || bytes.size() != voice.blockLength(offset / kBlock)) {
                        wendl::raise<wendl::FormatError>("Public voice block integrity failed");
                    }
                    std::copy(bytes.begin(), bytes.end(), clip.begin() + offset);
                });
            // Each block was hashed when it was stored, so the blocks are hashed again only to
            // name a clip that fails its own hash.
            if (!voice.matchesFile(clip)) {
                for (qint64 offset = 0; offset < voice.fileSize(); offset += kBlock) {
                    const QByteArrayView block = QByteArrayView(clip).sliced(offset, voice.blockLength(offset / kBlock));
                    if (!voice.matchesBlock(offset, block)) {
                        wendl::raise<wendl::FormatError>("Public voice block integrity failed");
                    }
                }
                wendl::raise<wendl::FormatError>("Public voice integrity failed");
            }
            // The result is dropped, but the call has to stay ahead of the update: a clip that
            // inspect raises on must not become the stored one.
            wendl::LocalAacClip::inspect(clip);
            transaction.connection().run(
                QStringLiteral("UPDATE area_voice_cache SET bytes = ? WHERE account = ? AND id = ?"),
                {clip, binding.account(), binding.id()});
            // Done in the same transaction as the update, so the bytes are not left in both places
            // and the slot is released as soon as the clip is whole.
            removePartial(transaction, key);
            return true;
        },
        canUse);
}

// A null clip means admitted but not assembled yet. Whole bytes are checked against the file hash
// on every read, and the clip is parsed anew from them.
QCoro::Task<wendl::TalkieClip> AreaVoiceStore::read(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<wendl::TalkieClip>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) -> wendl::TalkieClip {
            if (!row(transaction, binding).whole()) {
                return nullptr;
            }
            const QByteArray bytes =
                transaction.connection()
                    .first(QStringLiteral("SELECT bytes FROM area_voice_cache WHERE account = ? AND id = ? LIMIT 1"),
                           {binding.account(), binding.id()},
                           [](const SqliteStatement &statement) { return statement.blob(0); })
                    .value_or(QByteArray());
            if (!voiceOf(binding).matchesFile(bytes)) {
                wendl::raise<wendl::FormatError>("Public voice integrity failed");
            }
            return wendl::TalkieClip(wendl::LocalAacClip::inspect(bytes));
        },
        canUse);
}

QCoro::Task<bool> AreaVoiceStore::claimPlayback(AreaVoiceBinding binding, CanUse canUse)
{
    co_return co_await guarded<bool>(
        binding,
        [this, &binding](DatabaseTransaction &transaction) {
            const Row found = row(transaction, binding);
            // A clip that is not whole yet gives false without setting the flag, so its one
            // automatic playback is still available after assembly.
            if (!found.whole() || found.played) {
                return false;
            }
            // The condition on played and the count of changed rows decide together: only the
            // update that turns 0 into 1 reports one row, so two claims cannot both win. The flag
            // lives in the database and therefore outlasts the process.
            return transaction.connection().run(
                       QStringLiteral("UPDATE area_voice_cache SET played = 1 WHERE account = ? AND id = ? AND "
                                      "played = 0"),
                       {binding.account(), binding.id()})
                == 1;
        },
        canUse);
}

// Stores the user's own clip together with its signed announcement, after proving that
// announcement and binding describe the same post. The row, the announcement and the bytes are
// written in one transaction.
QCoro::Task<> AreaVoiceStore::admitSource(AreaVoiceBinding binding, wendl::TalkieClip clip, QString announcement,
                                          CanUse canUse)
{
    // Must be taken before the signature check suspends. If guarded() took it later, an erasure
    // during that check would go unnoticed and the clip would enter the new, emptied history.
    const std::int64_t generation = database_.publicHistoryGeneration();
    const wendl::AreaPost &bound = binding.post();
    if (!clip || !voiceOf(binding).matchesFile(clip->content())) {
        wendl::raise<wendl::StateError>("Public voice source changed");
    }
    Json frame;
    Json body;
    std::optional<wendl::AreaPost> parsed;
    // The frame carries no local times of its own here, so parsing borrows the receive time and
    // deadline of the bound post.
    try {
        frame = wendl::MeshWire::restore(announcement);
        body = wendl::MeshWire::body(frame);
        parsed = wendl::AreaPost::parse(body, bound.localReceivedAt(), bound.localDeadline());
    } catch (const wendl::WendlError &) {
        announcementChanged();
    }
    // The signature is verified with the keys of the bound post and not with those the
    // announcement brings along, so a frame signed by someone else cannot vouch for itself.
    const std::optional<Json> &authorKeys = bound.profile().identity;
    if (!authorKeys || !co_await wendl::MeshWire::verify(frame, *authorKeys)) {
        announcementChanged();
    }
    const QString authorId = bound.profile().id;
    const Json *profile = wendl::json::field(body, "profile");
    // The order matters, since the tests for a present voice, identity and profile guard the
    // dereferences after them. Comparing ids alone would not be enough: the author id must also be
    // the one derived from the verifying keys and from the announced identity. Descriptors are
    // compared as serialized text, which covers all the fields they write.
    const bool same = wendl::json::textField(body, "kind") == QStringLiteral("public")
        && wendl::json::textField(body, "id") == bound.id() && parsed->voice() && parsed->voiceFastReach() == bound.voiceFastReach()
        && parsed->profile().name == bound.profile().name && parsed->profile().identity
        && wendl::MeshIdentity::publicId(*parsed->profile().identity) == authorId && profile
        && wendl::json::textField(*profile, "id") == authorId && wendl::MeshIdentity::publicId(*authorKeys) == authorId
        && wendl::json::writeString(parsed->voice()->toJson()) == wendl::json::writeString(bound.voice()->toJson());
    if (!same) {
        announcementChanged();
    }
    const QByteArray bytes(clip->content().data(), clip->content().size());
    co_await guarded<void>(
        binding,
        [&](DatabaseTransaction &transaction) {
            // Runs first so that a retired post or a full cache raises before the announcement is
            // written.
            admitIn(transaction, binding);
            SqliteConnection &connection = transaction.connection();
            std::optional<QString> retained = connection.first(
                QStringLiteral("SELECT data FROM feature_records WHERE namespace = ? AND id = ? LIMIT 1"),
                {QStringLiteral("area_mesh"), bound.id()},
                [](const SqliteStatement &statement) { return statement.text(0); });
            // A post that is already retained is left as it is and must match in canonical body
            // and signature. Other fields of the stored frame may differ without harm to the
            // comparison.
            if (retained) {
                Json kept;
                try {
                    kept = wendl::MeshWire::restore(*retained);
                } catch (const wendl::WendlError &) {
                    announcementChanged();
                }
                auto fieldOf = [](const Json &map, const char *key) {
                    const Json *value = wendl::json::field(map, key);
                    return value ? *value : Json();
                };
                if (fieldOf(kept, "_canonicalBody") != fieldOf(frame, "_canonicalBody")
                    || fieldOf(kept, "signature") != fieldOf(frame, "signature")) {
                    announcementChanged();
                }
            } else {
                connection.run(QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                                              "VALUES (?, ?, ?, ?)"),
                               {QStringLiteral("area_mesh"), bound.id(), announcement, nowMillis()});
            }
            // Setting the bytes makes the row whole at once, with no chunks and no call to
            // complete(), and source marks it as the user's own clip.
            connection.run(QStringLiteral("UPDATE area_voice_cache SET bytes = ?, source = 1 WHERE account = ? AND "
                                          "id = ?"),
                           {bytes, binding.account(), binding.id()});
        },
        canUse, generation);
}

// ---- the whole cache ----

QCoro::Task<> AreaVoiceStore::prune()
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->transaction([this](DatabaseTransaction &transaction) -> QCoro::Task<> {
        pruneIn(transaction);
        co_return;
    });
}

// Tells when pruning next has something to do. Clip deadlines and retirement markers both count,
// as pruneIn() removes both: clips ending at 5000 and 8000 and a marker at 3000 give 3000. The
// time may already have passed if rows are waiting for a pass.
QCoro::Task<std::optional<wendl::Timestamp>> AreaVoiceStore::nextExpiry()
{
    std::shared_ptr<Database> database = co_await database_.database();
    const std::optional<std::int64_t> earliest = co_await database->run([](SqliteConnection &connection) {
        return connection
            .first(QStringLiteral("SELECT MIN(t) FROM (SELECT MIN(deadline) AS t FROM area_voice_cache UNION ALL "
                                  "SELECT MIN(updated) AS t FROM feature_records WHERE namespace = ?)"),
                   {retiredNamespace},
                   [](const SqliteStatement &statement) {
                       // MIN over no rows yields one row holding NULL, so an empty cache shows up
                       // here and not as a missing row; the value_or below then flattens the
                       // nested optional.
                       return statement.isNull(0) ? std::optional<std::int64_t>() : statement.int64(0);
                   })
            .value_or(std::nullopt);
    });
    if (!earliest) {
        co_return std::nullopt;
    }
    co_return wendl::Timestamp::fromMillis(*earliest);
}

// The account and post id are read from the record's data, because the record's own id is the
// combined key. Markers whose deadline has passed are skipped even if they have not been pruned
// yet.
QCoro::Task<std::set<QString>> AreaVoiceStore::retiredIds(QString account)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const std::int64_t now = nowMillis();
    const QStringList records = co_await database->run([now](SqliteConnection &connection) {
        QStringList out;
        connection.forEach(
            QStringLiteral("SELECT data FROM feature_records WHERE namespace = ? AND updated > ? LIMIT 8192"),
            {retiredNamespace, now}, [&](const SqliteStatement &statement) { out.append(statement.text(0)); });
        return out;
    });
    std::set<QString> ids;
    for (const QString &text : records) {
        try {
            const Json data = wendl::json::parse(text);
            const std::optional<QString> owner = wendl::json::textField(data, "account");
            const std::optional<QString> id = wendl::json::textField(data, "id");
            if (owner && *owner == account && id) {
                ids.insert(*id);
            }
        } catch (const wendl::WendlError &) {
            // A record that does not decode names no post.
        }
    }
    co_return ids;
}

// Erases the clips of every account and leaves a marker for each, so that a post received again
// from the mesh is refused by admitIn() until its deadline.
QCoro::Task<> AreaVoiceStore::retireHistory()
{
    // Comes before the first suspension, so guarded operations already under way meet the changed
    // state of the history at their next generation check.
    database_.retirePublicHistory();
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->transaction([this](DatabaseTransaction &transaction) -> QCoro::Task<> {
        SqliteConnection &connection = transaction.connection();
        // Expired markers must go before the limit is tested, and expired clips removed here need
        // no marker.
        pruneIn(transaction);
        struct Clip {
            QString account;
            QString id;
            std::int64_t deadline;
        };
        const std::vector<Clip> clips = connection.all(
            QStringLiteral("SELECT account, id, deadline FROM area_voice_cache"), {},
            [](const SqliteStatement &statement) { return Clip{statement.text(0), statement.text(1), statement.int64(2)}; });
        const std::vector<QString> retired =
            connection.all(QStringLiteral("SELECT id FROM feature_records WHERE namespace = ?"), {retiredNamespace},
                           [](const SqliteStatement &statement) { return statement.text(0); });
        const std::set<QString> retiredKeys(retired.begin(), retired.end());
        qsizetype added = 0;
        for (const Clip &clip : clips) {
            // Clips that already have a marker add none: with 10 markers and 4 clips, one of them
            // marked, the total tested is 13. The test precedes all the inserts, so reaching the
            // limit raises before any clip is removed by the loop.
            added += retiredKeys.contains(AreaVoiceBinding::clipKey(clip.account, clip.id)) ? 0 : 1;
        }
        if (qsizetype(retired.size()) + added > maxRetired) {
            throw IncomingFileCapacityReached();
        }
        for (const Clip &clip : clips) {
            const QString key = AreaVoiceBinding::clipKey(clip.account, clip.id);
            Json data = Json::object();
            data["account"] = wendl::json::fromString(clip.account);
            data["id"] = wendl::json::fromString(clip.id);
            // The marker's updated is the clip's deadline, so it lasts as long as the post could
            // still be admitted; after that check() refuses the post by its own deadline. An
            // existing marker for the key is kept.
            connection.run(QStringLiteral("INSERT OR IGNORE INTO feature_records (namespace, id, data, updated) "
                                          "VALUES (?, ?, ?, ?)"),
                           {retiredNamespace, key, wendl::json::writeString(data), clip.deadline});
            removePartial(transaction, key);
        }
        connection.run(QStringLiteral("DELETE FROM area_voice_cache"));
        co_return;
    });
}

} // namespace wendloper

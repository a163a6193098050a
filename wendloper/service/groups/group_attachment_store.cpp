/*
 * Keeps the receiving side's state of a group attachment in the database: the partial file with
 * its chunks, the local read and stopped flags, the write intent for a destination path, and at
 * the end the file columns of the message row. Reception steps go through transact, which runs one
 * synchronous step inside a transaction, between two authorization checks and after the post has
 * been matched to the binding. A file passes through persistBlock until its inventory is complete,
 * then verify, prepareWrite and complete; that order is needed, as complete demands both a full
 * chunk map and a matching intent. The intent is deleted in the transaction that puts the path on
 * the message, so an intent still listed by writeRecords marks a write that did not finish.
 */
#include "service/groups/group_attachment_store.h"

#include "repository/database.h"
#include "repository/incoming_file_store.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "service/storage/incoming_file_records.h"
#include "service/storage/incoming_file_slots.h"

#include "core/errors.h"
#include "core/json.h"
#include "files/disk_worker.h"
#include "files/file_assembler.h"
#include "files/file_chunk_inventory.h"

namespace wendloper {

using wendl::FileChunkInventory;
using wendl::GroupAttachment;
using wendl::GroupAttachmentBlock;
using wendl::Json;
namespace json = wendl::json;

namespace {

// Partial rows are created under this domain, and transact refuses a row with the same id from
// another one.
constexpr auto kGroupDomain = IncomingFileDomain::group;

// The noreturn mark lets a function end in a catch block that calls this, as chunkInventory does,
// without a return after it.
[[noreturn]] void stateError(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

// Keeps SQL NULL apart from an empty text. isCompleted depends on it: a null path means not
// completed yet, an empty one is an error.
std::optional<QString> optionalText(const SqliteStatement &row, int column)
{
    return row.isNull(column) ? std::nullopt : std::optional<QString>(row.text(column));
}

// A missing key and an explicit JSON null count the same, so a post that writes its unused fields
// as null still passes as ordinary.
bool absentOrNull(const Json &post, const char *key)
{
    const Json *value = json::field(post, key);
    return !value || value->is_null();
}

// The group post's row of the binding, read and checked.
GroupAttachmentStore::PostRow readPost(DatabaseTransaction &transaction, const GroupAttachmentBinding &binding)
{
    // Holds the columns needed only for the checks below, beside the PostRow that is handed on to
    // the steps.
    struct Raw {
        bool sent = false;
        QString from;
        QString to;
        std::optional<QString> groupData;
        GroupAttachmentStore::PostRow row;
        QString status;
    };
    std::optional<Raw> raw = transaction.connection().first(
        QStringLiteral("SELECT sent, fromDeviceId, toDeviceId, groupData, messageType, status, isRead, filePath, "
                       "fileHash, fileSize FROM messages WHERE conversationId = ? AND uniqueId = ? LIMIT 1"),
        {binding.conversation(), binding.id()}, [](const SqliteStatement &row) {
            Raw found;
            // A null sent column counts as sent, so such a row is refused below, while a null
            // isRead counts as unread.
            found.sent = row.isNull(0) || row.int64(0) != 0;
            found.from = row.text(1);
            found.to = row.text(2);
            found.groupData = optionalText(row, 3);
            found.row.messageType = row.text(4);
            found.status = row.text(5);
            found.row.isRead = !row.isNull(6) && row.int64(6) != 0;
            found.row.filePath = optionalText(row, 7);
            found.row.fileHash = optionalText(row, 8);
            found.row.fileSize = row.isNull(9) ? std::nullopt : std::optional<std::int64_t>(row.int64(9));
            return found;
        });
    if (!raw) {
        stateError("Missing group attachment post");
    }
    // Only a received post qualifies: written by the binding's author, addressed to its
    // conversation, not cancelled and carrying group data.
    if (raw->sent || raw->from != binding.author() || raw->to != binding.conversation() ||
        raw->status == u"cancelled" || !raw->groupData) {
        stateError("Conflicting group attachment post");
    }
    Json post;
    try {
        post = json::parse(*raw->groupData);
    } catch (const wendl::FormatError &) {
        wendl::raise<wendl::FormatError>("Invalid group attachment post");
    }
    // This points into post, so post may be moved into the row only after the last use of
    // attachment.
    const Json *attachment = post.is_object() ? json::field(post, "attachment") : nullptr;
    if (!attachment || !attachment->is_object() || json::textField(post, "id") != binding.reference() ||
        json::textField(post, "author") != binding.author()) {
        wendl::raise<wendl::FormatError>("Invalid group attachment post");
    }
    const Json *contentType = json::field(post, "contentType");
    // A missing contentType counts as text. The post must also carry none of the special contents,
    // because complete will turn its row into a plain file message.
    const bool ordinary = (!contentType || *contentType == "text") && !json::isTrue(post, "sos") &&
                          !json::isTrue(post, "safety") && absentOrNull(post, "sosUpdate") &&
                          absentOrNull(post, "arrival") && absentOrNull(post, "express") &&
                          absentOrNull(post, "location");
    if (!ordinary) {
        wendl::raise<wendl::FormatError>("Conflicting group attachment content");
    }
    // This flag is part of the post itself and separate from the local stopped flag that readFlags
    // returns. It ends every operation that reads the post, even for a file already completed.
    if (json::isTrue(post, "attachmentStopped")) {
        stateError("Group attachment stopped");
    }
    QString stored;
    try {
        // The stored descriptor is parsed and written again before comparing, so the comparison is
        // between two texts in the written form and not with the text as it happened to arrive.
        stored = json::writeString(GroupAttachment::fromJson(*attachment).toJson());
    } catch (const wendl::FormatError &) {
        stateError("Group attachment descriptor changed");
    }
    if (stored != binding.descriptorText()) {
        stateError("Group attachment descriptor changed");
    }
    raw->row.post = std::move(post);
    return std::move(raw->row);
}

// Whether the row holds the completed file; StateError for a file that is not this descriptor's.
bool isCompleted(const GroupAttachmentStore::PostRow &row, const GroupAttachment &attachment)
{
    // The path column alone decides. It is set together with type, hash and size by complete, so a
    // null path means the file is still being received.
    if (!row.filePath) {
        return false;
    }
    // A null hash or size differs from any value, so a row with a path but without these columns
    // raises the error instead of passing as completed.
    if (row.filePath->isEmpty() || row.messageType != u"file" || row.fileHash != attachment.fileHash() ||
        row.fileSize != attachment.fileSize()) {
        stateError("Group attachment completion unavailable");
    }
    return true;
}

// The partial file row `partial`, as the transaction read it: created (and read) when missing and
// `create`, else it must be the author's file of the descriptor's size and hash.
IncomingFilePartial &checkPartial(DatabaseTransaction &transaction, const GroupAttachmentBinding &binding,
                                  std::optional<IncomingFilePartial> &partial, bool create, wendl::Timestamp now)
{
    const GroupAttachment &attachment = binding.attachment();
    // Without create a missing row falls through to the check below and raises the error.
    if (!partial && create) {
        IncomingFileRecords::create(transaction, binding.id(), binding.author(), attachment.fileSize(),
                                    attachment.fileHash(), now, kGroupDomain);
        // Read back into the caller's optional, which belongs to transact. The reference returned
        // here therefore stays valid until the step ends, but not beyond it.
        partial = IncomingFileStore::partial(transaction, binding.id());
    }
    if (!partial || partial->row.sender != binding.author() || partial->row.size != attachment.fileSize() ||
        partial->row.hash != attachment.fileHash()) {
        stateError("Group attachment partial unavailable");
    }
    return *partial;
}

// Read from the partial file's stored map, so that it costs the same for every block.
FileChunkInventory chunkInventory(const IncomingFilePartial &partial, const GroupAttachmentBinding &binding)
{
    const GroupAttachment &attachment = binding.attachment();
    // Rounds up, so a file one byte longer than a chunk has 2 units. The map holds one bit for
    // each unit, again rounded up: 17 units need (17 + 7) / 8 = 3 bytes.
    const qint64 units = (attachment.fileSize() + wendl::kFileChunkSize - 1) / wendl::kFileChunkSize;
    QByteArray map = partial.chunkMap;
    // A shorter map, such as an empty one, is filled up with zero bytes to the length the file
    // size calls for. A longer one goes to decode as it is.
    if (map.size() < (units + 7) / 8) {
        map.resize((units + 7) / 8, '\0');
    }
    try {
        return FileChunkInventory::decode(attachment.fileHash(), map, attachment.fileSize());
    } catch (const wendl::FormatError &) {
        stateError("Group attachment partial unavailable");
    }
}

// The defaults are what a missing record means. Within this class both flags only go from false to
// true: setLocalState merges with the stored values and completedHistory sets read.
struct LocalFlags {
    bool read = false;
    bool stopped = false;
};

// A missing record gives two false flags, but one that is unreadable or belongs to another author,
// recipient, digest or size raises an error. Falling back to the defaults there would silently
// lift an earlier stop.
LocalFlags readFlags(DatabaseTransaction &transaction, const GroupAttachmentBinding &binding)
{
    const std::optional<QString> text =
        FeatureStore::read(transaction, GroupAttachmentStore::kLocalStateNamespace, binding.id());
    if (!text) {
        return {};
    }
    Json state;
    try {
        state = json::parse(*text);
    } catch (const wendl::FormatError &) {
        stateError("Group attachment local state unavailable");
    }
    const std::optional<bool> read = state.is_object() ? json::boolField(state, "read") : std::nullopt;
    const std::optional<bool> stopped = state.is_object() ? json::boolField(state, "stopped") : std::nullopt;
    if (!state.is_object() || json::intField(state, "version") != std::optional<std::int64_t>(1) ||
        json::textField(state, "author") != binding.author() ||
        json::textField(state, "recipient") != binding.recipient() ||
        json::textField(state, "digest") != binding.attachment().fileHash() ||
        json::intField(state, "size") != std::optional<std::int64_t>(binding.attachment().fileSize()) || !read ||
        !stopped) {
        stateError("Group attachment local state unavailable");
    }
    return {*read, *stopped};
}

// Writes both flags at once, so a caller has to read the stored ones first and pass on the one it
// does not change. The identity fields are those that readFlags compares.
void writeFlags(DatabaseTransaction &transaction, const GroupAttachmentBinding &binding, LocalFlags flags,
                std::int64_t updated)
{
    Json state = Json::object();
    state["version"] = 1;
    state["author"] = json::fromString(binding.author());
    state["recipient"] = json::fromString(binding.recipient());
    state["digest"] = json::fromString(binding.attachment().fileHash());
    state["size"] = binding.attachment().fileSize();
    state["read"] = flags.read;
    state["stopped"] = flags.stopped;
    FeatureStore::write(transaction, GroupAttachmentStore::kLocalStateNamespace,
                        {{binding.id(), json::writeString(state)}}, {}, updated);
}

// Judges by the chunk map of the current transaction. Verification ran in an earlier one, and
// discardCorruptChunks may have removed chunks since.
void requireComplete(const IncomingFilePartial &partial, const GroupAttachmentBinding &binding)
{
    if (!chunkInventory(partial, binding).complete()) {
        stateError("Group attachment no longer complete");
    }
}

// Ties the verified bytes to this binding, so a result obtained for one attachment cannot complete
// another.
void proveVerified(const GroupAttachmentBinding &binding, const VerifiedGroupAttachment &verified)
{
    if (!verified.binding().sameAs(binding)) {
        stateError("Unbound group attachment completion");
    }
}

// The number of deleted rows is ignored on purpose: having no slot is fine, both on completion and
// after a stop.
void removeSlot(DatabaseTransaction &transaction, const QString &id)
{
    transaction.connection().run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                                 {IncomingFileSlots::kNamespace, id});
}

// Works on its arguments alone, with no access to the store or the database, which is what allows
// verify to run it on a worker.
QByteArray assemble(const GroupAttachment &attachment, const std::vector<GroupAttachmentBlock> &blocks)
{
    wendl::FileAssembler assembler(attachment.fileSize(), attachment.fileHash());
    for (const GroupAttachmentBlock &block : blocks) {
        assembler.add(block.offset(), block.data());
    }
    return assembler.finish();
}

} // namespace

// An empty mayReceive is accepted here, but authorize then refuses every request.
GroupAttachmentStore::GroupAttachmentStore(DatabaseService &database, LocalId localId, MayReceive mayReceive)
    : database_(database), localId_(std::move(localId)), mayReceive_(std::move(mayReceive))
{
}

// Stands in for the stored map once a file is completed, when its partial data has been removed. A
// size of one block plus one byte gives the offsets 0 and blockSize; size 0 gives none.
FileChunkInventory GroupAttachmentStore::fullInventory(const GroupAttachment &attachment)
{
    std::vector<qint64> offsets;
    for (qint64 offset = 0; offset < attachment.fileSize(); offset += GroupAttachmentBlock::blockSize) {
        offsets.push_back(offset);
    }
    return FileChunkInventory::fromOffsets(attachment.fileHash(), offsets, attachment.fileSize());
}

// Asks localId and mayReceive anew on each call, so a change of account or permission during a
// wait is noticed. An empty current adds no condition, whereas an empty mayReceive refuses. The
// recipient's own attachments are refused too.
void GroupAttachmentStore::authorize(const GroupAttachmentBinding &binding, const Current &current) const
{
    if (localId_() != binding.recipient() || binding.author() == binding.recipient() || !mayReceive_ ||
        !mayReceive_(binding) || (current && !current())) {
        stateError("Group attachment authorization changed");
    }
}

// Runs step with the post row and the partial row, both read in the same transaction. The step
// cannot suspend, so nothing it reads goes stale through a wait of its own. Binding, current and
// the step's captures are held by reference, so callers must await this directly.
QCoro::Task<> GroupAttachmentStore::transact(const GroupAttachmentBinding &binding, const Current &current, Step step,
                                             bool mutation)
{
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The named
    // variable keeps that closure alive until the awaits below are over.
    auto body = [&]() -> QCoro::Task<> {
        std::shared_ptr<Database> database = co_await database_.database();
        co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<> {
            // Checked inside the transaction, because opening the database and waiting for the
            // transaction may take long enough for the authorization to change.
            authorize(binding, current);
            // Read once: every step below works on this row and keeps it as stored.
            std::optional<IncomingFilePartial> partial = IncomingFileStore::partial(transaction, binding.id());
            if (partial && partial->row.domain != kGroupDomain) {
                wendl::raise<wendl::StateError>("Incoming file belongs to another local scope");
            }
            const PostRow row = readPost(transaction, binding);
            step(transaction, row, partial);
            // The second check throws out of the transaction body if the authorization ended
            // during the step, and relies on the transaction then dropping the step's writes.
            authorize(binding, current);
            co_return;
        });
    };
    // complete asks for this, as its step rewrites a row of messages.
    if (mutation) {
        co_await database_.withMessageMutation(body);
    } else {
        co_await body();
    }
}

// Stores one block and returns the inventory including it. The first block creates the partial
// row. A stopped or already completed attachment takes no more blocks.
QCoro::Task<FileChunkInventory> GroupAttachmentStore::persistBlock(GroupAttachmentBinding binding,
                                                                   GroupAttachmentBlock block, Current current)
{
    // Both checks on the block need only the binding, so a wrong block is refused before the
    // database is touched.
    if (block.reference() != binding.reference()) {
        wendl::raise<wendl::FormatError>("Group attachment reference changed");
    }
    binding.attachment().checkBlock(block);
    std::optional<FileChunkInventory> result;
    const wendl::Timestamp now = database_.incomingFileNow();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
        if (readFlags(transaction, binding).stopped) {
            stateError("Group attachment reception stopped");
        }
        if (isCompleted(row, binding.attachment())) {
            stateError("Group attachment already finalized");
        }
        IncomingFilePartial &file = checkPartial(transaction, binding, partial, true, now);
        const QByteArray bytes(block.data().constData(), block.data().size());
        IncomingFileRecords::persistChunks(transaction, file, binding.author(), {{bytes, block.offset()}}, now,
                                           kGroupDomain);
        // Derived from the row object that persistChunks was given, without reading the database
        // again.
        result = chunkInventory(file, binding);
    });
    co_return std::move(*result);
}

// With prepare this readies a reception: it refuses a stopped attachment, creates a missing
// partial row and claims a slot. Without it the call only looks, and a missing partial row is an
// error.
QCoro::Task<FileChunkInventory> GroupAttachmentStore::inventory(GroupAttachmentBinding binding, Current current,
                                                                bool prepare)
{
    std::optional<FileChunkInventory> result;
    const wendl::Timestamp now = database_.incomingFileNow();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
        if (prepare && readFlags(transaction, binding).stopped) {
            stateError("Group attachment reception stopped");
        }
        // A completed file needs no slot, so this returns before the claim even when prepare is
        // set.
        if (isCompleted(row, binding.attachment())) {
            result = fullInventory(binding.attachment());
            return;
        }
        result = chunkInventory(checkPartial(transaction, binding, partial, prepare, now), binding);
        if (prepare) {
            IncomingFileSlots::ClaimOptions claim;
            // Only tells whether anything is still missing: 0 for a complete inventory, 1
            // otherwise, however many chunks are absent.
            claim.newBytes = result->complete() ? 0 : 1;
            claim.replacingDomain = kGroupDomain;
            IncomingFileSlots::claim(transaction, binding.id(), now, claim);
        }
    });
    co_return std::move(*result);
}

// Returns the stored chunks in offset order, at most kMaxChunkRows of them. It does not ask for
// completeness; gaps are left to the assembly.
QCoro::Task<std::vector<GroupAttachmentBlock>> GroupAttachmentStore::readChunks(GroupAttachmentBinding binding,
                                                                                Current current)
{
    std::vector<GroupAttachmentBlock> blocks;
    const wendl::Timestamp now = database_.incomingFileNow();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &, Partial &partial) {
        // Called for its check alone: the chunks are read only if the partial row exists and has
        // the author, size and hash of the binding.
        checkPartial(transaction, binding, partial, false, now);
        const GroupAttachment &attachment = binding.attachment();
        transaction.connection().forEach(
            QStringLiteral("SELECT offset, bytes FROM incoming_chunks WHERE id = ? ORDER BY offset ASC LIMIT ?"),
            {binding.id(), kMaxChunkRows}, [&](const SqliteStatement &row) {
                blocks.push_back(GroupAttachmentBlock::make(row.blob(1), attachment.fileHash(), row.int64(0),
                                                            binding.reference(), attachment.fileSize()));
            });
    });
    co_return blocks;
}

// Reads the chunks in a transaction but assembles them outside it, so that the database is not
// held meanwhile. Authorization is therefore checked again after each wait. The result says
// nothing about later changes to the chunks, which is why prepareWrite and complete look at the
// map again.
QCoro::Task<VerifiedGroupAttachment> GroupAttachmentStore::verify(GroupAttachmentBinding binding, Current current)
{
    std::vector<GroupAttachmentBlock> blocks = co_await readChunks(binding, current);
    authorize(binding, current);
    QByteArray bytes;
    // Larger files are assembled on a worker to keep the event loop free; up to the limit it is
    // done in place.
    if (binding.attachment().fileSize() > kLoopAssemblyLimit) {
        // The worker owns its copies; the blocks' bytes are shared, never written.
        bytes = co_await wendl::onWorker(
            [attachment = binding.attachment(), blocks = std::move(blocks)] { return assemble(attachment, blocks); });
    } else {
        bytes = assemble(binding.attachment(), blocks);
    }
    authorize(binding, current);
    co_return VerifiedGroupAttachment(binding, std::move(bytes));
}

QCoro::Task<> GroupAttachmentStore::discardCorruptChunks(GroupAttachmentBinding binding, Current current)
{
    const wendl::Timestamp now = database_.incomingFileNow();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
        if (isCompleted(row, binding.attachment())) {
            stateError("Group attachment already finalized");
        }
        // removeChunks gets nothing but the id, so this check first makes sure the row is the
        // binding's own.
        checkPartial(transaction, binding, partial, false, now);
        IncomingFileStore::removeChunks(transaction, binding.id());
    });
}

// Records the destination before the file is completed, so that the path can be found again after
// a stop. Repeating the call with the same path returns the stored intent; another path for the
// same binding is refused.
QCoro::Task<GroupAttachmentWrite> GroupAttachmentStore::prepareWrite(GroupAttachmentBinding binding,
                                                                     VerifiedGroupAttachment verified, QString path,
                                                                     Current current)
{
    proveVerified(binding, verified);
    // A path with a NUL character would be cut short by file functions that take C strings, and
    // the recorded path would then not be the one written.
    if (path.isEmpty() || path.contains(QChar(u'\0'))) {
        stateError("Unavailable owned destination");
    }
    const QString text = GroupAttachmentWrite::encode(binding, path);
    const QString &space = GroupAttachmentWrite::kReceivedNamespace;
    const wendl::Timestamp now = database_.incomingFileNow();
    const std::int64_t updated = database_.timeSource().now().millis();
    std::optional<GroupAttachmentWrite> result;
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
        if (isCompleted(row, binding.attachment())) {
            stateError("Group attachment already finalized");
        }
        requireComplete(checkPartial(transaction, binding, partial, false, now), binding);
        if (const std::optional<QString> stored = FeatureStore::read(transaction, space, binding.id())) {
            std::optional<GroupAttachmentWrite> existing;
            try {
                existing = GroupAttachmentWrite::restore(binding.id(), *stored);
            } catch (const wendl::FormatError &) {
                stateError("Conflicting group write intent");
            }
            if (!existing->matches(binding, path)) {
                stateError("Conflicting group write intent");
            }
            result = std::move(existing);
            return;
        }
        // Checked only for a new intent, so a repeated call still succeeds at the limit. With
        // kMaxIntents records stored, the next new one is turned away.
        if (FeatureStore::count(transaction, space) >= GroupAttachmentWrite::kMaxIntents) {
            throw IncomingFileCapacityReached();
        }
        FeatureStore::write(transaction, space, {{binding.id(), text}}, {}, updated);
        // Restored from the very text just stored, since removeWrite later finds the record by
        // comparing its data.
        result = GroupAttachmentWrite::restore(binding.id(), text);
    });
    co_return std::move(*result);
}

// Returns true if this call completed the message and false if it was completed before, so a
// repeated call changes nothing. Message row, partial data, slot and intent change in one
// transaction.
QCoro::Task<bool> GroupAttachmentStore::complete(GroupAttachmentBinding binding, VerifiedGroupAttachment verified,
                                                 QString path, Current current)
{
    proveVerified(binding, verified);
    const wendl::Timestamp now = database_.incomingFileNow();
    const QString updatedAt = database_.timeSource().now().toIsoLocalShort();
    const QString &space = GroupAttachmentWrite::kReceivedNamespace;
    bool completed = false;
    co_await transact(
        binding, current,
        [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
            // The stop is checked before the completion, so a stopped attachment raises the error
            // here even if its row already has a path.
            if (readFlags(transaction, binding).stopped) {
                stateError("Group attachment reception stopped");
            }
            if (isCompleted(row, binding.attachment())) {
                return;
            }
            const std::optional<QString> stored = FeatureStore::read(transaction, space, binding.id());
            if (!stored) {
                stateError("Missing durable group write intent");
            }
            bool bound = false;
            // An unreadable intent leaves bound false and so ends in the same error as one for
            // another binding or path.
            try {
                bound = GroupAttachmentWrite::restore(binding.id(), *stored).matches(binding, path);
            } catch (const wendl::FormatError &) {
            }
            if (!bound) {
                stateError("Unbound durable group write intent");
            }
            requireComplete(checkPartial(transaction, binding, partial, false, now), binding);

            const GroupAttachment &attachment = binding.attachment();
            // The row is const, so the flag goes into a copy of the post, which is then written
            // back whole as groupData.
            Json post = row.post;
            post["attachmentComplete"] = true;
            SqliteConnection &connection = transaction.connection();
            // The values follow the order of the placeholders. A message that was read while still
            // without its file keeps the status read; otherwise it becomes delivered.
            const int changed = connection.run(
                QStringLiteral("UPDATE messages SET messageType = 'file', filePath = ?, fileName = ?, fileSize = ?, "
                               "fileHash = ?, ptt = ?, pttPlayed = 0, isDelivered = 1, status = ?, updatedAt = ?, "
                               "groupData = ? WHERE conversationId = ? AND uniqueId = ?"),
                {path, attachment.fileName(), attachment.fileSize(), attachment.fileHash(),
                 std::int64_t(attachment.ptt()), row.isRead ? QStringLiteral("read") : QStringLiteral("delivered"),
                 updatedAt, json::writeString(post), binding.conversation(), binding.id()});
            // No match means the row is gone, and more than one means the id is not unique, which
            // the LIMIT 1 in readPost would not show.
            if (changed != 1) {
                stateError("Missing group attachment post");
            }
            IncomingFileStore::removeDelivered(transaction, binding.id());
            removeSlot(transaction, binding.id());
            // Deletes the intent only if it still has the text checked above. An error here comes
            // after the message update and relies on the transaction undoing it.
            const int removed =
                connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"),
                               {space, binding.id(), *stored});
            if (removed != 1) {
                stateError("Group write ownership changed");
            }
            completed = true;
        },
        true);
    co_return completed;
}

// Gives nullopt while the file is still being received. A row whose path is set but whose type,
// hash or size disagree raises an error instead.
QCoro::Task<std::optional<QString>> GroupAttachmentStore::completedPath(GroupAttachmentBinding binding,
                                                                        Current current)
{
    std::optional<QString> path;
    co_await transact(binding, current, [&](DatabaseTransaction &, const PostRow &row, Partial &) {
        if (isCompleted(row, binding.attachment())) {
            path = row.filePath;
        }
    });
    co_return path;
}

// Describes the attachment without changing it. Unlike inventory, it accepts a missing partial row
// and reports an inventory without chunks.
QCoro::Task<wendl::GroupMediaLocalState> GroupAttachmentStore::localState(GroupAttachmentBinding binding,
                                                                          Current current)
{
    std::optional<wendl::GroupMediaLocalState> state;
    const wendl::Timestamp now = database_.incomingFileNow();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &partial) {
        const LocalFlags flags = readFlags(transaction, binding);
        const bool completed = isCompleted(row, binding.attachment());
        const GroupAttachment &attachment = binding.attachment();
        std::optional<FileChunkInventory> inventory;
        // Completion comes first, because complete removes the partial data and a finished file
        // would otherwise look like one with no chunks.
        if (completed) {
            inventory = fullInventory(attachment);
        } else if (!partial) {
            inventory = FileChunkInventory::fromOffsets(attachment.fileHash(), {}, attachment.fileSize());
        } else {
            inventory = chunkInventory(checkPartial(transaction, binding, partial, false, now), binding);
        }
        // The read flag is reported only together with completion: a stored true on a row without
        // a file comes out as false.
        state = wendl::GroupMediaLocalState{std::move(*inventory), completed, completed && flags.read, flags.stopped};
    });
    co_return std::move(*state);
}

// A false argument means leave as it is, not clear. With stopped stored as true, a call with read
// true and stopped false ends with both true.
QCoro::Task<> GroupAttachmentStore::setLocalState(GroupAttachmentBinding binding, Current current, bool read,
                                                  bool stopped)
{
    const std::int64_t updated = database_.timeSource().now().millis();
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &row, Partial &) {
        // Marking as read needs the completed file, whereas stopped may be set at any time.
        if (read && !isCompleted(row, binding.attachment())) {
            stateError("Group attachment is not available to open");
        }
        const LocalFlags flags = readFlags(transaction, binding);
        writeFlags(transaction, binding, {read || flags.read, stopped || flags.stopped}, updated);
    });
}

// Needs the stopped flag to be stored first, through setLocalState. From then on inventory refuses
// to prepare this attachment, so the freed slot is not claimed again by it. The step itself leaves
// the partial row and its chunks alone.
QCoro::Task<> GroupAttachmentStore::releaseStoppedSlot(GroupAttachmentBinding binding, Current current)
{
    co_await transact(binding, current, [&](DatabaseTransaction &transaction, const PostRow &, Partial &) {
        if (!readFlags(transaction, binding).stopped) {
            stateError("Group attachment is not stopped");
        }
        removeSlot(transaction, binding.id());
    });
}

// Opens an already completed file without going through authorize: mayReceive is not asked, so a
// file stays readable after permission to receive has ended. Only the recipient and current count.
// Gives nullopt if the file is not completed.
QCoro::Task<std::optional<GroupAttachmentHistory>>
GroupAttachmentStore::completedHistory(GroupAttachmentBinding binding, Current current, bool markRead)
{
    const auto check = [&] {
        if (localId_() != binding.recipient() || (current && !current())) {
            stateError("Group attachment history unavailable");
        }
    };
    const std::int64_t updated = database_.timeSource().now().millis();
    std::optional<GroupAttachmentHistory> history;
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<> {
        check();
        const PostRow row = readPost(transaction, binding);
        if (!isCompleted(row, binding.attachment())) {
            co_return;
        }
        LocalFlags flags = readFlags(transaction, binding);
        // Writes even if the flag was already set, which renews the record's update time. The
        // stopped flag read just before is carried along.
        if (markRead) {
            flags.read = true;
            writeFlags(transaction, binding, flags, updated);
        }
        // Repeated after the write, so that a mark made while current ceased to hold ends in an
        // error and not in a returned history.
        check();
        history = GroupAttachmentHistory{*row.filePath, flags.read, flags.stopped};
    });
    co_return history;
}

// Returns the records by binding id as raw text. Decoding is left to the caller, so one unreadable
// record does not hide the others.
QCoro::Task<std::map<QString, QString>> GroupAttachmentStore::writeRecords()
{
    std::map<QString, QString> records;
    const std::vector<FeatureRecord> rows = co_await FeatureStore(database_).list(GroupAttachmentWrite::kReceivedNamespace);
    for (const FeatureRecord &record : rows) {
        records.emplace(record.id, record.data);
    }
    co_return records;
}

// Deletes the intent only while its stored text is the one given. A record that was replaced or
// already removed raises an error, so a second call for the same intent fails. No authorization or
// post is needed.
QCoro::Task<> GroupAttachmentStore::removeWrite(GroupAttachmentWrite write)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const int removed = co_await database->run([&](SqliteConnection &connection) {
        return connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"),
                              {GroupAttachmentWrite::kReceivedNamespace, write.binding().id(), write.data()});
    });
    if (removed != 1) {
        stateError("Group write ownership changed");
    }
}

// Looks through the messages of all conversations, not just the binding's. The path is compared as
// text without being resolved, so it must be spelled as it was stored.
QCoro::Task<bool> GroupAttachmentStore::retainsPath(QString path)
{
    std::shared_ptr<Database> database = co_await database_.database();
    const bool found = co_await database->run([&](SqliteConnection &connection) {
        return connection
            .first(QStringLiteral("SELECT 1 FROM messages WHERE filePath = ? LIMIT 1"), {path},
                   [](const SqliteStatement &) { return true; })
            .has_value();
    });
    co_return found;
}

} // namespace wendloper

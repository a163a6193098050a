// The receiving side of files: metadata, content, assembly, completion and the inventory answer.
#include "service/messaging/message_files.h"

#include "service/messaging/ack_service.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/database_service.h"
#include "service/transfers/incoming_file_message_cache.h"
#include "service/storage/incoming_file_slots.h"
#include "service/transfers/large_file_inbox.h"
#include "service/messaging/message_inbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_transport.h"
#include "service/transfers/received_file_mark.h"
#include "service/core/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "files/disk_worker.h"

#include <set>
#include <vector>

namespace wendloper {

namespace {

// Returns an empty string both for a missing key and for a value that is not a string, so a caller
// that has to tell these apart must check the field itself, as receivePortableChunk does for the
// unique id.
QString payloadText(const wendl::Json &payload, const char *key)
{
    const wendl::Json *value = wendl::json::field(payload, key);
    return value && value->is_string() ? wendl::json::toQString(*value) : QString();
}

// The content of one payload, checked before anything is read.
struct ChunkPayload {
    // A segment carries no decoded content here: parse recognises the kind alone, and the raw
    // payload travels on to applyDiskContent.
    enum class Kind { chunk, batch, done, segment };
    Kind kind = Kind::chunk;
    std::vector<IncomingFileChunk> chunks;
    QString hash;

    // Sorts a payload by the keys it has, in the order chunks, fileSegment, done, and treats what
    // remains as a single chunk. Malformed content raises FormatError before applyPortableChunk
    // touches the database, so a bad payload leaves no partial state behind.
    static ChunkPayload parse(const wendl::Json &payload)
    {
        ChunkPayload parsed;
        if (payload.contains("chunks")) {
            const wendl::Json &chunks = payload["chunks"];
            // A batch may not also carry a single chunk or a completion, and holds from one up to
            // kBatchChunks entries.
            bool valid = !payload.contains("chunk") && !payload.contains("done") && chunks.is_array()
                         && !chunks.empty() && chunks.size() <= std::size_t(MessageFiles::kBatchChunks);
            std::set<std::int64_t> offsets;
            for (std::size_t i = 0; valid && i < chunks.size(); ++i) {
                const wendl::Json &entry = chunks[i];
                const wendl::Json *offset = wendl::json::field(entry, "offset");
                const wendl::Json *data = wendl::json::field(entry, "data");
                // The order of the tests matters: the pointers are checked before they are read,
                // and the length of the encoded text is limited before it is decoded. insert
                // reports false for an offset already seen, so a batch that lists offset 0 twice
                // is refused.
                valid = entry.is_object() && offset && offset->is_number_integer() && data && data->is_string()
                        && wendl::json::toQString(*data).size() <= MessageFiles::kMaxChunkDataChars
                        && offsets.insert(offset->get<std::int64_t>()).second;
                std::optional<QByteArray> bytes = valid ? wendl::base64Decode(wendl::json::toQString(*data))
                                                        : std::nullopt;
                valid = valid && bytes;
                if (valid) {
                    parsed.chunks.push_back(IncomingFileChunk{*bytes, offset->get<std::int64_t>()});
                }
            }
            // One bad entry refuses the batch as a whole, including the entries before it that
            // were already decoded.
            if (!valid) {
                wendl::raise<wendl::FormatError>("Invalid file chunk batch");
            }
            parsed.kind = Kind::batch;
            return parsed;
        }
        if (payload.contains("fileSegment")) {
            parsed.kind = Kind::segment;
            return parsed;
        }
        // The presence of the key decides, not its value. The digest is required here because it
        // is what lets a file announced without one be completed.
        if (payload.contains("done")) {
            const wendl::Json *hash = wendl::json::field(payload, "hash");
            if (!hash || !hash->is_string() || !MessageFiles::validAttachmentDigest(wendl::json::toQString(*hash))) {
                wendl::raise<wendl::FormatError>("Invalid attachment digest");
            }
            parsed.kind = Kind::done;
            parsed.hash = wendl::json::toQString(*hash);
            return parsed;
        }
        const wendl::Json *offset = wendl::json::field(payload, "offset");
        const wendl::Json *chunk = wendl::json::field(payload, "chunk");
        std::optional<QByteArray> bytes;
        // Missing, non-text or overlong data leaves bytes empty, and the test below turns that
        // into the same error as a bad offset.
        if (chunk && chunk->is_string() && wendl::json::toQString(*chunk).size() <= MessageFiles::kMaxChunkDataChars) {
            bytes = wendl::base64Decode(wendl::json::toQString(*chunk));
        }
        if (!offset || !offset->is_number_integer() || !bytes) {
            wendl::raise<wendl::FormatError>("Invalid file chunk");
        }
        parsed.chunks.push_back(IncomingFileChunk{*bytes, offset->get<std::int64_t>()});
        return parsed;
    }
};

} // namespace

// ---- metadata ------------------------------------------------------------------------------

QCoro::Task<> MessageFiles::handleFileMetadata(QString peerId, Message message)
{
    // The metadata, the content and the inventory answers of a file all go through serializeFile
    // under its unique id. The function object is a local so that it lives until the await has
    // finished.
    const std::function<QCoro::Task<>()> apply = [this, peerId, message]() {
        return applyFileMetadata(peerId, message);
    };
    co_await serializeFile<void>(message.uniqueId, apply);
}

// Handles first and repeated metadata alike. The checks run before anything is saved, and a repeat
// keeps the stored message, so the same announcement can arrive many times without a second row or
// a second publishIncoming.
QCoro::Task<> MessageFiles::applyFileMetadata(QString peerId, Message message)
{
    DatabaseService &database = state_.deps.database;
    MessagingTransport &transport = state_.transport();
    const QString uniqueId = message.uniqueId;
    const wendl::Timestamp at = transport.protocolNow();
    // Asked before the message lookup, so a late announcement of a stopped file is dropped without
    // an error and does not create the message again.
    const bool stopped = co_await database.wasIncomingFileStopped(uniqueId, peerId, at);
    if (stopped) {
        co_return;
    }
    qCDebug(lcService).noquote().nospace() << "Received file metadata from " << peerId << " for file "
                                           << message.fileName.value_or(QString());
    std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
    // An id already used for another sender, another recipient or an outgoing message is refused,
    // so a peer cannot attach its metadata to someone else's file.
    if (stored && (stored->fromDeviceId != peerId || stored->toDeviceId != state_.ownId() || stored->sent)) {
        wendl::raise<wendl::StateError>("Conflicting attachment identity");
    }
    if (stored && stored->status == MessageStatus::cancelled) {
        co_return;
    }
    // Size, name and the ptt flag must repeat exactly. Digests are compared when both sides have
    // one, so a digest that is still unknown on either side is no conflict.
    if (stored
        && (stored->fileSize != message.fileSize || stored->fileName != message.fileName || stored->ptt != message.ptt
            || (stored->fileHash && message.fileHash && *stored->fileHash != *message.fileHash))) {
        wendl::raise<wendl::FormatError>("Conflicting attachment content");
    }
    if (message.fileHash && !MessageFiles::validAttachmentDigest(*message.fileHash)) {
        wendl::raise<wendl::FormatError>("Invalid attachment digest");
    }
    // The file is already held, so the repeat is answered with a receipt and no transfer is set up
    // again.
    if (stored && stored->filePath) {
        co_await resendReceipt(*stored);
        co_return;
    }
    const bool secure = transport.usesSecureTransport(peerId);
    // Zero is a valid size, and a missing one is not. Without the secure transport a missing size
    // is let through and counts as zero below.
    if (secure && (!message.fileSize || *message.fileSize < 0 || *message.fileSize > maxAttachmentBytes)) {
        wendl::raise<wendl::FormatError>("Invalid attachment size");
    }
    const std::int64_t size = message.fileSize.value_or(0);
    // The comparison is strict: a file of exactly kSmallFileBytes is still assembled in memory.
    // The sending code draws the line at the same place, and both ends have to agree on it.
    const bool disk = size > kSmallFileBytes;
    if (disk && (!message.fileHash || !filePeerAllowed(peerId))) {
        wendl::raise<wendl::FormatError>("Disk transfer requires conversation consent");
    }
    // Both conditions are needed: a disk file that failed for another reason goes on and is
    // offered again.
    if (disk && stored && stored->status == MessageStatus::failed && integrityFailures_.value().contains(uniqueId)) {
        co_return;
    }
    // An existing state is reused, so repeated metadata does not throw away the progress already
    // shown for the file.
    std::shared_ptr<FileTransferState> transfer = transferState(uniqueId);
    if (!transfer) {
        transfer = std::make_shared<FileTransferState>(MessageStatus::waitingForFile, uniqueId, now(),
                                                       message.filePayloadId);
        registerTransfer(transfer);
    }
    // A file of at most kFastRouteBytes needs no fast route and shows as sending at once; a larger
    // one shows as connecting until the peer has such a route.
    transfer->phase().setValue(size <= kFastRouteBytes || transport.hasFastRoute(peerId) ? FileTransferPhase::sending
                                                                                        : FileTransferPhase::connecting);
    MessageChanges received;
    received.status = MessageStatus::waitingForFile;
    received.sent = false;
    // The stored message wins over the arriving one. A new one gets its status and sent flag from
    // this device instead of keeping the values in the peer's copy.
    const Message incoming = stored.value_or(message.copyWith(received));
    if (!stored) {
        const std::optional<std::int64_t> id = co_await state_.deps.repository.saveMessage(incoming);
        if (!id) {
            wendl::raise<wendl::StateError>("Could not persist file metadata");
        }
        MessageChanges withId;
        withId.id = *id;
        // Reached for a new message alone, and after saving, so that the listener receives the
        // message together with its row id.
        if (state_.publishIncoming) {
            state_.publishIncoming(incoming.copyWith(withId));
        }
    }
    // Content for a small file is accepted by applyPortableChunk when an incoming row exists, and
    // that row is opened below for secure peers.
    if (!secure) {
        co_return;
    }
    bool busy = false;
    try {
        // Reaching capacity is an error for a disk file, which then gets no offer. A small file
        // keeps its saved message in the waiting state, and its metadata counts as handled.
        co_await database.beginIncomingFile(uniqueId, peerId, size, message.fileHash);
    } catch (const IncomingFileCapacityReached &) {
        if (disk) {
            throw;
        }
        // The sender's inventory request hears "fileBusy".
        busy = true;
    }
    if (busy) {
        qCDebug(lcService).noquote() << "Incoming file capacity reached for" << uniqueId;
    }
    if (disk) {
        co_await largeFiles_->offer(incoming);
    }
}

QCoro::Task<> MessageFiles::resendReceipt(Message message)
{
    // The receipt that has not left yet answers the repeat; the allowance stays for later ones.
    auto waiting = state_.deps.ackService.receiptWaiting(message);
    if (co_await std::move(waiting)) {
        co_return;
    }
    // Asked last, because a receipt that is still waiting must not use up the allowance. When the
    // allowance is refused, nothing is sent and no error is raised.
    if (inbox_.admitDuplicateReceipt(message.fromDeviceId, message.uniqueId)) {
        co_await state_.deps.ackService.sendDeliveredAck(message);
    }
}

// ---- content -------------------------------------------------------------------------------

QCoro::Task<> MessageFiles::receivePortableChunk(QString peerId, wendl::Json payload)
{
    // The id is checked here and not with the rest of the payload, because serializeFile needs it
    // as its key before any content is examined.
    const wendl::Json *uniqueId = wendl::json::field(payload, "uniqueId");
    if (!uniqueId || !uniqueId->is_string()) {
        wendl::raise<wendl::FormatError>("Invalid attachment identifier");
    }
    // Copied out before the payload moves into the lambda below, since uniqueId points into that
    // payload.
    const QString id = wendl::json::toQString(*uniqueId);
    // Runs once: the payload moves into it.
    const std::function<QCoro::Task<>()> apply = [this, peerId, payload = std::move(payload)]() mutable {
        return applyPortableChunk(peerId, std::move(payload));
    };
    co_await serializeFile<void>(id, apply);
}

// Gives the in-memory assembly of a file, building it from the stored chunks when there is none or
// when the digest has changed. The caller must pass the stored rows in both of those cases, or the
// new assembler starts without the earlier bytes. The returned reference ends when the entry is
// erased from assemblers_.
MessageFiles::Assembly &MessageFiles::assemblyFor(const QString &uniqueId, const IncomingFileRow &row,
                                                  const std::vector<IncomingChunkRow> &stored)
{
    auto found = assemblers_.find(uniqueId);
    if (found != assemblers_.end() && found->second.hash == row.hash) {
        return found->second;
    }
    // The limit applies to new entries. Replacing a file's own assembly does not add to the count,
    // so it works even when the map is full.
    if (found == assemblers_.end() && assemblers_.size() >= kMaxAssemblers) {
        wendl::raise<wendl::StateError>("Incoming file capacity reached");
    }
    // Built (or rebuilt for a digest learnt late) from the stored chunks.
    Assembly assembly{wendl::FileAssembler(row.size, row.hash), row.hash};
    for (const IncomingChunkRow &chunk : stored) {
        assembly.assembler.add(chunk.offset, chunk.bytes);
    }
    // The old entry has to go first, because emplace leaves an existing key as it is and would
    // hand back the assembly with the outdated digest.
    assemblers_.erase(uniqueId);
    return assemblers_.emplace(uniqueId, std::move(assembly)).first->second;
}

// Takes a payload through parsing, the lookup of its message and then one of two routes:
// applyDiskContent for disk files, or storing and assembling for small ones. Content is tied to a
// message from this peer before any of it is written.
QCoro::Task<> MessageFiles::applyPortableChunk(QString peerId, wendl::Json payload)
{
    DatabaseService &database = state_.deps.database;
    const ChunkPayload content = ChunkPayload::parse(payload);
    const QString uniqueId = payloadText(payload, "uniqueId");
    if (!incomingMessages_) {
        MessageRepository &repository = state_.deps.repository;
        incomingMessages_ = std::make_unique<IncomingFileMessageCache>(
            database, [&repository](QString id) { return repository.getMessageByUniqueId(std::move(id)); },
            [this](const Message &held) { return largeFiles_->hasValidatedAdmission(held); });
    }
    std::optional<Message> message = co_await incomingMessages_->readMessage(uniqueId);
    // Content of a stopped file is ignored, while content that runs ahead of its metadata is an
    // error that the caller gets to see.
    if (!message) {
        const wendl::Timestamp at = state_.transport().protocolNow();
        const bool stopped = co_await database.wasIncomingFileStopped(uniqueId, peerId, at);
        if (stopped) {
            co_return;
        }
        wendl::raise<wendl::StateError>("Attachment metadata has not arrived");
    }
    if (message->messageType != MessageType::file || message->sent || message->fromDeviceId != peerId
        || message->toDeviceId != state_.ownId()) {
        wendl::raise<wendl::StateError>("Invalid attachment recipient");
    }
    if (message->status == MessageStatus::cancelled) {
        co_return;
    }
    // Late chunks of a file already held are dropped. A repeated completion gets a receipt, since
    // the sender may have missed the first.
    if (message->filePath) {
        if (content.kind == ChunkPayload::Kind::done) {
            co_await resendReceipt(*message);
        }
        co_return;
    }
    const std::int64_t size = message->fileSize.value_or(0);
    // A segment takes the disk route even when the announced size is small, so it cannot get into
    // the in-memory assembly.
    if (size > kSmallFileBytes || content.kind == ChunkPayload::Kind::segment) {
        // Permission and route are tested for each piece, not just when the file is offered, so
        // losing either one stops a running transfer.
        if (!filePeerAllowed(peerId) || !state_.transport().hasDirectFastRoute(peerId)) {
            wendl::raise<wendl::StateError>("Disk segments require a fast route");
        }
        // Once applyDiskContent has marked the admission as validated, later pieces skip this
        // database lookup.
        if (!largeFiles_->hasValidatedAdmission(*message)) {
            const std::optional<IncomingFileRow> row = co_await database.incomingFile(uniqueId);
            if (!row || row->sender != peerId) {
                wendl::raise<wendl::StateError>("Attachment metadata unavailable");
            }
        }
        co_await applyDiskContent(*message, std::move(payload), content.kind == ChunkPayload::Kind::done);
        co_return;
    }
    const std::optional<IncomingFileRow> row = co_await database.incomingFile(uniqueId);
    if (!row || row->sender != peerId) {
        wendl::raise<wendl::StateError>("Attachment metadata unavailable");
    }
    const std::set<QString> active = co_await database.reserveIncomingFileSlot(uniqueId, peerId);
    // Drops the assemblies whose ids are missing from the reserved set and shows their transfers
    // as waiting again. If content for one arrives later, assemblyFor builds it anew from the
    // stored chunks. erase returns the next position, so the iterator is advanced by hand just for
    // the entries that stay.
    for (auto held = assemblers_.begin(); held != assemblers_.end();) {
        if (active.contains(held->first)) {
            ++held;
            continue;
        }
        if (const std::shared_ptr<FileTransferState> transfer = transferState(held->first)) {
            transfer->status().setValue(MessageStatus::waitingForFile);
        }
        held = assemblers_.erase(held);
    }
    std::vector<IncomingChunkRow> stored;
    // Read before the arriving chunk is written, so the list holds earlier chunks and the new one
    // is added to the assembler exactly once below.
    if (!assemblers_.contains(uniqueId)) {
        stored = co_await database.incomingChunks(uniqueId);
    }
    IncomingFileRow current = *row;
    switch (content.kind) {
    case ChunkPayload::Kind::done: {
        DatabaseService::IncomingChunkWrite write;
        write.hash = content.hash;
        co_await database.persistIncomingChunk(uniqueId, peerId, write);
        current.hash = content.hash;
        // Suppose the metadata had no digest and two chunks are assembled under an empty one. The
        // completion then brings the digest, the two differ, and the chunks are read again so that
        // assemblyFor can rebuild under the new value.
        if (assemblers_.contains(uniqueId) && assemblers_.at(uniqueId).hash != current.hash) {
            stored = co_await database.incomingChunks(uniqueId);
        }
        assemblyFor(uniqueId, current, stored);
        break;
    }
    case ChunkPayload::Kind::chunk: {
        const IncomingFileChunk &chunk = content.chunks.front();
        DatabaseService::IncomingChunkWrite write;
        write.bytes = chunk.bytes;
        write.offset = chunk.offset;
        // The database is written first. If that fails, the assembler does not count bytes that a
        // rebuild from storage would lack.
        co_await database.persistIncomingChunk(uniqueId, peerId, write);
        assemblyFor(uniqueId, current, stored).assembler.add(chunk.offset, chunk.bytes);
        break;
    }
    case ChunkPayload::Kind::batch: {
        co_await database.persistIncomingChunks(uniqueId, peerId, content.chunks);
        Assembly &assembly = assemblyFor(uniqueId, current, stored);
        for (const IncomingFileChunk &chunk : content.chunks) {
            assembly.assembler.add(chunk.offset, chunk.bytes);
        }
        break;
    }
    case ChunkPayload::Kind::segment:
        break;
    }
    const Assembly &assembly = assemblers_.at(uniqueId);
    const std::shared_ptr<FileTransferState> transfer = transferState(uniqueId);
    if (transfer) {
        transfer->lastActivity = now();
        transfer->status().setValue(MessageStatus::downloading);
        transfer->phase().setValue(FileTransferPhase::sending);
        // An empty file counts as complete, which also avoids dividing by zero. With 250 of 1000
        // bytes stored the value is 0.25.
        transfer->progress().setValue(size == 0 ? 1.0 : double(assembly.assembler.storedBytes()) / double(size));
    }
    // The bytes and the digest may arrive in either order; whichever comes last passes this test
    // and finishes the file.
    if (assembly.assembler.storedBytes() != size || assembly.hash.isEmpty()) {
        co_return;
    }
    // Copied out of the map entry because content for another file can erase entries of
    // assemblers_ while this coroutine is suspended.
    const QString hash = assembly.hash;
    QByteArray bytes;
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and the cleanup has to wait for the database.
    std::exception_ptr corrupt;
    try {
        if (size > kFastRouteBytes) {
            // The worker gets its own copy, so the joining of a larger file does not depend on the
            // map entry staying in place.
            const wendl::FileAssembler copy = assembly.assembler;
            QCoro::Task<QByteArray> finishing = wendl::onWorker([copy]() { return copy.finish(); });
            bytes = co_await std::move(finishing);
        } else {
            bytes = assembly.assembler.finish();
        }
    } catch (const wendl::FormatError &) {
        corrupt = std::current_exception();
    }
    // Stored chunks and assembly are removed together; if one of them stayed, the corrupt bytes
    // would return with the next piece.
    if (corrupt) {
        // The sender's next inventory shows nothing received, and it starts over.
        co_await database.discardIncomingChunks(uniqueId, peerId, hash);
        assemblers_.erase(uniqueId);
        if (transfer) {
            transfer->progress().setValue(0.0);
        }
        std::rethrow_exception(corrupt);
    }
    co_await completeSmallFile(*message, bytes);
}

// The receipt goes out last, after the file is stored and its path recorded, so the sender is not
// told of a delivery that could still fail here. If storing throws, the assembly is still in place
// and a repeated piece can try again.
QCoro::Task<> MessageFiles::completeSmallFile(Message message, QByteArray bytes)
{
    const QString uniqueId = message.uniqueId;
    // The stored name is derived from the id and the name's last segment: never a peer's path.
    const QString name = message.fileName.value_or(QStringLiteral("file"));
    const QString path = co_await store_.store(uniqueId, name, bytes);
    const Message completed = co_await finishReceivedFile(message, path);
    assemblers_.erase(uniqueId);
    // A clip above kFastRouteBytes still arrives as an ordinary file; it is just not handed to
    // publishTalkie_.
    if (completed.ptt && bytes.size() <= kFastRouteBytes && publishTalkie_) {
        publishTalkie_(completed);
    }
    co_await state_.deps.ackService.sendDeliveredAck(completed);
}

// Passes one piece to largeFiles_ and turns the outcome into transfer state. The steps after the
// try block run once per piece until a receipt brings a path, which means the file is complete.
QCoro::Task<> MessageFiles::applyDiskContent(Message message, wendl::Json payload, bool done)
{
    const QString uniqueId = message.uniqueId;
    const std::int64_t size = message.fileSize.value_or(0);
    const std::shared_ptr<FileTransferState> transfer = transferState(uniqueId);
    // Set before the call, so that the verifying phase is visible while receive is still working
    // on the completion.
    if (done && transfer) {
        transfer->phase().setValue(FileTransferPhase::verifying);
        transfer->remaining().setValue(std::nullopt);
    }
    LargeFileReceipt receipt;
    std::optional<bool> integrity;
    std::exception_ptr error;
    try {
        receipt = co_await largeFiles_->receive(message, std::move(payload));
    } catch (const LargeFileIntegrityException &failure) {
        integrity = failure.permanent();
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    // A damaged file loses its transfer state in either case. If the failure is permanent the
    // message is also marked as failed and published; otherwise its status is left alone.
    if (integrity) {
        removeTransfer(uniqueId);
        if (*integrity) {
            co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::failed);
            const Message failed = co_await latestFile(message);
            publish(failed);
        }
        std::rethrow_exception(error);
    }
    // Other errors keep the transfer state and show it as connecting, since the file itself has
    // not been found damaged.
    if (error) {
        if (transfer) {
            transfer->phase().setValue(FileTransferPhase::connecting);
        }
        std::rethrow_exception(error);
    }
    largeFiles_->markAdmissionValidated(message);
    if (transfer) {
        transfer->lastActivity = now();
        transfer->status().setValue(MessageStatus::downloading);
        transfer->phase().setValue(done ? FileTransferPhase::verifying : FileTransferPhase::sending);
        transfer->progress().setValue(size == 0 ? 1.0 : double(receipt.received) / double(size));
    }
    if (!receipt.path) {
        co_return;
    }
    const QString path = *receipt.path;
    // The message holds the path before the inbox forgets the offer: stopped in between, the
    // next start finds a stored file and completes the offer that is left.
    co_await recordReceivedFile(message, path);
    co_await largeFiles_->complete(uniqueId);
    const Message completed = publishReceivedFile(message, path);
    co_await state_.deps.ackService.sendDeliveredAck(completed);
}

// Joins the two closing steps for small files. applyDiskContent calls them separately because it
// has to complete the offer between them.
QCoro::Task<Message> MessageFiles::finishReceivedFile(Message message, QString path)
{
    co_await recordReceivedFile(message, path);
    co_return publishReceivedFile(message, path);
}

// The mark is set on the worker before the path is recorded, so if marking throws, the database
// does not list the file as received. The lambda owns its copy of the path, which keeps the view
// into it valid.
QCoro::Task<> MessageFiles::recordReceivedFile(Message message, QString path)
{
    QCoro::Task<> marking = wendl::onWorker([path]() {
        markReceivedFile(std::u16string_view(reinterpret_cast<const char16_t *>(path.utf16()), path.size()));
    });
    co_await std::move(marking);
    co_await state_.deps.database.completeIncomingFile(message.uniqueId, path);
}

// Runs without suspending. The transfer state is removed before the delivered message is
// published, and the completed copy is returned for the receipt.
Message MessageFiles::publishReceivedFile(const Message &message, const QString &path)
{
    removeTransfer(message.uniqueId);
    MessageChanges done;
    done.filePath = path;
    done.status = MessageStatus::delivered;
    done.isDelivered = true;
    const Message completed = message.copyWith(done);
    publish(completed);
    return completed;
}

// ---- the inventory answer ------------------------------------------------------------------

QCoro::Task<wendl::FileChunkInventory> MessageFiles::incomingFileInventory(QString fileHash, QString uniqueId,
                                                                           QString recipientId, QString senderId,
                                                                           std::int64_t fileSize)
{
    // Disk files pass through fileGate and then diskInventory, which checks the stored message
    // itself. For small files the identifying values go to the database, which gives the answer.
    if (fileSize > kSmallFileBytes) {
        if (!filePeerAllowed(senderId) || recipientId != state_.ownId()) {
            wendl::raise<wendl::StateError>("Disk transfers unavailable");
        }
        std::function<QCoro::Task<wendl::FileChunkInventory>(FileHistoryOperationPtr)> guarded =
            [this, fileHash, uniqueId, recipientId, senderId, fileSize](FileHistoryOperationPtr operation) {
                return diskInventory(operation, fileHash, uniqueId, recipientId, senderId, fileSize);
            };
        wendl::FileChunkInventory inventory = co_await state_.fileGate.run<wendl::FileChunkInventory>(guarded);
        co_return inventory;
    }
    std::function<QCoro::Task<wendl::FileChunkInventory>()> answer = [this, fileHash, uniqueId, recipientId,
                                                                      senderId, fileSize]() {
        return state_.deps.database.incomingFileInventory(uniqueId, senderId, recipientId, fileSize, fileHash);
    };
    wendl::FileChunkInventory inventory = co_await serializeFile<wendl::FileChunkInventory>(uniqueId, answer);
    co_return inventory;
}

QCoro::Task<wendl::FileChunkInventory> MessageFiles::diskInventory(FileHistoryOperationPtr operation, QString fileHash,
                                                                   QString uniqueId, QString recipientId,
                                                                   QString senderId, std::int64_t fileSize)
{
    const std::function<QCoro::Task<wendl::FileChunkInventory>()> answer =
        [this, operation, fileHash, uniqueId, recipientId, senderId, fileSize]() -> QCoro::Task<wendl::FileChunkInventory> {
        // Checked inside the serialized function, because the operation may have ended between
        // passing the gate and getting here.
        operation->check();
        const std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
        // The request must describe exactly the stored offer. A stored message without a size or
        // digest does not match either, since an empty optional differs from any value.
        if (!stored || stored->sent || stored->fromDeviceId != senderId || stored->toDeviceId != recipientId
            || stored->fileSize != fileSize || stored->fileHash != fileHash) {
            wendl::raise<wendl::StateError>("Disk offer unavailable");
        }
        const wendl::FileTransferLayout layout(fileSize);
        const bool cancelled = stored->status == MessageStatus::cancelled;
        // Both answers can be given without largeFiles_. A finished file lists every block as
        // held: 10 bytes in blocks of 4 give the offsets 0, 4 and 8. A cancelled one lists none
        // and sets stopped, even if it has a path, and the sender then cancels its side.
        if (cancelled || stored->filePath) {
            std::vector<qint64> held;
            if (!cancelled) {
                for (qint64 offset = 0; offset < fileSize; offset += layout.blockBytes()) {
                    held.push_back(offset);
                }
            }
            wendl::FileChunkInventory::FromOffsetsOptions options;
            options.blockBytes = layout.blockBytes();
            options.stopped = cancelled;
            co_return wendl::FileChunkInventory::fromOffsets(fileHash, held, fileSize, options);
        }
        wendl::FileChunkInventory inventory = co_await largeFiles_->inventory(*stored);
        co_return inventory;
    };
    wendl::FileChunkInventory inventory = co_await serializeFile<wendl::FileChunkInventory>(uniqueId, answer);
    co_return inventory;
}

} // namespace wendloper

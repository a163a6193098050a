/*
 * Receives large files to disk in resumable blocks, keeping one JSON record per file in the
 * feature store with its terms, acceptance, expiry, committed-block bitmap and corruption count.
 * An offer creates the record, acceptance reserves space and marks it, and segments then pass
 * through an open receiver whose assembler writes the partial file and commits each finished block
 * back into the record. The final message checks the whole file and either finishes it or resets
 * the bitmap for another attempt. Records outlast the process while open receivers exist only in
 * memory, so a receiver is rebuilt from its record when needed. Nearly every wait is followed by a
 * lifetime check, because the inbox may be destroyed while a coroutine is suspended.
 */
#include "service/transfers/large_file_inbox.h"

#include "service/core/service_log.h"
#include "service/storage/database_service.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/utf8.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"
#include "files/partial_attachment.h"
#include "files/segmented_file_assembler.h"

#include <exception>
#include <vector>

namespace wendloper {

namespace {

wendl::StateError receiverClosed()
{
    return wendl::StateError(QStringLiteral("Disk receiver closed"));
}

wendl::StateError offerUnavailable()
{
    return wendl::StateError(QStringLiteral("Disk offer unavailable"));
}

wendl::FormatError invalidSegment()
{
    return wendl::FormatError(QStringLiteral("Invalid disk segment"));
}

// A missing key and a value of another type both give an empty result, so callers treat malformed
// records like incomplete ones.
std::optional<QString> textAt(const wendl::Json &record, const char *key)
{
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return std::nullopt;
    }
    // File names keep every character, a leading U+FEFF too.
    return wendl::utf8::decode(found->get_ref<const std::string &>());
}

// Only whole numbers count: a float or a number written as text gives an empty result, just like a
// missing key.
std::optional<std::int64_t> integerAt(const wendl::Json &record, const char *key)
{
    auto found = record.find(key);
    if (found == record.end()) {
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    return std::nullopt;
}

// Strict on purpose of type: a missing key, a number or the text "true" all count as false.
bool isTrue(const wendl::Json &record, const char *key)
{
    auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

// A new offer is stored without this key, so its absence means that no whole-file check has failed
// yet.
std::int64_t corruptions(const wendl::Json &record)
{
    return integerAt(record, "corruptions").value_or(0);
}

// The first failed check leaves a count of 1 and the file may be sent again; at 2 it is refused
// from then on.
bool failedForGood(const wendl::Json &record)
{
    return corruptions(record) >= 2;
}

// The record's data as an object; anything else counts as an empty object.
wendl::Json parseRecord(const QString &text)
{
    try {
        wendl::Json value = wendl::json::parse(text);
        if (value.is_object()) {
            return value;
        }
    } catch (const wendl::FormatError &) {
        // Unreadable data counts as an empty object, which no message fits.
    }
    return wendl::Json::object();
}

// The same fallback must serve opening and discarding, or a nameless message's finished file would
// not be found again for deletion.
QString partialName(const Message &message)
{
    return message.fileName.value_or(QStringLiteral("file"));
}

// The comparison is strict: an offer expiring at 5000 is live at 4999 and dead at 5000. A record
// without a readable expiry is never live.
bool isLiveOffer(const wendl::Json &record, std::int64_t nowMillis)
{
    std::optional<std::int64_t> expires = integerAt(record, "expires");
    return expires && *expires > nowMillis;
}

// What a record offers, its texts decoded once: an open receiver checks every segment against it.
struct OfferTerms {
    std::optional<std::int64_t> expires;
    bool nameValid = false; // "name" is null or text
    std::optional<QString> name;
    std::optional<QString> sender;
    std::optional<std::int64_t> size;
    std::optional<QString> hash;

    // A null name and a malformed one both leave `name` empty. `nameValid` tells them apart, so
    // that only a proper null can match a message without a file name.
    static OfferTerms of(const wendl::Json &record)
    {
        OfferTerms terms;
        terms.expires = integerAt(record, "expires");
        auto name = record.find("name");
        terms.nameValid = name != record.end() && (name->is_null() || name->is_string());
        if (terms.nameValid && !name->is_null()) {
            terms.name = textAt(record, "name");
        }
        terms.sender = textAt(record, "sender");
        terms.size = integerAt(record, "size");
        terms.hash = textAt(record, "hash");
        return terms;
    }

    // The offer fits the message: a received message with the recorded sender, size, hash and
    // name, and the offer has not expired.
    bool fits(const Message &message, std::int64_t nowMillis) const
    {
        if (message.sent || !expires || *expires <= nowMillis || !nameValid) {
            return false;
        }
        // An empty sender or hash never equals the message's value, so a record lacking either is
        // refused. The name may be absent on both sides.
        return sender == message.fromDeviceId && size == message.fileSize && message.fileHash
               && hash == *message.fileHash && name == message.fileName;
    }
};

void bound(const OfferTerms &terms, const Message &message, std::int64_t nowMillis)
{
    if (!terms.fits(message, nowMillis)) {
        throw offerUnavailable();
    }
}

// For records with no decoded terms at hand; an open receiver passes its kept terms to the other
// overload instead.
void bound(const wendl::Json &record, const Message &message, std::int64_t nowMillis)
{
    bound(OfferTerms::of(record), message, nowMillis);
}

// The stored bitmap of committed blocks, decoded for `hash` and `size`.
wendl::FileChunkInventory decodeReceived(const wendl::Json &record, const QString &hash, std::int64_t size,
                                         bool awaitingAcceptance, bool failed)
{
    const std::optional<QString> received = textAt(record, "received");
    // Missing text and broken base64 end in the same FormatError as other bad inventories, so a
    // caller such as accept needs one handler.
    std::optional<QByteArray> bitmap = received ? wendl::base64Decode(*received) : std::nullopt;
    if (!bitmap) {
        throw wendl::FormatError(QStringLiteral("Invalid file chunk inventory"));
    }
    return wendl::FileChunkInventory::decode(hash, *bitmap, size,
                                             {.blockBytes = wendl::FileTransferLayout::blockBytesFor(size),
                                              .awaitingAcceptance = awaitingAcceptance,
                                              .failed = failed});
}

// The two flags come from the record, not the bitmap: not yet accepted means awaiting acceptance,
// and two corruptions mean failed.
wendl::FileChunkInventory recordInventory(const wendl::Json &record, const Message &message)
{
    return decodeReceived(record, message.fileHash.value_or(QString()), message.fileSize.value_or(0),
                          !isTrue(record, "accepted"), failedForGood(record));
}

wendl::FileChunkInventory emptyInventory(const QString &hash, std::int64_t size)
{
    return wendl::FileChunkInventory::fromOffsets(hash, {}, size,
                                                  {.blockBytes = wendl::FileTransferLayout::blockBytesFor(size)});
}

// Lengths are summed per block because the last block may be shorter. With 4-byte blocks and a
// 10-byte file, missing offsets 4 and 8 give 4 + 2 = 6, not 8.
std::int64_t missingBytes(const wendl::FileChunkInventory &inventory)
{
    const wendl::FileTransferLayout layout(inventory.fileSize());
    std::int64_t missing = 0;
    for (qint64 offset : inventory.missingOffsets()) {
        missing += layout.lengthAt(offset);
    }
    return missing;
}

} // namespace

struct LargeFileInbox::Receiver {
    // Declared before the assembler, which is built on this file, so that it is destroyed after
    // it.
    std::shared_ptr<wendl::PartialAttachment> partial;
    std::unique_ptr<wendl::SegmentedFileAssembler> assembler;
    wendl::Json record;
    OfferTerms terms; // of `record`, which only a whole new record changes
    // Kept in memory only: once the receiver is closed and reopened, the admission has to be
    // marked again.
    bool admissionValidated = false;

    // Replaces record and terms together so they cannot drift apart; the terms are read before
    // `next` is moved away.
    void hold(wendl::Json next)
    {
        terms = OfferTerms::of(next);
        record = std::move(next);
    }
};

LargeFileInbox::LargeFileInbox(DatabaseService &database, LargeFileInboxStorage &storage, wendl::ProtocolNow now,
                               AcceptedCallback accepted, FailedCallback failed)
    : database_(database),
      storage_(storage),
      records_(database),
      now_(std::move(now)),
      accepted_(std::move(accepted)),
      failed_(std::move(failed))
{
}

// Releasing lifetime_ expires the Alive handles held by suspended coroutines, which then throw at
// their next check instead of using members that are gone.
LargeFileInbox::~LargeFileInbox() = default;

// Static and given the caller's own weak handle, so it can run after the inbox itself has been
// destroyed.
void LargeFileInbox::ensureAlive(const Alive &alive)
{
    if (alive.expired()) {
        throw receiverClosed();
    }
}

std::int64_t LargeFileInbox::nowMillis() const
{
    return now_().millis();
}

QCoro::Task<> LargeFileInbox::store(QString fileId, wendl::Json record)
{
    const Alive alive = lifetime_;
    const QString data = wendl::json::writeString(record);
    // The database goes first: if the write fails, the open receiver keeps the record that is
    // still stored.
    co_await records_.put(kNamespace, fileId, data);
    ensureAlive(alive);
    // Looked up only after the wait, since the receiver may have been opened or closed in the
    // meantime.
    auto open = receivers_.find(fileId);
    if (open != receivers_.end()) {
        open->second->hold(record);
    }
}

// Prefers an open receiver's record to a database read. Whichever source is used, the record is
// checked against the message before it is returned, so callers get only live, matching offers.
QCoro::Task<wendl::Json> LargeFileInbox::load(Message message)
{
    const Alive alive = lifetime_;
    wendl::Json record;
    auto open = receivers_.find(message.uniqueId);
    if (open != receivers_.end()) {
        record = open->second->record;
    } else {
        std::optional<QString> stored = co_await records_.read(kNamespace, message.uniqueId);
        ensureAlive(alive);
        if (!stored) {
            throw offerUnavailable();
        }
        // Unreadable data becomes an empty object, which has no expiry and therefore fails the
        // check below as an unavailable offer.
        record = parseRecord(*stored);
    }
    bound(record, message, nowMillis());
    co_return record;
}

QCoro::Task<> LargeFileInbox::offer(Message message)
{
    const Alive alive = lifetime_;
    std::optional<QString> stored = co_await records_.read(kNamespace, message.uniqueId);
    ensureAlive(alive);
    // A repeated offer is only compared with the stored one. Its acceptance, committed blocks and
    // original expiry stay as they were, and no callback runs.
    if (stored) {
        bound(parseRecord(*stored), message, nowMillis());
        co_return;
    }
    const std::int64_t size = message.fileSize.value_or(0);
    // The layout and empty inventory are built before anything is written, so a size or hash they
    // reject leaves no record behind.
    const wendl::FileTransferLayout layout(size);
    const QString hash = message.fileHash.value_or(QString());
    const wendl::FileChunkInventory empty = emptyInventory(hash, layout.size());
    wendl::Json record = wendl::Json::object();
    record["sender"] = wendl::json::fromString(message.fromDeviceId);
    record["size"] = size;
    record["hash"] = wendl::json::fromString(hash);
    // The null is written explicitly, because a record without the key counts as having an invalid
    // name and would fit no message.
    record["name"] = message.fileName ? wendl::json::fromString(*message.fileName) : wendl::Json(nullptr);
    record["accepted"] = false;
    record["received"] = wendl::json::fromString(wendl::base64Encode(empty.encode()));
    // 86,400,000 ms is 24 hours from the first offer. Neither acceptance nor arriving blocks
    // extend it, so a transfer still running at that moment is refused at its next segment.
    record["expires"] = nowMillis() + kOfferLifetimeMillis;
    co_await store(message.uniqueId, record);
    ensureAlive(alive);
    accepted_(message.uniqueId, false);
}

QCoro::Task<> LargeFileInbox::accept(Message message)
{
    const Alive alive = lifetime_;
    wendl::Json record = co_await load(message);
    ensureAlive(alive);
    // This file counts in full, the others only with what they still lack. Accepting 50 MiB while
    // another accepted offer has 60 of its 100 MiB committed asks for 50 + 40 = 90 MiB.
    std::int64_t need = message.fileSize.value_or(0);
    const std::int64_t now = nowMillis();
    std::vector<FeatureRecord> others = co_await records_.list(kNamespace);
    ensureAlive(alive);
    for (const FeatureRecord &other : others) {
        if (other.id == message.uniqueId) {
            continue;
        }
        const wendl::Json offer = parseRecord(other.data);
        // Offers that are unaccepted or expired hold no claim on space.
        if (!isTrue(offer, "accepted") || !isLiveOffer(offer, now)) {
            continue;
        }
        const std::optional<QString> hash = textAt(offer, "hash");
        const std::optional<std::int64_t> size = integerAt(offer, "size");
        if (!hash || !size || !wendl::FileTransferLayout::isDiskSize(*size)) {
            continue; // unreadable: reserves nothing, and prune removes it
        }
        try {
            // The two flags do not matter here, as only the missing offsets are read.
            need += missingBytes(decodeReceived(offer, *hash, *size, false, false));
        } catch (const wendl::FormatError &error) {
            // An unreadable bitmap reserves nothing; prune removes its offer.
            qCDebug(lcService) << "Disk offer with an unreadable bitmap:" << error.message();
        }
    }
    co_await storage_.prepareSpace(need);
    ensureAlive(alive);
    // This copy was loaded before the waits above and is written back whole. A block committed for
    // the same file in between would be lost from the bitmap, which is why operations on one file
    // must not overlap.
    record["accepted"] = true;
    co_await store(message.uniqueId, record);
    ensureAlive(alive);
    accepted_(message.uniqueId, true);
}

QCoro::Task<wendl::FileChunkInventory> LargeFileInbox::inventory(Message message)
{
    const Alive alive = lifetime_;
    wendl::Json record = co_await load(message);
    ensureAlive(alive);
    wendl::FileChunkInventory stored = recordInventory(record, message);
    // An offer that cannot take segments yet, or any more, is answered from the record alone,
    // without opening a file or using one of the receiver slots.
    if (stored.awaitingAcceptance() || stored.failed()) {
        co_return stored;
    }
    // Opening compares the bitmap with the file on disk and may reset it, so the sender is told
    // what the open receiver holds rather than what the record claimed.
    std::shared_ptr<Receiver> open = co_await receiver(message, std::move(record));
    co_return open->assembler->inventory();
}

QCoro::Task<std::shared_ptr<LargeFileInbox::Receiver>> LargeFileInbox::receiver(Message message,
                                                                                wendl::Json record)
{
    auto found = receivers_.find(message.uniqueId);
    if (found != receivers_.end()) {
        std::shared_ptr<Receiver> open = found->second; // co_return moves from what it names
        co_return open;
    }
    // An early refusal that avoids opening a file for nothing. The limit is tested again after the
    // waits, where it counts.
    if (int(receivers_.size()) >= kMaxReceivers) {
        throw wendl::StateError(QStringLiteral("Incoming file capacity reached"));
    }
    // Decoded before the file is opened, so an unreadable bitmap throws while there is nothing to
    // close.
    wendl::FileChunkInventory inventory = recordInventory(record, message);
    const wendl::FileTransferLayout layout(message.fileSize.value_or(0));
    const QString id = message.uniqueId;
    const QString name = partialName(message);
    const Alive alive = lifetime_;
    std::shared_ptr<wendl::PartialAttachment> partial = co_await storage_.openPartial(id, name);

    auto opened = std::make_shared<Receiver>();
    // C++ does not allow co_await inside a catch handler, so the error is kept and the file is
    // closed after the block.
    std::exception_ptr failure;
    try {
        ensureAlive(alive);
        const qint64 length = co_await partial->length();
        ensureAlive(alive);
        // A finished file must go with a complete bitmap; otherwise segments would be requested
        // for a file that can no longer take them.
        if (partial->finalized() && !inventory.complete()) {
            throw wendl::StateError(QStringLiteral("Conflicting completed disk attachment"));
        }
        bool trusted = true;
        // Each claimed block must end within the file. With 4-byte blocks and a 6-byte file, block
        // 0 ends at 4 and passes, while a claimed block 1 ends at 8 and fails. Only the length is
        // tested here; the contents are checked by the final verification.
        for (qint64 unit = 0; unit < inventory.unitCount() && trusted; ++unit) {
            const qint64 offset = unit * layout.blockBytes();
            trusted = !inventory.contains(offset) || offset + layout.lengthAt(offset) <= length;
        }
        if (!trusted) {
            // The partial file lost blocks its bitmap claims (a crash before the flush, or a
            // replaced file): start over rather than hand out a file with holes.
            inventory = emptyInventory(inventory.fileHash(), layout.size());
            // The reset bitmap is stored before any segment is taken, so another restart does not
            // bring the lost blocks back as committed.
            record["received"] = wendl::json::fromString(wendl::base64Encode(inventory.encode()));
            const QString data = wendl::json::writeString(record);
            co_await records_.put(kNamespace, id, data);
            ensureAlive(alive);
        }
        opened->partial = partial;
        opened->hold(std::move(record));
        // The commit runs after the assembler awaited the disk, and awaits the database itself:
        // it holds the inbox and the receiver weakly and checks both after every wait.
        std::weak_ptr<Receiver> weakReceiver = opened;
        auto commit = [this, alive, weakReceiver, id](wendl::FileChunkInventory next) -> QCoro::Task<> {
            std::shared_ptr<Receiver> receiver = weakReceiver.lock();
            if (alive.expired() || !receiver) {
                throw receiverClosed();
            }
            wendl::Json updated = receiver->record;
            // Given up before the database wait, so that a pending commit does not keep a dropped
            // receiver alive.
            receiver.reset();
            const QString received = wendl::base64Encode(next.encode());
            updated["received"] = wendl::json::fromString(received);
            const QString data = wendl::json::writeString(updated);
            // Once per block: the record is rewritten in place, and stored anew only when it is gone.
            QCoro::Task<bool> rewriting = records_.update(kNamespace, id, data);
            if (!co_await std::move(rewriting)) {
                if (alive.expired()) {
                    throw receiverClosed();
                }
                QCoro::Task<> writing = records_.put(kNamespace, id, data);
                co_await std::move(writing);
            }
            // Memory follows only after the write has succeeded. Just the bitmap is replaced, and
            // the decoded terms stay valid because they do not depend on it.
            if (std::shared_ptr<Receiver> still = weakReceiver.lock()) {
                still->record["received"] = wendl::json::fromString(received);
            }
        };
        // Copied first, because the inventory is moved in the same call and argument evaluation
        // order is not fixed.
        const QString hash = inventory.fileHash();
        opened->assembler = std::make_unique<wendl::SegmentedFileAssembler>(layout, hash, *partial,
                                                                            std::move(inventory), std::move(commit));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await partial->close();
        std::rethrow_exception(failure);
    }
    // The opened file belongs to nobody else at this point, so it is closed before the error
    // leaves.
    if (alive.expired()) {
        co_await partial->close();
        throw receiverClosed();
    }
    // Other calls may have opened receivers while this one waited for the storage.
    auto raced = receivers_.find(id);
    if (raced != receivers_.end() || int(receivers_.size()) >= kMaxReceivers) {
        // Taken before the wait below, during which the map entry may disappear. The file opened
        // by this call is closed and the winner's receiver is used.
        std::shared_ptr<Receiver> existing = raced != receivers_.end() ? raced->second : nullptr;
        co_await partial->close();
        ensureAlive(alive);
        if (!existing) {
            throw wendl::StateError(QStringLiteral("Incoming file capacity reached"));
        }
        co_return existing;
    }
    // No wait separates this from the check above, so the map cannot exceed kMaxReceivers.
    receivers_.emplace(id, opened);
    co_return opened;
}

QCoro::Task<> LargeFileInbox::forget(QString fileId)
{
    auto found = receivers_.find(fileId);
    if (found == receivers_.end()) {
        co_return;
    }
    // The local pointer keeps the receiver alive through the close, while erasing it first stops
    // other calls from picking up a file that is closing. An unknown id does nothing.
    std::shared_ptr<Receiver> open = found->second;
    receivers_.erase(found);
    co_await open->partial->close();
}

QCoro::Task<LargeFileReceipt> LargeFileInbox::receive(Message message, wendl::Json payload)
{
    const Alive alive = lifetime_;
    // Shared by both paths below, so an open receiver and a freshly loaded record meet the same
    // conditions.
    const auto admitted = [](const wendl::Json &record) {
        if (!isTrue(record, "accepted")) {
            throw wendl::StateError(QStringLiteral("File not accepted"));
        }
        if (failedForGood(record)) {
            throw LargeFileIntegrityException(true);
        }
    };
    std::shared_ptr<Receiver> open;
    if (auto found = receivers_.find(message.uniqueId); found != receivers_.end()) {
        // The open receiver's record is checked where it is: every segment passes here.
        open = found->second;
        bound(open->terms, message, nowMillis());
        admitted(open->record);
    } else {
        wendl::Json record = co_await load(message);
        ensureAlive(alive);
        admitted(record);
        open = co_await receiver(message, std::move(record));
        ensureAlive(alive);
    }
    // The reference stays valid across the waits because `open` holds the receiver, even after it
    // has left the map.
    wendl::SegmentedFileAssembler &assembler = *open->assembler;
    const QString id = message.uniqueId;

    if (!payload.is_object()) {
        throw invalidSegment();
    }
    auto done = payload.find("done");
    // Anything but a true boolean `done` is handled as a segment and must then carry an offset and
    // its bytes.
    if (done == payload.end() || !done->is_boolean() || !done->get<bool>()) {
        auto offsetValue = payload.find("offset");
        auto segmentValue = payload.find("fileSegment");
        if (offsetValue == payload.end() || !offsetValue->is_number_integer() || payload.contains("chunks") ||
            segmentValue == payload.end()) {
            throw invalidSegment();
        }
        QByteArray bytes;
        if (segmentValue->is_binary()) {
            const auto &binary = segmentValue->get_binary();
            if (binary.size() > std::size_t(wendl::kDiskSegmentSize)) {
                throw invalidSegment();
            }
            // Not copied: the assembler copies the segment into its block before `payload` goes.
            bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(binary.data()), qsizetype(binary.size()));
        } else if (segmentValue->is_string()) {
            const std::string &text = segmentValue->get_ref<const std::string &>();
            // Checked before decoding, so oversized text costs no decoding work. 21,848 characters
            // are 5,462 groups of four and decode to at most 16,386 bytes.
            if (text.size() > std::size_t(kMaxBase64Segment)) {
                throw invalidSegment();
            }
            std::optional<QByteArray> decoded = wendl::base64Decode(QString::fromLatin1(text.data(), qsizetype(text.size())));
            if (!decoded) {
                throw invalidSegment();
            }
            bytes = std::move(*decoded);
        } else {
            throw invalidSegment();
        }
        const qint64 offset = offsetValue->get<qint64>();
        co_await assembler.add(offset, std::move(bytes));
        ensureAlive(alive);
        const wendl::FileTransferLayout &layout = assembler.layout();
        // Finds the block's last segment. With 64-byte blocks and 16-byte segments, offset 112
        // gives block start 64 and last segment 64 + 63 / 16 * 16 = 112. Without the minus one a
        // full block would give 128, the start of the next one. A final block of 40 bytes gives 64
        // + 39 / 16 * 16 = 96.
        const qint64 blockStart = offset - offset % layout.blockBytes();
        const qint64 lastSegment =
            blockStart + (layout.lengthAt(blockStart) - 1) / wendl::kDiskSegmentSize * wendl::kDiskSegmentSize;
        // The last segment should have completed and committed its block. If it did not, earlier
        // segments are missing and the sender gets an error instead of a receipt.
        if (offset == lastSegment && !assembler.inventory().contains(blockStart)) {
            throw wendl::StateError(QStringLiteral("Incomplete disk block at commit boundary"));
        }
        co_return LargeFileReceipt{std::nullopt, assembler.committedBytes()};
    }

    const std::optional<QString> hash = textAt(payload, "hash");
    if (!hash || !message.fileHash || *hash != *message.fileHash) {
        throw wendl::FormatError(QStringLiteral("Conflicting disk digest"));
    }
    if (!assembler.inventory().complete()) {
        throw wendl::StateError(QStringLiteral("Disk file still incomplete"));
    }
    bool corrupted = false;
    try {
        // Only a FormatError counts as corruption. Other failures, such as a disk error, pass
        // through and leave the count, the bitmap and the open receiver unchanged.
        co_await assembler.verify();
    } catch (const wendl::FormatError &) {
        corrupted = true; // the file on disk is not the one offered
    }
    ensureAlive(alive);
    if (corrupted) {
        // Copied before the receiver is dropped. The file is then closed before it is deleted, and
        // the record is rewritten last.
        wendl::Json updated = open->record;
        co_await forget(id);
        ensureAlive(alive);
        const std::optional<QString> name = partialName(message);
        co_await storage_.discardPartial(id, name);
        ensureAlive(alive);
        // With the partial file deleted, the bitmap must be empty too, so that the next attempt
        // requests every block.
        updated["received"] = wendl::json::fromString(
            wendl::base64Encode(emptyInventory(*hash, message.fileSize.value_or(0)).encode()));
        // The first failure gives 0 + 1 = 1 and reports a temporary error; the second gives 2,
        // which marks the file as failed for good.
        const std::int64_t count = corruptions(updated) + 1;
        updated["corruptions"] = count;
        co_await store(id, updated);
        ensureAlive(alive);
        failed_(id, count >= 2);
        throw LargeFileIntegrityException(count >= 2);
    }
    QString path;
    std::exception_ptr failure;
    try {
        path = co_await open->partial->finish(message.fileSize.value_or(0), *hash);
    } catch (...) {
        failure = std::current_exception();
    }
    // Either way the partial is closed: the next segment or inventory reopens it from the record.
    ensureAlive(alive);
    co_await forget(id);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // The record stays behind with its full bitmap until complete removes it, so a repeated final
    // message can still find the finished file.
    co_return LargeFileReceipt{path, message.fileSize.value_or(0)};
}

// Does nothing when no receiver is open, but throws when the open one no longer fits the message
// or has expired.
void LargeFileInbox::markAdmissionValidated(const Message &message)
{
    auto found = receivers_.find(message.uniqueId);
    if (found == receivers_.end()) {
        return;
    }
    bound(found->second->terms, message, nowMillis());
    found->second->admissionValidated = true;
}

// False means no open receiver, no mark or no acceptance. An offer that has expired or does not
// fit throws instead of returning false.
bool LargeFileInbox::hasValidatedAdmission(const Message &message)
{
    auto found = receivers_.find(message.uniqueId);
    if (found == receivers_.end()) {
        return false;
    }
    bound(found->second->terms, message, nowMillis());
    return found->second->admissionValidated && isTrue(found->second->record, "accepted");
}

QCoro::Task<> LargeFileInbox::complete(QString fileId)
{
    const Alive alive = lifetime_;
    // The receiver goes before the record, because a commit that finds the record gone would store
    // it anew.
    co_await forget(fileId);
    ensureAlive(alive);
    co_await records_.remove(kNamespace, fileId);
    ensureAlive(alive);
    accepted_(fileId, false);
    failed_(fileId, false);
}

QCoro::Task<> LargeFileInbox::cancel(QString fileId, std::optional<QString> name)
{
    const Alive alive = lifetime_;
    co_await forget(fileId);
    ensureAlive(alive);
    // The record is removed only after the files. If deleting them fails, it remains and a later
    // prune can try again.
    co_await storage_.discardPartial(fileId, name);
    ensureAlive(alive);
    co_await records_.remove(kNamespace, fileId);
    ensureAlive(alive);
    accepted_(fileId, false);
    failed_(fileId, false);
}

QCoro::Task<> LargeFileInbox::restore()
{
    const Alive alive = lifetime_;
    std::vector<FeatureRecord> stored = co_await records_.list(kNamespace);
    ensureAlive(alive);
    for (const FeatureRecord &entry : stored) {
        // Unreadable data publishes false for both states. Expiry is not considered here; prune
        // deals with expired offers.
        const wendl::Json record = parseRecord(entry.data);
        accepted_(entry.id, isTrue(record, "accepted"));
        failed_(entry.id, failedForGood(record));
    }
}

QCoro::Task<> LargeFileInbox::prune(BlockedSender isBlocked, CancelFile cancelFile)
{
    const Alive alive = lifetime_;
    std::vector<FeatureRecord> stored = co_await records_.list(kNamespace);
    ensureAlive(alive);
    std::exception_ptr first;
    for (const FeatureRecord &entry : stored) {
        try {
            ensureAlive(alive);
            const wendl::Json record = parseRecord(entry.data);
            std::optional<Message> message = co_await database_.getMessageByUniqueId(entry.id);
            ensureAlive(alive);
            if (!message) {
                // With the message gone, the record is the only source of the name, which is
                // needed to delete a finished file as well.
                const std::optional<QString> name = textAt(record, "name");
                co_await cancel(entry.id, name);
                continue;
            }
            if (!message->sent && message->messageType == MessageType::file &&
                message->fileSize.value_or(0) > wendl::kSmallFileLimit) {
                // No path means the message has no stored file yet, so the offer stays only while
                // it is live, not cancelled and its sender is not blocked.
                if (!message->filePath || message->filePath->isEmpty()) {
                    const bool keep = message->status != MessageStatus::cancelled &&
                                      !isBlocked(message->fromDeviceId) && isLiveOffer(record, nowMillis());
                    if (!keep) {
                        Message stopped = *message;
                        // Stopping the file is left to the callback, which gets its own copy of
                        // the message; this branch does not remove the record itself.
                        co_await cancelFile(std::move(stopped));
                    }
                } else {
                    // Only the partial file: the finished file under the name is the stored one.
                    const std::optional<QString> noName;
                    co_await storage_.discardPartial(entry.id, noName);
                    ensureAlive(alive);
                    co_await complete(entry.id);
                }
                continue;
            }
            // The message is not a received file of disk size, so the partial file and record go.
            // Without a name, a finished file is left alone.
            const std::optional<QString> noName;
            co_await cancel(entry.id, noName);
        } catch (...) {
            // The pass goes on; the first failure is raised at its end, later ones are logged.
            if (alive.expired()) {
                throw;
            }
            if (!first) {
                first = std::current_exception();
            } else {
                qCWarning(lcService) << "Disk offer prune failed:"
                                         << wendl::describeException(std::current_exception());
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

QCoro::Task<> LargeFileInbox::close()
{
    // Emptying the map first means that calls made during the waits do not find a closing
    // receiver. The local map keeps the receivers alive until their files are closed.
    std::map<QString, std::shared_ptr<Receiver>> open = std::exchange(receivers_, {});
    std::vector<wendl::Future<void>> closing;
    // All closes are requested before the first wait, and each is then awaited even if an earlier
    // one failed, so one bad file does not leave the others open.
    for (auto &[id, receiver] : open) {
        closing.push_back(wendl::share(receiver->partial->close()));
    }
    std::exception_ptr first;
    for (wendl::Future<void> &pending : closing) {
        try {
            co_await pending;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            } else {
                qCWarning(lcService) << "Disk receiver close failed:"
                                         << wendl::describeException(std::current_exception());
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

} // namespace wendloper

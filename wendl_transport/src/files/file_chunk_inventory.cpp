/*
 * Keeps track of which units of a file are held, as a bitmap, and walks the ones still missing.
 * The factories validate size, unit size and hash before building anything, and later methods rely
 * on that without checking again. Unit u sits in byte u / 8 under the mask 0x80 >> (u % 8), and
 * every reader and writer of the bitmap here uses that same mapping.
 */
#include "files/file_chunk_inventory.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "files/file_transfer_layout.h"

namespace wendl {

MissingOffsets::Iterator::Iterator(const MissingOffsets *owner, qint64 unit) : owner_(owner), unit_(unit)
{
    // Moves to the first missing unit at once, so begin() equals end() when nothing is missing.
    skipHeld();
}

MissingOffsets::Iterator &MissingOffsets::Iterator::operator++()
{
    ++unit_;
    skipHeld();
    return *this;
}

// Leaves unit_ on the next missing unit, or on units_ when there is none. With 12 units and the
// bytes FF A0, a start at 0 jumps to 8, passes the held unit 8 and stops at 9.
void MissingOffsets::Iterator::skipHeld()
{
    const char *bits = owner_->bitmap_.constData();
    while (unit_ < owner_->units_) {
        const auto byte = static_cast<unsigned char>(bits[unit_ / 8]);
        // The jump is valid only from a byte's first unit; from unit 3 it would land on 11 and
        // pass over 8 to 10 unread.
        if (byte == 0xFF && unit_ % 8 == 0) {
            unit_ += 8; // a full byte holds eight units at once
            continue;
        }
        if ((byte & (0x80u >> (unit_ % 8))) == 0) {
            return;
        }
        ++unit_;
    }
    // Iterators compare by unit alone, so an exhausted one must sit exactly where end() does.
    unit_ = owner_->units_;
}

qint64 FileChunkInventory::unitCountFor(qint64 fileSize, qint64 blockBytes)
{
    if (fileSize < 0) {
        throw FormatError(QStringLiteral("Invalid resumable file size"));
    }
    // The unit size selects the rules: the small chunk size allows files up to kSmallFileLimit,
    // and any other must be the one the layout gives for a disk-size file.
    if (blockBytes == kFileChunkSize) {
        if (fileSize > kSmallFileLimit) {
            throw FormatError(QStringLiteral("Invalid resumable file size"));
        }
    } else {
        if (!FileTransferLayout::isDiskSize(fileSize)) {
            throw FormatError(QStringLiteral("Invalid disk transfer size"));
        }
        if (blockBytes != FileTransferLayout::blockBytesFor(fileSize)) {
            throw FormatError(QStringLiteral("Invalid resumable file size"));
        }
    }
    // Rounds up, so 6,145 bytes in 6,144-byte chunks make two units and an empty file makes none.
    return (fileSize + blockBytes - 1) / blockBytes;
}

void FileChunkInventory::checkHash(const QString &fileHash)
{
    if (!isLowerHex(fileHash, 64)) {
        throw FormatError(QStringLiteral("Invalid resumable file hash"));
    }
}

FileChunkInventory FileChunkInventory::fromOffsets(const QString &fileHash, const std::vector<qint64> &offsets,
                                                   qint64 fileSize, FromOffsetsOptions options)
{
    const qint64 units = unitCountFor(fileSize, options.blockBytes);
    checkHash(fileHash);
    // Counts entries as given, duplicates included, before any of them is looked at.
    if (qint64(offsets.size()) > units) {
        throw FormatError(QStringLiteral("Invalid persisted file chunk"));
    }
    QByteArray bitmap((units + 7) / 8, '\0');
    for (qint64 offset : offsets) {
        if (offset < 0 || offset >= fileSize || offset % options.blockBytes != 0) {
            throw FormatError(QStringLiteral("Invalid persisted file chunk"));
        }
        const qint64 unit = offset / options.blockBytes;
        // Setting the bit with OR makes a repeated offset harmless.
        bitmap[unit / 8] = char(static_cast<unsigned char>(bitmap[unit / 8]) | (0x80u >> (unit % 8)));
    }
    FileChunkInventory inventory;
    inventory.fileSize_ = fileSize;
    inventory.fileHash_ = fileHash;
    inventory.blockBytes_ = options.blockBytes;
    inventory.units_ = units;
    inventory.bitmap_ = std::move(bitmap);
    inventory.stopped_ = options.stopped;
    return inventory;
}

FileChunkInventory FileChunkInventory::decode(const QString &fileHash, QByteArrayView bitmap, qint64 fileSize,
                                              DecodeOptions options)
{
    const qint64 units = unitCountFor(fileSize, options.blockBytes);
    checkHash(fileHash);
    // The length must match exactly: 12 units need two bytes, and an empty file needs an empty
    // bitmap.
    if (bitmap.size() != (units + 7) / 8) {
        throw FormatError(QStringLiteral("Invalid file chunk inventory"));
    }
    // Also keeps back() away from an empty bitmap, since zero units leave no remainder.
    if (units % 8 != 0) {
        // For 12 units the last byte uses four bits, so the mask is 0x0F. Refusing set bits there
        // gives each set of units a single bitmap, which the comparison of inventories depends on.
        const unsigned unused = (1u << (8 - units % 8)) - 1;
        if ((static_cast<unsigned char>(bitmap.back()) & unused) != 0) {
            throw FormatError(QStringLiteral("Non-canonical file chunk inventory"));
        }
    }
    FileChunkInventory inventory;
    inventory.fileSize_ = fileSize;
    inventory.fileHash_ = fileHash;
    inventory.blockBytes_ = options.blockBytes;
    inventory.units_ = units;
    inventory.bitmap_ = bitmap.toByteArray(); // a private copy, never shared with the caller's bytes
    inventory.awaitingAcceptance_ = options.awaitingAcceptance;
    inventory.failed_ = options.failed;
    inventory.stopped_ = options.stopped;
    inventory.supportsChunkBatches_ = options.supportsChunkBatches;
    return inventory;
}

QByteArray FileChunkInventory::encode() const
{
    return QByteArray(bitmap_.constData(), bitmap_.size());
}

FileChunkInventory FileChunkInventory::holding(qint64 offset) const
{
    if (offset < 0 || offset >= fileSize_ || offset % blockBytes_ != 0) {
        throw FormatError(QStringLiteral("Invalid persisted file chunk"));
    }
    // Starts from a blank inventory, so all four status flags fall back to false, not just the
    // stopped one.
    FileChunkInventory next;
    next.fileSize_ = fileSize_;
    next.fileHash_ = fileHash_;
    next.blockBytes_ = blockBytes_;
    next.units_ = units_;
    // Works on separate bytes, so this inventory keeps its own bitmap unchanged.
    next.bitmap_ = encode();
    const qint64 unit = offset / blockBytes_;
    next.bitmap_[unit / 8] = char(static_cast<unsigned char>(next.bitmap_[unit / 8]) | (0x80u >> (unit % 8)));
    return next;
}

// Does no range check; the caller must pass a unit from 0 to units_ - 1.
bool FileChunkInventory::holdsUnit(qint64 unit) const
{
    return (static_cast<unsigned char>(bitmap_[unit / 8]) & (0x80u >> (unit % 8))) != 0;
}

bool FileChunkInventory::contains(qint64 offset) const
{
    // Filters out bad offsets before the division, which keeps holdsUnit within the bitmap.
    if (offset < 0 || offset >= fileSize_ || offset % blockBytes_ != 0) {
        return false;
    }
    return holdsUnit(offset / blockBytes_);
}

// Leaves out the file hash, so inventories that differ only in it print the same text.
void PrintTo(const FileChunkInventory &inventory, std::ostream *os)
{
    *os << "FileChunkInventory{size=" << inventory.fileSize() << ", unit=" << inventory.blockBytes()
        << ", bitmap=" << inventory.encode().toHex().toStdString();
    if (inventory.awaitingAcceptance()) {
        *os << ", awaitingAcceptance";
    }
    if (inventory.supportsChunkBatches()) {
        *os << ", supportsChunkBatches";
    }
    if (inventory.stopped()) {
        *os << ", stopped";
    }
    if (inventory.failed()) {
        *os << ", failed";
    }
    *os << "}";
}

} // namespace wendl

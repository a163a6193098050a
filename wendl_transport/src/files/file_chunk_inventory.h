#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <iterator>
#include <ostream>
#include <vector>

namespace wendl {

// Small files travel in 6144-byte chunks, disk-size files in the blocks of FileTransferLayout.
inline constexpr qint64 kFileChunkSize = 6144;
inline constexpr qint64 kSmallFileLimit = 33'554'432;

// The byte offsets of the units a receiver lacks, ascending, found one at a time as they are read.
class MissingOffsets {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = qint64;
        using difference_type = qint64;
        using pointer = const qint64 *;
        using reference = qint64;

        Iterator() = default;
        Iterator(const MissingOffsets *owner, qint64 unit);
        qint64 operator*() const { return unit_ * owner_->blockBytes_; }
        Iterator &operator++();
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator &other) const { return unit_ == other.unit_; }

    private:
        void skipHeld();
        const MissingOffsets *owner_ = nullptr;
        qint64 unit_ = 0;
    };

    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, units_); }
    bool empty() const { return begin() == end(); }

private:
    friend class FileChunkInventory;
    MissingOffsets(QByteArray bitmap, qint64 units, qint64 blockBytes)
        : bitmap_(std::move(bitmap)), units_(units), blockBytes_(blockBytes)
    {
    }
    QByteArray bitmap_;
    qint64 units_;
    qint64 blockBytes_;
};

// The named arguments of FileChunkInventory::fromOffsets and decode.
struct InventoryFromOffsetsOptions {
    qint64 blockBytes = kFileChunkSize;
    bool stopped = false;
};
struct InventoryDecodeOptions {
    qint64 blockBytes = kFileChunkSize;
    bool awaitingAcceptance = false;
    bool failed = false;
    bool stopped = false;
    bool supportsChunkBatches = false;
};

// The set of units of one file that a receiver holds, in its wire and storage form: one bit per
// unit, most significant bit first, the unused low bits of the last byte zero.
class FileChunkInventory {
public:
    using FromOffsetsOptions = InventoryFromOffsetsOptions;
    using DecodeOptions = InventoryDecodeOptions;

    // Builds the inventory holding the units that start at `offsets` (any order, duplicates allowed
    // while their count stays within the unit count). Throws FormatError with "Invalid resumable
    // file size", "Invalid disk transfer size", "Invalid resumable file hash" or "Invalid persisted
    // file chunk".
    static FileChunkInventory fromOffsets(const QString &fileHash, const std::vector<qint64> &offsets,
                                          qint64 fileSize, FromOffsetsOptions options = {});

    // Rebuilds an inventory from a received or stored bitmap. Throws FormatError with the size and
    // hash errors of fromOffsets, "Invalid file chunk inventory" or "Non-canonical file chunk
    // inventory".
    static FileChunkInventory decode(const QString &fileHash, QByteArrayView bitmap, qint64 fileSize,
                                     DecodeOptions options = {});

    qint64 fileSize() const { return fileSize_; }
    const QString &fileHash() const { return fileHash_; }
    qint64 blockBytes() const { return blockBytes_; }
    qint64 unitCount() const { return units_; }
    bool awaitingAcceptance() const { return awaitingAcceptance_; }
    bool supportsChunkBatches() const { return supportsChunkBatches_; }
    bool stopped() const { return stopped_; }
    bool failed() const { return failed_; }

    // A fresh copy of the bitmap.
    QByteArray encode() const;

    // This inventory with the unit at `offset` held too, not stopped: what fromOffsets gives for
    // every held unit plus that one, without a walk over the units. Throws FormatError("Invalid
    // persisted file chunk") for an offset that starts no unit.
    FileChunkInventory holding(qint64 offset) const;

    // Whether the unit starting at `offset` is held; false for any offset that starts no unit.
    bool contains(qint64 offset) const;

    MissingOffsets missingOffsets() const { return MissingOffsets(bitmap_, units_, blockBytes_); }
    bool complete() const { return missingOffsets().empty(); }

    bool operator==(const FileChunkInventory &other) const = default;

private:
    FileChunkInventory() = default;
    static qint64 unitCountFor(qint64 fileSize, qint64 blockBytes);
    static void checkHash(const QString &fileHash);
    bool holdsUnit(qint64 unit) const;

    qint64 fileSize_ = 0;
    QString fileHash_;
    qint64 blockBytes_ = kFileChunkSize;
    qint64 units_ = 0;
    QByteArray bitmap_;
    bool awaitingAcceptance_ = false;
    bool supportsChunkBatches_ = false;
    bool stopped_ = false;
    bool failed_ = false;
};

void PrintTo(const FileChunkInventory &inventory, std::ostream *os);

} // namespace wendl

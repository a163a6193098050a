#pragma once

#include <QtGlobal>

#include <iterator>

namespace wendl {

// Files above the small-file limit travel in power-of-two blocks, each sent as 16 KiB segments;
// both ends derive the block size from the file size alone.
inline constexpr qint64 kDiskTransferMinSize = 33'554'433;
inline constexpr qint64 kDiskTransferMaxSize = 2'000'000'000;
inline constexpr qint64 kSmallestDiskBlock = 131'072;
inline constexpr qint64 kLargestDiskBlock = 16'777'216;
inline constexpr qint64 kDiskBlockCountLimit = 2000; // a file has fewer blocks than this
inline constexpr qint64 kDiskSegmentSize = 16'384;

// The segment offsets of one block, ascending, produced on demand.
class SegmentOffsets {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = qint64;
        using difference_type = qint64;
        using pointer = const qint64 *;
        using reference = qint64;

        Iterator() = default;
        explicit Iterator(qint64 offset) : offset_(offset) {}
        qint64 operator*() const { return offset_; }
        Iterator &operator++()
        {
            offset_ += kDiskSegmentSize;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator &other) const = default;

    private:
        qint64 offset_ = 0;
    };

    SegmentOffsets(qint64 start, qint64 end) : start_(start), end_(end) {}
    Iterator begin() const { return Iterator(start_); }
    // The end sits on the segment grid so that iteration stops exactly there.
    Iterator end() const
    {
        return Iterator(start_ + (end_ - start_ + kDiskSegmentSize - 1) / kDiskSegmentSize * kDiskSegmentSize);
    }
    qint64 count() const { return (end_ - start_ + kDiskSegmentSize - 1) / kDiskSegmentSize; }

private:
    qint64 start_;
    qint64 end_;
};

// The block layout of a disk-size file (33,554,433 to 2,000,000,000 bytes).
class FileTransferLayout {
public:
    // Throws FormatError("Invalid disk transfer size") outside the disk transfer range.
    explicit FileTransferLayout(qint64 size);

    // The block size for a file of `size` bytes: the smallest power of two from 128 KiB that gives
    // fewer than 2000 blocks, at most 16 MiB. Only meaningful inside the disk transfer range.
    static qint64 blockBytesFor(qint64 size);
    static bool isDiskSize(qint64 size) { return size >= kDiskTransferMinSize && size <= kDiskTransferMaxSize; }

    qint64 size() const { return size_; }
    qint64 blockBytes() const { return blockBytes_; }
    qint64 blockCount() const { return (size_ + blockBytes_ - 1) / blockBytes_; }

    // The length of the block starting at `offset`: size - offset clamped to 0 .. blockBytes.
    qint64 lengthAt(qint64 offset) const;

    // The segment offsets of the block starting at `blockStart`. Throws
    // FormatError("Invalid resume block") unless it is a block start inside the file.
    SegmentOffsets segmentsIn(qint64 blockStart) const;

    bool operator==(const FileTransferLayout &other) const = default;

private:
    qint64 size_;
    qint64 blockBytes_;
};

} // namespace wendl

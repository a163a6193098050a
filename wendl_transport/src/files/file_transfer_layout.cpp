/*
 * Splits a file into equal blocks, the last possibly shorter, with a block size derived from the
 * file's size alone.
 */
#include "files/file_transfer_layout.h"

#include "core/errors.h"

#include <algorithm>

namespace wendl {

FileTransferLayout::FileTransferLayout(qint64 size) : size_(size), blockBytes_(blockBytesFor(size))
{
    if (!isDiskSize(size)) {
        throw FormatError(QStringLiteral("Invalid disk transfer size"));
    }
}

qint64 FileTransferLayout::blockBytesFor(qint64 size)
{
    qint64 block = kSmallestDiskBlock;
    // The division rounds up, so a partial last block counts: 10 bytes in blocks of 4 make 3.
    while (block < kLargestDiskBlock && (size + block - 1) / block >= kDiskBlockCountLimit) {
        block *= 2;
    }
    return block;
}

qint64 FileTransferLayout::lengthAt(qint64 offset) const
{
    // With size 10 and blocks of 4, offset 8 gives 2 and offset 12 gives 0.
    return std::clamp(size_ - offset, qint64(0), blockBytes_);
}

SegmentOffsets FileTransferLayout::segmentsIn(qint64 blockStart) const
{
    if (blockStart < 0 || blockStart >= size_ || blockStart % blockBytes_ != 0) {
        throw FormatError(QStringLiteral("Invalid resume block"));
    }
    return SegmentOffsets(blockStart, blockStart + lengthAt(blockStart));
}

} // namespace wendl

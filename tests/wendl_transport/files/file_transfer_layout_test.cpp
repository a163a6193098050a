/*
 * Checks how a disk transfer is cut into blocks and how a block is cut into segments. A table of
 * sizes on either side of each change of block size is run through one layout per row. The later
 * tests use the smallest file, whose last block is a single byte, to pin down exact offsets and
 * refusals. No file is read or sent, since a layout is built from a size alone.
 */
#include "files/file_transfer_layout.h"

#include "files_test_support.h"

#include <vector>

using namespace wendl;
using wendl::test::expectError;

namespace {

struct LayoutCase {
    const char *name;
    qint64 size;
    qint64 blockBytes;
    qint64 blocks;
    qint64 lastBlockLength;
};

// 1999 blocks of 131,072 bytes hold exactly 262,012,928 bytes, so that file ends in a full block.
// One byte more would need a 2000th block, so the block size doubles and 1000 blocks are enough.
const LayoutCase kLayoutCases[] = {
    {"smallest disk file", 33'554'433, 131'072, 257, 1},
    {"largest file in 128 KiB blocks", 262'012'928, 131'072, 1999, 262'012'928 - 1998LL * 131'072},
    {"first file in 256 KiB blocks", 262'012'929, 262'144, 1000, 262'012'929 - 999LL * 262'144},
    {"largest file in 256 KiB blocks", 524'025'856, 262'144, 1999, 524'025'856 - 1998LL * 262'144},
    {"first file in 512 KiB blocks", 524'025'857, 524'288, 1000, 524'025'857 - 999LL * 524'288},
    {"largest file in 512 KiB blocks", 1'048'051'712, 524'288, 1999, 1'048'051'712 - 1998LL * 524'288},
    {"first file in 1 MiB blocks", 1'048'051'713, 1'048'576, 1000, 1'048'051'713 - 999LL * 1'048'576},
    {"largest disk file", 2'000'000'000, 1'048'576, 1908, 2'000'000'000 - 1907LL * 1'048'576},
};

} // namespace

TEST(FileTransferLayout, BlockSizeIsTheSmallestPowerOfTwoGivingFewerThan2000Blocks)
{
    for (const LayoutCase &c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        const FileTransferLayout layout(c.size);
        EXPECT_EQ(layout.blockBytes(), c.blockBytes);
        EXPECT_EQ(layout.blockCount(), c.blocks);
        const qint64 lastStart = (c.blocks - 1) * c.blockBytes;
        EXPECT_EQ(layout.lengthAt(lastStart), c.lastBlockLength);
        EXPECT_EQ(layout.lengthAt(lastStart - c.blockBytes), c.blockBytes);
        EXPECT_EQ(layout.lengthAt(c.size), 0);
        EXPECT_EQ(layout.lengthAt(c.size + c.blockBytes), 0);

        // Segments of the last block cover it exactly, the last one possibly short.
        std::vector<qint64> segments;
        for (qint64 offset : layout.segmentsIn(lastStart)) {
            segments.push_back(offset);
        }
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments.front(), lastStart);
        // The division rounds up. The largest disk file ends in a block of 365,568 bytes, which is
        // 22 segments of 16 KiB and a short one, so 23.
        EXPECT_EQ(qint64(segments.size()), (c.lastBlockLength + kDiskSegmentSize - 1) / kDiskSegmentSize);
        EXPECT_LT(segments.back(), c.size);
        EXPECT_GE(segments.back() + kDiskSegmentSize, c.size);
    }
}

TEST(FileTransferLayout, SizesOutsideTheDiskRangeAreRefused)
{
    // The last two values lie one byte outside either end of the accepted range.
    for (qint64 size : {qint64(-1), qint64(0), qint64(33'554'432), qint64(2'000'000'001)}) {
        SCOPED_TRACE(size);
        expectError<FormatError>([&] { FileTransferLayout layout(size); }, QStringLiteral("Invalid disk transfer size"));
    }
}

TEST(FileTransferLayout, SegmentsOfAFullBlockAndOfTheOneByteLastBlock)
{
    const FileTransferLayout layout(33'554'433);
    std::vector<qint64> full;
    for (qint64 offset : layout.segmentsIn(131'072)) {
        full.push_back(offset);
    }
    std::vector<qint64> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back(131'072 + i * kDiskSegmentSize);
    }
    EXPECT_EQ(full, expected);

    std::vector<qint64> last;
    for (qint64 offset : layout.segmentsIn(33'554'432)) {
        last.push_back(offset);
    }
    EXPECT_EQ(last, std::vector<qint64>{33'554'432});
    EXPECT_EQ(layout.lengthAt(33'554'432), 1);
}

TEST(FileTransferLayout, SegmentsOfAnOffsetThatStartsNoBlockAreRefused)
{
    const FileTransferLayout layout(33'554'433);
    // The first and last offsets are whole multiples of the block size, so a remainder check alone
    // would let them through; the range has to be checked too.
    for (qint64 offset : {qint64(-131'072), qint64(16'384), qint64(131'071), qint64(33'554'432 + 131'072)}) {
        SCOPED_TRACE(offset);
        // The result is dropped without being iterated, so the error must come from the call
        // itself.
        expectError<FormatError>([&] { layout.segmentsIn(offset); }, QStringLiteral("Invalid resume block"));
    }
}

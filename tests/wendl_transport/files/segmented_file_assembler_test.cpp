/*
 * Drives the assembler that collects segments in memory, writes a block once it is complete,
 * flushes it and then commits a new inventory. The fixture puts it over an in-memory partial file
 * and a commit callback that records each inventory or fails once on demand. Tests feed it
 * segments cut from one generated file, then look at the commits, the pending blocks and the
 * stored bytes. The last part checks `verify`, both after resuming from an inventory and after
 * assembling the file from nothing.
 */
#include "files/segmented_file_assembler.h"

#include "files/memory_partial_attachment.h"
#include "files_test_support.h"
#include "support/async_test_support.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace wendl;
using wendl::test::expectError;

namespace {

// The smallest disk file: 256 blocks of 128 KiB (8 segments each) and a last block of 1 byte.
constexpr qint64 kSize = 33'554'433;
constexpr qint64 kBlock = 131'072;

const QByteArray &diskFile()
{
    // Built once and shared by the tests, because generating and hashing 32 MiB for each use would
    // be slow. Callers must copy it before changing bytes.
    static const QByteArray file = test::patternBytes(kSize, 7);
    return file;
}

const QString &diskHash()
{
    static const QString hash = test::sha256Hex(diskFile());
    return hash;
}

QByteArray segmentAt(qint64 offset)
{
    // The minimum matters only for the final segment: at offset 33,554,432 one byte is left, so
    // one byte is returned and not 16 KiB.
    return diskFile().mid(offset, std::min(kDiskSegmentSize, kSize - offset));
}

// Takes byte offsets of block starts, not block indexes. Leaving out 5 * 131,072 = 655,360 gives
// 256 of the 257 blocks, in ascending order.
std::vector<qint64> everyBlockBut(std::initializer_list<qint64> missing)
{
    std::vector<qint64> held;
    for (qint64 start = 0; start < kSize; start += kBlock) {
        if (std::find(missing.begin(), missing.end(), start) == missing.end()) {
            held.push_back(start);
        }
    }
    return held;
}

class SegmentedFileAssemblerTest : public ::testing::Test {
protected:
    // An assembler over `partial` whose inventory holds the blocks at `held`.
    void build(std::vector<qint64> held = {})
    {
        FileChunkInventory inventory =
            FileChunkInventory::fromOffsets(diskHash(), held, kSize, {.blockBytes = kBlock});
        // The callback reads `assembler` through the fixture, which works because it runs during
        // `add`, after this assignment is done.
        assembler = std::make_unique<SegmentedFileAssembler>(
            layout, diskHash(), partial, inventory, [this](FileChunkInventory next) -> QCoro::Task<> {
                // The inventory becomes current only after the commit: here it is still the old one.
                currentDuringCommit.push_back(assembler->inventory());
                // Throws before recording, so `commits` lists successful commits only. The
                // exchange clears the failure, so the next attempt succeeds.
                if (commitFailure) {
                    std::rethrow_exception(std::exchange(commitFailure, nullptr));
                }
                commits.push_back(next);
                co_return;
            });
    }

    void add(qint64 offset, QByteArray bytes) { test::run(assembler->add(offset, std::move(bytes))); }
    void add(qint64 offset) { add(offset, segmentAt(offset)); }

    // Returns null when the segment was accepted, which `expectError` then reports as a missing
    // failure.
    std::exception_ptr addFailure(qint64 offset, QByteArray bytes)
    {
        try {
            add(offset, std::move(bytes));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::exception_ptr verifyFailure()
    {
        try {
            test::run(assembler->verify());
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    FileTransferLayout layout{kSize};
    MemoryPartialAttachment partial;
    // Declared after `partial`, so it is destroyed first, while the store it works on still
    // exists.
    std::unique_ptr<SegmentedFileAssembler> assembler;
    std::vector<FileChunkInventory> commits;
    std::vector<FileChunkInventory> currentDuringCommit;
    std::exception_ptr commitFailure;
};

} // namespace

TEST_F(SegmentedFileAssemblerTest, OutOfOrderAndRepeatedSegmentsCommitTheBlockOnce)
{
    build({0});
    // Ten arrivals cover the eight segments of block 1, with 2 and 7 sent twice. The loop stops
    // before the final entry, segment 4, which is the one that completes the block.
    const std::vector<qint64> order = {7, 2, 2, 0, 5, 1, 6, 3, 7, 4};
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        const qint64 offset = kBlock + order[i] * kDiskSegmentSize;
        // A repeated segment with other bytes: the first copy stays.
        add(offset, i == 2 ? test::patternBytes(kDiskSegmentSize, 99) : segmentAt(offset));
        EXPECT_TRUE(commits.empty()) << "committed before the last segment arrived";
    }
    add(kBlock + 4 * kDiskSegmentSize);
    ASSERT_EQ(commits.size(), 1u);
    // The callback saw the inventory without block 1, so the assembler must not switch to the new
    // one until the commit has returned.
    EXPECT_FALSE(currentDuringCommit.front().contains(kBlock));
    EXPECT_TRUE(commits.front().contains(0));
    EXPECT_TRUE(commits.front().contains(kBlock));
    EXPECT_EQ(assembler->inventory(), commits.front());
    EXPECT_EQ(assembler->committedBytes(), 2 * kBlock);
    EXPECT_EQ(assembler->pendingBlockCount(), 0);
    EXPECT_EQ(partial.writeCount(), 1) << "a block is written in one call";
    EXPECT_EQ(partial.flushCount(), 1);
    // `mid` without a length runs to the end of the file, so this also shows that nothing was
    // written beyond block 1.
    EXPECT_EQ(partial.contents().mid(kBlock), diskFile().mid(kBlock, kBlock));

    // Once committed, its segments are ignored and nothing is written.
    add(kBlock, test::patternBytes(kDiskSegmentSize, 5));
    EXPECT_EQ(commits.size(), 1u);
    EXPECT_EQ(partial.writeCount(), 1);
    EXPECT_EQ(assembler->pendingBlockCount(), 0);
}

TEST_F(SegmentedFileAssemblerTest, TheOneByteLastBlockCommitsOnItsOnlySegment)
{
    build();
    // Writing one byte at offset 33,554,432 stretches the empty partial file to its full size,
    // while `committedBytes` counts just that byte. File size therefore says nothing about
    // progress.
    add(kSize - 1);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(assembler->inventory().contains(kSize - 1));
    EXPECT_EQ(assembler->committedBytes(), 1);
    EXPECT_EQ(partial.contents().size(), kSize);
}

TEST_F(SegmentedFileAssemblerTest, ANinthIncompleteBlockIsRefused)
{
    build();
    // One segment each for blocks 0 to 7 leaves eight blocks open, which is the limit.
    for (qint64 block = 0; block < 8; ++block) {
        add(block * kBlock);
    }
    EXPECT_EQ(assembler->pendingBlockCount(), 8);
    test::expectError<StateError>(addFailure(8 * kBlock, segmentAt(8 * kBlock)),
                                  QStringLiteral("Too many incomplete disk blocks"));
    // The refused segment must leave no trace, or the ninth block would take up a place.
    EXPECT_EQ(assembler->pendingBlockCount(), 8);

    // Segments of the eight pending blocks are still taken; finishing one frees a place.
    for (qint64 segment = 1; segment < 8; ++segment) {
        add(3 * kBlock + segment * kDiskSegmentSize);
    }
    EXPECT_EQ(commits.size(), 1u);
    // Block 3 is finished, so seven were pending; the segment refused before is now taken and
    // makes eight again.
    add(8 * kBlock);
    EXPECT_EQ(assembler->pendingBlockCount(), 8);
}

TEST_F(SegmentedFileAssemblerTest, AFailedWriteFlushOrCommitKeepsTheBlockPendingForTheNextCopy)
{
    enum class Fault { write, flush, commit };
    for (Fault fault : {Fault::write, Fault::flush, Fault::commit}) {
        SCOPED_TRACE(int(fault));
        // Each fault starts from an empty store and a new assembler, so a block stored in one
        // round can't satisfy the next.
        commits.clear();
        partial.setContents({});
        build();
        const auto failure = std::make_exception_ptr(StateError(QStringLiteral("Disk full")));
        switch (fault) {
        case Fault::write:
            partial.failNextWrite(failure);
            break;
        case Fault::flush:
            partial.failNextFlush(failure);
            break;
        case Fault::commit:
            commitFailure = failure;
            break;
        }
        // Seven segments only fill memory. The eighth starts write, flush and commit in that
        // order, so that is where the prepared failure appears.
        for (qint64 segment = 0; segment < 7; ++segment) {
            add(2 * kBlock + segment * kDiskSegmentSize);
        }
        test::expectError<StateError>(addFailure(2 * kBlock + 7 * kDiskSegmentSize, segmentAt(2 * kBlock + 7 * kDiskSegmentSize)),
                                      QStringLiteral("Disk full"));
        EXPECT_TRUE(commits.empty());
        // This holds for the commit fault as well, where the bytes are already written and
        // flushed: a block counts as held only once its commit succeeds.
        EXPECT_FALSE(assembler->inventory().contains(2 * kBlock));
        EXPECT_EQ(assembler->committedBytes(), 0);
        EXPECT_EQ(assembler->pendingBlockCount(), 1);

        // Any copy of any of its segments repeats the write and the commit.
        add(2 * kBlock + 3 * kDiskSegmentSize);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_TRUE(assembler->inventory().contains(2 * kBlock));
        EXPECT_EQ(assembler->pendingBlockCount(), 0);
        EXPECT_EQ(partial.contents().mid(2 * kBlock, kBlock), diskFile().mid(2 * kBlock, kBlock));
    }
}

TEST_F(SegmentedFileAssemblerTest, SegmentsOffTheGridOrOfTheWrongLengthAreRefused)
{
    struct Case {
        const char *name;
        qint64 offset;
        qint64 length;
    };
    // The negative offset and the one past the end are both multiples of 16 KiB, so the grid check
    // alone would accept them. The two cases at `kSize - 1` have a valid offset but not the single
    // byte that belongs there.
    const Case cases[] = {
        {"offset off the 16 KiB grid", 1, kDiskSegmentSize},
        {"negative offset", -kDiskSegmentSize, kDiskSegmentSize},
        {"offset past the end", kSize - 1 + kDiskSegmentSize, 1},
        {"short segment", 0, kDiskSegmentSize - 1},
        {"long segment", 0, kDiskSegmentSize + 1},
        {"last segment too long", kSize - 1, 2},
        {"empty last segment", kSize - 1, 0},
    };
    build();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>(addFailure(c.offset, QByteArray(c.length, 'x')),
                                       QStringLiteral("Invalid disk segment"));
    }
    // A bad segment must not open a block, since that would use up one of the eight places.
    EXPECT_EQ(assembler->pendingBlockCount(), 0);
}

TEST_F(SegmentedFileAssemblerTest, AnInventoryOfAnotherFileIsRefused)
{
    // The commit callback does nothing because construction is expected to throw before any
    // segment is added.
    const auto construct = [&](const FileChunkInventory &inventory, const QString &hash) {
        SegmentedFileAssembler other(layout, hash, partial, inventory, [](FileChunkInventory) -> QCoro::Task<> {
            co_return;
        });
    };
    const QString otherHash = test::sha256Hex("other");
    // One byte more keeps the 128 KiB blocks, so this inventory differs in size alone. `ownFile`
    // fits the layout and conflicts only through the hash passed with it.
    const FileChunkInventory otherSize =
        FileChunkInventory::fromOffsets(diskHash(), {}, kSize + 1, {.blockBytes = kBlock});
    const FileChunkInventory ownFile = FileChunkInventory::fromOffsets(diskHash(), {}, kSize, {.blockBytes = kBlock});
    // 262,012,929 is the smallest size that uses 256 KiB blocks, so the inventory is valid in
    // itself but fits neither this size nor this block size.
    const FileChunkInventory biggerBlocks =
        FileChunkInventory::fromOffsets(diskHash(), {}, 262'012'929, {.blockBytes = 262'144});
    expectError<FormatError>([&] { construct(otherSize, diskHash()); }, QStringLiteral("Conflicting disk inventory"));
    expectError<FormatError>([&] { construct(ownFile, otherHash); }, QStringLiteral("Conflicting disk inventory"));
    expectError<FormatError>([&] { construct(biggerBlocks, diskHash()); }, QStringLiteral("Conflicting disk inventory"));
}

TEST_F(SegmentedFileAssemblerTest, VerifyStreamsThePartialFileAgainstTheHash)
{
    QByteArray present = diskFile();
    // Block 5 is zeroed to match the inventory, which lacks it. If `verify` passed later without
    // the block being written, the hash would be wrong.
    std::fill_n(present.data() + 5 * kBlock, kBlock, '\0');
    partial.setContents(present);
    // 100,000 divides neither the segment nor the block size, so pieces end in the middle of both
    // and hashing can't depend on their boundaries.
    partial.setReadPieceSize(100'000);
    build(everyBlockBut({5 * kBlock}));
    // The message shows that missing blocks are reported as such, before any hash mismatch.
    test::expectError<FormatError>(verifyFailure(), QStringLiteral("Incomplete disk file"));

    for (qint64 segment = 0; segment < 8; ++segment) {
        add(5 * kBlock + segment * kDiskSegmentSize);
    }
    EXPECT_EQ(assembler->committedBytes(), kSize);
    EXPECT_EQ(verifyFailure(), nullptr);

    struct Case {
        const char *name;
        QByteArray contents;
        const char *message;
    };
    QByteArray flipped = diskFile();
    flipped[kSize / 2] = char(flipped[kSize / 2] ^ 1);
    // The longer file has the right first `kSize` bytes, so hashing just those would pass; the
    // extra byte has to be noticed separately. A shorter file is reported as corrupted.
    const Case cases[] = {
        {"one byte longer", diskFile() + QByteArray(1, '\0'), "Oversized disk file"},
        {"one byte shorter", diskFile().chopped(1), "Corrupted disk file"},
        {"one bit flipped", flipped, "Corrupted disk file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The contents change under an assembler whose inventory is complete and which has already
        // verified once, so `verify` has to read the file again.
        partial.setContents(c.contents);
        test::expectError<FormatError>(verifyFailure(), QString::fromLatin1(c.message));
    }
}

// A file assembled from scratch is checked by the digest taken as its blocks were written when they
// came in order, else by reading the partial file; either way a wrong byte, a longer partial file
// or a block written again after a failure ends as it should.
TEST_F(SegmentedFileAssemblerTest, AFileAssembledFromScratchIsCheckedInOrderOrNot)
{
    enum class Fault { none, write, flush, commit };
    struct Case {
        const char *name;
        bool reversed;       // blocks completed last to first
        bool flipped;        // one bit of one segment wrong as sent
        bool longer;         // the partial file held one byte more before
        Fault fault;         // block 0's first write, flush or commit fails and it comes again
        const char *message; // nullptr when verify passes
    };
    // In the retry rows block 0 is attempted twice. Its bytes must count once in the running
    // digest, or a correct file would end as corrupted.
    const Case cases[] = {
        {"in order", false, false, false, Fault::none, nullptr},
        {"in order, one bit wrong", false, true, false, Fault::none, "Corrupted disk file"},
        {"in order over a longer partial", false, false, true, Fault::none, "Oversized disk file"},
        {"in order, write retried", false, false, false, Fault::write, nullptr},
        {"in order, flush retried", false, false, false, Fault::flush, nullptr},
        {"in order, commit retried", false, false, false, Fault::commit, nullptr},
        {"reversed", true, false, false, Fault::none, nullptr},
        {"reversed, one bit wrong", true, true, false, Fault::none, "Corrupted disk file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        commits.clear();
        // The blocks overwrite the first `kSize` bytes and leave the extra one in place at the
        // end.
        partial.setContents(c.longer ? QByteArray(kSize + 1, '\0') : QByteArray());
        build();
        std::vector<qint64> blocks;
        for (qint64 start = 0; start < kSize; start += kBlock) {
            blocks.push_back(start);
        }
        if (c.reversed) {
            std::reverse(blocks.begin(), blocks.end());
        }
        const auto failure = std::make_exception_ptr(StateError(QStringLiteral("Disk full")));
        for (qint64 start : blocks) {
            const qint64 end = std::min(start + kBlock, kSize);
            for (qint64 offset = start; offset < end; offset += kDiskSegmentSize) {
                QByteArray bytes = segmentAt(offset);
                // The segment keeps its length and place, so `add` accepts it and the wrong bit
                // shows up only in `verify`.
                if (c.flipped && offset == 3 * kBlock) {
                    bytes[100] = char(bytes[100] ^ 1);
                }
                // True for the segment that completes the block. In the last block, offset
                // 33,554,432 plus 16 KiB passes the end at 33,554,433, so its only segment
                // qualifies.
                const bool last = offset + kDiskSegmentSize >= end;
                if (start == 0 && last && c.fault != Fault::none) {
                    if (c.fault == Fault::write) {
                        partial.failNextWrite(failure);
                    } else if (c.fault == Fault::flush) {
                        partial.failNextFlush(failure);
                    } else {
                        commitFailure = failure;
                    }
                    test::expectError<StateError>(addFailure(offset, bytes), QStringLiteral("Disk full"));
                    // Another copy of one of its segments writes and commits it again.
                    add(start);
                    // The failed segment is already held in memory, and the repeat of the block's
                    // first segment has completed the block, so it isn't added again.
                    continue;
                }
                add(offset, bytes);
            }
        }
        // Every row must have all its bytes committed first; otherwise `verify` would fail as
        // incomplete and hide the result under test.
        ASSERT_EQ(assembler->committedBytes(), kSize);
        if (c.message == nullptr) {
            EXPECT_EQ(verifyFailure(), nullptr);
        } else {
            test::expectError<FormatError>(verifyFailure(), QString::fromLatin1(c.message));
        }
    }
}

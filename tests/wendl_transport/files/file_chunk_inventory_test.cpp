#include "files/file_chunk_inventory.h"

#include "files/file_transfer_layout.h"
#include "files_test_support.h"

#include <vector>

using namespace wendl;
using wendl::test::expectError;

namespace {

const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

std::vector<qint64> missingOf(const FileChunkInventory &inventory)
{
    std::vector<qint64> out;
    for (qint64 offset : inventory.missingOffsets()) {
        out.push_back(offset);
    }
    return out;
}

} // namespace

TEST(FileChunkInventory, TwentyThousandByteFileHoldingUnitsZeroAndTwo)
{
    const FileChunkInventory built = FileChunkInventory::fromOffsets(kHash, {12'288, 0}, 20'000);
    EXPECT_EQ(built.unitCount(), 4);
    EXPECT_EQ(built.encode(), QByteArray::fromHex("a0"));
    EXPECT_EQ(missingOf(built), (std::vector<qint64>{6144, 18'432}));
    EXPECT_TRUE(built.contains(0));
    EXPECT_FALSE(built.contains(6144));
    EXPECT_TRUE(built.contains(12'288));
    EXPECT_FALSE(built.complete());

    const FileChunkInventory decoded = FileChunkInventory::decode(kHash, QByteArray::fromHex("a0"), 20'000);
    EXPECT_EQ(decoded, built);
}

TEST(FileChunkInventory, LargestSmallFileHas5462ChunksIn683Bytes)
{
    const qint64 size = kSmallFileLimit;
    QByteArray all(683, char(0xFF));
    all[682] = char(0xFC); // 5462 = 682 * 8 + 6: the last two bits lie beyond the last chunk
    const FileChunkInventory full = FileChunkInventory::decode(kHash, all, size);
    EXPECT_EQ(full.unitCount(), 5462);
    EXPECT_TRUE(full.complete());
    EXPECT_TRUE(full.contains(5461 * 6144));
    EXPECT_EQ(size - 5461 * 6144, 2048);

    const FileChunkInventory none = FileChunkInventory::fromOffsets(kHash, {}, size);
    EXPECT_EQ(none.encode().size(), 683);
    EXPECT_EQ(missingOf(none).size(), 5462u);

    all[682] = char(0xFD);
    expectError<FormatError>([&] { FileChunkInventory::decode(kHash, all, size); },
                             QStringLiteral("Non-canonical file chunk inventory"));
}

TEST(FileChunkInventory, EmptyFileHasNoUnitsAndIsComplete)
{
    const FileChunkInventory built = FileChunkInventory::fromOffsets(kHash, {}, 0);
    EXPECT_TRUE(built.encode().isEmpty());
    EXPECT_TRUE(built.complete());
    EXPECT_TRUE(missingOf(built).empty());
    EXPECT_FALSE(built.contains(0));
    EXPECT_EQ(FileChunkInventory::decode(kHash, QByteArray(), 0), built);
}

TEST(FileChunkInventory, SizeAndUnitMismatchesAreRefusedBeforeTheHash)
{
    struct Case {
        const char *name;
        qint64 size;
        qint64 blockBytes;
        const char *message;
    };
    const Case cases[] = {
        {"negative size", -1, 6144, "Invalid resumable file size"},
        {"one byte over the small-file limit in chunks", kSmallFileLimit + 1, 6144, "Invalid resumable file size"},
        {"disk-size file in chunks", 2'000'000'000, 6144, "Invalid resumable file size"},
        {"small file in blocks", kSmallFileLimit, 131'072, "Invalid disk transfer size"},
        {"file above the disk range", 2'000'000'001, 1'048'576, "Invalid disk transfer size"},
        {"block size other than the layout's", 33'554'433, 262'144, "Invalid resumable file size"},
        {"non-power-of-two unit", 33'554'433, 100'000, "Invalid resumable file size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = QString::fromLatin1(c.message);
        // A bad hash as well: the size is reported first.
        expectError<FormatError>(
            [&] { FileChunkInventory::fromOffsets(QStringLiteral("bad"), {}, c.size, {.blockBytes = c.blockBytes}); },
            message);
        expectError<FormatError>(
            [&] { FileChunkInventory::decode(QStringLiteral("bad"), QByteArray(), c.size, {.blockBytes = c.blockBytes}); },
            message);
    }
}

TEST(FileChunkInventory, HashMustBe64LowercaseHexDigits)
{
    for (const QString &hash : {kHash.toUpper(), kHash.left(63), kHash + QLatin1Char('0'), QString(),
                                kHash.left(63) + QLatin1Char('g')}) {
        SCOPED_TRACE(hash.toStdString());
        expectError<FormatError>([&] { FileChunkInventory::fromOffsets(hash, {}, 20'000); },
                                 QStringLiteral("Invalid resumable file hash"));
        expectError<FormatError>([&] { FileChunkInventory::decode(hash, QByteArray(1, '\0'), 20'000); },
                                 QStringLiteral("Invalid resumable file hash"));
    }
}

TEST(FileChunkInventory, OffsetsMustStartUnitsAndNotOutnumberThem)
{
    // Duplicates are fine while the count stays within the four units.
    const FileChunkInventory twice = FileChunkInventory::fromOffsets(kHash, {6144, 6144, 0, 0}, 20'000);
    EXPECT_EQ(twice.encode(), QByteArray::fromHex("c0"));

    const std::vector<std::vector<qint64>> refused = {
        {6145}, {-6144}, {20'000}, {24'576}, {0, 0, 0, 0, 0}, {0, 6144, 12'288, 18'432, 18'432},
    };
    for (const std::vector<qint64> &offsets : refused) {
        SCOPED_TRACE(::testing::PrintToString(offsets));
        expectError<FormatError>([&] { FileChunkInventory::fromOffsets(kHash, offsets, 20'000); },
                                 QStringLiteral("Invalid persisted file chunk"));
    }
}

TEST(FileChunkInventory, DecodeRefusesWrongLengthsAndStrayBits)
{
    for (const QByteArray &bitmap : {QByteArray(), QByteArray::fromHex("a000")}) {
        SCOPED_TRACE(bitmap.toHex().toStdString());
        expectError<FormatError>([&] { FileChunkInventory::decode(kHash, bitmap, 20'000); },
                                 QStringLiteral("Invalid file chunk inventory"));
    }
    for (const char *hex : {"a1", "af", "01"}) {
        SCOPED_TRACE(hex);
        expectError<FormatError>([&] { FileChunkInventory::decode(kHash, QByteArray::fromHex(hex), 20'000); },
                                 QStringLiteral("Non-canonical file chunk inventory"));
    }
    // Eight units fill the byte: every bit is a unit.
    EXPECT_TRUE(FileChunkInventory::decode(kHash, QByteArray::fromHex("ff"), 8 * 6144).complete());
}

TEST(FileChunkInventory, DecodeCarriesTheFlagsAndKeepsItsOwnBytes)
{
    QByteArray received = QByteArray::fromHex("80");
    const FileChunkInventory inventory = FileChunkInventory::decode(
        kHash, received, 20'000,
        {.awaitingAcceptance = true, .failed = true, .stopped = true, .supportsChunkBatches = true});
    EXPECT_TRUE(inventory.awaitingAcceptance());
    EXPECT_TRUE(inventory.failed());
    EXPECT_TRUE(inventory.stopped());
    EXPECT_TRUE(inventory.supportsChunkBatches());

    received[0] = char(0xF0);
    EXPECT_FALSE(inventory.contains(6144)) << "the inventory must not share the caller's buffer";
    QByteArray encoded = inventory.encode();
    encoded[0] = char(0xF0);
    EXPECT_EQ(inventory.encode(), QByteArray::fromHex("80"));

    const FileChunkInventory stopped = FileChunkInventory::fromOffsets(kHash, {}, 20'000, {.stopped = true});
    EXPECT_TRUE(stopped.stopped());
    EXPECT_FALSE(stopped.awaitingAcceptance());
    EXPECT_FALSE(stopped.supportsChunkBatches());
    EXPECT_FALSE(stopped.failed());
}

TEST(FileChunkInventory, ContainsIsFalseForOffsetsThatStartNoUnit)
{
    const FileChunkInventory all = FileChunkInventory::decode(kHash, QByteArray::fromHex("f0"), 20'000);
    for (qint64 offset : {qint64(-6144), qint64(-1), qint64(6145), qint64(20'000), qint64(24'576)}) {
        SCOPED_TRACE(offset);
        EXPECT_FALSE(all.contains(offset));
    }
    EXPECT_TRUE(all.contains(18'432));
}

TEST(FileChunkInventory, DiskSizeInventoryCountsBlocks)
{
    const qint64 size = 262'012'929; // 1000 blocks of 256 KiB
    const qint64 block = FileTransferLayout::blockBytesFor(size);
    ASSERT_EQ(block, 262'144);
    std::vector<qint64> held;
    for (qint64 unit = 0; unit < 1000; ++unit) {
        if (unit != 7 && unit != 999) {
            held.push_back(unit * block);
        }
    }
    const FileChunkInventory inventory = FileChunkInventory::fromOffsets(kHash, held, size, {.blockBytes = block});
    EXPECT_EQ(inventory.encode().size(), 125);
    EXPECT_EQ(missingOf(inventory), (std::vector<qint64>{7 * block, 999 * block}));
    EXPECT_FALSE(inventory.contains(6144));
    expectError<FormatError>(
        [&] { FileChunkInventory::fromOffsets(kHash, {6144}, size, {.blockBytes = block}); },
        QStringLiteral("Invalid persisted file chunk"));
}

TEST(FileChunkInventory, HoldingAddsOneUnitAsFromOffsetsWould)
{
    const qint64 size = 262'012'929;
    const qint64 block = FileTransferLayout::blockBytesFor(size);
    // The flags of a decoded inventory are not carried over, as a rebuild from offsets drops them.
    const FileChunkInventory before = FileChunkInventory::decode(
        kHash, FileChunkInventory::fromOffsets(kHash, {0, 9 * block}, size, {.blockBytes = block}).encode(), size,
        {.blockBytes = block, .awaitingAcceptance = true, .stopped = true, .supportsChunkBatches = true});
    for (qint64 added : {qint64(0), 8 * block, 999 * block}) {
        SCOPED_TRACE(added);
        EXPECT_EQ(before.holding(added),
                  FileChunkInventory::fromOffsets(kHash, {0, 9 * block, added}, size, {.blockBytes = block}));
    }
    EXPECT_FALSE(before.contains(8 * block)) << "the inventory it started from stays as it was";
    for (qint64 offset : {qint64(-block), qint64(6144), 1000 * block}) {
        SCOPED_TRACE(offset);
        expectError<FormatError>([&] { before.holding(offset); }, QStringLiteral("Invalid persisted file chunk"));
    }
}

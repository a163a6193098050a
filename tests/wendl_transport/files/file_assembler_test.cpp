#include "files/file_assembler.h"
#include "files/file_chunk_inventory.h"

#include "files_test_support.h"

using namespace wendl;
using wendl::test::expectError;
using wendl::test::patternBytes;
using wendl::test::sha256Hex;

namespace {

constexpr qint64 kSize = 20'000; // chunks at 0, 6144, 12288 and 18432 (1568 bytes)

} // namespace

TEST(FileAssembler, ChunksInAnyOrderRebuildTheFile)
{
    const QByteArray file = patternBytes(kSize);
    FileAssembler assembler(kSize, sha256Hex(file));
    for (qint64 offset : {18'432, 0, 12'288, 6144}) {
        assembler.add(offset, file.mid(offset, qMin<qint64>(6144, kSize - offset)));
    }
    EXPECT_EQ(assembler.storedBytes(), kSize);
    EXPECT_EQ(assembler.finish(), file);
}

TEST(FileAssembler, AChunkStoredTwiceKeepsItsFirstCopy)
{
    const QByteArray file = patternBytes(kSize);
    FileAssembler assembler(kSize, sha256Hex(file));
    assembler.add(0, QByteArrayView(file).first(6144));
    assembler.add(0, patternBytes(6144, 2));
    EXPECT_EQ(assembler.storedBytes(), 6144);
    for (qint64 offset : {6144, 12'288}) {
        assembler.add(offset, file.mid(offset, 6144));
    }
    assembler.add(18'432, file.mid(18'432));
    EXPECT_EQ(assembler.finish(), file);
}

TEST(FileAssembler, ChunksOffTheGridOrOfTheWrongLengthAreRefused)
{
    struct Case {
        const char *name;
        qint64 offset;
        qint64 length;
    };
    const Case cases[] = {
        {"last chunk one byte short", 18'432, 1567},
        {"last chunk one byte long", 18'432, 1569},
        {"last chunk as a full chunk", 18'432, 6144},
        {"full chunk one byte short", 0, 6143},
        {"offset off the grid", 6145, 6144},
        {"negative offset", -6144, 6144},
        {"offset at the end", kSize, 0},
        {"offset past the end", 24'576, 6144},
    };
    FileAssembler assembler(kSize, sha256Hex(patternBytes(kSize)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { assembler.add(c.offset, QByteArray(c.length, 'x')); },
                                 QStringLiteral("Invalid file chunk"));
    }
    EXPECT_EQ(assembler.storedBytes(), 0);
}

TEST(FileAssembler, FinishFailsUntilEveryChunkIsThereAndTheHashMatches)
{
    const QByteArray file = patternBytes(kSize);
    FileAssembler assembler(kSize, sha256Hex(file));
    for (qint64 offset : {0, 6144, 18'432}) {
        assembler.add(offset, file.mid(offset, qMin<qint64>(6144, kSize - offset)));
    }
    expectError<FormatError>([&] { assembler.finish(); }, QStringLiteral("Incomplete or corrupted file"));
    assembler.add(12'288, file.mid(12'288, 6144));
    EXPECT_EQ(assembler.finish(), file);

    FileAssembler wrong(kSize, sha256Hex(patternBytes(kSize, 3)));
    for (qint64 offset = 0; offset < kSize; offset += 6144) {
        wrong.add(offset, file.mid(offset, qMin<qint64>(6144, kSize - offset)));
    }
    expectError<FormatError>([&] { wrong.finish(); }, QStringLiteral("Incomplete or corrupted file"));
}

TEST(FileAssembler, SizeLimits)
{
    for (qint64 size : {qint64(-1), kSmallFileLimit + 1}) {
        SCOPED_TRACE(size);
        expectError<ArgumentError>([&] { FileAssembler assembler(size, QString()); }, QStringLiteral("File too large"));
    }
    FileAssembler empty(0, sha256Hex(QByteArray()));
    EXPECT_EQ(empty.finish(), QByteArray());

    // The largest small file: 5462 chunks, the last 2048 bytes long.
    FileAssembler largest(kSmallFileLimit, QString());
    expectError<FormatError>([&] { largest.add(5461 * 6144, QByteArray(6144, 'x')); },
                             QStringLiteral("Invalid file chunk"));
    largest.add(5461 * 6144, QByteArray(2048, 'x'));
    EXPECT_EQ(largest.storedBytes(), 2048);
}

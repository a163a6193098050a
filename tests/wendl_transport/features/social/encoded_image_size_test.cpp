// Image sizes read from headers, against ImageMagick's own reading of the files it wrote, and the
// header faults a peer can send.
#include "features/social/encoded_image_size.h"
#include "features/social/profile_thumbnail.h"

#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

// Searches the executable path, so a test can skip itself instead of failing where the tool is
// missing.
bool haveTool(const char *name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Runs a tool to its end and gives its standard output; fails the test on a non-zero exit.
QByteArray run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Waits up to 120 s. The result is false on a timeout and also when the program could not be
    // started, so both fail the check below.
    const bool finished = process.waitForFinished(120'000);
    EXPECT_TRUE(finished && process.exitCode() == 0)
        << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    // EXPECT_TRUE does not stop the function, so after a failure the caller still gets whatever
    // was written, possibly nothing.
    return process.readAllStandardOutput();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

EncodedImageSize identified(const QString &path)
{
    // The "[0]" limits identify to the first frame, so an image with several still yields one
    // pair. If the output is short, value() gives an empty word and the size reads as 0 instead of
    // indexing out of range.
    const QList<QByteArray> words =
        run(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h\n"), path + "[0]"})
            .trimmed()
            .split(' ');
    EXPECT_EQ(words.size(), 2);
    return {words.value(0).toUInt(), words.value(1).toUInt()};
}

// Writes an image with ImageMagick's convert. `output` is a file name, or "format:name" to choose
// the writer; `arguments` go before it.
QByteArray convertTo(const test::TempDir &dir, const QString &output, QStringList arguments)
{
    // "bmp3:i.bmp" splits into the name "i.bmp" and the prefix "bmp3:", which goes back in front
    // of the full path. "b.gif" has no prefix, and its extension picks the writer.
    const QString name = output.section(':', -1);
    const QString format = output.contains(':') ? output.section(':', 0, 0) + ':' : QString();
    arguments.append(format + dir.file(name));
    run(QStringLiteral("convert"), arguments);
    return readFile(dir.file(name));
}

// Overwrites four bytes in place, lowest first, so 40 becomes 28 00 00 00. The array must already
// reach at + 4.
void put32le(QByteArray &bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = char(value >> (8 * i));
    }
}

void put32be(QByteArray &bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = char(value >> (8 * (3 - i)));
    }
}

QByteArray pngHeader(quint32 width, quint32 height)
{
    // The 16 fixed bytes are the signature, the chunk length of 13 and the name IHDR. The 17 zeros
    // leave room for the chunk's 13 data bytes and its checksum, so width lands at 16 and height
    // at 20.
    QByteArray bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(17, '\0');
    put32be(bytes, 16, width);
    put32be(bytes, 20, height);
    return bytes;
}

QByteArray bmpHeader(quint32 headerSize, qint32 width, qint32 height)
{
    // 54 bytes in all: a 14-byte file header and a 40-byte info header, whose size field is at 14.
    // Negative sizes are stored as two's complement through the cast.
    QByteArray bytes("BM");
    bytes.append(QByteArray(52, '\0'));
    put32le(bytes, 14, headerSize);
    put32le(bytes, 18, quint32(width));
    put32le(bytes, 22, quint32(height));
    return bytes;
}

TEST(EncodedImageSizeTest, EveryHeaderImageMagickWritesGivesIdentifysSize)
{
    if (!haveTool("convert") || !haveTool("identify")) {
        GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps)";
    }
    const test::TempDir dir;
    const QStringList plain = {QStringLiteral("-size"), QStringLiteral("37x23"), QStringLiteral("gradient:red-blue")};
    const QStringList alpha = {QStringLiteral("-size"), QStringLiteral("41x19"), QStringLiteral("xc:none"),
                               QStringLiteral("-fill"), QStringLiteral("red"), QStringLiteral("-draw"),
                               QStringLiteral("circle 10,10 5,5")};
    struct Case {
        const char *name;
        QString output;
        QStringList extra;
        QStringList source;
    };
    const std::vector<Case> cases = {
        {"GIF87a", QStringLiteral("gif87:a.gif"), {}, plain},
        {"GIF89a", QStringLiteral("b.gif"), {}, plain},
        {"PNG", QStringLiteral("c.png"), {}, plain},
        {"interlaced PNG", QStringLiteral("d.png"), {QStringLiteral("-interlace"), QStringLiteral("PNG")}, plain},
        {"baseline JPEG", QStringLiteral("e.jpg"), {}, plain},
        {"progressive JPEG", QStringLiteral("f.jpg"), {QStringLiteral("-interlace"), QStringLiteral("JPEG")}, plain},
        {"CMYK JPEG", QStringLiteral("g.jpg"), {QStringLiteral("-colorspace"), QStringLiteral("CMYK")}, plain},
        {"BMP, 12-byte header", QStringLiteral("bmp2:h.bmp"), {}, plain},
        {"BMP, 40-byte header", QStringLiteral("bmp3:i.bmp"), {}, plain},
        {"BMP, 124-byte header", QStringLiteral("bmp:j.bmp"), {}, alpha},
        {"lossy WebP", QStringLiteral("k.webp"), {}, plain},
        {"lossless WebP", QStringLiteral("l.webp"), {QStringLiteral("-define"), QStringLiteral("webp:lossless=true")}, plain},
        {"WebP with alpha", QStringLiteral("m.webp"), {}, alpha},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The source goes before the extra options because convert applies operators such as
        // -colorspace to images it has already read.
        const QByteArray bytes = convertTo(dir, c.output, c.source + c.extra);
        ASSERT_FALSE(bytes.isEmpty());
        EXPECT_EQ(encodedImageSize(bytes), identified(dir.file(c.output.section(':', -1))));
    }
    // The three BMP header sizes are really the ones named.
    EXPECT_EQ(std::uint8_t(readFile(dir.file("h.bmp"))[14]), 12);
    EXPECT_EQ(std::uint8_t(readFile(dir.file("i.bmp"))[14]), 40);
    EXPECT_EQ(std::uint8_t(readFile(dir.file("j.bmp"))[14]), 124);

    // A top-down bitmap stores its height negated.
    QByteArray topDown = readFile(dir.file("i.bmp"));
    // In the 40-byte header the height is at 22. It becomes e9 ff ff ff, which must read back as
    // 23.
    put32le(topDown, 22, quint32(-23));
    EXPECT_EQ(encodedImageSize(topDown), (EncodedImageSize{37, 23}));
}

TEST(EncodedImageSizeTest, RefusesEveryMalformedOrOversizedHeader)
{
    QByteArray renamed = pngHeader(10, 10);
    // Byte 12 is the first letter of the chunk name, which turns IHDR into iHDR.
    renamed[12] = 'i';
    // After the start marker comes a frame segment of length 11 with 8-bit samples, height 16 and
    // width 16.
    const QByteArray sofBaseline = QByteArray::fromHex("ffd8ffc0000b08001000100101110000");
    QByteArray webpHuge = QByteArray("RIFF") + QByteArray(4, '\0') + "WEBP" + "VP8 " + QByteArray(4, '\0');
    // The chunk length sits at 16 and its data would start at 20. In 32-bit arithmetic 20 +
    // 0xFFFFFFF0 wraps to 4 and would look as if it fitted; the expected answer is a truncated
    // header.
    put32le(webpHuge, 16, 0xFFFFFFF0u);
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message;
    };
    // Byte strings with zeros inside need their explicit lengths, or they would end at the first
    // zero. The square of 2^32-1 is there for overflow: cut to 32 bits, the pixel count would be
    // 1. A height of -2^31 has no positive counterpart in 32 signed bits.
    const std::vector<Case> cases = {
        {"11 bytes", QByteArray("GIF89a\x10\0\x10\0\0", 11), "Truncated image header"},
        {"12-byte GIF", QByteArray("GIF89a\x10\0\x10\0\0\0", 12), "Truncated image header"},
        {"GIF width 0", QByteArray("GIF89a\0\0\x10\0\0\0\0", 13), "Image dimensions exceed budget"},
        {"PNG 8192 x 6145", pngHeader(8192, 6145), "Image dimensions exceed budget"},
        {"PNG 2^32-1 square", pngHeader(0xFFFFFFFFu, 0xFFFFFFFFu), "Image dimensions exceed budget"},
        {"IHDR renamed", renamed, "Invalid PNG header"},
        {"20-byte BMP header", bmpHeader(20, 10, 10), "Unsupported BMP header"},
        {"BMP width -1", bmpHeader(40, -1, 10), "Image dimensions exceed budget"},
        {"BMP height -2^31", bmpHeader(40, 10, std::numeric_limits<qint32>::min()), "Image dimensions exceed budget"},
        {"no 0xFF after SOI", QByteArray::fromHex("ffd800c0000b080010001001011100"), "Invalid JPEG marker"},
        {"only APPn", QByteArray::fromHex("ffd8ffe000044a46ffe1000400ffffda0002"), "JPEG has no size header"},
        {"cut inside a segment", QByteArray::fromHex("ffd8ffe000104a464946000101"), "Truncated image header"},
        {"fill bytes to the end", QByteArray::fromHex("ffd8ffffffffffffffffffffffff"), "Truncated image header"},
        {"segment length 1", QByteArray::fromHex("ffd8ffe00001000000000000"), "Invalid JPEG segment"},
        {"short frame", QByteArray::fromHex("ffd8ffc00006080010001000"), "Invalid JPEG frame"},
        {"WebP chunk near 2^32", webpHuge, "Truncated image header"},
        {"WebP without a size chunk", QByteArray("RIFF\0\0\0\0WEBPJUNK\0\0\0\0", 20), "Unsupported image size header"},
        {"plain text", QByteArray("hello, world!"), "Unsupported image size header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the message shows which check refused the header, not merely that one did.
        expectError([&] { encodedImageSize(c.bytes); }, QString::fromLatin1(c.message));
    }
    // The largest size shown to pass is 50,331,648 pixels; one more row, 50,339,840, is refused
    // above.
    EXPECT_EQ(encodedImageSize(pngHeader(8192, 6144)), (EncodedImageSize{8192, 6144}));
    // A negative height is legal and gives its absolute value, while the negative width above is
    // refused.
    EXPECT_EQ(encodedImageSize(bmpHeader(40, 10, -7)), (EncodedImageSize{10, 7}));
    EXPECT_EQ(encodedImageSize(sofBaseline), (EncodedImageSize{16, 16}));
}

TEST(ProfileThumbnailTest, TakesASmallJpegAndRefusesEverythingElse)
{
    if (!haveTool("convert")) {
        GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps)";
    }
    const test::TempDir dir;
    const QStringList square = {QStringLiteral("-size"), QStringLiteral("448x448"), QStringLiteral("plasma:")};
    const QByteArray jpeg = convertTo(dir, QStringLiteral("square.jpg"), square);
    // Being accepted here also proves that the file is within maxBytes, which the padding below
    // relies on.
    const ProfileThumbnail thumbnail(jpeg);
    EXPECT_EQ(thumbnail.bytes(), jpeg);
    // sha256sum prints the digest as 64 hex characters followed by the file name, so the first 64
    // are what the hash must equal.
    const QByteArray sha256sum = run(QStringLiteral("sha256sum"), {dir.file("square.jpg")}).left(64);
    EXPECT_EQ(thumbnail.hash(), QString::fromLatin1(sha256sum));
    EXPECT_EQ(ProfileThumbnail(jpeg, thumbnail.hash()), thumbnail);

    // One pixel wider than the accepted 448, with a small height, so the width alone is too large.
    const QByteArray wide =
        convertTo(dir, QStringLiteral("wide.jpg"), {QStringLiteral("-size"), QStringLiteral("449x10"), QStringLiteral("xc:red")});
    // The PNG has the accepted 448 x 448 dimensions, so they are not what refuses it.
    const QByteArray png = convertTo(dir, QStringLiteral("square.png"), square);
    QByteArray padded = jpeg;
    // Brings the file to exactly maxBytes + 1. The zeros follow the image, so its header and
    // dimensions are unchanged and only the length is over the limit.
    padded.append(QByteArray(ProfileThumbnail::maxBytes + 1 - jpeg.size(), '\0'));
    expectError([&] { ProfileThumbnail{wide}; }, QStringLiteral("Oversized profile thumbnail"));
    expectError([&] { ProfileThumbnail{png}; }, QStringLiteral("Invalid profile thumbnail"));
    expectError([&] { ProfileThumbnail{padded}; }, QStringLiteral("Invalid profile thumbnail"));
    expectError([&] { ProfileThumbnail(jpeg, QString(64, '0')); }, QStringLiteral("Profile thumbnail digest mismatch"));
}

} // namespace
} // namespace wendl

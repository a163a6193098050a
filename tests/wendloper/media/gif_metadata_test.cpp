/*
 * Tests removeGifMetadata on small GIFs assembled from the byte blocks below. Output is compared
 * byte for byte, so kept blocks must come through unchanged and in order, while comments, XMP data
 * and plain text vanish. Malformed input must raise an error with a specific message instead of
 * giving partial output.
 */
#include "media/gif_metadata.h"

#include "support/expect_error.h"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// A 1x1 GIF89a with a two-colour global table; frames are a 1x1 image whose LZW data paints
// colour 0.
const QByteArray kHead = QByteArray::fromHex("474946383961010001008000"
                                             "00ffffff000000");
const QByteArray kFrame = QByteArray::fromHex("2c00000000010001000002024401" "00");
const QByteArray kControl1 = QByteArray::fromHex("21f90404" "0a000000");
// Differs from kControl1 in one byte, which lets a test tell which of the two survived.
const QByteArray kControl2 = QByteArray::fromHex("21f90404" "14000000");
const QByteArray kLoop = QByteArray::fromHex("21ff0b") + "NETSCAPE2.0" + QByteArray::fromHex("030100000" "0");
const QByteArray kComment = QByteArray::fromHex("21fe05") + "hello" + QByteArray::fromHex("00");
// Opens with the same three bytes as kLoop, so the 11-character name that follows is what tells
// them apart.
const QByteArray kXmp = QByteArray::fromHex("21ff0b") + "XMP DataXMP" + QByteArray::fromHex("03") + "abc"
                        + QByteArray::fromHex("0200" "00" "00");
const QByteArray kPlainText = QByteArray::fromHex("2101" "0c" "000000000100010001010000" "0161" "00");
const QByteArray kTrailer = QByteArray::fromHex("3b");

// Has Qt read the result, as a check independent of the byte comparison. The data is set before
// opening because QBuffer ignores setData while open, and buffer is declared first so that it
// outlives reader.
int frameCount(const QByteArray &gif)
{
    QBuffer buffer;
    buffer.setData(gif);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    return reader.imageCount();
}

TEST(RemoveGifMetadata, KeepsFramesAndLoopAndDropsTheRest)
{
    const QByteArray input = kHead + kLoop + kComment + kXmp + kControl1 + kFrame + kComment + kControl2 + kFrame
                             + kTrailer;
    const QByteArray expected = kHead + kLoop + kControl1 + kFrame + kControl2 + kFrame + kTrailer;
    const QByteArray output = removeGifMetadata(input);
    EXPECT_EQ(output.toHex().toStdString(), expected.toHex().toStdString());
    EXPECT_EQ(frameCount(output), 2);
}

TEST(RemoveGifMetadata, GraphicControlsFollowTheirImages)
{
    struct Case {
        const char *label;
        QByteArray input;
        QByteArray expected;
    };
    // A control waits for the next image. A second control replaces the first; a plain text block
    // uses up the waiting one and is dropped with it, so the frame after it has none; a comment
    // leaves it waiting; the trailer discards it.
    const Case cases[] = {
        {"control before the trailer is dropped", kHead + kFrame + kControl1 + kTrailer, kHead + kFrame + kTrailer},
        {"two in a row keep the second", kHead + kControl1 + kControl2 + kFrame + kTrailer,
         kHead + kControl2 + kFrame + kTrailer},
        {"plain text drops the pending control", kHead + kControl1 + kPlainText + kFrame + kTrailer,
         kHead + kFrame + kTrailer},
        {"a comment keeps the pending control", kHead + kControl1 + kComment + kFrame + kTrailer,
         kHead + kControl1 + kFrame + kTrailer},
        {"bytes after the trailer are dropped", kHead + kFrame + kTrailer + "junk after", kHead + kFrame + kTrailer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(removeGifMetadata(c.input).toHex().toStdString(), c.expected.toHex().toStdString());
    }
}

TEST(RemoveGifMetadata, RejectsMalformedFiles)
{
    QByteArray badLoop = kLoop;
    // Index 14 comes after the 3 opening bytes and the 11 characters of the name.
    badLoop[14] = 5; // sub-block length 5
    QByteArray zeroWidth = kHead;
    zeroWidth[6] = 0;
    QByteArray badCodeSize = kFrame;
    badCodeSize[10] = 9;
    // GIF89a alone has a valid signature but is too short. kHead.mid(6) keeps the rest of the
    // header behind a wrong signature, and kFrame.left(12) lacks the frame's last three bytes.
    const std::pair<QByteArray, const char *> cases[] = {
        {QByteArray("GIF89a"), "Invalid GIF length"},
        {QByteArray("GIF90a") + kHead.mid(6) + kFrame + kTrailer, "Invalid GIF signature"},
        {zeroWidth + kFrame + kTrailer, "Invalid GIF dimensions"},
        {kHead + badLoop + kFrame + kTrailer, "Invalid GIF loop control"},
        {kHead + kFrame, "Missing GIF trailer"},
        {kHead + kComment + kTrailer, "GIF has no image"},
        {kHead + badCodeSize + kTrailer, "Invalid GIF LZW code size"},
        {kHead + QByteArray::fromHex("21f90504000000000000") + kFrame + kTrailer, "Invalid GIF graphic control"},
        {kHead + QByteArray::fromHex("21010b") + QByteArray(16, 0) + kFrame + kTrailer, "Invalid GIF text"},
        {kHead + QByteArray::fromHex("21ff0a") + QByteArray(16, 0) + kFrame + kTrailer, "Invalid GIF application"},
        {kHead + QByteArray::fromHex("21aa00") + kFrame + kTrailer, "Unknown GIF extension"},
        {kHead + QByteArray::fromHex("00") + kFrame + kTrailer, "Invalid GIF block"},
        {kHead + kFrame.left(12), "Truncated GIF block"},
        {kHead.left(10) + QByteArray::fromHex("87") + QByteArray(8, 0), "Truncated GIF block"},
    };
    for (const auto &[input, message] : cases) {
        SCOPED_TRACE(message);
        // The init-capture gives the structured binding a name of its own, since a lambda can't
        // capture one directly before C++20.
        wendl::test::expectError([&in = input] { removeGifMetadata(in); }, QString::fromLatin1(message));
    }
}

} // namespace

// QR symbols built at level M and read back from pixels.

#include "core/errors.h"
#include "media/portable_qr.h"
#include "support/qr_pixels.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The symbol drawn `scale` pixels a cell, dark cells in `dark`, light ones in `light` (RGBA).
ImagePixels drawn(const PortableQr &qr, int scale, QRgb dark = qRgba(0, 0, 0, 255), QRgb light = qRgba(255, 255, 255, 255))
{
    return wendl::test::drawnQr(qr, scale, dark, light);
}

// The conversion fixes the byte order as red, green, blue, alpha, whatever format the image had.
// Rows are copied one at a time with exactly width * 4 bytes, so the buffer length matches what
// the decoder checks.
ImagePixels fromImage(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    ImagePixels pixels;
    pixels.width = rgba.width();
    pixels.height = rgba.height();
    for (int y = 0; y < rgba.height(); ++y) {
        pixels.rgba.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), rgba.width() * 4);
    }
    return pixels;
}

// Only a FormatError is caught; another exception type leaves this helper and fails the running
// test.
void expectFormatError(const std::function<void()> &call, const char *message)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const wendl::FormatError &error) {
        EXPECT_EQ(error.message().toStdString(), message);
    }
}

TEST(PortableQrTest, PayloadBoundsAndTheVersionEachModeNeeds)
{
    expectFormatError([] { PortableQr{QString()}; }, "Invalid QR payload");
    // Too long to be considered at all, which gives a different message from the next case, where
    // the text is acceptable but exceeds the largest symbol.
    expectFormatError([] { PortableQr{QString(65537, QLatin1Char('a'))}; }, "Invalid QR payload");
    expectFormatError([] { PortableQr{QString(2332, QLatin1Char('a'))}; }, "QR payload cannot fit");
    // The side includes a light border of four cells on each edge. Version 40 has 177 cells, so
    // 177 + 8 = 185.
    EXPECT_EQ(PortableQr(QString(2331, QLatin1Char('a'))).side(), 185);

    // Version v has a side of 25 + 4v, so 29 is version 1 and 33 version 2. At level M, version 1
    // holds 34 digits, 20 alphanumeric characters or 14 bytes, and each pair sits on both sides of
    // one of those limits. The two non-ASCII texts are exactly 14 bytes in UTF-8 and would fit but
    // for the ECI.
    const std::vector<std::pair<QString, int>> sides{
        {QString(34, QLatin1Char('7')), 29},  {QString(35, QLatin1Char('7')), 33},
        {QStringLiteral("HELLO WORLD $%*+-./:"), 29}, {QStringLiteral("HELLO WORLD $%*+-./:A"), 33},
        {QString(14, QLatin1Char('x')), 29},  {QString(15, QLatin1Char('x')), 33},
        // The ECI in front of a non-ASCII text takes the room of version 1.
        {QStringLiteral("caf") + QChar(0xE9) + QString(9, QLatin1Char('x')), 33},
        {QChar(0x20AC) + QString(11, QLatin1Char('x')), 33},
    };
    for (const auto &[text, side] : sides) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(PortableQr(text).side(), side);
    }
}

TEST(PortableQrTest, CellsOfAVersionOneGrid)
{
    const PortableQr qr(QStringLiteral("12345"));
    ASSERT_EQ(qr.side(), 29);
    // The border takes cells 0 to 3, so (4, 4) is the corner of the top left finder pattern, which
    // is dark in every QR code. (0, 0) and (28, 28) lie in the border.
    EXPECT_TRUE(qr.isDark(4, 4));
    EXPECT_FALSE(qr.isDark(0, 0));
    EXPECT_FALSE(qr.isDark(28, 28));
    // Coordinates run from 0 to side - 1; outside that range the call throws and does not answer
    // "light".
    EXPECT_THROW(qr.isDark(29, 0), wendl::ArgumentError);
    EXPECT_THROW(qr.isDark(-1, 0), wendl::ArgumentError);
    EXPECT_THROW(qr.isDark(0, 29), wendl::ArgumentError);
}

TEST(PortableQrTest, InvitationTextsFitTheirVersions)
{
    const QString key = QString(43, QLatin1Char('k'));
    const QString tail = QStringLiteral("/wendl/invite/abcdefghijklmnopqrstuvwx#v=1&signing=") + key
                         + QStringLiteral("&recipient=") + key;
    const QString ipv4 = QStringLiteral("http://192.168.1.20:50000") + tail;
    const QString ipv6 = QStringLiteral("http://[fd12:3456:789a:12::1]:65535") + tail;
    // The sizes are pinned because they explain the versions: 173 bytes fit version 9, which holds
    // 180 at level M, while 183 need version 10. A longer link text would move these borders.
    EXPECT_EQ(ipv4.size(), 173);
    EXPECT_EQ(ipv6.size(), 183);
    EXPECT_EQ(PortableQr(ipv4).side(), 61);
    EXPECT_EQ(PortableQr(ipv6).side(), 65);
}

TEST(PortableQrTest, DrawnSymbolsReadBackAtLevelM)
{
    // The flag tells whether the symbol must carry an ECI, expected only for texts outside ASCII.
    // The last entry is the longest text the encoder accepts.
    const std::vector<std::pair<QString, bool>> texts{
        {QStringLiteral("12345"), false},
        {QStringLiteral("HELLO WORLD"), false},
        {QStringLiteral("hello world"), false},
        {QStringLiteral("caf") + QChar(0xE9), true},
        {QStringLiteral("10 ") + QChar(0x20AC), true},
        {QString(2331, QLatin1Char('a')), false},
    };
    for (const auto &[text, eci] : texts) {
        SCOPED_TRACE(text.left(20).toStdString());
        const PortableQr qr(text);
        std::optional<DecodedQr> read = readQrPixels(drawn(qr, 4));
        // Stops here when nothing was read, since the lines below dereference the result.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->text, text);
        EXPECT_EQ(read->errorCorrection, QStringLiteral("M"));
        EXPECT_EQ(read->eci, eci);
    }
    // Black on transparent composes over white; a transparent picture is blank.
    const PortableQr qr(QStringLiteral("on glass"));
    EXPECT_EQ(decodeQrPixels(drawn(qr, 4, qRgba(0, 0, 0, 255), qRgba(0, 0, 0, 0))), QStringLiteral("on glass"));
    EXPECT_EQ(decodeQrPixels(drawn(qr, 4, qRgba(0, 0, 0, 0), qRgba(0, 0, 0, 0))), std::nullopt);
    // A picture without a code.
    QImage noise(300, 200, QImage::Format_RGBA8888);
    // The pattern is computed, not random, so the same pixels are tested on each run.
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            noise.setPixel(x, y, qRgb((x * 7 + y * 3) % 256, (x * y) % 256, (x + y * 11) % 256));
        }
    }
    EXPECT_EQ(decodeQrPixels(fromImage(noise)), std::nullopt);
}

// Reading back our own symbols would miss a mistake shared by encoder and reader. A symbol made by
// another program covers that, and the test is skipped where the program is not installed.
TEST(PortableQrTest, AnIndependentEncodersSymbolReads)
{
    if (QStandardPaths::findExecutable(QStringLiteral("qrencode")).isEmpty()) {
        GTEST_SKIP() << "qrencode is not installed (scripts/install-deps)";
    }
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("code.png"));
    const QString text = QStringLiteral("http://10.0.0.2:5000/wendl/invite/abcdefghijklmnopqrstuvwx");
    QProcess process;
    process.start(QStringLiteral("qrencode"), {QStringLiteral("-l"), QStringLiteral("M"), QStringLiteral("-o"), png, text});
    ASSERT_TRUE(process.waitForFinished(30000));
    std::optional<DecodedQr> read = readQrPixels(fromImage(QImage(png)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, text);
    EXPECT_EQ(read->errorCorrection, QStringLiteral("M"));
}

TEST(PortableQrTest, PixelBuffersOutsideTheBoundsAreRefused)
{
    auto buffer = [](int width, int height, bool small, qsizetype extra = 0) {
        ImagePixels pixels;
        pixels.width = width;
        pixels.height = height;
        pixels.small = small;
        // Negative dimensions are raised to 0 so that the array length stays valid. The extra
        // count then makes the buffer longer or shorter than width * height * 4: 10 x 10 with +1
        // has 401 bytes.
        pixels.rgba = QByteArray(qsizetype(std::max(width, 0)) * std::max(height, 0) * 4 + extra, '\xff');
        return pixels;
    };
    for (const ImagePixels &pixels : {buffer(449, 10, true), buffer(2049, 10, false), buffer(10, 10, false, 1),
                                      buffer(10, 10, false, -1), buffer(0, 10, false), buffer(10, -1, false)}) {
        expectFormatError([&] { decodeQrPixels(pixels); }, "Invalid image pixel buffer");
    }
    // Both size limits are inclusive. The buffer is valid but plain white, so the answer is "no
    // code" and not an error.
    EXPECT_EQ(decodeQrPixels(buffer(448, 10, true)), std::nullopt);
    EXPECT_EQ(decodeQrPixels(buffer(2048, 10, false)), std::nullopt);
}

} // namespace

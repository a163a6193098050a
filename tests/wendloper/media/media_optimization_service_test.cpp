/*
 * Drives the attachment preparation service with files built in memory or in a temp directory and
 * checks what comes back: the same object, a re-encoded image, a stripped file or a particular
 * exception. The fixture owns the service, and its prepare() runs the asynchronous call to its
 * end, so the tests read as plain calls; bytes, pixels and JPEG quality are then taken from the
 * returned file. Expected sizes and formats depend on the route flag and the purpose passed in.
 * The last two tests need no service and call the pixel encoder and the image detection directly.
 */
#include "service/core/app_services.h"
#include "media/image_pixels.h"
#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// A quality of -1 leaves the choice to Qt's image writer. The save is checked with EXPECT because
// gtest's ASSERT macros only work in functions that return void.
QByteArray encodeImage(const QImage &image, const char *format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return out;
}

// Smooth ramps compress well, so tests can ask for thousands of pixels a side and still get a
// modest file.
QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            line[x] = qRgb(x * 255 / width, y * 255 / height, 128);
        }
    }
    return image;
}

// Random pixels hardly compress, which pushes a JPEG over the slow route's byte limit and makes
// the encoder lower its quality.
QImage noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same pixels on every run, so the quality reached is repeatable.
    QRandomGenerator random(42);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // RGB32 expects the top byte to be 0xff, so it is forced onto the random value.
            line[x] = random.generate() | 0xff000000u;
        }
    }
    return image;
}

// The libjpeg quality of a JPEG, found by matching the sum of its luminance table (ITU T.81
// Annex K.1, scaled as libjpeg scales it) so the order of the entries does not matter.
int jpegQuality(const QByteArray &jpeg)
{
    static const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const qsizetype dqt = jpeg.indexOf(QByteArray::fromHex("ffdb"));
    // The 64 entries start five bytes after the marker's position: two marker bytes, two of
    // length, one for precision and table id. This relies on 8-bit entries and on the luminance
    // table coming first.
    if (dqt < 0 || jpeg.size() < dqt + 5 + 64) {
        return -1;
    }
    int stored = 0;
    for (int i = 0; i < 64; ++i) {
        // Without the cast, entries above 127 would count as negative where char is signed.
        stored += quint8(jpeg[dqt + 5 + i]);
    }
    // At quality 82 the scale is 200 - 164 = 36 and the base entry 16 becomes (576 + 50) / 100 =
    // 6; at 22 the scale is 5000 / 22 = 227 and the same entry becomes 36. Going downwards, the
    // highest quality with a matching sum wins.
    for (int quality = 100; quality >= 1; --quality) {
        const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
        int sum = 0;
        for (const int base : luminance) {
            // The lower bound matters at quality 100: the scale is 0, each entry would round to 0,
            // and the clamp makes it 1.
            sum += std::clamp((base * scale + 50) / 100, 1, 255);
        }
        if (sum == stored) {
            return quality;
        }
    }
    return -1;
}

// Expects the prepared file to live in memory; any other kind, or a null pointer, fails the test
// and gives a null image instead of crashing.
QImage decoded(const AttachmentFilePtr &file)
{
    const auto *memory = dynamic_cast<const NamedMemoryFile *>(file.get());
    EXPECT_NE(memory, nullptr);
    return memory ? QImage::fromData(memory->bytes()) : QImage();
}

QByteArray bytesOf(const AttachmentFilePtr &file)
{
    const auto *memory = dynamic_cast<const NamedMemoryFile *>(file.get());
    return memory ? memory->bytes() : QByteArray();
}

// gtest builds a new fixture for each test, so closing the service in one test does not reach the
// others. The services must stay declared before the media service, which is constructed from them
// and destroyed first.
struct Preparation : ::testing::Test {
    AppServices services;
    MediaOptimizationService media{services};

    AttachmentFilePtr prepare(AttachmentFilePtr file, bool slowRoute, bool imageHint = false,
                              AttachmentPurpose purpose = AttachmentPurpose::message)
    {
        // Runs the task to its end on this thread; an exception from the preparation comes out
        // here, which the EXPECT_THROW checks rely on.
        return wendl::test::run(media.prepareAttachment(std::move(file), slowRoute, imageHint, purpose));
    }
    static AttachmentFilePtr memory(QByteArray bytes, const char *name)
    {
        return std::make_shared<const NamedMemoryFile>(std::move(bytes), QString::fromUtf8(name));
    }
};

TEST_F(Preparation, NonImagesPassOrNeedAFastRoute)
{
    // The header is 9 bytes long, so the filler brings the file to exactly 300000 bytes, above the
    // slow route's limit of 262144.
    const QByteArray pdf = QByteArray("%PDF-1.7\n") + QByteArray(300000 - 9, 'p');
    const auto big = memory(pdf, "report.pdf");
    try {
        prepare(big, true);
        ADD_FAILURE() << "no FastRouteRequiredException";
    } catch (const FastRouteRequiredException &error) {
        EXPECT_EQ(error.size(), 300000);
        EXPECT_EQ(error.limit(), 262144);
    }
    // Comparing the pointers, not the contents, shows that a non-image is handed back as the very
    // same object.
    EXPECT_EQ(prepare(big, false), big);
    const auto atLimit = memory(pdf.left(262144), "report.pdf");
    // The limit is inclusive: exactly 262144 bytes still pass on the slow route.
    EXPECT_EQ(prepare(atLimit, true), atLimit);
    EXPECT_EQ(prepare(atLimit, false), atLimit);
    // A picture's name does not make a PDF an image.
    const auto disguised = memory(pdf, "photo.jpg");
    EXPECT_THROW(prepare(disguised, true), FastRouteRequiredException);
}

TEST_F(Preparation, LargeJpegIsScaledPerRoute)
{
    wendl::test::TempDir dir;
    const QString path = dir.file(QStringLiteral("camera.jpg"));
    {
        // The inner scope closes the file, so all bytes are on disk before the service reads it.
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(encodeImage(gradient(4000, 3000), "jpeg", 95));
    }
    // The Windows path and the upper-case extension check that the result keeps only the base name
    // and gets the extension of the new format.
    const auto source = std::make_shared<const NamedPathFile>(path, QStringLiteral("C:\\Pictures\\Holiday.JPG"));

    const AttachmentFilePtr fast = prepare(source, false);
    EXPECT_EQ(fast->name(), QStringLiteral("Holiday.jpg"));
    // The longer side is brought to 2048 and the other follows: 3000 * 2048 / 4000 = 1536. On the
    // slow route the bound is 448, giving 336.
    EXPECT_EQ(decoded(fast).size(), QSize(2048, 1536));
    EXPECT_EQ(jpegQuality(bytesOf(fast)), 82);

    const AttachmentFilePtr slow = prepare(source, true);
    EXPECT_EQ(decoded(slow).size(), QSize(448, 336));
    EXPECT_LE(bytesOf(slow).size(), 45000);
}

TEST_F(Preparation, SmallJpegLowersQualityUntilItFits)
{
    const auto source = memory(encodeImage(noise(1200, 900), "png"), "noise.png");
    const QByteArray out = bytesOf(prepare(source, true));
    const int quality = jpegQuality(out);
    EXPECT_LT(quality, 82);
    // Two endings are allowed: the file fits into 45000 bytes, or the quality has reached its
    // floor of 22 and the size is accepted as it is.
    EXPECT_TRUE(out.size() <= 45000 || quality == 22) << out.size() << " bytes at quality " << quality;
    // Quality falls from 82 in steps of 10, so 22 is six steps down. An unreadable table also
    // fails here, since -1 gives 83 % 10 = 3.
    EXPECT_EQ((82 - quality) % 10, 0);
}

TEST_F(Preparation, TransparencyStaysPngOnlyForLargeImages)
{
    // 300 x 200 is below both size bounds, so only the alpha channel decides the format.
    QImage clear(300, 200, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const auto source = memory(encodeImage(clear, "png"), "sticker.png");

    const AttachmentFilePtr fast = prepare(source, false);
    EXPECT_EQ(fast->name(), QStringLiteral("sticker.png"));
    EXPECT_TRUE(decoded(fast).hasAlphaChannel());

    for (const bool profile : {true, false}) {
        SCOPED_TRACE(profile ? "profile photo" : "slow route");
        // Either condition alone leads to a JPEG, which cannot hold alpha; the profile photo case
        // also sets the image hint.
        const AttachmentFilePtr flat = profile ? prepare(source, true, true, AttachmentPurpose::profilePhoto)
                                               : prepare(source, true);
        EXPECT_EQ(flat->name(), QStringLiteral("sticker.jpg"));
        const QImage image = decoded(flat);
        EXPECT_FALSE(image.hasAlphaChannel());
        // Qt::transparent is black with zero alpha, so dropping the alpha without a white
        // background would give a grey value near 0. JPEG is lossy, hence 250 and not 255.
        EXPECT_GE(qGray(image.pixel(150, 100)), 250); // white behind
    }
}

TEST_F(Preparation, SizesAreNeverEnlargedAndKeepThinImages)
{
    // Scaling 1 x 5000 down to a height of 2048 gives a width of about 0.4, which must end as 1
    // and not 0. The 100 x 50 image has to keep its size.
    const struct {
        QSize source;
        bool slow;
        QSize expected;
    } cases[] = {
        {{100, 50}, false, {100, 50}},
        {{1, 5000}, false, {1, 2048}},
        {{1, 5000}, true, {1, 448}},
    };
    for (const auto &c : cases) {
        // Packs height and route into one number for the failure message: 50000 is the tall image
        // on the fast route, 50001 the same image on the slow one.
        SCOPED_TRACE(c.source.height() * 10 + c.slow);
        const auto source = memory(encodeImage(gradient(c.source.width(), c.source.height()), "png"), "a.png");
        EXPECT_EQ(decoded(prepare(source, c.slow)).size(), c.expected);
    }
}

TEST_F(Preparation, AnimatedGifKeepsFramesOnlyForMessages)
{
    // Two 1x1 frames with a loop block and a comment.
    const QByteArray frame = QByteArray::fromHex("21f904040a0000002c0000000001000100000202440100");
    const QByteArray gif = QByteArray::fromHex("47494638396101000100800000ffffff000000") + QByteArray::fromHex("21ff0b")
                           + "NETSCAPE2.0" + QByteArray::fromHex("0301000000") + QByteArray::fromHex("21fe02686900")
                           + frame + frame + QByteArray::fromHex("3b");
    const auto source = memory(gif, "dir/funny.gif");

    const QByteArray kept = bytesOf(prepare(source, true));
    // The comment text must be gone while both frames survive, so the GIF is rewritten without
    // being flattened.
    EXPECT_FALSE(kept.contains("hi"));
    // QBuffer takes a non-const pointer, but opened read-only it leaves the bytes unchanged.
    QBuffer buffer(const_cast<QByteArray *>(&kept));
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader(&buffer, "gif").imageCount(), 2);
    EXPECT_EQ(prepare(source, false)->name(), QStringLiteral("funny.gif"));

    // These purposes take a still picture, so the animation becomes a single JPEG frame with a
    // matching extension.
    for (const AttachmentPurpose purpose : {AttachmentPurpose::profilePhoto, AttachmentPurpose::bitchatImage}) {
        const AttachmentFilePtr still = prepare(source, true, true, purpose);
        EXPECT_EQ(still->name(), QStringLiteral("funny.jpg"));
        EXPECT_EQ(decoded(still).size(), QSize(1, 1));
    }
}

TEST_F(Preparation, ImageFailuresAreImagePreparationErrors)
{
    // The signature is enough to be recognised as a GIF, and the zeros after it then fail to
    // decode. Being recognised is what leads to an image error and not to an untouched file.
    const QByteArray badGif = QByteArray("GIF89a") + QByteArray(20, '\0');
    const QByteArray heic = QByteArray::fromHex("0000001866747970") + "heic" + QByteArray(12, '\0');
    const std::pair<AttachmentFilePtr, AttachmentPurpose> cases[] = {
        {memory(badGif, "a.gif"), AttachmentPurpose::message},
        {memory(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(40, 'z'), "b.png"), AttachmentPurpose::message},
        {memory(heic, "photo.heic"), AttachmentPurpose::message}, // recognised, but no decoder here
        {memory(QByteArray(), "empty.jpg"), AttachmentPurpose::profilePhoto},
    };
    for (const auto &[file, purpose] : cases) {
        SCOPED_TRACE(file->name().toStdString());
        EXPECT_THROW(prepare(file, false, false, purpose), ImagePreparationException);
    }
}

TEST_F(Preparation, VoiceClipsAreCheckedAndStripped)
{
    // The accepted range is bounded on both sides: an empty clip fails, and so does one byte more
    // than 1 MiB (1048576).
    for (const qsizetype size : {qsizetype(0), qsizetype(1'048'577)}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(prepare(memory(QByteArray(size, 'v'), "v.m4a"), true, false, AttachmentPurpose::bitchatVoice),
                     AudioPreparationException);
    }
    // Builds one ISO media box: a big-endian length that counts its own 8 header bytes, a
    // four-letter type, then the payload. For "sound" the length is 8 + 5 = 13. Boxes nest by
    // passing one as the payload of another.
    const auto box = [](const char *type, const QByteArray &payload) {
        QByteArray out(4, '\0');
        qToBigEndian<quint32>(quint32(8 + payload.size()), out.data());
        return out + QByteArray(type, 4) + payload;
    };
    const QByteArray clip = box("ftyp", QByteArray("M4A \0\0\0\0", 8)) + box("moov", box("udta", "author"))
                            + box("mdat", "sound");
    const AttachmentFilePtr out = prepare(memory(clip, "voice.m4a"), true, false, AttachmentPurpose::bitchatVoice);
    EXPECT_EQ(out->name(), QStringLiteral("voice.m4a"));
    // The author text disappears while the length stays the same. Media offsets in this format can
    // be absolute file positions, so cutting bytes out would shift them.
    EXPECT_EQ(bytesOf(out).size(), clip.size());
    EXPECT_FALSE(bytesOf(out).contains("author"));
    // Not an ISO base media file at all.
    EXPECT_THROW(prepare(memory(QByteArray("OggS plain"), "v.ogg"), true, false, AttachmentPurpose::bitchatVoice),
                 AudioPreparationException);
}

TEST_F(Preparation, ClosedServiceRefusesAndStopsRunningWork)
{
    const auto source = memory(encodeImage(gradient(1000, 800), "png"), "a.png");
    // Started before the close, so the service has to end work it has already accepted as well as
    // refuse new calls.
    auto running = media.prepareAttachment(source, false);
    wendl::test::run(media.onClose());
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(std::move(running)); },
                                                QStringLiteral("Image preparation is closed"));
    wendl::test::expectError<wendl::StateError>([&] { prepare(source, false); },
                                                QStringLiteral("Image preparation is closed"));
}

TEST_F(Preparation, EventLoopStaysResponsiveWhileALargeImageIsPrepared)
{
    // An uncompressed 30 MB bitmap: reading, decoding and encoding happen on workers.
    wendl::test::TempDir dir;
    const QString path = dir.file(QStringLiteral("scan.bmp"));
    {
        QImage image = gradient(3300, 3100);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_TRUE(image.save(&out, "bmp"));
    }
    // 3300 x 3100 pixels at three bytes each come to about 30.7 million bytes. The two asserts
    // keep the file heavy enough to matter and still below the accepted maximum.
    ASSERT_GT(QFileInfo(path).size(), 30'000'000);
    ASSERT_LT(QFileInfo(path).size(), kMaxImageFileBytes);
    int ticks = 0;
    QTimer timer;
    // The timer can only fire while this thread's event loop turns, so the count shows whether
    // preparation blocked it.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    const AttachmentFilePtr out = prepare(std::make_shared<const PathFile>(path), false);
    // 3100 * 2048 / 3300 is 1923.9, rounded to the nearest pixel.
    EXPECT_EQ(decoded(out).size(), QSize(2048, 1924));
    EXPECT_GT(ticks, 3);
}

TEST(EncodeImagePixels, RejectsBuffersThatDoNotMatch)
{
    // A pixel takes four bytes, so 10 x 10 needs 400 and 399 is refused. The other buffers have
    // matching lengths and fail on their dimensions alone: a zero width, 449 with the small flag,
    // and 2049 without it.
    const ImagePixels cases[] = {
        {0, 10, QByteArray(), false},
        {10, 10, QByteArray(399, '\xff'), false},
        {449, 1, QByteArray(449 * 4, '\xff'), true},
        {2049, 1, QByteArray(2049 * 4, '\xff'), false},
    };
    for (const ImagePixels &pixels : cases) {
        wendl::test::expectError([&] { encodeImagePixelsNow(pixels); }, QStringLiteral("Invalid image pixel buffer"));
    }
}

TEST(IsImageAttachment, UsesSignatureNameAndImageBrands)
{
    const QByteArray jpeg = QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000");
    const QByteArray pdf("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
    const QByteArray heic = QByteArray::fromHex("0000001866747970") + "heic" + QByteArray(12, '\0');
    const QByteArray mp4 = QByteArray::fromHex("0000001866747970") + "isom" + QByteArray(12, '\0');
    // Recognised content outranks the name in both directions: JPEG bytes count under .bin, PDF
    // bytes do not under .jpg. With no bytes at all the name decides. For ISO files the brand
    // after the box type separates pictures from video.
    const std::tuple<const char *, QByteArray, bool> cases[] = {
        {"x.bin", jpeg, true},      {"photo.jpg", pdf, false},   {"photo.heic", heic, true},
        {"clip.mp4", mp4, false},   {"pic.png", QByteArray(), true}, {"doc.txt", QByteArray("hello"), false},
        {"a.bin", QByteArray::fromHex("0000001866747970") + "hevc", true},
    };
    for (const auto &[name, header, image] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isImageAttachment(QString::fromLatin1(name), header), image);
    }
}

} // namespace

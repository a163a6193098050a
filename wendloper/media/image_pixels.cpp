/*
 * Recognizes image attachments, decodes them to packed RGBA pixels within a size limit, and
 * encodes such pixels as PNG or JPEG. Decoding and encoding run on a worker, with the input moved
 * into the job so that it outlives the caller's copy. The small flag travels with the pixels from
 * decoding to encoding, where it selects the side limit and the output format.
 */
#include "media/image_pixels.h"

#include "core/errors.h"
#include "media/media_exceptions.h"
#include "media/media_worker.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>

#include <cmath>
#include <cstring>

namespace wendloper {
namespace {

// The generic default type, plain text and empty data say too little about the content to overrule
// a file name.
bool knownSignature(const QMimeType &type)
{
    return type.isValid() && !type.isDefault() && type.name() != QLatin1String("text/plain")
           && type.name() != QLatin1String("application/x-zerosize");
}

ImagePixels decodeNow(const QByteArray &bytes, bool small, bool firstFrameOnly)
{
    if (bytes.isEmpty() || bytes.size() > kMaxImageFileBytes) {
        throw ImagePreparationException();
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize source = reader.size();
    // The size is checked before the pixels are decoded, so an oversized picture is refused
    // without allocating its frame. The product is taken in 64 bits to avoid overflow.
    if (!source.isValid() || source.isEmpty() || qint64(source.width()) * source.height() > kMaxImageArea) {
        throw ImagePreparationException();
    }
    if (!firstFrameOnly && reader.imageCount() > 1) {
        throw ImagePreparationException();
    }
    const int limit = small ? kSmallImageSide : kLargeImageSide;
    // The scale never exceeds 1, so small pictures are not enlarged. With a limit of 1000, 4000 x
    // 3000 gives 0.25 and 1000 x 750; the floor of 1 keeps a very thin picture from losing a side.
    const double scale = std::min(1.0, double(limit) / std::max(source.width(), source.height()));
    const QSize target(std::max(1, int(std::lround(source.width() * scale))),
                       std::max(1, int(std::lround(source.height() * scale))));
    if (target != source) {
        reader.setScaledSize(target);
    }
    QImage frame = reader.read();
    if (frame.isNull()) {
        throw ImagePreparationException();
    }
    // An orientation tag may swap the sides after scaling.
    if (std::max(frame.width(), frame.height()) > limit) {
        frame = frame.scaled(frame.width() > frame.height() ? QSize(limit, 1) : QSize(1, limit), Qt::KeepAspectRatioByExpanding,
                             Qt::SmoothTransformation);
    }
    frame = frame.convertToFormat(QImage::Format_RGBA8888);
    ImagePixels pixels{frame.width(), frame.height(), QByteArray(), small};
    pixels.rgba.resize(qsizetype(frame.width()) * frame.height() * 4);
    // Copying row by row packs the buffer at width * 4 bytes per line, whatever line stride the
    // image uses.
    for (int y = 0; y < frame.height(); ++y) {
        std::memcpy(pixels.rgba.data() + qsizetype(y) * frame.width() * 4, frame.constScanLine(y),
                    size_t(frame.width()) * 4);
    }
    return pixels;
}

QByteArray encode(const QImage &image, const char *format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        throw ImagePreparationException();
    }
    return out;
}

} // namespace

bool isImageAttachment(const QString &name, QByteArrayView header)
{
    const QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForData(header.toByteArray());
    // Content comes before the name: a recognized archive called "a.png" is not taken for an
    // image.
    if (!knownSignature(type)) {
        type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    }
    if (type.name().startsWith(QLatin1String("image/"))) {
        return true;
    }
    // Bytes 4 to 7 of such a container hold "ftyp" and bytes 8 to 11 its brand, so 12 bytes are
    // needed before slicing.
    if (header.size() < 12 || header.sliced(4, 4) != QByteArrayView("ftyp")) {
        return false;
    }
    const QByteArrayView brand = header.sliced(8, 4);
    for (const char *image : {"avif", "avis", "heic", "heix", "hevc", "hevx", "mif1", "msf1"}) {
        if (brand == QByteArrayView(image)) {
            return true;
        }
    }
    return false;
}

QCoro::Task<ImagePixels> renderImagePixels(QByteArray bytes, bool small, bool firstFrameOnly)
{
    auto work = runOnWorker([bytes = std::move(bytes), small, firstFrameOnly] {
        try {
            return decodeNow(bytes, small, firstFrameOnly);
        } catch (const ImagePreparationException &) {
            throw;
        } catch (...) {
            // Any other failure, such as running out of memory, reaches the caller as the same
            // exception type.
            throw ImagePreparationException();
        }
    });
    co_return co_await std::move(work);
}

EncodedImagePixels encodeImagePixelsNow(const ImagePixels &pixels)
{
    const int limit = pixels.small ? kSmallImageSide : kLargeImageSide;
    // The buffer must match the dimensions exactly, because the QImage below reads it in place
    // without a length of its own.
    if (pixels.width <= 0 || pixels.height <= 0 || qint64(pixels.width) * pixels.height > kMaxImageArea
        || pixels.width > limit || pixels.height > limit
        || pixels.rgba.size() != qsizetype(pixels.width) * pixels.height * 4) {
        throw wendl::FormatError(QStringLiteral("Invalid image pixel buffer"));
    }
    bool transparent = false;
    // Alpha is the fourth byte of each pixel; one value below 255 settles the question.
    for (qsizetype i = 3; i < pixels.rgba.size(); i += 4) {
        if (quint8(pixels.rgba[i]) != 255) {
            transparent = true;
            break;
        }
    }
    const QImage image(reinterpret_cast<const uchar *>(pixels.rgba.constData()), pixels.width, pixels.height,
                       pixels.width * 4, QImage::Format_RGBA8888);
    // Small pictures become JPEG even when transparent, and are then flattened onto white below.
    if (transparent && !pixels.small) {
        return {encode(image, "png", -1), QStringLiteral("png"), QStringLiteral("image/png")};
    }
    QImage opaque(pixels.width, pixels.height, QImage::Format_RGB888);
    opaque.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is encoded.
        QPainter painter(&opaque);
        painter.drawImage(0, 0, image);
    }
    int quality = 82;
    QByteArray bytes = encode(opaque, "jpeg", quality);
    // Quality falls 82, 72, 62, 52, 42, 32, 22 until the size fits. The test comes before the
    // step, so 22 is the lowest, and the result may still exceed the target.
    while (pixels.small && bytes.size() > kSmallJpegTarget && quality > 30) {
        quality -= 10;
        bytes = encode(opaque, "jpeg", quality);
    }
    return {std::move(bytes), QStringLiteral("jpg"), QStringLiteral("image/jpeg")};
}

QCoro::Task<EncodedImagePixels> encodeImagePixels(ImagePixels pixels)
{
    auto work = runOnWorker([pixels = std::move(pixels)] { return encodeImagePixelsNow(pixels); });
    co_return co_await std::move(work);
}

} // namespace wendloper

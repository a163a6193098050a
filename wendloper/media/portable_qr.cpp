/*
 * Turns a text into a grid of QR modules and reads a text back out of RGBA pixels. The constructor
 * bounds the text, has ZXing encode it without a border and copies the matrix into one flat
 * vector; isDark adds the quiet zone at lookup, so it is never stored. Reading goes the other way:
 * checkQrPixels vets the buffer, readQrPixels blends it over white for ZXing, and decodeQrPixels
 * keeps only the text. Both directions share the limit of 65,536 UTF-8 bytes.
 */
#include "media/portable_qr.h"

#include "core/bytes.h"
#include "core/errors.h"

// Must come before the ZXing headers: it makes text() return a UTF-8 std::string, which
// readQrPixels relies on.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <cstring>

namespace wendloper {

using wendl::raise;

namespace {

bool isAscii(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
}

} // namespace

PortableQr::PortableQr(const QString &text)
{
    const qsizetype bytes = wendl::utf8Length(text);
    if (text.isEmpty() || bytes > maxPayloadBytes) {
        raise<wendl::FormatError>("Invalid QR payload");
    }
    // One segment: the encoder picks numeric, alphanumeric or byte mode for the whole text. Any
    // character above 127 puts ECI 26 (UTF-8) before the bytes, so that every reader that follows
    // the standard reads them as UTF-8 rather than ISO-8859-1.
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    // On the writer's scale of 0 to 8, 4 gives QR level M. The margin is 0 because isDark adds the
    // border; one here would be counted into moduleCount_.
    writer.setEccLevel(4).setMargin(0);
    writer.setEncoding(isAscii(text) ? ZXing::CharacterSet::Unknown : ZXing::CharacterSet::UTF8);
    ZXing::BitMatrix matrix;
    try {
        // A requested size of 0 by 0 gives one matrix cell per module, so the width below is the
        // module count.
        matrix = writer.encode(text.toStdWString(), 0, 0);
    } catch (const std::exception &error) {
        // Only the message tells an oversized payload from other encoder failures, which pass
        // through unchanged.
        if (std::strstr(error.what(), "Data too big")) {
            raise<wendl::FormatError>("QR payload cannot fit");
        }
        throw;
    }
    moduleCount_ = matrix.width();
    modules_.resize(std::size_t(moduleCount_) * std::size_t(moduleCount_));
    for (int row = 0; row < moduleCount_; ++row) {
        for (int column = 0; column < moduleCount_; ++column) {
            // ZXing takes x before y, while modules_ is stored row first.
            modules_[std::size_t(row) * moduleCount_ + column] = matrix.get(column, row);
        }
    }
}

bool PortableQr::isDark(int row, int column) const
{
    if (row < 0 || column < 0 || row >= side() || column >= side()) {
        raise<wendl::ArgumentError>("QR cell out of range");
    }
    // With 21 modules the side is 29: row 4 is module row 0, row 24 is module row 20, and row 25
    // is quiet zone again.
    const int r = row - quietZone;
    const int c = column - quietZone;
    if (r < 0 || c < 0 || r >= moduleCount_ || c >= moduleCount_) {
        return false;
    }
    return modules_[std::size_t(r) * moduleCount_ + c];
}

void checkQrPixels(const ImagePixels &pixels)
{
    // Widened before multiplying, since two large int sides would overflow.
    const qint64 area = qint64(pixels.width) * pixels.height;
    const int limit = pixels.small ? kSmallImageSide : kLargeImageSide;
    if (pixels.width <= 0 || pixels.height <= 0 || area > kMaxImageArea || pixels.width > limit
        || pixels.height > limit || pixels.rgba.size() != area * 4) {
        raise<wendl::FormatError>("Invalid image pixel buffer");
    }
}

std::optional<DecodedQr> readQrPixels(const ImagePixels &pixels)
{
    checkQrPixels(pixels);
    // Composed over white, as RGB.
    const qsizetype count = qsizetype(pixels.width) * pixels.height;
    std::vector<std::uint8_t> rgb(std::size_t(count) * 3);
    const auto *in = reinterpret_cast<const std::uint8_t *>(pixels.rgba.constData());
    for (qsizetype i = 0; i < count; ++i) {
        const unsigned a = in[i * 4 + 3];
        for (int channel = 0; channel < 3; ++channel) {
            const unsigned v = in[i * 4 + channel];
            // Adding 127 rounds to the nearest value: black at alpha 128 gives (0 + 32385 + 127) /
            // 255 = 127. Alpha 0 gives 255, and alpha 255 leaves the value as it is.
            rgb[std::size_t(i) * 3 + channel] = std::uint8_t((v * a + 255 * (255 - a) + 127) / 255);
        }
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    hints.setIsPure(false);
    // The view only points into `rgb`, which has to stay alive until the read is done.
    const ZXing::ImageView view(rgb.data(), pixels.width, pixels.height, ZXing::ImageFormat::RGB);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) {
        return std::nullopt;
    }
    DecodedQr decoded;
    decoded.text = QString::fromStdString(result.text());
    decoded.errorCorrection = QString::fromStdString(result.ecLevel());
    decoded.eci = result.hasECI();
    if (decoded.text.isEmpty() || wendl::utf8Length(decoded.text) > PortableQr::maxPayloadBytes) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<QString> decodeQrPixels(const ImagePixels &pixels)
{
    std::optional<DecodedQr> decoded = readQrPixels(pixels);
    return decoded ? std::optional<QString>(decoded->text) : std::nullopt;
}

} // namespace wendloper

#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

// Decoded pixels: rows top to bottom, bytes R, G, B, A.
struct ImagePixels {
    int width = 0;
    int height = 0;
    QByteArray rgba;
    bool small = false; // the 448-pixel limit applies
};

struct EncodedImagePixels {
    QByteArray bytes;
    QString extension; // "jpg" or "png"
    QString mimeType;  // "image/jpeg" or "image/png"
};

inline constexpr qint64 kMaxImageFileBytes = 33'554'432;
inline constexpr qint64 kMaxImageArea = 50'331'648;
inline constexpr int kLargeImageSide = 2048;
inline constexpr int kSmallImageSide = 448;
inline constexpr qsizetype kSmallJpegTarget = 45'000;

// Whether a file is an image, by its header's signature, then its name, then an image brand of an
// ISO base media header.
bool isImageAttachment(const QString &name, QByteArrayView header);

// Decodes at most one frame, scaled down so the longer side fits 448 (small) or 2048 pixels.
// Throws ImagePreparationException for anything it cannot decode, for an area above 50,331,648
// pixels and, unless `firstFrameOnly`, for an animation. Runs on a worker.
QCoro::Task<ImagePixels> renderImagePixels(QByteArray bytes, bool small, bool firstFrameOnly = false);

// PNG for transparent large images, otherwise JPEG at quality 82 (lowered in steps of 10 down to
// 22 while a small image is above 45,000 bytes). Throws FormatError("Invalid image pixel buffer").
// Runs on a worker.
QCoro::Task<EncodedImagePixels> encodeImagePixels(ImagePixels pixels);

// The same, on the calling thread.
EncodedImagePixels encodeImagePixelsNow(const ImagePixels &pixels);

} // namespace wendloper

#pragma once

#include <QByteArrayView>

#include <cstdint>

namespace wendl {

// The pixel budget of any image read from a peer: 8192 × 6144.
inline constexpr std::uint64_t maxEncodedImagePixels = 50'331'648;

struct EncodedImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const EncodedImageSize &, const EncodedImageSize &) = default;
};

// Width and height of a GIF, PNG, JPEG, BMP or WebP image, read from its header without decoding
// any pixels. Throws FormatError with "Truncated image header", "Image dimensions exceed budget",
// "Unsupported BMP header", "Invalid PNG header", "Invalid JPEG marker", "JPEG has no size
// header", "Invalid JPEG segment", "Invalid JPEG frame" or "Unsupported image size header".
EncodedImageSize encodedImageSize(QByteArrayView bytes);

} // namespace wendl

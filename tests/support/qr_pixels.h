#pragma once

// A QR symbol drawn as RGBA pixels, for reading it back.

#include "media/image_pixels.h"
#include "media/portable_qr.h"

#include <QColor>

#include <cstdint>

namespace wendl::test {

// The symbol drawn `scale` pixels a cell, dark cells in `dark`, light ones in `light` (RGBA).
inline wendloper::ImagePixels drawnQr(const wendloper::PortableQr &qr, int scale, QRgb dark = qRgba(0, 0, 0, 255),
                                      QRgb light = qRgba(255, 255, 255, 255))
{
    wendloper::ImagePixels pixels;
    pixels.width = pixels.height = qr.side() * scale;
    pixels.rgba.resize(qsizetype(pixels.width) * pixels.height * 4);
    auto *out = reinterpret_cast<std::uint8_t *>(pixels.rgba.data());
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            const QRgb c = qr.isDark(y / scale, x / scale) ? dark : light;
            std::uint8_t *p = out + (qsizetype(y) * pixels.width + x) * 4;
            p[0] = qRed(c);
            p[1] = qGreen(c);
            p[2] = qBlue(c);
            p[3] = qAlpha(c);
        }
    }
    return pixels;
}

} // namespace wendl::test

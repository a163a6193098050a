#pragma once

#include "media/image_pixels.h"

#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

// One text as a QR symbol at error-correction level M: a square grid of cells, four light cells
// of quiet zone on every side. Immutable.
class PortableQr {
public:
    static constexpr qsizetype maxPayloadBytes = 65536;
    static constexpr int quietZone = 4;

    // FormatError "Invalid QR payload" for an empty text or one above 65,536 UTF-8 bytes, "QR
    // payload cannot fit" when version 40 cannot hold it.
    explicit PortableQr(const QString &text);

    // The grid's side: the symbol's module count plus 8.
    int side() const { return moduleCount_ + 2 * quietZone; }
    // ArgumentError "QR cell out of range" outside 0..side()-1.
    bool isDark(int row, int column) const;

private:
    int moduleCount_ = 0;
    std::vector<bool> modules_; // row after row
};

// What the decoder read, with the level and ECI flag it reports.
struct DecodedQr {
    QString text;
    QString errorCorrection;
    bool eci = false;
};

// Finds and reads one QR code in RGBA pixels composed over white. Nothing when there is none or
// it is damaged, and for a text that is empty or above 65,536 UTF-8 bytes. FormatError "Invalid
// image pixel buffer" for pixels outside the bounds.
std::optional<QString> decodeQrPixels(const ImagePixels &pixels);
std::optional<DecodedQr> readQrPixels(const ImagePixels &pixels);
// The bounds check alone.
void checkQrPixels(const ImagePixels &pixels);

} // namespace wendloper

#pragma once

#include <QByteArray>

namespace wendloper {

// A copy of a GIF (87a or 89a) that keeps the screen descriptor, colour tables, frames with their
// graphic control extensions and the loop block, and drops comments, plain text, other
// application blocks and anything after the trailer. Throws FormatError ("Invalid GIF ...",
// "Truncated GIF block", "Missing GIF trailer", "GIF has no image", "Unknown GIF extension").
QByteArray removeGifMetadata(const QByteArray &bytes);

} // namespace wendloper

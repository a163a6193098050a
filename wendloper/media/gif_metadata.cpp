/*
 * Rebuilds a GIF by walking its blocks once and copying the wanted ones byte for byte into a new
 * array. A cursor moves through the input, and each step checks the remaining length before it
 * reads. A graphic control block is held back until the next block that uses it is known. The walk
 * ends at the trailer, and any malformed or truncated block ends it with a FormatError.
 */
#include "media/gif_metadata.h"

#include "core/errors.h"

#include <optional>

namespace wendloper {
namespace {

constexpr qsizetype kMaxGifBytes = 33'554'432;
constexpr qint64 kMaxGifArea = 50'331'648;

// Reads two bytes, low byte first: 0x2C 0x01 gives 0x012C, which is 300. The caller must have
// checked that both exist.
quint16 le16(const QByteArray &bytes, qsizetype at)
{
    return quint16(quint8(bytes[at])) | quint16(quint16(quint8(bytes[at + 1])) << 8);
}

// The top bit says whether a table follows, and the low three bits n give 2^(n+1) entries of three
// bytes: flags 0xF7 mean 256 entries, or 768 bytes.
qsizetype colourTableSize(quint8 flags)
{
    return (flags & 0x80) ? 3 * (qsizetype(1) << ((flags & 0x07) + 1)) : 0;
}

class Reader {
public:
    explicit Reader(const QByteArray &bytes) : bytes_(bytes) {}

    qsizetype offset = 0;

    // Compares with the bytes left instead of adding to offset; offset must not be past the end.
    // byteAt checks nothing itself, so call this first.
    void need(qsizetype count) const
    {
        if (count > bytes_.size() - offset) {
            wendl::raise<wendl::FormatError>("Truncated GIF block");
        }
    }
    quint8 byteAt(qsizetype at) const { return quint8(bytes_[at]); }
    // Skips data sub-blocks up to and including their zero terminator (GIF89a §15).
    void skipSubBlocks()
    {
        for (;;) {
            need(1);
            const quint8 length = byteAt(offset++);
            if (length == 0) {
                return;
            }
            need(length);
            offset += length;
        }
    }

private:
    const QByteArray &bytes_;
};

} // namespace

QByteArray removeGifMetadata(const QByteArray &bytes)
{
    // The signature takes 6 bytes and the screen descriptor 7, so 14 leaves at least one byte for
    // a block.
    if (bytes.size() < 14 || bytes.size() > kMaxGifBytes) {
        wendl::raise<wendl::FormatError>("Invalid GIF length");
    }
    if (!bytes.startsWith("GIF87a") && !bytes.startsWith("GIF89a")) {
        wendl::raise<wendl::FormatError>("Invalid GIF signature");
    }
    const qint64 width = le16(bytes, 6);
    const qint64 height = le16(bytes, 8);
    // The sides are held as qint64, as the product of two 16-bit values can exceed a 32-bit int.
    if (width == 0 || height == 0 || width * height > kMaxGifArea) {
        wendl::raise<wendl::FormatError>("Invalid GIF dimensions");
    }
    Reader in(bytes);
    in.offset = 13;
    in.need(colourTableSize(quint8(bytes[10])));
    in.offset += colourTableSize(quint8(bytes[10]));

    QByteArray out;
    out.reserve(bytes.size());
    out.append(QByteArrayView(bytes.constData(), in.offset));

    // Points into the input, which outlives it. A newer control block replaces a waiting one, and
    // one still waiting at the trailer is dropped.
    std::optional<QByteArrayView> pendingControl;
    bool sawImage = false;
    for (;;) {
        if (in.offset >= bytes.size()) {
            wendl::raise<wendl::FormatError>("Missing GIF trailer");
        }
        // Remembers the introducer's position, so that the block can be copied whole once its end
        // is known.
        const qsizetype start = in.offset;
        const quint8 introducer = in.byteAt(in.offset++);
        if (introducer == 0x3B) {
            if (!sawImage) {
                wendl::raise<wendl::FormatError>("GIF has no image");
            }
            out.append(char(0x3B));
            return out;
        }
        if (introducer == 0x2C) {
            // The descriptor after the introducer holds left, top, width and height in two bytes
            // each, then the flags, hence the offsets 4, 6 and 8.
            in.need(9);
            const qint64 w = le16(bytes, in.offset + 4);
            const qint64 h = le16(bytes, in.offset + 6);
            const quint8 flags = in.byteAt(in.offset + 8);
            if (w == 0 || h == 0 || w * h > kMaxGifArea) {
                wendl::raise<wendl::FormatError>("Invalid GIF dimensions");
            }
            in.offset += 9;
            in.need(colourTableSize(flags));
            in.offset += colourTableSize(flags);
            in.need(1);
            const quint8 codeSize = in.byteAt(in.offset++);
            if (codeSize < 2 || codeSize > 8) {
                wendl::raise<wendl::FormatError>("Invalid GIF LZW code size");
            }
            in.skipSubBlocks();
            // The control block is written just before its image, even when a dropped comment
            // stood between them in the input.
            if (pendingControl) {
                out.append(*pendingControl);
                pendingControl.reset();
            }
            out.append(QByteArrayView(bytes.constData() + start, in.offset - start));
            sawImage = true;
            continue;
        }
        if (introducer != 0x21) {
            wendl::raise<wendl::FormatError>("Invalid GIF block");
        }
        in.need(1);
        const quint8 label = in.byteAt(in.offset++);
        switch (label) {
        case 0xF9: { // graphic control (GIF89a §23)
            in.need(6);
            if (in.byteAt(in.offset) != 4 || in.byteAt(in.offset + 5) != 0) {
                wendl::raise<wendl::FormatError>("Invalid GIF graphic control");
            }
            in.offset += 6;
            // The 8 bytes are introducer, label, size byte, four data bytes and terminator.
            pendingControl = QByteArrayView(bytes.constData() + start, 8);
            break;
        }
        case 0x01: { // plain text (GIF89a §25)
            in.need(1);
            if (in.byteAt(in.offset) != 12) {
                wendl::raise<wendl::FormatError>("Invalid GIF text");
            }
            in.need(13);
            in.offset += 13;
            in.skipSubBlocks();
            // A control block applies to the next graphic, and plain text is one; it goes with the
            // text, or its delay and transparency would pass to the following image.
            pendingControl.reset();
            break;
        }
        case 0xFE: // comment (GIF89a §24)
            in.skipSubBlocks();
            break;
        case 0xFF: { // application (GIF89a §26)
            in.need(1);
            if (in.byteAt(in.offset) != 11) {
                wendl::raise<wendl::FormatError>("Invalid GIF application");
            }
            in.need(12);
            const QByteArrayView identifier(bytes.constData() + in.offset + 1, 11);
            in.offset += 12;
            const bool loop = identifier == QByteArrayView("NETSCAPE2.0") || identifier == QByteArrayView("ANIMEXTS1.0");
            if (loop) {
                // Exactly one sub-block: length 3, id 1, 16-bit loop count, then the terminator.
                in.need(1);
                if (in.byteAt(in.offset) != 3) {
                    wendl::raise<wendl::FormatError>("Invalid GIF loop control");
                }
                in.need(5);
                if (in.byteAt(in.offset + 1) != 1 || in.byteAt(in.offset + 4) != 0) {
                    wendl::raise<wendl::FormatError>("Invalid GIF loop control");
                }
                in.offset += 5;
                // 2 bytes of introducer and label, 12 of size and identifier and 5 of loop data
                // make 19. They are written at once, so a waiting control block still ends up next
                // to its image.
                out.append(QByteArrayView(bytes.constData() + start, 19));
            } else {
                in.skipSubBlocks();
            }
            break;
        }
        default:
            wendl::raise<wendl::FormatError>("Unknown GIF extension");
        }
    }
}

} // namespace wendloper

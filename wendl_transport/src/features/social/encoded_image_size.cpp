/*
 * Finds an image's dimensions from its leading bytes. encodedImageSize() picks a parser by
 * signature, the parsers walk the header through HeaderBytes, and the sizes they find pass through
 * checked(), which enforces the pixel budget. The raw readers do not test bounds, so each parser
 * has to prove a range with need() or fits() before reading it.
 */
#include "features/social/encoded_image_size.h"

#include "core/errors.h"

namespace wendl {
namespace {

// Every offset and length below is computed in unsigned 64 bits: a header field near 2^32 can
// then never wrap an end position back inside the data.
class HeaderBytes {
public:
    explicit HeaderBytes(QByteArrayView bytes) : bytes_(bytes) {}

    std::uint64_t size() const { return std::uint64_t(bytes_.size()); }
    bool fits(std::uint64_t offset, std::uint64_t length) const
    {
        // Subtracting only after the offset test keeps the difference from going below zero, and
        // no sum is formed that could overflow.
        return offset <= size() && length <= size() - offset;
    }
    // Precondition for this and the multi-byte readers built on it: the bytes lie inside the data.
    std::uint32_t u8(std::uint64_t offset) const { return std::uint8_t(bytes_[qsizetype(offset)]); }
    std::uint32_t le16(std::uint64_t at) const { return u8(at) | u8(at + 1) << 8; }
    std::uint32_t le24(std::uint64_t at) const { return le16(at) | u8(at + 2) << 16; }
    std::uint32_t le32(std::uint64_t at) const { return le24(at) | u8(at + 3) << 24; }
    std::uint32_t be16(std::uint64_t at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t be32(std::uint64_t at) const { return be16(at) << 16 | be16(at + 2); }
    bool text(std::uint64_t at, const char *expected, std::uint64_t length) const
    {
        // Data that is too short compares as false, so a signature can be tested without a bounds
        // check before it.
        return fits(at, length) && bytes_.sliced(qsizetype(at), qsizetype(length)) ==
                                       QByteArrayView(expected, qsizetype(length));
    }

private:
    QByteArrayView bytes_;
};

[[noreturn]] void truncated()
{
    raise<FormatError>("Truncated image header");
}

[[noreturn]] void unsupported()
{
    raise<FormatError>("Unsupported image size header");
}

void need(const HeaderBytes &bytes, std::uint64_t length)
{
    if (bytes.size() < length) {
        truncated();
    }
}

EncodedImageSize checked(std::uint64_t width, std::uint64_t height)
{
    // Both factors fit in 32 bits, so the product cannot overflow 64. 8192 × 6144 is exactly the
    // budget and passes; 8193 × 6144 does not. With neither side zero, each is at most the budget,
    // so the narrowing below loses nothing.
    if (width == 0 || height == 0 || width * height > maxEncodedImagePixels) {
        raise<FormatError>("Image dimensions exceed budget");
    }
    return {std::uint32_t(width), std::uint32_t(height)};
}

EncodedImageSize bmpSize(const HeaderBytes &bytes)
{
    // 26 bytes reach the end of the 32-bit height at offset 22, the furthest field read here.
    need(bytes, 26);
    const std::uint32_t header = bytes.le32(14);
    // The 12-byte header stores 16-bit unsigned dimensions; those from 40 bytes up store signed
    // 32-bit ones.
    if (header == 12) {
        return checked(bytes.le16(18), bytes.le16(20));
    }
    if (header < 40) {
        raise<FormatError>("Unsupported BMP header");
    }
    const std::int64_t width = std::int32_t(bytes.le32(18));
    // A negative height marks a top-down bitmap; -2^31 has an absolute value past any budget.
    const std::int64_t height = std::int32_t(bytes.le32(22));
    if (width <= 0) {
        raise<FormatError>("Image dimensions exceed budget");
    }
    return checked(std::uint64_t(width), std::uint64_t(height < 0 ? -height : height));
}

EncodedImageSize pngSize(const HeaderBytes &bytes)
{
    // The 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13, checksum 4.
    need(bytes, 33);
    if (bytes.be32(8) != 13 || !bytes.text(12, "IHDR", 4)) {
        raise<FormatError>("Invalid PNG header");
    }
    return checked(bytes.be32(16), bytes.be32(20));
}

// Walks the RIFF chunks and returns the size from the first one that carries it. Input that is no
// WebP at all ends here as unsupported.
EncodedImageSize webpSize(const HeaderBytes &bytes)
{
    if (!bytes.text(0, "RIFF", 4) || !bytes.text(8, "WEBP", 4)) {
        unsupported();
    }
    std::uint64_t chunk = 12;
    for (;;) {
        if (!bytes.fits(chunk, 8)) {
            unsupported();
        }
        const std::uint64_t size = bytes.le32(chunk + 4);
        // The whole chunk must be present, so the size tests below are enough to cover the reads
        // inside it.
        if (!bytes.fits(chunk + 8, size)) {
            truncated();
        }
        // The extended header holds the canvas width and height less one, 24 bits each, after four
        // bytes of flags: a stored 511 means 512.
        if (bytes.text(chunk, "VP8X", 4) && size >= 10) {
            return checked(1 + std::uint64_t(bytes.le24(chunk + 12)), 1 + std::uint64_t(bytes.le24(chunk + 15)));
        }
        // A lossy key frame: its start code, then 14-bit width and height (RFC 6386 §9.1).
        if (bytes.text(chunk, "VP8 ", 4) && size >= 10 && bytes.u8(chunk + 11) == 0x9D &&
            bytes.u8(chunk + 12) == 0x01 && bytes.u8(chunk + 13) == 0x2A) {
            // The top two bits of each field are a scaling hint, not part of the size.
            return checked(bytes.le16(chunk + 14) & 0x3FFF, bytes.le16(chunk + 16) & 0x3FFF);
        }
        // A lossless stream: its signature, then 14-bit width and height less one (RFC 9649 §3.2).
        if (bytes.text(chunk, "VP8L", 4) && size >= 5 && bytes.u8(chunk + 8) == 0x2F) {
            // Width less one sits in the low 14 bits and height less one in the next 14, hence the
            // shift.
            const std::uint32_t value = bytes.le32(chunk + 9);
            return checked((value & 0x3FFF) + 1, ((value >> 14) & 0x3FFF) + 1);
        }
        // Chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14 bytes. Each round
        // moves on by at least 8, so the loop ends.
        chunk += 8 + size + (size % 2);
    }
}

// Walks the marker segments after the two-byte start marker until a frame header gives the size.
EncodedImageSize jpegSize(const HeaderBytes &bytes)
{
    std::uint64_t position = 2;
    while (position < bytes.size()) {
        if (!bytes.fits(position, 2)) {
            truncated();
        }
        if (bytes.u8(position) != 0xFF) {
            raise<FormatError>("Invalid JPEG marker");
        }
        while (position < bytes.size() && bytes.u8(position) == 0xFF) {
            ++position;
        }
        // Fill bytes that run to the end leave no marker to read.
        if (position >= bytes.size()) {
            truncated();
        }
        const std::uint32_t marker = bytes.u8(position);
        // None of these leads to another segment to step over: after a start of scan (DA), for
        // one, comes entropy-coded data.
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
            raise<FormatError>("JPEG has no size header");
        }
        if (!bytes.fits(position + 1, 2)) {
            truncated();
        }
        // The length counts its own two bytes but not the marker, so anything below 2 is
        // impossible.
        const std::uint64_t length = bytes.be16(position + 1);
        if (length < 2) {
            raise<FormatError>("Invalid JPEG segment");
        }
        if (!bytes.fits(position + 1, length)) {
            truncated();
        }
        // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC): ITU T.81 table B.1.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // From the marker byte, height lies at +4 and width at +6, after the length and the
            // precision byte; 8 bytes of segment cover both.
            if (length < 8) {
                raise<FormatError>("Invalid JPEG frame");
            }
            return checked(bytes.be16(position + 6), bytes.be16(position + 4));
        }
        // With the marker at 3 and a length of 16, the next segment starts at 3 + 1 + 16 = 20.
        position += 1 + length;
    }
    // Segments that end exactly with the data held no frame header. These bytes are not RIFF, so
    // this call throws the unsupported error.
    return webpSize(bytes);
}

} // namespace

EncodedImageSize encodedImageSize(QByteArrayView data)
{
    const HeaderBytes bytes(data);
    // Twelve bytes cover the signature reads below and the RIFF form type at offset 8.
    if (bytes.size() < 12) {
        truncated();
    }
    if (bytes.text(0, "GIF87a", 6) || bytes.text(0, "GIF89a", 6)) {
        // Signature of 6 bytes plus the 7-byte logical screen descriptor, which starts with width
        // and height.
        need(bytes, 13);
        return checked(bytes.le16(6), bytes.le16(8));
    }
    if (bytes.text(0, "BM", 2)) {
        return bmpSize(bytes);
    }
    if (bytes.u8(0) == 0x89 && bytes.text(1, "PNG", 3)) {
        return pngSize(bytes);
    }
    if (bytes.u8(0) == 0xFF && bytes.u8(1) == 0xD8) {
        return jpegSize(bytes);
    }
    return webpSize(bytes);
}

} // namespace wendl

/*
 * Builds, parses, pads, compresses and signs the binary frames of the Bitchat protocol. Local
 * builders lay the bytes out by hand and then pass them through the same parser as received bytes,
 * so a frame's offsets come from one set of bounds checks. Accessors return views cut at those
 * offsets instead of copies. A compressed payload stays compressed in the frame and is inflated on
 * request, bounded by the size it declares. Signing and verifying both work on a normalised copy
 * of the frame, which leaves out what a relay may change.
 */
#include "bitchat/bitchat_frame.h"

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_wire_integers_p.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <zlib.h>

#include <array>
#include <new>

namespace wendl {

namespace {

using bitchat_wire::readBig;
using bitchat_wire::writeBig;

// A compressed payload never declares more than this many bytes per byte of DEFLATE data.
constexpr qsizetype kInflateRatio = 1032;
// Version-2 header of 16 bytes plus the 8-byte sender; the recipient adds another 8, giving 32.
constexpr qsizetype kMediaHeaderBytes = 24;
constexpr qsizetype kMediaRecipientHeaderBytes = 32;
constexpr qsizetype kPrivateFileMinimumPayload = 20;
constexpr qsizetype kSignableShortPayload = 100;

[[noreturn]] void invalidFrame()
{
    raise<FormatError>("Invalid Bitchat frame");
}

// Answers true for an empty id too, so callers settle the length first.
bool allBroadcast(QByteArrayView id)
{
    for (char c : id) {
        if (std::uint8_t(c) != 0xFF) {
            return false;
        }
    }
    return true;
}

// Raw DEFLATE of `data` into one buffer of exactly `declared` bytes; none when the stream is
// malformed (a distance past the produced output included), ends short, or would produce more.
std::optional<QByteArray> inflateBounded(QByteArrayView data, qsizetype declared)
{
    z_stream stream{};
    // Negative window bits select raw DEFLATE, with no zlib header or checksum. A failed set-up is
    // reported as lack of memory, not as bad input.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
    // Declared only after a successful set-up, so each later return or throw releases the stream
    // exactly once.
    struct End {
        z_stream *stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};

    // The buffer starts uninitialized, so it may be handed out only once avail_out has reached 0,
    // when each byte has been written.
    QByteArray out(declared, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(declared);
    int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (rc == Z_STREAM_END) {
        // A stream that ends early is refused: with 100 bytes declared and 80 produced, avail_out
        // is still 20.
        return stream.avail_out == 0 ? std::optional<QByteArray>(std::move(out)) : std::nullopt;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::nullopt;
    }
    if (stream.avail_out != 0) {
        return std::nullopt; // the data ended before the declared size
    }
    // Full: the stream may still end (or its data run out) without another byte.
    std::array<Bytef, 1> spare{};
    // One spare byte tells a full stream from one that goes on: with 5 bytes declared, a sixth
    // lands in `spare` and the payload is refused. Z_OK without output means only input was
    // consumed, so the loop asks again. Z_BUF_ERROR means the input ran out, which is accepted
    // here because the declared bytes are complete.
    for (;;) {
        stream.next_out = spare.data();
        stream.avail_out = uInt(spare.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (stream.avail_out == 0) {
            return std::nullopt; // past the declaration
        }
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
            return out;
        }
        if (rc != Z_OK) {
            return std::nullopt;
        }
    }
}

} // namespace

// The cap applies to the payload as the reader gets it: the plain length, or the declared size
// when compressed.
qsizetype BitchatLimits::payloadCap(int type)
{
    switch (type) {
    case 1:
    case 3:
    case 16:
    case 35:
    case 36:
    case 38:
    case 39:
    case 41:
    case 44:
        return 4096;
    case 2:
    case 37:
        return 131'072;
    case 4:
    case 40:
        return 65'536;
    case 17:
    case 34:
        return maxFrameBytes;
    case 32:
        // Wider than this device's own fragments, whose payload is at most 13 + 469 = 482 bytes,
        // because other clients fill larger ones.
        return 1280;
    case 33:
        return 8192;
    default:
        return 131'072;
    }
}

// The smallest block that leaves at least 16 bytes of room: 240 gives 256, 241 gives 512. From
// 2033 bytes on no block fits and the length comes back unchanged.
qsizetype BitchatPadding::targetSize(qsizetype length)
{
    if (length < 0) {
        raise<ArgumentError>("length");
    }
    for (qsizetype block : {256, 512, 1024, 2048}) {
        if (block >= length + 16) {
            return block;
        }
    }
    return length;
}

QByteArray BitchatPadding::pad(QByteArray bytes)
{
    const qsizetype n = targetSize(bytes.size()) - bytes.size();
    // Each padding byte holds the padding's length, which must fit in one byte. 200 bytes gain 56
    // bytes of value 56, but 250 bytes would need 262 to reach 512 and so stay unpadded.
    if (n >= 1 && n <= 255) {
        bytes.append(n, char(n));
    }
    return bytes;
}

bool BitchatCompressionPolicy::shouldCompress(QByteArrayView payload)
{
    if (payload.size() < 100) {
        return false;
    }
    std::array<bool, 256> seen{};
    qsizetype distinct = 0;
    for (char c : payload) {
        bool &slot = seen[std::uint8_t(c)];
        if (!slot) {
            slot = true;
            ++distinct;
        }
    }
    // distinct / min(length, 256) < 0.9, in integers.
    return distinct * 10 < std::min<qsizetype>(payload.size(), 256) * 9;
}

BitchatFrame BitchatFrame::v1(QByteArrayView payload, QByteArrayView sender, std::uint64_t timestamp, int ttl,
                              int type, const Options &options)
{
    if (type < 0 || type > 255 || ttl < 0 || ttl > 255) {
        raise<FormatError>("Invalid Bitchat byte field");
    }
    // The version-1 length field has two bytes, so 65,535 bounds the payload even for types with a
    // larger cap.
    if (sender.size() != idBytes || (options.recipient && options.recipient->size() != idBytes) ||
        payload.size() > 65'535 || payload.size() > BitchatLimits::payloadCap(type)) {
        raise<FormatError>("Invalid Bitchat field");
    }
    QByteArray out;
    out.reserve(minimumBytes + (options.recipient ? idBytes : 0) + payload.size());
    out.append(char(1));
    out.append(char(type));
    out.append(char(ttl));
    writeBig(out, timestamp, 8);
    out.append(char((options.recipient ? hasRecipientFlag : 0) | (options.isRsr ? isRsrFlag : 0)));
    writeBig(out, std::uint64_t(payload.size()), 2);
    out.append(sender);
    if (options.recipient) {
        out.append(*options.recipient);
    }
    out.append(payload);
    // Padding goes on before parsing, which accepts bytes past the payload. Marking the frame
    // local is what later allows it to be signed.
    return parse(paddingForType(std::move(out), type), true);
}

// Media frames use version 2, whose four-byte length field can describe payloads beyond 65,535
// bytes.
BitchatFrame BitchatFrame::localMedia(QByteArrayView payload, QByteArrayView sender, std::uint64_t timestamp,
                                      int type, const std::optional<QByteArray> &recipient)
{
    const qsizetype header = recipient ? kMediaRecipientHeaderBytes : kMediaHeaderBytes;
    if (sender.size() != idBytes || (recipient && recipient->size() != idBytes) ||
        payload.size() > BitchatLimits::maxFrameBytes - header) {
        raise<FormatError>("Invalid Bitchat media field");
    }
    QByteArray out;
    out.reserve(header + payload.size());
    out.append(char(2));
    out.append(char(type));
    out.append(char(mediaTtl));
    writeBig(out, timestamp, 8);
    out.append(char(recipient ? hasRecipientFlag : 0));
    writeBig(out, std::uint64_t(payload.size()), 4);
    out.append(sender);
    if (recipient) {
        out.append(*recipient);
    }
    out.append(payload);
    return parse(paddingForType(std::move(out), type), true);
}

BitchatFrame BitchatFrame::encryptedPrivateFile(QByteArrayView payload, QByteArrayView recipient,
                                                QByteArrayView sender, std::uint64_t timestamp)
{
    // Only a recipient of the right length is tested for broadcast here; a wrong length falls
    // through to the field check in localMedia. Both end in a FormatError.
    if ((recipient.size() == idBytes && allBroadcast(recipient)) || payload.size() < kPrivateFileMinimumPayload) {
        raise<FormatError>("Invalid Bitchat private file frame");
    }
    return localMedia(payload, sender, timestamp, 17, recipient.toByteArray());
}

BitchatFrame BitchatFrame::fileTransfer(const BitchatFilePacket &packet, QByteArrayView sender,
                                        std::uint64_t timestamp)
{
    // Without a recipient, the frame counts as broadcast.
    return localMedia(packet.encode(), sender, timestamp, 34, std::nullopt);
}

QByteArray BitchatFrame::paddingForType(QByteArray bytes, int type)
{
    return type == 16 || type == 17 ? BitchatPadding::pad(std::move(bytes)) : bytes;
}

// Checks the layout from front to back, each size before the bytes it covers are read, and raises
// FormatError at the first breach. The frame takes the array over, so its offsets stay tied to
// these bytes.
BitchatFrame BitchatFrame::parse(QByteArray bytes, bool local)
{
    const qsizetype size = bytes.size();
    if (size < minimumBytes) {
        invalidFrame();
    }
    const char *p = bytes.constData();
    const int version = std::uint8_t(p[0]);
    const int type = std::uint8_t(p[1]);
    if ((version != 1 && version != 2) || size > BitchatLimits::frameCeiling(type)) {
        invalidFrame();
    }
    const qsizetype header = version == 1 ? 14 : 16;
    if (size < header + idBytes) {
        invalidFrame();
    }
    const std::uint64_t length = readBig(p + 12, version == 1 ? 2 : 4);
    // Bounded before it is converted and added to offsets, so a huge four-byte length cannot
    // distort the sums below.
    if (length > std::uint64_t(BitchatLimits::maxFrameBytes)) {
        invalidFrame();
    }
    const std::uint8_t flags = std::uint8_t(p[11]);
    // With a recipient this is 14 + 8 + 8 = 30 in version 1 and 32 in version 2.
    qsizetype routeStart = header + idBytes + ((flags & hasRecipientFlag) ? idBytes : 0);
    if (size < routeStart) {
        invalidFrame();
    }
    qsizetype payloadStart = routeStart;
    int routeCount = 0;
    // The route flag has no effect in version 1. In version 2 a count byte precedes the hops, so
    // three hops take 1 + 3 * 8 = 25 bytes.
    if (version == 2 && (flags & routeFlag)) {
        if (routeStart >= size) {
            invalidFrame();
        }
        routeCount = std::uint8_t(p[routeStart]);
        payloadStart = routeStart + 1 + idBytes * routeCount;
        if (payloadStart > size) {
            invalidFrame();
        }
    }
    const qsizetype payloadEnd = payloadStart + qsizetype(length);
    // Only a frame that is too short fails. Bytes after the payload and signature are taken as
    // padding and not examined.
    if (payloadEnd + ((flags & hasSignatureFlag) ? signatureBytes : 0) > size) {
        invalidFrame();
    }
    const qsizetype cap = BitchatLimits::payloadCap(type);
    std::optional<qsizetype> declared;
    if (flags & isCompressedFlag) {
        // A compressed payload begins with its inflated size, as wide as the header's length
        // field, and needs at least one byte of data after it.
        const qsizetype prefix = version == 1 ? 2 : 4;
        if (qsizetype(length) <= prefix) {
            invalidFrame();
        }
        const std::uint64_t value = readBig(p + payloadStart, int(prefix));
        // Checked before anything is inflated: 10 bytes of DEFLATE data may declare at most 10,320
        // bytes, and never more than the type's cap.
        if (value < 1 || value > std::uint64_t(cap) ||
            value > std::uint64_t(kInflateRatio) * std::uint64_t(qsizetype(length) - prefix)) {
            invalidFrame();
        }
        declared = qsizetype(value);
    } else if (qsizetype(length) > cap) {
        invalidFrame();
    }
    BitchatFrame frame;
    frame.bytes_ = std::move(bytes);
    frame.routeStart_ = routeStart;
    frame.payloadStart_ = payloadStart;
    frame.payloadEnd_ = payloadEnd;
    frame.routeCount_ = routeCount;
    frame.local_ = local;
    frame.declaredSize_ = declared;
    return frame;
}

std::optional<BitchatFrame> BitchatFrame::tryDecode(QByteArrayView bytes)
{
    // Tested ahead of parse so that oversized input is refused before it is copied. The length
    // test must come first, since the type is read from the second byte.
    if (bytes.size() < minimumBytes || bytes.size() > BitchatLimits::frameCeiling(std::uint8_t(bytes[1]))) {
        return std::nullopt;
    }
    try {
        return parse(bytes.toByteArray(), false);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

std::optional<BitchatFrame> BitchatFrame::tryDecodeShared(const QByteArray &bytes)
{
    // An array over memory it does not own (fromRawData) has no capacity of its own; a roomy
    // buffer would be kept whole by the frame.
    if (bytes.capacity() < bytes.size() || bytes.capacity() > 2 * bytes.size()) {
        return tryDecode(QByteArrayView(bytes));
    }
    if (bytes.size() < minimumBytes || bytes.size() > BitchatLimits::frameCeiling(std::uint8_t(bytes[1]))) {
        return std::nullopt;
    }
    try {
        return parse(bytes, false);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

std::uint64_t BitchatFrame::timestampMilliseconds() const
{
    return readBig(bytes_.constData() + 3, 8);
}

std::optional<QByteArrayView> BitchatFrame::recipient() const
{
    if (!hasRecipient()) {
        return std::nullopt;
    }
    return view(headerBytes() + idBytes, routeStart_);
}

bool BitchatFrame::isBroadcast() const
{
    const auto to = recipient();
    return !to || allBroadcast(*to);
}

std::optional<QByteArrayView> BitchatFrame::compressedPayload() const
{
    if (!isCompressed()) {
        return std::nullopt;
    }
    return view(payloadStart_ + (version() == 1 ? 2 : 4), payloadEnd_);
}

std::optional<QByteArrayView> BitchatFrame::plainPayload() const
{
    if (isCompressed()) {
        return std::nullopt;
    }
    return payloadSection();
}

std::optional<QByteArrayView> BitchatFrame::signature() const
{
    if (!hasSignature()) {
        return std::nullopt;
    }
    return view(payloadEnd_, payloadEnd_ + signatureBytes);
}

// Only local, unsigned, uncompressed frames qualify. The payload must also be one the compression
// policy leaves plain, which holds below 100 bytes; a longer one qualifies only in a version-2
// frame of type 34.
bool BitchatFrame::canAttachSignature() const
{
    if (!local_ || hasSignature() || isCompressed()) {
        return false;
    }
    const QByteArrayView payload = payloadSection();
    return payload.size() < kSignableShortPayload ||
           (version() == 2 && type() == 34 && !BitchatCompressionPolicy::shouldCompress(payload));
}

// Gives the same bytes before and after signing, and at each relay: the TTL is zeroed and the
// signature and RSR flags are dropped. Padding applies to all types here, unlike in
// paddingForType. Any change to this layout invalidates signatures made with the old one.
QByteArray BitchatFrame::signaturePreimage() const
{
    QByteArray out;
    out.reserve(BitchatPadding::targetSize(routeStart_ + (payloadStart_ - routeStart_) + payloadSection().size()));
    out.append(view(0, routeStart_));
    out[2] = 0;
    out[11] = char((flags() & (hasRecipientFlag | isCompressedFlag)) | (routeCount_ != 0 ? routeFlag : 0));
    if (routeCount_ != 0) {
        out.append(route());
    }
    out.append(payloadSection());
    return BitchatPadding::pad(std::move(out));
}

BitchatFrame BitchatFrame::withSignature(QByteArrayView signature) const
{
    if (!canAttachSignature()) {
        raise<StateError>("Bitchat frame is not signable");
    }
    if (signature.size() != signatureBytes) {
        raise<FormatError>("Invalid Bitchat signature");
    }
    QByteArray out;
    out.reserve(payloadEnd_ + signatureBytes);
    // Copying stops at the payload's end, so old padding is dropped and the signature follows the
    // payload directly; padding is then worked out afresh for the new length.
    out.append(view(0, payloadEnd_));
    out[11] = char(flags() | hasSignatureFlag);
    out.append(signature);
    return parse(paddingForType(std::move(out), type()), true);
}

QByteArray BitchatFrame::relayBytes(int newTtl) const
{
    if (newTtl < 0 || newTtl > ttl()) {
        raise<FormatError>("Invalid Bitchat relay TTL");
    }
    // Shares the frame's buffer until the write below detaches it, so the frame keeps its own TTL.
    // A signature still verifies, because the preimage zeroes this byte.
    QByteArray out = bytes_;
    out[2] = char(newTtl);
    return out;
}

std::optional<QByteArray> BitchatPayload::tryDecode(const BitchatFrame &frame)
{
    const qsizetype cap = BitchatLimits::payloadCap(frame.type());
    if (!frame.isCompressed()) {
        const QByteArrayView plain = frame.payloadSection();
        return plain.size() <= cap ? std::optional<QByteArray>(plain.toByteArray()) : std::nullopt;
    }
    const std::optional<qsizetype> declared = frame.declaredSize();
    const QByteArrayView data = *frame.compressedPayload();
    // Keeps the declared size within the cap and the ratio before inflateBounded allocates a
    // buffer of that size.
    if (!declared || *declared < 1 || *declared > cap || data.size() < 1 ||
        data.size() > BitchatLimits::maxFrameBytes || *declared > kInflateRatio * data.size()) {
        return std::nullopt;
    }
    return inflateBounded(data, *declared);
}

// The frame, callback and key pair are taken by value because the coroutine may suspend and must
// not depend on the caller's objects.
QCoro::Task<BitchatFrame> BitchatSigning::sign(BitchatFrame frame, std::function<bool()> purposeCurrent,
                                               std::shared_ptr<const BitchatSigningKeyPair> keyPair)
{
    // A callback that throws counts as a retired purpose. It is asked again after each wait, since
    // the purpose may end meanwhile; a signature finished too late is discarded.
    const auto current = [&purposeCurrent] {
        try {
            return purposeCurrent();
        } catch (...) {
            return false;
        }
    };
    if (!current()) {
        raise<StateError>("Retired Bitchat signing purpose");
    }
    if (!frame.canAttachSignature()) {
        raise<StateError>("Bitchat frame is not signable");
    }
    BitchatPublicKey key = co_await keyPair->publicKey();
    if (!current()) {
        raise<StateError>("Retired Bitchat signing purpose");
    }
    if (key.type != BitchatKeyType::ed25519 || key.bytes.size() != crypto::kEd25519PublicKeyLength) {
        raise<ArgumentError>("Expected a Bitchat Ed25519 key");
    }
    QByteArray signature = co_await keyPair->sign(frame.signaturePreimage());
    if (!current()) {
        raise<StateError>("Retired Bitchat signing purpose");
    }
    co_return frame.withSignature(signature);
}

// Answers false for an unsigned frame, a key of the wrong length or any exception, so callers need
// to handle only one kind of failure.
bool BitchatSigning::verifyNow(const BitchatFrame &frame, QByteArrayView publicKey)
{
    const auto signature = frame.signature();
    if (!signature || publicKey.size() != crypto::kEd25519PublicKeyLength) {
        return false;
    }
    try {
        return crypto::ed25519Verify(publicKey, frame.signaturePreimage(), *signature);
    } catch (...) {
        return false;
    }
}

QCoro::Task<bool> BitchatSigning::verify(BitchatFrame frame, QByteArray publicKey)
{
    co_return verifyNow(frame, publicKey);
}

} // namespace wendl

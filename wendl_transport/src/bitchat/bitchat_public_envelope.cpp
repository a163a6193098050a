/*
 * Wraps carried mesh bytes in a bounded Bitchat v1 frame and recognizes such frames on receipt.
 * Both v1() and tryDecode() insist on the leading magic and at least one carried byte, and
 * opaqueBytes() relies on that when it cuts the magic off.
 */
#include "bitchat/bitchat_public_envelope.h"

#include "core/errors.h"

#include <algorithm>

namespace wendl {

const QByteArray &BitchatPublicEnvelope::magic()
{
    static const QByteArray bytes("\x57\x44\x4c\x01", 4);
    return bytes;
}

BitchatPublicEnvelope BitchatPublicEnvelope::v1(qsizetype maxPacketLength, QByteArrayView opaque, int ttl,
                                                QByteArrayView sender, std::uint64_t timestamp)
{
    // A 200-byte packet leaves 174 bytes; a 600-byte one is capped at 512 and leaves 486. Below 26
    // the room is negative, so any content is refused.
    const qsizetype room = std::min(maxPacketLength, maxFrameBytes) - overheadBytes;
    if (ttl < 0 || ttl > maxTtl || opaque.isEmpty() || opaque.size() > room) {
        raise<FormatError>("Invalid bounded Bitchat public envelope");
    }
    QByteArray payload;
    payload.reserve(magic().size() + opaque.size());
    payload.append(magic());
    payload.append(opaque);
    return BitchatPublicEnvelope(BitchatFrame::v1(payload, sender, timestamp, ttl, frameType));
}

std::optional<BitchatPublicEnvelope> BitchatPublicEnvelope::tryDecode(const BitchatFrame &frame)
{
    if (frame.bytes().size() > maxFrameBytes || frame.type() != frameType ||
        frame.ttl() > maxTtl || frame.hasRecipient() || frame.hasSignature() || frame.isCompressed() ||
        frame.isRsr()) {
        return std::nullopt;
    }
    const std::optional<QByteArrayView> payload = frame.plainPayload();
    // The `<=` also turns away a payload that is the magic alone.
    if (!payload || payload->size() <= magic().size() || !payload->startsWith(magic())) {
        return std::nullopt;
    }
    return BitchatPublicEnvelope(frame);
}

QByteArrayView BitchatPublicEnvelope::opaqueBytes() const
{
    return frame_.plainPayload()->sliced(magic().size());
}

} // namespace wendl

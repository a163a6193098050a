// Public tunnel envelopes as a Bitchat link receives them: the frame, then the envelope it
// carries. Nothing may escape, and what decodes must hold together: the opaque bytes follow the
// magic to the payload's end, and an envelope built again from them has the same frame.

#include "bitchat/bitchat_public_envelope.h"
#include "core/errors.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace wendl;
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(input);
    if (!frame) {
        return 0;
    }
    const std::optional<BitchatPublicEnvelope> envelope = BitchatPublicEnvelope::tryDecode(*frame);
    if (!envelope) {
        return 0;
    }
    const QByteArrayView opaque = envelope->opaqueBytes();
    if (opaque.isEmpty() || opaque.size() > BitchatPublicEnvelope::maxOpaqueBytes || frame->bytes().size() > 512 ||
        frame->ttl() > 7 || frame->type() != 160) {
        std::abort();
    }
    if (frame->version() == 1 && frame->flags() == 0 && frame->bytes().size() == frame->payloadEnd()) {
        const BitchatPublicEnvelope again = BitchatPublicEnvelope::v1(512, opaque, frame->ttl(), frame->sender(),
                                                                      frame->timestampMilliseconds());
        if (again.frame().bytes() != frame->bytes()) {
            std::abort();
        }
    }
    return 0;
}

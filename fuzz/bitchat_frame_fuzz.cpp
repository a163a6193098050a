// Bitchat frames as a link receives them: tryDecode, the payload with bounded inflate, the
// signature preimage, verification and relaying. Nothing may escape, and what decodes must hold
// together: an inflated payload has exactly its declared size, and a relayed copy decodes to a
// frame with the same preimage.

#include "bitchat/bitchat_frame.h"
#include "core/errors.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// RFC 8032 §7.1 TEST 1 public key.
const QByteArray kPublicKey =
    QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace wendl;
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(input);
    if (!frame) {
        return 0;
    }
    if (frame->bytes() != input || frame->local() || frame->payloadEnd() > frame->bytes().size() ||
        frame->sender().size() != 8) {
        std::abort();
    }
    const std::optional<QByteArray> payload = BitchatPayload::tryDecode(*frame);
    if (payload) {
        if (payload->size() > BitchatLimits::payloadCap(frame->type()) ||
            (frame->isCompressed() && payload->size() != *frame->declaredSize())) {
            std::abort();
        }
    }
    const QByteArray preimage = frame->signaturePreimage();
    BitchatSigning::verifyNow(*frame, kPublicKey);
    if (frame->canAttachSignature()) {
        std::abort(); // received frames are never signable
    }
    const QByteArray relayed = frame->relayBytes(frame->ttl() / 2);
    const std::optional<BitchatFrame> again = BitchatFrame::tryDecode(relayed);
    if (!again || again->signaturePreimage() != preimage || again->ttl() != frame->ttl() / 2) {
        std::abort();
    }
    if (frame->ttl() < 255) {
        try {
            frame->relayBytes(frame->ttl() + 1);
            std::abort();
        } catch (const FormatError &) {
        }
    }
    return 0;
}

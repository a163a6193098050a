// BinaryCodec::parse and decodeMap on arbitrary bytes, as a link receives them: only our
// errors may come out. The map form is exact: a decoded map packs and unpacks to itself, and a
// frame parses back to the payload it was built from.

#include "codec/binary_codec.h"
#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void decode(QByteArrayView payload, int type, bool fileSegmentsAsBytes)
{
    wendl::Json map;
    try {
        map = wendl::BinaryCodec::decodeMap(payload, fileSegmentsAsBytes);
    } catch (const wendl::FormatError &) {
        return;
    }
    QByteArray packed;
    try {
        packed = wendl::BinaryCodec::encodeMap(map);
    } catch (const wendl::FormatError &) {
        // Tagged bytes under names outside the dictionary come back as base64 texts, which
        // may push the packed form past the packet limit.
        return;
    }
    // Raw file segments pack as untagged bytes, which only the lenient mode reads.
    if (wendl::BinaryCodec::decodeMap(packed, false) != map) {
        std::abort();
    }
    const QByteArray frame = wendl::BinaryCodec::frame(type, packed);
    if (wendl::BinaryCodec::parse(frame).payload != QByteArrayView(packed)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     qsizetype(size));
    // Whole frames, and bare payloads behind a valid header so the map decoder is reached often.
    wendl::BinaryFrame frame;
    try {
        frame = wendl::BinaryCodec::parse(input);
    } catch (const wendl::FormatError &) {
        if (size > 0 && size <= std::size_t(wendl::BinaryCodec::maxPayload)) {
            decode(input, 6, (data[0] & 1) != 0);
        }
        return 0;
    } catch (const wendl::UpdateRequiredError &) {
        return 0;
    }
    decode(frame.payload, frame.type, true);
    decode(frame.payload, frame.type, false);
    return 0;
}

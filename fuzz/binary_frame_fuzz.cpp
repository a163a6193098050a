// BinaryCodec::parse and decodeMap on arbitrary bytes, as a link receives them: only our
// errors may come out. The map form is exact: a decoded map packs and unpacks to itself, and a
// frame parses back to the payload it was built from.

#include "codec/binary_codec.h"
#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Equality of map forms; entry order is not part of a map's value.
bool same(const wendl::Json &a, const wendl::Json &b)
{
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

void decode(QByteArrayView payload, wendl::BinaryFrameType type, bool fileSegmentsAsBytes)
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
    if (!same(wendl::BinaryCodec::decodeMap(packed, false), map)) {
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
            decode(input, wendl::BinaryFrameType::application, (data[0] & 1) != 0);
        }
        return 0;
    } catch (const wendl::UpdateRequiredError &) {
        return 0;
    }
    decode(frame.payload, frame.type, true);
    decode(frame.payload, frame.type, false);
    return 0;
}

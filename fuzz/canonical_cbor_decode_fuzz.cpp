// CanonicalCbor::decode on arbitrary bytes: only FormatError may come out, and whatever decodes
// must encode back to exactly the input (the decoder accepts nothing the encoder would not write).

#include "codec/canonical_cbor.h"
#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     qsizetype(size));
    QCborValue value;
    try {
        value = wendl::CanonicalCbor::decode(input);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    QByteArray again;
    try {
        again = wendl::CanonicalCbor::encode(value);
    } catch (const wendl::FormatError &) {
        std::abort(); // a decoded value the encoder refuses
    }
    if (again != input) {
        std::abort(); // a second encoding of one value
    }
    return 0;
}

// The group attachment descriptor and block decoders on arbitrary bytes. The first byte picks the
// decoder: even, the rest is a block (canonical CBOR); odd, a descriptor (a JSON text). Only
// format errors may come out, and whatever decodes must encode back to what decodes the same.

#include "groups/group_attachment.h"

#include "core/errors.h"
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if ((data[0] & 1) == 0) {
        try {
            const wendl::GroupAttachmentBlock block = wendl::GroupAttachmentBlock::decode(input);
            if (block.encode() != input) {
                std::abort(); // canonical CBOR has one encoding
            }
        } catch (const wendl::FormatError &) {
        }
        return 0;
    }
    wendl::Json map;
    try {
        map = wendl::json::parse(input);
        const wendl::GroupAttachment descriptor = wendl::GroupAttachment::fromJson(map);
        if (!(wendl::GroupAttachment::fromJson(descriptor.toJson()) == descriptor)) {
            std::abort();
        }
    } catch (const wendl::FormatError &) {
    }
    return 0;
}

// An input read as the binary map form, as it arrives in a "finding" packet, handed to the finding
// control reader: only format errors may come out, and an accepted control fits its 8164-byte
// bound and reads back equal from its own map, in both forms.
#include "codec/binary_codec.h"
#include "features/finding/finding_control.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using wendl::BinaryCodec;
using wendl::FindingControl;
using wendl::fuzz::require;

void read(const wendl::Json &value)
{
    std::optional<FindingControl> control;
    try {
        control = FindingControl::parse(value);
    } catch (const wendl::FormatError &) {
        return;
    }
    if (!control) {
        return;
    }
    const wendl::Json map = control->toJson();
    const QByteArray binary = BinaryCodec::encodeMap(map);
    require(binary.size() <= FindingControl::maxEncodedBytes);
    require(FindingControl::parse(map) == control);
    require(FindingControl::parse(BinaryCodec::decodeMap(binary)) == control);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::optional<wendl::Json> decoded;
    try {
        decoded = BinaryCodec::decodeMap(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
    }
    if (decoded) {
        read(*decoded);
    }
    return 0;
}

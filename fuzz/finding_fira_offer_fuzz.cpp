// An input handed to the FiRa offer decoder as the parameters of a UWB offer: only format errors
// may come out, and an accepted offer encodes to canonical bytes that decode back equal.
#include "core/errors.h"
#include "features/finding/finding_fira_parameters.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::optional<wendl::FindingFiraOffer> decoded;
    try {
        decoded = wendl::FindingFiraOffer::decode(
            QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if (decoded) {
        const QByteArray bytes = decoded->encode();
        wendl::fuzz::require(bytes.size() <= wendl::FindingFiraOffer::maxEncodedBytes);
        wendl::fuzz::require(wendl::FindingFiraOffer::decode(bytes) == decoded);
    }
    return 0;
}

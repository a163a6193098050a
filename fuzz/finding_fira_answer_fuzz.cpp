// An input handed to the FiRa answer decoder as the parameters of a UWB answer: only format errors
// may come out, and an accepted answer encodes to canonical bytes that decode back equal.
#include "core/errors.h"
#include "features/finding/finding_fira_parameters.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::optional<wendl::FindingFiraAnswer> decoded;
    try {
        decoded = wendl::FindingFiraAnswer::decode(
            QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if (decoded) {
        const QByteArray bytes = decoded->encode();
        wendl::fuzz::require(bytes.size() <= wendl::FindingFiraOffer::maxEncodedBytes);
        wendl::fuzz::require(wendl::FindingFiraAnswer::decode(bytes) == decoded);
    }
    return 0;
}

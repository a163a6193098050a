/*
 * Converts the age band to and from its two-item wire list, where no band travels as code 0.
 */
#include "features/sociable/wave_policy.h"

#include "core/errors.h"

namespace wendl {

Json WavePolicy::encode(std::optional<WaveAgeBand> band)
{
    return Json::array({version, band ? int(*band) : 0});
}

std::optional<WaveAgeBand> WavePolicy::read(const Json &value)
{
    const auto invalid = [] { return FormatError(QStringLiteral("Invalid wave policy")); };
    if (!value.is_array() || value.empty() || !value[0].is_number_integer()) {
        throw invalid();
    }
    // The version is judged before the length, because another version may have another layout:
    // [2] asks for an update, [1] is invalid.
    if (value[0].get<std::int64_t>() != version) {
        throw UpdateRequiredError(QStringLiteral("Update required: unsupported wave policy"));
    }
    if (value.size() < 2 || !value[1].is_number_integer()) {
        throw invalid();
    }
    switch (value[1].get<std::int64_t>()) {
    case 0:
        return std::nullopt;
    case 1:
        return WaveAgeBand::teenagers;
    case 2:
        return WaveAgeBand::adults;
    // An unknown code under the known version is malformed, not a reason to update.
    default:
        throw invalid();
    }
}

} // namespace wendl

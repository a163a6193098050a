/*
 * Builds and parses the two wave photo lists. read() checks the outer shape first, then version
 * and method, then the body, so that a well-shaped message from a newer protocol asks for an
 * update instead of counting as malformed.
 */
#include "features/sociable/wave_photo_wire.h"

#include "core/errors.h"

namespace wendl {

Json WavePhotoWire::presence(bool present)
{
    return Json::array({version, int(WavePhotoMethod::presence), present});
}

Json WavePhotoWire::control(const ProfilePhotoControl &control)
{
    return Json::array({version, int(WavePhotoMethod::control), control.toPayload()});
}

ReceivedWavePhoto WavePhotoWire::read(const Json &value)
{
    // A negative method is malformed. The unsigned test spares values from 2^63 up, which turn
    // negative when read as signed; they go on to the unsupported answer below.
    if (!value.is_array() || value.size() < 3 || value.size() > maxItems ||
        !value[0].is_number_integer() || !value[1].is_number_integer() ||
        (value[1].is_number_integer() && value[1].get<std::int64_t>() < 0 &&
         !value[1].is_number_unsigned())) {
        throw FormatError(QStringLiteral("Invalid wave photo control"));
    }
    if (value[0].get<std::int64_t>() != version || value[1].get<std::uint64_t>() > 1) {
        throw UpdateRequiredError(QStringLiteral("Update required: unsupported wave photo control"));
    }
    ReceivedWavePhoto photo;
    if (value[1].get<std::int64_t>() == int(WavePhotoMethod::presence)) {
        if (!value[2].is_boolean()) {
            throw FormatError(QStringLiteral("Invalid wave photo presence"));
        }
        // Items after the flag are ignored: [1, 0, true, 5] reads as present.
        photo.present = value[2].get<bool>();
        return photo;
    }
    const Json &inner = value[2];
    const auto invalid = [] { return FormatError(QStringLiteral("Invalid wave photo payload")); };
    if (!inner.is_array() || inner.size() < 4 || !inner[0].is_number_integer() ||
        !inner[1].is_number_integer()) {
        throw invalid();
    }
    // A negative inner method is not taken for a newer one: it goes on to readPayload(), and an
    // empty result from there becomes a FormatError.
    const bool negativeMethod = !inner[1].is_number_unsigned() && inner[1].get<std::int64_t>() < 0;
    if (inner[0].get<std::int64_t>() != ProfilePhotoControl::version ||
        (!negativeMethod && inner[1].get<std::uint64_t>() >= std::uint64_t(profilePhotoMethodCount))) {
        throw UpdateRequiredError(QStringLiteral("Update required: unsupported wave photo payload"));
    }
    photo.method = WavePhotoMethod::control;
    photo.control = ProfilePhotoControl::readPayload(inner);
    if (!photo.control) {
        throw invalid();
    }
    return photo;
}

} // namespace wendl

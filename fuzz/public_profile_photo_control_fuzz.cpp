// The public photo control on hostile input: bytes to PublicProfilePhotoControl::decode, and each
// decoded value (the frame's map, or the bytes as JSON) to readPayload. Only our errors may come out
// of decode; an accepted control keeps its id inside and out.

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"
#include "features/social/public_profile_photo_control.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void read(const Json &value)
{
    std::optional<ReceivedPublicProfilePhotoControl> control;
    try {
        control = PublicProfilePhotoControl::readPayload(value);
    } catch (const FormatError &) {
        return;
    }
    if (control) {
        check(control->id() == control->inner().id());
        check(value[2].get<std::string>() == control->id().toStdString());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        if (const auto control = PublicProfilePhotoControl::decode(input)) {
            check(control->id() == control->inner().id());
        }
        const BinaryFrame frame = BinaryCodec::parse(input);
        const Json map = BinaryCodec::decodeMap(frame.payload, true);
        if (const Json *payload = json::field(map, "payload")) {
            read(*payload);
        }
    } catch (const FormatError &) {
    } catch (const UpdateRequiredError &) {
    }
    try {
        read(json::parse(input));
    } catch (const FormatError &) {
    }
    return 0;
}

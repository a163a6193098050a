/*
 * Wraps a photo control in an outer list that repeats its id, and unwraps it on receipt. decode
 * checks the frame and the map type, then readPayload checks the outer list before handing the
 * inner one to ProfilePhotoControl::readPayload.
 */
#include "features/social/public_profile_photo_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/errors.h"

namespace wendl {

namespace {

const char *const kType = "profilePublic";

[[noreturn]] void oversized()
{
    raise<FormatError>("Oversized public profile photo control");
}

// The type test comes first because get throws on a non-number; it also keeps out floats such as
// 1.0.
bool integerIs(const Json &value, std::int64_t expected)
{
    return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

} // namespace

Json PublicProfilePhotoControl::toPayload() const
{
    return Json::array({version, marker, inner_.id().toStdString(), inner_.toPayload()});
}

QByteArray PublicProfilePhotoControl::encode() const
{
    Json map = Json::object();
    map["type"] = kType;
    map["payload"] = toPayload();
    const QByteArray frame = BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(map));
    if (frame.size() > maxFrameBytes) {
        oversized();
    }
    return frame;
}

std::optional<ReceivedPublicProfilePhotoControl> PublicProfilePhotoControl::decode(QByteArrayView bytes)
{
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    // Tested before the size, so a large frame of another type is ignored and does not raise.
    if (frame.type != BinaryFrameType::application) {
        return std::nullopt;
    }
    if (bytes.size() > maxFrameBytes) {
        oversized();
    }
    const Json map = BinaryCodec::decodeMap(frame.payload, true);
    const Json *type = json::field(map, "type");
    if (!type || !type->is_string() || type->get<std::string>() != kType) {
        return std::nullopt;
    }
    const Json *payload = json::field(map, "payload");
    return payload ? readPayload(*payload) : std::nullopt;
}

std::optional<ReceivedPublicProfilePhotoControl> PublicProfilePhotoControl::readPayload(const Json &value)
{
    if (!value.is_array() || value.size() < 4 || value.size() > std::size_t(maxPayloadItems) ||
        !integerIs(value[0], version) || !integerIs(value[1], marker) || !value[2].is_string()) {
        return std::nullopt;
    }
    const QString id = QString::fromStdString(value[2].get<std::string>());
    // A malformed outer id makes the message ignored, whereas the inner reader would raise for it.
    try {
        InventoryIds::pack({id});
    } catch (const FormatError &) {
        return std::nullopt;
    }
    const Json &inner = value[3];
    // The inner id must equal the outer one, and the size test makes inner[2] exist before it is
    // read.
    if (!inner.is_array() || inner.size() < 3 || inner[2] != value[2]) {
        return std::nullopt;
    }
    // FormatErrors for bad inner values are not caught here and reach the caller of decode.
    std::optional<ReceivedProfilePhotoControl> control = ProfilePhotoControl::readPayload(inner);
    if (!control) {
        return std::nullopt;
    }
    return ReceivedPublicProfilePhotoControl(std::move(*control));
}

} // namespace wendl

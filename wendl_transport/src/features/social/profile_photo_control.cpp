#include "features/social/profile_photo_control.h"

namespace wendl {

ProfilePhotoControl::ProfilePhotoControl(ProfilePhotoMethod method, QString inventoryId,
                                         Json payload)
    : method_(method), inventoryId_(std::move(inventoryId)), payload_(std::move(payload))
{
    if (!payload_.is_array()) {
        payload_ = Json::array({payload_});
    }
}

ProfilePhotoControl ProfilePhotoControl::withInventoryId(QString inventoryId) const
{
    return ProfilePhotoControl(method_, std::move(inventoryId), payload_);
}

Json ProfilePhotoControl::toPayload() const
{
    Json list = Json::array({version, int(method_), json::fromString(inventoryId_)});
    for (const Json &item : payload_) {
        list.push_back(item);
    }
    return list;
}

std::optional<ReceivedProfilePhotoControl> ReceivedProfilePhotoControl::readPayload(const Json &list)
{
    if (!list.is_array() || list.size() < 3 || !list[0].is_number_integer() ||
        list[0].get<std::int64_t>() != ProfilePhotoControl::version ||
        !list[1].is_number_integer() || !list[2].is_string()) {
        return std::nullopt;
    }
    const std::int64_t method = list[1].get<std::int64_t>();
    if (method < 0 || method >= profilePhotoMethodCount) {
        return std::nullopt;
    }
    ReceivedProfilePhotoControl control;
    control.method = ProfilePhotoMethod(int(method));
    control.inventoryId = json::toQString(list[2]);
    for (std::size_t i = 3; i < list.size(); ++i) {
        control.payload.push_back(list[i]);
    }
    return control;
}

} // namespace wendl

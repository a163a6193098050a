#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace wendl {

// Photo control methods with their wire index. `query` and `request` come from the reader of a
// photo; the other three are answers of the photo's owner.
enum class ProfilePhotoMethod : int { query = 0, offer = 1, request = 2, block = 3, absent = 4 };

inline constexpr int profilePhotoMethodCount = 5;

inline bool isPhotoReaderMethod(ProfilePhotoMethod method)
{
    return method == ProfilePhotoMethod::query || method == ProfilePhotoMethod::request;
}

// An outgoing photo control: method, the inventory id of the photo and the method's payload items.
class ProfilePhotoControl {
public:
    static constexpr int version = 1;

    ProfilePhotoControl(ProfilePhotoMethod method, QString inventoryId, Json payload = Json::array());

    ProfilePhotoMethod method() const { return method_; }
    const QString &inventoryId() const { return inventoryId_; }
    // The same control for another photo.
    ProfilePhotoControl withInventoryId(QString inventoryId) const;
    // [1, method index, inventory id, payload...]
    Json toPayload() const;

private:
    ProfilePhotoMethod method_;
    QString inventoryId_;
    Json payload_;
};

// A received photo control, as far as carriers of controls read it.
struct ReceivedProfilePhotoControl {
    ProfilePhotoMethod method = ProfilePhotoMethod::query;
    QString inventoryId;
    Json payload = Json::array();

    // From [1, method index, inventory id text, payload...]; none for any other value.
    static std::optional<ReceivedProfilePhotoControl> readPayload(const Json &list);
};

} // namespace wendl

#pragma once

#include "core/json.h"
#include "features/social/profile_photo_control.h"

#include <optional>

namespace wendl {

enum class WavePhotoMethod : int { presence = 0, control = 1 };

// A parsed wave photo message: a presence announcement or a photo control.
struct ReceivedWavePhoto {
    WavePhotoMethod method = WavePhotoMethod::presence;
    bool present = false;                              // presence
    std::optional<ReceivedProfilePhotoControl> control; // control
};

// The wave photo lists: presence [1, 0, flag] and control [1, 1, control payload].
class WavePhotoWire {
public:
    static constexpr int version = 1;
    static constexpr std::size_t maxItems = 256;

    static Json presence(bool present);
    static Json control(const ProfilePhotoControl &control);
    // FormatError "Invalid wave photo control" / "Invalid wave photo presence" /
    // "Invalid wave photo payload"; UpdateRequiredError "Update required: unsupported wave photo
    // control" / "Update required: unsupported wave photo payload".
    static ReceivedWavePhoto read(const Json &value);

    WavePhotoWire() = delete;
};

} // namespace wendl

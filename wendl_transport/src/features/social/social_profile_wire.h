#pragma once

#include "core/json.h"
#include "features/social/social_profile.h"

#include <chrono>
#include <optional>

namespace wendl {

// A peer's profile as read from the wire. The avatar is none when hidden from this reader.
struct ReceivedSocialProfile {
    std::optional<ComposedProfileAvatar> avatar = ComposedProfileAvatar::defaultAvatar();
    QString about{};
    ProfileAvailability availability = ProfileAvailability::none;
    // Known interests only, in code order.
    std::vector<ProfileInterest> interests{};
    bool photoHint = false;
    std::optional<std::chrono::seconds> remaining{};
    std::optional<std::int64_t> age{};

    friend bool operator==(const ReceivedSocialProfile &, const ReceivedSocialProfile &) = default;
};

// The one positional list a profile travels in:
//   [version 1, avatar, about, availability, interests, photo hint, remaining seconds, (age)]
// where the avatar is none (blue, no symbol), [0, none] (hidden) or [colour code, symbol or none].
class SocialProfileWire {
public:
    static constexpr std::int64_t version = 1;
    static constexpr std::size_t minItems = 6;
    static constexpr std::size_t maxItems = 256;
    static constexpr std::size_t maxInterestItems = 256;
    static constexpr std::int64_t maxRemainingSeconds = 86400;
    static constexpr std::int64_t minAge = 16;
    static constexpr std::int64_t minStrangerAge = 18;

    // The list for a projection, or none when the projection is not visible or shares nothing.
    // ArgumentError "Social profile projection surface mismatch" when `surface` is not the
    // projection's, "Expired local availability" for a remaining time below one microsecond.
    static std::optional<Json> encode(const SocialProfileProjection &projection,
                                      std::optional<std::chrono::microseconds> remaining,
                                      ProfileSurface surface);

    // The profile in a received list, or none for anything malformed, oversized or of another
    // version. Never throws.
    static std::optional<ReceivedSocialProfile> read(const Json &value, ProfileSurface surface,
                                                     bool publicPhotoHints = false);

    SocialProfileWire() = delete;
};

} // namespace wendl

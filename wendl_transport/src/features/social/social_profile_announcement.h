#pragma once

#include "core/json.h"
#include "features/social/social_profile_wire.h"

#include <chrono>
#include <optional>

namespace wendl {

// The social-profile list a peer profile carries under "socialProfile" for strangers, and what a
// reader makes of it. A kept announcement holds the list as this device's own rules re-encode it,
// never the bytes that arrived.
class SocialProfileAnnouncement {
public:
    // The announcement of a projection for publicAnnouncement; none when it shares nothing.
    // ArgumentError from SocialProfileWire::encode for another surface or an expired availability.
    static std::optional<SocialProfileAnnouncement>
    fromProjection(const SocialProfileProjection &projection,
                   std::optional<std::chrono::microseconds> remaining);

    // The announcement in a received value, re-encoded as a stranger would be shown it; none when
    // the value is not a valid profile list or shares nothing. Never throws.
    static std::optional<SocialProfileAnnouncement> read(const Json &value);

    // The list as it goes under "socialProfile".
    const Json &socialProfile() const { return list_; }
    // The same list read back for publicAnnouncement.
    const ReceivedSocialProfile &profile() const { return profile_; }

    friend bool operator==(const SocialProfileAnnouncement &, const SocialProfileAnnouncement &) =
        default;

private:
    SocialProfileAnnouncement(Json list, ReceivedSocialProfile profile)
        : list_(std::move(list)), profile_(std::move(profile))
    {
    }

    Json list_;
    ReceivedSocialProfile profile_;
};

} // namespace wendl

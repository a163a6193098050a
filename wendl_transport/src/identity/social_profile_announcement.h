#pragma once

#include "core/json.h"

#include <optional>

namespace wendl {

// The social-profile list a peer profile carries for strangers. This holds the list's shape
// checks only; the social profile feature owns its full reading and projection rules.
class SocialProfileAnnouncement {
public:
    static constexpr std::size_t minItems = 6;
    static constexpr std::size_t maxItems = 256;
    static constexpr std::size_t keptItems = 8;

    // The announcement read from a received value, or nullopt when the value is absent or is not
    // a version-1 profile list. Items past the eighth are dropped.
    static std::optional<SocialProfileAnnouncement> read(const Json &value);

    // The list as it goes under "socialProfile".
    const Json &socialProfile() const { return list_; }

    friend bool operator==(const SocialProfileAnnouncement &, const SocialProfileAnnouncement &) =
        default;

private:
    explicit SocialProfileAnnouncement(Json list) : list_(std::move(list)) {}

    Json list_;
};

} // namespace wendl

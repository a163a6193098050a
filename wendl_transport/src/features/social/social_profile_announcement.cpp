#include "features/social/social_profile_announcement.h"

namespace wendl {

std::optional<SocialProfileAnnouncement>
SocialProfileAnnouncement::fromProjection(const SocialProfileProjection &projection,
                                          std::optional<std::chrono::microseconds> remaining)
{
    auto list = SocialProfileWire::encode(projection, remaining, ProfileSurface::publicAnnouncement);
    if (!list) {
        return std::nullopt;
    }
    auto profile = SocialProfileWire::read(*list, ProfileSurface::publicAnnouncement);
    // Only a hand-made projection (an age below 16) gives a list the reader refuses.
    if (!profile) {
        return std::nullopt;
    }
    return SocialProfileAnnouncement(std::move(*list), std::move(*profile));
}

std::optional<SocialProfileAnnouncement> SocialProfileAnnouncement::read(const Json &value)
{
    const auto received = SocialProfileWire::read(value, ProfileSurface::publicAnnouncement);
    if (!received) {
        return std::nullopt;
    }
    // Rebuilt as an owner who shows strangers exactly what arrived: only what an announcement may
    // carry survives the projection (no about text, no photo hint, no age below 18).
    const bool avatarShown = received->avatar.has_value();
    const SocialProfile rebuilt({
        .avatar = received->avatar.value_or(ComposedProfileAvatar::defaultAvatar()),
        .availability = received->availability,
        .interests = received->interests,
        .avatarVisibility = avatarShown ? ProfileVisibility::everyone : ProfileVisibility::nobody,
        .availabilityVisibility = ProfileVisibility::everyone,
        .interestsVisibility = ProfileVisibility::everyone,
        .ageVisibility = ProfileVisibility::everyone,
    });
    const SocialProfileProjection projection =
        rebuilt.project(received->age, ProfileAudience::stranger, true, false, false, false,
                        ProfileSurface::publicAnnouncement);
    std::optional<std::chrono::microseconds> remaining;
    if (received->remaining) {
        remaining = std::chrono::duration_cast<std::chrono::microseconds>(*received->remaining);
    }
    return fromProjection(projection, remaining);
}

} // namespace wendl

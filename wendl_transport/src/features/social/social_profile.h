#pragma once

#include "features/social/composed_profile_avatar.h"
#include "features/social/social_profile_types.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendl {

// About text: sanitized with a 512-byte UTF-8 budget, cut to 140 grapheme clusters, without
// trailing whitespace.
QString sanitizeProfileAbout(QStringView text);

inline constexpr qsizetype maxProfileAboutBytes = 512;
inline constexpr qsizetype maxProfileAboutClusters = 140;

// What one audience sees of a profile on one surface. Hidden fields are none, empty or false.
struct SocialProfileProjection {
    ProfileSurface surface = ProfileSurface::publicAnnouncement;
    bool visible = false;
    std::optional<ComposedProfileAvatar> avatar{};
    QString about{};
    ProfileAvailability availability = ProfileAvailability::none;
    std::vector<ProfileInterest> interests{};
    bool photo = false;
    std::optional<std::int64_t> age{};

    friend bool operator==(const SocialProfileProjection &, const SocialProfileProjection &) = default;
};

// The owner's own profile. Immutable; the about text is stored sanitized and the interests
// without repeats, in the order given.
class SocialProfile {
public:
    struct Fields {
        ComposedProfileAvatar avatar{};
        QString about{};
        ProfileAvailability availability = ProfileAvailability::none;
        std::vector<ProfileInterest> interests{};
        ProfileVisibility avatarVisibility = ProfileVisibility::everyone;
        ProfileVisibility aboutVisibility = ProfileVisibility::contacts;
        ProfileVisibility availabilityVisibility = ProfileVisibility::contacts;
        ProfileVisibility interestsVisibility = ProfileVisibility::contacts;
        ProfileVisibility photoVisibility = ProfileVisibility::contacts;
        ProfileVisibility ageVisibility = ProfileVisibility::nobody;

        friend bool operator==(const Fields &, const Fields &) = default;
    };

    // The fields `copyWith` replaces; an absent one keeps its value.
    struct Changes {
        std::optional<ComposedProfileAvatar> avatar{};
        std::optional<QString> about{};
        std::optional<ProfileAvailability> availability{};
        std::optional<std::vector<ProfileInterest>> interests{};
        std::optional<ProfileVisibility> avatarVisibility{};
        std::optional<ProfileVisibility> aboutVisibility{};
        std::optional<ProfileVisibility> availabilityVisibility{};
        std::optional<ProfileVisibility> interestsVisibility{};
        std::optional<ProfileVisibility> photoVisibility{};
        std::optional<ProfileVisibility> ageVisibility{};
    };

    SocialProfile() : SocialProfile(Fields{}) {}
    explicit SocialProfile(Fields fields);

    SocialProfile copyWith(const Changes &changes) const;

    // What `audience` sees on `surface`. Off the encryptedProfile surface every audience counts as
    // a stranger. `availabilityRunning`: no deadline, or time is left; `notDiscoverable`: only
    // contacts see the profile; `restricted`: the in-person-only contact restriction is on.
    SocialProfileProjection project(std::optional<std::int64_t> ownerAge, ProfileAudience audience,
                                    bool availabilityRunning, bool photoExists,
                                    bool notDiscoverable, bool restricted, ProfileSurface surface,
                                    bool adultPublicPhotoApproved = false) const;

    const ComposedProfileAvatar &avatar() const { return fields_.avatar; }
    const QString &about() const { return fields_.about; }
    ProfileAvailability availability() const { return fields_.availability; }
    const std::vector<ProfileInterest> &interests() const { return fields_.interests; }
    ProfileVisibility avatarVisibility() const { return fields_.avatarVisibility; }
    ProfileVisibility aboutVisibility() const { return fields_.aboutVisibility; }
    ProfileVisibility availabilityVisibility() const { return fields_.availabilityVisibility; }
    ProfileVisibility interestsVisibility() const { return fields_.interestsVisibility; }
    ProfileVisibility photoVisibility() const { return fields_.photoVisibility; }
    ProfileVisibility ageVisibility() const { return fields_.ageVisibility; }

    friend bool operator==(const SocialProfile &, const SocialProfile &) = default;

private:
    Fields fields_;
};

} // namespace wendl

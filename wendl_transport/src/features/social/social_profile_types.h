#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendl {

// Enumerations of the social profile. Codes travel and are stored; they are appended, never
// renumbered, and never taken from the declaration index.

enum class ProfileAvatarColor : int { blue = 1, teal = 2, green = 3, violet = 4, grey = 5 };

enum class ProfileInterest : int {
    conversation = 1,
    music = 2,
    sport = 3,
    hiking = 4,
    carpooling = 5,
    games = 6,
    cooking = 7,
    photography = 8,
    studies = 9,
    travel = 10,
    volunteering = 11,
};

// `none` is never sent.
enum class ProfileAvailability : int { none = 0, available = 1, busy = 2, doNotDisturb = 3 };

// Who may see one field.
enum class ProfileVisibility : int { nobody = 0, contacts = 1, everyone = 2 };

// Who is asking.
enum class ProfileAudience { stranger, consentedContact, chosenVerifiedContact };

// The channel a profile goes out on.
enum class ProfileSurface { publicAnnouncement, encryptedPublicProfile, encryptedProfile };

// The fields whose visibility the user sets, in the order the screens list them.
enum class SocialProfileField { avatar, photo, about, availability, interests, age };

// The account's gender as peer profiles carry it; not part of the social profile.
enum class Gender { male, female, other, unspecified };

inline constexpr std::array<ProfileAvatarColor, 5> profileAvatarColors{
    ProfileAvatarColor::blue, ProfileAvatarColor::teal, ProfileAvatarColor::green,
    ProfileAvatarColor::violet, ProfileAvatarColor::grey};

inline constexpr std::array<ProfileInterest, 11> profileInterests{
    ProfileInterest::conversation, ProfileInterest::music,       ProfileInterest::sport,
    ProfileInterest::hiking,       ProfileInterest::carpooling,  ProfileInterest::games,
    ProfileInterest::cooking,      ProfileInterest::photography, ProfileInterest::studies,
    ProfileInterest::travel,       ProfileInterest::volunteering};

inline constexpr std::array<ProfileAvailability, 4> profileAvailabilities{
    ProfileAvailability::none, ProfileAvailability::available, ProfileAvailability::busy,
    ProfileAvailability::doNotDisturb};

inline constexpr std::array<ProfileVisibility, 3> profileVisibilities{
    ProfileVisibility::nobody, ProfileVisibility::contacts, ProfileVisibility::everyone};

inline constexpr std::array<SocialProfileField, 6> socialProfileFields{
    SocialProfileField::avatar,       SocialProfileField::photo,     SocialProfileField::about,
    SocialProfileField::availability, SocialProfileField::interests, SocialProfileField::age};

// Wire names of the genders, in declaration order.
inline constexpr std::array<std::string_view, 4> genderNames{"male", "female", "other",
                                                             "unspecified"};

// ARGB colours of an avatar colour: the light tint is the background, the strong colour draws
// the symbol or icon.
struct ProfileAvatarPalette {
    std::uint32_t lightTint;
    std::uint32_t strong;
};

constexpr ProfileAvatarPalette avatarPalette(ProfileAvatarColor color)
{
    switch (color) {
    case ProfileAvatarColor::blue:
        return {0xFFDDE7FC, 0xFF1251D3};
    case ProfileAvatarColor::teal:
        return {0xFFD8E8F0, 0xFF086DA0};
    case ProfileAvatarColor::green:
        return {0xFFCDE4CD, 0xFF065F46};
    case ProfileAvatarColor::violet:
        return {0xFFEAE0F8, 0xFF661AFF};
    case ProfileAvatarColor::grey:
        return {0xFFD7D7D9, 0xFF5C5C5C};
    }
    return {0xFFDDE7FC, 0xFF1251D3};
}

constexpr int code(ProfileAvatarColor value) { return int(value); }
constexpr int code(ProfileInterest value) { return int(value); }
constexpr int code(ProfileAvailability value) { return int(value); }
constexpr int code(ProfileVisibility value) { return int(value); }

// The value with a wire code, or none for an unknown code.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> fromCode(const std::array<Enum, N> &values, std::int64_t wireCode)
{
    for (const Enum value : values) {
        if (int(value) == wireCode) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace wendl

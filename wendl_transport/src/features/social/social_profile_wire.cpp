/*
 * Turns a profile projection into the positional JSON list and turns a received list back into a
 * profile. Encoding first settles each item as a value or null, then decides whether anything is
 * shared at all, and only then builds the list. Reading runs the other way: the shape of the items
 * is checked before values are taken out, so later code can dereference without further tests.
 * Malformed input drops the whole profile, while well-formed but unknown codes are ignored item by
 * item. The surface is applied on both sides, so a reader does not depend on the sender having
 * left out what that surface may not carry.
 */
#include "features/social/social_profile_wire.h"

#include "core/errors.h"
#include "core/utf8.h"
#include "features/social/grapheme_clusters.h"

#include <algorithm>
#include <limits>

namespace wendl {
namespace {

// Integers of the list; an unsigned value past the signed range saturates, which keeps every
// comparison the reader makes.
std::optional<std::int64_t> integer(const Json &value)
{
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values and a large one would then be converted out of range.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : std::int64_t(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // Floating-point numbers end here too, so 1.0 is not accepted as an integer.
    return std::nullopt;
}

// Lets a short list read as if its tail were null. The static null gives the returned reference
// something that outlives the call; indexing a const array past its end would be undefined.
const Json &item(const Json &list, std::size_t index)
{
    static const Json absent;
    return index < list.size() ? list[index] : absent;
}

bool nullOrText(const Json &value)
{
    return value.is_null() || value.is_string();
}

bool nullOrInteger(const Json &value)
{
    return value.is_null() || value.is_number_integer();
}

// The value must already be known to be a string, since get_ref throws for any other type.
QString text(const Json &value)
{
    return utf8::decode(value.get_ref<const std::string &>());
}

// Item 1. Outer none: malformed; inner none: hidden.
std::optional<std::optional<ComposedProfileAvatar>> readAvatar(const Json &value)
{
    if (value.is_null()) {
        return ComposedProfileAvatar::defaultAvatar();
    }
    // The size test comes before the two element accesses it protects. Elements after the second
    // are ignored.
    if (!value.is_array() || value.size() < 2 || !value[0].is_number_integer()
        || !nullOrText(value[1])) {
        return std::nullopt;
    }
    // Safe to dereference: integer() gives a value for whatever passes is_number_integer().
    const std::int64_t colour = *integer(value[0]);
    std::optional<QString> symbol;
    if (value[1].is_string()) {
        // Colour 0 marks a hidden avatar, so a symbol beside it contradicts itself. The limit
        // applies to the UTF-8 bytes and is tested before decoding.
        if (colour == 0 || value[1].get_ref<const std::string &>().size()
                               > std::size_t(ComposedProfileAvatar::maxSymbolBytes)) {
            return std::nullopt;
        }
        symbol = text(value[1]);
        if (GraphemeClusters::count(*symbol) != 1) {
            return std::nullopt;
        }
    }
    const auto known = fromCode(profileAvatarColors, colour);
    if (!known) {
        // The inner optional is spelled out because a plain std::nullopt would mean malformed. A
        // colour code this reader does not know therefore reads as a hidden avatar and the rest of
        // the profile survives.
        return std::optional<ComposedProfileAvatar>();
    }
    return std::optional<ComposedProfileAvatar>(ComposedProfileAvatar(*known, std::move(symbol)));
}

} // namespace

std::optional<Json> SocialProfileWire::encode(const SocialProfileProjection &projection,
                                              std::optional<std::chrono::microseconds> remaining,
                                              ProfileSurface surface)
{
    // Checked before visibility, so a mismatch raises even for a projection that would give no
    // list.
    if (surface != projection.surface) {
        raise<ArgumentError>("Social profile projection surface mismatch");
    }
    if (!projection.visible) {
        return std::nullopt;
    }
    const bool announcement = surface == ProfileSurface::publicAnnouncement;

    // Stays null for the default avatar, which is how the reader recognises it; a projection
    // without an avatar is sent as [0, null] instead.
    Json avatar;
    if (!projection.avatar) {
        avatar = Json::array({0, nullptr});
    } else if (!projection.avatar->isDefault()) {
        // When cleaning leaves no symbol, the colour is still sent, with null in the symbol's
        // place.
        const auto symbol = ComposedProfileAvatar::cleanSymbol(projection.avatar->symbol());
        avatar = Json::array({code(projection.avatar->color()),
                              symbol ? Json(utf8::encodeStd(*symbol)) : Json(nullptr)});
    }
    const QString about = announcement ? QString() : sanitizeProfileAbout(projection.about);
    Json availability;
    if (projection.availability != ProfileAvailability::none) {
        availability = code(projection.availability);
    }
    std::vector<int> interestCodes;
    for (const ProfileInterest interest : projection.interests) {
        interestCodes.push_back(code(interest));
    }
    // Sorting brings equal codes together for std::unique, so the list does not depend on the
    // projection's order: codes 3, 1, 3 become 1, 3.
    std::sort(interestCodes.begin(), interestCodes.end());
    interestCodes.erase(std::unique(interestCodes.begin(), interestCodes.end()), interestCodes.end());
    const bool photo = !announcement && projection.photo;

    Json remainingSeconds;
    // Without an availability the remaining time is neither checked nor sent, so an expired one
    // raises only when there is an availability it belongs to.
    if (!availability.is_null() && remaining) {
        if (remaining->count() < 1) {
            raise<ArgumentError>("Expired local availability");
        }
        constexpr std::int64_t second = 1'000'000;
        // Capping before the rounding keeps the addition below from overflowing on a huge
        // duration.
        const std::int64_t micros = std::min<std::int64_t>(remaining->count(),
                                                           maxRemainingSeconds * second);
        // Rounds up, so a live availability never goes out as 0 seconds, which the reader rejects:
        // 1 microsecond gives 1, and 1,500,000 give 2.
        remainingSeconds = (micros + second - 1) / second;
    }

    // A hidden avatar counts as shared, because [0, null] is not null; a default one does not.
    // This has to be worked out before avatar and availability are moved into the list.
    const bool shares = !avatar.is_null() || !about.isEmpty() || !availability.is_null()
                        || !interestCodes.empty() || photo || projection.age;
    if (!shares) {
        return std::nullopt;
    }
    Json list = Json::array({version, std::move(avatar),
                             about.isEmpty() ? Json(nullptr) : Json(utf8::encodeStd(about)),
                             std::move(availability),
                             interestCodes.empty() ? Json(nullptr) : Json(interestCodes),
                             photo ? Json(true) : Json(nullptr), std::move(remainingSeconds)});
    // The age is appended only when present, so a list has seven items without it and eight with
    // it.
    if (projection.age) {
        list.push_back(*projection.age);
    }
    return list;
}

std::optional<ReceivedSocialProfile> SocialProfileWire::read(const Json &value,
                                                             ProfileSurface surface,
                                                             bool publicPhotoHints)
{
    // The size is tested before value[0] is touched. An empty optional differs from any version,
    // so a non-integer version is refused as well. Items past the eighth are accepted and ignored.
    if (!value.is_array() || value.size() < minItems || value.size() > maxItems
        || integer(value[0]) != version) {
        return std::nullopt;
    }
    const Json &avatarItem = value[1];
    const Json &aboutItem = value[2];
    const Json &availabilityItem = value[3];
    const Json &interestsItem = value[4];
    const Json &photoItem = value[5];
    const Json &remainingItem = item(value, 6);
    const Json &ageItem = item(value, 7);
    // Types are settled here for all items but the avatar, including those the surface later
    // drops. An age below minAge makes the whole list malformed.
    if (!nullOrText(aboutItem) || !nullOrInteger(availabilityItem)
        || !(photoItem.is_null() || photoItem.is_boolean())
        || !(interestsItem.is_null()
             || (interestsItem.is_array() && interestsItem.size() <= maxInterestItems))
        || !nullOrInteger(remainingItem) || !nullOrInteger(ageItem)
        || (ageItem.is_number_integer() && *integer(ageItem) < minAge)) {
        return std::nullopt;
    }
    QString about;
    if (aboutItem.is_string()) {
        // The byte limit bounds the work of decoding and of counting clusters. Both limits apply
        // to the text as received, before sanitizing.
        if (aboutItem.get_ref<const std::string &>().size() > std::size_t(maxProfileAboutBytes)) {
            return std::nullopt;
        }
        about = text(aboutItem);
        if (GraphemeClusters::count(about) > maxProfileAboutClusters) {
            return std::nullopt;
        }
    }
    auto avatar = readAvatar(avatarItem);
    if (!avatar) {
        return std::nullopt;
    }

    ReceivedSocialProfile profile;
    // An inner none replaces the default avatar the struct starts with, so hidden and default stay
    // distinct.
    profile.avatar = std::move(*avatar);
    if (availabilityItem.is_number_integer()) {
        // An unknown availability code becomes none instead of failing the list.
        profile.availability = fromCode(profileAvailabilities, *integer(availabilityItem))
                                   .value_or(ProfileAvailability::none);
    }
    // With an absent or unknown availability the remaining time is skipped without a range check;
    // next to a known one, 0 or 86401 rejects the list.
    if (remainingItem.is_number_integer() && profile.availability != ProfileAvailability::none) {
        const std::int64_t seconds = *integer(remainingItem);
        if (seconds < 1 || seconds > maxRemainingSeconds) {
            return std::nullopt;
        }
        profile.remaining = std::chrono::seconds(seconds);
    }
    if (surface != ProfileSurface::publicAnnouncement) {
        profile.about = sanitizeProfileAbout(about);
    }
    if (interestsItem.is_array()) {
        // Walking the known interests instead of the received entries gives a fixed order, removes
        // duplicates and passes over unknown codes and entries that are not integers.
        for (const ProfileInterest interest : profileInterests) {
            const bool listed = std::any_of(interestsItem.begin(), interestsItem.end(),
                                            [&](const Json &entry) {
                                                return integer(entry) == code(interest);
                                            });
            if (listed) {
                profile.interests.push_back(interest);
            }
        }
    }
    const bool photoOffered = photoItem.is_boolean() && photoItem.get<bool>();
    // An encrypted profile's hint is taken as it is, an encrypted public profile's only when the
    // caller asks for it, and on other surfaces it stays false.
    profile.photoHint = photoOffered
                        && (surface == ProfileSurface::encryptedProfile
                            || (surface == ProfileSurface::encryptedPublicProfile && publicPhotoHints));
    if (ageItem.is_number_integer()) {
        const std::int64_t age = *integer(ageItem);
        // Ages 16 and 17 are valid but kept only for an encrypted profile; elsewhere the age alone
        // is dropped and the profile is still returned.
        if (age >= minStrangerAge || surface == ProfileSurface::encryptedProfile) {
            profile.age = age;
        }
    }
    return profile;
}

} // namespace wendl

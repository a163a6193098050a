/*
 * Checks a received social-profile list by position and type, then keeps a trimmed copy of it. One
 * failed check refuses the whole list, with nullopt and not an exception.
 */
#include "identity/social_profile_announcement.h"

namespace wendl {
namespace {

// The bounds test must come first, since indexing a const JSON array past its end is undefined. It
// also lets positions 6 and 7 be missing from a list of the minimum length.
bool isNullOr(const Json &list, std::size_t index, bool (Json::*check)() const noexcept)
{
    return index >= list.size() || list[index].is_null() || (list[index].*check)();
}

} // namespace

std::optional<SocialProfileAnnouncement> SocialProfileAnnouncement::read(const Json &value)
{
    if (!value.is_array() || value.size() < minItems || value.size() > maxItems) {
        return std::nullopt;
    }
    if (!value[0].is_number_integer() || value[0].get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    // Positions: version, avatar, about, availability, interests, photo hint, remaining, age.
    const bool shaped = isNullOr(value, 1, &Json::is_array) &&
                        isNullOr(value, 2, &Json::is_string) &&
                        isNullOr(value, 3, &Json::is_number_integer) &&
                        isNullOr(value, 4, &Json::is_array) &&
                        isNullOr(value, 5, &Json::is_boolean) &&
                        isNullOr(value, 6, &Json::is_number_integer) &&
                        isNullOr(value, 7, &Json::is_number_integer);
    if (!shaped || (value[4].is_array() && value[4].size() > maxItems)) {
        return std::nullopt;
    }
    // A missing or null age passes, but a stated one below 16 refuses the whole list: 15 fails, 16
    // passes.
    if (value.size() > 7 && value[7].is_number_integer() && value[7].get<std::int64_t>() < 16) {
        return std::nullopt;
    }
    Json list = Json::array();
    for (std::size_t i = 0; i < std::min(value.size(), keptItems); ++i) {
        list.push_back(value[i]);
    }
    return SocialProfileAnnouncement(std::move(list));
}

} // namespace wendl

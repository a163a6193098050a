/*
 * Turns one account's own social profile into the JSON text it is stored as, reads that text back,
 * and projects the profile for an audience. Reading checks the overall shape, then the sizes and
 * texts, then the photo and the enum codes, and gathers the values in Parts. The constructor takes
 * the Parts, checks owner and token and puts the interests in order, so a record built by a caller
 * and one read from storage pass through the same last checks. Bad input ends in a FormatError,
 * not in a partly filled record.
 */
#include "service/social/local_social_profile_record.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using wendl::Json;
using wendl::raise;

namespace {

// Used in the constructor's initialiser list: SocialProfileOwner has no default constructor, so
// the id must be accepted, or the exception thrown, before the record exists.
SocialProfileOwner checkedOwner(const QString &owner)
{
    std::optional<SocialProfileOwner> checked = SocialProfileOwner::from(owner);
    if (!checked) {
        raise<wendl::FormatError>("Invalid social profile owner");
    }
    return *checked;
}

[[noreturn]] void invalid(const char *message)
{
    raise<wendl::FormatError>(message);
}

// Maps a stored code to its enum value by looking it up in the listed values. A number outside the
// list, or JSON that is no integer, is refused rather than cast to an enum value that nothing
// handles.
template <typename Enum, std::size_t N>
Enum known(const std::array<Enum, N> &values, const Json &code)
{
    const std::optional<std::int64_t> value = wendl::json::integer(code);
    const std::optional<Enum> found = value ? wendl::fromCode(values, *value) : std::nullopt;
    if (!found) {
        invalid("Unknown local social profile choice");
    }
    return *found;
}

} // namespace

std::optional<SocialProfileOwner> SocialProfileOwner::from(const QString &id)
{
    if (!wendl::isLowerHex(id, 64)) {
        return std::nullopt;
    }
    return SocialProfileOwner(id);
}

// owner_ is declared before parts_ in the class and so is initialised first. With the two members
// swapped, checkedOwner would read the owner from Parts that had already been moved away.
LocalSocialProfileRecord::LocalSocialProfileRecord(Parts parts)
    : owner_(checkedOwner(parts.owner)), parts_(std::move(parts))
{
    // The packed result is dropped; the call is made for its check, which throws on a malformed
    // token.
    wendl::InventoryIds::pack({parts_.token});
    // The record holds its interests as it stores them, ascending, so a saved record equals the
    // one read back.
    std::vector<wendl::ProfileInterest> interests = parts_.profile.interests();
    // Interests with the codes 7, 2 are held as 2, 7. The profile is copied only when the order
    // really changes.
    const auto byCode = [](wendl::ProfileInterest a, wendl::ProfileInterest b) { return wendl::code(a) < wendl::code(b); };
    if (!std::is_sorted(interests.begin(), interests.end(), byCode)) {
        std::sort(interests.begin(), interests.end(), byCode);
        parts_.profile = parts_.profile.copyWith({.interests = std::move(interests)});
    }
}

// The age visibility is written even when ageVisibilityKnown is false, so text written from such a
// record reads back with the flag true.
QString LocalSocialProfileRecord::encode(wendl::Timestamp now) const
{
    const wendl::SocialProfile &profile = parts_.profile;
    std::vector<int> interests;
    for (const wendl::ProfileInterest interest : profile.interests()) {
        interests.push_back(wendl::code(interest));
    }
    Json record = Json::object();
    record["version"] = 1;
    record["owner"] = wendl::json::fromString(owner_.id());
    record["token"] = wendl::json::fromString(parts_.token);
    record["ageVisibility"] = wendl::code(profile.ageVisibility());
    const std::optional<QString> &symbol = profile.avatar().symbol();
    record["avatar"] = Json::array({wendl::code(profile.avatar().color()),
                                    symbol ? wendl::json::fromString(*symbol) : Json(nullptr)});
    record["about"] = wendl::json::fromString(profile.about());
    record["availability"] = wendl::code(profile.availability());
    record["interests"] = interests;
    // The five visibilities have no keys: decode() picks them by position, as avatar, about,
    // availability, interests and photo. A changed order here would hand one field's audience to
    // another.
    record["visibility"] = Json::array({wendl::code(profile.avatarVisibility()), wendl::code(profile.aboutVisibility()),
                                        wendl::code(profile.availabilityVisibility()),
                                        wendl::code(profile.interestsVisibility()),
                                        wendl::code(profile.photoVisibility())});
    // The checkpoint depends on `now`, so the same record encoded at two moments can give
    // different text. A missing deadline is written as null, while a missing photo or approval
    // leaves its key out.
    record["deadline"] = parts_.deadline ? parts_.deadline->checkpointAt(now) : Json(nullptr);
    if (parts_.publicPhotoApproval) {
        record["publicPhotoApproval"] = parts_.publicPhotoApproval->encode();
    }
    if (parts_.photo) {
        Json photo = Json::object();
        photo["bytes"] = wendl::base64EncodeUtf8(parts_.photo->bytes());
        photo["hash"] = wendl::json::fromString(parts_.photo->hash());
        record["photo"] = std::move(photo);
    }
    return wendl::json::writeString(record);
}

// Refuses text that belongs to another account, even if it is otherwise well formed, because the
// stored owner must equal expectedOwner.
LocalSocialProfileRecord LocalSocialProfileRecord::decode(const QString &text, const QString &expectedOwner)
{
    // Tested before parsing, so the work of the parser is bounded by the limit.
    if (text.size() > maxStoredLength) {
        invalid("Oversized local social profile");
    }
    const Json record = wendl::json::parse(text, QStringLiteral("Invalid local social profile"));
    // A missing key gives a reference to one shared null value, so the type tests below reject
    // absent keys and wrong types alike.
    const auto item = [&record](const char *key) -> const Json & {
        static const Json missing;
        const Json *found = wendl::json::field(record, key);
        return found ? *found : missing;
    };
    // The object test has to come first, since the short circuit keeps the lookups from running on
    // another kind of JSON. A version that is missing or no integer gives an empty optional, which
    // also differs from 1.
    if (!record.is_object() || wendl::json::integer(item("version")) != 1 || !item("owner").is_string() ||
        wendl::json::toQString(item("owner")) != expectedOwner || !item("token").is_string() ||
        !item("about").is_string() || !item("availability").is_number_integer() || !item("avatar").is_array() ||
        !item("visibility").is_array() || !item("interests").is_array()) {
        invalid("Invalid local social profile");
    }
    const Json &avatar = item("avatar");
    const Json &visibility = item("visibility");
    const Json &interestCodes = item("interests");
    const QString about = wendl::json::toQString(item("about"));
    // Compares each code with those before it: for 3, 1, 3 the flag is set at i = 2, j = 0.
    bool repeated = false;
    for (std::size_t i = 0; i < interestCodes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            repeated = repeated || interestCodes[i] == interestCodes[j];
        }
    }
    std::optional<QString> symbol;
    // The size test guards the access to avatar[1]. A symbol that cleaning would alter is refused,
    // not repaired; null stands for no symbol.
    bool symbolClean = avatar.size() == 2 && (avatar[1].is_null() || avatar[1].is_string());
    if (symbolClean && avatar[1].is_string()) {
        symbol = wendl::json::toQString(avatar[1]);
        symbolClean = wendl::ComposedProfileAvatar::cleanSymbol(symbol) == symbol;
    }
    // The exact sizes matter beyond validation: avatar and visibility are indexed without further
    // checks below.
    if (avatar.size() != 2 || visibility.size() != 5 || interestCodes.size() > wendl::profileInterests.size() ||
        repeated || about != wendl::sanitizeProfileAbout(about) || !symbolClean) {
        invalid("Invalid local social profile choices");
    }

    std::optional<wendl::ProfileThumbnail> photo;
    const Json &photoItem = item("photo");
    if (!photoItem.is_null()) {
        const Json *bytes = wendl::json::field(photoItem, "bytes");
        const Json *hash = wendl::json::field(photoItem, "hash");
        if (!bytes || !hash || !bytes->is_string() || !hash->is_string() ||
            wendl::json::toQString(*bytes).size() > maxPhotoText) {
            invalid("Invalid local profile photo");
        }
        const std::string &encoded = bytes->get_ref<const std::string &>();
        const std::optional<QByteArray> decoded = wendl::base64DecodeUtf8(encoded);
        // Decoding and encoding again must give the same characters, so one photo has one accepted
        // spelling. "QQ==" and "QR==" both carry the byte 0x41, but only the first is what the
        // encoder writes.
        if (!decoded || wendl::base64EncodeUtf8(*decoded) != encoded) {
            invalid("Noncanonical local profile photo");
        }
        photo.emplace(*decoded, wendl::json::toQString(*hash));
    }

    wendl::SocialProfile::Fields fields;
    fields.avatar = wendl::ComposedProfileAvatar(known(wendl::profileAvatarColors, avatar[0]), symbol);
    fields.about = about;
    fields.availability = known(wendl::profileAvailabilities, item("availability"));
    for (const Json &interest : interestCodes) {
        fields.interests.push_back(known(wendl::profileInterests, interest));
    }
    fields.avatarVisibility = known(wendl::profileVisibilities, visibility[0]);
    fields.aboutVisibility = known(wendl::profileVisibilities, visibility[1]);
    fields.availabilityVisibility = known(wendl::profileVisibilities, visibility[2]);
    fields.interestsVisibility = known(wendl::profileVisibilities, visibility[3]);
    fields.photoVisibility = known(wendl::profileVisibilities, visibility[4]);
    // Text without this key is accepted and read as visible to nobody, with the flag recording
    // that no choice was stored. A key that is present but null is still passed to known(), which
    // refuses it.
    const bool ageKnown = record.contains("ageVisibility");
    fields.ageVisibility =
        ageKnown ? known(wendl::profileVisibilities, item("ageVisibility")) : wendl::ProfileVisibility::nobody;

    Parts parts;
    parts.owner = expectedOwner;
    parts.token = wendl::json::toQString(item("token"));
    parts.profile = wendl::SocialProfile(std::move(fields));
    parts.photo = std::move(photo);
    parts.deadline = ProfileAvailabilityDeadline::restore(item("deadline"));
    parts.ageVisibilityKnown = ageKnown;
    const Json *approval = wendl::json::field(record, "publicPhotoApproval");
    parts.publicPhotoApproval =
        wendl::PublicProfilePhotoApproval::restore(approval ? std::optional<Json>(*approval) : std::nullopt);
    return LocalSocialProfileRecord(std::move(parts));
}

// An availability without a deadline counts as running. With a deadline of one hour from 10:00 it
// runs at 10:59, but not at 11:00 nor at 9:59, where remainingAt() is zero. Of the photo, only its
// presence is passed on.
wendl::SocialProfileProjection LocalSocialProfileRecord::project(bool adultPublicPhotoApproved,
                                                                 std::optional<std::int64_t> age,
                                                                 wendl::ProfileAudience audience, bool contactsOnly,
                                                                 wendl::Timestamp now, bool restricted,
                                                                 wendl::ProfileSurface surface) const
{
    const bool running = !parts_.deadline || parts_.deadline->remainingAt(now) != wendl::Micros::zero();
    return parts_.profile.project(age, audience, running, parts_.photo.has_value(), contactsOnly, restricted, surface,
                                  adultPublicPhotoApproved);
}

} // namespace wendloper

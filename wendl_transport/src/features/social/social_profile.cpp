/*
 * Cleans the owner's profile fields on construction and filters them down to what one audience may
 * see on one surface. A set of fields enters through the SocialProfile constructor, and copyWith
 * ends there too, so the readers never meet uncleaned text or repeated interests. Projecting reads
 * the stored fields without changing them. It settles the audience first, then whether the profile
 * shows at all, and only then tests each field against its own visibility.
 */
#include "features/social/social_profile.h"

#include "features/social/grapheme_clusters.h"
#include "features/social/nickname_rules.h"

#include <algorithm>

namespace wendl {
namespace {

bool isContact(ProfileAudience audience)
{
    return audience == ProfileAudience::consentedContact
           || audience == ProfileAudience::chosenVerifiedContact;
}

bool admits(ProfileVisibility visibility, ProfileAudience audience)
{
    switch (visibility) {
    case ProfileVisibility::everyone:
        return true;
    case ProfileVisibility::contacts:
        return isContact(audience);
    case ProfileVisibility::nobody:
        return false;
    }
    // Reached only by a value outside the enumeration, such as a cast integer; the field then
    // stays hidden.
    return false;
}

// Keeps the first occurrence of each interest: music, sport, music becomes music, sport. Order
// matters because profiles compare their interest lists element by element.
std::vector<ProfileInterest> withoutRepeats(const std::vector<ProfileInterest> &interests)
{
    std::vector<ProfileInterest> unique;
    for (const ProfileInterest interest : interests) {
        if (std::find(unique.begin(), unique.end(), interest) == unique.end()) {
            unique.push_back(interest);
        }
    }
    return unique;
}

} // namespace

QString sanitizeProfileAbout(QStringView text)
{
    // The byte budget applies first. The cluster cut and the trimming only shorten the text, so
    // both limits still hold at the end.
    const QString cleaned = sanitizeNickname(text, std::nullopt, maxProfileAboutBytes);
    QString about = GraphemeClusters::first(cleaned, maxProfileAboutClusters);
    // A cut after a space leaves it at the end; the result is already free of other whitespace.
    while (about.endsWith(QLatin1Char(' '))) {
        about.chop(1);
    }
    return about;
}

SocialProfile::SocialProfile(Fields fields) : fields_(std::move(fields))
{
    fields_.about = sanitizeProfileAbout(fields_.about);
    fields_.interests = withoutRepeats(fields_.interests);
}

SocialProfile SocialProfile::copyWith(const Changes &changes) const
{
    // An absent change differs from an empty one: an empty about text in the changes clears the
    // stored one.
    Fields fields = fields_;
    fields.avatar = changes.avatar.value_or(fields.avatar);
    fields.about = changes.about.value_or(fields.about);
    fields.availability = changes.availability.value_or(fields.availability);
    fields.interests = changes.interests.value_or(fields.interests);
    fields.avatarVisibility = changes.avatarVisibility.value_or(fields.avatarVisibility);
    fields.aboutVisibility = changes.aboutVisibility.value_or(fields.aboutVisibility);
    fields.availabilityVisibility =
        changes.availabilityVisibility.value_or(fields.availabilityVisibility);
    fields.interestsVisibility = changes.interestsVisibility.value_or(fields.interestsVisibility);
    fields.photoVisibility = changes.photoVisibility.value_or(fields.photoVisibility);
    fields.ageVisibility = changes.ageVisibility.value_or(fields.ageVisibility);
    return SocialProfile(std::move(fields));
}

SocialProfileProjection SocialProfile::project(std::optional<std::int64_t> ownerAge,
                                               ProfileAudience audience, bool availabilityRunning,
                                               bool photoExists, bool notDiscoverable,
                                               bool restricted, ProfileSurface surface,
                                               bool adultPublicPhotoApproved) const
{
    // Must precede the contact test below. A consented contact asking on encryptedPublicProfile
    // becomes a stranger here, so contacts-only fields stay out.
    if (surface != ProfileSurface::encryptedProfile) {
        audience = ProfileAudience::stranger;
    }
    const bool contact = isContact(audience);
    bool visible = true;
    // The restriction wins over discoverability: a consented contact is refused here even when
    // notDiscoverable alone would admit them.
    if (restricted && audience != ProfileAudience::chosenVerifiedContact) {
        visible = false;
    } else if (notDiscoverable) {
        visible = contact;
    }

    SocialProfileProjection projection;
    projection.surface = surface;
    projection.visible = visible;
    // The defaults already mean hidden, so only surface and visible are set.
    if (!visible) {
        return projection;
    }
    if (admits(fields_.avatarVisibility, audience)) {
        projection.avatar = fields_.avatar;
    }
    if (admits(fields_.aboutVisibility, audience) && surface != ProfileSurface::publicAnnouncement) {
        projection.about = fields_.about;
    }
    if (availabilityRunning && admits(fields_.availabilityVisibility, audience)) {
        projection.availability = fields_.availability;
    }
    if (admits(fields_.interestsVisibility, audience)) {
        projection.interests = fields_.interests;
    }
    // A stranger on encryptedProfile gets no photo even when its visibility is everyone, since
    // neither route applies.
    const bool privatePhoto = surface == ProfileSurface::encryptedProfile && contact;
    const bool publicPhoto = surface == ProfileSurface::encryptedPublicProfile
                             && adultPublicPhotoApproved
                             && fields_.photoVisibility == ProfileVisibility::everyone;
    projection.photo =
        photoExists && admits(fields_.photoVisibility, audience) && (privatePhoto || publicPhoto);
    // The presence test must come before the dereference. With visibility everyone and no
    // restriction, 15 is shown to nobody, 17 to contacts only and 18 to strangers too. The
    // restriction hides the age even from a chosen verified contact.
    const bool ageShown = !restricted && ownerAge && *ownerAge >= 16
                          && (*ownerAge >= 18 || contact) && admits(fields_.ageVisibility, audience);
    if (ageShown) {
        projection.age = ownerAge;
    }
    return projection;
}

} // namespace wendl

/*
 * Builds the label set from one localisation catalogue. Fixed captions are copied out while the
 * set is built, whereas the lookup functions ask the catalogue at each call and share its
 * ownership, so a copied set stays usable by itself. Field names for object names come from a
 * separate function that does not use the catalogue.
 */
#include "view/widgets/social/social_profile_labels.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

using wendl::ProfileAvailability;
using wendl::ProfileAvatarColor;
using wendl::ProfileInterest;
using wendl::ProfileVisibility;
using wendl::SocialProfileField;

SocialProfileLabels socialProfileLabels(std::shared_ptr<const AppLocalizations> texts)
{
    SocialProfileLabels labels;
    // The catalogue is dereferenced from here on without a check, so the caller must pass a
    // non-null pointer.
    labels.optionalCaption = texts->profileOptional();
    labels.save = texts->socialProfileSave();
    labels.saving = texts->socialProfileSaving();
    labels.preview = texts->socialProfilePreview();
    labels.notSpecified = texts->profileUnspecified();
    // The pointer is captured by value, which gives the function its own share of the catalogue.
    // The return type is deduced, so a new case must return the same type as the others.
    labels.field = [texts](SocialProfileField field) {
        switch (field) {
        case SocialProfileField::avatar:
            return texts->socialProfileAvatar();
        case SocialProfileField::photo:
            return texts->socialProfilePhoto();
        case SocialProfileField::about:
            return texts->socialProfileAbout();
        case SocialProfileField::availability:
            return texts->socialProfileAvailability();
        case SocialProfileField::interests:
            return texts->socialProfileInterests();
        // The last enumerator leaves the switch for the return below, so every path yields a text.
        // With no default label, compilers that warn about unhandled enumerators can point out a
        // new one.
        case SocialProfileField::age:
            break;
        }
        // Age takes its caption from the entry for sorting by age, so rewording that entry also
        // changes this label.
        return texts->sort_by_age();
    };
    labels.visibility = [texts](ProfileVisibility visibility) {
        switch (visibility) {
        case ProfileVisibility::nobody:
            return texts->socialProfileNobody();
        case ProfileVisibility::contacts:
            return texts->socialProfileContacts();
        case ProfileVisibility::everyone:
            break;
        }
        return texts->socialProfileEveryone();
    };
    labels.availability = [texts](ProfileAvailability availability) {
        switch (availability) {
        case ProfileAvailability::none:
            // The same text as notSpecified. The profile display does not ask for it, because it
            // skips the none value and leaves its text empty.
            return texts->profileUnspecified();
        case ProfileAvailability::available:
            return texts->socialProfileAvailable();
        case ProfileAvailability::busy:
            return texts->socialProfileBusy();
        case ProfileAvailability::doNotDisturb:
            break;
        }
        return texts->socialProfileDoNotDisturb();
    };
    // Looks up one interest at a time; the profile display calls it in input order, so the shown
    // order is that of the input.
    labels.interest = [texts](ProfileInterest interest) {
        switch (interest) {
        case ProfileInterest::conversation:
            return texts->socialProfileInterestConversation();
        case ProfileInterest::music:
            return texts->socialProfileInterestMusic();
        case ProfileInterest::sport:
            return texts->socialProfileInterestSport();
        case ProfileInterest::hiking:
            return texts->socialProfileInterestHiking();
        case ProfileInterest::carpooling:
            return texts->socialProfileInterestCarpooling();
        case ProfileInterest::games:
            return texts->socialProfileInterestGames();
        case ProfileInterest::cooking:
            return texts->socialProfileInterestCooking();
        case ProfileInterest::photography:
            return texts->socialProfileInterestPhotography();
        case ProfileInterest::studies:
            return texts->socialProfileInterestStudies();
        case ProfileInterest::travel:
            return texts->socialProfileInterestTravel();
        case ProfileInterest::volunteering:
            break;
        }
        return texts->socialProfileInterestVolunteering();
    };
    labels.colour = [texts](ProfileAvatarColor colour) {
        switch (colour) {
        case ProfileAvatarColor::blue:
            return texts->socialProfileColorBlue();
        case ProfileAvatarColor::teal:
            return texts->socialProfileColorTeal();
        case ProfileAvatarColor::green:
            return texts->socialProfileColorGreen();
        case ProfileAvatarColor::violet:
            return texts->socialProfileColorViolet();
        case ProfileAvatarColor::grey:
            break;
        }
        return texts->socialProfileColorGrey();
    };
    // The variant is given qlonglong explicitly because std::int64_t may be a different type, such
    // as long, on some platforms; this way it holds the same type everywhere.
    labels.age = [texts](std::int64_t age) { return texts->peerAge(QVariant::fromValue<qlonglong>(age)); };
    return labels;
}

// These names do not change with the language: photo gives "photo" in every locale, while
// labels.field gives the translated caption. Changing one changes the object names built from it.
QString socialProfileFieldName(SocialProfileField field)
{
    switch (field) {
    case SocialProfileField::avatar:
        return QStringLiteral("avatar");
    case SocialProfileField::photo:
        return QStringLiteral("photo");
    case SocialProfileField::about:
        return QStringLiteral("about");
    case SocialProfileField::availability:
        return QStringLiteral("availability");
    case SocialProfileField::interests:
        return QStringLiteral("interests");
    case SocialProfileField::age:
        break;
    }
    return QStringLiteral("age");
}

} // namespace wendloper

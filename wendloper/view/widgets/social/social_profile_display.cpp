/*
 * Reduces a projected profile to the texts and flags the view draws, then flattens them into a map
 * for QML. No state is kept between calls, so a changed input needs a new decision.
 */
#include "view/widgets/social/social_profile_display.h"

#include "features/social/social_profile.h"

namespace wendloper {

SocialProfileDisplayLook decideSocialProfileDisplay(const SocialProfileDisplayInput &input,
                                                    const SocialProfileLabels &labels)
{
    SocialProfileDisplayLook look;
    look.name = input.name;
    // Only the name and the notice leave this branch; details present in the input are dropped.
    if (!input.visible) {
        look.emptyNotice = true;
        return look;
    }
    look.visible = true;
    look.avatarHidden = !input.avatar.has_value();
    look.avatar = input.avatar.value_or(wendl::ComposedProfileAvatar::defaultAvatar());
    if (input.age) {
        look.ageText = labels.age(*input.age);
    }
    // Cleaned before the notice is decided, so an about text that cleans to nothing counts as
    // absent.
    look.about = wendl::sanitizeProfileAbout(input.about);
    if (input.availability != wendl::ProfileAvailability::none) {
        look.availabilityText = labels.availability(input.availability);
    }
    for (wendl::ProfileInterest interest : input.interests) {
        look.interests.append(labels.interest(interest));
    }
    // A photo that is not offered is ignored even if its bytes are present. Loading shows only
    // together with the button, so it ends once the photo has arrived.
    if (input.photoOffered) {
        look.photoShown = input.photo.has_value();
        look.showPhotoButton = !look.photoShown;
        look.photoLoading = look.showPhotoButton && input.photoLoading;
    }
    // An avatar alone does not count as a detail, while an offered photo does, even before it is
    // loaded.
    look.emptyNotice = !input.age && look.about.isEmpty() && input.availability == wendl::ProfileAvailability::none &&
                       input.interests.empty() && !input.photoOffered;
    return look;
}

QVariantMap SocialProfileDisplayLook::toVariant() const
{
    return {
        {QStringLiteral("visible"), visible},
        {QStringLiteral("avatarColor"), wendl::code(avatar.color())},
        {QStringLiteral("avatarSymbol"), avatar.symbol().value_or(QString())},
        {QStringLiteral("avatarHidden"), avatarHidden},
        {QStringLiteral("name"), name},
        {QStringLiteral("ageText"), ageText},
        {QStringLiteral("about"), about},
        {QStringLiteral("availabilityText"), availabilityText},
        {QStringLiteral("interests"), interests},
        {QStringLiteral("showPhotoButton"), showPhotoButton},
        {QStringLiteral("photoLoading"), photoLoading},
        {QStringLiteral("photoShown"), photoShown},
        {QStringLiteral("emptyNotice"), emptyNotice},
    };
}

} // namespace wendloper

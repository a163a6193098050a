/*
 * Computes how a draft profile looks to a chosen audience. projection() combines the draft, the
 * login's state, the clock and the public photo approval; display() and photoBytes() go through it
 * and add whether the photo was asked for. Nothing is cached, so changed(), emitted by the
 * setters, the local profile service or the expiry timer, is what makes a reader ask again.
 */
#include "view/pages/profile/social_profile_preview_model.h"

#include "view/widgets/social/social_profile_display.h"

#include "l10n/generated/app_localizations.h"
#include "service/account/login_controller.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/social/social_profile_feature.h"

#include <chrono>

namespace wendloper {

SocialProfilePreviewModel::SocialProfilePreviewModel(Inputs inputs, QObject *parent)
    : QObject(parent), inputs_(std::move(inputs)), public_(inputs_.runtime->publicPhotos())
{
    // The scope in force at construction is kept, so that a later change of it ends the approval.
    // Without public photos it stays null, which also means not approved.
    if (public_) {
        publicScope_ = public_->approval().choiceScope();
    }
    expiry_.setSingleShot(true);
    connect(&expiry_, &QTimer::timeout, this, &SocialProfilePreviewModel::changed);
    connect(&inputs_.runtime->local(), &SocialProfileService::changed, this, &SocialProfilePreviewModel::changed);
    if (inputs_.deadline) {
        const wendl::Micros remaining = inputs_.deadline->remainingAt(inputs_.clock());
        if (remaining > wendl::Micros(0)) {
            // The cast drops the fraction of a millisecond, so one is added to reach past the
            // deadline: 2,500,700 microseconds give 2,501 ms, not 2,500.
            expiry_.start(std::chrono::duration_cast<std::chrono::milliseconds>(remaining) +
                          std::chrono::milliseconds(1));
        }
    }
}

QString SocialProfilePreviewModel::title() const
{
    return inputs_.texts->socialProfilePreview();
}

bool SocialProfilePreviewModel::adultPublicPhotoApproved() const
{
    // Needs the same runtime object and the same scope as at construction, compared by pointer, so
    // a replacement fails even if it is eligible itself.
    return inputs_.publicChoiceCurrent && public_ && inputs_.runtime->publicPhotos() == public_ && public_->current() &&
           publicScope_ && publicScope_ == public_->approval().choiceScope() && public_->approval().eligible();
}

wendl::SocialProfileProjection SocialProfilePreviewModel::projection() const
{
    const bool restricted = inputs_.login.restrictedContacts();
    const wendl::ProfileAudience audience =
        everyone_ ? wendl::ProfileAudience::stranger
                  : (restricted ? wendl::ProfileAudience::chosenVerifiedContact : wendl::ProfileAudience::consentedContact);
    const wendl::ProfileSurface surface =
        everyone_ ? wendl::ProfileSurface::encryptedPublicProfile : wendl::ProfileSurface::encryptedProfile;
    // Without a deadline this is always true; with one, it turns false once zero time remains.
    const bool running = !inputs_.deadline || inputs_.deadline->remainingAt(inputs_.clock()) != wendl::Micros(0);
    return inputs_.draft.project(inputs_.runtime->profileAge(), audience, running, inputs_.photo.has_value(),
                                 !inputs_.login.discoverable(), restricted, surface, adultPublicPhotoApproved());
}

QVariantMap SocialProfilePreviewModel::display() const
{
    const wendl::SocialProfileProjection shown = projection();
    SocialProfileDisplayInput input;
    input.name = inputs_.login.username();
    input.avatar = shown.avatar;
    input.about = shown.about;
    input.availability = shown.availability;
    input.interests = shown.interests;
    input.age = shown.age;
    input.photoOffered = shown.photo;
    input.visible = shown.visible && inputs_.runtime->current();
    // A photo can be offered without its bytes: photoOffered follows the projection alone, the
    // bytes also need showPhoto().
    if (photoShown_ && shown.photo && inputs_.photo) {
        input.photo = inputs_.photo->bytes();
    }
    return decideSocialProfileDisplay(input, socialProfileLabels(inputs_.texts)).toVariant();
}

QByteArray SocialProfilePreviewModel::photoBytes() const
{
    return photoShown_ && inputs_.photo && projection().photo ? inputs_.photo->bytes() : QByteArray();
}

void SocialProfilePreviewModel::setEveryone(bool everyone)
{
    everyone_ = everyone;
    // A photo opened for one audience is closed again, so each switch needs a new showPhoto().
    photoShown_ = false;
    Q_EMIT changed();
}

void SocialProfilePreviewModel::showPhoto()
{
    photoShown_ = true;
    Q_EMIT changed();
}

} // namespace wendloper

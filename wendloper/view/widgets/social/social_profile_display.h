#pragma once

// What the profile display view shows of a projected profile, decided in C++; the QML lays the
// decision out.

#include "view/widgets/social/social_profile_labels.h"

#include "features/social/composed_profile_avatar.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace wendloper {

struct SocialProfileDisplayInput {
    QString name;
    QString about;
    std::optional<std::int64_t> age;
    // None: the avatar is hidden.
    std::optional<wendl::ComposedProfileAvatar> avatar;
    wendl::ProfileAvailability availability = wendl::ProfileAvailability::none;
    std::vector<wendl::ProfileInterest> interests;
    bool photoOffered = false;
    bool visible = false;
    bool photoLoading = false;
    std::optional<QByteArray> photo;
};

struct SocialProfileDisplayLook {
    bool visible = false;
    // The avatar drawn: its colour and symbol, or the person outline when hidden.
    wendl::ComposedProfileAvatar avatar;
    bool avatarHidden = false;
    QString name;
    QString ageText;
    QString about;
    QString availabilityText;
    QStringList interests;
    // The outlined "Show photo" button (inert with a progress indicator while loading).
    bool showPhotoButton = false;
    bool photoLoading = false;
    bool photoShown = false;
    // "No other details shared."
    bool emptyNotice = false;

    // The look as QML reads it.
    QVariantMap toVariant() const;
};

SocialProfileDisplayLook decideSocialProfileDisplay(const SocialProfileDisplayInput &input,
                                                    const SocialProfileLabels &labels);

} // namespace wendloper

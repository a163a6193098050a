#pragma once

// The per-locale texts every social profile screen uses for fields, visibilities, availabilities,
// interests, colours and ages.

#include "features/social/social_profile_types.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;

struct SocialProfileLabels {
    QString optionalCaption;
    QString save;
    QString saving;
    QString preview;
    QString notSpecified;
    std::function<QString(wendl::SocialProfileField)> field;
    std::function<QString(wendl::ProfileVisibility)> visibility;
    std::function<QString(wendl::ProfileAvailability)> availability;
    std::function<QString(wendl::ProfileInterest)> interest;
    std::function<QString(wendl::ProfileAvatarColor)> colour;
    std::function<QString(std::int64_t)> age;
};

// The labels of the catalogue; they keep it alive.
SocialProfileLabels socialProfileLabels(std::shared_ptr<const AppLocalizations> localizations);

// The wire-independent name of a field ("avatar", "photo", ...), as object names use it.
QString socialProfileFieldName(wendl::SocialProfileField field);

} // namespace wendloper

#pragma once

#include "features/social/social_profile_announcement.h"

#include <QString>

#include <optional>

namespace wendloper {

enum class Gender { male, female, other, unspecified };

inline QString genderName(Gender gender)
{
    switch (gender) {
    case Gender::male: return QStringLiteral("male");
    case Gender::female: return QStringLiteral("female");
    case Gender::other: return QStringLiteral("other");
    case Gender::unspecified: break;
    }
    return QStringLiteral("unspecified");
}

// The last known profile of a peer device, and how the device list reaches it.
struct Device {
    QString id;
    QString username;
    int age = 0;
    Gender gender = Gender::unspecified;
    // The endpoint id ("mesh:", "join:", "lan:", "radio:").
    QString key{};
    QString serviceId{};
    bool isConnected = false;
    std::optional<wendl::SocialProfileAnnouncement> socialProfile{};
    bool supportsSocialProfile = false;
};

} // namespace wendloper

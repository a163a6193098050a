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

// The gender whose name is `name`; `unspecified` for any other text.
inline Gender genderFromName(const QString &name)
{
    for (Gender gender : {Gender::male, Gender::female, Gender::other}) {
        if (name == genderName(gender)) {
            return gender;
        }
    }
    return Gender::unspecified;
}

// A peer's status; `all` serves only as the status filter. The order fixes the status dot's colour.
enum class DeviceStatus { all, online, nearby, offline };
// The contact list's type filter.
enum class DeviceType { all, trusted, blacklisted };
// The contact list's sort order.
enum class SortCriteria { none, ageAsc, ageDesc, nameAsc, nameDesc };

// "DeviceStatus.online" and the like.
QString toString(DeviceStatus status);
QString toString(DeviceType type);
QString toString(SortCriteria criteria);

// One peer as the contact lists show it: discovered nearby, a partner of stored conversations, or
// both.
struct Device {
    // The service of peers found by the transport service.
    static constexpr const char *kMeshServiceId = "wendl.mesh.v1";

    QString id;
    QString username;
    int age = 0;
    Gender gender = Gender::unspecified;
    // The endpoint through which the peer can be asked ("mesh:", "join:", "lan:", "radio:"), or
    // empty for a partner not seen.
    QString endpointId{};
    QString serviceId{};
    bool isConnected = false;
    std::optional<wendl::SocialProfileAnnouncement> socialProfile{};
    bool supportsSocialProfile = false;

    // A device without a social profile.
    static Device fromNearby(int age, QString endpointId, Gender gender, QString id, bool isConnected,
                             QString serviceId, QString username);
    // A copy in which only the id and the connection flag may change.
    Device copyWith(std::optional<QString> id = std::nullopt, std::optional<bool> isConnected = std::nullopt) const;
};

} // namespace wendloper

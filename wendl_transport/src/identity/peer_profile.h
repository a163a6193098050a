#pragma once

#include "core/json.h"
#include "features/social/social_profile_announcement.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendl {

// The profile a device announces about itself and keeps about others. An immutable value; its
// JSON map is the wire and storage form.
struct PeerProfile {
    static constexpr qsizetype maxIdLength = 128;
    static constexpr qsizetype maxNameLength = 80;
    static constexpr qsizetype recognitionTagLength = 24;
    static constexpr qsizetype maxRecognitionTags = 256;
    // Ages are published only from this age on.
    static constexpr std::int64_t minPublishedAge = 18;

    QString id;
    QString name;
    std::int64_t age = 0;
    // Whether the age is known and may be published; never taken from the wire.
    bool hasAge = false;
    QString gender = QStringLiteral("unspecified");
    // The "signing" and "recipient" keys of the identity, as they came.
    std::optional<Json> identity;
    QStringList recognition;
    // When false the publisher has anonymised name, age, gender and social profile.
    bool visible = true;
    std::optional<SocialProfileAnnouncement> socialProfile;
    bool supportsSocialProfile = false;

    // FormatError "Invalid peer profile" for a bad id or name, "Invalid peer profile identity" /
    // "Invalid peer profile recognition" for an identity that is not a map or recognition that is
    // not a list. Everything else falls back to its default.
    static PeerProfile fromJson(const Json &map);
    Json toJson() const;

    friend bool operator==(const PeerProfile &, const PeerProfile &) = default;
};

} // namespace wendl

#pragma once

#include "core/json.h"
#include "features/social/social_profile_wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <optional>

namespace wendl {

enum class SocialProfileMethod : int { query = 0, reply = 1 };

class ReceivedSocialProfileControl;

// A profile query or reply, sent as an application packet (frame type 6) whose map is
// {"type": "profile" | "profilePublic", "payload": [1, method code, token, profile list or none]}.
class SocialProfileControl {
public:
    static constexpr std::int64_t version = 1;
    static constexpr qsizetype maxFrameBytes = 6144;
    static constexpr std::size_t minPayloadItems = 4;
    static constexpr std::size_t maxPayloadItems = 256;

    // A fresh token: 18 bytes of the secure random source in URL-safe base64 without padding
    // (24 characters). The one routine for random ids and tokens.
    static QString newToken();

    // ArgumentError "A profile pull requires an encrypted surface" for publicAnnouncement,
    // FormatError "Invalid inventory ID" for a token that is not 24 URL-safe characters.
    static SocialProfileControl query(QString token, ProfileSurface surface);
    // A reply for the projection's surface carrying its encoded list (none when it shares
    // nothing). Errors as for `query`, and those of SocialProfileWire::encode.
    static SocialProfileControl reply(QString token, const SocialProfileProjection &projection,
                                      std::optional<std::chrono::microseconds> remaining);

    SocialProfileMethod method() const { return method_; }
    const QString &id() const { return token_; }
    ProfileSurface surface() const { return surface_; }
    const std::optional<Json> &profile() const { return profile_; }

    Json toPayload() const;
    // FormatError "Oversized profile control" when the frame would pass 6144 bytes.
    QByteArray encode() const;

    // The control in a payload list, or none when it is not one. ArgumentError "A profile pull
    // requires an encrypted surface" for publicAnnouncement. A reply whose profile is malformed
    // is kept without a profile.
    static std::optional<ReceivedSocialProfileControl>
    readPayload(const Json &payload, ProfileSurface surface, bool publicPhotoHints = false);

    // A public control (encryptedPublicProfile) from frame bytes; none for another frame type or
    // packet type. The frame parser's and map decoder's errors pass through; FormatError
    // "Oversized profile control" for an application frame above 6144 bytes.
    static std::optional<ReceivedSocialProfileControl> decode(QByteArrayView bytes,
                                                              bool publicPhotoHints);

private:
    SocialProfileControl(SocialProfileMethod method, QString token, ProfileSurface surface,
                         std::optional<Json> profile);

    SocialProfileMethod method_;
    QString token_;
    ProfileSurface surface_;
    std::optional<Json> profile_;
};

// A parsed incoming control.
class ReceivedSocialProfileControl {
public:
    ReceivedSocialProfileControl(SocialProfileMethod method, QString token, ProfileSurface surface,
                                 std::optional<ReceivedSocialProfile> profile)
        : method_(method), token_(std::move(token)), surface_(surface), profile_(std::move(profile))
    {
    }

    SocialProfileMethod method() const { return method_; }
    const QString &id() const { return token_; }
    ProfileSurface surface() const { return surface_; }
    const std::optional<ReceivedSocialProfile> &profile() const { return profile_; }

    friend bool operator==(const ReceivedSocialProfileControl &,
                           const ReceivedSocialProfileControl &) = default;

private:
    SocialProfileMethod method_;
    QString token_;
    ProfileSurface surface_;
    std::optional<ReceivedSocialProfile> profile_;
};

} // namespace wendl

#pragma once

#include "core/json.h"
#include "features/social/profile_photo_control.h"

#include <QByteArray>

#include <optional>

namespace wendl {

class ReceivedPublicProfilePhotoControl;

// A profile photo control sent to a stranger over a mesh direct route: the application frame
// {"type": "profilePublic", "payload": [1, 2, id, inner payload]}. The 2 sets it apart from the
// public profile control, which carries its method (0 or 1) there.
class PublicProfilePhotoControl {
public:
    static constexpr int version = 1;
    static constexpr int marker = 2;
    static constexpr qsizetype maxFrameBytes = 65'536;
    static constexpr qsizetype maxPayloadItems = 256;

    explicit PublicProfilePhotoControl(ProfilePhotoControl inner) : inner_(std::move(inner)) {}

    const QString &id() const { return inner_.id(); }
    const ProfilePhotoControl &inner() const { return inner_; }

    // FormatError "Oversized public profile photo control" past 65,536 bytes.
    QByteArray encode() const;
    Json toPayload() const;

    // None for another frame type or "type"; FormatError "Oversized public profile photo control"
    // past 65,536 bytes; the codec's errors for a malformed frame.
    static std::optional<ReceivedPublicProfilePhotoControl> decode(QByteArrayView bytes);
    // None unless the value is a public photo control list whose inner control reads.
    static std::optional<ReceivedPublicProfilePhotoControl> readPayload(const Json &value);

private:
    ProfilePhotoControl inner_;
};

class ReceivedPublicProfilePhotoControl {
public:
    explicit ReceivedPublicProfilePhotoControl(ReceivedProfilePhotoControl inner) : inner_(std::move(inner)) {}

    const QString &id() const { return inner_.id(); }
    const ReceivedProfilePhotoControl &inner() const { return inner_; }

private:
    ReceivedProfilePhotoControl inner_;
};

} // namespace wendl

#pragma once

#include "service/social/profile_availability_deadline.h"

#include "features/social/profile_thumbnail.h"
#include "features/social/public_profile_photo_approval.h"
#include "features/social/social_profile.h"

#include <QString>

#include <optional>

namespace wendloper {

// The account a social profile belongs to: its mesh identity id, 64 lowercase hexadecimal
// characters (not the 12-character login device id).
class SocialProfileOwner {
public:
    // None for anything but 64 lowercase hexadecimal characters.
    static std::optional<SocialProfileOwner> from(const QString &id);

    const QString &id() const { return id_; }

    friend bool operator==(const SocialProfileOwner &, const SocialProfileOwner &) = default;

private:
    explicit SocialProfileOwner(QString id) : id_(std::move(id)) {}
    QString id_;
};

// The stored own social profile of one account, under "social_profile_v1:<owner>", id "local".
class LocalSocialProfileRecord {
public:
    // "The 349528 base64 characters of the largest photo plus 65536."
    static constexpr qsizetype maxStoredLength = 415'064;
    static constexpr qsizetype maxPhotoText = 349'528;

    struct Parts {
        QString owner;
        QString token;
        wendl::SocialProfile profile{};
        std::optional<wendl::ProfileThumbnail> photo{};
        std::optional<ProfileAvailabilityDeadline> deadline{};
        bool ageVisibilityKnown = true;
        std::optional<wendl::PublicProfilePhotoApproval> publicPhotoApproval{};
    };

    // FormatError "Invalid social profile owner" or "Invalid inventory ID".
    explicit LocalSocialProfileRecord(Parts parts);

    const SocialProfileOwner &owner() const { return owner_; }
    const QString &token() const { return parts_.token; }
    const wendl::SocialProfile &profile() const { return parts_.profile; }
    const std::optional<wendl::ProfileThumbnail> &photo() const { return parts_.photo; }
    const std::optional<ProfileAvailabilityDeadline> &deadline() const { return parts_.deadline; }
    bool ageVisibilityKnown() const { return parts_.ageVisibilityKnown; }
    const std::optional<wendl::PublicProfilePhotoApproval> &publicPhotoApproval() const
    {
        return parts_.publicPhotoApproval;
    }
    const Parts &parts() const { return parts_; }

    // The stored JSON text, keys in their fixed order, the deadline as a checkpoint at `now`.
    QString encode(wendl::Timestamp now) const;
    // FormatError "Oversized local social profile", "Invalid local social profile", "Invalid
    // local social profile choices", "Invalid local profile photo", "Noncanonical local profile
    // photo", "Unknown local social profile choice", and those of the thumbnail, the deadline and
    // the approval.
    static LocalSocialProfileRecord decode(const QString &text, const QString &expectedOwner);

    wendl::SocialProfileProjection project(bool adultPublicPhotoApproved, std::optional<std::int64_t> age,
                                           wendl::ProfileAudience audience, bool contactsOnly, wendl::Timestamp now,
                                           bool restricted, wendl::ProfileSurface surface) const;

    friend bool operator==(const LocalSocialProfileRecord &left, const LocalSocialProfileRecord &right)
    {
        return left.owner_ == right.owner_ && left.parts_.token == right.parts_.token &&
               left.parts_.profile == right.parts_.profile && left.parts_.photo == right.parts_.photo &&
               left.parts_.deadline == right.parts_.deadline &&
               left.parts_.ageVisibilityKnown == right.parts_.ageVisibilityKnown &&
               left.parts_.publicPhotoApproval == right.parts_.publicPhotoApproval;
    }

private:
    SocialProfileOwner owner_;
    Parts parts_;
};

} // namespace wendloper

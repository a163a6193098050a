#pragma once

#include "service/social/profile_availability_deadline.h"
#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_action.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include "features/social/profile_thumbnail.h"
#include "features/social/social_profile.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class SocialProfileRuntime;
struct SocialProfileSource;

// The owner of the choice to show the profile photo to everyone; changed() tells every change.
class PublicProfilePhotoOwner : public QObject {
    Q_OBJECT

public:
    ~PublicProfilePhotoOwner() override = default;

    // The stored choice is loaded and the account is current.
    virtual bool known() const = 0;
    // The "Everyone" photo may be served.
    virtual bool approved() const = 0;
    // An adult with unrestricted contacts and a settled age decision; false on any error.
    virtual bool adultChoicePermitted() const = 0;
    // The last read, save or withdrawal failed.
    virtual bool hasFailure() const = 0;

    // Withdraws the "Everyone" approval; FeatureAdmissionCancelled when the account changed.
    virtual QCoro::Task<> withdraw() = 0;
    // Saves the profile with photo visibility "Everyone" under `action`.
    virtual QCoro::Task<> approve(SocialProfileActionPtr action) = 0;
    // The user may choose "Everyone" for the photo now.
    virtual bool eligible() const = 0;
    // Replaced whenever a policy input changes; none once the account lapsed.
    virtual std::shared_ptr<const void> choiceScope() const = 0;
    // A profile edit saved on `revision`; `publicChoice` only while the caller's choice scope is
    // current.
    virtual QCoro::Task<> saveProfile(SocialProfileActionPtr action, std::optional<ProfileAvailabilityDeadline> deadline,
                                      std::shared_ptr<const void> revision,
                                      std::optional<wendl::ProfileThumbnail> photo, bool publicChoice,
                                      wendl::SocialProfile profile) = 0;
    // Whether the save issued for `action` produced `revision`.
    virtual bool profileSaveWasAdmittedTo(const SocialProfileActionPtr &action,
                                          const std::shared_ptr<const void> &revision) const = 0;

Q_SIGNALS:
    void changed();
};

// Present while the public-photo feature is installed (not on the desktop).
class PublicProfilePhotoRuntime {
public:
    virtual ~PublicProfilePhotoRuntime() = default;
    virtual bool current() const = 0;
    // The owner's readiness, started once and shared.
    virtual QCoro::Task<> ready() = 0;
    virtual PublicProfilePhotoOwner &approval() = 0;
    // Whether the local user may take part in public photos at all, either way.
    virtual bool viewerPermitted() const = 0;
    // Replaced on every change a public photo link depends on; none while not current.
    virtual std::shared_ptr<const void> scope() const = 0;
    // The public profile for strangers on the encrypted public surface.
    virtual std::optional<SocialProfileSource> publication(std::function<bool()> valid) = 0;
    // The own photo for a public photo link.
    virtual ProfilePhotoSourcePtr sourceFor(const ProfilePhotoLink &link) = 0;
    // The social profile runtime it was built over.
    virtual const SocialProfileRuntime *socialRuntime() const = 0;
    // Closes it; the social profile runtime calls it first when it closes.
    virtual QCoro::Task<> onClose() = 0;
};

} // namespace wendloper

#pragma once

// The choice to show the profile photo to everyone, for one account: the policy that says whether
// a stored approval holds now, and the owner every save that may make the photo public passes
// through. A withdrawal writes its intent record first, so that an interrupted one is finished at
// the next load.

#include "service/social/public_profile_photo_runtime.h"
#include "service/social/social_profile_service.h"

#include "core/async.h"
#include "features/social/public_profile_photo_approval.h"

#include <QPropertyNotifier>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AgeGateService;
class AppServices;
class ContactAccessService;
class SociableModeStore;

// Settled decision, age at least 18 by the gate and by the stored date today; false on any error.
bool adultByAgeGate(const AgeGateService &gate);

// Whether `record`'s approval is valid now: contacts unrestricted, a settled adult decision on the
// approval's day and today, the record's owner's sociable mode on under the approval's choice
// token, photo visibility everyone, and an approval day not after today. False on any error.
bool publicProfilePhotoApproved(const AgeGateService &gate, bool restricted, const LocalSocialProfileRecord &record,
                                SociableModeStore &mode);

class PublicPhotoApprovalOwner final : public PublicProfilePhotoOwner,
                                       public std::enable_shared_from_this<PublicPhotoApprovalOwner> {
    Q_OBJECT

public:
    using Scope = std::shared_ptr<const void>;
    using Test = std::function<bool()>;
    using ErrorReporter = std::function<void(std::exception_ptr error)>;

    static inline const QString namespacePrefix = QStringLiteral("public_profile_photo_v1:");
    static inline const QString intentId = QStringLiteral("withdrawal");
    static constexpr qsizetype maxIntentLength = 65536;

    struct Collaborators {
        SocialProfileService &profile;
        SociableModeStore &mode;
        AgeGateService &gate;
        ContactAccessService &contacts;
        // The runtime's `current`.
        Test current;
        ErrorReporter report;
        AppServices &services;
    };

    // ArgumentError "Public photo requires the original account graph" unless the profile service
    // and the sociable mode belong to `services`, one account and one database.
    explicit PublicPhotoApprovalOwner(Collaborators collaborators);
    ~PublicPhotoApprovalOwner() override;

    void onInit();
    // The same result on every call: retires, waits for every running operation.
    QCoro::Task<> onClose();

    // The shared load; a failed one is forgotten. FeatureAdmissionCancelled once the account lapsed;
    // FormatError "Unavailable public photo withdrawal" for a stored intent not of this owner.
    QCoro::Task<> ready();

    bool known() const override;
    bool approved() const override;
    bool adultChoicePermitted() const override;
    bool hasFailure() const override { return failure_ != nullptr; }
    std::exception_ptr failure() const { return failure_; }
    bool eligible() const override;
    // Replaced whenever a policy input changes; none once the account lapsed.
    Scope choiceScope() const override;
    QString withdrawalNamespace() const { return namespacePrefix + accountId_; }

    QCoro::Task<> withdraw() override;
    QCoro::Task<> approve(SocialProfileActionPtr action) override;
    // A profile edit; `publicChoice` only while the caller's "Everyone" choice scope is current.
    QCoro::Task<> saveProfile(SocialProfileActionPtr action, std::optional<ProfileAvailabilityDeadline> deadline,
                              SocialProfileService::Epoch revision, std::optional<wendl::ProfileThumbnail> photo,
                              bool publicChoice, wendl::SocialProfile profile) override;
    // Whether the save issued for `action` produced `revision`.
    bool profileSaveWasAdmittedTo(const SocialProfileActionPtr &action,
                                  const SocialProfileService::Epoch &revision) const override;

    // The public profile for strangers; its test ends for good at the first change that may
    // invalidate it.
    std::optional<SocialProfileSource> publication(Test valid) const;
    // The own photo for a public photo link while approved.
    ProfilePhotoSourcePtr photoPublication(Test valid) const;

    // The stored intent text: {"version":1,"owner":"<account id>"}.
    QString intentValue() const;

private:
    struct Remembered {
        std::weak_ptr<SocialProfileAction> user;
        SocialProfileActionPtr internal;
    };

    bool accountCheck() const;
    void retire() const;
    bool restricted() const;
    void notify() { Q_EMIT changed(); }
    static Scope newScope() { return std::make_shared<const int>(0); }
    void track(const wendl::Future<void> &operation);
    Test accountTest() const;

    QCoro::Task<> runLoad();
    void readIntent(const std::optional<QString> &text) const;
    bool validSavedApproval() const;
    QCoro::Task<> saveIntent(bool withdrawn, Test test);
    QCoro::Task<> runWithdraw();
    bool nothingToWithdraw() const;
    QCoro::Task<> save(SocialProfileActionPtr action, std::optional<ProfileAvailabilityDeadline> deadline,
                       SocialProfileService::Epoch revision, std::optional<wendl::ProfileThumbnail> photo,
                       bool publicChoice, wendl::SocialProfile profile, bool emptyPhotoAllowed,
                       std::optional<wendl::PublicProfilePhotoApproval> retainedApproval);
    QCoro::Task<> runSave(SocialProfileActionPtr internal, std::optional<ProfileAvailabilityDeadline> deadline,
                          std::optional<wendl::ProfileThumbnail> photo, wendl::SocialProfile profile, bool isPublic,
                          bool withdrawing, std::optional<QString> choiceToken,
                          std::optional<wendl::PublicProfilePhotoApproval> retainedApproval);
    void profileChanged();
    void modeChanged();
    void policyChanged();
    void startWithdrawal();
    QCoro::Task<> runClose();

    SocialProfileService &profile_;
    SociableModeStore &mode_;
    AgeGateService &gate_;
    ContactAccessService &contacts_;
    Test current_;
    ErrorReporter report_;
    AppServices &services_;
    FeatureStore &store_;
    const QString accountId_;

    bool loaded_ = false;
    mutable bool retired_ = false;
    bool closed_ = false;
    bool intentKnown_ = false;
    bool intentRecorded_ = false;
    bool withdrawalPending_ = false;
    std::exception_ptr failure_;
    mutable std::optional<QString> approvedToken_;
    mutable Scope choiceScope_ = newScope();
    mutable Scope operationScope_ = newScope();

    std::optional<wendl::Future<void>> load_;
    std::optional<wendl::Future<void>> save_;
    std::optional<wendl::Future<void>> withdrawal_;
    std::optional<wendl::Future<void>> closing_;
    std::vector<wendl::Future<void>> pending_;
    std::map<const SocialProfileAction *, Remembered> actions_;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> listeners_;
};

} // namespace wendloper

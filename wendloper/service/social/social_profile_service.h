#pragma once

#include "service/core/app_lifecycle.h"
#include "service/social/local_social_profile_record.h"
#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_action.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "features/sociable/wave_policy.h"

#include "media/attachment_file.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <map>

namespace wendloper {

class FeatureStore;
class MediaOptimizationService;

// One publication of the own profile: what one audience sees on one surface, whether it may still
// be sent, and the time left of a time-limited availability it shows.
struct SocialProfileSource {
    wendl::SocialProfileProjection projection;
    std::function<bool()> allowed;
    std::optional<wendl::Micros> remainingAvailability;
};

// The signed-in account's own social profile: loaded once, saved in versions that each start a
// new publication epoch, and handed out as publications that stop once their epoch has passed.
class SocialProfileService : public AppComponent {
    Q_OBJECT

public:
    using Epoch = std::shared_ptr<const void>;
    using Test = std::function<bool()>;

    static inline const QString namespacePrefix = QStringLiteral("social_profile_v1:");
    static inline const QString recordId = QStringLiteral("local");

    // ArgumentError "Invalid social profile owner" unless the owner is a 64-hex mesh identity id.
    SocialProfileService(Test account, std::function<Epoch()> publicationGeneration, Test shareAge,
                         std::function<std::optional<std::int64_t>()> age,
                         std::function<std::optional<wendl::WaveAgeBand>()> waveBand, wendl::ProtocolNow clock,
                         QString owner, MediaOptimizationService &media, AppServices &services, FeatureStore &store);
    ~SocialProfileService() override;

    // Completes once the record is loaded. FeatureAdmissionCancelled when the account lapsed; the
    // load's format or storage error otherwise.
    QCoro::Task<> ready();
    // Loads again. StateError "A profile operation is still owned" while a load runs or a draft
    // is pending.
    QCoro::Task<> retryRead();

    bool known();
    bool canPublish();
    std::optional<LocalSocialProfileRecord> draft() const;
    // The record as last committed, while loaded.
    std::optional<LocalSocialProfileRecord> committed() const { return loaded_ ? committed_ : std::nullopt; }
    const QString &owner() const { return owner_; }
    FeatureStore &store() const { return store_; }
    QString nameSpace() const { return namespacePrefix + owner_; }
    bool currentEpoch(const Epoch &marker);
    // Replaced by every save and reload.
    const Epoch &generation() const { return epoch_; }
    const std::optional<QString> &lastError() const { return error_; }

    // The written record. FeatureAdmissionCancelled when not loaded, the account lapsed, the action
    // cannot be claimed, or a newer save or the account made the write stale.
    QCoro::Task<LocalSocialProfileRecord> save(SocialProfileActionPtr action,
                                               std::optional<ProfileAvailabilityDeadline> deadline,
                                               std::optional<wendl::ProfileThumbnail> photo,
                                               wendl::SocialProfile profile,
                                               std::optional<wendl::PublicProfilePhotoApproval> publicPhotoApproval);
    // The record as stored, in turn behind the writes. StateError "Committed social profile
    // unavailable" when nothing is stored.
    QCoro::Task<LocalSocialProfileRecord> readCommittedRecord();
    // A thumbnail of a picked file: re-encoded as a JPEG of at most 448 pixels a side, without
    // metadata. FeatureAdmissionCancelled once the action, the epoch or the account lapsed.
    QCoro::Task<wendl::ProfileThumbnail> preparePhoto(AttachmentFilePtr file, SocialProfileActionPtr action);

    std::optional<SocialProfileSource> publication(wendl::ProfileAudience audience, Test valid, bool contactsOnly,
                                                   bool restricted, wendl::ProfileSurface surface,
                                                   bool adultPublicPhotoApproved = false,
                                                   std::optional<std::int64_t> age = std::nullopt);
    ProfilePhotoSourcePtr photoPublication(wendl::ProfileAudience audience, Test valid, bool contactsOnly,
                                           bool restricted);
    ProfilePhotoSourcePtr wavePhotoPublication(wendl::WaveAgeBand band, Test valid);

    void retire();
    bool retired() const { return retired_; }
    QCoro::Task<> onClose() override;

private:
    bool accountCheck();
    QCoro::Task<> load();
    QCoro::Task<LocalSocialProfileRecord> write(std::shared_ptr<LocalSocialProfileRecord> record,
                                                SocialProfileActionPtr action);
    QCoro::Task<LocalSocialProfileRecord> readCommitted(Epoch epoch);
    QCoro::Task<wendl::ProfileThumbnail> runPreparation(AttachmentFilePtr file, SocialProfileActionPtr action,
                                                        Epoch epoch);
    QCoro::Task<> runClose();
    QString newToken() const;
    static Epoch newEpoch();

    Test account_;
    std::function<Epoch()> publicationGeneration_;
    Test shareAge_;
    std::function<std::optional<std::int64_t>()> age_;
    std::function<std::optional<wendl::WaveAgeBand>()> waveBand_;
    wendl::ProtocolNow clock_;
    QString owner_;
    MediaOptimizationService &media_;
    FeatureStore &store_;

    bool loaded_ = false;
    bool retired_ = false;
    std::optional<LocalSocialProfileRecord> committed_;
    std::shared_ptr<LocalSocialProfileRecord> draft_;
    std::optional<QString> error_;
    Epoch epoch_ = newEpoch();
    std::optional<wendl::Future<void>> loading_;
    std::optional<wendl::Future<void>> closing_;
    wendl::SerialChain writes_;
    std::map<std::uint64_t, wendl::Future<void>> preparations_;
    std::uint64_t nextPreparation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper

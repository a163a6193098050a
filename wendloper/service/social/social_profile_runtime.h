#pragma once

// The owner of the social profile feature for one device identity: it builds the profile service,
// the photo network and the endpoint the transport reaches the feature through, keeps the
// announced profile fresh, guards the photo picker and offers the hooks of the public photo and
// sociable features.

#include "service/core/app_lifecycle.h"
#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_endpoint.h"
#include "service/social/social_profile_feature.h"
#include "service/social/social_profile_service.h"
#include "service/social/social_transport.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/time_source.h"
#include "features/sociable/wave_policy.h"
#include "media/attachment_file.h"

#include <QPropertyNotifier>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class ContactAccessService;
class DatabaseService;
class LoginController;
class MediaOptimizationService;
class PublicProfilePhotoRuntime;

class SocialProfileRuntime : public AppLifecycle, public SocialProfileFeature {
    Q_OBJECT

public:
    using ErrorReporter = std::function<void(std::exception_ptr error)>;
    using Pick = std::function<QCoro::Task<AttachmentFilePtr>()>;
    using BandSource = std::function<std::optional<wendl::WaveAgeBand>()>;
    using Detach = std::function<void()>;

    struct Collaborators {
        SocialTransport &transport;
        LoginController &login;
        ContactAccessService &contacts;
        DatabaseService &database;
        MediaOptimizationService &media;
        AppServices &services;
        ErrorReporter report;
        // Runs the availability expiry and the requests' time-outs; must outlive the runtime.
        wendl::TimeSource &timers;
    };

    explicit SocialProfileRuntime(Collaborators collaborators);
    ~SocialProfileRuntime() override;

    void onInit() override;
    // The same result on every call.
    QCoro::Task<> onClose() override;

    // The device id is still the one read at construction and the transport is open; once
    // false, false for good.
    bool current() override;
    // FeatureAdmissionCancelled when not current; the profile service's load otherwise.
    QCoro::Task<> ready() override;
    // Announces the own profile again while current.
    void refresh() override;
    // The age gate's age while its access is allowed.
    std::optional<std::int64_t> profileAge() const override;
    // The picked file or none; FeatureAdmissionCancelled when not current, not loaded, `valid`
    // false, or the profile was saved while the picker was open.
    QCoro::Task<AttachmentFilePtr> choosePhoto(std::function<bool()> valid, Pick pick) override;
    QCoro::Task<> retryRead() override;
    // StateError "Public profile photo owner unavailable" when not current, built over another
    // runtime or one is attached.
    Detach attachPublicPhotos(std::shared_ptr<PublicProfilePhotoRuntime> runtime);
    // StateError "Sociable source owner unavailable" when not current or one is attached.
    Detach attachSociableSource(BandSource bands, std::function<QCoro::Task<>()> close);

    // The collaborators it was built with; later features that hang off it must share them.
    AppServices &services() const { return services_; }
    LoginController &login() const { return login_; }
    ContactAccessService &contacts() const { return contacts_; }
    DatabaseService &database() const { return database_; }
    SocialTransport &transport() const { return transport_; }

    SocialProfileService &local() const override { return *local_; }
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos() const override { return publicPhotos_.lock(); }
    ProfilePhotoNetwork &photos() const override { return *photos_; }
    SocialProfileEndpoint &endpoint() const { return *endpoint_; }
    const std::shared_ptr<SocialProfileEndpoint> &sharedEndpoint() const override { return endpoint_; }
    // The own profile for `audience` on `surface`; it stops being allowed once the runtime, the
    // age gate's age or access, or the profile's epoch changed.
    std::optional<SocialProfileSource> publication(wendl::ProfileAudience audience, wendl::ProfileSurface surface);
    // The due time of the one pending availability expiry, if any.
    std::optional<wendl::Timestamp> expiryDue() const { return expiryDue_; }

private:
    using Token = std::shared_ptr<const int>;

    ProfilePhotoSourcePtr contactPhotoSource(const ProfilePhotoLink &link);
    void changed();
    void scheduleExpiry();
    void report(std::exception_ptr error) const;
    QCoro::Task<> runReady();
    QCoro::Task<> runPick(std::function<bool()> valid, Pick pick, SocialProfileService::Epoch generation,
                          wendl::Completer<AttachmentFilePtr> done);
    QCoro::Task<> runClose(wendl::Completer<void> done);
    wendl::Timestamp now() const;
    static Token newToken() { return std::make_shared<const int>(0); }

    SocialTransport &transport_;
    LoginController &login_;
    ContactAccessService &contacts_;
    DatabaseService &database_;
    MediaOptimizationService &media_;
    AppServices &services_;
    ErrorReporter report_;
    wendl::TimeSource &timers_;
    FeatureStore store_;
    const QString ownerId_;

    std::shared_ptr<SocialProfileService> local_;
    ProfilePhotoNetworkPtr photos_;
    std::shared_ptr<SocialProfileEndpoint> endpoint_;
    std::function<QCoro::Task<>()> transportDetach_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> closing_;
    bool stale_ = false;

    std::unique_ptr<wendl::Timer> expiryTimer_;
    std::optional<wendl::Timestamp> expiryDue_;
    Token expiryToken_ = newToken();

    QPropertyNotifier deviceIdObserver_;
    std::vector<QPropertyNotifier> ageObservers_;
    QMetaObject::Connection serviceListener_;
    Token publicationGeneration_ = newToken();

    Token sociableToken_;
    BandSource bandSource_;
    std::function<QCoro::Task<>()> sociableClose_;
    // Held weakly: the public photo runtime holds this one, and a graph dropped without a close
    // frees them both.
    std::weak_ptr<PublicProfilePhotoRuntime> publicPhotos_;

    std::map<std::uint64_t, wendl::Future<AttachmentFilePtr>> picks_;
    std::uint64_t nextPick_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Builds the runtime over the registered social transport, login controller, contact access, database
// and media services, registers it under its own type and initialises it. Failures of its
// re-announcements and closes go to `report`.
std::shared_ptr<SocialProfileRuntime> installSocialProfileFeature(AppServices &services, wendl::TimeSource &timers,
                                                                  SocialProfileRuntime::ErrorReporter report);

} // namespace wendloper

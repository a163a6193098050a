#pragma once

// The owner of sociable mode for one account: the stored switch, the age band it allows, the
// transport endpoint that carries waves, and the slots that the public photo and moment features
// hang off. Installed once at start-up after the message repository.

#include "service/core/app_lifecycle.h"
#include "service/social/sociable_mode_store.h"
#include "service/social/sociable_runtime.h"
#include "service/social/social_transport.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "features/sociable/wave_policy.h"

#include <QDate>
#include <QPropertyNotifier>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AgeGateService;
class AppServices;
class ContactAccessService;
class DatabaseService;
class LoginController;
class SociableModeEndpoint;
class SocialProfileRuntime;

// The band of an age in completed years: none below 16, teenagers at 16 and 17, adults from 18.
std::optional<wendl::WaveAgeBand> waveAgeBand(int age);
// The band the gate allows today: a settled decision, a stored date whose age today equals the
// stored age (a birthday since the last refresh suspends it), access allowed.
std::optional<wendl::WaveAgeBand> waveAgeBand(const AgeGateService &gate);

class SociableFeatureRuntime final : public AppLifecycle, public SociableRuntime {
    Q_OBJECT

public:
    using FailureReporter = std::function<void(std::exception_ptr error)>;
    using Close = std::function<QCoro::Task<>()>;
    using Detach = std::function<void()>;

    // ArgumentError "Sociable owner requires the original account graph" unless the registry,
    // the login controller, the contact access service and the database are those the
    // social profile runtime was built with.
    SociableFeatureRuntime(ContactAccessService &contacts, LoginController &login, FailureReporter report,
                           std::shared_ptr<SocialProfileRuntime> social, AppServices &services,
                           DatabaseService &database);
    ~SociableFeatureRuntime() override;

    void onInit() override;
    // The same result on every call.
    QCoro::Task<> onClose() override;
    // FeatureAdmissionCancelled when not current; waits for the social profile and the switch.
    QCoro::Task<> ready();

    bool current() const override;
    SociableModeService &mode() override { return *mode_; }
    const LoginController *login() const override { return &login_; }
    bool contactsRestricted() const override;

    SociableModeStore &modeStore() const { return *mode_; }
    SocialProfileRuntime &social() const { return *social_; }
    const QString &accountId() const { return accountId_; }
    // The graph it was built on; features that hang off it must share it.
    const std::shared_ptr<SocialProfileRuntime> &socialRuntime() const { return social_; }
    AppServices &services() const { return services_; }
    const std::shared_ptr<SociableModeEndpoint> &endpoint() const { return endpoint_; }
    // The eligible band while current and the switch is on.
    std::optional<wendl::WaveAgeBand> band() const override;
    // Whether the gates allow a band, the switch aside.
    std::optional<wendl::WaveAgeBand> eligibleBand() const;

    bool canSendWave(const QString &peerId) const override;
    QCoro::Task<bool> sendWave(QString peerId, SocialProfileActionPtr action) override;
    const void *profileOwner() const override;

    // StateError "Moment owner unavailable" / "Public photo owner unavailable" when not current
    // or taken; the detach empties the slot only while it still holds this owner.
    Detach attachMomentOwner(Close close);
    Detach attachPublicPhotoOwner(Close close);
    // True while current, under the sociable generation of now, with a band.
    std::function<bool()> captureMomentAudiencePolicy() const;

    std::shared_ptr<const void> policyGeneration() const { return policyGeneration_; }
    std::shared_ptr<const void> sociableGeneration() const { return sociableGeneration_; }

private:
    struct OwnerSlot {
        std::shared_ptr<const int> identity;
        Close close;
    };

    Detach attachOwner(OwnerSlot &slot, Close close, const char *unavailable);
    void policyChanged();
    void modeChanged();
    QCoro::Task<> runReady();
    QCoro::Task<> runClose();
    static std::shared_ptr<const int> newGeneration() { return std::make_shared<const int>(0); }

    ContactAccessService &contacts_;
    LoginController &login_;
    FailureReporter report_;
    std::shared_ptr<SocialProfileRuntime> social_;
    // The social profile runtime's port.
    SocialTransport *transport_ = nullptr;
    AppServices &services_;
    FeatureStore store_;
    const QString accountId_;

    std::shared_ptr<SociableModeStore> mode_;
    std::shared_ptr<SociableModeEndpoint> endpoint_;
    std::vector<QPropertyNotifier> observers_;
    QMetaObject::Connection modeListener_;
    SocialTransport::AsyncRelease transportDetach_;
    std::function<void()> socialDetach_;
    OwnerSlot publicPhotoOwner_;
    OwnerSlot momentOwner_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> closing_;
    mutable bool retired_ = false;
    std::shared_ptr<const int> policyGeneration_ = newGeneration();
    std::shared_ptr<const int> sociableGeneration_ = newGeneration();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Builds the runtime over the registered social profile runtime, login controller, contact
// access and database services and registers it (which runs onInit).
std::shared_ptr<SociableFeatureRuntime> installSociableFeature(AppServices &services,
                                                               SociableFeatureRuntime::FailureReporter report);

} // namespace wendloper

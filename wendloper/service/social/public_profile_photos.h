#pragma once

// The public profile photo feature: the owner of the "Everyone" choice, the public scope every
// public photo link depends on, and the viewer test that decides whether the local user takes
// part in public photos at all. Installed with the sociable features, right after sociable mode.

#include "service/core/app_lifecycle.h"
#include "service/social/public_photo_approval_owner.h"
#include "service/social/public_profile_photo_runtime.h"

#include "core/async.h"

#include <QPropertyNotifier>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class SociableFeatureRuntime;
class SocialProfileRuntime;
class SocialTransport;

class PublicProfilePhotoFeatureRuntime final : public AppLifecycle,
                                               public PublicProfilePhotoRuntime,
                                               public std::enable_shared_from_this<PublicProfilePhotoFeatureRuntime> {
    Q_OBJECT

public:
    using ErrorReporter = std::function<void(std::exception_ptr error)>;

    // ArgumentError "Public photos require the original private graph" unless the sociable
    // runtime was built on `social`, both belong to `services`, and the login controller has an
    // age gate.
    PublicProfilePhotoFeatureRuntime(std::shared_ptr<SocialProfileRuntime> social,
                                     std::shared_ptr<SociableFeatureRuntime> sociable, ErrorReporter report,
                                     AppServices &services);
    ~PublicProfilePhotoFeatureRuntime() override;

    // Builds the owner and attaches to both runtimes; a refused attachment undoes the first,
    // closes the owner and is passed on.
    void onInit() override;
    // The same result on every call: waits for the owner and every public photo link, then detaches.
    QCoro::Task<> onClose() override;
    // The owner's load, shared; a failure is forgotten.
    QCoro::Task<> ready() override;

    bool current() const override;
    PublicProfilePhotoOwner &approval() override { return *approval_; }
    PublicPhotoApprovalOwner &owner() const { return *approval_; }
    const SocialProfileRuntime *socialRuntime() const override { return social_.get(); }
    bool viewerPermitted() const override;
    std::shared_ptr<const void> scope() const override;
    std::optional<SocialProfileSource> publication(std::function<bool()> valid) override;
    ProfilePhotoSourcePtr sourceFor(const ProfilePhotoLink &link) override;

private:
    void policyChanged();
    void ownerChanged();
    QCoro::Task<> runClose();
    static std::shared_ptr<const void> newScope() { return std::make_shared<const int>(0); }

    std::shared_ptr<SocialProfileRuntime> social_;
    std::shared_ptr<SociableFeatureRuntime> sociable_;
    // The social profile runtime's port.
    SocialTransport *transport_ = nullptr;
    ErrorReporter report_;
    AppServices &services_;
    AgeGateService *gate_ = nullptr;

    std::shared_ptr<PublicPhotoApprovalOwner> approval_;
    std::shared_ptr<const void> scope_ = newScope();
    std::function<void()> socialDetach_;
    std::function<void()> sociableDetach_;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> listeners_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> closing_;
    bool closed_ = false;
};

// Reads the social profile and sociable runtimes from the registry, builds the runtime and
// registers it under its own type and the port (which runs onInit).
std::shared_ptr<PublicProfilePhotoFeatureRuntime> installPublicProfilePhotoFeature(
    AppServices &services, PublicProfilePhotoFeatureRuntime::ErrorReporter report);

} // namespace wendloper

/*
 * Joins the social profile and sociable runtimes to the approval owner that decides on the public
 * photo, and hands out profile and photo sources with tests that are asked again later. onInit()
 * creates that owner, so it has to run before ready(), publication() or sourceFor() can reach it.
 * A change in the login settings or the sociable runtime goes to policyChanged(), which withdraws
 * a loaded approval; a change in the owner goes to ownerChanged(), which only refreshes. Both
 * replace the shared scope token. Closing sets closed_ first, which turns current() and the tests
 * built on it false before the slower teardown starts.
 */
#include "service/social/public_profile_photos.h"

#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/social/social_profile_service.h"
#include "service/social/social_transport.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// An empty test counts as false, and so does one that throws, so an error in the caller's test
// ends a publication instead of escaping through it.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

} // namespace

PublicProfilePhotoFeatureRuntime::PublicProfilePhotoFeatureRuntime(std::shared_ptr<SocialProfileRuntime> social,
                                                                   std::shared_ptr<SociableFeatureRuntime> sociable,
                                                                   ErrorReporter report, AppServices &services)
    : social_(std::move(social)), sociable_(std::move(sociable)), report_(std::move(report)), services_(services)
{
    // The order matters: the null checks guard the dereferences after them, and gate_ is assigned
    // only in the last operand, once both runtimes are known to share these services. A login
    // without an age gate is refused like a foreign runtime.
    if (!social_ || !sociable_ || sociable_->socialRuntime() != social_ || &social_->services() != &services_ ||
        &sociable_->services() != &services_ || !(gate_ = social_->login().ageGate())) {
        wendl::raise<wendl::ArgumentError>("Public photos require the original private graph");
    }
    transport_ = &social_->transport();
}

PublicProfilePhotoFeatureRuntime::~PublicProfilePhotoFeatureRuntime() = default;

void PublicProfilePhotoFeatureRuntime::onInit()
{
    if (approval_) {
        wendl::raise<wendl::StateError>("approval already set");
    }
    // The owner is held by this object, so its test takes a weak pointer; a strong one would form
    // a cycle that keeps both alive.
    const std::weak_ptr<PublicProfilePhotoFeatureRuntime> weak = weak_from_this();
    approval_ = std::make_shared<PublicPhotoApprovalOwner>(PublicPhotoApprovalOwner::Collaborators{
        social_->local(), sociable_->modeStore(), *gate_, social_->contacts(),
        [weak] {
            const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = weak.lock();
            return self && self->current();
        },
        report_, services_});
    approval_->onInit();
    try {
        socialDetach_ = social_->attachPublicPhotos(shared_from_this());
        sociableDetach_ = sociable_->attachPublicPhotoOwner([weak]() -> QCoro::Task<> {
            if (const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = weak.lock()) {
                co_await self->onClose();
            }
        });
    } catch (...) {
        // Undoes a half-finished attachment: if the sociable runtime throws, the social one is
        // already attached and must let go. Clearing the function keeps a later runClose() from
        // detaching twice. The owner's close runs detached because this function cannot await.
        if (socialDetach_) {
            socialDetach_();
            socialDetach_ = nullptr;
        }
        closed_ = true;
        wendl::runDetached(approval_->onClose(), QStringLiteral("public photo owner close"));
        throw;
    }
    listeners_.push_back(
        connect(approval_.get(), &PublicProfilePhotoOwner::changed, this, [this] { ownerChanged(); }));
    listeners_.push_back(connect(sociable_.get(), &AppLifecycle::changed, this, [this] { policyChanged(); }));
    LoginController &login = social_->login();
    // addNotifier leaves out the initial values.
    observers_.push_back(login.bindableDiscoverable().addNotifier([this] { policyChanged(); }));
    observers_.push_back(login.bindableCommunicationAllowed().addNotifier([this] { policyChanged(); }));
}

bool PublicProfilePhotoFeatureRuntime::current() const
{
    return !closed_ && social_->current() && sociable_->current();
}

bool PublicProfilePhotoFeatureRuntime::viewerPermitted() const
{
    // Reading the policy inputs may throw; an error counts as not permitted.
    try {
        const LoginController &login = social_->login();
        return current() && login.communicationAllowed() && login.discoverable() &&
               !social_->contacts().restricted() && adultByAgeGate(*gate_);
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const void> PublicProfilePhotoFeatureRuntime::scope() const
{
    return current() ? scope_ : nullptr;
}

QCoro::Task<> PublicProfilePhotoFeatureRuntime::ready()
{
    if (ready_) {
        // Awaits a copy, since ready_ may be reset by the settled handler while this call is
        // suspended.
        const wendl::Future<void> loading = *ready_;
        co_await loading;
        co_return;
    }
    const wendl::Future<void> loading = wendl::share(approval_->ready());
    // A load that has already failed here is never stored. One still running is stored at once, so
    // that calls made meanwhile share it.
    if (!loading.isReady()) {
        ready_ = loading;
        // A failed load is forgotten, so that the next call loads again.
        loading.whenSettled([weak = weak_from_this()](const wendl::Future<void> &settled) {
            const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = weak.lock();
            // The errors are compared so that only the load that failed is forgotten; a ready_
            // that holds another load stays.
            if (self && settled.hasError() && self->ready_ && self->ready_->error() == settled.error()) {
                self->ready_.reset();
            }
        });
    } else if (!loading.hasError()) {
        ready_ = loading;
    }
    co_await loading;
}

std::optional<SocialProfileSource> PublicProfilePhotoFeatureRuntime::publication(std::function<bool()> valid)
{
    if (!current()) {
        return std::nullopt;
    }
    const std::weak_ptr<PublicProfilePhotoFeatureRuntime> weak = weak_from_this();
    return approval_->publication([weak, valid = std::move(valid)] {
        const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = weak.lock();
        return self && self->current() && holds(valid);
    });
}

ProfilePhotoSourcePtr PublicProfilePhotoFeatureRuntime::sourceFor(const ProfilePhotoLink &link)
{
    if (!viewerPermitted() || !transport_->ownsPublicProfilePhotoLink(link)) {
        return nullptr;
    }
    const std::weak_ptr<PublicProfilePhotoFeatureRuntime> weak = weak_from_this();
    const ProfilePhotoLink *over = &link; // the network holds the link while it serves over it
    return approval_->photoPublication([weak, over] {
        const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = weak.lock();
        return self && self->current() && self->viewerPermitted() && over->current();
    });
}

// The direction of the change does not matter: discoverable going from false to true withdraws
// just as true to false does. Before the stored choice is loaded, only the scope is replaced.
void PublicProfilePhotoFeatureRuntime::policyChanged()
{
    if (!current()) {
        return;
    }
    scope_ = newScope();
    if (approval_->known()) {
        // Owner and reporter are passed as parameters, not captured: the coroutine frame keeps its
        // parameters, while the closure is gone at the end of this statement, possibly before
        // withdraw() finishes.
        wendl::runDetached(
            [](std::shared_ptr<PublicPhotoApprovalOwner> owner, ErrorReporter report) -> QCoro::Task<> {
                try {
                    co_await owner->withdraw();
                } catch (const FeatureAdmissionCancelled &) {
                } catch (...) {
                    if (report) {
                        report(std::current_exception());
                    }
                }
            }(approval_, report_),
            QStringLiteral("public photo withdrawal"));
    }
}

void PublicProfilePhotoFeatureRuntime::ownerChanged()
{
    if (!current()) {
        return;
    }
    // Replaced before the refresh, so that whoever reads scope() during it already gets the new
    // token.
    scope_ = newScope();
    social_->refresh();
    update();
}

QCoro::Task<> PublicProfilePhotoFeatureRuntime::onClose()
{
    // The first call starts the close; later ones await the same result, so the teardown runs once
    // whether the services or the sociable runtime's callback asks for it.
    if (!closing_) {
        closing_ = wendl::share(runClose());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> PublicProfilePhotoFeatureRuntime::runClose()
{
    // Holds the object through the awaits below, where the last outside reference may be dropped.
    const std::shared_ptr<PublicProfilePhotoFeatureRuntime> self = shared_from_this();
    closed_ = true;
    for (const QMetaObject::Connection &listener : listeners_) {
        disconnect(listener);
    }
    listeners_.clear();
    observers_.clear();
    // There is no owner if onInit() never ran. The owner is closed and the retired photo work
    // drained before the detach calls, so both runtimes stay attached until that work has ended.
    if (approval_) {
        co_await approval_->onClose();
    }
    co_await social_->photos().drainRetiredPurpose();
    if (sociableDetach_) {
        sociableDetach_();
    }
    if (socialDetach_) {
        socialDetach_();
    }
    co_await AppLifecycle::onClose();
}

std::shared_ptr<PublicProfilePhotoFeatureRuntime> installPublicProfilePhotoFeature(
    AppServices &services, PublicProfilePhotoFeatureRuntime::ErrorReporter report)
{
    auto runtime = std::make_shared<PublicProfilePhotoFeatureRuntime>(
        services.readShared<SocialProfileRuntime>(), services.readShared<SociableFeatureRuntime>(), std::move(report),
        services);
    // The same object is registered under its own type and under the interface. The constructor
    // throws on a mismatched graph before either registration happens.
    services.add(runtime);
    services.add<PublicProfilePhotoRuntime>(runtime);
    return runtime;
}

} // namespace wendloper

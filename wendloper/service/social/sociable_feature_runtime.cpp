/*
 * Works out which wave band one account may use and hands it on as closures that are evaluated at
 * each call, not as a stored value. onInit wires the switch store, the endpoint, the profile
 * runtime and the gate observers together, and must run before ready(), which uses the store. Two
 * tokens, compared by address, mark change: an account or gate event renews both, a switch change
 * only the sociable one, so what was captured under the old token fails its next test. onClose
 * retires first, then winds down the attached owners, the transport and the store.
 */
#include "service/social/sociable_feature_runtime.h"

#include "service/social/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/social/sociable_mode_endpoint.h"

#include "core/errors.h"

namespace wendloper {

using wendl::WaveAgeBand;

// The tests run from the top down, so the second sees only ages below 18: 17 gives teenagers, 15
// falls through to none.
std::optional<WaveAgeBand> waveAgeBand(int age)
{
    if (age >= 18) {
        return WaveAgeBand::adults;
    }
    if (age >= 16) {
        return WaveAgeBand::teenagers;
    }
    return std::nullopt;
}

std::optional<WaveAgeBand> waveAgeBand(const AgeGateService &gate)
{
    // The stored age is checked against the birth date again because it can lag behind the
    // calendar. Someone stored as 17 who turns 18 today has ageOn 18, which differs from 17, so
    // there is no band at all until the stored age catches up.
    const std::optional<QDate> birth = gate.birthDate();
    const std::optional<int> age = gate.age();
    if (!gate.decisionSettled() || !birth || !age || !gate.allowed() ||
        AgeGateService::ageOn(*birth, gate.today()) != *age) {
        return std::nullopt;
    }
    return waveAgeBand(*age);
}

SociableFeatureRuntime::SociableFeatureRuntime(ContactAccessService &contacts, LoginController &login,
                                               FailureReporter report, std::shared_ptr<SocialProfileRuntime> social,
                                               AppServices &services, DatabaseService &database)
    : contacts_(contacts), login_(login), report_(std::move(report)), social_(std::move(social)), services_(services),
      store_(database), accountId_(login.deviceId())
{
    // The null test comes first because the others dereference social_. Objects are compared by
    // address, so an equal but separate instance is refused too.
    if (!social_ || &social_->services() != &services || &social_->login() != &login ||
        &social_->contacts() != &contacts || &social_->database() != &database) {
        wendl::raise<wendl::ArgumentError>("Sociable owner requires the original account graph");
    }
    transport_ = &social_->transport();
}

// Closures given to the store, the endpoint and other owners may outlive this object. They read
// this flag before touching a member, so it has to be cleared here.
SociableFeatureRuntime::~SociableFeatureRuntime()
{
    *alive_ = false;
}

// Latches: once the account is seen to differ or the profile runtime is no longer current,
// retired_ stays set, and switching back to the first account does not revive this runtime.
bool SociableFeatureRuntime::current() const
{
    if (retired_ || closed()) {
        return false;
    }
    if (!social_->current() || login_.deviceId() != accountId_) {
        retired_ = true;
        return false;
    }
    return true;
}

bool SociableFeatureRuntime::contactsRestricted() const
{
    return contacts_.restricted();
}

// Fails closed: a missing gate, a restriction or an exception while reading one all give no band,
// so callers need no error handling of their own.
std::optional<WaveAgeBand> SociableFeatureRuntime::eligibleBand() const
{
    try {
        AgeGateService *gate = login_.ageGate();
        if (!current() || !gate || !login_.communicationAllowed() || contacts_.restricted()) {
            return std::nullopt;
        }
        return waveAgeBand(*gate);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<WaveAgeBand> SociableFeatureRuntime::band() const
{
    if (!current() || !mode_ || !mode_->enabled()) {
        return std::nullopt;
    }
    return eligibleBand();
}

void SociableFeatureRuntime::onInit()
{
    if (mode_ || endpoint_) {
        wendl::raise<wendl::StateError>("Sociable runtime already built");
    }
    // Held weakly, so that an expired flag and a cleared one both count as gone.
    const std::weak_ptr<bool> alive = alive_;
    const auto living = [alive] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag;
    };

    SociableModeStore::Callbacks callbacks;
    callbacks.account = [this, living] { return living() && current(); };
    // Uses eligibleBand() and not band(), because band() asks this same store whether it is
    // enabled.
    callbacks.eligibility = [this, living] { return living() && eligibleBand().has_value(); };
    callbacks.policy = [this, living]() -> SociableModeStore::Generation {
        return living() ? policyGeneration_ : nullptr;
    };
    mode_ = std::make_shared<SociableModeStore>(store_, transport_->meshIdentityId(), std::move(callbacks));

    SociableModeEndpoint::Parts parts;
    parts.network = &social_->photos();
    parts.band = [this, living]() -> std::optional<WaveAgeBand> { return living() ? band() : std::nullopt; };
    parts.generation = [this, living]() -> std::shared_ptr<const void> {
        return living() ? sociableGeneration_ : nullptr;
    };
    // Weak, so the endpoint, which the transport also receives, does not prolong the life of the
    // profile runtime. Once that is gone a wave simply carries no photo.
    const std::weak_ptr<SocialProfileRuntime> social = social_;
    parts.photos = [social](WaveAgeBand band, std::function<bool()> valid) -> std::shared_ptr<ProfilePhotoSource> {
        const std::shared_ptr<SocialProfileRuntime> runtime = social.lock();
        return runtime ? runtime->local().wavePhotoPublication(band, std::move(valid)) : nullptr;
    };
    endpoint_ = std::make_shared<SociableModeEndpoint>(std::move(parts));

    socialDetach_ = social_->attachSociableSource(
        [this, living]() -> std::optional<WaveAgeBand> { return living() ? band() : std::nullopt; },
        [this, living]() -> QCoro::Task<> {
            if (living()) {
                co_await onClose();
            }
        });
    try {
        transportDetach_ = transport_->attachSociable(endpoint_);
    } catch (...) {
        // The profile runtime already holds closures into this object, so a refused transport
        // attachment has to take them back before the error is passed on.
        socialDetach_();
        socialDetach_ = {};
        mode_->retire();
        throw;
    }

    modeListener_ = connect(mode_.get(), &SociableModeService::changed, this, [this] { modeChanged(); });

    observers_.push_back(login_.bindableDeviceId().addNotifier([this, alive] {
        // Renews the tokens before the account test, so captures made for the old account fail
        // even before the close has run.
        policyChanged();
        if (login_.deviceId() != accountId_ && !closing_) {
            // The coroutine takes self and alive as parameters, not captures: parameters are
            // copied into its frame, while the lambda object is destroyed as soon as this
            // statement ends.
            wendl::runDetached(
                [](SociableFeatureRuntime *self, std::weak_ptr<bool> alive) -> QCoro::Task<> {
                    try {
                        co_await self->onClose();
                    } catch (...) {
                        // The runtime may have been destroyed while the close was awaited, so the
                        // flag is read before self is used.
                        if (const std::shared_ptr<bool> flag = alive.lock(); flag && *flag && self->report_) {
                            self->report_(std::current_exception());
                        }
                    }
                }(this, alive),
                QStringLiteral("Sociable runtime close"));
        }
    }));
    // Each of these values feeds eligibleBand(), so a change in one has to invalidate what was
    // captured under the old answer.
    const auto gateChanged = [this] { policyChanged(); };
    observers_.push_back(login_.bindableCommunicationAllowed().addNotifier(gateChanged));
    observers_.push_back(contacts_.bindableRestricted().addNotifier(gateChanged));
    if (AgeGateService *gate = login_.ageGate()) {
        observers_.push_back(gate->bindableRevision().addNotifier(gateChanged));
        observers_.push_back(gate->bindableAccess().addNotifier(gateChanged));
        observers_.push_back(gate->bindableAge().addNotifier(gateChanged));
    }
}

void SociableFeatureRuntime::policyChanged()
{
    policyGeneration_ = newGeneration();
    modeChanged();
}

void SociableFeatureRuntime::modeChanged()
{
    // The token is replaced before the transport refreshes, so a scope tested during the refresh
    // already compares unequal.
    sociableGeneration_ = newGeneration();
    if (!closed()) {
        transport_->refreshSociableRequests();
    }
    if (current()) {
        update();
    }
}

// Concurrent callers share one attempt. If it fails, each of them gets the error, and the next
// call starts afresh.
QCoro::Task<> SociableFeatureRuntime::ready()
{
    if (!current()) {
        throw FeatureAdmissionCancelled();
    }
    if (!ready_) {
        ready_ = wendl::share(runReady());
    }
    const wendl::Future<void> attempt = *ready_;
    try {
        co_await attempt;
    } catch (...) {
        // Clears only the attempt that failed here. With two waiters, the first resets ready_, and
        // a third caller may start a new attempt before the second resumes; the error comparison
        // then leaves that one in place.
        if (ready_ && ready_->isReady() && ready_->hasError() && ready_->error() == attempt.error()) {
            ready_.reset();
        }
        throw;
    }
}

QCoro::Task<> SociableFeatureRuntime::runReady()
{
    const std::shared_ptr<SociableModeStore> mode = mode_;
    QCoro::Task<> social = social_->ready();
    co_await std::move(social);
    QCoro::Task<> choice = mode->ready();
    co_await std::move(choice);
}

// The cast comes before the conversion to void because a base subobject can have another address
// than the whole object, and the result serves only as an identity.
const void *SociableFeatureRuntime::profileOwner() const
{
    return static_cast<const SocialProfileFeature *>(social_.get());
}

bool SociableFeatureRuntime::canSendWave(const QString &peerId) const
{
    return current() && transport_->canRequestWave(peerId);
}

QCoro::Task<bool> SociableFeatureRuntime::sendWave(QString peerId, SocialProfileActionPtr action)
{
    // The order matters: the action is claimed last, so a runtime that is not current leaves it
    // unclaimed.
    if (!current() || !action || !action->claim()) {
        co_return false;
    }
    const std::weak_ptr<bool> alive = alive_;
    // Evaluated again whenever the transport asks, so a wave in progress loses its permission if
    // the account changes or the action lapses.
    std::function<bool()> gesture = [this, alive, action] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && current() && action->current();
    };
    QCoro::Task<bool> waving = transport_->requestWave(std::move(peerId), std::move(gesture));
    co_return co_await std::move(waving);
}

SociableFeatureRuntime::Detach SociableFeatureRuntime::attachOwner(OwnerSlot &slot, Close close,
                                                                   const char *unavailable)
{
    if (!current() || slot.identity) {
        wendl::raise<wendl::StateError>(unavailable);
    }
    // A fresh token for each attachment ties the detach to it. If A detaches, B attaches and A's
    // detach runs again, the tokens differ and B keeps the slot.
    const std::shared_ptr<const int> identity = newGeneration();
    slot.identity = identity;
    slot.close = std::move(close);
    const std::weak_ptr<bool> alive = alive_;
    return [alive, &slot, identity] {
        const std::shared_ptr<bool> flag = alive.lock();
        if (flag && *flag && slot.identity == identity) {
            slot = OwnerSlot();
        }
    };
}

SociableFeatureRuntime::Detach SociableFeatureRuntime::attachMomentOwner(Close close)
{
    return attachOwner(momentOwner_, std::move(close), "Moment owner unavailable");
}

SociableFeatureRuntime::Detach SociableFeatureRuntime::attachPublicPhotoOwner(Close close)
{
    return attachOwner(publicPhotoOwner_, std::move(close), "Public photo owner unavailable");
}

std::function<bool()> SociableFeatureRuntime::captureMomentAudiencePolicy() const
{
    // Holding the token also keeps its address from being reused, so the comparison cannot match a
    // later one. Switching off and on again renews it, and the old predicate stays false although
    // a band is back.
    const std::shared_ptr<const void> captured = sociableGeneration_;
    const std::weak_ptr<bool> alive = alive_;
    return [this, alive, captured] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && current() && sociableGeneration_ == captured && band().has_value();
    };
}

QCoro::Task<> SociableFeatureRuntime::onClose()
{
    // The state is retired before the first wait, so current() is false and new owners are refused
    // while the close runs. Later calls skip this block and wait for the same future.
    if (!closing_) {
        retired_ = true;
        policyGeneration_ = newGeneration();
        sociableGeneration_ = newGeneration();
        observers_.clear();
        disconnect(modeListener_);
        if (mode_) {
            mode_->retire();
        }
        if (endpoint_) {
            endpoint_->retire();
        }
        transport_->refreshSociableRequests();
        closing_ = wendl::share(runClose());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> SociableFeatureRuntime::runClose()
{
    const std::shared_ptr<bool> keep = alive_;
    // Each slot or detach is emptied before it is called, so a late detach by the owner finds no
    // matching token. The owners close first, while the transport and the store are still
    // attached.
    if (const Close moments = std::exchange(momentOwner_, OwnerSlot()).close) {
        co_await moments();
    }
    if (const Close photos = std::exchange(publicPhotoOwner_, OwnerSlot()).close) {
        co_await photos();
    }
    if (const SocialTransport::AsyncRelease detach = std::exchange(transportDetach_, SocialTransport::AsyncRelease())) {
        co_await detach();
    }
    if (mode_) {
        const wendl::Future<void> closing = mode_->close();
        co_await closing;
    }
    if (const std::function<void()> detach = std::exchange(socialDetach_, std::function<void()>())) {
        detach();
    }
    co_await AppLifecycle::onClose();
}

std::shared_ptr<SociableFeatureRuntime> installSociableFeature(AppServices &services,
                                                               SociableFeatureRuntime::FailureReporter report)
{
    // The constructor compares these with the profile runtime's own objects, so a mismatch raises
    // before anything is registered.
    const std::shared_ptr<SocialProfileRuntime> social = services.readShared<SocialProfileRuntime>();
    LoginController &login = services.read<LoginController>();
    ContactAccessService &contacts = services.read<ContactAccessService>();
    DatabaseService &database = services.read<DatabaseService>();
    auto runtime =
        std::make_shared<SociableFeatureRuntime>(contacts, login, std::move(report), social, services, database);
    services.add(runtime);
    services.add<SociableRuntime>(runtime);
    return runtime;
}

} // namespace wendloper

/*
 * Ties the local social profile to one signed-in device identity and connects it to the transport,
 * the photo network and the public photo runtime. onInit() builds the parts and hands them
 * callbacks that read this object only while the alive_ flag is set. A change of the profile or
 * the age gate runs changed(), which rearms the expiry timer and has the transport refresh the
 * profile. Once the device id differs from the one at construction, current() stays false and the
 * parts are closed in a fixed order by runClose().
 */
#include "service/social/social_profile_runtime.h"

#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/attachments/media_optimization_service.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "identity/mesh_identity.h"

namespace wendloper {

using wendl::ProfileAudience;
using wendl::ProfileSurface;

namespace {

// Common exit for calls that find the runtime or the caller's own test no longer valid, so callers
// see one exception type for it.
[[noreturn]] void cancelled()
{
    throw FeatureAdmissionCancelled();
}

} // namespace

SocialProfileRuntime::SocialProfileRuntime(Collaborators c)
    : transport_(c.transport), login_(c.login), contacts_(c.contacts), database_(c.database), media_(c.media), services_(c.services),
      report_(std::move(c.report)), timers_(c.timers), store_(c.database), ownerId_(c.login.deviceId())
{
}

// Callbacks hold a weak pointer to the flag instead of to this object, so clearing it here turns
// those still stored elsewhere into no-ops. The timer is cancelled as well.
SocialProfileRuntime::~SocialProfileRuntime()
{
    *alive_ = false;
    if (expiryTimer_) {
        expiryTimer_->cancel();
    }
}

wendl::Timestamp SocialProfileRuntime::now() const
{
    return transport_.protocolNow();
}

void SocialProfileRuntime::report(std::exception_ptr error) const
{
    if (report_) {
        report_(std::move(error));
    }
}

bool SocialProfileRuntime::current()
{
    if (stale_ || closed()) {
        return false;
    }
    // Latched: if the old device id came back later, this runtime would still stay unusable. A
    // closed() runtime returns above without setting the latch.
    if (login_.deviceId() != ownerId_ || transport_.isClosed()) {
        stale_ = true;
        return false;
    }
    return true;
}

std::optional<std::int64_t> SocialProfileRuntime::profileAge() const
{
    // An age is given out only while the gate allows access and knows an age; otherwise the result
    // is empty, never zero.
    AgeGateService *gate = login_.ageGate();
    if (!gate || !gate->allowed() || !gate->age()) {
        return std::nullopt;
    }
    return *gate->age();
}

void SocialProfileRuntime::onInit()
{
    // Building twice would replace parts that the transport and the photo network already refer
    // to, so a second call fails before it touches anything.
    if (local_ || photos_ || endpoint_) {
        wendl::raise<wendl::StateError>("Social profile runtime already built");
    }
    const std::weak_ptr<bool> alive = alive_;
    // The first test in the callbacks below that read members of this object. It captures no this,
    // so it can be called after the runtime is destroyed, and the other operand is then not
    // evaluated.
    const auto living = [alive] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag;
    };
    // Once the runtime is gone the clock yields a default Timestamp instead of reading the
    // transport.
    const wendl::ProtocolNow clock = [this, living] { return living() ? now() : wendl::Timestamp(); };

    local_ = std::make_shared<SocialProfileService>(
        [this, living] { return living() && current(); },
        [this, living]() -> SocialProfileService::Epoch {
            return living() ? publicationGeneration_ : SocialProfileService::Epoch();
        },
        [this, living] { return living() && login_.shareAge(); },
        [this, living] { return living() ? profileAge() : std::nullopt; },
        [this, living]() -> std::optional<wendl::WaveAgeBand> {
            return living() && bandSource_ ? bandSource_() : std::nullopt;
        },
        clock, transport_.meshIdentityId(), media_, services_, store_);

    ProfilePhotoNetwork::Sources sources;
    sources.consentedContact = [this, living](const ProfilePhotoLink &link) -> ProfilePhotoSourcePtr {
        return living() ? contactPhotoSource(link) : nullptr;
    };
    // The public photo runtime serves its own photos once it exists; a wave link serves the photo
    // of its channel.
    sources.publicProfile = [this, living](const ProfilePhotoLink &link) -> ProfilePhotoSourcePtr {
        const std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos = living() ? publicPhotos_.lock() : nullptr;
        return publicPhotos ? publicPhotos->sourceFor(link) : nullptr;
    };
    // The wave source needs the network, but the network is built from the sources. The shared
    // holder breaks that circle: it is empty while the callbacks are made and filled right after
    // the network exists. It holds the network weakly, since the network owns the callback and
    // would otherwise keep itself alive.
    auto network = std::make_shared<std::weak_ptr<ProfilePhotoNetwork>>();
    const SocialTransport::WavePhotoLookup wavePhoto = transport_.wavePhotoLookup();
    sources.waveRequest = [network, wavePhoto](const ProfilePhotoLink &link) -> ProfilePhotoSourcePtr {
        const std::shared_ptr<ProfilePhotoNetwork> held = network->lock();
        return held ? wavePhoto(link, *held) : nullptr;
    };
    photos_ = std::make_shared<ProfilePhotoNetwork>(clock, timers_, std::move(sources));
    *network = photos_;

    SocialProfileEndpoint::Parts parts;
    // local_ may be read without a null test here because it is set above, before the endpoint
    // exists.
    parts.active = [this, living] { return living() && current() && local_->canPublish(); };
    parts.now = clock;
    parts.timers = &timers_;
    parts.network = photos_;
    parts.publicViewer = [this, living] {
        const std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos = living() ? publicPhotos_.lock() : nullptr;
        return publicPhotos && publicPhotos->current() && publicPhotos->viewerPermitted();
    };
    parts.publicScope = [this, living]() -> std::shared_ptr<const void> {
        const std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos = living() ? publicPhotos_.lock() : nullptr;
        return publicPhotos ? publicPhotos->scope() : nullptr;
    };
    parts.publication = [this, living](ProfileAudience audience, ProfileSurface surface) {
        return living() ? publication(audience, surface) : std::nullopt;
    };
    endpoint_ = std::make_shared<SocialProfileEndpoint>(std::move(parts));

    transportDetach_ = transport_.attachSocialProfile(endpoint_);

    serviceListener_ = connect(local_.get(), &SocialProfileService::changed, this, [this] { changed(); });

    // A changed device id closes the runtime without waiting in the notifier. The pointer and flag
    // are passed as parameters, since a coroutine copies its parameters into its frame, while
    // captures would die with the temporary lambda. The error is reported only if the flag still
    // shows the runtime alive.
    deviceIdObserver_ = login_.bindableDeviceId().addNotifier([this] {
        if (login_.deviceId() != ownerId_ && !closing_) {
            wendl::runDetached(
                [](SocialProfileRuntime *self, std::weak_ptr<bool> alive) -> QCoro::Task<> {
                    try {
                        co_await self->onClose();
                    } catch (...) {
                        if (const std::shared_ptr<bool> flag = alive.lock(); flag && *flag) {
                            self->report(std::current_exception());
                        }
                    }
                }(this, alive_),
                QStringLiteral("Social profile close"));
        }
    });

    if (AgeGateService *gate = login_.ageGate()) {
        // The new generation is set before changed() runs, so sources handed out under the old age
        // already fail their validity test when the refresh asks for new ones.
        const auto ageChanged = [this] {
            publicationGeneration_ = newToken();
            changed();
        };
        ageObservers_.push_back(gate->bindableAge().addNotifier(ageChanged));
        ageObservers_.push_back(gate->bindableAccess().addNotifier(ageChanged));
    }
}

std::optional<SocialProfileSource> SocialProfileRuntime::publication(ProfileAudience audience,
                                                                        ProfileSurface surface)
{
    // The source keeps the generation of this moment. After an age change the stored value differs
    // from the captured one, so valid turns false for good and an answer in progress is not sent
    // with the old age.
    const Token generation = publicationGeneration_;
    const std::weak_ptr<bool> alive = alive_;
    const auto valid = [this, alive, generation] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && current() && publicationGeneration_ == generation;
    };
    // The public photo runtime answers strangers on the encrypted public surface.
    const std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos = publicPhotos_.lock();
    // Only this pairing of audience and surface goes to the public photo runtime, and only while
    // one is attached; every other case falls through to the local service.
    if (publicPhotos && audience == ProfileAudience::stranger && surface == ProfileSurface::encryptedPublicProfile) {
        return publicPhotos->publication(valid);
    }
    return local_->publication(audience, valid, !login_.discoverable(), contacts_.restricted(), surface, false,
                               profileAge());
}

ProfilePhotoSourcePtr SocialProfileRuntime::contactPhotoSource(const ProfilePhotoLink &link)
{
    const QString &peer = link.peer();
    // Both conditions are needed for the closer audience: a peer with a verified identity who is
    // not an authorized contact is still treated as consentedContact.
    const ProfileAudience audience = transport_.hasVerifiedIdentity(peer) && transport_.isAuthorizedContact(peer)
                                         ? ProfileAudience::chosenVerifiedContact
                                         : ProfileAudience::consentedContact;
    const std::weak_ptr<bool> alive = alive_;
    // The link is held by the caller for as long as the source is served over it.
    const ProfilePhotoLink *over = &link;
    return local_->photoPublication(
        audience,
        [this, alive, over] {
            const std::shared_ptr<bool> flag = alive.lock();
            return flag && *flag && current() && over->current();
        },
        !login_.discoverable(), contacts_.restricted());
}

// The announcement runs detached, so callers do not wait for the network and a failed refresh goes
// to the error reporter instead of to them. Nothing happens once the runtime is no longer current,
// which also keeps late signals from arming a new timer during closing.
void SocialProfileRuntime::changed()
{
    if (!current()) {
        return;
    }
    scheduleExpiry();
    update();
    const std::weak_ptr<bool> alive = alive_;
    wendl::runDetached(
        [](SocialProfileRuntime *self, std::weak_ptr<bool> alive) -> QCoro::Task<> {
            try {
                QCoro::Task<> refreshing = self->transport_.refreshSocialProfile();
                co_await std::move(refreshing);
            } catch (...) {
                if (const std::shared_ptr<bool> flag = alive.lock(); flag && *flag) {
                    self->report(std::current_exception());
                }
            }
        }(this, alive),
        QStringLiteral("Social profile announcement"));
}

void SocialProfileRuntime::refresh()
{
    changed();
}

// Keeps one timer for the moment the draft's deadline passes, so the profile is announced again
// when it runs out. Without publishing rights, a draft or a deadline, or with no time left, due
// stays empty and a running timer is stopped.
void SocialProfileRuntime::scheduleExpiry()
{
    const wendl::Timestamp at = now();
    std::optional<wendl::Micros> remaining;
    if (local_->canPublish()) {
        const std::optional<LocalSocialProfileRecord> record = local_->draft();
        if (record && record->deadline()) {
            remaining = record->deadline()->remainingAt(at);
        }
    }
    std::optional<wendl::Timestamp> due;
    if (remaining && remaining->count() > 0) {
        due = at.plusMicros(remaining->count());
    }
    // Compares the absolute time, not the time left. With a deadline at 100 s, a call at 40 s
    // finds 60 s left and one at 70 s finds 30 s, yet both give 100 s, so the running timer is
    // kept.
    if (due == expiryDue_) {
        return;
    }
    if (expiryTimer_) {
        expiryTimer_->cancel();
        expiryTimer_.reset();
    }
    expiryDue_ = due;
    // A new token for each rearming makes a callback of an earlier timer return without effect,
    // even if it still fires after the cancel.
    expiryToken_ = newToken();
    if (!due) {
        return;
    }
    const Token token = expiryToken_;
    const std::weak_ptr<bool> alive = alive_;
    std::unique_ptr<wendl::Timer> timer = timers_.singleShot(*remaining, [this, alive, token] {
        const std::shared_ptr<bool> flag = alive.lock();
        if (!flag || !*flag || !current() || expiryToken_ != token) {
            return;
        }
        expiryTimer_.reset();
        // Cleared before changed() schedules again. With the old value left, an equal due time
        // would take the early return and no timer would be armed.
        expiryDue_.reset();
        changed();
    });
    // If the runtime ended or another call rearmed the expiry while this timer was being made, the
    // timer is dropped instead of overwriting the newer one.
    if (!current() || expiryToken_ != token) {
        timer->cancel();
        return;
    }
    expiryTimer_ = std::move(timer);
}

QCoro::Task<> SocialProfileRuntime::ready()
{
    if (!current()) {
        cancelled();
    }
    // The first caller starts the load and later callers wait for the same future. A failed load
    // stays stored, so each later call fails with it until retryRead() succeeds.
    if (!ready_) {
        ready_ = wendl::share(runReady());
    }
    // A local copy, so the wait does not depend on ready_, which retryRead() may replace
    // meanwhile.
    const wendl::Future<void> loading = *ready_;
    co_await loading;
}

QCoro::Task<> SocialProfileRuntime::runReady()
{
    // Holding the service here keeps it alive through the load even if the runtime is destroyed
    // first.
    const std::shared_ptr<SocialProfileService> local = local_;
    QCoro::Task<> loading = local->ready();
    co_await std::move(loading);
}

QCoro::Task<> SocialProfileRuntime::retryRead()
{
    if (!current()) {
        cancelled();
    }
    const std::weak_ptr<bool> alive = alive_;
    const std::shared_ptr<SocialProfileService> local = local_;
    QCoro::Task<> loading = local->retryRead();
    co_await std::move(loading);
    // Reached only when the read succeeded, because an exception leaves the coroutine above and
    // ready_ keeps its old outcome. From here on ready() returns at once. The flag is tested since
    // the runtime may have gone during the wait.
    if (const std::shared_ptr<bool> flag = alive.lock(); flag && *flag) {
        ready_ = wendl::Future<void>::ready();
    }
}

QCoro::Task<AttachmentFilePtr> SocialProfileRuntime::choosePhoto(std::function<bool()> valid, Pick pick)
{
    if (!current() || !local_->known() || !socialTestHolds(valid) || !valid) {
        cancelled();
    }
    wendl::Completer<AttachmentFilePtr> done;
    const std::uint64_t id = nextPick_++;
    wendl::Future<AttachmentFilePtr> result = done.future();
    // Listed before the pick starts, so that runClose() can wait for it. The entry removes itself
    // when the pick settles, whether with a file or an error.
    picks_.emplace(id, result);
    const std::weak_ptr<bool> alive = alive_;
    result.onSettled([this, alive, id] {
        if (const std::shared_ptr<bool> flag = alive.lock(); flag && *flag) {
            picks_.erase(id);
        }
    });
    // The generation is taken at the time of the call, so a profile change between this call and
    // the chosen file cancels the pick.
    runPick(std::move(valid), std::move(pick), local_->generation(), std::move(done));
    co_return co_await result;
}

QCoro::Task<> SocialProfileRuntime::runPick(std::function<bool()> valid, Pick pick,
                                            SocialProfileService::Epoch generation,
                                            wendl::Completer<AttachmentFilePtr> done)
{
    const std::weak_ptr<bool> alive = alive_;
    const std::shared_ptr<SocialProfileService> local = local_;
    // Tested before the picker opens and again after it returns, because the user may take long
    // enough for the profile, the account or the caller's view to change. In that case the file is
    // not handed over and the caller gets the cancellation.
    const auto holds = [this, alive, local, generation, valid] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && current() && local->generation() == generation && socialTestHolds(valid);
    };
    try {
        co_await socialNextStep();
        if (!holds()) {
            cancelled();
        }
        QCoro::Task<AttachmentFilePtr> picking = pick();
        AttachmentFilePtr file = co_await std::move(picking);
        if (!holds()) {
            cancelled();
        }
        // Either this or the fail() below settles the future, which choosePhoto() and a closing
        // runtime both wait for.
        done.complete(std::move(file));
    } catch (...) {
        done.fail(std::current_exception());
    }
}

SocialProfileRuntime::Detach SocialProfileRuntime::attachPublicPhotos(std::shared_ptr<PublicProfilePhotoRuntime> runtime)
{
    // One public photo runtime at a time, and it must belong to this object. The slot counts as
    // free again once the earlier runtime is destroyed, even if its detach was never called,
    // because only a weak pointer is kept.
    if (!current() || !runtime || runtime->socialRuntime() != this || !publicPhotos_.expired()) {
        wendl::raise<wendl::StateError>("Public profile photo owner unavailable");
    }
    publicPhotos_ = runtime;
    const std::weak_ptr<bool> alive = alive_;
    const std::weak_ptr<PublicProfilePhotoRuntime> weak = runtime;
    return [this, alive, weak] {
        const std::shared_ptr<bool> flag = alive.lock();
        const std::shared_ptr<PublicProfilePhotoRuntime> attached = weak.lock();
        // Compares the attached object, so a late detach from an earlier runtime does not remove
        // the one that took its place.
        if (flag && *flag && attached && publicPhotos_.lock() == attached) {
            publicPhotos_.reset();
        }
    };
}

SocialProfileRuntime::Detach SocialProfileRuntime::attachSociableSource(BandSource bands,
                                                                        std::function<QCoro::Task<>()> close)
{
    if (!current() || sociableToken_) {
        wendl::raise<wendl::StateError>("Sociable source owner unavailable");
    }
    // The token marks this attachment. Its detach clears the slot only while the token still
    // matches, so calling it twice, or after another source was attached, changes nothing.
    const Token token = newToken();
    sociableToken_ = token;
    bandSource_ = std::move(bands);
    sociableClose_ = std::move(close);
    const std::weak_ptr<bool> alive = alive_;
    return [this, alive, token] {
        const std::shared_ptr<bool> flag = alive.lock();
        if (flag && *flag && sociableToken_ == token) {
            sociableToken_.reset();
            bandSource_ = {};
            sociableClose_ = {};
        }
    };
}

QCoro::Task<> SocialProfileRuntime::onClose()
{
    if (!closing_) {
        // Set first, so that current() is false for every callback that runs while the observers,
        // the timer and the service are taken down.
        stale_ = true;
        deviceIdObserver_ = QPropertyNotifier();
        ageObservers_.clear();
        // Makes the callback of a timer already on its way return at its token test.
        expiryToken_ = newToken();
        if (expiryTimer_) {
            expiryTimer_->cancel();
            expiryTimer_.reset();
        }
        expiryDue_.reset();
        disconnect(serviceListener_);
        if (local_) {
            local_->retire();
        }
        wendl::Completer<void> done;
        // Stored before runClose() starts, so a further onClose(), also one made during the
        // closing, waits for the same future and does not begin a second round.
        closing_ = done.future();
        runClose(std::move(done));
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> SocialProfileRuntime::runClose(wendl::Completer<void> done)
{
    // Everything the steps use is held here: the runtime may go while they run.
    const std::function<QCoro::Task<>()> sociableClose = sociableClose_;
    const std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos = publicPhotos_.lock();
    const std::function<QCoro::Task<>()> detach = transportDetach_;
    const std::shared_ptr<SocialProfileEndpoint> endpoint = endpoint_;
    const std::shared_ptr<SocialProfileService> local = local_;
    // A copy, since picks_ loses its entries as the picks settle during the waits below.
    std::vector<wendl::Future<AttachmentFilePtr>> picks;
    for (const auto &[id, pick] : picks_) {
        picks.push_back(pick);
    }
    try {
        // The steps run strictly one after another: first the attached sources that feed the
        // profile, then the transport, the endpoint, the open picks and the local service they
        // rely on. An error in a step other than a pick ends the sequence and becomes the result
        // of the closing future.
        co_await socialNextStep();
        if (sociableClose) {
            QCoro::Task<> closing = sociableClose();
            co_await std::move(closing);
        }
        if (publicPhotos) {
            QCoro::Task<> closing = publicPhotos->onClose();
            co_await std::move(closing);
        }
        if (detach) {
            QCoro::Task<> detaching = detach();
            co_await std::move(detaching);
        }
        if (endpoint) {
            const wendl::Future<void> closing = endpoint->close();
            co_await closing;
        }
        for (const wendl::Future<AttachmentFilePtr> &pick : picks) {
            try {
                co_await pick;
            } catch (...) {
                // A pick's own failure is its caller's.
            }
        }
        if (local) {
            QCoro::Task<> closing = local->onClose();
            co_await std::move(closing);
        }
        QCoro::Task<> base = AppLifecycle::onClose();
        co_await std::move(base);
        done.complete();
    } catch (...) {
        done.fail(std::current_exception());
    }
}

// Builds the runtime from services that must already be registered, then adds the same object
// twice: under its own type and as SocialProfileFeature, so both lookups share one state.
std::shared_ptr<SocialProfileRuntime> installSocialProfileFeature(AppServices &services, wendl::TimeSource &timers,
                                                                  SocialProfileRuntime::ErrorReporter report)
{
    auto runtime = std::make_shared<SocialProfileRuntime>(SocialProfileRuntime::Collaborators{
        services.read<SocialTransport>(), services.read<LoginController>(), services.read<ContactAccessService>(),
        services.read<DatabaseService>(), services.read<MediaOptimizationService>(), services, std::move(report),
        timers});
    services.add(runtime);
    services.add<SocialProfileFeature>(runtime);
    return runtime;
}

} // namespace wendloper

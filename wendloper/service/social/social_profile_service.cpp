/*
 * Keeps one owner's social profile as a stored record plus, from a save until its write succeeds,
 * a draft, and hands out projections that stop being allowed when what they rest on changes. The
 * record must be loaded through ready() before saves, photo preparation or committed reads are
 * accepted. A save replaces the epoch, sets the draft and queues the write; success turns the
 * draft into the committed record. Work captures the epoch pointer when it starts and compares it
 * later, so a save or retirement cancels what began earlier. A failed account test retires the
 * service, and closing does the same before waiting for running work.
 */
#include "service/social/social_profile_service.h"

#include "service/attachments/media_optimization_service.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"



namespace wendloper {

using wendl::ProfileThumbnail;
using wendl::ProfileVisibility;

namespace {

// An empty test and one that throws both count as false, so a failing condition denies instead of
// raising.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

// A test that answers false for good once it has answered false or thrown.
std::function<bool()> latched(std::function<bool()> test)
{
    // Shared because std::function copies its target: with a flag per copy, one copy could still
    // answer true after another had lapsed.
    auto lapsed = std::make_shared<bool>(false);
    return [lapsed, test = std::move(test)] {
        if (!*lapsed && !holds(test)) {
            *lapsed = true;
        }
        return !*lapsed;
    };
}

QString messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::WendlError &known) {
        return known.message();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

[[noreturn]] void cancelled()
{
    throw FeatureAdmissionCancelled();
}

// An unknown age is not adult: 18 passes, 17 and no value do not.
bool adult(std::optional<std::int64_t> age)
{
    return age && *age >= 18;
}

// Completes as a deferred step, after the caller's current step.
wendl::Future<void> nextStep()
{
    wendl::Completer<void> step;
    wendl::MicrotaskQueue::post([step]() mutable { step.complete(); });
    return step.future();
}

} // namespace

SocialProfileService::SocialProfileService(Test account, std::function<Epoch()> publicationGeneration, Test shareAge,
                                           std::function<std::optional<std::int64_t>()> age,
                                           std::function<std::optional<wendl::WaveAgeBand>()> waveBand,
                                           wendl::ProtocolNow clock, QString owner, MediaOptimizationService &media,
                                           AppServices &services, FeatureStore &store)
    : AppComponent(services), account_(std::move(account)), publicationGeneration_(std::move(publicationGeneration)),
      shareAge_(std::move(shareAge)), age_(std::move(age)), waveBand_(std::move(waveBand)), clock_(std::move(clock)),
      owner_(std::move(owner)), media_(media), store_(store)
{
    // Tests the member, since the parameter has already been moved from.
    if (!SocialProfileOwner::from(owner_)) {
        wendl::raise<wendl::ArgumentError>("Invalid social profile owner");
    }
}

// The flag drops before the members are destroyed, so a guard that outlives the service finds it
// false or gone and leaves them alone.
SocialProfileService::~SocialProfileService()
{
    *alive_ = false;
}

// Only the pointer's identity matters, not the 0. A holder of an old epoch keeps its address in
// use, so a new one can't compare equal to it by chance.
SocialProfileService::Epoch SocialProfileService::newEpoch()
{
    return std::make_shared<int>(0);
}

QString SocialProfileService::newToken() const
{
    return wendl::SocialProfileControl::newToken();
}

// Not a pure query: the first failed account test retires the service, which replaces the epoch
// and calls update(). Later calls return false without running the test again.
bool SocialProfileService::accountCheck()
{
    if (retired_ || closed()) {
        return false;
    }
    if (!holds(account_)) {
        retire();
        return false;
    }
    return true;
}

bool SocialProfileService::known()
{
    return loaded_ && accountCheck();
}

// False from the start of a save until its write succeeds. A failed write leaves both draft and
// error, so publishing stays blocked until a later save gets through.
bool SocialProfileService::canPublish()
{
    return known() && !draft_ && !error_;
}

// The unsaved draft wins over the committed record, also after its write failed. While not loaded
// and without a draft there is nothing, even if an older committed record is still held.
std::optional<LocalSocialProfileRecord> SocialProfileService::draft() const
{
    if (draft_) {
        return *draft_;
    }
    return loaded_ ? committed_ : std::nullopt;
}

bool SocialProfileService::currentEpoch(const Epoch &marker)
{
    return canPublish() && marker == epoch_;
}

QCoro::Task<> SocialProfileService::ready()
{
    if (!accountCheck()) {
        cancelled();
    }
    if (loaded_) {
        co_return;
    }
    // Callers that arrive during a load join it; a settled load that left the service unloaded is
    // replaced by a fresh one.
    if (!loading_ || loading_->isReady()) {
        const wendl::Future<void> loading = wendl::share(load());
        loading_ = loading;
        std::weak_ptr<bool> alive = alive_;
        loading.onSettled([this, alive, loading] {
            // If a newer load has taken the slot by now, it is not ready yet and must stay.
            if (alive.lock() && *alive.lock() && loading_ && loading_->isReady()) {
                loading_.reset();
                update();
            }
        });
    }
    // A copy, because the settle handler may reset the member while this coroutine is suspended.
    const wendl::Future<void> loading = *loading_;
    co_await loading;
}

QCoro::Task<> SocialProfileService::retryRead()
{
    // A draft whose write failed also counts as owned, so this throws until a later save has
    // succeeded.
    if ((loading_ && !loading_->isReady()) || draft_) {
        wendl::raise<wendl::StateError>("A profile operation is still owned");
    }
    // Gets past the early return in ready(). Publishing stops here and resumes only if the new
    // read succeeds.
    loaded_ = false;
    co_await ready();
}

QCoro::Task<> SocialProfileService::load()
{
    try {
        const std::optional<QString> text = co_await store_.read(nameSpace(), recordId);
        if (!accountCheck()) {
            cancelled();
        }
        std::optional<LocalSocialProfileRecord> record;
        bool migrate = false;
        if (!text) {
            // With nothing stored, a fresh record is made in memory. It is written below only if
            // the age is shared; otherwise the store stays empty until the first save.
            record.emplace(LocalSocialProfileRecord::Parts{.owner = owner_, .token = newToken()});
            migrate = holds(shareAge_);
        } else {
            record = LocalSocialProfileRecord::decode(*text, owner_);
            migrate = !record->ageVisibilityKnown();
        }
        if (migrate) {
            const std::optional<std::int64_t> age = age_();
            const Epoch generation = publicationGeneration_();
            const bool share = holds(shareAge_);
            // Sharing off gives nobody. Sharing on gives everyone at 18, and contacts at 17 or
            // with an unknown age.
            const ProfileVisibility visibility =
                !share ? ProfileVisibility::nobody : adult(age) ? ProfileVisibility::everyone : ProfileVisibility::contacts;
            LocalSocialProfileRecord::Parts parts = record->parts();
            parts.profile = parts.profile.copyWith({.ageVisibility = visibility});
            parts.ageVisibilityKnown = true;
            // An approval held by the old record is not carried into the migrated one.
            parts.publicPhotoApproval.reset();
            record.emplace(std::move(parts));
            const Epoch epoch = epoch_;
            const QString encoded = record->encode(clock_());
            std::weak_ptr<bool> alive = alive_;
            co_await store_.commitGuarded(
                nameSpace(), {{recordId, encoded}}, {},
                [this, alive, epoch, age, generation, share] {
                    // The visibility was derived from this age, generation and sharing choice, so
                    // the guard refuses the write once one of them differs.
                    const std::shared_ptr<bool> living = alive.lock();
                    return living && *living && accountCheck() && epoch_ == epoch && age_() == age &&
                           publicationGeneration_() == generation && holds(shareAge_) == share;
                });
        }
        // The account may have lapsed during the commit; without this test a retired service would
        // still become loaded.
        if (!accountCheck()) {
            cancelled();
        }
        committed_ = std::move(record);
        loaded_ = true;
        error_.reset();
    } catch (...) {
        // Kept as well as thrown: the waiting caller gets the exception, while the stored message
        // keeps canPublish() false.
        error_ = messageOf(std::current_exception());
        throw;
    }
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::save(
    SocialProfileActionPtr action, std::optional<ProfileAvailabilityDeadline> deadline,
    std::optional<ProfileThumbnail> photo, wendl::SocialProfile profile,
    std::optional<wendl::PublicProfilePhotoApproval> publicPhotoApproval)
{
    // The claim comes last, so an action is not claimed when the service would refuse it anyway.
    if (!loaded_ || !accountCheck() || !action || !action->claim()) {
        cancelled();
    }
    // Everyone is narrowed to contacts unless the age is known to be 18 or more, so the returned
    // record can differ from the profile passed in. Other settings stay as they are.
    if (profile.ageVisibility() == ProfileVisibility::everyone && !adult(age_())) {
        profile = profile.copyWith({.ageVisibility = ProfileVisibility::contacts});
    }
    // Shared so that the pointer identifies this save: write() compares it with the draft to see
    // whether a newer save took over, even one with equal content.
    auto record = std::make_shared<LocalSocialProfileRecord>(LocalSocialProfileRecord::Parts{
        .owner = owner_,
        .token = newToken(),
        .profile = std::move(profile),
        .photo = std::move(photo),
        .deadline = std::move(deadline),
        .publicPhotoApproval = std::move(publicPhotoApproval),
    });
    // Epoch, draft and error all change before update() and before the first suspension. Earlier
    // publications thus lapse at once, not when the write lands.
    epoch_ = newEpoch();
    action->setPublicationEpoch(epoch_);
    draft_ = record;
    error_.reset();
    update();
    const wendl::Future<LocalSocialProfileRecord> written =
        writes_.run<LocalSocialProfileRecord>([this, record, action] { return write(record, action); });
    LocalSocialProfileRecord result = co_await written;
    co_return result;
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::write(std::shared_ptr<LocalSocialProfileRecord> record,
                                                                  SocialProfileActionPtr action)
{
    // Queued: a save made in the same step as this one supersedes it before it writes.
    co_await nextStep();
    std::weak_ptr<bool> alive = alive_;
    // Used before the commit, as the store's guard and after it, so all three stages apply the
    // same rule.
    const auto conditions = [this, alive, record, action] {
        const std::shared_ptr<bool> living = alive.lock();
        return living && *living && accountCheck() && draft_ == record && action->current();
    };
    try {
        if (!conditions()) {
            cancelled();
        }
        const QString text = record->encode(clock_());
        // Carried out of the handler because co_await is not allowed inside a catch block.
        std::exception_ptr failure;
        try {
            co_await store_.commitGuarded(nameSpace(), {{recordId, text}}, {}, conditions);
        } catch (...) {
            failure = std::current_exception();
        }
        // The read-back is worth doing only while this save is still the current one.
        if (failure && conditions()) {
            // A write that reached the store may report a failure all the same: what is there decides.
            std::optional<QString> stored;
            try {
                stored = co_await store_.read(nameSpace(), recordId);
            } catch (...) {
                stored.reset();
            }
            // Compares with the exact text handed to the store. A missing or unreadable record has
            // no value, so the original failure stands.
            if (stored == text) {
                failure = nullptr;
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        // A newer save or a retirement may have come while the store was awaited; this record must
        // then not become the committed one.
        if (!conditions()) {
            cancelled();
        }
        // The epoch stays the one set in save(), so it matches the one given to the action, and
        // publications made from here on carry it.
        committed_ = *record;
        draft_.reset();
        error_.reset();
        update();
        LocalSocialProfileRecord written = *record;
        co_return written;
    } catch (...) {
        const std::shared_ptr<bool> living = alive.lock();
        // A superseded save must not put its cancellation on the newer draft. If A is waiting on
        // the store when B is saved, A throws to its own caller and the error stays clear for B.
        if (living && *living && draft_ == record) {
            error_ = messageOf(std::current_exception());
            update();
        }
        throw;
    }
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::readCommittedRecord()
{
    if (!loaded_ || !accountCheck()) {
        cancelled();
    }
    // Taken before queueing: called right after a save, this waits behind that write and reads its
    // result, while a save made during the wait cancels it.
    const Epoch epoch = epoch_;
    const wendl::Future<LocalSocialProfileRecord> read =
        writes_.run<LocalSocialProfileRecord>([this, epoch] { return readCommitted(epoch); });
    LocalSocialProfileRecord record = co_await read;
    co_return record;
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::readCommitted(Epoch epoch)
{
    if (!accountCheck() || epoch_ != epoch) {
        cancelled();
    }
    std::weak_ptr<bool> alive = alive_;
    const std::optional<QString> text = co_await store_.read(nameSpace(), recordId);
    const std::shared_ptr<bool> living = alive.lock();
    if (!living || !*living || !accountCheck() || epoch_ != epoch) {
        cancelled();
    }
    // Reachable although loaded, since load() can keep a fresh record in memory without writing
    // it.
    if (!text) {
        wendl::raise<wendl::StateError>("Committed social profile unavailable");
    }
    co_return LocalSocialProfileRecord::decode(*text, owner_);
}

QCoro::Task<ProfileThumbnail> SocialProfileService::preparePhoto(AttachmentFilePtr file, SocialProfileActionPtr action)
{
    if (!loaded_ || !accountCheck() || !action || !action->claim()) {
        cancelled();
    }
    const std::uint64_t id = nextPreparation_++;
    wendl::Completer<void> done;
    // Tracked so that runClose() can wait for the preparation to end.
    preparations_.emplace(id, done.future());
    std::weak_ptr<bool> alive = alive_;
    auto untrack = [this, alive, id, done]() mutable {
        const std::shared_ptr<bool> living = alive.lock();
        if (living && *living) {
            preparations_.erase(id);
        }
        // Completed even when the service is gone, so that nobody waiting on the future is left
        // hanging.
        done.complete();
    };
    // The failure is held back so that success and failure both pass through untrack() before the
    // caller resumes.
    std::exception_ptr failure;
    std::optional<ProfileThumbnail> photo;
    try {
        photo = co_await runPreparation(std::move(file), std::move(action), epoch_);
    } catch (...) {
        failure = std::current_exception();
    }
    untrack();
    if (failure) {
        std::rethrow_exception(failure);
    }
    ProfileThumbnail prepared = *photo;
    co_return prepared;
}

QCoro::Task<ProfileThumbnail> SocialProfileService::runPreparation(AttachmentFilePtr file,
                                                                   SocialProfileActionPtr action, Epoch epoch)
{
    std::weak_ptr<bool> alive = alive_;
    // Throws rather than returning a result, and runs again after each await: a save, a retirement
    // or a lapsed action during the media work or the read discards the photo.
    const auto check = [this, alive, action, epoch] {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living || !accountCheck() || epoch_ != epoch || !action->current()) {
            cancelled();
        }
    };
    check();
    const AttachmentFilePtr prepared =
        co_await media_.prepareAttachment(std::move(file), false, true, AttachmentPurpose::profilePhoto);
    check();
    const QByteArray bytes = co_await prepared->readAll();
    check();
    co_return ProfileThumbnail(bytes);
}

std::optional<SocialProfileSource> SocialProfileService::publication(wendl::ProfileAudience audience, Test valid,
                                                                     bool contactsOnly, bool restricted,
                                                                     wendl::ProfileSurface surface,
                                                                     bool adultPublicPhotoApproved,
                                                                     std::optional<std::int64_t> age)
{
    if (!canPublish() || !holds(valid) || !committed_) {
        return std::nullopt;
    }
    const Epoch epoch = epoch_;
    const wendl::Timestamp now = clock_();
    SocialProfileSource source;
    source.projection = committed_->project(adultPublicPhotoApproved, age, audience, contactsOnly, now, restricted, surface);
    // The remaining time is given only when the projection itself shows availability, so an
    // audience that is denied it does not learn of the deadline.
    if (source.projection.availability != wendl::ProfileAvailability::none && committed_->deadline()) {
        source.remainingAvailability = committed_->deadline()->remainingAt(now);
    }
    std::weak_ptr<bool> alive = alive_;
    // The projection is a snapshot, while this test is live: the next save makes it false, and the
    // latch keeps it false even if valid() later passes again.
    source.allowed = latched([this, alive, epoch, valid] {
        const std::shared_ptr<bool> living = alive.lock();
        return living && *living && currentEpoch(epoch) && valid();
    });
    return source;
}

ProfilePhotoSourcePtr SocialProfileService::photoPublication(wendl::ProfileAudience audience, Test valid,
                                                             bool contactsOnly, bool restricted)
{
    const std::optional<SocialProfileSource> source =
        publication(audience, std::move(valid), contactsOnly, restricted, wendl::ProfileSurface::encryptedProfile);
    // The projection decides whether this audience may have the photo; the photo itself comes from
    // the committed record. The source shares the publication's latch.
    if (!source || !source->projection.photo || !committed_ || !committed_->photo()) {
        return nullptr;
    }
    return std::make_shared<ProfilePhotoSource>(*committed_->photo(), source->allowed);
}

ProfilePhotoSourcePtr SocialProfileService::wavePhotoPublication(wendl::WaveAgeBand band, Test valid)
{
    // No projection is made here: of the photo visibility settings only nobody blocks, and the
    // band test below does the rest.
    if (!canPublish() || !committed_ || !committed_->photo() ||
        committed_->profile().photoVisibility() == ProfileVisibility::nobody) {
        return nullptr;
    }
    const Epoch epoch = epoch_;
    Epoch generation;
    try {
        generation = publicationGeneration_();
    } catch (...) {
        return nullptr;
    }
    std::weak_ptr<bool> alive = alive_;
    auto permitted = latched([this, alive, epoch, valid, band, generation] {
        const std::shared_ptr<bool> living = alive.lock();
        // An unknown current band never equals the requested one, so losing the band ends the
        // permission.
        return living && *living && currentEpoch(epoch) && valid() && waveBand_() == band &&
               publicationGeneration_() == generation;
    });
    // Run once now so that a condition already false yields no source. An empty valid ends here
    // too, because calling it throws and the latch reads that as false.
    if (!permitted()) {
        return nullptr;
    }
    return std::make_shared<ProfilePhotoSource>(*committed_->photo(), std::move(permitted));
}

void SocialProfileService::retire()
{
    if (retired_) {
        return;
    }
    // Set before update(), so an account check made from there returns at once instead of retiring
    // again.
    retired_ = true;
    epoch_ = newEpoch();
    update();
}

QCoro::Task<> SocialProfileService::onClose()
{
    // Repeated calls await the same shared close, so the steps run once.
    if (!closing_) {
        closing_ = wendl::share(runClose());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> SocialProfileService::runClose()
{
    // Retiring first makes running work fail at its next check, which shortens the waits below.
    // They use settled(), since a failed load or write must not stop the close.
    retire();
    if (loading_) {
        const wendl::Future<void> loading = *loading_;
        co_await loading.settled();
    }
    co_await writes_.idle().settled();
    // Copied first, because each finishing preparation erases itself from the map and would upset
    // a loop that suspends while iterating over it.
    std::vector<wendl::Future<void>> preparing;
    for (const auto &[id, preparation] : preparations_) {
        preparing.push_back(preparation);
    }
    for (const wendl::Future<void> &preparation : preparing) {
        co_await preparation.settled();
    }
    // The base closes last, once loads, writes and preparations have ended.
    co_await AppComponent::onClose();
}

} // namespace wendloper

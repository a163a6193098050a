/*
 * Decides whether the account's profile photo may be shown to everyone, and takes that permission
 * back when the conditions behind it change. The live permission is approvedToken_, the token of
 * one committed profile record, which is judged again against the age gate, the contact
 * restriction and the mode whenever it is read. Taking back a public photo goes in three steps:
 * store an intent record, save the profile without approval, erase the intent; a load that finds a
 * leftover intent runs the withdrawal again. choiceScope_ and operationScope_ are compared by
 * identity, so work that captured an older scope learns that it has lapsed. ready() has to succeed
 * before a public save or approved() can.
 */
#include "service/social/public_photo_approval_owner.h"

#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/social/sociable_mode_store.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"
#include "core/json.h"

#include <QTimeZone>

namespace wendloper {

using wendl::ProfileVisibility;
using wendl::PublicProfilePhotoApproval;

namespace {

constexpr int kAdultAge = 18;

[[noreturn]] void cancelled()
{
    throw FeatureAdmissionCancelled();
}

[[noreturn]] void unavailableIntent()
{
    wendl::raise<wendl::FormatError>("Unavailable public photo withdrawal");
}

// An empty function and one that throws both count as false, so a condition that cannot be checked
// refuses instead of admitting.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

// The running operation, unless it already ended in the step that started it.
void keepRunning(std::optional<wendl::Future<void>> &slot, const wendl::Future<void> &operation)
{
    // The coroutine may finish before its future reaches the caller, and its own cleanup has then
    // already set or reset the slot. Storing the finished future over that would, for save_, make
    // each later save() cancel as if one were still running.
    if (!operation.isReady()) {
        slot = operation;
    }
}

bool everyone(const wendl::SocialProfile &profile)
{
    return profile.photoVisibility() == ProfileVisibility::everyone;
}

} // namespace

// Asks for 18 years twice: from the age the gate holds, where a missing age counts as 0, and from
// the birth date as of the gate's today. With a held age of 18 and a birth date that gives 17, the
// answer is false.
bool adultByAgeGate(const AgeGateService &gate)
{
    try {
        if (!gate.decisionSettled() || gate.age().value_or(0) < kAdultAge) {
            return false;
        }
        const std::optional<QDate> birth = gate.birthDate();
        return birth && AgeGateService::ageOn(*birth, gate.today()) >= kAdultAge;
    } catch (...) {
        return false;
    }
}

// Judges a stored record without looking at the owner's own state, so load can use it before
// approvedToken_ exists. The approval is bound to the mode's committed choice token: a new choice
// token makes an older approval worthless, even with the mode on.
bool publicProfilePhotoApproved(const AgeGateService &gate, bool restricted, const LocalSocialProfileRecord &record,
                                SociableModeStore &mode)
{
    try {
        if (restricted || !gate.decisionSettled() || mode.owner() != record.owner().id() || !mode.eligible() ||
            !everyone(record.profile())) {
            return false;
        }
        const std::optional<PublicProfilePhotoApproval> &approval = record.publicPhotoApproval();
        if (!approval || !mode.enabled() || mode.committedChoiceToken() != approval->choiceToken()) {
            return false;
        }
        const std::optional<QDate> birth = gate.birthDate();
        if (!birth) {
            return false;
        }
        const QDate today = gate.today();
        // runSave stores the approval day as midnight UTC, so the date has to be read in UTC too;
        // in a zone behind UTC a local reading would give the day before.
        const QDate day = approval->approvedOn().toUTC().date();
        // The age must suffice today and on the day of approval. For a birth date of 10 June 2000,
        // an approval of 9 June 2018 stays invalid later on, because the age that day was 17. A
        // day after today, as when the clock was set back, is refused as well.
        if (day > today || AgeGateService::ageOn(*birth, today) < kAdultAge ||
            AgeGateService::ageOn(*birth, day) < kAdultAge) {
            return false;
        }
        // The values above were read one after another, so those that can move are read again
        // before the answer is given.
        return gate.decisionSettled() && mode.eligible() && mode.committedChoiceToken() == approval->choiceToken();
    } catch (...) {
        return false;
    }
}

PublicPhotoApprovalOwner::PublicPhotoApprovalOwner(Collaborators c)
    : profile_(c.profile), mode_(c.mode), gate_(c.gate), contacts_(c.contacts), current_(std::move(c.current)),
      report_(std::move(c.report)), services_(c.services), store_(c.profile.store()), accountId_(c.profile.owner())
{
    // The intent record and the profile must belong to one account and one database; otherwise a
    // withdrawal stored for one account could steer the profile of another.
    if (&profile_.services() != &services_ || mode_.owner() != accountId_ ||
        &mode_.store().database() != &store_.database()) {
        wendl::raise<wendl::ArgumentError>("Public photo requires the original account graph");
    }
}

PublicPhotoApprovalOwner::~PublicPhotoApprovalOwner() = default;

void PublicPhotoApprovalOwner::onInit()
{
    listeners_.push_back(connect(&profile_, &SocialProfileService::changed, this, [this] { profileChanged(); }));
    listeners_.push_back(connect(&mode_, &SociableModeService::changed, this, [this] { modeChanged(); }));
    // addNotifier leaves out the initial values: only later changes count.
    const auto policy = [this] { policyChanged(); };
    // The returned notifiers are kept because a Qt property notifier stops reporting when it is
    // destroyed.
    observers_.push_back(contacts_.bindableRestricted().addNotifier(policy));
    observers_.push_back(gate_.bindableAccess().addNotifier(policy));
    observers_.push_back(gate_.bindableAge().addNotifier(policy));
    observers_.push_back(gate_.bindableRevision().addNotifier(policy));
}

// A const check with a lasting effect: the first time current_ does not hold, the owner retires
// and this answers false from then on, even if current_ would hold again. Code that resumes after
// a co_await calls it again for that reason.
bool PublicPhotoApprovalOwner::accountCheck() const
{
    if (retired_ || closed_) {
        return false;
    }
    if (!holds(current_)) {
        retire();
        return false;
    }
    return true;
}

// Replacing both scopes makes tests and comparisons that captured the older ones fail. No notify()
// is sent from here, since this can run inside a plain query such as approved().
void PublicPhotoApprovalOwner::retire() const
{
    retired_ = true;
    approvedToken_.reset();
    choiceScope_ = newScope();
    operationScope_ = newScope();
}

bool PublicPhotoApprovalOwner::restricted() const
{
    return contacts_.bindableRestricted().value();
}

// Holds the owner weakly, so a test kept by a store or a profile action does not extend its life;
// once the owner is gone the test answers false.
PublicPhotoApprovalOwner::Test PublicPhotoApprovalOwner::accountTest() const
{
    const std::weak_ptr<const PublicPhotoApprovalOwner> weak = weak_from_this();
    return [weak] {
        const std::shared_ptr<const PublicPhotoApprovalOwner> self = weak.lock();
        return self && self->accountCheck();
    };
}

// Collects what runClose() has to wait for. Finished operations are dropped at each call, so the
// list does not grow with the number of operations done.
void PublicPhotoApprovalOwner::track(const wendl::Future<void> &operation)
{
    std::erase_if(pending_, [](const wendl::Future<void> &each) { return each.isReady(); });
    if (!operation.isReady()) {
        pending_.push_back(operation);
    }
}

bool PublicPhotoApprovalOwner::known() const
{
    return loaded_ && intentKnown_ && accountCheck();
}

// Leaves the mode out, so it can hold while the mode is still off; eligible() adds the mode.
bool PublicPhotoApprovalOwner::adultChoicePermitted() const
{
    try {
        return accountCheck() && !restricted() && adultByAgeGate(gate_);
    } catch (...) {
        return false;
    }
}

bool PublicPhotoApprovalOwner::eligible() const
{
    try {
        return adultChoicePermitted() && mode_.enabled() && mode_.eligible();
    } catch (...) {
        return false;
    }
}

// Callers compare the pointer they got earlier with the present one. It changes with the mode, a
// policy value or retirement, but not with a mere profile save, and is null once the account check
// fails.
PublicPhotoApprovalOwner::Scope PublicPhotoApprovalOwner::choiceScope() const
{
    return accountCheck() ? choiceScope_ : nullptr;
}

// The flags answer first, so a pending withdrawal ends the approval at once, while the committed
// record may still say "everyone". The token comparison then ties the approval to the very record
// it was given for.
bool PublicPhotoApprovalOwner::approved() const
{
    if (!loaded_ || failure_ || !intentKnown_ || intentRecorded_ || withdrawalPending_ || !eligible() ||
        !profile_.canPublish() || !approvedToken_) {
        return false;
    }
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    try {
        return committed && committed->token() == *approvedToken_ &&
               publicProfilePhotoApproved(gate_, restricted(), *committed, mode_);
    } catch (...) {
        return false;
    }
}

// saveIntent() compares the stored text with this string exactly, while readIntent() parses it. A
// change of spacing or field order would pass the reader but fail the comparison if the stored
// text were of the older form.
QString PublicPhotoApprovalOwner::intentValue() const
{
    return QStringLiteral("{\"version\":1,\"owner\":\"%1\"}").arg(accountId_);
}

QCoro::Task<> PublicPhotoApprovalOwner::ready()
{
    if (!accountCheck()) {
        cancelled();
    }
    // After a success load_ holds a completed future, so later calls return at once; after a
    // failure runLoad() has reset it, so the next call loads again.
    if (!load_) {
        keepRunning(load_, wendl::share(runLoad()));
        // If load_ is empty here, the load failed before its first suspension and has left the
        // reason in failure_, which is handed to this caller.
        if (load_) {
            track(*load_);
        } else {
            co_await wendl::Future<void>::failed(failure_ ? failure_ : std::make_exception_ptr(FeatureAdmissionCancelled()));
            co_return;
        }
    }
    // A copy, because runLoad() reassigns or resets load_ while this coroutine is waiting.
    const wendl::Future<void> loading = *load_;
    co_await loading;
}

// Validates without storing anything. No text is valid and means no withdrawal is open; text of
// another version, owner or shape throws, which fails the load and leaves intentKnown_ unset, so a
// public save stays refused.
void PublicPhotoApprovalOwner::readIntent(const std::optional<QString> &text) const
{
    if (!text) {
        return;
    }
    if (text->size() > maxIntentLength) {
        unavailableIntent();
    }
    wendl::Json value;
    try {
        value = wendl::json::parse(text->toUtf8());
    } catch (const wendl::FormatError &) {
        unavailableIntent();
    }
    const wendl::Json *version = wendl::json::field(value, "version");
    if (!value.is_object() || !version || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
        wendl::json::textField(value, "owner") != accountId_) {
        unavailableIntent();
    }
}

// approved() cannot serve here: it needs loaded_ and approvedToken_, which the load sets after
// this answer.
bool PublicPhotoApprovalOwner::validSavedApproval() const
{
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    return committed && profile_.canPublish() && publicProfilePhotoApproved(gate_, restricted(), *committed, mode_);
}

QCoro::Task<> PublicPhotoApprovalOwner::runLoad()
{
    // Keeps the owner alive across the suspensions below.
    const std::shared_ptr<PublicPhotoApprovalOwner> self = shared_from_this();
    try {
        // A QCoro::Task starts when it is called, so both services load side by side before either
        // is awaited.
        QCoro::Task<> profileReady = profile_.ready();
        QCoro::Task<> modeReady = mode_.ready();
        co_await std::move(profileReady);
        co_await std::move(modeReady);
        const std::optional<QString> text = co_await store_.read(withdrawalNamespace(), intentId);
        if (!accountCheck()) {
            cancelled();
        }
        readIntent(text);
        intentRecorded_ = text.has_value();
        // Must be set before withdraw() is called below. With the intent unknown, withdraw() waits
        // for ready(), and this load would then wait for itself.
        intentKnown_ = true;
        const Scope scope = choiceScope_;
        const bool valid = validSavedApproval();
        // A change raised during the evaluation replaces choiceScope_, and the answer would then
        // belong to the former conditions.
        if (scope != choiceScope_) {
            cancelled();
        }
        // A leftover intent, a policy change during the load and a record that does not qualify
        // all lead to a withdrawal. For a profile that was not public, withdraw() finds nothing to
        // do and returns without saving.
        if (intentRecorded_ || withdrawalPending_ || !valid) {
            QCoro::Task<> withdrawing = withdraw();
            co_await std::move(withdrawing);
        } else {
            approvedToken_ = profile_.committed()->token();
        }
        if (!accountCheck()) {
            cancelled();
        }
        loaded_ = true;
        failure_ = nullptr;
        load_ = wendl::Future<void>::ready();
        notify();
    } catch (...) {
        load_.reset();
        failure_ = std::current_exception();
        notify();
        throw;
    }
}

// Writes the intent when withdrawn is true and erases it when false. intentRecorded_ follows only
// after the store's state is confirmed and the test still holds.
QCoro::Task<> PublicPhotoApprovalOwner::saveIntent(bool withdrawn, Test test)
{
    const QString expected = intentValue();
    FeatureStore::Records records;
    QStringList evictions;
    if (withdrawn) {
        records.insert({intentId, expected});
    } else {
        evictions << intentId;
    }
    // C++ does not allow co_await inside a catch handler, so the failure is carried out of it and
    // the store is read afterwards.
    std::exception_ptr failure;
    try {
        co_await store_.commitGuarded(withdrawalNamespace(), records, evictions, test);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!holds(test)) {
            std::rethrow_exception(failure);
        }
        // A commit may report a failure although it took effect. If the store now holds the wanted
        // state (the exact text after a write, nothing after an erase), the step counts as done;
        // otherwise the first failure is thrown, also when this read fails.
        std::optional<QString> stored;
        try {
            stored = co_await store_.read(withdrawalNamespace(), intentId);
        } catch (...) {
            std::rethrow_exception(failure);
        }
        if (!holds(test) || stored != (withdrawn ? std::optional<QString>(expected) : std::nullopt)) {
            std::rethrow_exception(failure);
        }
    }
    if (!holds(test)) {
        cancelled();
    }
    intentRecorded_ = withdrawn;
}

bool PublicPhotoApprovalOwner::nothingToWithdraw() const
{
    // A recorded intent is work in itself: if the app stopped after the profile was saved but
    // before the intent was erased, the profile already says "contacts" and yet the record must
    // still be removed.
    if (intentRecorded_) {
        return false;
    }
    const std::optional<LocalSocialProfileRecord> draft = profile_.draft();
    if (!draft) {
        return true;
    }
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    return !draft->publicPhotoApproval() && !everyone(draft->profile()) &&
           (!committed || (!committed->publicPhotoApproval() && !everyone(committed->profile())));
}

// The three assignments below run before the first suspension, so approved() is already false when
// the caller gets its task back. A call during a running withdrawal joins that one and starts no
// second.
QCoro::Task<> PublicPhotoApprovalOwner::withdraw()
{
    approvedToken_.reset();
    operationScope_ = newScope();
    withdrawalPending_ = true;
    if (withdrawal_) {
        const wendl::Future<void> running = *withdrawal_;
        co_await running;
        co_return;
    }
    if (!accountCheck()) {
        cancelled();
    }
    // The load sees withdrawalPending_ and withdraws by itself; the call after it then usually
    // finds nothing left and clears the flag.
    if (!intentKnown_) {
        // The owner is passed as a parameter because parameters are copied into the coroutine
        // frame, whereas captures would die with this temporary lambda at the first suspension.
        const wendl::Future<void> again = wendl::share([](std::shared_ptr<PublicPhotoApprovalOwner> self) -> QCoro::Task<> {
            QCoro::Task<> loading = self->ready();
            co_await std::move(loading);
            QCoro::Task<> withdrawing = self->withdraw();
            co_await std::move(withdrawing);
        }(shared_from_this()));
        track(again);
        co_await again;
        co_return;
    }
    if (nothingToWithdraw()) {
        withdrawalPending_ = false;
        notify();
        co_return;
    }
    const wendl::Future<void> running = wendl::share(runWithdraw());
    keepRunning(withdrawal_, running);
    track(running);
    co_await running;
}

QCoro::Task<> PublicPhotoApprovalOwner::runWithdraw()
{
    const std::shared_ptr<PublicPhotoApprovalOwner> self = shared_from_this();
    try {
        // Written before the profile changes, so a stop anywhere between here and the erase below
        // is picked up by the next load. A retry that finds the intent recorded skips this step.
        if (!intentRecorded_) {
            co_await saveIntent(true, accountTest());
        }
        if (!accountCheck()) {
            cancelled();
        }
        const SocialProfileService::Epoch marker = profile_.generation();
        const LocalSocialProfileRecord committed = co_await profile_.readCommittedRecord();
        // A new generation means the profile changed during the read; saving the record just read
        // would overwrite that change.
        if (!accountCheck() || profile_.generation() != marker) {
            cancelled();
        }
        const std::optional<LocalSocialProfileRecord> draft = profile_.draft();
        // The stricter wish wins. With a committed "everyone" and a draft "nobody" the result is
        // "nobody"; with no "nobody" in either it is "contacts".
        const bool nobody = committed.profile().photoVisibility() == ProfileVisibility::nobody ||
                            (draft && draft->profile().photoVisibility() == ProfileVisibility::nobody);
        auto action = std::make_shared<SocialProfileAction>(accountTest());
        // Saves the committed deadline, photo and fields again with the lower visibility and no
        // approval. Other edits in the draft are not taken into this save.
        const LocalSocialProfileRecord saved = co_await profile_.save(
            action, committed.deadline(), committed.photo(),
            committed.profile().copyWith(
                {.photoVisibility = nobody ? ProfileVisibility::nobody : ProfileVisibility::contacts}),
            std::nullopt);
        const Test account = accountTest();
        const QString token = saved.token();
        // The intent is erased only while the record just saved is the committed one. If another
        // has taken its place, the intent stays and the withdrawal fails.
        co_await saveIntent(false, [this, account, token] {
            return account() && profile_.canPublish() && profile_.committed() &&
                   profile_.committed()->token() == token;
        });
        withdrawal_.reset();
        withdrawalPending_ = false;
        failure_ = nullptr;
        notify();
    } catch (...) {
        // withdrawalPending_ is left true on purpose of the checks that read it: approved() and
        // public saves stay refused until a later withdrawal, or a save that is not public,
        // succeeds.
        withdrawal_.reset();
        failure_ = std::current_exception();
        notify();
        throw;
    }
}

// Keeps the committed photo and deadline and changes the visibility alone. An empty photo is
// allowed, and with no retained approval the choice gets today's date.
QCoro::Task<> PublicPhotoApprovalOwner::approve(SocialProfileActionPtr action)
{
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    if (!committed) {
        cancelled();
    }
    co_await save(std::move(action), committed->deadline(), profile_.generation(), committed->photo(), true,
                  committed->profile().copyWith({.photoVisibility = ProfileVisibility::everyone}), true,
                  std::nullopt);
}

QCoro::Task<> PublicPhotoApprovalOwner::saveProfile(SocialProfileActionPtr action,
                                                    std::optional<ProfileAvailabilityDeadline> deadline,
                                                    SocialProfileService::Epoch revision,
                                                    std::optional<wendl::ProfileThumbnail> photo, bool publicChoice,
                                                    wendl::SocialProfile profile)
{
    // An approved "Everyone" choice without a photo keeps its day and token.
    std::optional<PublicProfilePhotoApproval> retained;
    // An example: "everyone" was approved without a photo on 3 March. Editing the name on 10 March
    // keeps 3 March; adding a photo on 10 March makes a new approval dated that day.
    if (!photo && approved()) {
        const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
        if (committed && !committed->photo()) {
            retained = committed->publicPhotoApproval();
        }
    }
    // Without a retained approval an empty photo is not allowed, so a public choice without a
    // photo is saved as "contacts".
    co_await save(std::move(action), std::move(deadline), std::move(revision), std::move(photo), publicChoice,
                  std::move(profile), retained.has_value(), retained);
}

QCoro::Task<> PublicPhotoApprovalOwner::save(SocialProfileActionPtr action,
                                             std::optional<ProfileAvailabilityDeadline> deadline,
                                             SocialProfileService::Epoch revision,
                                             std::optional<wendl::ProfileThumbnail> photo, bool publicChoice,
                                             wendl::SocialProfile profile, bool emptyPhotoAllowed,
                                             std::optional<PublicProfilePhotoApproval> retainedApproval)
{
    const bool isPublic = publicChoice && everyone(profile) && (photo || emptyPhotoAllowed);
    // One save at a time, none during a withdrawal, and only from the generation the caller was
    // looking at; a stale form cannot overwrite newer data.
    if (save_ || withdrawal_ || !profile_.known() || revision != profile_.generation() || !action ||
        !action->current() || !accountCheck()) {
        cancelled();
    }
    // A public save needs a settled state on top of that. A save that is not public skips these
    // conditions, so the user can still lower the visibility after a failure or before the load is
    // done.
    if (isPublic && (!loaded_ || !intentKnown_ || withdrawalPending_ || intentRecorded_ || failure_ || !eligible() ||
                     !profile_.canPublish())) {
        cancelled();
    }
    const Scope choice = choiceScope_;
    const std::optional<QString> choiceToken = isPublic ? mode_.committedChoiceToken() : std::nullopt;
    if (isPublic && !choiceToken) {
        cancelled();
    }
    // "Everyone" without a valid public choice is lowered to "contacts", so the profile is not
    // saved as public without an approval beside it.
    if (!isPublic && everyone(profile)) {
        profile = profile.copyWith({.photoVisibility = ProfileVisibility::contacts});
    }
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    // This save itself takes back a public photo, so runSave() has to frame it with the intent
    // record as runWithdraw() does.
    const bool withdrawing =
        !isPublic && intentKnown_ &&
        (intentRecorded_ || (committed && (committed->publicPhotoApproval() || everyone(committed->profile()))));

    // The test below needs the action that will own it, which does not exist yet. The holder is
    // filled afterwards, and weakly, since a strong pointer would let the action keep itself
    // alive.
    auto internalHolder = std::make_shared<std::weak_ptr<SocialProfileAction>>();
    const std::weak_ptr<PublicPhotoApprovalOwner> weak = weak_from_this();
    const std::weak_ptr<SocialProfileAction> user = action;
    auto internal = std::make_shared<SocialProfileAction>(
        [weak, user, internalHolder, revision, isPublic, choice, choiceToken] {
            const std::shared_ptr<PublicPhotoApprovalOwner> self = weak.lock();
            const SocialProfileActionPtr held = user.lock();
            const SocialProfileActionPtr own = internalHolder->lock();
            if (!self || !held || !own || !self->accountCheck() || !held->current()) {
                return false;
            }
            const SocialProfileService::Epoch &now = self->profile_.generation();
            // The save moves the generation itself. Two values are therefore accepted: the
            // revision it started from and the epoch this action published; another one means
            // someone else changed the profile.
            if (now != revision && (!own->publicationEpoch() || now != own->publicationEpoch())) {
                return false;
            }
            // A save that is not public survives a change of policy, but a public one ends with
            // the choice it was based on.
            return !isPublic || (self->eligible() && self->choiceScope_ == choice &&
                                 self->mode_.committedChoiceToken() == choiceToken);
        });
    *internalHolder = internal;
    // Claimed after the checks above, so a refused save leaves the user's action unclaimed.
    if (!action->claim()) {
        cancelled();
    }
    // The map is keyed by raw address, which a new action may get again after an old one is freed.
    std::erase_if(actions_, [](const auto &entry) { return entry.second.user.expired(); });
    actions_[action.get()] = Remembered{action, internal};

    // The former approval and its publications end before the save starts; they do not come back
    // if it fails.
    approvedToken_.reset();
    operationScope_ = newScope();
    const wendl::Future<void> running =
        wendl::share(runSave(internal, std::move(deadline), std::move(photo), std::move(profile), isPublic,
                             withdrawing, choiceToken, std::move(retainedApproval)));
    keepRunning(save_, running);
    track(running);
    notify();
    co_await running;
}

QCoro::Task<> PublicPhotoApprovalOwner::runSave(SocialProfileActionPtr internal,
                                                std::optional<ProfileAvailabilityDeadline> deadline,
                                                std::optional<wendl::ProfileThumbnail> photo,
                                                wendl::SocialProfile profile, bool isPublic, bool withdrawing,
                                                std::optional<QString> choiceToken,
                                                std::optional<PublicProfilePhotoApproval> retainedApproval)
{
    const std::shared_ptr<PublicPhotoApprovalOwner> self = shared_from_this();
    try {
        if (!internal->current()) {
            cancelled();
        }
        if (withdrawing && !intentRecorded_) {
            co_await saveIntent(true, accountTest());
        }
        if (!internal->current()) {
            cancelled();
        }
        std::optional<PublicProfilePhotoApproval> approval;
        if (isPublic) {
            // Takes the gate's day, not the system clock's, so that the later age checks compare
            // days from one source.
            approval = retainedApproval ? *retainedApproval
                                        : PublicProfilePhotoApproval(QDateTime(gate_.today(), QTime(0, 0), QTimeZone::utc()),
                                                                     *choiceToken);
        }
        const LocalSocialProfileRecord saved =
            co_await profile_.save(internal, std::move(deadline), std::move(photo), std::move(profile), approval);
        const auto isCommitted = [this, token = saved.token()] {
            const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
            return committed && committed->token() == token;
        };
        // Another record may have been committed by the time the save resumes; its token would not
        // match, and approving it here would cover content this save did not write.
        if (!internal->current() || !isCommitted()) {
            cancelled();
        }
        if (withdrawing) {
            const Test account = accountTest();
            co_await saveIntent(false, [this, account, isCommitted] {
                return account() && profile_.canPublish() && isCommitted();
            });
        }
        approvedToken_ = isPublic ? std::optional<QString>(saved.token()) : std::nullopt;
        operationScope_ = newScope();
        // Before the stored intent has been read, a successful save says nothing about an open
        // withdrawal, so both flags stay as they are.
        if (intentKnown_) {
            failure_ = nullptr;
            withdrawalPending_ = false;
        }
        save_.reset();
        notify();
    } catch (...) {
        save_.reset();
        failure_ = std::current_exception();
        notify();
        throw;
    }
}

bool PublicPhotoApprovalOwner::profileSaveWasAdmittedTo(const SocialProfileActionPtr &action,
                                                        const SocialProfileService::Epoch &revision) const
{
    // An empty revision is refused because it would equal the epoch of an action that has not
    // published yet.
    if (!action || !revision || !accountCheck()) {
        return false;
    }
    const auto found = actions_.find(action.get());
    // Comparing the locked pointer with the action rules out an entry whose address was reused.
    return found != actions_.end() && found->second.user.lock() == action &&
           found->second.internal->publicationEpoch() == revision;
}

std::optional<SocialProfileSource> PublicPhotoApprovalOwner::publication(Test valid) const
{
    if (!accountCheck()) {
        return std::nullopt;
    }
    const Scope operation = operationScope_;
    // Fixed at creation: a publication made with the approval ends when the approval does, while
    // one made without it is not bound to it.
    const bool wasApproved = approved();
    const std::weak_ptr<const PublicPhotoApprovalOwner> weak = weak_from_this();
    // Once the test has failed it stays false, even if the conditions return. The flag is shared,
    // so copies of the test lapse together.
    auto lapsed = std::make_shared<bool>(false);
    Test test = [weak, operation, valid, wasApproved, lapsed] {
        if (*lapsed) {
            return false;
        }
        const std::shared_ptr<const PublicPhotoApprovalOwner> self = weak.lock();
        const bool holdsNow = self && self->accountCheck() && self->operationScope_ == operation && holds(valid) &&
                              (!wasApproved || holds([&self] { return self->approved(); }));
        *lapsed = !holdsNow;
        return holdsNow;
    };
    std::optional<std::int64_t> age;
    if (const std::optional<int> gateAge = gate_.age()) {
        age = *gateAge;
    }
    return profile_.publication(wendl::ProfileAudience::stranger, std::move(test), false, restricted(),
                                wendl::ProfileSurface::encryptedPublicProfile, wasApproved, age);
}

// The projection decides whether a photo may be shown at all; the photo itself comes from the
// committed record, with the publication's permission attached to it.
ProfilePhotoSourcePtr PublicPhotoApprovalOwner::photoPublication(Test valid) const
{
    if (!approved()) {
        return nullptr;
    }
    const std::optional<SocialProfileSource> source = publication(std::move(valid));
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    if (!source || !source->projection.photo || !committed || !committed->photo()) {
        return nullptr;
    }
    return std::make_shared<ProfilePhotoSource>(*committed->photo(), source->allowed);
}

// A profile change ends the running publications, but the approval falls only if its record is no
// longer the committed one or publishing is not possible.
void PublicPhotoApprovalOwner::profileChanged()
{
    operationScope_ = newScope();
    const std::optional<LocalSocialProfileRecord> committed = profile_.committed();
    if (approvedToken_ && (!profile_.canPublish() || !committed || committed->token() != *approvedToken_)) {
        approvedToken_.reset();
    }
    notify();
}

void PublicPhotoApprovalOwner::modeChanged()
{
    // Before the load is done a mode change only renews the scopes, since runLoad() waits for the
    // mode and then judges the saved approval against it.
    if (loaded_) {
        policyChanged();
        return;
    }
    choiceScope_ = newScope();
    operationScope_ = newScope();
    notify();
}

// Does not look at the new values: a change that leaves the account eligible withdraws the
// approval too, and the user has to choose again.
void PublicPhotoApprovalOwner::policyChanged()
{
    if (closed_) {
        return;
    }
    choiceScope_ = newScope();
    operationScope_ = newScope();
    approvedToken_.reset();
    withdrawalPending_ = true;
    // During a load the pending flag is enough, because runLoad() reads it and withdraws.
    if (loaded_ && accountCheck()) {
        startWithdrawal();
    }
    notify();
}

// No caller waits for this withdrawal, so a failure goes to report_ when one is given.
void PublicPhotoApprovalOwner::startWithdrawal()
{
    const wendl::Future<void> running = wendl::share(
        [](std::shared_ptr<PublicPhotoApprovalOwner> self) -> QCoro::Task<> {
            try {
                QCoro::Task<> withdrawing = self->withdraw();
                co_await std::move(withdrawing);
            } catch (...) {
                if (self->report_) {
                    self->report_(std::current_exception());
                }
            }
        }(shared_from_this()));
    track(running);
}

// Repeated calls wait for the same run, so the teardown happens once.
QCoro::Task<> PublicPhotoApprovalOwner::onClose()
{
    if (!closing_) {
        closing_ = wendl::share(runClose());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> PublicPhotoApprovalOwner::runClose()
{
    const std::shared_ptr<PublicPhotoApprovalOwner> self = shared_from_this();
    // Retiring comes before the wait, so operations in flight fail their next account check
    // instead of going on with their writes.
    retire();
    closed_ = true;
    for (const QMetaObject::Connection &listener : listeners_) {
        disconnect(listener);
    }
    listeners_.clear();
    observers_.clear();
    // A copy, because track() may change pending_ while this coroutine is suspended in the loop.
    const std::vector<wendl::Future<void>> pending = pending_;
    for (const wendl::Future<void> &operation : pending) {
        co_await operation.settled();
    }
    pending_.clear();
}

} // namespace wendloper

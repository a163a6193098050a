/*
 * Keeps the in-person-only setting in the preference store and works out from it and the gate's
 * age whether contacts are restricted. Loads and changes run as steps on one serial chain, so
 * their reads and writes do not interleave. While loaded_ is false, restricted_ is true and
 * setRestricted refuses. A failed change clears loaded_ and keeps the pending choice, which
 * retryStorage then tries to write again. Closing sets closed_ first, waits for the work under way
 * and then freezes the computed values.
 */
#include "service/account/stored_contact_access.h"

#include "platform/preference_store.h"
#include "service/account/age_gate_service.h"

#include "core/errors.h"

namespace wendloper {

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

StoredContactAccess::StoredContactAccess(PreferenceStore &preferences, AgeGateService &ageGate)
    : preferences_(preferences), ageGate_(ageGate)
{
    restricted_.setBinding([this] { return loaded_.value() ? selectedRestriction() : true; });
    needsNormalChoice_.setBinding([this] {
        return loaded_.value() && ageGate_.access() == AgeAccess::allowed && canChooseNormal() &&
               protectedModeSeen_.value() && !normalChoiceMade_.value();
    });
}

StoredContactAccess::~StoredContactAccess() = default;

bool StoredContactAccess::requiresProtection()
{
    const std::optional<int> age = ageGate_.age();
    return age && *age >= kProtectedFromAge && *age <= kProtectedUntilAge;
}

bool StoredContactAccess::selectedRestriction()
{
    return requiresProtection() || inPersonOnly_.value();
}

bool StoredContactAccess::canChooseNormal()
{
    const std::optional<int> age = ageGate_.age();
    if (!age || *age < kNormalFromAge) {
        return false;
    }
    return restricted_.value();
}

void StoredContactAccess::onInit()
{
    ageWatch_ = ageGate_.bindableAge().addNotifier([this] { onAgeChanged(); });
    ready();
}

wendl::Future<void> StoredContactAccess::ready()
{
    if (!ready_) {
        ready_ = wendl::share(_load());
    }
    return *ready_;
}

// Entering the protected ages restricts contacts at once; the load then forces the setting on
// and records that protection was seen.
void StoredContactAccess::onAgeChanged()
{
    // Leaving the protected ages changes nothing here: the setting stays on until the user relaxes
    // it, which is what makes the normal-mode choice due.
    if (closed_ || !requiresProtection() || (inPersonOnly_.value() && protectedModeSeen_.value())) {
        return;
    }
    loaded_ = false;
    wendl::share(_load());
}

QCoro::Task<> StoredContactAccess::_load()
{
    const wendl::Future<void> ageLoaded = ageGate_.ready();
    co_await ageLoaded.settled();
    if (closed_) {
        co_return;
    }
    const wendl::Future<void> loading = chain_.run<void>([this] { return loadStep(); });
    co_await loading.settled();
}

QCoro::Task<> StoredContactAccess::loadStep()
{
    if (closed_) {
        co_return;
    }
    try {
        const QVariant stored = preferences_.value(key(kInPersonOnlyKey));
        // A missing key is accepted and counts as false, whereas a value of another type fails the
        // load instead of being read as false.
        if (stored.isValid() && stored.typeId() != QMetaType::Bool) {
            wendl::raise<wendl::StateError>(kInvalidPolicyMessage);
        }
        const bool protection = requiresProtection();
        // Protection wins, then an unsaved choice, then the stored value. With false stored, no
        // pending choice and a protected age this gives true, and the difference from the stored
        // value causes a write below.
        const bool inForce = protection || (pendingChoice_ ? *pendingChoice_ : stored.isValid() && stored.toBool());
        const bool seenStored = preferences_.getBool(key(kProtectedSeenKey)).value_or(false);
        const bool seen = protection || protectedModeSeen_.value() || seenStored;
        protectedModeSeen_ = seen;
        normalChoiceMade_ =
            normalChoiceMade_.value() || preferences_.getBool(key(kNormalChoiceKey)).value_or(false);
        inPersonOnly_ = inForce;
        // A pending choice is written even if the store already shows it, because the store's
        // memory may hold a value whose write was refused.
        if (!stored.isValid() || stored.toBool() != inForce || pendingChoice_) {
            QCoro::Task<> writing = write(kInPersonOnlyKey, inForce, kPolicyUnsavedMessage);
            co_await std::move(writing);
        }
        if (seen && !seenStored) {
            QCoro::Task<> writing = write(kProtectedSeenKey, true, kHistoryUnsavedMessage);
            co_await std::move(writing);
        }
        // Protection was seen yet the setting is off, so normal mode has been chosen; recording it
        // keeps the question from coming up after a later restriction.
        if (seen && !inForce) {
            QCoro::Task<> remembering = _rememberNormalChoice();
            co_await std::move(remembering);
        }
        pendingChoice_.reset();
        storageFailed_ = false;
        loaded_ = true;
    } catch (const std::exception &) {
        // Fails closed: contacts stay restricted and a retry is offered.
        loaded_ = false;
        storageFailed_ = true;
    }
}

QCoro::Task<> StoredContactAccess::write(const char *name, bool value, const char *refusal)
{
    QCoro::Task<bool> writing = preferences_.setBool(key(name), value);
    if (!co_await std::move(writing)) {
        wendl::raise<wendl::StateError>(refusal);
    }
}

QCoro::Task<> StoredContactAccess::_rememberNormalChoice()
{
    if (normalChoiceMade_.value()) {
        co_return;
    }
    // The flag follows the confirmed write, so a refusal leaves the choice due.
    QCoro::Task<> writing = write(kNormalChoiceKey, true, kChoiceUnsavedMessage);
    co_await std::move(writing);
    normalChoiceMade_ = true;
}

QCoro::Task<> StoredContactAccess::setRestricted(bool restricted)
{
    if (!loaded_.value() || closed_ || (!restricted && requiresProtection())) {
        wendl::raise<wendl::StateError>(kChangeUnavailableMessage);
    }
    if (restricted) {
        // Restricting takes effect before it is stored; relaxing only once stored.
        inPersonOnly_ = true;
    }
    pendingChoice_ = restricted;
    // On a fresh object, quick calls with true and then false get 1 and 2. The first step stores
    // true but finds generation 2 and publishes nothing; the second publishes false.
    const std::uint64_t generation = ++generation_;
    const wendl::Future<void> changing =
        chain_.run<void>([this, restricted, generation] { return changeStep(restricted, generation); });
    co_await changing;
}

QCoro::Task<> StoredContactAccess::changeStep(bool restricted, std::uint64_t generation)
{
    // Checked again because the age or closing may have changed while the step waited; it stands
    // outside the try, so this refusal does not count as a storage failure.
    if (closed_ || (!restricted && requiresProtection())) {
        wendl::raise<wendl::StateError>(kChangeUnavailableMessage);
    }
    try {
        // Recorded before the setting is relaxed: if this write fails, the stored policy stays as
        // it was.
        if (!restricted && protectedModeSeen_.value()) {
            QCoro::Task<> remembering = _rememberNormalChoice();
            co_await std::move(remembering);
        }
        QCoro::Task<> writing = write(kInPersonOnlyKey, restricted, kPolicyUnsavedMessage);
        co_await std::move(writing);
        // Only the latest call publishes, so a quick series of choices ends with the last one.
        if (generation_ == generation) {
            inPersonOnly_ = restricted;
            pendingChoice_.reset();
            storageFailed_ = false;
            loaded_ = true;
        }
    } catch (const std::exception &) {
        loaded_ = false;
        storageFailed_ = true;
        throw;
    }
}

QCoro::Task<> StoredContactAccess::keepChosenContacts()
{
    // The condition is tested inside the chain, after earlier queued changes have had their effect
    // on it.
    const wendl::Future<void> keeping = chain_.run<void>([this]() -> QCoro::Task<> {
        if (!closed_ && needsNormalChoice_.value()) {
            QCoro::Task<> remembering = _rememberNormalChoice();
            co_await std::move(remembering);
        }
    });
    co_await keeping;
}

QCoro::Task<> StoredContactAccess::retryStorage()
{
    if (!storageFailed_.value() || closed_) {
        co_return;
    }
    QCoro::Task<> loading = _load();
    co_await std::move(loading);
}

QCoro::Task<> StoredContactAccess::onClose()
{
    if (closed_) {
        co_return;
    }
    closed_ = true;
    ageWatch_ = {};
    // The first load may still be waiting for the age gate and not be on the chain yet, so an idle
    // chain alone would not prove it finished.
    if (ready_) {
        const wendl::Future<void> loading = *ready_;
        co_await loading.settled();
    }
    const wendl::Future<void> idle = chain_.idle();
    co_await idle.settled();
    // The computed values keep their last answer and follow nothing any more.
    restricted_ = restricted_.value();
    needsNormalChoice_ = needsNormalChoice_.value();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper

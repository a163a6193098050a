/*
 * Keeps one owner's grants in memory in step with the feature store. Each peer has a standing
 * record and, until its announcement is marked as done, a second copy under another prefix. Loads,
 * switches, announcement marks and native withdrawals run through queue_, and what they write is
 * committed before the maps change. Withdrawals count sooner: withdrawing_ and pendingNative_ make
 * allows refuse before the store has caught up. After a failure loaded_ is cleared, and the next
 * ready or retry reads everything again.
 */
#include "service/finding/finding_permission_repository.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "features/social/social_profile_control.h"

#include <algorithm>

namespace wendloper {

namespace {

// An empty test counts as false, but exceptions pass through and are left to the caller.
bool asked(const std::function<bool()> &test)
{
    return test && test();
}

// The prefix and the peer hash form the stored id. Changing a prefix would make readSnapshot
// refuse the records already stored.
const QString standingPrefix = QStringLiteral("s:");
const QString announcedPrefix = QStringLiteral("o:");

} // namespace

FindingPermissionRepository::FindingPermissionRepository(QString owner, FeatureStore store, FindingGrantChecks checks)
    : owner_(std::move(owner)), store_(store), checks_(std::move(checks))
{
    // Grants carry an owner of 64 lowercase hex digits, so no record could match any other form.
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding permission owner");
    }
}

FindingPermissionRepository::~FindingPermissionRepository() = default;

// Does not throw, so it can serve directly as a commit guard. It leaves loaded_ out because a load
// has to pass the gate too.
bool FindingPermissionRepository::gate() const
{
    if (closed_) {
        return false;
    }
    try {
        return asked(checks_.account);
    } catch (...) {
        return false;
    }
}

void FindingPermissionRepository::notify()
{
    if (!closed_) {
        Q_EMIT changed();
    }
}

// Clearing loaded_ stops allows at once, and the next ready starts a new load. The maps keep their
// contents until adopt replaces them.
void FindingPermissionRepository::fail()
{
    loaded_ = false;
    ready_ = false;
    notify();
}

// Asks for the account on each call, so a changed account closes access without a reload.
bool FindingPermissionRepository::available() const
{
    return loaded_ && gate();
}

FindingPermissionRepository::Grant FindingPermissionRepository::standingOf(const QString &peer) const
{
    const auto it = standing_.find(peer);
    return it == standing_.end() ? nullptr : it->second;
}

// Lets a native withdrawal block its grant from the moment it is listed, before applyNative has
// written anything.
bool FindingPermissionRepository::nativeMatches(const LocalFindingPermission &grant) const
{
    return std::any_of(pendingNative_.begin(), pendingNative_.end(), [&grant](const FindingNativeRevocation &native) {
        return native.matches(grant.state(), grant.owner(), grant.fingerprint(), grant.grant(), grant.revision());
    });
}

// Compares values and not pointers, so a grant taken before a reload is still recognised. Both
// sides must be switched on, so a withdrawn grant never matches.
bool FindingPermissionRepository::sameGrant(const LocalFindingPermission &grant) const
{
    const Grant standing = standingOf(grant.peer());
    return grant.owner() == owner_ && grant.state() && standing && standing->state() &&
           standing->owner() == grant.owner() && standing->fingerprint() == grant.fingerprint() &&
           standing->grant() == grant.grant() && standing->revision() == grant.revision();
}

// Both records get one and the same text, which readSnapshot demands. Writing them together also
// makes each change pending for announcement again.
void FindingPermissionRepository::queueWrite(FeatureStore::Records &records, const LocalFindingPermission &grant)
{
    const QString hash = findingPeerHash(grant.peer());
    const QString text = grant.text();
    records.insert_or_assign(standingPrefix + hash, text);
    records.insert_or_assign(announcedPrefix + hash, text);
}

wendl::Future<void> FindingPermissionRepository::ready()
{
    if (closed_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding permissions closed"))));
    }
    // Both flags are needed: retry and load clear loaded_ alone, and ready_ would then still be
    // set from an earlier load.
    if (ready_ && loaded_) {
        return wendl::Future<void>::ready();
    }
    // Callers that arrive during a load share its result instead of queuing another.
    if (loading_) {
        return *loading_;
    }
    return startLoad();
}

wendl::Future<void> FindingPermissionRepository::retry()
{
    if (closed_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding permissions closed"))));
    }
    if (loading_) {
        return *loading_;
    }
    // Unlike ready, this reloads data that is already loaded. Grants become unavailable now, not
    // only when the queued load begins.
    loaded_ = false;
    notify();
    return startLoad();
}

wendl::Future<void> FindingPermissionRepository::startLoad()
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    // Lets a load clear loading_ only while it is the latest one, so it cannot erase the entry of
    // a later load.
    const std::uint64_t serial = ++loadSerial_;
    wendl::Future<void> loading = queue_.run<void>([self, serial]() { return self->load(serial); });
    // A load that settled at once has already forgotten itself.
    if (!loading.isReady()) {
        loading_ = loading;
    }
    return loading;
}

QCoro::Task<FindingPermissionRepository::Snapshot> FindingPermissionRepository::readSnapshot()
{
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    QCoro::Task<std::vector<FeatureRecord>> listing = store_.list(nameSpace());
    const std::vector<FeatureRecord> stored = co_await std::move(listing);
    // Tested again because the account may have changed while the list was being read.
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    Snapshot snapshot;
    for (const FeatureRecord &record : stored) {
        // One bad record fails the whole read, so no caller ever gets a partial snapshot.
        const wendl::Json value = wendl::json::parse(record.data, QStringLiteral("Invalid local finding record"));
        auto grant = std::make_shared<const LocalFindingPermission>(LocalFindingPermission::parse(value));
        const QString hash = findingPeerHash(grant->peer());
        if (grant->owner() != owner_) {
            wendl::raise<wendl::FormatError>("Foreign finding permission record");
        }
        // The id is recomputed from the peer inside the record, so a record filed under another
        // peer's id is refused.
        if (record.id == standingPrefix + hash) {
            snapshot.standing.insert_or_assign(grant->peer(), grant);
        } else if (record.id == announcedPrefix + hash) {
            snapshot.announcements.insert_or_assign(grant->peer(), grant);
        } else {
            wendl::raise<wendl::FormatError>("Foreign finding permission record");
        }
    }
    // An announcement is the very object standing for its peer.
    for (auto it = snapshot.announcements.begin(); it != snapshot.announcements.end(); ++it) {
        // A standing record without an announcement is normal, as it has been announced already;
        // the reverse is an error. The two were parsed into separate objects, so their texts are
        // compared.
        const auto standing = snapshot.standing.find(it->first);
        if (standing == snapshot.standing.end() || standing->second->text() != it->second->text()) {
            wendl::raise<wendl::FormatError>("Unbound finding announcement");
        }
        // With one shared pointer, later identity tests give the same result whichever map the
        // grant came from.
        it.value() = standing->second;
    }
    co_return snapshot;
}

QCoro::Task<> FindingPermissionRepository::load(std::uint64_t serial)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    // The operation is forgotten as it ends, so that a `ready` or `retry` after it starts anew.
    const auto forget = [this, serial] {
        if (loadSerial_ == serial) {
            loading_.reset();
        }
    };
    // Nothing is allowed while the load runs; adopt alone sets this again.
    loaded_ = false;
    try {
        QCoro::Task<Snapshot> reading = readSnapshot();
        Snapshot snapshot = co_await std::move(reading);
        FeatureStore::Records writes;
        for (auto it = snapshot.standing.begin(); it != snapshot.standing.end(); ++it) {
            const Grant grant = it->second;
            // A grant already withdrawn is left alone, otherwise each load would raise its
            // revision.
            if (!grant->state()) {
                continue;
            }
            // An active grant is withdrawn when that was asked for earlier, or when the contact's
            // standing fingerprint is missing or different. A grant stored at revision 5 is then
            // written back at revision 6 with the same id and state false.
            bool withdrawn = withdrawing_.contains(it->first);
            if (!withdrawn) {
                // A directory failure passes on and leaves the store unloaded.
                withdrawn = checks_.standingFingerprint(it->first) != std::optional<QString>(grant->fingerprint());
            }
            if (!withdrawn) {
                continue;
            }
            const Grant next = std::make_shared<const LocalFindingPermission>(grant->revise(false));
            // Marked before the commit: if that fails, the peer stays refused and the next load
            // tries the withdrawal again.
            withdrawing_.insert(it->first);
            it.value() = next;
            snapshot.announcements.insert_or_assign(it->first, next);
            queueWrite(writes, *next);
        }
        if (!writes.empty()) {
            // All withdrawals found go into one commit, with the gate as its guard.
            QCoro::Task<> committing = store_.commitGuarded(nameSpace(), writes, {}, [this] { return gate(); });
            co_await std::move(committing);
        }
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        // Comes before adopt and fail because their signal may lead a listener to call ready or
        // retry, which would otherwise be handed this finished load.
        forget();
        adopt(std::move(snapshot), false);
    } catch (...) {
        forget();
        fail();
        throw;
    }
}

void FindingPermissionRepository::adopt(Snapshot snapshot, bool preserveUnchanged)
{
    // Leases and answers compare grants by pointer. Keeping the held object where the text is
    // unchanged lets them outlive a reload caused by another peer's withdrawal. A full load passes
    // false and so ends them.
    if (preserveUnchanged) {
        for (auto it = snapshot.standing.begin(); it != snapshot.standing.end(); ++it) {
            const Grant held = standingOf(it->first);
            if (!held || held == it->second || held->text() != it->second->text()) {
                continue;
            }
            it.value() = held;
            // The announcement must follow, so that both maps go on sharing one object.
            auto announced = snapshot.announcements.find(it->first);
            if (announced != snapshot.announcements.end()) {
                announced.value() = held;
            }
        }
    }
    standing_ = std::move(snapshot.standing);
    announcements_ = std::move(snapshot.announcements);
    loaded_ = true;
    ready_ = true;
    notify();
}

bool FindingPermissionRepository::allows(const QString &peer, const QString &fingerprint) const
{
    try {
        // A withdrawal in progress refuses the peer even though the standing grant still reads as
        // switched on.
        if (!available() || withdrawing_.contains(peer)) {
            return false;
        }
        const Grant grant = standingOf(peer);
        if (!grant || !grant->state() || nativeMatches(*grant) || grant->fingerprint() != fingerprint) {
            return false;
        }
        // A matching record is not enough. The contact's fingerprint is asked for each time, so a
        // contact that loses its standing is refused without any write.
        return checks_.standingFingerprint(peer) == std::optional<QString>(fingerprint);
    } catch (...) {
        // A failed lookup counts as a refusal.
        return false;
    }
}

std::shared_ptr<FindingPermissionLease> FindingPermissionRepository::capture(const QString &peer) const
{
    const Grant grant = standingOf(peer);
    if (!grant || !allows(peer, grant->fingerprint())) {
        return nullptr;
    }
    QVariant access;
    try {
        // The value at capture is kept, and the lease ends as soon as the contact's access
        // revision differs from it.
        access = checks_.accessRevision(peer);
    } catch (...) {
        return nullptr;
    }
    // Weak, so an outstanding lease does not keep the repository alive; once that is gone, the
    // check fails.
    const std::weak_ptr<const FindingPermissionRepository> weak = shared_from_this();
    // The pointer comparison ends the lease when the grant is withdrawn and given again, even for
    // the same fingerprint.
    return std::make_shared<FindingPermissionLease>(grant, [weak, peer, grant, access] {
        const std::shared_ptr<const FindingPermissionRepository> repository = weak.lock();
        return repository && repository->standingOf(peer) == grant && repository->allows(peer, grant->fingerprint()) &&
               repository->checks_.accessRevision(peer) == access;
    });
}

QList<FindingPermissionRepository::Grant> FindingPermissionRepository::pendingAnnouncements() const
{
    QList<Grant> pending;
    if (!available()) {
        return pending;
    }
    for (const auto &[peer, grant] : announcements_) {
        // Withdrawn grants are listed too, since the contact is to be told of them. An entry that
        // does not match or whose lookup throws is only skipped: it stays in announcements_ and
        // can appear in a later call.
        try {
            if (!nativeMatches(*grant) &&
                checks_.standingFingerprint(peer) == std::optional<QString>(grant->fingerprint())) {
                pending.append(grant);
            }
        } catch (...) {
        }
    }
    return pending;
}

QCoro::Task<bool> FindingPermissionRepository::markAnnounced(Grant grant)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    const wendl::Future<bool> marked = queue_.run<bool>([self, grant]() { return self->applyAnnounced(grant); });
    co_return co_await marked;
}

QCoro::Task<bool> FindingPermissionRepository::applyAnnounced(Grant grant)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    // Tests for this very object. If the grant was switched while its announcement was on the way,
    // the newer version has taken its place and must stay pending.
    const auto announcedNow = [this, grant] {
        const auto it = announcements_.find(grant->peer());
        return available() && it != announcements_.end() && it->second == grant;
    };
    // The null test has to come first, as announcedNow dereferences the grant.
    if (!grant || !announcedNow()) {
        co_return false;
    }
    try {
        // Deletes the announcement record only; the standing record, and with it the grant,
        // remains.
        QCoro::Task<> committing = store_.commitGuarded(
            nameSpace(), {}, QStringList{announcedPrefix + findingPeerHash(grant->peer())}, announcedNow);
        co_await std::move(committing);
    } catch (const FeatureAdmissionCancelled &) {
        // A refusal by the guard is not a storage failure, so the loaded grants stay in use.
        co_return false;
    } catch (...) {
        fail();
        throw;
    }
    if (!announcedNow()) {
        co_return false;
    }
    announcements_.erase(grant->peer());
    notify();
    co_return true;
}

QCoro::Task<FindingPermissionRepository::Grant> FindingPermissionRepository::_setAllowed(QString peer, bool allowed,
                                                                                       ProceedTest proceed,
                                                                                       Grant original)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    if (!LocalFindingPermission::validPeer(peer)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding contact");
    }
    // With an original, the switch applies to that grant alone. If another has taken its place,
    // nothing changes and the result is null.
    if (original && !sameGrant(*original)) {
        co_return Grant();
    }
    std::optional<QString> fingerprint;
    QVariant access;
    if (allowed) {
        // Read before any wait and compared again in applySwitch, so the grant is given only under
        // the conditions that held when it was asked for.
        fingerprint = checks_.standingFingerprint(peer);
        access = checks_.accessRevision(peer);
    }
    // A withdrawal needs just the gate; the fingerprint and proceed are asked for only when
    // granting.
    if (!gate() || (allowed && (!fingerprint || !asked(proceed)))) {
        throw FeatureAdmissionCancelled();
    }
    // Numbers the calls per peer so that the latest wins. If a grant gets 1 and a withdrawal then
    // gets 2, the queued grant finds 2 and is cancelled.
    const std::int64_t operation = ++operations_[peer];
    if (!allowed) {
        // Refuses the peer before the load and the commit. The mark stays until a later grant for
        // the peer has been committed.
        withdrawing_.insert(peer);
        notify();
    }
    // The load also runs through queue_, so it is awaited here, before the switch is queued.
    const wendl::Future<void> loading = ready();
    co_await loading;
    const wendl::Future<Grant> switched =
        queue_.run<Grant>([self, peer, allowed, proceed, original, operation, fingerprint, access]() {
            return self->applySwitch(peer, allowed, proceed, original, operation, fingerprint, access);
        });
    co_return co_await switched;
}

QCoro::Task<FindingPermissionRepository::Grant>
FindingPermissionRepository::applySwitch(QString peer, bool allowed, ProceedTest proceed, Grant original,
                                         std::int64_t operation, std::optional<QString> fingerprint, QVariant access)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    // Holds the conditions the switch was asked under. It runs before the commit, as its guard and
    // once after it, when askProceed is false because the write is done and the caller's wish no
    // longer matters.
    const auto current = [this, peer, allowed, proceed, original, operation, fingerprint, access](bool askProceed) {
        try {
            if (!gate() || operations_.value(peer) != operation || (original && !sameGrant(*original))) {
                return false;
            }
            // A withdrawal does not depend on the contact's fingerprint or access, so neither can
            // hold it up.
            if (!allowed) {
                return true;
            }
            const Grant standing = standingOf(peer);
            // While a native withdrawal of the standing grant is pending, no new grant may replace
            // it.
            return !(standing && nativeMatches(*standing)) && checks_.accessRevision(peer) == access &&
                   checks_.standingFingerprint(peer) == fingerprint && (!askProceed || asked(proceed));
        } catch (...) {
            return false;
        }
    };
    try {
        if (!current(true)) {
            throw FeatureAdmissionCancelled();
        }
        const Grant existing = standingOf(peer);
        // Withdrawing what was never granted gives null, and withdrawing twice returns the
        // existing record without a new revision.
        if (!allowed && !existing) {
            co_return Grant();
        }
        if (!allowed && !existing->state()) {
            co_return existing;
        }
        // An unchanged grant keeps its id. A peer marked in withdrawing_ goes on to a fresh grant
        // instead, as that is what clears the mark.
        if (allowed && existing && existing->state() && existing->fingerprint() == *fingerprint &&
            !withdrawing_.contains(peer)) {
            co_return existing;
        }
        // A first grant starts at revision 0. From an existing revision 4, granting gives 5 with a
        // new id and the current fingerprint, while withdrawing gives 5 with the old id and
        // fingerprint.
        const Grant next =
            existing ? std::make_shared<const LocalFindingPermission>(
                           existing->revise(allowed, allowed ? fingerprint : std::nullopt))
                     : std::make_shared<const LocalFindingPermission>(true, *fingerprint, owner_, peer, 0,
                                                                      wendl::SocialProfileControl::newToken());
        FeatureStore::Records writes;
        queueWrite(writes, *next);
        QCoro::Task<> committing =
            store_.commitGuarded(nameSpace(), writes, {}, [current] { return current(true); });
        co_await std::move(committing);
        if (!current(false)) {
            // What the store holds now is unknown: the next load settles it.
            withdrawing_.insert(peer);
            loaded_ = false;
            ready_ = false;
            throw FeatureAdmissionCancelled();
        }
        // The maps change only once the store has the record, and both receive the same object.
        standing_.insert_or_assign(peer, next);
        announcements_.insert_or_assign(peer, next);
        if (allowed) {
            withdrawing_.remove(peer);
        }
        notify();
        co_return next;
    } catch (const FeatureAdmissionCancelled &) {
        // A cancelled switch needs no fail(): the flags were either left alone or already cleared
        // above. Any other error leaves the stored state open and forces a reload.
        notify();
        throw;
    } catch (...) {
        fail();
        throw;
    }
}

QCoro::Task<> FindingPermissionRepository::withdraw(Grant grant)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    if (!grant) {
        co_return;
    }
    // Passing the grant as original leaves a newer grant for the same peer in force.
    QCoro::Task<Grant> withdrawing = _setAllowed(grant->peer(), false, [] { return true; }, grant);
    co_await std::move(withdrawing);
}

QCoro::Task<> FindingPermissionRepository::withdrawNative(FindingNativeRevocation revocation)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    if (revocation.account() != owner_) {
        wendl::raise<wendl::FormatError>("Foreign native finding withdrawal");
    }
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    // A repeated revocation is not listed twice but is still queued below, so a repeat can
    // complete one that failed before.
    const bool pending = std::find(pendingNative_.begin(), pendingNative_.end(), revocation) != pendingNative_.end();
    if (!pending) {
        const auto sameKey = std::count_if(pendingNative_.begin(), pendingNative_.end(),
                                           [&revocation](const FindingNativeRevocation &native) {
                                               return native.key() == revocation.key();
                                           });
        // A withdrawal that cannot be listed cannot block its grant either, so all grants become
        // unavailable until the next load.
        if (qsizetype(pendingNative_.size()) >= maxNativeWithdrawals || sameKey >= maxNativeWithdrawalsPerKey) {
            loaded_ = false;
            notify();
            wendl::raise<wendl::StateError>("Finding withdrawal capacity exhausted");
        }
        pendingNative_.push_back(revocation);
    }
    // Listeners learn that the grant is blocked before the store is touched.
    notify();
    const wendl::Future<void> applied =
        queue_.run<void>([self, revocation]() { return self->applyNative(revocation); });
    co_await applied;
}

QCoro::Task<> FindingPermissionRepository::applyNative(FindingNativeRevocation revocation)
{
    const std::shared_ptr<FindingPermissionRepository> self = shared_from_this();
    try {
        // Reads the store and not the maps, so a withdrawal can be applied even while the grants
        // are not loaded.
        QCoro::Task<Snapshot> reading = readSnapshot();
        Snapshot snapshot = co_await std::move(reading);
        FeatureStore::Records writes;
        for (auto it = snapshot.standing.begin(); it != snapshot.standing.end(); ++it) {
            const LocalFindingPermission &grant = *it->second;
            if (!revocation.matches(grant.state(), grant.owner(), grant.fingerprint(), grant.grant(),
                                    grant.revision())) {
                continue;
            }
            // Built before the entry is replaced: grant refers to the object in that entry and may
            // not outlive the assignment.
            const Grant next = std::make_shared<const LocalFindingPermission>(grant.revise(false));
            it.value() = next;
            snapshot.announcements.insert_or_assign(it->first, next);
            queueWrite(writes, *next);
        }
        if (!writes.empty()) {
            QCoro::Task<> committing = store_.commitGuarded(nameSpace(), writes, {}, [this] { return gate(); });
            co_await std::move(committing);
        }
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        // Removed only after the commit. On an earlier failure it stays listed and goes on
        // blocking the grants it matches.
        pendingNative_.erase(std::remove(pendingNative_.begin(), pendingNative_.end(), revocation),
                             pendingNative_.end());
        adopt(std::move(snapshot), true);
    } catch (...) {
        fail();
        throw;
    }
}

void FindingPermissionRepository::close()
{
    if (closed_) {
        return;
    }
    // Signals first, because notify stays silent once closed_ is set.
    notify();
    closed_ = true;
}

} // namespace wendloper

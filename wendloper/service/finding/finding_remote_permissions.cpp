#include "service/finding/finding_remote_permissions.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"

namespace wendloper {

namespace {

bool asked(const std::function<bool()> &test)
{
    return test && test();
}

wendl::Future<void> closedFuture()
{
    return wendl::Future<void>::failed(
        std::make_exception_ptr(wendl::StateError(QStringLiteral("Remote finding cache closed"))));
}

} // namespace

FindingRemotePermissions::FindingRemotePermissions(QString owner, FeatureStore store, FindingGrantChecks checks,
                                                   KnownContacts knownContacts)
    : owner_(std::move(owner)), store_(store), checks_(std::move(checks)), knownContacts_(std::move(knownContacts))
{
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid remote finding cache bounds");
    }
}

FindingRemotePermissions::~FindingRemotePermissions() = default;

bool FindingRemotePermissions::gate() const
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

void FindingRemotePermissions::notify()
{
    if (!closed_) {
        Q_EMIT changed();
    }
}

bool FindingRemotePermissions::available() const
{
    return loaded_ && gate();
}

FindingRemotePermissions::Grant FindingRemotePermissions::cachedOf(const QString &peer) const
{
    const auto it = cached_.find(peer);
    return it == cached_.end() ? nullptr : it->second;
}

wendl::Future<void> FindingRemotePermissions::ready()
{
    if (closed_) {
        return closedFuture();
    }
    if (ready_ && loaded_) {
        return wendl::Future<void>::ready();
    }
    if (loading_) {
        return *loading_;
    }
    return startLoad();
}

wendl::Future<void> FindingRemotePermissions::retry()
{
    if (closed_) {
        return closedFuture();
    }
    if (loading_) {
        return *loading_;
    }
    ++loads_;
    loaded_ = false;
    notify();
    return startLoad();
}

wendl::Future<void> FindingRemotePermissions::startLoad()
{
    const std::shared_ptr<FindingRemotePermissions> self = shared_from_this();
    const std::uint64_t serial = ++loadSerial_;
    wendl::Future<void> loading = queue_.run<void>([self, serial]() { return self->load(serial); });
    // A load that settled at once has already forgotten itself.
    if (!loading.isReady()) {
        loading_ = loading;
    }
    return loading;
}

QCoro::Task<> FindingRemotePermissions::load(std::uint64_t serial)
{
    const std::shared_ptr<FindingRemotePermissions> self = shared_from_this();
    const auto forget = [this, serial] {
        if (loadSerial_ == serial) {
            loading_.reset();
        }
    };
    loaded_ = false;
    ++loads_;
    try {
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        QCoro::Task<std::vector<FeatureRecord>> listing = store_.list(nameSpace());
        const std::vector<FeatureRecord> stored = co_await std::move(listing);
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        if (qsizetype(stored.size()) > maxContacts) {
            wendl::raise<wendl::StateError>("Remote finding cache full");
        }
        Grants loaded;
        for (const FeatureRecord &record : stored) {
            const wendl::Json value = wendl::json::parse(record.data, QStringLiteral("Invalid remote finding cache"));
            Grant grant = std::make_shared<const RemoteFindingPermission>(RemoteFindingPermission::parse(value));
            if (grant->owner() != owner_ || record.id != findingPeerHash(grant->peer()) ||
                loaded.find(grant->peer()) != loaded.end()) {
                wendl::raise<wendl::FormatError>("Foreign remote finding cache");
            }
            loaded.insert_or_assign(grant->peer(), std::move(grant));
        }
        // An unsettled grant goes once the store shows it, or a later one of the same binding.
        for (auto it = unsettled_.begin(); it != unsettled_.end();) {
            const auto found = loaded.find(it.key());
            const Grant &pending = it.value();
            if (found != loaded.end() && found->second->fingerprint() == pending->fingerprint() &&
                (found->second->same(*pending) || found->second->revision() > pending->revision())) {
                it = unsettled_.erase(it);
            } else {
                ++it;
            }
        }
        cached_ = std::move(loaded);
        loaded_ = true;
        ready_ = true;
        forget();
        notify();
    } catch (...) {
        forget();
        loaded_ = false;
        ready_ = false;
        notify();
        throw;
    }
}

QCoro::Task<> FindingRemotePermissions::receive(FindingContactPort port, wendl::FindingControl control)
{
    const std::shared_ptr<FindingRemotePermissions> self = shared_from_this();
    if (control.method() != wendl::FindingMethod::permission) {
        wendl::raise<wendl::ArgumentError>("Only remote permission announcements are cached");
    }
    const Grant candidate = std::make_shared<const RemoteFindingPermission>(control, port.fingerprint, owner_, port.peer);
    if (!gate() || !asked(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    const QVariant access = checks_.accessRevision(port.peer);
    if (admitted_ >= maxAdmissions || admissions_.value(port.peer) >= maxAdmissionsPerContact) {
        wendl::raise<wendl::StateError>("Remote finding admission full");
    }
    ++admitted_;
    ++admissions_[port.peer];
    const std::weak_ptr<FindingRemotePermissions> weak = self;
    const std::shared_ptr<void> admission(nullptr, [weak, peer = port.peer](void *) {
        if (const std::shared_ptr<FindingRemotePermissions> cache = weak.lock()) {
            --cache->admitted_;
            if (--cache->admissions_[peer] <= 0) {
                cache->admissions_.remove(peer);
            }
        }
    });
    const wendl::Future<void> loading = ready();
    co_await loading;
    const wendl::Future<void> applied =
        queue_.run<void>([self, port, candidate, access]() { return self->apply(port, candidate, access); });
    co_await applied;
}

std::optional<QString> FindingRemotePermissions::evictable(const QString &arriving) const
{
    const QSet<QString> known = knownContacts_ ? knownContacts_() : QSet<QString>();
    std::optional<QString> withdrawn;
    for (const auto &[peer, grant] : cached_) {
        if (peer == arriving || unsettled_.contains(peer)) {
            continue;
        }
        if (!known.contains(peer)) {
            return peer;
        }
        if (!withdrawn && !grant->state()) {
            withdrawn = peer;
        }
    }
    return withdrawn;
}

QCoro::Task<> FindingRemotePermissions::apply(FindingContactPort port, Grant candidate, QVariant access)
{
    const std::shared_ptr<FindingRemotePermissions> self = shared_from_this();
    const QString peer = port.peer;
    const auto current = [this, port, access] {
        try {
            return gate() && asked(port.allowed) && checks_.accessRevision(port.peer) == access &&
                   checks_.standingFingerprint(port.peer) == std::optional<QString>(port.fingerprint);
        } catch (...) {
            return false;
        }
    };
    if (!current()) {
        throw FeatureAdmissionCancelled();
    }
    const Grant existing = unsettled_.contains(peer) ? unsettled_.value(peer) : cachedOf(peer);
    Grant result = candidate;
    if (existing && existing->fingerprint() == candidate->fingerprint()) {
        if (candidate->revision() < existing->revision()) {
            co_return;
        }
        if (candidate->revision() == existing->revision()) {
            result = existing->conflicted() || existing->same(*candidate)
                         ? existing
                         : std::make_shared<const RemoteFindingPermission>(existing->conflict());
        }
    }
    std::optional<QString> evicted;
    Grant evictedGrant;
    if (!cachedOf(peer) && !unsettled_.contains(peer)) {
        QSet<QString> contacts(unsettled_.keyBegin(), unsettled_.keyEnd());
        for (const auto &entry : cached_) {
            contacts.insert(entry.first);
        }
        if (contacts.size() >= maxContacts) {
            evicted = evictable(peer);
            if (!evicted) {
                wendl::raise<wendl::StateError>("Remote finding cache full");
            }
            evictedGrant = cachedOf(*evicted);
        }
    }
    if (!unsettled_.contains(peer) && result == existing) {
        co_return;
    }
    ++writes_[peer];
    unsettled_.insert(peer, result);
    notify();
    try {
        FeatureStore::Records records;
        records.insert_or_assign(findingPeerHash(peer), result->text());
        QStringList evictions;
        if (evicted) {
            evictions.append(findingPeerHash(*evicted));
        }
        const auto stillWanted = [this, current, peer, result, evicted, evictedGrant] {
            return current() && unsettled_.value(peer) == result &&
                   (!evicted || (cachedOf(*evicted) == evictedGrant && !unsettled_.contains(*evicted)));
        };
        QCoro::Task<> committing = store_.commitGuarded(nameSpace(), records, evictions, stillWanted);
        co_await std::move(committing);
        if (!current()) {
            throw FeatureAdmissionCancelled();
        }
        // The written record is now the newest.
        cached_.erase(peer);
        cached_.insert_or_assign(peer, result);
        if (evicted) {
            cached_.erase(*evicted);
        }
        if (unsettled_.value(peer) == result) {
            unsettled_.remove(peer);
        }
        notify();
    } catch (...) {
        loaded_ = false;
        notify();
        throw;
    }
}

FindingRemotePermissions::Grant FindingRemotePermissions::forPeer(const QString &peer) const
{
    try {
        const Grant grant = cachedOf(peer);
        if (!available() || unsettled_.contains(peer) || !grant ||
            checks_.standingFingerprint(peer) != std::optional<QString>(grant->fingerprint())) {
            return nullptr;
        }
        return grant;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<RemoteFindingPermissionLease> FindingRemotePermissions::capture(const QString &peer) const
{
    const Grant grant = forPeer(peer);
    if (!grant || grant->conflicted() || !grant->state()) {
        return nullptr;
    }
    QVariant access;
    try {
        access = checks_.accessRevision(peer);
    } catch (...) {
        return nullptr;
    }
    const std::int64_t loads = loads_;
    const std::int64_t writes = writes_.value(peer);
    const std::weak_ptr<const FindingRemotePermissions> weak = shared_from_this();
    return std::make_shared<RemoteFindingPermissionLease>(grant, [weak, peer, grant, access, loads, writes] {
        const std::shared_ptr<const FindingRemotePermissions> cache = weak.lock();
        return cache && cache->loads_ == loads && cache->writes_.value(peer) == writes &&
               cache->checks_.accessRevision(peer) == access && cache->forPeer(peer) == grant;
    });
}

void FindingRemotePermissions::close()
{
    if (closed_) {
        return;
    }
    notify();
    closed_ = true;
}

} // namespace wendloper

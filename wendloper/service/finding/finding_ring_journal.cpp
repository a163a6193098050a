#include "service/finding/finding_ring_journal.h"

#include "service/core/service_log.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"

#include <algorithm>

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::Json;

namespace {

bool asked(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

bool isRing(const FindingControl &control)
{
    return control.method() == FindingMethod::ring || control.method() == FindingMethod::ringStop;
}

// The grant scope of a local grant: its id, fingerprint, contact and revision.
QString scopeOf(const LocalFindingPermission &grant)
{
    return QStringList{grant.grant(), grant.fingerprint(), grant.peer(), QString::number(grant.revision())}.join(
        QChar(0x1f));
}

QString markerOf(const QString &scope, const QString &ringId)
{
    return scope + QChar(0x1f) + ringId;
}

template<typename Step>
QCoro::Task<std::invoke_result_t<Step, DatabaseTransaction &>> transact(DatabaseService &service, Step step)
{
    using Result = std::invoke_result_t<Step, DatabaseTransaction &>;
    std::shared_ptr<Database> database = co_await service.database();
    auto pending = database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<Result> {
        Result result = step(transaction);
        co_return result;
    });
    Result result = co_await std::move(pending);
    co_return result;
}

} // namespace

// ---- FindingRingWork ----

FindingRingWork::FindingRingWork(std::shared_ptr<const LocalFindingPermission> permission, FindingControl control,
                                 QString nativeToken, std::function<bool()> liveness)
    : permission_(std::move(permission)), control_(std::move(control)), nativeToken_(std::move(nativeToken)),
      liveness_(std::move(liveness))
{
}

bool FindingRingWork::current()
{
    if (!stopped_ && !asked(liveness_)) {
        stopped_ = true;
    }
    return !stopped_ && !done_.future().isReady();
}

QVariantMap FindingRingWork::bindingKeys() const
{
    return {{QStringLiteral("id"), control_.id()},
            {QStringLiteral("key"), permission_->fingerprint()},
            {QStringLiteral("grant"), permission_->grant()},
            {QStringLiteral("revision"), qlonglong(permission_->revision())}};
}

bool FindingRingWork::bind(NativeResource resource)
{
    if (nativeBound_ || !resource || !current()) {
        return false;
    }
    native_ = resource;
    nativeBound_ = true;
    return true;
}

void FindingRingWork::release(const NativeResource &resource)
{
    if (nativeBound_ && resource && resource == native_.lock()) {
        native_.reset();
        nativeBound_ = false;
    }
}

// ---- the stored entry ----

Json FindingRingJournal::StoredRing::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["owner"] = wendl::json::fromString(owner);
    map["peer"] = wendl::json::fromString(peer);
    map["key"] = wendl::json::fromString(key);
    map["control"] = control.toJson();
    map["nativeToken"] = wendl::json::fromString(nativeToken);
    map["result"] = result ? Json(*result) : Json(nullptr);
    map["stopped"] = stopped;
    return map;
}

bool FindingRingJournal::StoredRing::belongs(const LocalFindingPermission &grant) const
{
    return owner == grant.owner() && peer == grant.peer() && key == grant.fingerprint() &&
           control.grant() == std::optional<QString>(grant.grant()) && control.revision() == grant.revision();
}

FindingRingJournal::StoredRing FindingRingJournal::StoredRing::parse(const Json &value)
{
    const auto text = [&value](const char *key) {
        const Json *field = wendl::json::field(value, key);
        return field && field->is_string();
    };
    const Json *version = value.is_object() ? wendl::json::field(value, "version") : nullptr;
    const Json *result = value.is_object() ? wendl::json::field(value, "result") : nullptr;
    const Json *stopped = value.is_object() ? wendl::json::field(value, "stopped") : nullptr;
    if (!version || wendl::json::integer(*version) != 1 || !text("owner") || !text("peer") || !text("key") ||
        !text("nativeToken") || (result && !result->is_null() && !result->is_boolean()) || !stopped ||
        !stopped->is_boolean()) {
        wendl::raise<wendl::FormatError>("Invalid finding ring journal");
    }
    StoredRing entry{wendl::json::toQString(value["owner"]),
                     wendl::json::toQString(value["peer"]),
                     wendl::json::toQString(value["key"]),
                     FindingControl(QString(24, QLatin1Char('A')), FindingMethod::query, 0),
                     wendl::json::toQString(value["nativeToken"]),
                     std::nullopt,
                     stopped->get<bool>()};
    std::optional<FindingControl> control;
    try {
        const Json *map = wendl::json::field(value, "control");
        control = FindingControl::parse(map ? *map : Json());
    } catch (const wendl::FormatError &) {
        control.reset();
    }
    if (!control || !isRing(*control) || !wendl::isLowerHex(entry.owner, 64) || !wendl::isLowerHex(entry.key, 64) ||
        !LocalFindingPermission::validPeer(entry.peer)) {
        wendl::raise<wendl::FormatError>("Invalid finding ring binding");
    }
    entry.control = *control;
    // The token follows the control id rule.
    FindingControl(entry.nativeToken, FindingMethod::query, 0);
    if (result && result->is_boolean()) {
        entry.result = result->get<bool>();
    }
    return entry;
}

// ---- FindingRingJournal ----

FindingRingJournal::FindingRingJournal(std::function<bool()> account, DatabaseService &database, QString owner)
    : account_(std::move(account)), database_(database), owner_(std::move(owner))
{
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding ring journal bounds");
    }
}

FindingRingJournal::~FindingRingJournal() = default;

bool FindingRingJournal::gate() const
{
    return !closed_ && asked(account_);
}

bool FindingRingJournal::available() const
{
    return healthy_ && gate();
}

void FindingRingJournal::close()
{
    closed_ = true;
    notify();
}

bool FindingRingJournal::isActive(const Work &work) const
{
    return work && active_.contains(work);
}

void FindingRingJournal::notify()
{
    Q_EMIT changed();
}

void FindingRingJournal::failed()
{
    healthy_ = false;
    for (const Work &work : active_) {
        work->stopped_ = true;
    }
    notify();
}

std::optional<FindingRingJournal::StoredRing> FindingRingJournal::read(DatabaseTransaction &transaction,
                                                                       const QString &peer) const
{
    const std::optional<QString> data = FeatureStore::read(transaction, nameSpace(), findingPeerHash(peer));
    if (!data) {
        return std::nullopt;
    }
    StoredRing entry = StoredRing::parse(wendl::json::parse(*data, QStringLiteral("Invalid finding ring journal")));
    if (entry.owner != owner_ || entry.peer != peer) {
        wendl::raise<wendl::FormatError>("Foreign finding ring journal");
    }
    return entry;
}

void FindingRingJournal::write(DatabaseTransaction &transaction, const StoredRing &entry) const
{
    transaction.connection().run(QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                                                "VALUES (?, ?, ?, 0)"),
                                 {nameSpace(), findingPeerHash(entry.peer), wendl::json::writeString(entry.toJson())});
}

bool FindingRingJournal::matches(const StoredRing &entry, const FindingRingWork &work) const
{
    return entry.belongs(*work.permission()) && entry.nativeToken == work.nativeToken() &&
           entry.control.id() == work.control().id() && entry.control.sequence() == work.control().sequence() &&
           entry.control.method() == work.control().method();
}

QCoro::Task<FindingRingAdmission> FindingRingJournal::admit(std::shared_ptr<FindingPermissionLease> lease,
                                                            FindingControl control, std::function<bool()> allowed)
{
    if (!isRing(control)) {
        wendl::raise<wendl::ArgumentError>("Not a finding ring command");
    }
    const std::shared_ptr<FindingRingJournal> self = shared_from_this();
    const std::weak_ptr<FindingRingJournal> weak = self;
    const std::shared_ptr<const LocalFindingPermission> grant = lease ? lease->permission() : nullptr;
    const std::function<bool()> own = [weak, lease, allowed] {
        const std::shared_ptr<FindingRingJournal> journal = weak.lock();
        return journal && journal->available() && lease && lease->current() && asked(allowed);
    };
    if (!grant || !own() || grant->owner() != owner_ || !grant->state() ||
        control.grant() != std::optional<QString>(grant->grant()) || control.revision() != grant->revision()) {
        throw FeatureAdmissionCancelled();
    }
    const QString scope = scopeOf(*grant);
    const QString peer = grant->peer();
    const bool stop = control.method() == FindingMethod::ringStop;
    if (stop) {
        for (const Work &work : active_) {
            if (scopeOf(*work->permission()) == scope && work->control().method() == FindingMethod::ring &&
                work->control().id() == control.id() && work->control().sequence() < control.sequence()) {
                work->stopped_ = true;
            }
        }
        notify();
    }
    const qsizetype peerWorks = std::count_if(active_.begin(), active_.end(),
                                              [&peer](const Work &work) { return work->peer() == peer; });
    if (admitting_ + active_.size() >= maxWorks || admittingByPeer_.value(peer) + peerWorks >= maxWorksPerContact) {
        wendl::raise<wendl::StateError>("Finding ring work full");
    }
    const auto latest = latest_.constFind(scope);
    if (latest != latest_.constEnd() && control.sequence() < *latest) {
        co_return FindingRingAdmission{nullptr, false};
    }
    latest_.insert(scope, control.sequence());
    const QString marker = markerOf(scope, control.id());
    if (stop) {
        stopMarkers_.insert(marker, control.sequence());
    }
    ++admitting_;
    ++admittingByPeer_[peer];
    ++admittingByMarker_[marker];
    const auto settle = [this, peer, marker] {
        --admitting_;
        if (--admittingByPeer_[peer] <= 0) {
            admittingByPeer_.remove(peer);
        }
        // A stop's marker outlives the stop while a ring of its id is still being admitted: the
        // stop may have been stored before that ring's work exists.
        if (--admittingByMarker_[marker] <= 0) {
            admittingByMarker_.remove(marker);
            stopMarkers_.remove(marker);
        }
    };

    struct Outcome {
        std::optional<StoredRing> written;
        std::optional<bool> answer;
        QString discarded;
    };
    const std::function<bool()> step = [weak, own, scope, sequence = control.sequence()] {
        const std::shared_ptr<FindingRingJournal> journal = weak.lock();
        return journal && own() && journal->latest_.value(scope, -1) == sequence;
    };
    try {
        wendl::Future<Outcome> stored = serial_.run<Outcome>([self, grant, control, step, peer, scope]() -> QCoro::Task<Outcome> {
            Outcome outcome = co_await transact(self->database_, [&](DatabaseTransaction &transaction) {
                Outcome result;
                if (!step()) {
                    throw FeatureAdmissionCancelled();
                }
                std::optional<StoredRing> entry;
                try {
                    entry = self->read(transaction, peer);
                } catch (const wendl::FormatError &error) {
                    // Nothing else would ever replace it; the new admission does.
                    result.discarded = error.message();
                }
                if (!step()) {
                    throw FeatureAdmissionCancelled();
                }
                const bool bothRings = entry && entry->control.method() == FindingMethod::ring &&
                                       control.method() == FindingMethod::ring && entry->control.id() == control.id();
                if (entry && entry->belongs(*grant) && (entry->control.sequence() >= control.sequence() || bothRings)) {
                    const bool same = entry->control.id() == control.id() &&
                                      entry->control.sequence() == control.sequence() &&
                                      entry->control.method() == control.method();
                    if (!same) {
                        result.answer = false;
                    } else if (entry->result) {
                        result.answer = entry->result;
                    } else if (std::none_of(self->active_.begin(), self->active_.end(),
                                            [&](const Work &work) { return self->matches(*entry, *work); })) {
                        result.answer = false;
                    }
                    return result;
                }
                if (control.method() == FindingMethod::ring &&
                    std::any_of(self->active_.begin(), self->active_.end(), [&](const Work &work) {
                        return scopeOf(*work->permission()) == scope && work->control().method() == FindingMethod::ring &&
                               work->control().id() == control.id();
                    })) {
                    result.answer = false;
                    return result;
                }
                StoredRing next{self->owner_,
                                peer,
                                grant->fingerprint(),
                                control,
                                wendl::SocialProfileControl::newToken(),
                                std::nullopt,
                                control.method() == FindingMethod::ringStop};
                self->write(transaction, next);
                if (!step()) {
                    throw FeatureAdmissionCancelled();
                }
                result.written = std::move(next);
                return result;
            });
            co_return outcome;
        });
        Outcome outcome = co_await stored;
        if (!outcome.discarded.isEmpty()) {
            qCWarning(lcService).noquote() << "An unreadable finding ring journal entry was replaced:" << outcome.discarded;
            Q_EMIT recordDiscarded(outcome.discarded);
        }
        FindingRingAdmission admission;
        if (outcome.written) {
            auto work = std::make_shared<FindingRingWork>(grant, control, outcome.written->nativeToken, own);
            if (control.method() == FindingMethod::ring && stopMarkers_.value(marker, -1) > control.sequence()) {
                work->stopped_ = true;
            }
            active_.append(work);
            notify();
            admission.work = std::move(work);
        } else {
            admission.result = outcome.answer;
        }
        settle();
        co_return admission;
    } catch (const FeatureAdmissionCancelled &) {
        settle();
        throw;
    } catch (...) {
        settle();
        failed();
        throw;
    }
}

QCoro::Task<bool> FindingRingJournal::complete(Work work)
{
    co_return co_await update(std::move(work), true, std::nullopt);
}

QCoro::Task<bool> FindingRingJournal::retire(Work work)
{
    if (!isActive(work)) {
        co_return false;
    }
    work->stopped_ = true;
    notify();
    co_return co_await update(std::move(work), std::nullopt, true);
}

QCoro::Task<bool> FindingRingJournal::update(Work work, std::optional<bool> result, std::optional<bool> stopped)
{
    const std::shared_ptr<FindingRingJournal> self = shared_from_this();
    const auto valid = [this, work, result] {
        return !closed_ && asked(account_) && isActive(work) && (result != true || work->current());
    };
    if (!valid()) {
        co_return false;
    }
    wendl::Future<bool> done = serial_.run<bool>([self, work, result, stopped, valid]() -> QCoro::Task<bool> {
        try {
            const bool written = co_await transact(self->database_, [&](DatabaseTransaction &transaction) {
                std::optional<StoredRing> entry = self->read(transaction, work->peer());
                if (!valid()) {
                    throw FeatureAdmissionCancelled();
                }
                if (!entry || !self->matches(*entry, *work)) {
                    return false;
                }
                if (entry->result != true) {
                    if (result) {
                        entry->result = result;
                    } else if (!entry->result && stopped == true) {
                        entry->result = false;
                    }
                }
                entry->stopped = stopped.value_or(entry->stopped);
                self->write(transaction, *entry);
                if (!valid()) {
                    throw FeatureAdmissionCancelled();
                }
                return true;
            });
            co_return written;
        } catch (const FeatureAdmissionCancelled &) {
            co_return false;
        } catch (...) {
            self->failed();
            throw;
        }
    });
    co_return co_await done;
}

void FindingRingJournal::release(const Work &work, const void *runtimeOwner)
{
    if (!work || (work->bound_ && runtimeOwner != work->bound_)) {
        return;
    }
    if (!active_.removeOne(work)) {
        return;
    }
    work->bound_ = nullptr;
    work->stopped_ = true;
    work->done_.complete();
    notify();
}

bool FindingRingJournal::bindRuntime(const Work &work, const void *operation)
{
    if (!isActive(work) || work->bound_) {
        return false;
    }
    work->bound_ = operation;
    return true;
}

} // namespace wendloper

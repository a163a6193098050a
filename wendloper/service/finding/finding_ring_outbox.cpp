#include "service/finding/finding_ring_outbox.h"

#include "service/core/service_log.h"
#include "service/finding/finding_permission.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"

#include "core/bytes.h"
#include "features/social/social_profile_control.h"

#include <cmath>

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::Json;
using wendl::Timestamp;

namespace {

constexpr std::int64_t lifetimeMicros = QueuedFindingRing::lifetimeMs * 1000;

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

bool sameControl(const FindingControl &a, const FindingControl &b)
{
    return a.id() == b.id() && a.grant() == b.grant() && a.revision() == b.revision() &&
           a.sequence() == b.sequence() && a.method() == b.method();
}

const Json *textField(const Json &map, const char *key)
{
    const Json *value = wendl::json::field(map, key);
    return value && value->is_string() ? value : nullptr;
}

bool versionOne(const Json &map)
{
    const Json *version = wendl::json::field(map, "version");
    return version && wendl::json::integer(*version) == 1;
}

QString text(const Json &value)
{
    return wendl::json::writeString(value);
}

Timestamp deadlineTime(const Json &value)
{
    const QString written = wendl::json::toQString(value);
    const Timestamp time = Timestamp::parseIsoOrThrow(written, QStringLiteral("Invalid timestamp"));
    if (!written.endsWith(QLatin1Char('Z'))) {
        wendl::raise<wendl::FormatError>("Invalid finding ring deadline");
    }
    return time;
}

struct StoredRow {
    QString id;
    QString data;
};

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

void putRow(DatabaseTransaction &transaction, const QString &nameSpace, const QString &id, const QString &data,
            std::int64_t updated)
{
    transaction.connection().run(QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                                                "VALUES (?, ?, ?, ?)"),
                                 {nameSpace, id, data, updated});
}

bool removeHolding(DatabaseTransaction &transaction, const QString &nameSpace, const StoredRow &row)
{
    return transaction.connection().run(
               QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"),
               {nameSpace, row.id, row.data}) == 1;
}

} // namespace

// ---- QueuedFindingRing ----

void QueuedFindingRing::_checkBinding(const QString &owner, const QString &peer, const QString &fingerprint)
{
    if (!wendl::isLowerHex(owner, 64) || !wendl::isLowerHex(fingerprint, 64) ||
        !LocalFindingPermission::validPeer(peer)) {
        wendl::raise<wendl::FormatError>("Invalid finding ring owner");
    }
}

FindingControl QueuedFindingRing::_ringControl(const Json &value)
{
    std::optional<FindingControl> control;
    try {
        control = FindingControl::parse(value);
    } catch (const wendl::FormatError &) {
        control.reset();
    }
    if (!control || !isRing(*control)) {
        wendl::raise<wendl::FormatError>("Invalid finding ring control");
    }
    return *control;
}

QueuedFindingRing::QueuedFindingRing(QString owner, QString peer, QString fingerprint, FindingControl control,
                                     Timestamp checkpoint, Timestamp until, std::int64_t remainingMs)
    : owner_(std::move(owner)), peer_(std::move(peer)), fingerprint_(std::move(fingerprint)),
      control_(std::move(control)), checkpoint_(checkpoint), until_(until), remainingMs_(remainingMs)
{
    _checkBinding(owner_, peer_, fingerprint_);
    if (!isRing(control_)) {
        wendl::raise<wendl::FormatError>("Invalid finding ring control");
    }
}

std::int64_t QueuedFindingRing::remaining(Timestamp at) const
{
    if (at < checkpoint_) {
        return 0;
    }
    const std::int64_t left = (until_.micros() - at.micros()) / 1000;
    return std::max<std::int64_t>(0, std::min(remainingMs_, left));
}

Json QueuedFindingRing::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["owner"] = wendl::json::fromString(owner_);
    map["peer"] = wendl::json::fromString(peer_);
    map["fingerprint"] = wendl::json::fromString(fingerprint_);
    map["control"] = control_.toJson();
    map["checkpoint"] = wendl::json::fromString(checkpoint_.toIsoUtc());
    map["until"] = wendl::json::fromString(until_.toIsoUtc());
    map["remainingMs"] = remainingMs_;
    return map;
}

Json QueuedFindingRing::checkpoint(Timestamp at) const
{
    const std::int64_t left = remaining(at);
    return QueuedFindingRing(owner_, peer_, fingerprint_, control_, at, at.plusMicros(left * 1000), left).toJson();
}

bool QueuedFindingRing::sameOperation(const QueuedFindingRing &other) const
{
    return owner_ == other.owner_ && peer_ == other.peer_ && fingerprint_ == other.fingerprint_ &&
           sameControl(control_, other.control_);
}

QueuedFindingRing QueuedFindingRing::_parse(const Json &value)
{
    if (!value.is_object() || !versionOne(value) || !textField(value, "owner") || !textField(value, "peer") ||
        !textField(value, "fingerprint") || !textField(value, "checkpoint") || !textField(value, "until") ||
        !wendl::json::field(value, "remainingMs") || !value["remainingMs"].is_number()) {
        wendl::raise<wendl::FormatError>("Invalid queued finding ring");
    }
    const QString owner = wendl::json::toQString(value["owner"]);
    const QString peer = wendl::json::toQString(value["peer"]);
    const QString fingerprint = wendl::json::toQString(value["fingerprint"]);
    _checkBinding(owner, peer, fingerprint);
    const double remaining = value["remainingMs"].get<double>();
    if (!std::isfinite(remaining) || remaining < 0 || remaining > double(lifetimeMs) ||
        remaining != std::floor(remaining)) {
        wendl::raise<wendl::FormatError>("Invalid finding ring checkpoint");
    }
    const Timestamp checkpoint = deadlineTime(value["checkpoint"]);
    const Timestamp until = deadlineTime(value["until"]);
    if (until < checkpoint || until.micros() - checkpoint.micros() > lifetimeMicros) {
        wendl::raise<wendl::FormatError>("Invalid finding ring deadline");
    }
    const Json *control = wendl::json::field(value, "control");
    return QueuedFindingRing(owner, peer, fingerprint, _ringControl(control ? *control : Json()), checkpoint, until,
                             std::int64_t(remaining));
}

// ---- FindingRingOutbox ----

struct FindingRingOutbox::Request {
    FindingContactPort port;
    QString grant;
    std::int64_t revision = 0;
    CallerCheck wanted;
    Entry original;
    std::uint64_t retirements = 0;
    Timestamp now;
};

FindingRingOutbox::FindingRingOutbox(Gate account, DatabaseService &database, StandingFingerprint standing,
                                     Clock now, QString owner)
    : account_(std::move(account)), database_(database), standing_(std::move(standing)), now_(std::move(now)),
      owner_(std::move(owner))
{
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding outbox owner");
    }
}

FindingRingOutbox::~FindingRingOutbox() = default;

QString FindingRingOutbox::_key(const QString &peer)
{
    return findingPeerHash(peer);
}

bool FindingRingOutbox::gate() const
{
    return !closed_ && asked(account_);
}

bool FindingRingOutbox::standingIs(const QString &peer, const QString &fingerprint) const
{
    try {
        return standing_(peer) == std::optional<QString>(fingerprint);
    } catch (...) {
        return false;
    }
}

bool FindingRingOutbox::current(const Request &request) const
{
    return gate() && asked(request.port.allowed) && standingIs(request.port.peer, request.port.fingerprint) &&
           retirements_.value(request.port.peer) == request.retirements;
}

void FindingRingOutbox::notify()
{
    Q_EMIT changed();
}

void FindingRingOutbox::fail()
{
    loaded_ = false;
    healthy_ = false;
    notify();
}

void FindingRingOutbox::report(const QString &what, const QString &error)
{
    qCWarning(lcService).noquote() << what << error;
    Q_EMIT recordDiscarded(error);
}

bool FindingRingOutbox::available() const
{
    return loaded_ && gate();
}

void FindingRingOutbox::close()
{
    closed_ = true;
    notify();
}

wendl::Future<void> FindingRingOutbox::ready()
{
    if (closed_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding outbox closed"))));
    }
    if (loaded_ && healthy_) {
        return wendl::Future<void>::ready();
    }
    if (loading_) {
        return *loading_;
    }
    return startLoad();
}

wendl::Future<void> FindingRingOutbox::retryStorage()
{
    if (loading_) {
        return *loading_;
    }
    loaded_ = false;
    notify();
    return startLoad();
}

wendl::Future<void> FindingRingOutbox::startLoad()
{
    const std::shared_ptr<FindingRingOutbox> self = shared_from_this();
    const std::uint64_t serial = ++loadSerial_;
    wendl::Future<void> loading = serial_.run<void>([self, serial]() -> QCoro::Task<> {
        try {
            co_await self->load();
        } catch (...) {
            if (self->loadSerial_ == serial) {
                self->loading_.reset();
            }
            throw;
        }
        if (self->loadSerial_ == serial) {
            self->loading_.reset();
        }
    });
    if (!loading.isReady()) {
        loading_ = loading;
    }
    return loading;
}

QCoro::Task<> FindingRingOutbox::load()
{
    try {
        bool again = true;
        while (again) {
            again = false;
            co_await loadOnce(again);
        }
    } catch (...) {
        fail();
        throw;
    }
}

QCoro::Task<> FindingRingOutbox::loadOnce(bool &again)
{
    ++loads_;
    loaded_ = false;
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    struct Outcome {
        wendl::OrderedMap<QString, Entry> kept;
        QStringList discarded;
        bool overflowing = false;
        bool stale = false;
    };
    const QString nameSpace = this->nameSpace();
    Outcome outcome = co_await transact(database_, [this, &nameSpace](DatabaseTransaction &transaction) {
        Outcome result;
        const std::vector<StoredRow> rows = transaction.connection().all(
            QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY updated, id LIMIT 1001"),
            {nameSpace}, [](const SqliteStatement &row) { return StoredRow{row.text(0), row.text(1)}; });
        result.overflowing = qsizetype(rows.size()) > maxEntries;
        const Timestamp now = now_();
        for (qsizetype index = 0; index < std::min<qsizetype>(qsizetype(rows.size()), maxEntries); ++index) {
            const StoredRow &row = rows[std::size_t(index)];
            std::optional<QueuedFindingRing> entry;
            try {
                entry.emplace(QueuedFindingRing::_parse(wendl::json::parse(row.data, QStringLiteral("Invalid queued finding ring"))));
                if (entry->owner() != owner_ || row.id != _key(entry->peer())) {
                    wendl::raise<wendl::FormatError>("Foreign finding outbox record");
                }
            } catch (const wendl::FormatError &error) {
                // Nothing else would ever remove it, and it would hold every load back.
                result.stale = true;
                if (removeHolding(transaction, nameSpace, row)) {
                    result.discarded.append(error.message());
                }
                continue;
            }
            // A directory failure passes on and fails the load.
            const bool standing = standing_(entry->peer()) == std::optional<QString>(entry->fingerprint());
            if (retired_.contains(entry->peer()) || !standing || entry->remaining(now) <= 0) {
                result.stale = true;
                removeHolding(transaction, nameSpace, row);
                continue;
            }
            const Json measured = entry->checkpoint(now);
            const QString data = text(measured);
            const int changed = transaction.connection().run(
                QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ? AND data = ?"),
                {data, nameSpace, row.id, row.data});
            if (changed == 1) {
                result.kept.insert_or_assign(entry->peer(),
                                             std::make_shared<const QueuedFindingRing>(QueuedFindingRing::_parse(measured)));
            }
        }
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        return result;
    });
    for (const QString &error : outcome.discarded) {
        report(QStringLiteral("An unreadable queued ring was deleted:"), error);
    }
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    if (outcome.overflowing && outcome.stale) {
        again = true;
        co_return;
    }
    queue_.clear();
    for (const auto &[peer, entry] : outcome.kept) {
        if (!retired_.contains(peer) && standingIs(peer, entry->fingerprint())) {
            queue_.insert_or_assign(peer, entry);
        }
    }
    overflowing_ = outcome.overflowing;
    loaded_ = true;
    healthy_ = true;
    notify();
}

QList<FindingRingOutbox::Entry> FindingRingOutbox::ownedIntents() const
{
    QList<Entry> entries;
    for (const auto &[peer, entry] : queue_) {
        entries.append(entry);
    }
    return entries;
}

QList<FindingRingOutbox::Entry> FindingRingOutbox::pending() const
{
    QList<Entry> entries;
    if (!available()) {
        return entries;
    }
    const Timestamp now = now_();
    for (const auto &[peer, entry] : queue_) {
        if (!retired_.contains(peer) && standingIs(peer, entry->fingerprint()) && entry->remaining(now) > 0) {
            entries.append(entry);
        }
    }
    return entries;
}

bool FindingRingOutbox::canSend(const QueuedFindingRing &entry, const FindingContactPort &port) const
{
    if (!available() || !asked(port.allowed) || port.peer != entry.peer() || port.fingerprint != entry.fingerprint() ||
        !standingIs(entry.peer(), entry.fingerprint()) || retired_.contains(entry.peer()) ||
        entry.remaining(now_()) <= 0) {
        return false;
    }
    const auto queued = queue_.find(entry.peer());
    return queued != queue_.end() && queued->second->sameOperation(entry);
}

std::function<bool()> FindingRingOutbox::sendingGuard(Entry entry, FindingContactPort port)
{
    const std::weak_ptr<FindingRingOutbox> weak = weak_from_this();
    const std::uint64_t loads = loads_;
    const std::uint64_t retirements = retirements_.value(entry->peer());
    auto said = std::make_shared<bool>(true);
    return [weak, loads, retirements, said, entry = std::move(entry), port = std::move(port)] {
        if (!*said) {
            return false;
        }
        const std::shared_ptr<FindingRingOutbox> self = weak.lock();
        *said = self && self->loads_ == loads && self->retirements_.value(entry->peer()) == retirements &&
                self->canSend(*entry, port);
        return *said;
    };
}

QCoro::Task<FindingRingOutbox::Entry> FindingRingOutbox::ring(FindingContactPort port, QString grant,
                                                              std::int64_t revision, CallerCheck wanted)
{
    co_return co_await enqueue(std::move(port), std::move(grant), revision, std::move(wanted), nullptr);
}

QCoro::Task<FindingRingOutbox::Entry> FindingRingOutbox::stop(Entry original, FindingContactPort port,
                                                              CallerCheck wanted)
{
    if (!original) {
        throw FeatureAdmissionCancelled();
    }
    const QString grant = original->control().grant().value_or(QString());
    const std::int64_t revision = original->control().revision();
    co_return co_await enqueue(std::move(port), grant, revision, std::move(wanted), std::move(original));
}

QCoro::Task<FindingRingOutbox::Entry> FindingRingOutbox::enqueue(FindingContactPort port, QString grant,
                                                                 std::int64_t revision, CallerCheck wanted,
                                                                 Entry original)
{
    const std::shared_ptr<FindingRingOutbox> self = shared_from_this();
    QueuedFindingRing::_checkBinding(owner_, port.peer, port.fingerprint);
    {
        FindingControl::Options options;
        options.state = true;
        FindingControl(grant, FindingMethod::permission, revision, options);
    }
    if (!gate() || !asked(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    if (original && (original->owner() != owner_ || original->peer() != port.peer ||
                     original->fingerprint() != port.fingerprint)) {
        throw FeatureAdmissionCancelled();
    }
    auto request = std::make_shared<Request>();
    request->port = std::move(port);
    request->grant = std::move(grant);
    request->revision = revision;
    request->wanted = std::move(wanted);
    request->original = std::move(original);
    request->retirements = retirements_.value(request->port.peer);
    co_await ready();

    wendl::Future<Entry> queued = serial_.run<Entry>([self, request]() -> QCoro::Task<Entry> {
        try {
            Entry entry = co_await transact(self->database_, [&](DatabaseTransaction &transaction) {
                return self->admit(transaction, *request);
            });
            if (entry && self->current(*request)) {
                self->queue_.insert_or_assign(request->port.peer, entry);
                self->retired_.remove(request->port.peer);
            }
            self->notify();
            co_return entry;
        } catch (const FeatureAdmissionCancelled &) {
            self->notify();
            throw;
        } catch (const FindingRingOutboxFull &) {
            self->notify();
            throw;
        } catch (...) {
            self->fail();
            throw;
        }
    });
    co_return co_await queued;
}

std::pair<QString, FindingControl> FindingRingOutbox::_readCounter(const Json &value, const QString &owner,
                                                                 const QString &peer)
{
    if (!value.is_object() || !versionOne(value) || !textField(value, "owner") || !textField(value, "peer") ||
        !textField(value, "fingerprint") || wendl::json::toQString(value["owner"]) != owner ||
        wendl::json::toQString(value["peer"]) != peer) {
        wendl::raise<wendl::FormatError>("Invalid finding source counter");
    }
    const Json *control = wendl::json::field(value, "control");
    FindingControl read = QueuedFindingRing::_ringControl(control ? *control : Json());
    const QString fingerprint = wendl::json::toQString(value["fingerprint"]);
    QueuedFindingRing::_checkBinding(owner, peer, fingerprint);
    return {fingerprint, read};
}

FindingRingOutbox::Entry FindingRingOutbox::admit(DatabaseTransaction &transaction, const Request &request)
{
    const FindingContactPort &port = request.port;
    const bool stopping = bool(request.original);
    if (!current(request)) {
        throw FeatureAdmissionCancelled();
    }
    const Timestamp now = now_();
    const QString key = _key(port.peer);
    std::optional<QueuedFindingRing> stored;
    if (const std::optional<QString> data = FeatureStore::read(transaction, nameSpace(), key)) {
        stored.emplace(QueuedFindingRing::_parse(wendl::json::parse(*data, QStringLiteral("Invalid queued finding ring"))));
        if (stored->owner() != owner_ || stored->peer() != port.peer) {
            wendl::raise<wendl::FormatError>("Foreign finding source intent");
        }
    }
    if (stored && !retired_.contains(port.peer) && stored->remaining(now) > 0) {
        const FindingControl &live = stored->control();
        if (stored->fingerprint() != port.fingerprint || live.grant() != std::optional<QString>(request.grant) ||
            live.revision() != request.revision) {
            throw FeatureAdmissionCancelled();
        }
        if (stopping && live.id() != request.original->control().id()) {
            throw FeatureAdmissionCancelled();
        }
        const bool liveStop = live.method() == FindingMethod::ringStop;
        if (stopping == liveStop) {
            if (!current(request)) {
                throw FeatureAdmissionCancelled();
            }
            return std::make_shared<const QueuedFindingRing>(*stored);
        }
        if (liveStop) {
            throw FindingRingOutboxFull();
        }
    }
    if (!current(request) || !asked(request.wanted)) {
        throw FeatureAdmissionCancelled();
    }

    std::optional<QString> counterFingerprint;
    std::optional<FindingControl> counter;
    if (const std::optional<QString> data = FeatureStore::read(transaction, sourceNameSpace(), key)) {
        auto [fingerprint, control] = _readCounter(
            wendl::json::parse(*data, QStringLiteral("Invalid finding source counter")), owner_, port.peer);
        counterFingerprint = std::move(fingerprint);
        counter = std::move(control);
    }
    if (stored && (!counter || counterFingerprint != stored->fingerprint() || !sameControl(*counter, stored->control()))) {
        wendl::raise<wendl::FormatError>("Inconsistent finding source counter");
    }
    const bool continues = counter && counterFingerprint == port.fingerprint &&
                           counter->grant() == std::optional<QString>(request.grant) &&
                           counter->revision() == request.revision;
    if (stopping && !continues) {
        if (stored) {
            wendl::raise<wendl::FormatError>("Unbound finding source counter");
        }
        throw FeatureAdmissionCancelled();
    }
    if (stopping && !stored) {
        if (counter->id() != request.original->control().id()) {
            throw FeatureAdmissionCancelled();
        }
        if (counter->method() == FindingMethod::ringStop) {
            return nullptr;
        }
    }
    if (!stored && FeatureStore::count(transaction, nameSpace()) >= maxEntries) {
        throw FindingRingOutboxFull();
    }
    FindingControl::Options options;
    options.grant = request.grant;
    options.sequence = continues ? counter->sequence() + 1 : 0;
    FindingControl control(stopping ? request.original->control().id() : wendl::SocialProfileControl::newToken(),
                           stopping ? FindingMethod::ringStop : FindingMethod::ring, request.revision, options);
    auto entry = std::make_shared<const QueuedFindingRing>(owner_, port.peer, port.fingerprint, control, now,
                                                           now.plusMicros(lifetimeMicros), QueuedFindingRing::lifetimeMs);
    Json source = Json::object();
    source["version"] = 1;
    source["owner"] = wendl::json::fromString(owner_);
    source["peer"] = wendl::json::fromString(port.peer);
    source["fingerprint"] = wendl::json::fromString(port.fingerprint);
    source["control"] = control.toJson();
    putRow(transaction, sourceNameSpace(), key, text(source), 0);
    putRow(transaction, nameSpace(), key, text(entry->checkpoint(now)), now.millis());
    if (!current(request) || !asked(request.wanted)) {
        throw FeatureAdmissionCancelled();
    }
    return entry;
}

QCoro::Task<bool> FindingRingOutbox::acknowledge(FindingContactPort port, FindingControl control)
{
    if (control.method() != FindingMethod::ringAck) {
        co_return false;
    }
    const std::shared_ptr<FindingRingOutbox> self = shared_from_this();
    co_await ready();
    wendl::Future<bool> done = serial_.run<bool>([self, port = std::move(port), control = std::move(control)]() {
        return self->applyAcknowledge(port, control);
    });
    co_return co_await done;
}

QCoro::Task<bool> FindingRingOutbox::applyAcknowledge(FindingContactPort port, FindingControl control)
{
    const auto open = [this, &port] { return gate() && asked(port.allowed); };
    if (!open()) {
        co_return false;
    }
    try {
        const QString key = _key(port.peer);
        const bool removed = co_await transact(database_, [&](DatabaseTransaction &transaction) {
            const std::optional<QString> data = FeatureStore::read(transaction, nameSpace(), key);
            if (!data || !open()) {
                return false;
            }
            const QueuedFindingRing stored =
                QueuedFindingRing::_parse(wendl::json::parse(*data, QStringLiteral("Invalid queued finding ring")));
            const FindingControl &queued = stored.control();
            if (stored.owner() != owner_ || stored.peer() != port.peer || stored.fingerprint() != port.fingerprint ||
                queued.id() != control.id() || queued.grant() != control.grant() ||
                queued.revision() != control.revision() || queued.sequence() != control.sequence()) {
                return false;
            }
            transaction.connection().run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                                         {nameSpace(), key});
            if (!open()) {
                throw FeatureAdmissionCancelled();
            }
            return true;
        });
        if (!removed) {
            co_return false;
        }
        queue_.erase(port.peer);
        if (overflowing_) {
            co_await load();
        }
        notify();
        co_return true;
    } catch (const FeatureAdmissionCancelled &) {
        co_return false;
    } catch (...) {
        fail();
        throw;
    }
}

QCoro::Task<> FindingRingOutbox::retirePeer(QString peer)
{
    ++retirements_[peer];
    retired_.insert(peer);
    queue_.erase(peer);
    notify();
    const std::shared_ptr<FindingRingOutbox> self = shared_from_this();
    co_await ready();
    wendl::Future<void> done = serial_.run<void>([self, peer]() { return self->applyRetire(peer); });
    co_await done;
}

QCoro::Task<> FindingRingOutbox::applyRetire(QString peer)
{
    if (!gate()) {
        throw FeatureAdmissionCancelled();
    }
    const QString key = _key(peer);
    co_await transact(database_, [&](DatabaseTransaction &transaction) {
        if (const std::optional<QString> data = FeatureStore::read(transaction, nameSpace(), key)) {
            const QueuedFindingRing stored =
                QueuedFindingRing::_parse(wendl::json::parse(*data, QStringLiteral("Invalid queued finding ring")));
            if (stored.owner() != owner_ || stored.peer() != peer) {
                wendl::raise<wendl::FormatError>("Foreign finding retirement");
            }
            transaction.connection().run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                                         {nameSpace(), key});
        }
        if (!gate()) {
            throw FeatureAdmissionCancelled();
        }
        return true;
    });
}

} // namespace wendloper

#include "groups/group_media_transfer.h"

#include "core/errors.h"
#include "crypto/random.h"
#include "groups/group_errors.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"

#include <algorithm>

namespace wendl {

namespace {

std::int64_t jobBytes(const GroupMediaWork &job)
{
    return job.packet.bytes().size() + (job.reply ? job.reply->bytes().size() : 0);
}

struct Usage {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
    bool full() const
    {
        return records > GroupMediaTransfer::maxOwnerRecords || bytes > GroupMediaTransfer::maxOwnerBytes;
    }
};

} // namespace

GroupMediaTransfer::GroupMediaTransfer(GroupMediaTransferInputs inputs) : inputs_(std::move(inputs))
{
    if (!inputs_.engine || !inputs_.files || !inputs_.journal || !inputs_.links || !inputs_.now) {
        raise<ArgumentError>("Invalid group media transfer inputs");
    }
}

GroupMediaTransfer::~GroupMediaTransfer() = default;

QString GroupMediaTransfer::me() const
{
    return inputs_.engine->localProfile().id;
}

std::shared_ptr<PrivateGroup> GroupMediaTransfer::liveGroup(const QString &groupId) const
{
    const auto &groups = inputs_.engine->groups();
    const auto found = groups.find(groupId);
    return found == groups.end() ? nullptr : found->second;
}

std::optional<PeerProfile> GroupMediaTransfer::member(const QString &groupId, const QString &memberId) const
{
    const std::shared_ptr<PrivateGroup> group = liveGroup(groupId);
    return group ? group->member(memberId) : std::nullopt;
}

std::shared_ptr<Json> GroupMediaTransfer::message(const QString &groupId, const QString &reference) const
{
    const std::shared_ptr<PrivateGroup> group = liveGroup(groupId);
    if (!group) {
        return nullptr;
    }
    const std::string id = reference.toStdString();
    for (const GroupMessage &held : group->messages) {
        const std::string *text = json::rawTextField(*held, "id");
        if (text && *text == id) {
            return held;
        }
    }
    return nullptr;
}

QString GroupMediaTransfer::_job(const GroupMediaHeader &header)
{
    return header.group() + u'|' + header.reference() + u'|' + header.target();
}

std::optional<QString> GroupMediaTransfer::_dataJob(const GroupMediaHeader &header) const
{
    const std::shared_ptr<Json> held = message(header.group(), header.reference());
    const std::optional<QString> author = held ? json::textField(*held, "author") : std::nullopt;
    if (!author) {
        return std::nullopt;
    }
    const QString &recipient = header.sender() == *author ? header.target() : header.sender();
    return header.group() + u'|' + header.reference() + u'|' + *author + u'|' + recipient;
}

QString GroupMediaTransfer::_routeKey(const GroupMediaHeader &header)
{
    const QString &a = header.sender();
    const QString &b = header.target();
    const bool ordered = a < b;
    return header.group() + u'|' + QString::number(header.epoch()) + u'|' + header.reference() + u'|' +
           (ordered ? a : b) + u'|' + (ordered ? b : a) + u'|' + header.route().value_or(QString());
}

std::int64_t GroupMediaTransfer::_expiry(const GroupMediaHeader &header) const
{
    const std::shared_ptr<Json> held = message(header.group(), header.reference());
    const std::optional<std::int64_t> expires = held ? json::intField(*held, "expires") : std::nullopt;
    if (!expires) {
        throw GroupAdmissionCancelled();
    }
    return *expires;
}

bool GroupMediaTransfer::_live(const GroupMediaHeader &header) const
{
    if (reloading_ || closing_ || closed_ || inputs_.engine->isClosed()) {
        return false;
    }
    return !inputs_.current || inputs_.current(header);
}

bool GroupMediaTransfer::_valid(const GroupMediaWork &job) const
{
    return nowMs() < job.expiry && _live(job.packet.header());
}

bool GroupMediaTransfer::_dataCancelled(const GroupMediaHeader &header) const
{
    const std::optional<QString> key = _dataJob(header);
    return key && cancelledData_.contains(*key);
}

void GroupMediaTransfer::markCancelled(const GroupMediaHeader &header)
{
    if (const std::optional<QString> key = _dataJob(header)) {
        cancelledData_.insert(*key);
    }
}

int GroupMediaTransfer::pending() const
{
    return int(std::count_if(jobs_.begin(), jobs_.end(), [](const auto &entry) { return entry.second.queued(); }));
}

const QString &GroupMediaTransfer::budgetMember(const GroupMediaWork &job)
{
    const GroupMediaHeader &header = job.packet.header();
    const QString &kind = header.kind();
    const bool answer = kind == u"inventory" || kind == u"ack" || (kind == u"stop" && job.mode == u"send");
    return answer ? header.target() : header.sender();
}

QString GroupMediaTransfer::budgetOwner(const GroupMediaWork &job) const
{
    const GroupMediaHeader &header = job.packet.header();
    const QString &owner = budgetMember(job);
    if (const std::optional<PeerProfile> entry = member(header.group(), owner)) {
        if (entry->identity && entry->identity->is_object()) {
            if (const std::optional<QString> signing = json::textField(*entry->identity, "signing")) {
                return *signing;
            }
        }
    }
    return owner;
}

QByteArray GroupMediaTransfer::randomRoute() const
{
    const QByteArray bytes = inputs_.random ? inputs_.random(32) : crypto::randomBytes(32);
    return bytes.toHex();
}

void GroupMediaTransfer::notifyChanged() const
{
    if (inputs_.changed) {
        inputs_.changed();
    }
}

void GroupMediaTransfer::warn(std::exception_ptr error) const
{
    if (inputs_.warn && error) {
        inputs_.warn(error);
    }
}

// --- Lifecycle --------------------------------------------------------------------------------

QCoro::Task<> GroupMediaTransfer::start()
{
    if (closing_ || closed_) {
        raise<StateError>("Group media closed");
    }
    if (reloading_ && reload_) {
        const Future<void> reload = *reload_;
        co_await reload;
        co_return;
    }
    if (!started_ || (started_->isReady() && started_->hasError())) {
        started_ = share(runStart());
    }
    const Future<void> started = *started_;
    co_await started;
}

QCoro::Task<> GroupMediaTransfer::runStart()
{
    co_await _start();
}

QCoro::Task<> GroupMediaTransfer::_start()
{
    const Liveness::Watch alive = liveness_.watch();
    const GroupMediaJournal::Records records = co_await inputs_.journal->load();
    alive.ensure("Group media closed");
    if (closing_ || closed_) {
        raise<StateError>("Group media closed");
    }
    Jobs jobs;
    OrderedMap<QString, QString> unreadable;
    for (const auto &[id, text] : records) {
        try {
            GroupMediaWork work = GroupMediaWork::restore(id, text);
            jobs.insert({id, std::move(work)});
        } catch (const WendlError &) {
            unreadable.insert({id, text});
        }
    }
    jobs_ = std::move(jobs);
    unreadable_ = std::move(unreadable);
    reloading_ = true;
    cancelledData_.clear();
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &header = job.packet.header();
        if (header.kind() != u"stop") {
            continue;
        }
        const std::optional<PeerProfile> sender = member(header.group(), header.sender());
        if (sender && job.packet.authenticateNow(*sender)) {
            markCancelled(header);
        }
    }
    try {
        co_await _restoreLocalStops();
    } catch (...) {
        if (alive.alive()) {
            reloading_ = false;
        }
        throw;
    }
    alive.ensure("Group media closed");
    reloading_ = false;
}

QCoro::Task<> GroupMediaTransfer::close()
{
    if (!closed_future_) {
        closed_future_ = share(runClose());
    }
    const Future<void> done = *closed_future_;
    co_await done;
}

QCoro::Task<> GroupMediaTransfer::runClose()
{
    closing_ = true;
    ++generation_;
    std::vector<Future<void>> waits;
    if (started_) {
        waits.push_back(*started_);
    }
    if (reload_) {
        waits.push_back(*reload_);
    }
    for (const auto &[id, running] : receptions_) {
        waits.push_back(running.done);
    }
    for (const auto &[key, pump] : pumps_) {
        waits.push_back(pump);
    }
    for (const Future<void> &wait : waits) {
        co_await wait.settled();
    }
    if (preparation_.isPending()) {
        co_await preparation_.run([]() -> QCoro::Task<> { co_return; }).settled();
    }
    co_await chain_.idle().settled();
    closed_ = true;
}

// --- Saves ------------------------------------------------------------------------------------

QCoro::Task<> GroupMediaTransfer::_save(Jobs writes, QSet<QString> deletions, std::function<bool()> guard)
{
    const std::uint64_t generation = generation_;
    const Future<void> saved = chain_.run<void>(
        [this, writes = std::move(writes), deletions = std::move(deletions), guard = std::move(guard),
         generation]() { return runSave(writes, deletions, guard, generation); });
    co_await saved;
}

QCoro::Task<> GroupMediaTransfer::runSave(Jobs writes, QSet<QString> deletions, std::function<bool()> guard,
                                          std::uint64_t generation)
{
    const Liveness::Watch alive = liveness_.watch();
    auto check = [this, alive, guard, generation] {
        return alive.alive() && !closed_ && !closing_ && !reloading_ && generation_ == generation &&
               (!guard || guard());
    };
    // 1-2
    if (!check()) {
        throw GroupAdmissionCancelled();
    }
    for (const auto &[id, job] : writes) {
        if (unreadable_.contains(id)) {
            raise<StateError>("Stored group media needs an update");
        }
    }
    // 3
    const std::int64_t now = nowMs();
    for (auto it = writes.begin(); it != writes.end(); ++it) {
        GroupMediaWork &job = it.value();
        if (job.created == 0) {
            job.created = now;
        }
        if (job.mode == u"notice" || job.mode == u"noticeDone") {
            const auto stored = jobs_.find(it->first);
            if (stored != jobs_.end()) {
                for (const QString &peer : stored->second.forwarded) {
                    if (!job.forwarded.contains(peer)) {
                        job.forwarded.append(peer);
                    }
                }
            }
        }
    }
    // 4
    Jobs next;
    for (const auto &[id, job] : jobs_) {
        if (deletions.contains(id)) {
            continue;
        }
        const auto written = writes.find(id);
        next.insert({id, written == writes.end() ? job : written->second});
    }
    for (const auto &[id, job] : writes) {
        if (!next.contains(id)) {
            next.insert({id, job});
        }
    }
    QSet<QString> removed = deletions;
    const QSet<QString> retired = _retireSupersededProbes(next);
    for (const QString &id : retired) {
        const auto written = writes.find(id);
        if (written != writes.end() && !written->second.receiptCache()) {
            throw GroupAdmissionCancelled();
        }
        removed.insert(id);
    }
    // 5: budgets and eviction.
    // Owners read once per member and save: each is a lookup in the group's member list, and
    // nothing changes them while the budgets are counted.
    QHash<std::pair<QString, QString>, QString> keyOf;
    auto ownerKey = [&](const GroupMediaWork &job) {
        const GroupMediaHeader &header = job.packet.header();
        std::pair<QString, QString> member{header.group(), budgetMember(job)};
        const auto held = keyOf.constFind(member);
        if (held != keyOf.cend()) {
            return *held;
        }
        return *keyOf.insert(member, budgetOwner(job));
    };
    QHash<QString, QString> ownerOf;
    auto owner = [&](const QString &id, const GroupMediaWork &job) {
        const auto held = ownerOf.constFind(id);
        if (held != ownerOf.cend()) {
            return *held;
        }
        return *ownerOf.insert(id, ownerKey(job));
    };
    QHash<QString, Usage> currentUsage;
    QHash<QString, Usage> nextUsage;
    std::int64_t unreadableBytes = 0;
    for (const auto &[id, text] : unreadable_) {
        unreadableBytes += text.toUtf8().size();
    }
    std::int64_t currentTotal = unreadableBytes;
    for (const auto &[id, job] : jobs_) {
        Usage &usage = currentUsage[owner(id, job)];
        ++usage.records;
        usage.bytes += jobBytes(job);
        currentTotal += jobBytes(job);
    }
    std::int64_t others = 0;
    std::int64_t total = unreadableBytes;
    QHash<QString, QString> owners;
    for (const auto &[id, job] : next) {
        // A job written under an id already held keeps its parcel, so its owner too.
        const QString jobOwner = writes.contains(id) ? ownerKey(job) : owner(id, job);
        owners.insert(id, jobOwner);
        Usage &usage = nextUsage[jobOwner];
        ++usage.records;
        usage.bytes += jobBytes(job);
        total += jobBytes(job);
        if (!job.queued()) {
            ++others;
        }
    }
    auto anyFull = [&] {
        return std::any_of(nextUsage.cbegin(), nextUsage.cend(), [](const Usage &usage) { return usage.full(); });
    };
    if (others > maxRecords || total > maxBytes || anyFull()) {
        QStringList evicted;
        for (const auto &[id, job] : next) {
            const bool overall = others > maxRecords || total > maxBytes;
            if (!overall && !anyFull()) {
                break;
            }
            if (!job.receiptCache() || writes.contains(id)) {
                continue;
            }
            Usage &usage = nextUsage[owners.value(id)];
            if (!overall && !usage.full()) {
                continue;
            }
            --usage.records;
            usage.bytes -= jobBytes(job);
            total -= jobBytes(job);
            --others;
            evicted.append(id);
        }
        for (const QString &id : evicted) {
            next.erase(id);
            removed.insert(id);
        }
    }
    // 6
    int queued = 0;
    int queuedBlocks = 0;
    QHash<QString, std::pair<int, int>> neighbours;
    for (const auto &[id, job] : next) {
        if (!job.queued()) {
            continue;
        }
        ++queued;
        const bool block = job.packet.header().kind() == u"block";
        queuedBlocks += block ? 1 : 0;
        auto &counts = neighbours[job.via.value_or(job.packet.header().sender())];
        (block ? counts.first : counts.second) += 1;
    }
    if (queued > maxQueued || queuedBlocks > maxQueuedBlocks || others > maxRecords ||
        (total > maxBytes && total > currentTotal)) {
        raise<StateError>("Group media storage busy");
    }
    // 7
    for (auto it = nextUsage.cbegin(); it != nextUsage.cend(); ++it) {
        const Usage now = currentUsage.value(it.key());
        if ((it->records > maxOwnerRecords && it->records > now.records) ||
            (it->bytes > maxOwnerBytes && it->bytes > now.bytes)) {
            raise<StateError>("Group media sender storage busy");
        }
    }
    // 8
    for (const auto &[blocks, other] : std::as_const(neighbours)) {
        if (blocks > maxNeighbourBlocks || other > maxNeighbourOther) {
            raise<StateError>("Group media sender busy");
        }
    }
    // 9-11
    GroupMediaJournal::Records records;
    for (const auto &[id, job] : writes) {
        if (next.contains(id)) {
            records.insert({id, json::writeString(next.at(id).toJson())});
        }
    }
    QStringList deleted(removed.cbegin(), removed.cend());
    deleted.removeIf([&](const QString &id) { return records.contains(id); });
    std::exception_ptr failure;
    try {
        co_await inputs_.journal->commit(std::move(records), deleted, check);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (alive.alive()) {
            co_await reloadAfterFailure();
        }
        std::rethrow_exception(failure);
    }
    if (!check()) {
        throw GroupAdmissionCancelled();
    }
    jobs_ = std::move(next);
}

QCoro::Task<> GroupMediaTransfer::reloadAfterFailure()
{
    const Liveness::Watch alive = liveness_.watch();
    reloading_ = true;
    const Future<void> reload = share(_start());
    reload_ = reload;
    co_await reload.settled();
    if (alive.alive()) {
        reload_.reset();
        reloading_ = false;
    }
}

QCoro::Task<> GroupMediaTransfer::_restoreLocalStops()
{
    const Liveness::Watch alive = liveness_.watch();
    appliedStops_.removeIf([this](const QString &id) { return !jobs_.contains(id); });
    const QString local = me();
    std::vector<GroupMediaWork> stops;
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &header = job.packet.header();
        if ((job.mode == u"notice" || job.mode == u"noticeDone") && header.kind() == u"stop" &&
            header.sender() == local && !appliedStops_.contains(id)) {
            stops.push_back(job);
        }
    }
    for (const GroupMediaWork &job : stops) {
        const std::shared_ptr<const GroupMediaSendScope> scope =
            inputs_.engine->mediaStopScope(job.packet.header());
        if (!scope) {
            continue;
        }
        if (!job.packet.authenticateNow(inputs_.engine->localProfile())) {
            raise<FormatError>("Invalid local stop intent");
        }
        if (scope->fromRecipient) {
            co_await inputs_.files->cancelReceiving(scope);
        } else {
            co_await inputs_.engine->cancelMediaRecipient(scope);
        }
        alive.ensure("Group media closed");
        appliedStops_.insert(job.id());
    }
}

void GroupMediaTransfer::_pruneMemory()
{
    QSet<QString> stopKeys;
    QSet<QString> queryRoutes;
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &header = job.packet.header();
        if (header.kind() == u"stop") {
            if (const std::optional<QString> key = _dataJob(header)) {
                stopKeys.insert(*key);
            }
        } else if (header.kind() == u"query" && header.route()) {
            queryRoutes.insert(*header.route());
        }
    }
    cancelledData_.intersect(stopKeys);
    sourceRoutes_.removeIf([&](const auto &entry) { return !queryRoutes.contains(entry.value().route); });
    appliedStops_.removeIf([this](const QString &id) { return !jobs_.contains(id); });
}

QCoro::Task<> GroupMediaTransfer::retireWhere(HeaderTest predicate)
{
    co_await runRetire(std::move(predicate));
}

QCoro::Task<> GroupMediaTransfer::runRetire(HeaderTest predicate)
{
    const Liveness::Watch alive = liveness_.watch();
    co_await start();
    std::vector<Future<void>> waits;
    for (const auto *running : {&receptions_, &sends_}) {
        for (const auto &[id, one] : *running) {
            if (predicate(one.header)) {
                waits.push_back(one.done);
            }
        }
    }
    for (const Future<void> &wait : waits) {
        co_await wait.settled();
    }
    alive.ensure("Group media closed");
    if (preparation_.isPending()) {
        co_await preparation_.run([]() -> QCoro::Task<> { co_return; }).settled();
    }
    co_await chain_.idle().settled();
    alive.ensure("Group media closed");
    QSet<QString> deletions;
    QSet<QString> keys;
    for (const auto &[id, job] : jobs_) {
        if (predicate(job.packet.header())) {
            deletions.insert(id);
            keys.insert(_job(job.packet.header()));
        }
    }
    if (!deletions.isEmpty()) {
        co_await _save({}, deletions);
    }
    for (const QString &key : keys) {
        sourceRoutes_.remove(key);
    }
    _pruneMemory();
}

// --- Superseded probes ------------------------------------------------------------------------

QSet<QString> GroupMediaTransfer::_retireSupersededProbes(Jobs &jobs) const
{
    auto probeKey = [](const GroupMediaHeader &h) {
        return h.group() + u'|' + QString::number(h.epoch()) + u'|' + h.sender() + u'|' + h.target() + u'|' +
               h.reference();
    };
    auto isQuery = [](const GroupMediaWork &job) {
        return job.packet.supported() && job.packet.header().kind() == u"query";
    };
    QHash<QString, std::int64_t> highest;
    for (const auto &[id, job] : jobs) {
        if (isQuery(job) && job.packet.header().version() == 1) {
            const GroupMediaHeader &header = job.packet.header();
            const QString key = probeKey(header);
            highest[key] = std::max(highest.value(key, header.routeRevision()), header.routeRevision());
        }
    }
    // Only a probe below the newest revision of its pair can retire: without one, nothing does.
    const bool older = std::any_of(jobs.begin(), jobs.end(), [&](const auto &entry) {
        const GroupMediaHeader &header = entry.second.packet.header();
        return isQuery(entry.second) && header.routeRevision() < highest.value(probeKey(header), header.routeRevision());
    });
    if (!older) {
        return {};
    }
    QSet<QString> live;
    for (const auto &[id, job] : jobs) {
        if (job.packet.header().kind() != u"query" && !job.receiptCache()) {
            live.insert(_routeKey(job.packet.header()));
        }
    }
    for (const auto *running : {&receptions_, &sends_}) {
        for (const auto &[id, one] : *running) {
            live.insert(_routeKey(one.header));
        }
    }
    QHash<QString, std::pair<std::int64_t, QString>> best;
    for (const auto &[id, job] : jobs) {
        if (!isQuery(job) || job.packet.header().version() != 1) {
            continue;
        }
        const GroupMediaHeader &header = job.packet.header();
        const QString key = probeKey(header);
        if (!job.reply || !job.reply->supported()) {
            live.insert(_routeKey(header));
        } else if (job.reply->header().kind() == u"inventory") {
            const auto answer = jobs.find(job.reply->id());
            if (answer == jobs.end() || !answer->second.queued()) {
                const auto held = best.constFind(key);
                if (held == best.cend() || header.routeRevision() > held->first) {
                    best[key] = {header.routeRevision(), _routeKey(header)};
                }
            }
        }
    }
    for (const auto &[revision, routeKey] : std::as_const(best)) {
        live.insert(routeKey);
    }
    QSet<QString> retired;
    QSet<QString> retiredKeys;
    for (const auto &[id, job] : jobs) {
        if (!isQuery(job)) {
            continue;
        }
        const GroupMediaHeader &header = job.packet.header();
        const auto source = sourceRoutes_.constFind(_job(header));
        const bool sourceRoute = source != sourceRoutes_.cend() && header.route() == source->route;
        const QString routeKey = _routeKey(header);
        if (header.routeRevision() < highest.value(probeKey(header), header.routeRevision()) && !sourceRoute &&
            !live.contains(routeKey)) {
            retired.insert(id);
            retiredKeys.insert(routeKey);
        }
    }
    for (const auto &[id, job] : jobs) {
        if (job.receiptCache() && retiredKeys.contains(_routeKey(job.packet.header()))) {
            retired.insert(id);
        }
    }
    for (const QString &id : retired) {
        jobs.erase(id);
    }
    return retired;
}

bool GroupMediaTransfer::_supersededProbe(const GroupMediaHeader &header) const
{
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &held = job.packet.header();
        if (job.packet.supported() && held.kind() == u"query" && held.group() == header.group() &&
            held.epoch() == header.epoch() && held.sender() == header.sender() && held.target() == header.target() &&
            held.reference() == header.reference() && held.routeRevision() > header.routeRevision()) {
            return true;
        }
    }
    return false;
}

} // namespace wendl

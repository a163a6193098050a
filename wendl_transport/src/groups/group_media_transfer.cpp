#include "groups/group_media_transfer.h"

#include "core/errors.h"
#include "crypto/random.h"
#include "groups/group_errors.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"

#include <algorithm>

namespace wendl {

namespace {

// Above this many removals a save rebuilds the table once instead of closing each gap.
constexpr qsizetype maxInPlaceRemovals = 16;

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
    return budgets_.queued();
}

QString GroupMediaTransfer::budgetOwner(const QString &groupId, const QString &owner) const
{
    if (const std::optional<PeerProfile> entry = member(groupId, owner)) {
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
    budgets_ = GroupMediaBudgets::count(jobs_);
    unreadableBytes_ = 0;
    for (const auto &[id, text] : unreadable_) {
        unreadableBytes_ += text.toUtf8().size();
    }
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
    // 4: the table after the save, counted as changes to the present one. Deletions go, writes
    // replace their ids in place (a deleted id written again moves to the end), new ids append.
    GroupMediaBudgets next = budgets_;
    for (const QString &id : deletions) {
        const auto held = jobs_.find(id);
        if (held != jobs_.end()) {
            next.remove(held->second);
        }
    }
    for (const auto &[id, job] : writes) {
        const auto held = jobs_.find(id);
        if (held != jobs_.end() && !deletions.contains(id)) {
            next.remove(held->second);
        }
        next.add(job);
    }
    QSet<QString> removed = deletions;
    QSet<QString> retired;
    // Only a probe below the newest revision of its pair can retire: without one, the table
    // is not walked.
    if (next.olderProbes()) {
        Jobs table;
        table.reserve(jobs_.size() + writes.size());
        for (const auto &[id, job] : jobs_) {
            if (!deletions.contains(id)) {
                const auto written = writes.find(id);
                table.insert({id, written == writes.end() ? job : written->second});
            }
        }
        for (const auto &[id, job] : writes) {
            table.insert({id, job});
        }
        retired = _retireSupersededProbes(table);
        for (const QString &id : std::as_const(retired)) {
            const auto written = writes.find(id);
            if (written != writes.end() && !written->second.receiptCache()) {
                throw GroupAdmissionCancelled();
            }
            next.remove(written != writes.end() ? written->second : jobs_.at(id));
            removed.insert(id);
        }
    }
    // 5: budgets and eviction. Owners are resolved once per member and save: each is a lookup
    // in the group's member list, and nothing changes them while the budgets are counted.
    QHash<GroupMediaBudgets::Member, QString> keyOf;
    auto ownerKey = [&](const GroupMediaBudgets::Member &member) {
        const auto held = keyOf.constFind(member);
        if (held != keyOf.cend()) {
            return *held;
        }
        return *keyOf.insert(member, budgetOwner(member.first, member.second));
    };
    auto usageByOwner = [&](const GroupMediaBudgets &budgets) {
        QHash<QString, Usage> usage;
        for (auto it = budgets.members().cbegin(); it != budgets.members().cend(); ++it) {
            Usage &owner = usage[ownerKey(it.key())];
            owner.records += it->records;
            owner.bytes += it->bytes;
        }
        return usage;
    };
    const QHash<QString, Usage> currentUsage = usageByOwner(budgets_);
    QHash<QString, Usage> nextUsage = usageByOwner(next);
    const std::int64_t currentTotal = budgets_.bytes() + unreadableBytes_;
    auto overall = [&] { return next.others() > maxRecords || next.bytes() + unreadableBytes_ > maxBytes; };
    auto anyFull = [&] {
        return std::any_of(nextUsage.cbegin(), nextUsage.cend(), [](const Usage &usage) { return usage.full(); });
    };
    if (overall() || anyFull()) {
        // The oldest entries first: the present table's order, which the writes do not change.
        for (const auto &[id, job] : jobs_) {
            const bool whole = overall();
            if (!whole && !anyFull()) {
                break;
            }
            if (!job.receiptCache() || writes.contains(id) || removed.contains(id)) {
                continue;
            }
            Usage &usage = nextUsage[ownerKey(GroupMediaBudgets::memberOf(job))];
            if (!whole && !usage.full()) {
                continue;
            }
            --usage.records;
            usage.bytes -= GroupMediaBudgets::bytesOf(job);
            next.remove(job);
            removed.insert(id);
        }
    }
    // 6
    const std::int64_t total = next.bytes() + unreadableBytes_;
    if (next.queued() > maxQueued || next.queuedBlocks() > maxQueuedBlocks || next.others() > maxRecords ||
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
    for (const GroupMediaBudgets::Queue &queue : next.neighbours()) {
        if (queue.blocks > maxNeighbourBlocks || queue.other > maxNeighbourOther) {
            raise<StateError>("Group media sender busy");
        }
    }
    // 9-11
    GroupMediaJournal::Records records;
    for (const auto &[id, job] : writes) {
        if (!retired.contains(id)) {
            records.insert({id, json::writeString(job.toJson())});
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
    // The commit holds: memory takes the same changes, with the counters they were checked by.
    if (removed.size() > maxInPlaceRemovals) {
        Jobs kept;
        kept.reserve(jobs_.size());
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (!removed.contains(it->first)) {
                kept.insert({it->first, std::move(it.value())});
            }
        }
        jobs_ = std::move(kept);
    } else {
        for (const QString &id : std::as_const(removed)) {
            jobs_.erase(id);
        }
    }
    for (auto it = writes.begin(); it != writes.end(); ++it) {
        if (!retired.contains(it->first)) {
            jobs_.insert_or_assign(it->first, std::move(it.value()));
        }
    }
    budgets_ = std::move(next);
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
    const auto probeKey = &GroupMediaBudgets::probeKey;
    const auto isQuery = &GroupMediaBudgets::isProbe;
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

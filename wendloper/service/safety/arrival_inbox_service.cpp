/*
 * Keeps three views of each received check-in in step: the entry in memory, its stored record and
 * its platform alarm. _load rebuilds the entries from the store; after that receive, refresh,
 * remove and the building of an erasure plan run as jobs of one queue. Jobs that change a record
 * write the store first and memory second, so a failed write leaves the entries as they were.
 * _publish then derives the visible list and _syncAlarm schedules or cancels the alarm. Jobs check
 * a liveness watch when they resume, before they touch members again.
 */
#include "service/safety/arrival_inbox_service.h"

#include "service/safety/platform_arrival_alarm.h"
#include "service/safety/safety_log.h"

#include "crypto/crypto.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QRegularExpression>

namespace wendloper {

namespace {

const QString kInbox = QString::fromLatin1(ArrivalInboxService::kNamespace);

// The shape recordKey produces: a SHA-256 digest is 32 bytes, hence 64 lowercase hex digits.
// Stored ids of another shape belong to no loaded entry.
bool isRecordKey(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(id).hasMatch();
}

// The entry matches a message erasure: the carrying message's id, or a group post's unique id
// in the messages table ("group:" + group id + ":" + post id).
bool matchesMessage(const ArrivalOrigin &origin, const QString &messageId)
{
    if (!origin.contentId) {
        return false;
    }
    if (*origin.contentId == messageId) {
        return true;
    }
    // With groupId "g1" and contentId "p7" this matches "group:g1:p7"; the bare "p7" has already
    // matched above.
    return origin.groupId && QStringLiteral("group:") + *origin.groupId + QLatin1Char(':') + *origin.contentId == messageId;
}

} // namespace

// Keeps the inbox's ordered queue waiting behind a prepared erasure plan until the plan commits
// or every copy of it is dropped.
struct ArrivalInboxService::ErasureHold {
    wendl::Completer<void> gate;
    void release()
    {
        // Both the plan's commit step and the destructor call this, so the second call must find
        // the gate completed and leave it alone.
        if (!gate.isCompleted()) {
            gate.complete();
        }
    }
    // Covers a plan that is dropped without a commit, for example after a rollback; the queue
    // would otherwise wait forever.
    ~ErasureHold() { release(); }
};

ArrivalInboxService::ArrivalInboxService(PlatformArrivalAlarm &alarm, std::function<wendl::Timestamp()> clock,
                                         Access permits, Access revoked, std::shared_ptr<FeatureStore> store,
                                         wendl::TimeSource &time)
    : alarm_(alarm),
      clock_(std::move(clock)),
      permits_(std::move(permits)),
      revoked_(std::move(revoked)),
      store_(std::move(store)),
      time_(time),
      queue_(QString::fromLatin1(kUnavailable),
             OrderedQueue::Hooks{
                 [this] { return ready(); },
                 [this] { return closed(); },
                 [this] { return loaded_; },
                 [this] { return _load(); },
             })
{
}

ArrivalInboxService::~ArrivalInboxService() = default;

// Author and group are part of the key, so the same check-in id from another sender or group is a
// separate entry. The JSON array keeps the parts apart: "ab", "c" and "a", "bc" give different
// texts, and a null group differs from any group id.
QString ArrivalInboxService::recordKey(const ArrivalOrigin &origin, const QString &checkInId)
{
    const wendl::Json key = wendl::Json::array({wendl::utf8::encodeStd(origin.author),
                                                origin.groupId ? wendl::Json(wendl::utf8::encodeStd(*origin.groupId))
                                                               : wendl::Json(nullptr),
                                                wendl::utf8::encodeStd(checkInId)});
    return QString::fromLatin1(wendl::crypto::sha256(wendl::json::write(key)).toHex());
}

// ---- lifecycle -----------------------------------------------------------------------------

wendl::Future<void> ArrivalInboxService::ready()
{
    // The future is kept whatever the outcome, so a failed first load is not repeated from here;
    // the queue has _load as a hook of its own.
    if (!ready_) {
        ready_ = wendl::share(firstLoad());
    }
    return *ready_;
}

// A std::exception ends here as a flag, so waiting on ready() only tells that the attempt is over.
// Whether it worked is told by loaded_, which _load sets.
QCoro::Task<> ArrivalInboxService::firstLoad()
{
    bool failed = false;
    try {
        co_await _load();
    } catch (const std::exception &) {
        qCWarning(lcSafety) << "Arrival inbox load failed:" << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (failed) {
        refreshFailed_ = true;
    }
}

void ArrivalInboxService::onInit()
{
    // A second onInit must not start a second timer.
    if (!timer_) {
        timer_ = time_.periodic(kRefreshInterval, [this] {
            if (closed()) {
                return;
            }
            // The service is passed as a parameter, not captured: the coroutine frame keeps its
            // parameters, while the captures of this temporary lambda would be gone after the
            // first suspension.
            wendl::runDetached(
                [](ArrivalInboxService *self) -> QCoro::Task<> {
                    const wendl::Liveness::Watch alive = self->alive_.watch();
                    bool failed = false;
                    try {
                        co_await self->refresh();
                    } catch (const std::exception &) {
                        failed = true;
                    }
                    if (failed && alive.alive()) {
                        self->refreshFailed_ = true;
                    }
                }(this),
                QStringLiteral("arrival inbox refresh"));
        });
    }
    ready();
}

// The order matters: stop the timer so no new refresh starts, let the first load end, store the
// countdowns once more, let the queue run dry, and only then dispose the alarm that those jobs
// use. A failed refresh is kept and rethrown last, so it does not skip the remaining steps.
QCoro::Task<> ArrivalInboxService::onClose()
{
    if (closed()) {
        co_return;
    }
    timer_.reset();
    co_await ready().settled();
    std::exception_ptr failure;
    if (loaded_) {
        try {
            co_await refresh();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await queue_.idle().settled();
    }
    alarm_.dispose();
    co_await AppLifecycle::onClose();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- loading and publishing ----------------------------------------------------------------

std::size_t ArrivalInboxService::authorEntries(const QString &author) const
{
    // Counts private and group entries together, suppressed ones included, so suppression does not
    // free room for the sender.
    std::size_t count = 0;
    for (const auto &[key, entry] : entries_) {
        count += entry.origin.author == author ? 1 : 0;
    }
    return count;
}

QCoro::Task<> ArrivalInboxService::_load()
{
    const std::vector<FeatureRecord> records = co_await store_->list(kInbox);
    const wendl::Liveness::Watch alive = alive_.watch();
    // Filled aside and moved into entries_ at the end, so a load that throws before then leaves
    // the current entries in place.
    wendl::OrderedMap<QString, ReceivedArrival> loaded;
    QHash<QString, std::size_t> perAuthor;
    int unreadable = 0;
    for (const FeatureRecord &record : records) {
        try {
            const wendl::Json data = wendl::json::parse(record.data);
            const wendl::Json *originValue = wendl::json::field(data, "origin");
            const wendl::Json *watchValue = wendl::json::field(data, "watch");
            const wendl::Json *suppressedValue = wendl::json::field(data, "suppressed");
            std::optional<ArrivalOrigin> origin = originValue ? ArrivalOrigin::parse(*originValue) : std::nullopt;
            const wendl::Timestamp now = clock_();
            std::optional<wendl::ArrivalWatch> watch =
                watchValue ? wendl::ArrivalWatch::restore(*watchValue, now) : std::nullopt;
            // The id must equal the key computed from the content, so a record stored under a
            // foreign id is not taken. The limits count what is loaded so far: with 100 entries of
            // one author accepted, that author's next record is refused. Refused records stay in
            // the store and only raise the unreadable count, which later blocks partial erasures.
            // A missing "suppressed" is accepted and reads as false.
            if (!data.is_object() || !origin || !watch || (suppressedValue && !suppressedValue->is_boolean())
                || record.id != recordKey(*origin, watch->update().id()) || loaded.size() >= kMaxEntries
                || perAuthor.value(origin->author) >= kMaxEntriesPerAuthor) {
                ++unreadable;
                continue;
            }
            if (watch->update().state() == wendl::ArrivalState::active) {
                try {
                    const std::optional<wendl::Micros> left =
                        co_await alarm_.remaining(record.id, watch->update().revision());
                    alive.ensure(kUnavailable);
                    const wendl::Timestamp at = clock_();
                    // A platform alarm that kept running while the application was closed wins
                    // over the stored countdown.
                    if (left && left->count() >= 0 && *left < watch->alertRemaining(at)) {
                        // The alarm counts to the alert, which comes kGrace after the due time.
                        // With kGrace plus 60 seconds left, the check-in is due in 60 seconds;
                        // with less than kGrace left, the difference is negative and the due time
                        // becomes the present moment.
                        const std::int64_t due = std::max<std::int64_t>(
                            left->count() - wendl::ArrivalWatch::kGrace.count(), 0);
                        watch = wendl::ArrivalWatch(watch->update(), at.plusMicros(due), at.plusMicros(left->count()),
                                                    watch->alertRecorded());
                    }
                } catch (const std::exception &) {
                    alive.ensure(kUnavailable);
                    // The entry still loads with its stored countdown; the _syncAlarm call at the
                    // end of the load tries the alarm again and settles this mark.
                    failedAlarms_.insert(record.id);
                }
            }
            // A revocation made while the application was closed takes effect here, in memory; the
            // next refresh writes it to the record.
            const bool suppressed = (suppressedValue && suppressedValue->get<bool>()) || revoked_(*origin);
            ++perAuthor[origin->author];
            loaded.insert_or_assign(record.id, ReceivedArrival{record.id, std::move(*origin), std::move(*watch),
                                                               suppressed});
        } catch (const std::exception &) {
            // The liveness checks above can throw into this handler. Checking again ends the load
            // of a service that is gone, where it would otherwise count a good record as
            // unreadable and go on.
            alive.ensure(kUnavailable);
            ++unreadable;
        }
    }
    entries_ = std::move(loaded);
    unreadableRecords_ = unreadable;
    loaded_ = true;
    refreshFailed_ = false;
    // Published before the alarms are set, so the list does not wait for the platform.
    _publish();
    // A copy, because _syncAlarm suspends and a change to entries_ in the meantime would
    // invalidate a loop over the map itself.
    std::vector<ReceivedArrival> entries;
    for (const auto &[key, entry] : entries_) {
        entries.push_back(entry);
    }
    for (const ReceivedArrival &entry : entries) {
        co_await _syncAlarm(entry);
        alive.ensure(kUnavailable);
    }
}

// Permission is asked anew on each call. An entry whose sender is not permitted right now is only
// left out of the list; it stays in entries_ and shows again at the next call that finds it
// permitted.
void ArrivalInboxService::_publish()
{
    QList<ReceivedArrival> shown;
    for (const auto &[key, entry] : entries_) {
        if (!entry.suppressed && permits_(entry.origin)) {
            shown.append(entry);
        }
    }
    arrivals_ = shown;
}

QString ArrivalInboxService::recordText(const ReceivedArrival &entry) const
{
    wendl::Json data = wendl::Json::object();
    data["origin"] = entry.origin.toJson();
    // The checkpoint is taken at the present time, so writing an otherwise unchanged entry still
    // stores a current countdown. That is why refresh rewrites every record.
    data["watch"] = entry.watch.checkpoint(clock_());
    data["suppressed"] = entry.suppressed;
    return wendl::json::writeString(data);
}

QCoro::Task<> ArrivalInboxService::_persist(ReceivedArrival entry)
{
    co_await store_->put(kInbox, entry.id, recordText(entry));
}

// Takes the entry by value, so the coroutine frame owns it while suspended. A std::exception from
// the alarm does not reach the caller: the id goes into failedAlarms_, where a later refresh, or a
// repeat of the same revision, finds it and tries again. The next success takes it out.
QCoro::Task<> ArrivalInboxService::_syncAlarm(ReceivedArrival entry)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failed = false;
    try {
        if (!entry.suppressed && permits_(entry.origin)
            && entry.watch.update().state() == wendl::ArrivalState::active) {
            co_await alarm_.schedule(entry.id, entry.watch.update().revision(),
                                     entry.watch.alertRemaining(clock_()));
        } else {
            co_await alarm_.cancel(entry.id);
        }
    } catch (const std::exception &) {
        qCWarning(lcSafety) << "Arrival alarm update failed:" << wendl::describeException(std::current_exception());
        failed = true;
    }
    // Returns quietly, since failedAlarms_ may no longer exist; callers with more to do make their
    // own check.
    if (!alive.alive()) {
        co_return;
    }
    if (failed) {
        failedAlarms_.insert(entry.id);
    } else {
        failedAlarms_.remove(entry.id);
    }
    alarmFailures_ = int(failedAlarms_.size());
}

// ---- operations ----------------------------------------------------------------------------

QCoro::Task<> ArrivalInboxService::receive(ArrivalOrigin origin, wendl::ArrivalCheckIn checkIn)
{
    return queue_.run<void>([this, origin = std::move(origin), checkIn = std::move(checkIn)] {
        return receiveNow(origin, checkIn);
    });
}

QCoro::Task<> ArrivalInboxService::receiveNow(ArrivalOrigin origin, wendl::ArrivalCheckIn checkIn)
{
    // Asked when the job's turn comes, not when receive was called. A revoked sender ends as a
    // normal return, so the caller can regard the check-in as handled; a sender who is neither
    // permitted nor revoked raises an error, so the caller can tell that it was not taken in.
    if (!permits_(origin)) {
        if (revoked_(origin)) {
            co_return;
        }
        wendl::raise<wendl::StateError>(kPermissionUnavailable);
    }
    // _load reads the origin back with the same parse, so an origin that fails here would become
    // an unreadable record at the next load.
    if (!ArrivalOrigin::parse(origin.toJson())) {
        wendl::raise<wendl::ArgumentError>(kInvalidOrigin);
    }
    const QString key = recordKey(origin, checkIn.id());
    const wendl::Timestamp now = clock_();
    const auto existing = entries_.find(key);
    const bool known = existing != entries_.end();
    const wendl::ArrivalWatch watch =
        known ? existing->second.watch.apply(checkIn, now) : wendl::ArrivalWatch::receive(checkIn, now);
    // A repeated revision that leaves the watch equal counts as unchanged and causes no write.
    const bool changed = !known || watch != existing->second.watch;
    // Suppression carries over, so a new revision does not bring a suppressed entry back.
    ReceivedArrival entry{key, std::move(origin), watch, known && existing->second.suppressed};
    if (changed) {
        // Only new keys meet the limits: a sender with 100 entries cannot add another, but
        // revisions of those 100 still go through, even when the whole inbox is full.
        if (!known && (entries_.size() >= kMaxEntries || authorEntries(entry.origin.author) >= kMaxEntriesPerAuthor)) {
            wendl::raise<wendl::StateError>(kFullForSender);
        }
        const wendl::Liveness::Watch alive = alive_.watch();
        co_await _persist(entry);
        alive.ensure(kUnavailable);
        entries_.insert_or_assign(key, entry);
        _publish();
    } else if (!failedAlarms_.contains(key)) {
        // Nothing changed and the alarm is in order. If the last alarm call had failed, the
        // repeated revision serves as a retry below.
        co_return;
    } else {
        entry = entries_.at(key);
    }
    co_await _syncAlarm(entry);
}

QCoro::Task<> ArrivalInboxService::refresh()
{
    return wendl::toTask(refreshing_.run([this] { return queue_.run<void>([this] { return refreshNow(); }); }));
}

QCoro::Task<> ArrivalInboxService::refreshNow()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    std::vector<ReceivedArrival> refreshed;
    refreshed.reserve(entries_.size());
    for (const auto &[key, current] : entries_) {
        // Works on copies, so that a failure before the commit leaves entries_ untouched.
        ReceivedArrival entry = current;
        if (!entry.watch.alertRecorded() && entry.watch.needsAlert(clock_())) {
            entry.watch = entry.watch.withAlertRecorded();
        }
        entry.suppressed = entry.suppressed || revoked_(entry.origin);
        refreshed.push_back(std::move(entry));
    }
    // A newly suppressed entry loses its alarm before its record says so.
    for (const ReceivedArrival &entry : refreshed) {
        if (entry.suppressed) {
            // With suppressed set, this takes the cancel branch. Should the commit below fail, the
            // entry is still unsuppressed in memory and the next refresh repeats the step.
            co_await _syncAlarm(entry);
            alive.ensure(kUnavailable);
        }
    }
    // Every record in one transaction: a failed write leaves the records and the entries as
    // they were.
    FeatureStore::Records records;
    for (const ReceivedArrival &entry : refreshed) {
        records.insert_or_assign(entry.id, recordText(entry));
    }
    co_await store_->commit(kInbox, std::move(records), {});
    alive.ensure(kUnavailable);
    for (const ReceivedArrival &entry : refreshed) {
        entries_.insert_or_assign(entry.id, entry);
    }
    // Alarms of the remaining entries follow the stored state; scheduling again with the time left
    // now also restores one that was cancelled or failed earlier.
    for (const ReceivedArrival &entry : refreshed) {
        if (!entry.suppressed) {
            co_await _syncAlarm(entry);
            alive.ensure(kUnavailable);
        }
    }
    _publish();
}

QCoro::Task<> ArrivalInboxService::remove(QString key)
{
    return queue_.run<void>([this, key = std::move(key)] { return removeNow(key); });
}

QCoro::Task<> ArrivalInboxService::removeNow(QString key)
{
    if (!entries_.contains(key)) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        co_await alarm_.cancel(key);
    } catch (const std::exception &) {
        // The record goes either way; an alarm the native side keeps finds no entry to show.
        qCWarning(lcSafety) << "Arrival alarm cancel failed:" << wendl::describeException(std::current_exception());
    }
    alive.ensure(kUnavailable);
    // If this throws, the entry stays in memory although its alarm is cancelled; the next refresh
    // schedules the alarm again if the entry is still active.
    co_await store_->remove(kInbox, key);
    alive.ensure(kUnavailable);
    entries_.erase(key);
    failedAlarms_.remove(key);
    alarmFailures_ = int(failedAlarms_.size());
    _publish();
}

// ---- history erasure -----------------------------------------------------------------------

QCoro::Task<ArrivalErasurePlan> ArrivalInboxService::prepareHistoryErasure(std::optional<QString> messageId,
                                                                           std::optional<QString> peerId)
{
    // The queue job ends only once the plan is committed or dropped, so waiting for the job here
    // would never return the plan. The job runs detached and hands the plan over through `out`.
    auto out = std::make_shared<std::optional<wendl::Completer<ArrivalErasurePlan>>>(std::in_place);
    // Taken before the detached run, which may already have emptied `out` when control comes back.
    const wendl::Future<ArrivalErasurePlan> handed = (*out)->future();
    wendl::runDetached(holdForErasure(out, std::move(messageId), std::move(peerId)),
                       QStringLiteral("arrival erasure"));
    co_return co_await handed;
}

QCoro::Task<> ArrivalInboxService::holdForErasure(
    std::shared_ptr<std::optional<wendl::Completer<ArrivalErasurePlan>>> out, std::optional<QString> messageId,
    std::optional<QString> peerId)
{
    try {
        co_await queue_.run<void>([this, out, messageId, peerId]() -> QCoro::Task<> {
            // The queue keeps this lambda until its body has ended, so its captures stay valid.
            auto hold = std::make_shared<ErasureHold>();
            // Taken first, because the hold itself is moved away on the next step. The job must
            // keep no reference of its own: only then does dropping the last copy of the plan
            // destroy the hold and open the gate.
            const wendl::Future<void> released = hold->gate.future();
            {
                ArrivalErasurePlan plan = co_await erasurePlan(messageId, peerId, std::move(hold));
                wendl::Completer<ArrivalErasurePlan> handed = std::move(**out);
                // Emptying `out` tells the handler below that the plan has been handed over.
                out->reset();
                handed.complete(std::move(plan));
            }
            // The job stays unfinished here, which is what keeps later jobs waiting.
            co_await released;
        });
    } catch (...) {
        // Still filled when the queue refused the job or the plan could not be built; the waiting
        // caller then gets that exception.
        if (*out) {
            wendl::Completer<ArrivalErasurePlan> handed = std::move(**out);
            out->reset();
            handed.fail(std::current_exception());
        }
    }
}

QCoro::Task<ArrivalErasurePlan> ArrivalInboxService::erasurePlan(std::optional<QString> messageId,
                                                                 std::optional<QString> peerId,
                                                                 std::shared_ptr<ErasureHold> hold)
{
    const bool all = !messageId && !peerId;
    QStringList keys;
    QSet<QString> seen;
    for (const auto &[key, entry] : entries_) {
        // A message id takes precedence over a peer id when both are given. A peer's group
        // check-ins are not affected, only those without a group.
        const bool affected = all || (messageId ? matchesMessage(entry.origin, *messageId)
                                                : !entry.origin.groupId && entry.origin.author == *peerId);
        if (affected) {
            keys.append(key);
            seen.insert(key);
        }
    }
    if (all) {
        // Unreadable records go too.
        const wendl::Liveness::Watch alive = alive_.watch();
        const std::vector<FeatureRecord> records = co_await store_->list(kInbox);
        alive.ensure(kUnavailable);
        for (const FeatureRecord &record : records) {
            // Entries in memory are also in the listing; `seen` keeps each id in the deletions
            // once.
            if (!seen.contains(record.id)) {
                keys.append(record.id);
                seen.insert(record.id);
            }
        }
    }
    // An unreadable record cannot be matched against a message or peer, so a partial erasure could
    // leave behind something it was asked to delete.
    if (!all && unreadableRecords_ >= 1) {
        wendl::raise<wendl::StateError>(kRecoveryNeeded);
    }
    ArrivalErasurePlan plan;
    plan.nameSpace = kInbox;
    plan.deletions = keys;
    const wendl::Liveness::Watch alive = alive_.watch();
    plan.prepare = [this, alive, keys]() -> QCoro::Task<> {
        // The inner coroutine gets everything as parameters, so it keeps running correctly even if
        // the plan holding this lambda is destroyed meanwhile.
        return [](ArrivalInboxService *self, wendl::Liveness::Watch alive, QStringList keys) -> QCoro::Task<> {
            for (const QString &key : keys) {
                if (!alive.alive()) {
                    co_return;
                }
                // Alarms are scheduled under computed record keys only, so an id of another shape
                // has none to cancel.
                if (!isRecordKey(key)) {
                    continue;
                }
                try {
                    co_await self->alarm_.cancel(key);
                } catch (const std::exception &) {
                    qCWarning(lcSafety) << "Arrival alarm cancel failed:"
                                        << wendl::describeException(std::current_exception());
                }
            }
        }(this, alive, keys);
    };
    // Capturing the hold is what ties the queue to the plan's lifetime. The store is not touched
    // here, since the transaction has already deleted the records.
    plan.commit = [this, alive, keys, all, hold] {
        if (alive.alive()) {
            for (const QString &key : keys) {
                entries_.erase(key);
                failedAlarms_.remove(key);
            }
            if (all) {
                unreadableRecords_ = 0;
            }
            alarmFailures_ = int(failedAlarms_.size());
            _publish();
        }
        // Comes after the entries are gone, so the next job does not see them and write them back.
        // It also runs when the service is no longer alive, as it needs only the hold.
        hold->release();
    };
    co_return plan;
}

} // namespace wendloper

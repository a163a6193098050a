/*
 * Keeps SOS jobs in the record store until the message service or the group transport has taken
 * them over, and retries those still waiting. Loading fills the maps of standalone jobs and
 * batches, and the published lists are rebuilt from these maps after a change. Sending passes,
 * selection changes, abandoning and erasure take turns in one ordered queue, so they do not
 * interleave at their awaits. Within a turn the store is written before memory, so a failed write
 * leaves the job or selection in memory as it was. A job ends by being handed over and removed, by
 * being kept as failed, or by being erased.
 */
#include "service/safety/sos_sender_service.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "service/safety/safety_groups.h"
#include "service/safety/safety_transport.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QSet>

namespace wendloper {

namespace {

const QString kPrivate = QString::fromLatin1(SosSenderService::kPrivateNamespace);
const QString kSelection = QString::fromLatin1(SosSenderService::kSelectionId);

// Builds a record such as {"owner": id, "work": {...}}. Loading compares the owner with the
// current local id and treats a record of another owner as unreadable.
wendl::Json ownedRecord(const QString &owner, const char *key, wendl::Json value)
{
    wendl::Json record = wendl::Json::object();
    record["owner"] = wendl::utf8::encodeStd(owner);
    record[key] = std::move(value);
    return record;
}

} // namespace

// The queue and the retry driver keep lambdas that capture this, so the service must stay at one
// address while they exist.
SosSenderService::SosSenderService(SosSenderCollaborators collaborators)
    : c_(std::move(collaborators)),
      queue_(QString::fromLatin1(kClosed),
             OrderedQueue::Hooks{
                 [this] { return ready(); },
                 [this] { return closed(); },
                 [this] { return loaded_; },
                 [this] { return _load(); },
             }),
      retry_([this] { return retryPass(); })
{
}

SosSenderService::~SosSenderService() = default;

// ---- lifecycle -----------------------------------------------------------------------------

wendl::Future<void> SosSenderService::ready()
{
    // The first call starts the load and later calls return the same shared future, so waiting
    // callers do not start a second one.
    if (!ready_) {
        ready_ = wendl::share(firstLoad());
    }
    return *ready_;
}

// A failed load does not pass its exception to those waiting on ready(); it shows as the send
// problem instead.
QCoro::Task<> SosSenderService::firstLoad()
{
    bool failed = false;
    try {
        co_await _load();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        sendProblem_ = true;
    }
}

void SosSenderService::onInit()
{
    // Without a time source there is no periodic retry, and only the first pass below and explicit
    // starts remain.
    if (c_.time) {
        timer_ = c_.time->periodic(kRetryInterval, [this] {
            if (!closed()) {
                startResume();
            }
        });
    }
    // The service is passed as a parameter and not captured: a coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object, which is gone before the coroutine
    // ends.
    wendl::runDetached(
        [](SosSenderService *self) -> QCoro::Task<> {
            co_await self->ready();
            if (self->closed()) {
                co_return;
            }
            try {
                co_await self->resume();
            } catch (const std::exception &) {
                // Reported through the send-problem signal; the timer tries again.
            }
        }(this),
        QStringLiteral("SOS first retry"));
}

QCoro::Task<> SosSenderService::onClose()
{
    // The timer goes first so that it starts no further pass while closing waits for the queue to
    // become idle.
    timer_.reset();
    feedback_ = std::nullopt;
    co_await AppLifecycle::onClose();
    co_await queue_.idle().settled();
    // Nothing that waits for the first load outlives the service.
    if (ready_) {
        co_await ready_->settled();
    }
}

// ---- loading and publishing ----------------------------------------------------------------

QString SosSenderService::localId() const
{
    return c_.transportService->localGroupMemberId();
}

// Jobs are collected locally and swapped in after the loop. A record that cannot be read is noted
// by id and skipped, so one bad record does not hide the others.
QCoro::Task<> SosSenderService::_load()
{
    const std::vector<FeatureRecord> records = co_await c_.recordStore->list(kPrivate);
    const QString owner = localId();
    wendl::OrderedMap<QString, PendingSos> jobs;
    QStringList unreadable;
    for (const FeatureRecord &record : records) {
        try {
            const wendl::Json data = wendl::json::parse(record.data);
            if (wendl::json::textField(data, "owner") != owner) {
                wendl::raise<wendl::FormatError>("SOS owner changed");
            }
            if (record.id == kSelection) {
                const wendl::Json *keys = wendl::json::field(data, "keys");
                if (!keys || !keys->is_array() || keys->size() > std::size_t(kMaxSelectionKeys)) {
                    wendl::raise<wendl::FormatError>("Invalid SOS selection");
                }
                QStringList selection;
                for (const wendl::Json &key : *keys) {
                    if (!key.is_string()) {
                        wendl::raise<wendl::FormatError>("Invalid SOS selection");
                    }
                    const QString text = wendl::utf8::decode(key.get_ref<const std::string &>());
                    if (text.size() > kMaxSelectionKeyLength) {
                        wendl::raise<wendl::FormatError>("Invalid SOS selection");
                    }
                    selection.append(text);
                }
                const wendl::Json *nearby = wendl::json::field(data, "nearby");
                if (nearby && !nearby->is_null() && !nearby->is_boolean()) {
                    wendl::raise<wendl::FormatError>("Invalid SOS public selection");
                }
                // Assigned only after the keys and the nearby value have been checked, so a bad
                // record does not leave half a selection. A missing or null nearby value counts as
                // false.
                selectionKeys_ = selection;
                nearbyChoice_ = nearby && nearby->is_boolean() && nearby->get<bool>();
                selectionRemembered_ = true;
                continue;
            }
            const wendl::Json *work = wendl::json::field(data, "work");
            PendingSos job = PendingSos::parse(work ? *work : wendl::Json());
            // The record id must equal the job id, because later writes and removals use the job
            // id as the key. Once the limit of jobs is reached, further ones are listed as
            // unreadable and stay in the store.
            if (job.id() != record.id || jobs.size() >= kMaxStandaloneJobs) {
                wendl::raise<wendl::FormatError>("Invalid SOS record");
            }
            jobs.insert_or_assign(job.id(), std::move(job));
        } catch (const std::exception &) {
            unreadable.append(record.id);
        }
    }
    unreadablePending_ = unreadable;
    standalone_ = std::move(jobs);
    co_await _loadBatches();
    // Set only after the batches have loaded too; if they throw, neither this flag nor the send
    // problem is touched.
    loaded_ = true;
    sendProblem_ = false;
    _publish();
}

// Rebuilds the visible lists from the two maps. For an open batch with A admitted, B failed and C
// waiting, the pending list gets B marked as failed and C; a closed batch is still listed but adds
// no pending jobs.
void SosSenderService::_publish()
{
    if (closed()) {
        return;
    }
    QList<SosBatch> batches;
    QList<PendingSos> pending;
    for (const auto &[id, job] : standalone_) {
        pending.append(job);
    }
    for (const auto &[id, batch] : batchMap_) {
        batches.append(batch);
        if (batch.closure()) {
            continue;
        }
        // Sets, not the lists' linear search: a batch holds up to a thousand jobs.
        const QSet<QString> admitted(batch.admitted().begin(), batch.admitted().end());
        const QSet<QString> failed(batch.failed().begin(), batch.failed().end());
        for (const PendingSos &job : batch.jobs()) {
            if (admitted.contains(job.id())) {
                continue;
            }
            pending.append(failed.contains(job.id()) ? job.asFailed() : job);
        }
    }
    batches_ = batches;
    pending_ = pending;
    updateUnreadableCount();
}

void SosSenderService::updateUnreadableCount()
{
    unreadableCount_ = int(unreadablePending_.size() + unreadableBatches_.size());
}

// ---- recipients ----------------------------------------------------------------------------

bool SosSenderService::groupUsable(const SafetyGroup &group) const
{
    return safetyGroupReachable(*c_.transportService, group, localId());
}

// Tells whether a target may no longer be sent to. A contact is revoked when blocked or when its
// conversation consent is missing.
bool SosSenderService::_revoked(const PrivateTarget &target) const
{
    const SafetyTransport &transport = *c_.transportService;
    if (!target.isGroup()) {
        return transport.isBlocked(target.id) || !transport.hasConversationConsent(target.id);
    }
    // Groups that are unavailable or unreadable give no answer yet, so they do not count as
    // revoked. Otherwise a passing gap would mark the job as failed, and failed jobs are not
    // retried.
    if (!transport.groupsAvailable() || transport.unreadableGroups().contains(target.id)) {
        return false;
    }
    const std::optional<SafetyGroup> group = transport.groupById(target.id);
    // A target chosen at epoch 4 is revoked once the group is at epoch 5. A group target must
    // carry an epoch, as it is dereferenced here.
    return !group || group->epoch != *target.epoch || !groupUsable(*group);
}

QList<PrivateTarget> SosSenderService::availableTargets() const
{
    return privateSafetyTargets(*c_.transportService, localId());
}

QList<PrivateTarget> SosSenderService::initialTargets() const
{
    if (selectionUnreadable()) {
        return {};
    }
    QList<PrivateTarget> targets;
    const QList<PrivateTarget> available = availableTargets();
    // Remembered keys only filter the available targets, so one that is no longer available drops
    // out. A remembered empty selection stays empty and does not fall back to the defaults below.
    if (selectionRemembered_.value()) {
        const QStringList keys = selectionKeys_.value();
        for (const PrivateTarget &target : available) {
            if (keys.contains(target.key())) {
                targets.append(target);
            }
        }
        return targets;
    }
    const QStringList safetyGroups = c_.safetyGroupSelection ? c_.safetyGroupSelection() : QStringList();
    for (const PrivateTarget &target : available) {
        // Without a remembered choice, groups come from the separate safety selection, and
        // contacts are included only with a verified identity.
        if (target.isGroup() ? safetyGroups.contains(target.id)
                             : c_.transportService->hasVerifiedIdentity(target.id)) {
            targets.append(target);
        }
    }
    return targets;
}

bool SosSenderService::selectionUnreadable() const
{
    return sendProblem_.value() || unreadablePending_.contains(kSelection);
}

QCoro::Task<> SosSenderService::rememberSelection(bool nearby, QList<PrivateTarget> targets)
{
    return _ordered<void>([this, nearby, targets]() -> QCoro::Task<> {
        QSet<QString> keys;
        // Too many targets, a repeated key or a single revoked target refuses the whole selection,
        // before anything is stored.
        bool usable = targets.size() <= kMaxSelectionKeys;
        for (const PrivateTarget &target : targets) {
            usable = usable && !keys.contains(target.key()) && !_revoked(target);
            keys.insert(target.key());
        }
        if (!usable) {
            wendl::raise<wendl::StateError>(kSelectionUnavailable);
        }
        // While contacts are restricted, nearby is stored as false whatever was asked.
        const bool stored = nearby && !c_.transportService->restrictedContacts();
        QStringList ordered;
        wendl::Json list = wendl::Json::array();
        for (const PrivateTarget &target : targets) {
            ordered.append(target.key());
            list.push_back(wendl::utf8::encodeStd(target.key()));
        }
        wendl::Json record = ownedRecord(localId(), "keys", std::move(list));
        record["nearby"] = stored;
        co_await c_.recordStore->put(kPrivate, kSelection, wendl::json::writeString(record));
        selectionKeys_ = ordered;
        nearbyChoice_ = stored;
        selectionRemembered_ = true;
        // The new record replaces one that could not be read, so its id must leave the unreadable
        // list for the selection to be usable again.
        unreadablePending_.removeAll(kSelection);
        updateUnreadableCount();
    });
}

// ---- the retry driver ----------------------------------------------------------------------

QCoro::Task<> SosSenderService::resume()
{
    return wendl::toTask(retry_.join());
}

bool SosSenderService::mayContinue() const
{
    return !pauses_.paused() && !closed() && c_.communicationAllowed();
}

QCoro::Task<> SosSenderService::retryPass()
{
    return _ordered<void>([this]() -> QCoro::Task<> {
        // Returns before the send problem is updated, so a paused pass leaves the last known state
        // standing.
        if (pauses_.paused() || !c_.communicationAllowed()) {
            co_return;
        }
        bool retry = false;
        // Works on a copy, because handling a job erases or replaces entries in the map, which
        // must not happen while iterating over it.
        std::vector<PendingSos> snapshot;
        for (const auto &[id, job] : standalone_) {
            snapshot.push_back(job);
        }
        for (const PendingSos &job : snapshot) {
            if (!mayContinue()) {
                break;
            }
            // Failed jobs stay listed but are not tried again, and they do not raise the send
            // problem.
            if (job.failed()) {
                continue;
            }
            if (co_await resumeJob(job)) {
                retry = true;
            }
        }
        if (co_await _resumeBatches()) {
            retry = true;
        }
        sendProblem_ = retry;
        _publish();
    });
}

// Returns true when the job needs another pass, and false when it was handed over or marked as
// failed.
QCoro::Task<bool> SosSenderService::resumeJob(PendingSos job)
{
    const std::int64_t age = c_.transportService->protocolNow().micros() - job.created().micros();
    // An expired job, one dated in the future and one with a revoked target are not sent but
    // stored as failed. If that write itself throws, the job remains due for another pass.
    const bool deliver = age >= 0 && age < kJobLifetime.count() && !_revoked(job.target());
    bool failedAttempt = false;
    try {
        if (!deliver) {
            co_await markFailed(job);
            co_return false;
        }
        // The record is removed only after the handover. If the removal fails, the job stays in
        // memory and the next pass hands it over again under the same id.
        co_await handOver(job);
        co_await c_.recordStore->remove(kPrivate, job.id());
        standalone_.erase(job.id());
        co_return false;
    } catch (const std::exception &) {
        // Only a flag is set here, since C++ does not allow co_await inside a catch handler and
        // the lookup below needs it.
        failedAttempt = true;
    }
    // Group posts have no private message row to consult, so a failed attempt simply waits for the
    // next pass.
    if (!failedAttempt || job.target().isGroup()) {
        co_return true;
    }
    // The messaging service refuses a message whose stored copy has failed: the job has failed too.
    bool storedFailed = false;
    try {
        const std::optional<Message> stored = co_await c_.database->getPrivateMessageByUniqueId(job.id());
        storedFailed = stored && stored->status == MessageStatus::failed;
        if (storedFailed) {
            co_await markFailed(job);
        }
    } catch (const std::exception &) {
        // If the row cannot be read or the failure cannot be stored, the job keeps its state and
        // is tried again.
        co_return true;
    }
    co_return !storedFailed;
}

QCoro::Task<> SosSenderService::handOver(PendingSos job)
{
    const PrivateTarget &target = job.target();
    if (!target.isGroup()) {
        // The job id becomes the message's unique id, which lets the failed-copy lookup find the
        // row. The creation time is used and not the current one, so a late retry still carries
        // the time of the SOS.
        Message message(job.created(), localId(), job.authorName(), true, target.id, target.name, job.id());
        message.message = job.text();
        message.sos = true;
        message.location = job.location();
        co_await c_.messageService->queueControl(std::move(message), MessageOutbox::ControlFlags{.sos = true});
        co_return;
    }
    SafetyGroupPost post;
    post.sos = true;
    post.sosToken = job.id();
    post.actionTime = job.created();
    // Ties the post to the group epoch the target was chosen with, which may differ from the
    // group's current one.
    post.expectedEpoch = target.epoch;
    post.location = job.location();
    co_await c_.transportService->postGroup(target.id, job.text(), std::move(post));
}

QCoro::Task<> SosSenderService::markFailed(PendingSos job)
{
    const PendingSos failed = job.asFailed();
    const wendl::Json record = ownedRecord(localId(), "work", failed.toJson());
    // Written under the same id, so it replaces the waiting record and the failure is still there
    // after a restart.
    co_await c_.recordStore->put(kPrivate, failed.id(), wendl::json::writeString(record));
    standalone_.insert_or_assign(failed.id(), failed);
}

// ---- abandoning and erasing ----------------------------------------------------------------

QCoro::Task<> SosSenderService::abandon(QString jobId)
{
    return _ordered<void>([this, jobId]() -> QCoro::Task<> {
        // The id is tried against both batches and standalone jobs, so the caller need not know
        // which of them holds it.
        co_await _eraseBatches(jobId);
        co_await c_.recordStore->remove(kPrivate, jobId);
        standalone_.erase(jobId);
        _publish();
    });
}

QCoro::Task<> SosSenderService::duringHistoryErasure(HistoryErasureAction action, std::optional<QString> contactId,
                                                     std::optional<QString> messageId)
{
    // Raised before queueing, so no pass hands anything over while the erasure waits; lowered
    // whatever happens.
    const PauseCount::Hold pause = pauses_.hold();
    feedback_ = std::nullopt;
    co_await _ordered<void>([this, action, contactId, messageId]() -> QCoro::Task<> {
        co_await _eraseBatches(messageId, contactId);
        QStringList selected;
        // A message id selects at most that one standalone job. Otherwise a contact id selects
        // that contact's own jobs but no group jobs, and with neither id all standalone jobs go,
        // along with the unreadable records.
        if (messageId) {
            if (standalone_.count(*messageId)) {
                selected.append(*messageId);
            }
        } else {
            for (const auto &[id, job] : standalone_) {
                if (!contactId || (!job.target().isGroup() && job.target().id == *contactId)) {
                    selected.append(id);
                }
            }
            if (!contactId) {
                selected.append(unreadablePending_);
            }
        }
        if (!selected.isEmpty()) {
            // All selected ids go to the store in one commit, and memory follows only after it
            // succeeds.
            co_await c_.recordStore->commit(kPrivate, {}, selected);
        }
        for (const QString &id : selected) {
            standalone_.erase(id);
            unreadablePending_.removeAll(id);
        }
        updateUnreadableCount();
        _publish();
        // Runs last but still within this queue turn, so no queued pass can come between removing
        // the SOS work and the erasure. If a step above throws, the action does not run.
        co_await action();
    });
}

} // namespace wendloper

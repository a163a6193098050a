// The batch coordinator: dispatching an SOS as one batch, the retry engine that hands its jobs and
// its public copy over, ending it, and the storage side (saving, loading, pruning and erasing
// batches, and the feedback a batch gives the screens).

#include "service/safety/sos_batch_coordinator.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "service/safety/safety_transport.h"
#include "service/storage/database_service.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "crypto/random.h"

#include <QSet>

namespace wendloper {

namespace {

// Saving, loading, pruning and erasing all go through this one record namespace, keyed by batch
// id.
const QString kBatches = QString::fromLatin1(SosSenderService::kBatchNamespace);

// Decides whether pruning may drop a batch as far as its jobs go. After an ending, each job must
// be in the closure's admitted or unavailable list. In an open batch only admitted counts, so a
// job listed as failed keeps the batch unsettled. A batch without jobs is settled, and the public
// copy is not looked at.
bool settled(const SosBatch &batch)
{
    for (const PendingSos &job : batch.jobs()) {
        const bool done = batch.closure()
            ? batch.closure()->admitted().contains(job.id()) || batch.closure()->unavailable().contains(job.id())
            : batch.admitted().contains(job.id());
        if (!done) {
            return false;
        }
    }
    return true;
}

} // namespace

QString SosSenderService::_batchSaved(const SosBatch &batch) const
{
    // Written as {"owner", "batch"} around the batch's own text, which shares its jobs' part
    // with the batch's other copies.
    QByteArray record("{\"owner\":");
    // The id goes through the JSON writer so that it is quoted and escaped; the surrounding text
    // is spliced by hand. _loadBatches reads back exactly these two field names, so both places
    // must change together.
    record.append(wendl::json::write(wendl::Json(wendl::utf8::encodeStd(c_.transportService->meshPublicId()))));
    record.append(",\"batch\":").append(batch.toText()).append('}');
    return wendl::utf8::decode(record);
}

// Stores the batch first and replaces the map's version afterwards. If the store throws, batchMap_
// keeps the previous version, so memory does not run ahead of the disk.
QCoro::Task<> SosSenderService::_saveBatch(SosBatch batch, std::function<bool()> canAdmit)
{
    const QString data = _batchSaved(batch);
    // An empty canAdmit means an unconditional write. Otherwise the test travels with the record
    // into the guarded commit, so that it can be asked at the time of writing and not just
    // beforehand.
    if (!canAdmit) {
        co_await c_.recordStore->put(kBatches, batch.id(), data);
    } else {
        FeatureStore::Records records;
        records.insert_or_assign(batch.id(), data);
        co_await c_.recordStore->commitGuarded(kBatches, std::move(records), {}, std::move(canAdmit));
    }
    batchMap_.insert_or_assign(batch.id(), std::move(batch));
}

QCoro::Task<> SosSenderService::_loadBatches()
{
    const std::vector<FeatureRecord> records = co_await c_.recordStore->list(kBatches);
    const QString owner = c_.transportService->meshPublicId();
    // The new map is built aside and swapped in after the loop, so a failing list() leaves the
    // current batches untouched.
    wendl::OrderedMap<QString, SosBatch> accepted;
    QStringList unreadable;
    for (const FeatureRecord &record : records) {
        try {
            const wendl::Json data = wendl::json::parse(record.data);
            // A record of another mesh identity is treated like a damaged one: it is not deleted,
            // but its id ends up in unreadableBatches_.
            if (wendl::json::textField(data, "owner") != owner) {
                wendl::raise<wendl::FormatError>("SOS account changed");
            }
            const wendl::Json *stored = wendl::json::field(data, "batch");
            SosBatch batch = SosBatch::parse(stored ? *stored : wendl::Json());
            if (const std::optional<SosBatchPoint> &point = batch.pointUpdate()) {
                // Each point token must equal the value derived again from batch id, point id and
                // job id. One mismatch rejects the whole batch, so a stored token cannot belong to
                // another batch or job.
                for (const auto &[job, token] : point->tokens()) {
                    if (token != _pointUid(batch.id(), point->id(), job)) {
                        wendl::raise<wendl::FormatError>("Foreign SOS point action binding");
                    }
                }
            }
            // The key in the store must match the id inside the batch, because later saves and
            // removals use the inner id. Once kMaxBatches batches are accepted, further records
            // count as unreadable.
            if (batch.id() != record.id || accepted.size() >= kMaxBatches) {
                wendl::raise<wendl::FormatError>("SOS batch limit");
            }
            accepted.insert_or_assign(batch.id(), std::move(batch));
        } catch (const std::exception &) {
            // One bad record does not stop the load. Its id is kept because it still takes up a
            // slot in dispatchBody, blocks erasing by message or contact, and is removed when
            // everything is erased.
            unreadable.append(record.id);
        }
    }
    batchMap_ = std::move(accepted);
    unreadableBatches_ = unreadable;
    if (closed()) {
        co_return;
    }
    // Restores the feedback for the last batch in map order that has not been ended. With no open
    // batch, feedback_ is left as it was.
    const SosBatch *lastOpen = nullptr;
    for (const auto &[id, batch] : batchMap_) {
        if (!batch.closure()) {
            lastOpen = &batch;
        }
    }
    if (lastOpen) {
        feedback_ = _batchFeedback(*lastOpen);
    }
}

// Removes batches that have reached the retention age, counted from the ending if there is one and
// otherwise from creation. Unsettled batches and those with a point update stay. If the clock was
// set back, the difference is negative and the batch stays too.
QCoro::Task<> SosSenderService::_pruneBatches()
{
    const wendl::Timestamp now = c_.transportService->protocolNow();
    // Works on copies, since the loop erases from batchMap_ and suspends at each removal, which
    // would make iterating over the map itself unsafe.
    std::vector<SosBatch> snapshot;
    for (const auto &[id, batch] : batchMap_) {
        snapshot.push_back(batch);
    }
    for (const SosBatch &batch : snapshot) {
        const wendl::Timestamp since = batch.closure() ? batch.closure()->created() : batch.created();
        if (now.micros() - since.micros() < kBatchRetention.count() || !settled(batch) || batch.pointUpdate()) {
            continue;
        }
        co_await c_.recordStore->remove(kBatches, batch.id());
        batchMap_.erase(batch.id());
        if (feedback_.value() && feedback_.value()->batchId() == batch.id()) {
            feedback_ = std::nullopt;
        }
    }
}

// With neither argument everything goes, unreadable records included. With a message id, the jobs
// or tokens it names are cut out of each batch, and contactId is then ignored. With just a contact
// id, that contact's direct jobs are cut out.
QCoro::Task<> SosSenderService::_eraseBatches(std::optional<QString> messageId, std::optional<QString> contactId)
{
    if (!messageId && !contactId) {
        QStringList evictions;
        for (const auto &[id, batch] : batchMap_) {
            evictions.append(id);
        }
        evictions.append(unreadableBatches_);
        co_await c_.recordStore->commit(kBatches, {}, evictions);
        batchMap_.clear();
        unreadableBatches_.clear();
        co_return;
    }
    // Nobody can tell whether an unreadable record contains the message or contact, so a partial
    // erase refuses before changing anything instead of reporting an incomplete result as done.
    if (!unreadableBatches_.isEmpty()) {
        wendl::raise<wendl::StateError>(kUnreadableScope);
    }
    std::vector<SosBatch> snapshot;
    for (const auto &[id, batch] : batchMap_) {
        snapshot.push_back(batch);
    }
    for (const SosBatch &batch : snapshot) {
        std::vector<PendingSos> kept;
        QSet<QString> keptIds;
        for (const PendingSos &job : batch.jobs()) {
            bool drop = false;
            if (messageId) {
                const QString reference =
                    batch.references().count(job.id()) ? batch.references().at(job.id()) : QString();
                const bool closureToken = batch.closure() && batch.closure()->tokens().count(job.id())
                    && batch.closure()->tokens().at(job.id()) == *messageId;
                // A message may be known by its job id, its reference, a longer id ending in the
                // reference, or its closure token. For reference "m:j1", the id "x:m:j1" matches
                // but "xm:j1" does not, because the colon is part of the suffix. An empty
                // reference is excluded, or any id ending in a colon would match.
                drop = *messageId == job.id() || (!reference.isEmpty() && *messageId == reference)
                    || (!reference.isEmpty() && messageId->endsWith(QLatin1Char(':') + reference)) || closureToken;
            } else {
                // Jobs addressed to a group stay, even if the contact belongs to that group.
                drop = !job.target().isGroup() && job.target().id == *contactId;
            }
            if (!drop) {
                kept.push_back(job);
                keptIds.insert(job.id());
            }
        }
        std::optional<sosfields::TextMap> pointTokens;
        bool pointShrank = false;
        if (const std::optional<SosBatchPoint> &point = batch.pointUpdate()) {
            sosfields::TextMap tokens;
            for (const auto &[job, token] : point->tokens()) {
                // A message id can name a point token alone. The job then stays while its token
                // goes.
                if (keptIds.contains(job) && (!messageId || token != *messageId)) {
                    tokens.insert_or_assign(job, token);
                }
            }
            // Needed because the job count alone misses that case: with jobs a and b and the token
            // of b erased, both jobs are kept but the tokens shrink from 2 to 1, and the batch
            // must still be saved.
            pointShrank = tokens.size() != point->tokens().size();
            pointTokens = std::move(tokens);
        }
        if (kept.size() == batch.jobs().size() && !pointShrank) {
            continue;
        }
        // A batch with a public id outlives its last job, because the state of the public copy is
        // still kept in it.
        if (kept.empty() && !batch.publicId()) {
            co_await c_.recordStore->remove(kBatches, batch.id());
            batchMap_.erase(batch.id());
            continue;
        }
        // Every list keyed by job id is cut down to the kept jobs, in the batch and in its
        // closure, so that no entry refers to a job that is gone.
        SosBatch::Changes changes;
        changes.jobs = kept;
        changes.references = sosfields::limited(batch.references(), keptIds);
        changes.admitted = sosfields::limited(batch.admitted(), keptIds);
        changes.failed = sosfields::limited(batch.failed(), keptIds);
        if (const std::optional<SosBatchClosure> &closure = batch.closure()) {
            SosBatchClosure::Fields fields = closure->fields();
            fields.tokens = sosfields::limited(fields.tokens, keptIds);
            fields.admitted = sosfields::limited(fields.admitted, keptIds);
            fields.unavailable = sosfields::limited(fields.unavailable, keptIds);
            changes.closure = SosBatchClosure(std::move(fields));
        }
        if (pointTokens) {
            if (pointTokens->empty()) {
                // An update without tokens has nobody left to reach, so it is cleared instead of
                // being stored empty.
                changes.clearPointUpdate = true;
            } else {
                QSet<QString> pointJobs;
                for (const auto &[job, token] : *pointTokens) {
                    pointJobs.insert(job);
                }
                const SosBatchPoint &point = *batch.pointUpdate();
                changes.pointUpdate = point.copy({*pointTokens, sosfields::limited(point.admitted(), pointJobs),
                                                  sosfields::limited(point.unavailable(), pointJobs)});
            }
        }
        co_await _saveBatch(batch.copy(std::move(changes)));
    }
}

// Partial means that something has not arrived or will not. A job missing from both lists counts
// as well: with three jobs, two admitted and none failed, the result is partial. A batch just
// dispatched with private recipients is therefore partial until the retry engine has handed its
// jobs over.
SosDispatchFeedback SosSenderService::_batchFeedback(const SosBatch &batch)
{
    bool partial = !batch.failed().isEmpty() || (batch.publicId() && !batch.publicAdmitted()) || batch.publicFailed();
    if (!partial) {
        const QSet<QString> admitted(batch.admitted().begin(), batch.admitted().end());
        for (const PendingSos &job : batch.jobs()) {
            partial = partial || !admitted.contains(job.id());
        }
    }
    if (const std::optional<SosBatchClosure> &closure = batch.closure()) {
        partial = partial || !closure->unavailable().isEmpty() || closure->publicUnavailable();
    }
    return SosDispatchFeedback(batch.jobs(), batch.id(), batch.publicId(), partial, batch.created());
}

// ---- dispatch ------------------------------------------------------------------------------

QString SosSenderService::_newToken()
{
    // 18 bytes are 144 bits, which give exactly 24 base64url characters with no padding.
    constexpr qsizetype tokenBytes = 18;
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(tokenBytes), true);
}

// The result is negative when the protocol clock stands before the given time. Callers have to
// test for that as well as for the upper limit.
std::int64_t SosSenderService::ageOf(wendl::Timestamp since) const
{
    return c_.transportService->protocolNow().micros() - since.micros();
}

void SosSenderService::startResume()
{
    // The service is passed as a parameter and not captured: the lambda object is a temporary and
    // would be gone when the coroutine resumes, while parameters live in its frame.
    wendl::runDetached(
        [](SosSenderService *self) -> QCoro::Task<> {
            try {
                co_await self->resume();
            } catch (const std::exception &) {
                // Reported through the send-problem signal; the timer tries again.
            }
        }(this),
        QStringLiteral("SOS retry"));
}

std::function<bool()> SosSenderService::admission(std::function<bool()> callerTest)
{
    // An empty test stays empty, which makes _saveBatch take the plain write. The service's own
    // conditions are then not asked again at the time of writing.
    if (!callerTest) {
        return {};
    }
    // The state can change while the save waits, so closing, pauses and the communication
    // permission are asked again together with the caller's test.
    return [this, callerTest = std::move(callerTest)] {
        if (closed() || pauses_.paused() || !c_.communicationAllowed()) {
            return false;
        }
        return callerTest();
    };
}

QCoro::Task<> SosSenderService::saveAdmitted(SosBatch batch, std::function<bool()> canAdmit)
{
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        co_await _saveBatch(std::move(batch), admission(std::move(canAdmit)));
    } catch (const FeatureAdmissionCancelled &) {
        cancelled = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled admission is an ordinary refusal and leaves the state alone. After any other
    // failure the stored state is uncertain, so the memory is marked as not loaded and the problem
    // is shown. Both kinds reach the caller.
    if (failure && !cancelled) {
        loaded_ = false;
        sendProblem_ = true;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<SosBatch> SosSenderService::dispatch(std::optional<wendl::SharedLocation> location, bool publicCopy,
                                                 QList<PrivateTarget> recipients, QString text,
                                                 std::function<bool()> canAdmit)
{
    if (pauses_.paused() || busy_.value()) {
        wendl::raise<wendl::StateError>(kBusy);
    }
    // Set before the first suspension, so a second call made while this one waits in the queue is
    // refused instead of creating another batch.
    busy_ = true;
    std::optional<SosBatch> batch;
    std::exception_ptr failure;
    try {
        batch = co_await _ordered<SosBatch>([this, location, publicCopy, recipients, text, canAdmit] {
            return dispatchBody(location, publicCopy, recipients, text, canAdmit);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // The batch is only stored at this point. Handing over its jobs and public copy is left to the
    // detached retry pass, so returning successfully does not mean that anyone has received it.
    if (!failure) {
        startResume();
    }
    if (!closed()) {
        busy_ = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    SosBatch result = *batch;
    co_return result;
}

QCoro::Task<SosBatch> SosSenderService::dispatchBody(std::optional<wendl::SharedLocation> location, bool publicCopy,
                                                     QList<PrivateTarget> recipients, QString text,
                                                     std::function<bool()> canAdmit)
{
    // Pruning comes first because it can free slots that the limits below would otherwise count as
    // taken.
    co_await _pruneBatches();
    QSet<QString> keys;
    bool distinct = true;
    for (const PrivateTarget &target : recipients) {
        distinct = distinct && !keys.contains(target.key());
        keys.insert(target.key());
    }
    // Unreadable pending jobs use up the limit too: 5 readable, 2 unreadable and 3 new recipients
    // are checked as 10.
    const qsizetype pendingCount = pending_.value().size() + unreadablePending_.size();
    if (!c_.communicationAllowed() || pauses_.paused() || (recipients.isEmpty() && !publicCopy) || !distinct
        || batchMap_.size() + std::size_t(unreadableBatches_.size()) >= kMaxBatches
        || pendingCount + recipients.size() > kMaxPendingJobs) {
        wendl::raise<wendl::StateError>(kAudienceUnavailable);
    }
    const wendl::Timestamp now = c_.transportService->protocolNow();
    const QString authorName = c_.authorName ? c_.authorName() : QString();
    QHash<QString, qsizetype> queued;
    for (const PendingSos &job : pending_.value()) {
        ++queued[job.target().key()];
    }
    // One recipient with a full queue refuses the whole dispatch. This runs before anything is
    // stored, so no half-addressed batch is left behind.
    for (const PrivateTarget &target : recipients) {
        if (queued.value(target.key()) >= kRecipientQueueLimit) {
            wendl::raise<wendl::StateError>(kRecipientQueueFull);
        }
    }
    const QString trimmed = text.trimmed();
    SosBatch::Fields fields;
    for (const PrivateTarget &target : recipients) {
        fields.jobs.emplace_back(_newToken(), trimmed, authorName, target, now, location);
    }
    fields.id = _newToken();
    const QString meshId = c_.transportService->meshPublicId();
    for (const PendingSos &job : fields.jobs) {
        // For mesh id "m" and job "j1", a group job gets the reference "m:j1" and a direct one
        // "j1". The ending later looks up the original post or message by this value.
        fields.references.insert_or_assign(
            job.id(), job.target().isGroup() ? meshId + QLatin1Char(':') + job.id() : job.id());
        // A recipient revoked at this moment is never sent anything.
        if (_revoked(job.target())) {
            fields.failed.append(job.id());
        }
    }
    if (publicCopy) {
        fields.publicId = _newToken();
        fields.alias = c_.transportService->publicSosAlias();
    }
    fields.text = trimmed;
    fields.authorName = authorName;
    fields.created = now;
    fields.location = location;
    const SosBatch built(std::move(fields));
    // The round trip through JSON puts the new batch through the same parser as a loaded one. If
    // parse throws, the dispatch ends before anything has been saved.
    SosBatch batch = SosBatch::parse(built.toJson());
    co_await saveAdmitted(batch, std::move(canAdmit));
    feedback_ = _batchFeedback(batch);
    _publish();
    co_return batch;
}

// Finds a batch by its public id or by a job's reference; closure and point tokens are not
// searched. The result is a copy and does not follow later saves.
std::optional<SosBatch> SosSenderService::batchForReference(const QString &reference) const
{
    for (const auto &[id, batch] : batchMap_) {
        if (batch.publicId() == reference) {
            return batch;
        }
        for (const auto &[job, known] : batch.references()) {
            if (known == reference) {
                return batch;
            }
        }
    }
    return std::nullopt;
}

// ---- ending --------------------------------------------------------------------------------

QCoro::Task<> SosSenderService::closeBatch(QString batchId, wendl::AuthorUpdateStatus status, QString text)
{
    // A rejected ending throws here and starts no retry pass. Repeating an identical ending
    // returns normally and does start one.
    co_await _ordered<void>([this, batchId, status, text] { return closeBody(batchId, status, text); });
    startResume();
}

QCoro::Task<> SosSenderService::closeBody(QString batchId, wendl::AuthorUpdateStatus status, QString text)
{
    const auto found = batchMap_.find(batchId);
    if (pauses_.paused() || !c_.communicationAllowed() || found == batchMap_.end()
        || status == wendl::AuthorUpdateStatus::info) {
        wendl::raise<wendl::StateError>(kClosureUnavailable);
    }
    // A copy, because _saveBatch replaces the map entry that found points to.
    const SosBatch batch = found->second;
    const QString trimmed = text.trimmed();
    if (const std::optional<SosBatchClosure> &closure = batch.closure()) {
        // Ending twice with the same status and trimmed text does nothing, so a repeated request
        // is harmless. A different status or text is refused, since the first ending may already
        // have been sent.
        if (closure->status() == status && closure->text() == trimmed) {
            co_return;
        }
        wendl::raise<wendl::StateError>(kAlreadyEnded);
    }
    SosBatchClosure::Fields fields;
    fields.status = status;
    fields.text = trimmed;
    fields.created = c_.transportService->protocolNow();
    // Each job gets its token now, and it is saved with the closure, so every later attempt sends
    // the ending under the same token.
    for (const PendingSos &job : batch.jobs()) {
        fields.tokens.insert_or_assign(job.id(), _newToken());
    }
    if (batch.publicId()) {
        fields.publicId = _newToken();
    }
    const SosBatchClosure closure = SosBatchClosure::parse(SosBatchClosure(std::move(fields)).toJson());
    SosBatch::Changes changes;
    changes.closure = closure;
    // The ending replaces a point update that is still waiting; the remaining passes send just the
    // closure.
    changes.clearPointUpdate = true;
    co_await _saveBatch(batch.copy(std::move(changes)));
    _publish();
}

// ---- the retry engine ----------------------------------------------------------------------

QCoro::Task<bool> SosSenderService::_resumeBatches()
{
    co_await _pruneBatches();
    bool retry = false;
    // Only ids are collected, because each step saves new versions into the map while the loop is
    // suspended. A batch that has vanished by its turn is skipped.
    QStringList ids;
    for (const auto &[id, batch] : batchMap_) {
        ids.append(id);
    }
    for (const QString &id : ids) {
        if (!mayContinue()) {
            break;
        }
        if (!batchMap_.count(id)) {
            continue;
        }
        // The two steps are independent: failing jobs ask for a retry but do not hold back the
        // public copy.
        if (co_await resumeBatchJobs(id)) {
            retry = true;
        }
        if (co_await resumePublicCopy(id)) {
            retry = true;
        }
        // Read again, since both steps above may have saved newer versions.
        const SosBatch working = batchMap_.at(id);
        if (feedback_.value() && feedback_.value()->batchId() == id) {
            feedback_ = _batchFeedback(working);
        }
        if (working.pointUpdate()) {
            try {
                co_await _resumeBatchPoint(working);
            } catch (const std::exception &) {
                retry = true;
            }
        }
    }
    co_return retry;
}

QCoro::Task<bool> SosSenderService::resumeBatchJobs(QString batchId)
{
    bool retry = false;
    const std::vector<PendingSos> jobs = batchMap_.at(batchId).jobs();
    for (const PendingSos &job : jobs) {
        // Every save replaces the map's version, so each job starts from the latest one.
        const SosBatch working = batchMap_.at(batchId);
        const std::optional<SosBatchClosure> &closure = working.closure();
        // Here failed counts as finished even in an open batch, unlike in settled(), so a revoked
        // or expired job is not attempted again.
        const bool settled = closure
            ? closure->admitted().contains(job.id()) || closure->unavailable().contains(job.id())
            : working.admitted().contains(job.id()) || working.failed().contains(job.id());
        if (settled) {
            continue;
        }
        if (!mayContinue()) {
            break;
        }
        // An error leaves this job unsettled for the next pass and lets the remaining jobs have
        // their turn.
        try {
            co_await resumeBatchJob(working, job);
        } catch (const std::exception &) {
            retry = true;
        }
    }
    co_return retry;
}

QCoro::Task<> SosSenderService::resumeBatchJob(SosBatch batch, PendingSos job)
{
    const std::optional<SosBatchClosure> closure = batch.closure();
    const PrivateTarget &target = job.target();
    // Builds the batch with this job marked as handed over or given up, in the closure's lists
    // once there is an ending and otherwise in the batch's own. It saves nothing; the caller must
    // pass the result to _saveBatch.
    const auto settle = [&](bool handedOver) {
        SosBatch::Changes changes;
        if (!closure) {
            sosfields::IdSet set = handedOver ? batch.admitted() : batch.failed();
            set.append(job.id());
            (handedOver ? changes.admitted : changes.failed) = std::move(set);
        } else {
            SosBatchClosure::Fields fields = closure->fields();
            (handedOver ? fields.admitted : fields.unavailable).append(job.id());
            changes.closure = SosBatchClosure(std::move(fields));
        }
        return batch.copy(std::move(changes));
    };
    // An ending has its own lifetime, counted from when it was created, so ending an old batch can
    // still reach its recipients. An age equal to kJobLifetime is already too old.
    const std::int64_t age = ageOf(closure ? closure->created() : batch.created());
    if (age < 0 || age >= kJobLifetime.count() || _revoked(target)) {
        co_await _saveBatch(settle(false));
        co_return;
    }
    if (!batch.references().count(job.id())) {
        wendl::raise<wendl::StateError>("SOS reference missing");
    }
    const QString reference = batch.references().at(job.id());
    if (!closure) {
        if (!target.isGroup()) {
            c_.transportService->recordLocalMessage(target.id, batch.created());
        }
        // A batch's jobs carry its author name, text, time and position.
        co_await handOver(job);
        // Saved after the handover. If saving fails, the next pass hands over the same job again
        // under the same id; the other order could mark a job as done that was not handed over.
        co_await _saveBatch(settle(true));
        co_return;
    }
    const QString token = closure->tokens().at(job.id());
    const wendl::AuthorUpdate update{reference, closure->status()};
    if (target.isGroup()) {
        // Throwing keeps the job open for a later pass. Without this check the group would simply
        // not be found, and the ending would be given up for good.
        if (!c_.transportService->groupsAvailable()) {
            wendl::raise<wendl::StateError>(kGroupTemporarilyUnavailable);
        }
        bool held = false;
        if (const std::optional<SafetyGroup> group = c_.transportService->groupById(target.id)) {
            for (const wendl::Json &post : group->messages) {
                held = held || wendl::json::textField(post, "id") == reference;
            }
        }
        // The ending is posted only if the group still holds the original post. Otherwise the job
        // is settled as unavailable.
        if (held) {
            SafetyGroupPost post;
            // Token, time and text come from the stored closure, so a repeated attempt posts the
            // same content under the same token. The epoch is the one saved in the target, not the
            // group's current one.
            post.sosUpdate = update;
            post.sosUpdateToken = token;
            post.actionTime = closure->created();
            post.expectedEpoch = target.epoch;
            co_await c_.transportService->postGroup(target.id, closure->text(), std::move(post));
        }
        co_await _saveBatch(settle(held));
        co_return;
    }
    const std::optional<Message> original = co_await c_.database->getPrivateMessageByUniqueId(reference);
    // Without the original message there is nothing to attach the ending to, so the job is given
    // up and not retried.
    if (!original) {
        co_await _saveBatch(settle(false));
        co_return;
    }
    c_.transportService->recordLocalMessage(target.id, closure->created());
    Message message(closure->created(), localId(), batch.authorName(), true, target.id, target.name, token);
    message.message = closure->text();
    message.sosUpdate = update;
    co_await c_.messageService->queueControl(std::move(message), MessageOutbox::ControlFlags{.sosUpdate = true});
    co_await _saveBatch(settle(true));
}

// Returns true only when an attempt failed and should be repeated. False covers a batch without a
// public copy, one already finished, and one settled in this call.
QCoro::Task<bool> SosSenderService::resumePublicCopy(QString batchId)
{
    const SosBatch batch = batchMap_.at(batchId);
    if (!batch.publicId()) {
        co_return false;
    }
    const std::optional<SosBatchClosure> &closure = batch.closure();
    if (closure ? closure->publicAdmitted() || closure->publicUnavailable()
                : batch.publicAdmitted() || batch.publicFailed()) {
        co_return false;
    }
    try {
        SosBatch::Changes changes;
        if (!closure) {
            // A copy dated after the clock (set back) can never be published: the router refuses
            // it for ever, so it is settled like a job.
            const std::int64_t age = ageOf(batch.created());
            if (age >= 0 && age < kPublicCopyLifetime.count()) {
                co_await c_.transportService->publishSos(batch.text(), *batch.alias(), batch.created(),
                                                         *batch.publicId(), batch.authorName(), batch.location());
                changes.publicAdmitted = true;
            } else {
                changes.publicFailed = true;
            }
        } else {
            // An update needs the original among the area posts. If it is gone, the ending is
            // recorded as unavailable, which stops further attempts.
            bool held = false;
            for (const wendl::AreaPost &post : c_.transportService->areaPosts()) {
                held = held || post.id() == *batch.publicId();
            }
            SosBatchClosure::Fields fields = closure->fields();
            if (held) {
                co_await c_.transportService->publishAreaUpdate(*batch.publicId(), closure->text(), closure->status(),
                                                                closure->publicId());
                fields.publicAdmitted = true;
            } else {
                fields.publicUnavailable = true;
            }
            changes.closure = SosBatchClosure(std::move(fields));
        }
        // Inside the try on purpose: if publishing worked but saving failed, the copy is still
        // open, and the next pass repeats it under the same id.
        co_await _saveBatch(batch.copy(std::move(changes)));
    } catch (const std::exception &) {
        co_return true;
    }
    co_return false;
}

} // namespace wendloper

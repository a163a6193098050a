// The storage side of the batch coordinator: saving, loading, pruning and erasing SOS batches,
// and the feedback a batch gives the screens.

#include "service/safety/sos_sender_service.h"

#include "service/safety/safety_transport.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

const QString kBatches = QString::fromLatin1(SosSenderService::kBatchNamespace);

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
    wendl::Json record = wendl::Json::object();
    record["owner"] = wendl::utf8::encodeStd(c_.transportService->meshPublicId());
    record["batch"] = batch.toJson();
    return wendl::json::writeString(record);
}

QCoro::Task<> SosSenderService::_saveBatch(SosBatch batch, std::function<bool()> canAdmit)
{
    const QString data = _batchSaved(batch);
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
    wendl::OrderedMap<QString, SosBatch> accepted;
    QStringList unreadable;
    for (const FeatureRecord &record : records) {
        try {
            const wendl::Json data = wendl::json::parse(record.data);
            if (wendl::json::textField(data, "owner") != owner) {
                wendl::raise<wendl::FormatError>("SOS account changed");
            }
            const wendl::Json *stored = wendl::json::field(data, "batch");
            SosBatch batch = SosBatch::parse(stored ? *stored : wendl::Json());
            if (const std::optional<SosBatchPoint> &point = batch.pointUpdate()) {
                for (const auto &[job, token] : point->tokens()) {
                    if (token != _pointUid(batch.id(), point->id(), job)) {
                        wendl::raise<wendl::FormatError>("Foreign SOS point action binding");
                    }
                }
            }
            if (batch.id() != record.id || accepted.size() >= kMaxBatches) {
                wendl::raise<wendl::FormatError>("SOS batch limit");
            }
            accepted.insert_or_assign(batch.id(), std::move(batch));
        } catch (const std::exception &) {
            unreadable.append(record.id);
        }
    }
    batchMap_ = std::move(accepted);
    unreadableBatches_ = unreadable;
    if (closed()) {
        co_return;
    }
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

QCoro::Task<> SosSenderService::_pruneBatches()
{
    const wendl::Timestamp now = c_.transportService->protocolNow();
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
                drop = *messageId == job.id() || (!reference.isEmpty() && *messageId == reference)
                    || (!reference.isEmpty() && messageId->endsWith(QLatin1Char(':') + reference)) || closureToken;
            } else {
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
                if (keptIds.contains(job) && (!messageId || token != *messageId)) {
                    tokens.insert_or_assign(job, token);
                }
            }
            pointShrank = tokens.size() != point->tokens().size();
            pointTokens = std::move(tokens);
        }
        if (kept.size() == batch.jobs().size() && !pointShrank) {
            continue;
        }
        if (kept.empty() && !batch.publicId()) {
            co_await c_.recordStore->remove(kBatches, batch.id());
            batchMap_.erase(batch.id());
            continue;
        }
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

SosDispatchFeedback SosSenderService::_batchFeedback(const SosBatch &batch)
{
    bool partial = !batch.failed().isEmpty() || (batch.publicId() && !batch.publicAdmitted()) || batch.publicFailed();
    for (const PendingSos &job : batch.jobs()) {
        partial = partial || !batch.admitted().contains(job.id());
    }
    if (const std::optional<SosBatchClosure> &closure = batch.closure()) {
        partial = partial || !closure->unavailable().isEmpty() || closure->publicUnavailable();
    }
    return SosDispatchFeedback(batch.jobs(), batch.id(), batch.publicId(), partial, batch.created());
}

QCoro::Task<bool> SosSenderService::_resumeBatches()
{
    // Batches are handed over by the dispatch engine, which is not part of this build yet.
    co_return false;
}

} // namespace wendloper

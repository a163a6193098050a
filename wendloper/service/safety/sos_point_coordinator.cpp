// The position-update side of the sender: appending an update to an open batch, delivering it to
// the batch's contact recipients and the message id of each delivery.

#include "service/safety/sos_sender_service.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "service/safety/safety_transport.h"
#include "service/storage/database_service.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

#include <algorithm>

namespace wendloper {

// The hash runs over a JSON array of the label, the local mesh id, the batch, the point and the
// job, so equal input gives the same token again after a restart. The array keeps the borders
// between parts: "ab","c" and "a","bc" hash differently, which plain joining would not ensure.
// Changing the order or the set of parts would stop stored rows from being found again.
QString SosSenderService::_pointUid(const QString &batchId, const QString &pointId, const QString &jobId) const
{
    wendl::Json parts = wendl::Json::array();
    parts.push_back(std::string(wendl::labels::sosPointUpdate));
    for (const QString &part : {c_.transportService->meshPublicId(), batchId, pointId, jobId}) {
        parts.push_back(wendl::utf8::encodeStd(part));
    }
    return wendl::hexEncode(wendl::crypto::sha256(wendl::json::write(parts)));
}

namespace {

// Empties both progress sets, so that a stored point which has already reached some recipients
// still compares equal to a freshly built one with the same content.
wendl::Json pointIntent(const SosBatchPoint &point)
{
    return point.copy({std::nullopt, sosfields::IdSet(), sosfields::IdSet()}).toJson();
}

} // namespace

// Tells whether a stored row is exactly the message this update would produce for this job. A row
// that has the token but differs in any compared field counts as a conflict for both callers, not
// as a delivery.
bool SosSenderService::_samePoint(const Message &row, const SosBatch &batch, const PendingSos &job,
                                  const SosBatchPoint &point) const
{
    // The job needs both a token in the point and a reference to its SOS in the batch; without
    // either there is nothing to compare with, and the answer is no.
    const auto token = point.tokens().find(job.id());
    const auto reference = batch.references().find(job.id());
    if (token == point.tokens().end() || reference == batch.references().end()) {
        return false;
    }
    return row.sent && row.fromDeviceId == localId() && row.toDeviceId == job.target().id
        && row.uniqueId == token->second && row.messageType == MessageType::text && !row.sos && !row.arrival
        && !row.express && row.message == point.text() && row.dateTime.micros() == point.created().micros()
        && row.sosUpdate && row.sosUpdate->ref == reference->second
        && row.sosUpdate->status == wendl::AuthorUpdateStatus::info && row.location
        && wendl::json::write(row.location->toJson()) == wendl::json::write(point.location().toJson());
}

// Appending only records the update: the body takes its turn in the ordered queue, and the
// handover to recipients follows separately. The returned point may therefore still have open
// recipients.
QCoro::Task<SosBatchPoint> SosSenderService::appendPoint(QString pointId, QString batchId,
                                                         std::function<bool()> canAdmit, wendl::Timestamp created,
                                                         wendl::SharedLocation location, QStringList recipientIds,
                                                         QString text)
{
    // The set folds repeated ids, so "a","a","b" asks for two recipients. The audience check later
    // compares against this number.
    const QSet<QString> recipients(recipientIds.begin(), recipientIds.end());
    const QString updateText = location.withFallback(text);
    SosBatchPoint point = co_await _ordered<SosBatchPoint>(
        [this, pointId, batchId, canAdmit, created, location, recipients, updateText] {
            return appendPointBody(pointId, batchId, canAdmit, created, location, recipients, updateText);
        });
    startResume();
    co_return point;
}

// Validates, builds and saves one update. It reads the batch first and writes a copy of it after
// several awaits, so it has to run inside the ordered queue, or a change made in between would be
// overwritten.
QCoro::Task<SosBatchPoint> SosSenderService::appendPointBody(QString pointId, QString batchId,
                                                             std::function<bool()> canAdmit, wendl::Timestamp created,
                                                             wendl::SharedLocation location, QSet<QString> recipients,
                                                             QString text)
{
    // An age of exactly zero passes and an age equal to the lifetime does not; a time in the
    // future gives a negative age and is refused. Both the update and its batch must pass.
    const auto within = [this](wendl::Timestamp since) {
        const std::int64_t age = ageOf(since);
        return age >= 0 && age < kJobLifetime.count();
    };
    const auto found = batchMap_.find(batchId);
    if (found == batchMap_.end() || found->second.closure() || pauses_.paused() || !c_.communicationAllowed()
        || recipients.isEmpty() || !SosBatch::token(wendl::utf8::encodeStd(pointId)) || !within(created)
        || !within(found->second.created())) {
        wendl::raise<wendl::StateError>(kPointUnavailable);
    }
    const SosBatch batch = found->second;
    std::vector<PendingSos> selected;
    for (const PendingSos &job : batch.jobs()) {
        // Group jobs are skipped even when an id matches, because an update goes to single
        // contacts only.
        if (!job.target().isGroup() && recipients.contains(job.target().id)) {
            selected.push_back(job);
        }
    }
    // All or nothing: with three ids requested and jobs for only two of them, or with one of the
    // three revoked, the whole update is refused and not sent to a smaller audience.
    bool audience = qsizetype(selected.size()) == recipients.size();
    for (const PendingSos &job : selected) {
        audience = audience && !_revokedJob(job);
    }
    if (!audience) {
        wendl::raise<wendl::StateError>(kPointAudienceUnavailable);
    }
    SosBatchPoint::Fields fields;
    fields.id = pointId;
    fields.text = text;
    fields.created = created;
    fields.location = location;
    for (const PendingSos &job : selected) {
        fields.tokens.insert_or_assign(job.id(), _pointUid(batch.id(), pointId, job.id()));
    }
    SosBatchPoint point = SosBatchPoint::parse(SosBatchPoint(std::move(fields)).toJson());
    // A batch holds one pending update at a time. Repeating the same append returns the stored
    // point with its progress, while different text, time, place or recipients under the same
    // batch raises.
    if (const std::optional<SosBatchPoint> &existing = batch.pointUpdate()) {
        if (wendl::json::write(pointIntent(*existing)) != wendl::json::write(point.toJson())) {
            wendl::raise<wendl::StateError>(kPointAlreadyPending);
        }
        SosBatchPoint same = *existing;
        co_return same;
    }
    // Rows can exist although the batch has no pending point, since the point is cleared once it
    // is done. Finding them by token marks those recipients as admitted, so a late repeat does not
    // queue them again.
    sosfields::IdSet admitted;
    for (const PendingSos &job : selected) {
        const std::optional<Message> row =
            co_await c_.database->getPrivateMessageByUniqueId(point.tokens().at(job.id()));
        if (!row) {
            continue;
        }
        if (!_samePoint(*row, batch, job, point)) {
            wendl::raise<wendl::StateError>(kConflictingPointAction);
        }
        admitted.append(job.id());
    }
    point = point.copy({std::nullopt, admitted, std::nullopt});
    if (point.done()) {
        co_return point;
    }
    SosBatch::Changes changes;
    changes.pointUpdate = point;
    co_await saveAdmitted(batch.copy(std::move(changes)), std::move(canAdmit));
    _publish();
    co_return point;
}

// Hands the pending update to each recipient still open and records progress one by one. The
// caller must pass a batch that has a point update, as it is dereferenced without a check.
QCoro::Task<> SosSenderService::_resumeBatchPoint(SosBatch batch)
{
    const QString batchId = batch.id();
    SosBatchPoint point = *batch.pointUpdate();
    const std::int64_t age = ageOf(point.created());
    // An update that has outlived its lifetime, or whose batch was closed, is dropped from the
    // batch; recipients not yet reached do not get it.
    if (batch.closure() || age < 0 || age >= kJobLifetime.count()) {
        SosBatch::Changes changes;
        changes.clearPointUpdate = true;
        co_await _saveBatch(batch.copy(std::move(changes)));
        co_return;
    }
    const auto stopped = [this] { return closed() || pauses_.paused(); };
    bool incomplete = false;
    // A copy, because point is replaced inside the loop and iterating over its own map would leave
    // the iterator dangling.
    const sosfields::TextMap tokens = point.tokens();
    for (const auto &entry : tokens) {
        const QString jobId = entry.first;
        const QString token = entry.second;
        if (point.admitted().contains(jobId) || point.unavailable().contains(jobId)) {
            continue;
        }
        if (!mayContinue()) {
            co_return;
        }
        // Looked up anew on each round, since batch is reassigned at the end of a round and an
        // iterator into its old jobs would no longer hold.
        const auto job = std::find_if(batch.jobs().begin(), batch.jobs().end(),
                                      [&](const PendingSos &candidate) { return candidate.id() == jobId; });
        bool admitted = false;
        bool unavailable = false;
        try {
            if (job == batch.jobs().end()) {
                wendl::raise<wendl::StateError>(kPointHandoffIncomplete);
            }
            const std::optional<Message> row = co_await c_.database->getPrivateMessageByUniqueId(token);
            // The service may close or pause during any await. Leaving here records nothing, so
            // the recipient stays open for the next pass.
            if (stopped()) {
                co_return;
            }
            if (row) {
                if (!_samePoint(*row, batch, *job, point)) {
                    wendl::raise<wendl::StateError>(kConflictingPointRow);
                }
                admitted = true;
            } else {
                const QString reference = batch.references().at(jobId);
                const std::optional<Message> original = co_await c_.database->getPrivateMessageByUniqueId(reference);
                if (stopped()) {
                    co_return;
                }
                // Separates two reasons for a missing SOS row. If the job was never handed over,
                // the row may still come and the update waits; if it was already admitted or
                // failed, the row is gone and the recipient becomes unavailable. An ended SOS or a
                // revoked contact leads to the same result.
                const bool handedOver = batch.admitted().contains(jobId) || batch.failed().contains(jobId);
                if (!original && !handedOver) {
                    // The SOS itself comes first; its update waits for it.
                    incomplete = true;
                } else if (!original || (original->sos && original->sosEnded()) || _revokedJob(*job)) {
                    unavailable = true;
                } else {
                    Message message(point.created(), localId(), batch.authorName(), true, job->target().id,
                                    job->target().name, token);
                    message.message = point.text();
                    message.location = point.location();
                    message.sosUpdate = wendl::AuthorUpdate{reference, wendl::AuthorUpdateStatus::info};
                    const QString pointId = point.id();
                    MessageOutbox::ControlFlags flags{.sosUpdate = true};
                    // Captures ids by value and looks the batch up again when called, because the
                    // batch may have changed by then. A cleared or replaced point, or another
                    // token for this job, makes it refuse.
                    flags.canAdmit = [this, batchId, pointId, jobId, token] {
                        if (closed() || pauses_.paused() || !c_.communicationAllowed()) {
                            return false;
                        }
                        const auto current = batchMap_.find(batchId);
                        if (current == batchMap_.end() || !current->second.pointUpdate()) {
                            return false;
                        }
                        const SosBatchPoint &now = *current->second.pointUpdate();
                        const auto bound = now.tokens().find(jobId);
                        return now.id() == pointId && bound != now.tokens().end() && bound->second == token;
                    };
                    co_await c_.messageService->queueControl(std::move(message), std::move(flags));
                    admitted = true;
                }
            }
        } catch (const std::exception &) {
            // One recipient's failure does not hold up the others; the flag makes the method raise
            // after the loop.
            incomplete = true;
            continue;
        }
        if (!admitted && !unavailable) {
            continue;
        }
        // Exactly one of the two flags is set here. Progress is saved after each recipient, so an
        // interruption after the first of three leaves only two to handle.
        sosfields::IdSet admittedSet = point.admitted();
        sosfields::IdSet unavailableSet = point.unavailable();
        (admitted ? admittedSet : unavailableSet).append(jobId);
        SosBatchPoint next = point.copy({std::nullopt, admittedSet, unavailableSet});
        SosBatch::Changes changes;
        changes.pointUpdate = next;
        try {
            co_await _saveBatch(batch.copy(std::move(changes)));
        } catch (const std::exception &) {
            // Neither batch nor point moves on after a failed save, so the next round builds on
            // the last saved state. This recipient stays open, and a later pass can recognise its
            // row by the token.
            incomplete = true;
            continue;
        }
        // Takes the saved version as the base for the next copy; building on the old one would
        // undo the progress just written.
        batch = batchMap_.at(batchId);
        point = next;
    }
    if (point.done()) {
        SosBatch::Changes changes;
        changes.clearPointUpdate = true;
        co_await _saveBatch(batch.copy(std::move(changes)));
        co_return;
    }
    // Raised only after the loop has tried the remaining recipients, to tell the caller that
    // another pass is needed.
    if (incomplete) {
        wendl::raise<wendl::StateError>(kPointHandoffIncomplete);
    }
}

} // namespace wendloper

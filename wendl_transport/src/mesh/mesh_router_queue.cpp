// Sending, the persisted transit queue, flooding, retries and the one-second housekeeping.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "mesh/mesh_errors.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// Carries packets from send to the links and keeps them alive until they expire. send encrypts a
// frame, _retain puts it in the queue and its store, and _flood starts one _floodLink attempt per
// fitting link. tick expires old state, announces presence and calls retryPending, which floods
// due queue entries again with growing pauses. The tables in state_ are keyed mostly by packet id
// and shared by all these coroutines, so after a wait they test whether the router still exists
// and look entries up afresh. A packet's deadline must be set before _retain writes its row.
constexpr Micros defaultPacketLifetime = std::chrono::seconds(86'400);
constexpr Micros presenceLifetime = std::chrono::seconds(90);
constexpr std::int64_t maxRetryPauseMs = 60'000;
// Exponent 6 would give 64 s, which maxRetryPauseMs cuts to 60 s; the steps below it give 1, 2, 4,
// 8, 16 and 32 s.
constexpr int maxRetryExponent = 6;
constexpr int maxPublicLinksAtFullReach = 5;
constexpr std::int64_t reducedPublicHopLimit = 5;
constexpr qsizetype maxLocalReference = 128;
constexpr qsizetype maxAnnouncedAddresses = 8;

Json bodyOf(const Json &frame)
{
    return MeshWire::body(frame);
}

// A flood that waited for a write place hands any place it leaves unused to the next waiter.
struct HandOnPlace {
    // Null until the flood has had to wait for the first time, and then nothing is handed on. The
    // destructor covers early returns and exceptions alike.
    std::shared_ptr<MeshLinkWaiting> waiting;
    ~HandOnPlace()
    {
        if (waiting) {
            waiting->wake();
        }
    }
};

// A flood's link attempt reports its end, and whether it wrote, to the flood's join.
struct ReportToJoin {
    std::shared_ptr<MeshFloodJoin> join;
    bool wrote = false;
    // Runs on every way out of _floodLink, so each link counted in the join's `remaining` reports
    // once, even when its attempt ended before any write.
    ~ReportToJoin() { join->attemptEnded(wrote); }
};

// Waits until every flood settled, whatever its outcome.
QCoro::Task<> settleAll(std::vector<Future<void>> floods)
{
    for (const Future<void> &flood : floods) {
        // Waiting on settled() does not rethrow a flood's failure, so one failed flood does not
        // cut short the wait for the others.
        co_await flood.settled();
    }
}

// Removes one record; a failing store is logged, the record stays.
QCoro::Task<> removeRecord(MeshStore *store, QString id)
{
    try {
        co_await store->remove(id);
    } catch (const std::exception &) {
        qCWarning(meshLog) << "Mesh record removal failed:" << describeException(std::current_exception());
    }
}

// Rewrites a stored record; a failing store is logged and the record keeps its earlier text.
QCoro::Task<> rewriteRecord(MeshStore *store, QString id, QString text)
{
    try {
        co_await store->put(id, std::move(text));
    } catch (const std::exception &) {
        qCWarning(meshLog) << "Mesh queue row update failed:" << describeException(std::current_exception());
    }
}

} // namespace

// ---- send --------------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::send(QString recipientId, QByteArray payload, const MeshIdentity *sender,
                               MeshSendOptions options)
{
    // The packet is queued and stored first and flooded second. Without a receipt wait the send
    // ends with the flood; with one it ends with the receipt, a cancellation or the timeout. Any
    // failure from the queueing on withdraws the packet from the queue before it is rethrown.
    QPointer<MeshRouter> self(this);
    // Cancellation acts on the receipt outcome alone; without a receipt wait there would be
    // nothing for it to end.
    if (options.cancelled && !options.waitForReceipt) {
        raise<ArgumentError>("Cancellation requires a receipt wait");
    }
    if (options.localReference && (options.localReference->isEmpty() ||
                                   options.localReference->size() > maxLocalReference || options.bulk)) {
        raise<ArgumentError>("Invalid local custody reference");
    }
    const MeshIdentity *signer = sender ? sender : identity_;
    Micros lifetime = options.lifetime.value_or(defaultPacketLifetime);
    if (lifetime < Micros(1) || lifetime > maxPacketLifetime) {
        raise<ArgumentError>("Invalid packet lifetime");
    }
    // A packet whose sender waits should not live on past that wait. The default of 86400 s is cut
    // to receiptWait if that is shorter, and a bulk packet further to bulkReceiptWait.
    if (options.waitForReceipt) {
        lifetime = std::min(lifetime, receiptWait);
        if (options.bulk) {
            lifetime = std::min(lifetime, bulkReceiptWait);
        }
    }
    // A profile given by the caller goes before the one in the peer table.
    std::optional<PeerProfile> profile = std::move(options.recipientProfile);
    if (!profile) {
        if (const auto peer = state_._peers.find(recipientId); peer != state_._peers.end()) {
            profile = peer->second.profile;
        }
    }
    // The recipient id must be derived from the identity the payload is encrypted for. A profile
    // under the wrong id is refused the same way as a missing one.
    if (!profile || !profile->identity || MeshIdentity::publicId(*profile->identity) != recipientId) {
        raise<StateError>("Unknown recipient");
    }
    if (options.large && !hasHighBandwidthRoute(recipientId)) {
        raise<StateError>("No high bandwidth route");
    }

    MeshDataFrameOptions frameOptions;
    frameOptions.bulk = options.bulk;
    frameOptions.large = options.large;
    frameOptions.wantCustody = options.localReference.has_value();
    auto [packetId, frame] = co_await _encryptedDataFrame(recipientId, *profile, std::move(payload), signer,
                                                          _profile(), lifetime, frameOptions);
    // If the router went away during the encryption, the send ends without an error and without
    // having queued anything.
    if (!self) {
        co_return;
    }
    if (options.localReference) {
        frame["_localReference"] = json::fromString(*options.localReference);
    }
    const TransmissionPriority priority =
        options.priority.value_or(options.bulk ? TransmissionPriority::media : TransmissionPriority::message);
    frame["_localPriority"] = _priorityName(priority);
    // The size is measured on a copy that also carries remainingMs, set to the full lifetime. The
    // check stands before the first change to state_, so a refused frame leaves nothing to undo.
    Json sized = frame;
    sized["remainingMs"] = std::int64_t(lifetime.count() / 1000);
    if (MeshWire::encode(sized).size() > maxFrameBytes) {
        raise<ArgumentError>("Mesh frame too large");
    }

    // Set before _retain, because _queueRowText writes the current time for a packet without a
    // deadline, and the stored row would then be expired from the start.
    state_._deadlines.insert_or_assign(packetId, now().plusMicros(lifetime.count()));
    std::optional<Completer<void>> waiter;
    // Registered before anything is flooded, so a receipt that comes back quickly finds its
    // waiter.
    if (options.waitForReceipt) {
        waiter.emplace();
        state_._receiptWaiters.insert_or_assign(packetId, *waiter);
    }
    // Held until after the try block, so that the cleanup runs in one place for all failures and
    // the caller still gets the first cause.
    std::exception_ptr failure;
    try {
        // The body is parsed once for the queueing and the flood.
        const auto body = std::make_shared<const Json>(bodyOf(frame));
        MeshRetainOptions retain;
        retain.body = body;
        co_await _retain(packetId, frame, options.bulk, std::move(retain));
        if (!self) {
            co_return;
        }
        state_._seen.insert_or_assign(packetId, now());
        // The retry time has to be there before the flood suspends. _retryPass takes an entry
        // without one as due at once, and would flood the packet a second time while the first
        // flood still waits.
        _scheduleRetry(packetId);
        MeshFloodOptions flood;
        flood.waitForAllLinks = options.waitForAllLinks;
        flood.body = body;
        // With a receipt wait the flood runs alongside and is not awaited, so its end or failure
        // does not decide the send.
        Future<void> flooding = share(_flood(frame, std::move(flood)));
        if (!waiter) {
            co_await flooding;
        } else {
            // The receipt, the cancellation and the cleanup below can each complete this outcome.
            // The first one wins, and the isCompleted tests keep the later ones from completing it
            // again.
            Completer<void> outcome;
            waiter->future().whenSettled([outcome](const Future<void> &receipt) mutable {
                if (!outcome.isCompleted()) {
                    outcome.completeFrom(receipt);
                }
            });
            if (options.cancelled) {
                options.cancelled->onSettled([outcome]() mutable {
                    if (!outcome.isCompleted()) {
                        outcome.fail(StateError(QString(kDeliverySessionClosedBeforeReceipt)));
                    }
                });
            }
            Future<void> bounded = withTimeout(outcome.future(), receiptWait, *deps_.time,
                                               QStringLiteral("Mesh receipt timed out"));
            // Waits for the end without rethrowing, so that the open completers can be settled
            // first; the second wait on `bounded` then raises the error, if there was one.
            co_await bounded.settled();
            // Settle what is still open, so no callback keeps its own state alive.
            if (!outcome.isCompleted()) {
                outcome.fail(TimeoutError(QStringLiteral("Mesh receipt timed out")));
            }
            if (!waiter->isCompleted()) {
                waiter->fail(TimeoutError(QStringLiteral("Mesh receipt timed out")));
            }
            co_await bounded;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // With the router gone there are no tables left to clean, and the failure alone is passed on.
    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (failure) {
        // A deadline of now makes the id count as no longer live, so the next pruning can let it
        // go even while it is still in _seen.
        state_._deadlines.insert_or_assign(packetId, now());
        _dropQueued(packetId);
        // Detached, so the caller gets the error without waiting for the store; removeRecord logs
        // a failing removal.
        runDetached(_removeQueueRow(packetId), QStringLiteral("mesh queue row removal"));
    }
    if (waiter) {
        state_._receiptWaiters.erase(packetId);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Forgets the packet in the memory tables alone. The stored row and the deadline are left, so
// callers pair this with _removeQueueRow.
void MeshRouter::_dropQueued(const QString &packetId)
{
    state_._queue.erase(packetId);
    state_._queueBodies.erase(packetId);
    state_._queueOrigins.erase(packetId);
    state_._bulkIds.erase(packetId);
    state_._nextRetry.erase(packetId);
    state_._retryAttempts.erase(packetId);
}

std::shared_ptr<const Json> MeshRouter::_queuedBody(const QString &packetId, const Json &frame)
{
    // A queued frame's body never changes: an id is queued once, and what is written to the
    // frame later is beside the body.
    std::shared_ptr<const Json> &body = state_._queueBodies[packetId];
    // If the body cannot be parsed, the exception leaves an empty entry behind, and the next call
    // for this id tries the parse again.
    if (!body) {
        body = std::make_shared<const Json>(bodyOf(frame));
    }
    return body;
}

QCoro::Task<> MeshRouter::_removeQueueRow(QString packetId)
{
    return removeRecord(deps_.queueStore, std::move(packetId));
}

// ---- the queue ---------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_retain(QString packetId, Json frame, bool bulk, MeshRetainOptions options)
{
    // Takes the packet into memory first and then writes its row, undoing the first step if the
    // second fails. An id already queued returns quietly and keeps its earlier frame.
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (s._queue.contains(packetId)) {
        co_return;
    }
    // The bulk bound is held against the whole queue and not against the bulk packets alone, so
    // other traffic can also close the queue to bulk.
    if (s._queue.size() >= queueCapacity || (bulk && s._queue.size() >= bulkQueueCapacity)) {
        raise<StateError>("Transit queue full");
    }
    const std::shared_ptr<const Json> body =
        options.body ? options.body : std::make_shared<const Json>(bodyOf(frame));
    if (!_admitRelayDeposit(packetId, *body)) {
        raise<StateError>("Relay sender quota full");
    }
    // A running number that _retryPass uses to put older packets first among those of equal
    // priority.
    frame["_localQueueOrder"] = ++s._queueOrder;
    // Queue entry and mark are set before the first wait. A second call for the same id then
    // returns at the top, and parallel admissions count this one. The mark makes _retryPass skip
    // the packet and _lowerQueuedHops leave its row alone until the first write is done.
    s._retaining.insert(packetId);
    s._queue.insert_or_assign(packetId, frame);
    s._queueBodies.insert_or_assign(packetId, body);
    if (options.ingressLink && options.ingressGeneration) {
        const auto current = s._linkGenerations.find(*options.ingressLink);
        // The origin is noted only while the link is still in the generation the packet came in
        // on. A link set up anew under the same id is not the one that delivered it, and retries
        // may use it.
        if (current != s._linkGenerations.end() && current->second == *options.ingressGeneration) {
            s._queueOrigins.insert_or_assign(packetId,
                                             MeshQueueOrigin{*options.ingressGeneration, *options.ingressLink});
        }
    }
    // Noted before the waits, since _lowerQueuedHops can change the queued frame during them; the
    // comparison at the end finds such a change.
    const Json storedHops = frame.value("hops", Json());
    try {
        // The given body is the received frame's too; a received frame given alone is read afresh.
        std::shared_ptr<const Json> incomingBody = options.custodyIncoming && !options.body ? nullptr : body;
        frame = co_await _prepareCustody(packetId, std::move(frame), std::move(options.custodyIncoming),
                                         std::move(incomingBody));
        if (!self) {
            co_return;
        }
        if (bulk) {
            s._bulkIds.insert(packetId);
        }
        co_await deps_.queueStore->put(packetId, _queueRowText(packetId, std::move(frame)));
    } catch (...) {
        // Undoes the admission, so a packet whose custody or row failed takes up no queue place.
        // The exception goes on to the caller, which in send leads to its own cleanup.
        if (self) {
            s._queue.erase(packetId);
            s._queueBodies.erase(packetId);
            s._queueOrigins.erase(packetId);
            s._relayDeposits.erase(packetId);
            s._bulkIds.erase(packetId);
            s._retaining.erase(packetId);
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    // From here _lowerQueuedHops writes the row itself. Nothing suspends between this and the
    // comparison below, so a lowered count is caught on one side or the other.
    s._retaining.erase(packetId);
    // Fewer hops taken in while the row was written: the row follows.
    if (const auto queued = s._queue.find(packetId);
        queued != s._queue.end() && queued->second.value("hops", Json()) != storedHops) {
        co_await rewriteRecord(deps_.queueStore, packetId, _queueRowText(packetId, queued->second));
    }
}

QString MeshRouter::_queueRowText(const QString &packetId, Json frame) const
{
    const auto deadline = state_._deadlines.find(packetId);
    // The deadline is added to the by-value copy, so the queued frame in memory does not gain the
    // key. Without a known deadline the row is written as expiring now.
    frame["_localDeadline"] =
        json::fromString((deadline == state_._deadlines.end() ? now() : deadline->second).toIsoUtc());
    return json::writeString(frame);
}

QCoro::Task<> MeshRouter::_lowerQueuedHops(QString packetId, std::int64_t hops)
{
    RouterState &s = state_;
    auto queued = s._queue.find(packetId);
    // The count goes down only: a queued 4 becomes 2 when 2 is given and stays 4 when 5 is given.
    // A frame without the field counts as 0.
    if (queued == s._queue.end() || json::intField(queued->second, "hops").value_or(0) <= hops) {
        co_return;
    }
    queued.value()["hops"] = hops;
    if (s._retaining.contains(packetId)) {
        co_return; // its admission writes the row again once its first write is done
    }
    co_await rewriteRecord(deps_.queueStore, packetId, _queueRowText(packetId, queued->second));
}

void MeshRouter::_scheduleRetry(const QString &packetId)
{
    if (!state_._queue.contains(packetId)) {
        return;
    }
    const auto known = state_._retryAttempts.find(packetId);
    // The stored count may reach 7; clamping brings it back to 6, so the shift below stays small
    // however often a packet is retried.
    const int attempts = std::clamp(known == state_._retryAttempts.end() ? 0 : known->second, 0, maxRetryExponent);
    state_._retryAttempts.insert_or_assign(packetId, attempts + 1);
    // The first call gives a 1 s pause, the second 2 s, the sixth 32 s and all later ones 60 s.
    // The jitter comes on top and is not covered by the cap.
    const std::int64_t pauseMs = std::min<std::int64_t>((std::int64_t(1) << attempts) * 1000, maxRetryPauseMs);
    state_._nextRetry.insert_or_assign(packetId, now().plusMicros(pauseMs * 1000 + deps_.jitter().count()));
}

// Runs one pass at a time: a call that comes while a pass still waits for its floods returns at
// once. `force` passes over the retry times, but neither the deadlines nor the budget.
QCoro::Task<> MeshRouter::retryPending(bool force)
{
    if (state_._disposed || state_._retrying) {
        co_return;
    }
    QPointer<MeshRouter> self(this);
    state_._retrying = true;
    // The failure is held back until _retrying is cleared; left set, the flag would stop all later
    // passes.
    std::exception_ptr failure;
    try {
        co_await _retryPass(force);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        state_._retrying = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Not a coroutine: the walk runs at once and only the wait for its floods is a task. As a
// coroutine its frame, which held every step's locals, took about 1.7 KiB from the heap on every
// device's pass each second.
QCoro::Task<> MeshRouter::_retryPass(bool force)
{
    RouterState &s = state_;
    struct Due {
        QString id;
        int priority;
        std::int64_t order;
    };
    // Works from a list of ids, since the walk below drops entries from the queue and starts
    // floods.
    std::vector<Due> entries;
    for (const auto &[id, frame] : s._queue) {
        if (!s._retaining.contains(id)) {
            entries.push_back({id, int(_dataPriority(frame, s._bulkIds.contains(id))),
                               json::intField(frame, "_localQueueOrder").value_or(0)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Due &a, const Due &b) {
        // Lower priority numbers go first, and within one priority the packet queued earlier, so
        // (1, 9) comes before (2, 3).
        return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
    });

    std::vector<Future<void>> floods;
    int budget = retryBudget;
    for (const Due &entry : entries) {
        // Looked up again, because an earlier step of this walk may have taken the entry out.
        const auto queued = s._queue.find(entry.id);
        if (queued == s._queue.end()) {
            continue;
        }
        const Timestamp time = now();
        const auto deadline = s._deadlines.find(entry.id);
        // A packet without a deadline counts as expired. Expired packets cost no budget, but those
        // behind the point where the budget runs out wait for a later pass.
        if (deadline == s._deadlines.end() || deadline->second <= time) {
            _dropQueued(entry.id);
            s._housekeepingChanged = true;
            runDetached(_removeQueueRow(entry.id), QStringLiteral("mesh queue row removal"));
            if (const auto waiter = s._receiptWaiters.find(entry.id);
                waiter != s._receiptWaiters.end() && !waiter->second.isCompleted()) {
                // Failed through a copy, since the waiting send erases the table entry once it
                // goes on.
                Completer<void> pending = waiter->second;
                pending.fail(TimeoutError(QStringLiteral("Mesh packet expired")));
            }
            continue;
        }
        if (budget <= 0) {
            // The packets left over keep their retry times and are still due at the next pass.
            break;
        }
        if (!force) {
            const auto next = s._nextRetry.find(entry.id);
            if (next != s._nextRetry.end() && next->second > time) {
                continue;
            }
        }
        MeshFloodOptions options;
        // A packet is not sent back over the link it came from, as long as that link is still in
        // the same generation. After a reconnect the link is no longer left out.
        if (const auto origin = s._queueOrigins.find(entry.id); origin != s._queueOrigins.end()) {
            const auto generation = s._linkGenerations.find(origin->second.link);
            if (generation != s._linkGenerations.end() && generation->second == origin->second.generation) {
                options.except = origin->second.link;
            }
        }
        // Filled before _flood and its data attempts first wait, which is why the counts can be
        // read right after the flood has been started.
        const auto reach = std::make_shared<MeshFloodOptions::Reach>();
        options.reach = reach;
        try {
            options.body = _queuedBody(entry.id, queued->second);
        } catch (const std::exception &) {
            // Left to the flood, which fails on it alone.
        }
        floods.push_back(share(_flood(queued->second, std::move(options))));
        // Every link was full, most often with the older frames this pass wrote first: nothing
        // was written, so the frame stays due and costs no budget. Counted as a retry, it would
        // meet those same frames on every later pass and never leave.
        if (reach->eligible > 0 && reach->saturated == reach->eligible) {
            continue;
        }
        // With 2 of 3 links full the try counts, as the third may have taken the frame. It also
        // counts when no link was eligible, so the pauses grow while there is nowhere to send.
        _scheduleRetry(entry.id);
        --budget;
    }
    return settleAll(std::move(floods));
}

// ---- flooding ----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_flood(Json frame, MeshFloodOptions options)
{
    // Picks the links a frame may take and starts one attempt on each. A frame that may go no
    // further, or has no fitting link, ends the flood quietly and without an error.
    QPointer<MeshRouter> self(this);
    const std::shared_ptr<const Json> parsed =
        options.body ? std::move(options.body) : std::make_shared<const Json>(bodyOf(frame));
    const Json &body = *parsed;
    const QString kind = json::textField(body, "kind").value_or(QString());
    if (kind == u"areaVoiceData") {
        co_return;
    }
    const TransmissionPriority priority = framePriority(frame, &body);
    const std::int64_t hopLimit = json::intField(frame, "hopLimit").value_or(defaultHopLimit);
    const std::int64_t hops = json::intField(frame, "hops").value_or(0);
    // A frame without the field has made 0 hops. One with 3 hops under a limit of 3 is not written
    // again.
    if (hops >= hopLimit) {
        co_return;
    }
    std::optional<std::int64_t> mediumMask;
    // A self test names its media as a bit mask: a mask of 3 lets links with bit 1 or 2 through
    // and holds back one with bit 4. Without a readable mask no link is taken.
    if (kind == u"selfTest") {
        if (const Json *test = json::field(body, "selfTest"); test && test->is_object()) {
            mediumMask = json::intField(*test, "medium");
        }
    }
    if (kind == u"public") {
        // With 5 links a public frame keeps the default limit at most; from the sixth link on the
        // limit is 5, or the frame's own if that is lower.
        const std::int64_t limit = std::min<std::int64_t>(
            hopLimit, state_._writers.size() > maxPublicLinksAtFullReach ? reducedPublicHopLimit : defaultHopLimit);
        if (hops >= limit) {
            co_return;
        }
        if (limit < defaultHopLimit) {
            // Written into the frame, so the copies sent from here carry the lowered limit with
            // them.
            frame["hopLimit"] = limit;
        }
    }
    const bool large = json::isTrue(body, "large");
    const QString packetId = json::textField(body, "id").value_or(QString());

    std::vector<LinkEntry> links;
    links.reserve(state_._writers.size());
    for (const auto &[id, writer] : state_._writers) {
        if ((options.except && id == *options.except) || (options.only && id != *options.only)) {
            continue;
        }
        if (kind == u"selfTest") {
            const auto medium = state_._media.find(id);
            const std::int64_t bit = medium == state_._media.end() ? 0 : selfTestPathBit(medium->second);
            if (!mediumMask || (bit & *mediumMask) == 0) {
                continue;
            }
        }
        if (large) {
            const auto bandwidth = state_._bandwidth.find(id);
            // A link whose bandwidth is not known is treated like a slow one, and a large frame
            // does not take it.
            if (bandwidth == state_._bandwidth.end() || bandwidth->second != LinkBandwidth::high) {
                continue;
            }
        }
        // The links are copied out of _writers first, because the attempts started below may
        // change that table while they run.
        links.push_back({id, writer});
    }
    if (links.empty()) {
        // Without a link no attempt would report to the join, so the flood must not go on to wait
        // for it.
        co_return;
    }
    if (options.reach) {
        options.reach->eligible = int(links.size());
    }

    // One copy of the frame and one build of its bytes serve every link that takes them alike.
    const auto shared = std::make_shared<const Json>(std::move(frame));
    const auto wire = std::make_shared<MeshFloodWire>();
    wire->packetId = packetId;
    const auto join = std::make_shared<MeshFloodJoin>();
    // The full count is set before the first attempt starts, since an attempt can end within its
    // own call and report at once.
    join->remaining = links.size();
    join->firstWrite = !options.waitForAllLinks;
    const Future<void> joined = join->done.future();
    for (const LinkEntry &link : links) {
        // Each link's attempt runs on by itself and reports to the join.
        _floodLink(link, shared, packetId, priority, options.current, kind == u"data", parsed, wire, join,
                   options.afterPending, options.reach);
    }
    co_await joined;
}

QCoro::Task<> MeshRouter::_floodLink(LinkEntry link, std::shared_ptr<const Json> frame, QString packetId,
                                     TransmissionPriority priority, MeshCurrent current, bool dataKind,
                                     std::shared_ptr<const Json> body, std::shared_ptr<MeshFloodWire> wire,
                                     std::shared_ptr<MeshFloodJoin> join, bool afterPending,
                                     std::shared_ptr<MeshFloodOptions::Reach> reach)
{
    // One link's share of a flood. A data frame gives up on a full link, while other kinds wait
    // for a place; a failure ends this attempt alone.
    QPointer<MeshRouter> self(this);
    const bool relayed = json::intField(*frame, "hops").value_or(0) > 0;
    // Declared first, so that it reports after the place below is handed on.
    ReportToJoin report{std::move(join)};
    HandOnPlace waited;
    try {
        // Each round begins with all checks again, since a wait may have ended the router, the
        // link or the need for the frame.
        while (true) {
            if (!self || state_._disposed) {
                co_return;
            }
            // Comparing the writer as well as the id catches a link that was replaced under the
            // same id; the new writer is not used by this attempt.
            const auto registered = state_._writers.find(link.id);
            if (registered == state_._writers.end() || registered->second != link.writer ||
                (current && !current()) || _linkStalled(link.id)) {
                co_return;
            }
            if (afterPending) {
                // The longer copy's write still waiting here would be shared in place of this one.
                afterPending = false;
                const MeshLinkWriteKey key{link.id, link.writer.get(), packetId};
                if (const auto waiting = state_._linkWrites.find(key); waiting != state_._linkWrites.end()) {
                    const Future<void> write = waiting->second.write;
                    // The key can be taken by a newer write while this one is awaited. The serial
                    // makes sure that only the entry of the awaited write is erased.
                    const std::uint64_t serial = waiting->second.serial;
                    co_await write.settled();
                    if (!self) {
                        co_return;
                    }
                    // Ended, though its entry may not be cleared yet.
                    if (const auto ended = state_._linkWrites.find(key);
                        ended != state_._linkWrites.end() && ended->second.serial == serial) {
                        state_._linkWrites.erase(ended);
                    }
                    continue;
                }
            }
            // A saturated link turns a data frame down before its bytes are prepared.
            const bool shared = state_._linkWrites.find(MeshLinkWriteKey{link.id, link.writer.get(), packetId}) !=
                                state_._linkWrites.end();
            // If a write of this packet is already under way on the link, this attempt shares it
            // and needs no place of its own, so a full link does not matter.
            if (dataKind && !shared && _linkSaturated(link, priority)) {
                if (reach) {
                    // _retryPass compares this count with the eligible links to tell whether the
                    // frame was turned down everywhere.
                    ++reach->saturated;
                }
                co_return;
            }
            // No bytes means that this link is not to get the frame, which ends the attempt
            // without an error.
            const std::optional<QByteArray> bytes = _wireForLink(*frame, link.id, {}, body.get(), wire.get());
            if (!bytes) {
                co_return;
            }
            const std::optional<Future<void>> write = _writeLink(link, packetId, *bytes, current, priority);
            // This attempt has now had its try, so the next waiter is called to see whether there
            // is still room.
            if (waited.waiting) {
                waited.waiting->wake();
            }
            if (write) {
                // A failed write throws here, so `wrote` is set only after the write has
                // succeeded.
                co_await *write;
                report.wrote = true;
                if (!self) {
                    co_return;
                }
                if (relayed) {
                    ++state_._relayed;
                }
                co_return;
            }
            // A queued data frame comes round again through _retryPass, so it does not wait here
            // for a place.
            if (dataKind) {
                co_return;
            }
            // Saturated: wait in turn until a write on this link settles; one that woke and
            // still found no place keeps the head of its turn.
            const bool again = waited.waiting != nullptr;
            // The waiting line was closed while this attempt stood in it, so there is no further
            // turn to wait for.
            if (again && waited.waiting->closed) {
                co_return;
            }
            if (!again) {
                waited.waiting = _linkWaitingFor(link);
            }
            const std::shared_ptr<MeshLinkWaiting> waiting = waited.waiting;
            // The attempt joins the line before it wakes anyone. A place freed since the refusal
            // can then go to this attempt itself, instead of passing unnoticed while it goes to
            // sleep.
            const Future<void> turn = waiting->wait(priority, again);
            waiting->wake();
            co_await turn;
            // The turn is used up here, as the attempt goes straight back to try its write.
            if (!waiting->closed) {
                --waiting->woken;
            }
        }
    } catch (const std::exception &) {
        // Ends here because _flood does not await the single attempts; the join still hears of the
        // end through `report`.
        qCDebug(meshLog) << "flood on" << link.id << "stopped:" << describeException(std::current_exception());
    }
}

// ---- housekeeping ------------------------------------------------------------------------------

void MeshRouter::_pruneSeen()
{
    RouterState &s = state_;
    const Timestamp time = now();
    // Until the oldest id can age out, with the table within its bound and nothing taken from
    // it, the walks below keep everything.
    if (!s._seenExpiry || *s._seenExpiry <= time || s._seen.size() > maxSeen || s._seenErased) {
        _cutSeen(time);
    }
    s._forwardedReceiptsDue.popDue(time, [&s, time](const QString &id) {
        const MeshForwardedReceipt *receipt = s._forwardedReceipts.find(id);
        // The time is checked again against the receipt itself, which may run longer than the due
        // entry that brought it up.
        if (receipt && receipt->until <= time) {
            s._replayedReceipts.erase(id);
            s._forwardedReceipts.remove(id);
        }
    });
    s._forwardedReceiptsDue.compact(s._forwardedReceipts,
                                    [](const auto &entry) { return entry.second.until; });
}

void MeshRouter::_cutSeen(Timestamp time)
{
    // Builds a new _seen without aged ids and cuts it to maxSeen, then brings the tables that
    // follow it into line. Whatever leaves is marked in _deadlines, so that the next pruning looks
    // at it.
    RouterState &s = state_;
    const Timestamp oldest = time.plusMicros(-seenWindow.count());
    // An id erased from _seen elsewhere is not known here: every deadline is looked at again.
    if (s._seenErased) {
        s._deadlines.markAll();
    }
    TextMap<Timestamp> kept;
    kept.reserve(s._seen.size());
    // Ends up as the earliest time among the ids kept by age, or as now if none is kept.
    // _seenExpiry is reckoned from it: the window after that time is the first moment another id
    // can age out.
    Timestamp first = time;
    for (const auto &[id, at] : s._seen) {
        if (at >= oldest) {
            kept.insert_or_assign(id, at);
            first = at < first ? at : first;
        } else {
            // Being seen no longer protects this id's deadline, so pruning has to judge it again.
            s._deadlines.mark(id);
        }
    }
    if (kept.size() > maxSeen) {
        // Ids that are no longer live go first, then the oldest live ones.
        std::size_t excess = kept.size() - maxSeen;
        // With 3 ids too many, of which 2 are past their deadline or have none, the first walk
        // takes those 2 and the second takes the first live id in table order.
        QSet<QString> dropped;
        for (const auto &[id, at] : kept) {
            if (excess == 0) {
                break;
            }
            const auto deadline = s._deadlines.find(id);
            if (deadline == s._deadlines.end() || deadline->second <= time) {
                dropped.insert(id);
                --excess;
            }
        }
        for (const auto &[id, at] : kept) {
            if (excess == 0) {
                break;
            }
            if (!dropped.contains(id)) {
                dropped.insert(id);
                --excess;
            }
        }
        TextMap<Timestamp> cut;
        cut.reserve(maxSeen);
        for (const auto &[id, at] : kept) {
            if (!dropped.contains(id)) {
                cut.insert_or_assign(id, at);
            } else {
                s._deadlines.mark(id);
            }
        }
        kept = std::move(cut);
    }
    s._seen = std::move(kept);
    // Rebuilt rather than erased from in place, where each erase moves every later entry.
    TextSet highPathSeen;
    highPathSeen.reserve(s._highPathSeen.size());
    for (const QString &id : s._highPathSeen) {
        if (s._seen.contains(id)) {
            highPathSeen.insert(id);
        }
    }
    s._highPathSeen = std::move(highPathSeen);
    // These hop counts have no age of their own; they last as long as their id is in _seen.
    for (TextMap<std::int64_t> *hops : {&s._presenceHops, &s._relayHops}) {
        TextMap<std::int64_t> seenHops;
        seenHops.reserve(hops->size());
        for (const auto &[id, count] : *hops) {
            if (s._seen.contains(id)) {
                seenHops.insert_or_assign(id, count);
            }
        }
        *hops = std::move(seenHops);
    }
    // The size cut may have removed the id that `first` came from. The next walk then comes
    // earlier than needed, but never too late.
    s._seenExpiry = first.plusMicros(seenWindow.count());
    s._seenErased = false;
}

QCoro::Task<> MeshRouter::tick()
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    Timestamp time = now();
    // Done ahead of the disposed test, so self tests run out even on a disposed router.
    for (auto it = s._selfTests.begin(); it != s._selfTests.end();) {
        it = it->second <= time ? s._selfTests.erase(it) : std::next(it);
    }
    if (s._disposed) {
        co_return;
    }

    // A tick raises a change only when it dropped something a listener reads.
    for (auto it = s._areaFlags.begin(); it != s._areaFlags.end();) {
        // A flag goes with the post it marks. Posts expire further down, so a post that falls due
        // in this tick takes its flags along in the next one.
        if (it->second.localDeadline <= time || !s._publicFrames.contains(it->second.flaggedPost)) {
            // Copied before the erase, as the detached removal needs the id after the entry is
            // gone.
            const QString id = it->first;
            s._flagFrames.erase(id);
            it = s._areaFlags.erase(it);
            s._housekeepingChanged = true;
            runDetached(removeRecord(deps_.flagStore, id), QStringLiteral("mesh flag removal"));
        } else {
            ++it;
        }
    }
    for (auto it = s._departures.begin(); it != s._departures.end();) {
        if (it->second <= time) {
            it = s._departures.erase(it);
            s._housekeepingChanged = true;
        } else {
            ++it;
        }
    }
    // Kept by alias, each frame lives as long as its own packet's deadline.
    auto leavePacketId = [](const Json &frame) -> std::optional<QString> {
        try {
            return json::textField(bodyOf(frame), "id");
        } catch (const WendlError &) {
            qCDebug(meshLog) << "unreadable leave frame dropped";
            return std::nullopt;
        }
    };
    for (auto it = s._leaveFrames.begin(); it != s._leaveFrames.end();) {
        // A leave frame that cannot be read, or whose packet has no deadline, is erased like an
        // expired one.
        const std::optional<QString> packetId = leavePacketId(it->second);
        const auto deadline = packetId ? s._deadlines.find(*packetId) : s._deadlines.end();
        it = deadline == s._deadlines.end() || deadline->second <= time ? s._leaveFrames.erase(it) : std::next(it);
    }
    for (auto it = s._publicDeadlines.begin(); it != s._publicDeadlines.end();) {
        if (it->second <= time) {
            const QString id = it->first;
            s._publicFrames.erase(id);
            it = s._publicDeadlines.erase(it);
            s._housekeepingChanged = true;
            runDetached(removeRecord(deps_.publicStore, id), QStringLiteral("mesh public post removal"));
        } else {
            ++it;
        }
    }
    // The first wait of the tick. The walks above have finished, so no iterator is held across it.
    co_await _areaUpdates->prune();
    if (!self || s._disposed) {
        co_return;
    }

    // Read again, because the pruning may have taken a while.
    time = now();
    // Comes before the deadlines are pruned, since the cut marks the ids that pruning must look at
    // again.
    _pruneSeen();
    if (_expirePeers(time)) {
        s._housekeepingChanged = true;
    }
    for (auto *table : {&s._voiceTransientAdmissions, &s._transientAdmissions}) {
        for (auto it = table->begin(); it != table->end();) {
            it = it->second <= time ? table->erase(it) : std::next(it);
        }
    }

    // Without an earlier announcement the first tick announces at once.
    if (!s._lastAnnouncement ||
        time.micros() - s._lastAnnouncement->micros() >= s._announcementInterval.count()) {
        co_await announce();
        if (!self || s._disposed) {
            co_return;
        }
    }

    time = now();
    // An id's deadline stays while it is queued or retained, or, until it falls due, while it is
    // seen, in flight, admitted or delivered. A seen id keeps it until it falls due or leaves
    // _seen (the cut marks it; an erase elsewhere marks every id); the others are looked at in
    // every pass.
    if (s._seenErased) {
        // Ids may have been erased from _seen after _pruneSeen ran, while announce was waiting.
        // The flag stays set, so the next cut also runs.
        s._deadlines.markAll();
    }
    s._deadlines.prune(time, [&s, time](const QString &id, Timestamp deadline) {
        const bool live = deadline > time;
        if (live && s._seen.contains(id)) {
            return MeshDeadlines::Verdict::untilDue;
        }
        // A queued id keeps its deadline even when overdue: _retryPass drops the packet below, and
        // the deadline goes in a later tick.
        if (s._queue.contains(id) || s._publicRetaining.contains(id) ||
            (live && (s._ingressInFlight.contains(id) || s._voiceTransientAdmissions.contains(id) ||
                      s._transientAdmissions.contains(id) || s._delivered.containsPacket(id)))) {
            return MeshDeadlines::Verdict::everyPass;
        }
        return MeshDeadlines::Verdict::drop;
    });

    co_await retryPending(false);
    // Comes after the retry pass, so packets it dropped are part of the same notice. The flag is
    // cleared before the signal, and a change made by a listener is kept for the next tick.
    if (self && std::exchange(s._housekeepingChanged, false)) {
        emitChanges();
    }
}

QCoro::Task<> MeshRouter::announce()
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (s._disposed) {
        co_return;
    }
    // Stamped before the signing suspends, so a tick in the meantime does not start a second
    // announcement.
    s._lastAnnouncement = now();
    std::vector<Future<void>> floods;
    std::vector<Json> leaves;
    // Copied first, because the floods started below may change _leaveFrames.
    for (const auto &[id, frame] : s._leaveFrames) {
        leaves.push_back(frame);
    }
    for (const Json &frame : leaves) {
        try {
            const Json body = bodyOf(frame);
            const Json *profile = json::field(body, "profile");
            const std::optional<QString> alias = profile ? json::textField(*profile, "id") : std::nullopt;
            // A leave frame is sent again only while its alias still counts as an own recipient;
            // without the callback none is.
            if (alias && deps_.ownRecipient && deps_.ownRecipient(*alias)) {
                floods.push_back(share(_flood(frame)));
            }
        } catch (const WendlError &) {
            qCDebug(meshLog) << "unreadable leave frame skipped";
        }
    }

    const QString id = SocialProfileControl::newToken();
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "presence";
    body["wireVersion"] = 4;
    body["supportsPackedInventory"] = true;
    body["supportsAreaVoiceFast"] = true;
    body["supportsAreaVoice"] = deps_.areaVoiceAvailable && deps_.areaVoiceAvailable();
    body["id"] = json::fromString(id);
    body["profile"] = _profile().toJson();
    Json addresses = Json::array();
    const QStringList local = deps_.localAddresses ? deps_.localAddresses() : QStringList();
    for (qsizetype i = 0; i < std::min(local.size(), maxAnnouncedAddresses); ++i) {
        addresses.push_back(json::fromString(local[i]));
    }
    body["addresses"] = std::move(addresses);
    // Microseconds to milliseconds: 90 s is announced as 90000.
    body["lifetimeMs"] = std::int64_t(presenceLifetime.count() / 1000);
    Json frame = co_await MeshWire::sign(json::writeString(body), *identity_);
    if (!self || s._disposed) {
        co_return;
    }
    // Added beside the signed text, after the signing.
    frame["highPath"] = true;
    const Timestamp time = now();
    // Entered before the flood starts, with the deadline that matches the lifetime announced in
    // the body.
    s._seen.insert_or_assign(id, time);
    s._deadlines.insert_or_assign(id, time.plusMicros(presenceLifetime.count()));
    // The own presence never takes the table above its bound, whether a tick or a new link
    // announces it right after the tick's cut.
    if (s._seen.size() > maxSeen) {
        // Being over the bound is enough for _pruneSeen to make the cut, even when no id has aged
        // out.
        _pruneSeen();
    }
    // Stamped again, so the interval to the next announcement counts from the flood and not from
    // the start of the signing.
    s._lastAnnouncement = time;
    floods.push_back(share(_flood(frame)));
    for (const Future<void> &flood : floods) {
        // A flood that fails does not keep the others from being waited for, nor does it fail the
        // announcement.
        co_await flood.settled();
    }
}

} // namespace wendl

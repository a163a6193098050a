/*
 * Brings the router up from its stores, takes it down again, and holds the checks both rely on:
 * packet lifetimes, relay quotas, the own profile and the lookup of original posts. start restores
 * posts, journal, updates, flags and queue in that order, then starts the timer that drives tick.
 * dispose marks the router disposed first, clears the link tables, fails the receipt waits, lets
 * running work settle and closes the journal. The router can be destroyed while a coroutine is
 * suspended, so start, the queue restore and dispose hold a QPointer and test it before touching
 * members again.
 */
#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/random.h"
#include "mesh/area/area_update_journal.h"
#include "mesh/area/public_area.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

constexpr Micros tickInterval = std::chrono::seconds(1);
constexpr std::int64_t maxJitterMs = 250;
constexpr std::int64_t presenceLifetimeMs = 90'000;
constexpr std::int64_t receiptLifetimeMs = 60'000;
constexpr std::int64_t selfTestLifetimeMs = 30'000;

// Two random bytes form a number from 0 to 65535, reduced to 0 to 249 ms: bytes 0x01 and 0x2C give
// 300, hence 50 ms. The casts through uint8_t keep a byte of 0x80 or more from turning negative
// where char is signed.
Micros secureJitter()
{
    const QByteArray bytes = crypto::randomBytes(2);
    const auto value = (std::uint16_t(std::uint8_t(bytes[0])) << 8) | std::uint8_t(bytes[1]);
    return std::chrono::milliseconds(value % maxJitterMs);
}

// A body without a textual "kind" gives an empty string, which equals none of the kinds compared
// here, so callers need no separate test for it.
QString kindOf(const Json &body)
{
    return json::textField(body, "kind").value_or(QString());
}

// A non-negative integer "_localQueueOrder", or none.
std::optional<std::int64_t> queueOrderOf(const Json &frame)
{
    const std::optional<std::int64_t> order = json::intField(frame, "_localQueueOrder");
    return order && *order >= 0 ? order : std::nullopt;
}

// Time stamps from the protocol clock; elapsed time and timers from the timer source.
class ProtocolTimeSource final : public TimeSource {
public:
    ProtocolTimeSource(ProtocolNow now, TimeSource &timers) : now_(std::move(now)), timers_(timers) {}

    Timestamp now() const override { return now_(); }
    Micros elapsed() const override { return timers_.elapsed(); }
    std::unique_ptr<Timer> singleShot(Micros delay, std::function<void()> callback) override
    {
        return timers_.singleShot(delay, std::move(callback));
    }
    std::unique_ptr<Timer> periodic(Micros interval, std::function<void()> callback) override
    {
        return timers_.periodic(interval, std::move(callback));
    }

private:
    ProtocolNow now_;
    // Held by reference: the timer source must outlive this object and whatever was handed it.
    TimeSource &timers_;
};

} // namespace

MeshCurrent latchedCurrent(MeshCurrent test)
{
    // The flag is shared, not captured by value: copies of the returned function latch together,
    // so a false seen through one copy ends them all.
    auto live = std::make_shared<bool>(true);
    return [live, test = std::move(test)]() {
        if (!*live) {
            return false;
        }
        bool holds = false;
        try {
            // An empty test throws std::bad_function_call here and so also latches to false.
            holds = test();
        } catch (...) {
            holds = false; // a test that raises counts as false, for good
        }
        *live = holds;
        return holds;
    };
}

// identity_ is read from deps_ after the move into it, which works only because deps_ is declared
// before identity_ in the class.
MeshRouter::MeshRouter(MeshRouterDeps deps, QObject *parent)
    : QObject(parent), deps_(std::move(deps)), identity_(deps_.identity)
{
    Q_ASSERT_X(deps_.now && deps_.time && identity_, "MeshRouter", "clock, timers and identity are required");
    Q_ASSERT_X(deps_.queueStore && deps_.publicStore && deps_.flagStore && deps_.updateStore,
               "MeshRouter", "every store is required");
    if (!deps_.jitter) {
        deps_.jitter = secureJitter;
    }
    // Must exist before the journal, which receives a reference to it. The members are declared in
    // the same order, so the journal is destroyed first.
    protocolTime_ = std::make_unique<ProtocolTimeSource>(deps_.now, *deps_.time);
    _areaUpdates = std::make_unique<AreaUpdateJournal>(
        *deps_.updateStore, *protocolTime_, [this](const QString &id) { return _originalPublicPost(id); });
}

MeshRouter::~MeshRouter()
{
    // Floods waiting for a write place end once woken: they find the router gone.
    _closeAllLinkWaiting();
}

void MeshRouter::emitChanges()
{
    // Stays open through most of dispose: work that settles while dispose waits for it can still
    // announce its changes.
    if (!changesClosed_) {
        Q_EMIT changes();
    }
}

bool MeshRouter::isOwnIdentity(const QString &id) const
{
    return id == identity_->id() || (deps_.ownRecipient && deps_.ownRecipient(id) != nullptr);
}

// Checks version and overall range first, then the tighter cap of the kind. A presence of 90,000
// ms passes and one of 90,001 raises, while a data body may run to 86,400,000 ms. A missing field
// fails like a wrong one.
std::int64_t MeshRouter::_lifetime(const Json &body)
{
    const std::optional<std::int64_t> version = json::intField(body, "version");
    const std::optional<std::int64_t> lifetime = json::intField(body, "lifetimeMs");
    if (version != 4 || !lifetime || *lifetime < 1 || *lifetime > maxLifetimeMs) {
        raise<FormatError>("Invalid mesh lifetime/version");
    }
    const QString kind = kindOf(body);
    if ((kind == u"presence" || kind == u"leave") && *lifetime > presenceLifetimeMs) {
        raise<FormatError>("Invalid control lifetime");
    }
    if ((kind == u"receipt" || kind == u"custodyReceipt") && *lifetime > receiptLifetimeMs) {
        raise<FormatError>("Invalid control lifetime");
    }
    if (kind == u"selfTest" && *lifetime > selfTestLifetimeMs) {
        raise<FormatError>("Invalid self-test lifetime");
    }
    return *lifetime;
}

PeerProfile MeshRouter::_profile() const
{
    PeerProfile profile = deps_.ownProfile ? deps_.ownProfile() : PeerProfile{};
    // Id and keys are overwritten whatever deps_.ownProfile supplied, so the two match the
    // identity the router holds now.
    profile.id = identity_->id();
    profile.identity = identity_->publicKeys();
    // An invisible profile loses its social part and the flag announcing it together, so the two
    // cannot disagree.
    if (!profile.visible) {
        profile.socialProfile.reset();
        profile.supportsSocialProfile = false;
    }
    return profile;
}

// Needs both the frame and its deadline; a post whose deadline equals the present moment already
// counts as expired.
std::optional<AreaPost> MeshRouter::_originalPublicPost(const QString &id) const
{
    const auto frame = state_._publicFrames.find(id);
    const auto deadline = state_._publicDeadlines.find(id);
    if (frame == state_._publicFrames.end() || deadline == state_._publicDeadlines.end() ||
        deadline->second <= now()) {
        return std::nullopt;
    }
    const Json body = json::parse(json::toQString(frame->second.at("body")), QStringLiteral("Invalid mesh body"));
    std::optional<Timestamp> received;
    if (const std::optional<QString> text = json::textField(frame->second, "_localReceivedAt")) {
        received = Timestamp::parseIsoOrThrow(*text, QStringLiteral("Invalid public post"));
    } else {
        // Without a stored arrival time, the origin time stands in: a deadline of 12:01:00 with a
        // lifetime of 60,000 ms gives 12:00:00. The factor 1000 turns milliseconds into
        // microseconds.
        received = deadline->second.plusMicros(-json::intField(body, "lifetimeMs").value_or(0) * 1000);
    }
    return AreaPost::parse(body, *received, deadline->second);
}

// ---- start -------------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::start()
{
    QPointer<MeshRouter> self(this);
    // Posts come first because update frames found among them are handed on to _restoreUpdates,
    // and because the journal looks up originals in the retained posts.
    std::vector<StoredUpdate> updates = co_await _restorePublicPosts();
    if (!self) {
        co_return;
    }
    co_await _areaUpdates->start();
    if (!self) {
        co_return;
    }
    co_await _restoreUpdates(std::move(updates));
    if (!self) {
        co_return;
    }
    co_await _restoreFlags();
    if (!self) {
        co_return;
    }
    co_await _restoreQueue();
    // The disposed test matters as much as the pointer: dispose may have run during a restore step
    // and already reset the timer, and a timer made now would outlive that.
    if (!self || state_._disposed) {
        co_return;
    }
    state_._tickTimer = deps_.time->periodic(tickInterval, [self]() {
        if (!self) {
            return;
        }
        // The coroutine lambda captures nothing and takes the router as a parameter, since
        // parameters are copied into the coroutine frame while captures would die with the
        // temporary closure.
        runDetached(
            [](QPointer<MeshRouter> router) -> QCoro::Task<> {
                try {
                    co_await router->tick();
                } catch (const std::exception &) {
                    // The next firing runs normally.
                    qCDebug(meshLog) << "tick failed:" << describeException(std::current_exception());
                }
            }(self),
            QStringLiteral("mesh tick"));
    });
}

// Works in two passes: each record is admitted or removed on its own, then frames without a queue
// order get one. A record that fails does not stop those after it.
QCoro::Task<> MeshRouter::_restoreQueue()
{
    QPointer<MeshRouter> self(this);
    MeshStore &store = *deps_.queueStore;
    const QStringList records = co_await store.load();
    for (const QString &text : records) {
        if (!self) {
            co_return;
        }
        Json frame;
        QString id;
        try {
            frame = MeshWire::restore(text);
            const Json body = json::parse(json::toQString(frame.at("body")), QStringLiteral("Invalid mesh body"));
            const std::optional<QString> packetId = json::textField(body, "id");
            if (!packetId) {
                raise<FormatError>("Invalid mesh packet id");
            }
            id = *packetId;
        } catch (const std::exception &) {
            // Without an id the row cannot be named: it stays as it is.
            qCDebug(meshLog) << "unreadable queue record left alone:"
                             << describeException(std::current_exception());
            continue;
        }

        bool accepted = false;
        try {
            const Json body = json::parse(json::toQString(frame.at("body")));
            const std::optional<QString> deadlineText = json::textField(frame, "_localDeadline");
            // The deadline belongs to the stored row only; in memory it is kept in _deadlines, so
            // the queued frame must not carry it.
            frame.erase("_localDeadline");
            const Timestamp deadline = Timestamp::parseIsoOrThrow(deadlineText.value_or(QString()),
                                                                  QStringLiteral("Invalid deadline"));
            const PeerProfile profile = PeerProfile::fromJson(json::field(body, "profile") ? body["profile"] : Json());
            const std::int64_t lifetimeMs = _lifetime(body);
            // The stored deadline may only shorten the signed lifetime. With a lifetime of 60,000
            // ms, a deadline 10 s ahead leaves 10,000, one two minutes ahead leaves 60,000, and a
            // past one leaves 0, which is refused below.
            const std::int64_t remainingMs =
                std::clamp<std::int64_t>((deadline.micros() - now().micros()) / 1000, 0, lifetimeMs);
            // _admitRelayDeposit has to stay last: it records a deposit when it agrees, and a
            // frame refused by a later test would have used up its sender's quota.
            accepted = remainingMs > 0 && kindOf(body) == u"data" &&
                       utf8Length(text) <= maxStoredQueueFrameBytes && profile.identity &&
                       MeshWire::verifyNow(frame, *profile.identity) &&
                       state_._queue.size() < queueCapacity && !state_._queue.contains(id) &&
                       _admitRelayDeposit(id, body);
            if (accepted) {
                if (const std::optional<std::int64_t> order = queueOrderOf(frame)) {
                    state_._queueOrder = std::max(state_._queueOrder, *order);
                }
                state_._queue.insert_or_assign(id, frame);
                // Set from the clamped time rather than the stored deadline, so a packet never
                // gets more than its own lifetime from now.
                state_._deadlines.insert_or_assign(id, now().plusMicros(remainingMs * 1000));
                if (json::isTrue(body, "bulk")) {
                    state_._bulkIds.insert(id);
                }
            }
        } catch (const WendlError &) {
            accepted = false;
        }
        if (accepted) {
            co_await _notifyCustody(id, frame);
            continue;
        }
        try {
            co_await store.remove(id);
        } catch (const std::exception &) {
            qCWarning(meshLog) << "Mesh queue record removal failed:"
                               << describeException(std::current_exception());
        }
    }
    if (!self) {
        co_return;
    }
    // Runs after the whole load, when _queueOrder holds the highest restored order. With orders 3,
    // none and 7, the middle frame gets 8 and cannot collide with a later record.
    for (auto it = state_._queue.begin(); it != state_._queue.end(); ++it) {
        if (!queueOrderOf(it->second)) {
            it.value()["_localQueueOrder"] = ++state_._queueOrder;
        }
    }
}

// ---- dispose -----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::dispose()
{
    QPointer<MeshRouter> self(this);
    // Set before anything is cleared or awaited, so that code resuming during the waits below sees
    // a disposed router.
    state_._disposed = true;
    state_._tickTimer.reset();
    state_._writers.clear();
    _closeAllLinkWaiting();
    state_._prioritizedWriters.clear();
    state_._guardedWriters.clear();
    state_._retaining.clear();
    state_._media.clear();
    state_._selfTests.clear();
    state_._selfTestRates.clear();
    state_._linkGenerations.clear();
    state_._areaVoicePeersByLink.clear();
    state_._fastVoiceLinks.clear();
    state_._peerAreaVoice.clear();
    state_._voiceTransientAdmissions.clear();
    state_._transientAdmissions.clear();
    state_._queueOrigins.clear();
    state_._forwardedReceipts.clear();
    state_._forwardedReceiptsDue.clear();
    state_._verifiedCopies.clear();
    state_._replayedReceipts.clear();

    // Moved out before any wait is failed, so a woken waiter that touches the table cannot disturb
    // this loop.
    auto waiters = std::move(state_._receiptWaiters);
    state_._receiptWaiters.clear();
    for (auto &[id, waiter] : waiters) {
        if (!waiter.isCompleted()) {
            Completer<void> pending = waiter;
            pending.fail(StateError(QStringLiteral("Router disposed")));
        }
    }

    // Iterated as a copy, because other code may change the list while this coroutine is
    // suspended. The custody work below is copied for the same reason.
    const std::vector<Future<void>> tunnelWork = state_._tunnelWork;
    for (const Future<void> &work : tunnelWork) {
        co_await work.settled();
    }
    if (!self) {
        co_return;
    }
    std::vector<Future<void>> custodyWork;
    for (const auto &[id, work] : state_._custodyWork) {
        custodyWork.push_back(work);
    }
    for (const Future<void> &work : custodyWork) {
        co_await work.settled();
    }
    if (!self) {
        co_return;
    }
    co_await _areaUpdates->close();
    if (!self) {
        co_return;
    }
    state_._custodySent.clear();
    changesClosed_ = true;
}

// ---- diagnostics -------------------------------------------------------------------------------

MeshRouterDiagnostics MeshRouter::diagnostics() const
{
    MeshRouterDiagnostics result;
    for (const auto &[link, bandwidth] : state_._bandwidth) {
        (bandwidth == LinkBandwidth::high ? result.fastLinks : result.slowLinks) += 1;
    }
    // Peers without a route or a known hop count are left out altogether. Peers at 1 and 3 hops
    // and one unknown give one neighbour, one relayed peer and a maximum of 3.
    for (const auto &[peer, record] : state_._peers) {
        if (!hasRoute(peer)) {
            continue;
        }
        const std::optional<std::int64_t> hops = _currentHopCount(peer);
        if (!hops) {
            continue;
        }
        if (*hops == 1) {
            ++result.neighbours;
        } else if (*hops >= 2) {
            ++result.relayedPeers;
        }
        result.maximumRouteHops = std::max(result.maximumRouteHops.value_or(*hops), *hops);
    }
    result.queued = int(state_._queue.size());
    return result;
}

// ---- custody and deposits ----------------------------------------------------------------------

bool MeshRouter::_admitRelayDeposit(const QString &packetId, const Json &body)
{
    // Answering true for a counted packet also records its deposit, so the caller must queue the
    // packet before the next call, whose sweep drops deposits that are not queued. Short-lived
    // packets, other kinds and the node's own packets pass without a record; a data body lacking a
    // lifetime is still counted.
    const std::optional<std::int64_t> lifetime = json::intField(body, "lifetimeMs");
    if (kindOf(body) != u"data" || (lifetime && *lifetime <= depositFreeLifetimeMs)) {
        return true;
    }
    const PeerProfile sender = PeerProfile::fromJson(json::field(body, "profile") ? body["profile"] : Json());
    // The sender is named by its signing key where the profile carries one, so a claimed id
    // cannot spread one sender's packets over several quotas.
    const QString senderId = sender.identity ? MeshIdentity::publicId(*sender.identity) : sender.id;
    if (isOwnIdentity(senderId)) {
        return true;
    }
    // Quotas free themselves here: nothing else needs to report that a packet left the queue, as
    // deposits without a queued packet are swept before counting.
    for (auto it = state_._relayDeposits.begin(); it != state_._relayDeposits.end();) {
        it = state_._queue.contains(it->first) ? std::next(it) : state_._relayDeposits.erase(it);
    }
    const std::optional<QString> contact = deps_.contactId ? deps_.contactId(sender) : std::nullopt;
    // A contact is counted under its contact id, so several sender ids that resolve to the same
    // contact share one quota.
    const QString key = contact.value_or(senderId);
    int sameSender = 0;
    std::size_t strangers = 0;
    for (const auto &[id, deposit] : state_._relayDeposits) {
        sameSender += deposit.sender == key ? 1 : 0;
        strangers += deposit.contact ? 0 : 1;
    }
    // The count excludes the new packet: a contact holding 4 deposits may add a fifth but not a
    // sixth, and a stranger holding 2 is refused.
    if (sameSender >= (contact ? contactDeposits : strangerDeposits)) {
        return false;
    }
    // Strangers also share one total, so many different senders with few packets each cannot fill
    // the queue of 512; at 256 the next is refused, while contacts are still admitted.
    if (!contact && strangers >= maxStrangerDeposits) {
        return false;
    }
    state_._relayDeposits.insert_or_assign(packetId, MeshRelayDeposit{contact.has_value(), key});
    return true;
}

// Reports how many custodians accepted the packet. An empty or oversized "_accepted" map is
// ignored, and a failing callback is only logged, so a queue restore goes on regardless.
QCoro::Task<> MeshRouter::_notifyCustody(QString packetId, Json frame)
{
    if (state_._disposed || !deps_.onCustody) {
        co_return;
    }
    const Json *accepted = json::field(frame, "_accepted");
    if (!accepted || !accepted->is_object() || accepted->empty() || accepted->size() > maxCustodians) {
        co_return;
    }
    try {
        co_await deps_.onCustody(packetId, json::textField(frame, "_localReference"), int(accepted->size()));
    } catch (const std::exception &) {
        qCDebug(meshLog) << "custody notice failed:" << describeException(std::current_exception());
    }
}

} // namespace wendl

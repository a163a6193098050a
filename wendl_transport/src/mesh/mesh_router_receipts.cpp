// Receipts from recipients, their replay toward retrying neighbours, and custody receipts from
// the relays that took a packet straight from its author.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

namespace wendl {
namespace {

// In milliseconds, so one minute. It goes into both kinds of receipt as lifetimeMs, sets how long
// this node keeps the deadline of a receipt it signed, and is the remainingMs put on each custody
// answer.
constexpr std::int64_t receiptLifetimeMs = 60'000;
// A receipt whose next hop count reaches this is still read and may clear a queued packet here,
// but it is not flooded on: 6 goes out, 7 stops.
constexpr std::int64_t exhaustedHops = 7;
// The transit queue's bound.
constexpr int receiptClaims = 512;
// Shared by three separate throttles: signing a receipt for a delivered packet, replaying a
// forwarded receipt, and answering with a custody receipt.
constexpr Micros replayPause = std::chrono::seconds(1);

// The sender is part of the key because two senders may use the same packet id.
QString deliveredKey(const QString &senderId, const QString &packetId)
{
    return senderId + QLatin1Char(':') + packetId;
}

Json bodyOf(const Json &frame)
{
    // A frame carries its body either as JSON text or as an embedded object. The object form is
    // written out and parsed again.
    if (frame.at("body").is_string()) {
        return MeshWire::body(frame); // read back from the thread's recent bodies where it can
    }
    return json::parse(json::toQString(frame.at("body")), QStringLiteral("Invalid mesh body"));
}

// The author is the id in the body's profile. A body without a profile, or a profile without an
// id, gives an empty string, so callers compare it without a null check.
QString authorOf(const Json &body)
{
    const Json *profile = json::field(body, "profile");
    return profile ? json::textField(*profile, "id").value_or(QString()) : QString();
}

QString sha256Text(QByteArrayView bytes)
{
    return base64Encode(crypto::sha256(bytes));
}

// The proof a custody receipt carries: the digest of the packet's canonical body bytes.
std::optional<QString> bodyProof(const Json &envelope)
{
    // Without a canonical body, or with one that does not decode, there is no proof, and
    // _prepareCustody then hands the frame back without a custody receipt.
    const std::string *canonical = json::rawTextField(envelope, "_canonicalBody");
    const std::optional<QByteArray> bytes = canonical ? base64DecodeUtf8(*canonical) : std::nullopt;
    return bytes ? std::optional<QString>(sha256Text(*bytes)) : std::nullopt;
}

// The end of the span is outside it: with a one second pause, 999,999 microseconds after the last
// send is still within, 1,000,000 is not.
bool within(Timestamp earlier, Timestamp time, Micros span)
{
    return time.micros() - earlier.micros() < span.count();
}

} // namespace

// ---- receipts ----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_sendReceipt(const MeshIdentity *recipient, QString packetId, QString senderId)
{
    RouterState &s = state_;
    // One receipt a second per delivered packet: a replayed copy costs no signature and no flood.
    const QString key = deliveredKey(senderId, packetId);
    if (!s._delivered.claimReceipt(key, now(), replayPause)) {
        co_return;
    }

    PeerProfile profile;
    profile.id = recipient->id();
    profile.name = deps_.ownProfile ? deps_.ownProfile().name : QString();
    profile.identity = recipient->publicKeys();
    // The receipt is a packet with its own id; the packet it confirms is named only in ack.
    const QString id = SocialProfileControl::newToken();
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "receipt";
    body["id"] = json::fromString(id);
    body["ack"] = json::fromString(packetId);
    body["profile"] = profile.toJson();
    body["to"] = json::fromString(senderId);
    body["lifetimeMs"] = receiptLifetimeMs;
    Json frame = MeshWire::signMapNow(body, *recipient);
    if (s._disposed) {
        co_return;
    }
    const Timestamp time = now();
    // Recording the receipt as seen makes a copy that a neighbour floods back here count as a
    // duplicate.
    s._seen.insert_or_assign(id, time);
    // Deadlines are kept in microseconds, so 60,000 ms becomes 60,000,000.
    s._deadlines.insert_or_assign(id, time.plusMicros(receiptLifetimeMs * 1000));
    // Not awaited, as no flood from the receive pipeline is: a link whose writes stall would hold
    // the delivered packet in ingress until it timed out, and its copies meanwhile would be
    // dropped there without the receipt each copy gets.
    runDetached(_flood(std::move(frame)), QStringLiteral("mesh receipt flood"));
    co_return;
}

// Handles a receipt in order: settle duplicates, charge the link's rate, mark the receipt seen,
// clear the queued packet it confirms, then flood it on. A receipt that matches nothing in the
// queue is still relayed.
QCoro::Task<> MeshRouter::_receiveReceipt(QString linkId, Json envelope, Json body, QString packetId,
                                          QString senderId, std::int64_t nextHops)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const bool exhausted = nextHops >= exhaustedHops;
    if (s._seen.contains(packetId)) {
        // A copy that came a shorter way than the first goes on with its fewer hops.
        auto fewest = s._relayHops.find(packetId);
        // If the first copy was recorded at 4 hops, one arriving at 2 lowers the record and is
        // flooded, while a later one at 2 or 3 is dropped. A receipt first met at 7 was not
        // flooded at all, so a later copy at 3 is the first to go on.
        if (!exhausted && fewest != s._relayHops.end() && nextHops < fewest->second) {
            fewest.value() = nextHops;
            Json copy = std::move(envelope);
            copy["hops"] = nextHops;
            MeshFloodOptions options;
            options.except = linkId;
            options.afterPending = true;
            options.body = std::make_shared<const Json>(std::move(body));
            runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh receipt flood"));
        }
        co_return;
    }
    // The claim is made per link and before the receipt is marked seen, so a copy refused here
    // does not block the same receipt when it arrives again or over another link.
    if (!_claimRate(s._publicRates, QStringLiteral("receipt:") + linkId, false, receiptClaims)) {
        co_return;
    }
    // Marked before the store is awaited below, so copies that arrive during that wait take the
    // duplicate path instead of clearing the packet twice.
    s._seen.insert_or_assign(packetId, now());
    s._relayHops.insert_or_assign(packetId, nextHops);
    Json copy = std::move(envelope);
    copy["hops"] = nextHops;

    const QString ack = json::textField(body, "ack").value_or(QString());
    const QString to = json::textField(body, "to").value_or(QString());
    const auto queued = s._queue.find(ack);
    if (queued != s._queue.end()) {
        const std::shared_ptr<const Json> queuedBody = _queuedBody(ack, queued->second);
        const Json &packet = *queuedBody;
        const QString author = authorOf(packet);
        // Only the recipient's receipt for this author's packet clears it; another signer may
        // use the same id.
        if (json::textField(packet, "to") == senderId && to == author) {
            try {
                // The stored record goes first and the queue entry after it. If the removal fails,
                // the packet stays queued and the seen mark is taken back, so another copy of the
                // receipt can try again.
                co_await deps_.queueStore->remove(ack);
            } catch (...) {
                if (self) {
                    s._seen.erase(packetId);
                    s._seenErased = true;
                }
                throw;
            }
            // The state belongs to the router, so it may be touched after a wait only while the
            // router still exists. The queue is also addressed by ack from here on, not through
            // the iterator found before the wait.
            if (!self) {
                co_return;
            }
            // Kept only when relaying someone else's packet, so that _replayForwardedReceipt can
            // answer a neighbour that still retries it.
            if (!isOwnIdentity(author) && !exhausted) {
                const auto packetDeadline = s._deadlines.find(ack);
                // The kept receipt expires with whichever ends first: if the receipt has 40
                // seconds left and the packet 25, it is kept for 25. The receipt's own deadline
                // must already be recorded, as at() throws without it.
                Timestamp until = s._deadlines.at(packetId);
                if (packetDeadline != s._deadlines.end() && packetDeadline->second < until) {
                    until = packetDeadline->second;
                }
                // A receipt forwarded again moves to the newest place; the oldest leaves beyond the
                // bound, its replay time with it.
                s._forwardedReceipts.remove(ack);
                if (s._forwardedReceipts.size() >= RouterState::maxForwardedReceipts) {
                    s._replayedReceipts.erase(s._forwardedReceipts.begin()->first);
                }
                // This copy already carries the raised hop count, so a replay sends the same frame
                // as the first forwarding. It has to be stored before the flood below moves it
                // away.
                s._forwardedReceipts.put(ack, MeshForwardedReceipt{copy, author, senderId, until});
                s._forwardedReceiptsDue.push(until, ack);
            }
            _dropQueued(ack);
            if (const auto waiter = s._receiptWaiters.find(ack);
                waiter != s._receiptWaiters.end() && !waiter->second.isCompleted()) {
                // The completer is copied out of the map because completing it may let the waiting
                // code run and change the map.
                Completer<void> pending = waiter->second;
                pending.complete();
            }
            emitChanges();
        }
    }
    if (!exhausted) {
        MeshFloodOptions options;
        options.except = linkId;
        options.body = std::make_shared<const Json>(std::move(body));
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh receipt flood"));
    }
}

// Answers a neighbour that sends a packet again after its receipt has passed through here. The
// receipt goes to that link alone, not to the whole mesh.
QCoro::Task<> MeshRouter::_replayForwardedReceipt(QString linkId, QString packetId, QString senderId, QString to)
{
    RouterState &s = state_;
    const MeshForwardedReceipt *forwarded = s._forwardedReceipts.find(packetId);
    if (!forwarded) {
        co_return;
    }
    const Timestamp time = now();
    if (forwarded->until <= time) {
        s._forwardedReceipts.remove(packetId);
        s._replayedReceipts.erase(packetId);
        co_return;
    }
    // The packet id alone is not enough: the retried packet must have the same author and
    // recipient as the one the receipt was kept for.
    if (forwarded->origin != senderId || forwarded->recipient != to) {
        co_return;
    }
    if (const auto last = s._replayedReceipts.find(packetId);
        last != s._replayedReceipts.end() && within(last->second, time, replayPause)) {
        co_return;
    }
    // Noted before the flood is awaited, so a second retry arriving meanwhile falls under the
    // pause.
    s._replayedReceipts.insert_or_assign(packetId, time);
    MeshFloodOptions options;
    options.only = linkId;
    co_await _flood(forwarded->frame, std::move(options));
}

// ---- custody -----------------------------------------------------------------------------------

QCoro::Task<Json> MeshRouter::_prepareCustody(QString packetId, Json frame, std::optional<Json> incoming,
                                              std::shared_ptr<const Json> body)
{
    QPointer<MeshRouter> self(this);
    const Json &received = incoming ? *incoming : frame;
    if (!body) {
        body = std::make_shared<const Json>(bodyOf(received));
    }
    const QString author = authorOf(*body);
    // Hops of 0 mean the packet came directly from its author; a missing count reads as -1 and
    // does not qualify. A frame that already has a custody receipt keeps it and is not signed
    // again.
    if (!json::isTrue(*body, "wantCustody") || json::isTrue(*body, "bulk") ||
        json::intField(received, "hops").value_or(-1) != 0 || isOwnIdentity(author) ||
        json::field(frame, "_custody")) {
        co_return frame;
    }
    const std::optional<QString> proof = bodyProof(received);
    if (!proof) {
        co_return frame;
    }
    const MeshIdentity &custodian = *identity_;
    Json profile = Json::object();
    profile["id"] = json::fromString(custodian.id());
    profile["name"] = "relay";
    profile["identity"] = custodian.publicKeys();
    Json receipt = Json::object();
    receipt["version"] = 4;
    receipt["kind"] = "custodyReceipt";
    receipt["id"] = json::fromString(SocialProfileControl::newToken());
    receipt["ack"] = json::fromString(packetId);
    receipt["to"] = json::fromString(author);
    receipt["proof"] = json::fromString(*proof);
    receipt["profile"] = std::move(profile);
    receipt["lifetimeMs"] = receiptLifetimeMs;
    Json custody = MeshWire::signMapNow(receipt, custodian);
    frame["_custody"] = custody;
    if (self) {
        // A copy already in the queue gets the receipt too, since _sendCustody reads it from the
        // cached frame and not from the one returned here.
        if (auto cached = state_._queue.find(packetId); cached != state_._queue.end()) {
            cached.value()["_custody"] = std::move(custody);
        }
    }
    co_return frame;
}

QCoro::Task<> MeshRouter::_sendCustody(QString linkId, QString packetId, Json incoming)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    try {
        if (s._retaining.contains(packetId)) {
            co_return;
        }
        auto cachedFrame = [&s](const QString &id) -> const Json * {
            if (const auto queued = s._queue.find(id); queued != s._queue.end()) {
                return &queued->second;
            }
            if (const auto post = s._publicFrames.find(id); post != s._publicFrames.end()) {
                return &post->second;
            }
            return nullptr;
        };
        const Json *cached = cachedFrame(packetId);
        const Json *custody = cached ? json::field(*cached, "_custody") : nullptr;
        const auto deadline = s._deadlines.find(packetId);
        // The canonical body must match the cached one, so a different packet arriving under the
        // same id is not answered with this packet's custody receipt.
        if (!custody || !custody->is_object() ||
            json::textField(*cached, "_canonicalBody") != json::textField(incoming, "_canonicalBody") ||
            deadline == s._deadlines.end() || deadline->second <= now() || !s._writers.contains(linkId)) {
            co_return;
        }
        const Timestamp time = now();
        if (const auto last = s._custodySent.find(packetId);
            last != s._custodySent.end() && within(last->second, time, replayPause)) {
            co_return;
        }
        // Send times of packets that are no longer cached are dropped on each send, which keeps
        // this map from outgrowing the cached frames.
        for (auto it = s._custodySent.begin(); it != s._custodySent.end();) {
            it = cachedFrame(it->first) ? std::next(it) : s._custodySent.erase(it);
        }
        s._custodySent.insert_or_assign(packetId, time);
        Json copy = *custody;
        // Set on the outer frame of a copy, after signing. The cached receipt stays unchanged and
        // each answer starts with the full minute.
        copy["remainingMs"] = receiptLifetimeMs;
        const QByteArray bytes = MeshWire::encode(copy);
        const MeshLinkWriter writer = s._writers.at(linkId);
        // Shared because the write may outlast the timeout: the same future is then handed to
        // _noteStalled, which needs the write that is still running.
        const Future<void> invoke = share(_invokeLink(linkId, writer, bytes, TransmissionPriority::control));
        try {
            co_await withTimeout(invoke, linkTimeout(linkId), *deps_.time,
                                 QStringLiteral("Mesh link dispatch timed out"));
        } catch (const TimeoutError &) {
            if (self) {
                _noteStalled(linkId, invoke);
            }
            throw;
        }
    } catch (const std::exception &) {
        qCDebug(meshLog) << "custody answer not sent:" << describeException(std::current_exception());
    }
}

QCoro::Task<> MeshRouter::_receiveCustody(QString linkId, Json body, QString senderId)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const std::optional<QString> ack = json::textField(body, "ack");
    if (s._disposed || !ack || ack->size() > maxPacketIdLength) {
        co_return;
    }
    // Custody receipts for one packet are handled one after another. Each puts its own future in
    // as the tail before waiting for the previous one, so with A running, B waits for A and C for
    // B. Receipts for different packets do not wait for each other.
    const auto tail = s._custodyWork.find(*ack);
    const Future<void> previous = tail == s._custodyWork.end() ? Future<void>::ready() : tail->second;
    Completer<void> done;
    s._custodyWork.insert_or_assign(*ack, done.future());
    co_await previous.settled();
    try {
        if (self) {
            co_await _acceptCustody(linkId, std::move(body), std::move(senderId));
        }
    } catch (const std::exception &) {
        qCDebug(meshLog) << "custody receipt ignored:" << describeException(std::current_exception());
    }
    // Completed even when the receipt was ignored or the router is gone, as the next receipt in
    // the chain waits for it.
    done.complete();
    if (self) {
        // Work queued after this one is still waiting, so a settled tail is this one.
        if (const auto entry = s._custodyWork.find(*ack); entry != s._custodyWork.end() && entry->second.isReady()) {
            s._custodyWork.erase(entry);
        }
    }
}

// Must run through _receiveCustody, which has checked that ack is present and lets one receipt per
// packet in at a time. This method reads the frame, waits for the store and writes the whole frame
// back, so two at once could lose a custodian.
QCoro::Task<> MeshRouter::_acceptCustody(QString linkId, Json body, QString senderId)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const QString ack = *json::textField(body, "ack");
    const auto deadline = s._deadlines.find(ack);
    const bool queued = s._queue.contains(ack);
    const bool post = !queued && s._publicFrames.contains(ack);
    if ((!queued && !post) || deadline == s._deadlines.end() || deadline->second <= now()) {
        co_return;
    }
    // Deadline and frame are copied, because the map entries may be gone or moved once the store
    // has been awaited.
    const Timestamp packetDeadline = deadline->second;
    const Json frame = queued ? s._queue.at(ack) : s._publicFrames.at(ack);
    const Json packet = bodyOf(frame);
    const QString author = authorOf(packet);
    // Only a packet written here that asked for custody can gain a custodian, and neither its
    // author nor its final recipient counts as one.
    if (!json::isTrue(packet, "wantCustody") || json::textField(body, "to") != author || !isOwnIdentity(author) ||
        senderId == author || json::textField(packet, "to") == senderId) {
        co_return;
    }
    if (json::textField(body, "proof") != bodyProof(frame)) {
        co_return;
    }
    const Json *known = json::field(frame, "_accepted");
    Json accepted = known && known->is_object() ? *known : Json::object();
    const QString linkHash = sha256Text(linkId.toUtf8());
    const std::string custodian = senderId.toStdString();
    bool custodial = accepted.contains(custodian);
    // Accepted custodians are kept as signer id to link hash, and both must be new. With R1
    // accepted over link A, R2 over A or R1 over B adds nothing, while R2 over B becomes the
    // second custodian.
    for (auto it = accepted.begin(); !custodial && it != accepted.end(); ++it) {
        custodial = it.value().is_string() && json::toQString(it.value()) == linkHash;
    }
    if (custodial) {
        co_await _notifyCustody(ack, frame);
        co_return;
    }
    if (accepted.size() >= maxCustodians) {
        co_return;
    }
    accepted[custodian] = json::fromString(linkHash);
    Json updated = frame;
    updated["_accepted"] = std::move(accepted);
    Json stored = updated;
    // Only the stored record carries the deadline; in memory it is held in _deadlines.
    stored["_localDeadline"] = json::fromString(packetDeadline.toIsoUtc());
    MeshStore *store = json::textField(packet, "kind") == u"public" ? static_cast<MeshStore *>(deps_.publicStore)
                                                                    : deps_.queueStore;
    // Written to the store before the cached frame changes. If the write throws, the cache keeps
    // its old custodians and _receiveCustody logs the failure.
    co_await store->put(ack, json::writeString(stored));
    if (!self) {
        co_return;
    }
    TextMap<Json> &cache = queued ? s._queue : s._publicFrames;
    auto current = cache.find(ack);
    if (current == cache.end()) {
        // Cleared while the write ran: the record must not come back.
        co_await store->remove(ack);
        co_return;
    }
    current.value() = updated;
    co_await _notifyCustody(ack, updated);
}

} // namespace wendl

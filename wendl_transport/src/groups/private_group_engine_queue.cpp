// The outgoing queue's delivery: flushes, one pump per (peer, membership flag, priority), who may
// have which packet, and the text tunnel rule.

#include "groups/private_group_engine.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <limits>

namespace wendl {

namespace {

// Pumping order.
constexpr std::array<TransmissionPriority, 5> kPriorities = {
    TransmissionPriority::emergency, TransmissionPriority::control, TransmissionPriority::message,
    TransmissionPriority::publicPost, TransmissionPriority::media};
// Parallel to kPriorities: _queuePriority finds a name here and returns the priority at the same
// index, so both arrays must change together.
const char *const kPriorityNames[] = {"emergency", "control", "message", "publicPost", "media"};

// A pump for a priority whose number is 2 gets the peer id, a newline and "p2". The membership
// pump carries a number too, so flush() leaves that argument at its default and one peer gets one
// membership pump.
QString pumpKey(const QString &peerId, bool membership, TransmissionPriority priority)
{
    return peerId + u'\n' + (membership ? u'm' : u'p') + QString::number(int(priority));
}

// A packet without a kind gives an empty string, which matches none of the kinds tested by the
// callers.
QString packetKind(const Json &entry)
{
    return json::textField(groupPacketBody(entry.at("packet")), "kind").value_or(QString());
}

// Same id and same identity keys.
bool samePeer(const PeerProfile &a, const PeerProfile &b)
{
    return a.id == b.id && sameGroupKeys(a, b);
}

} // namespace

bool PrivateGroupEngine::isMembershipKind(const QString &kind)
{
    return kind == u"invite" || kind == u"join" || kind == u"leave" || kind == u"close" || kind == u"membership";
}

bool PrivateGroupEngine::_isMembership(const Json &entry)
{
    return isMembershipKind(packetKind(entry));
}

// A known name in "_localPriority" wins over the packet's kind. With "media" a receipt goes out as
// media; with a name not in the table the loop finds nothing and the receipt falls back to
// control, any other kind to message.
TransmissionPriority PrivateGroupEngine::_queuePriority(const Json &entry)
{
    if (const std::optional<QString> named = json::textField(entry, "_localPriority")) {
        for (std::size_t i = 0; i < kPriorities.size(); ++i) {
            if (*named == QLatin1String(kPriorityNames[i])) {
                return kPriorities[i];
            }
        }
    }
    return packetKind(entry) == u"receipt" ? TransmissionPriority::control : TransmissionPriority::message;
}

// Refusals come first, then the grounds for letting the peer have the packet; without one of those
// the answer is no. The pump asks when it chooses an entry, and the tunnel's validity check asks
// again, because blocks, members and permission may change in between.
bool PrivateGroupEngine::_eligible(const Json &entry, const PeerProfile &peer) const
{
    const QString groupId = json::textField(entry, "group").value_or(QString());
    const auto held = groups_.find(groupId);
    if (held == groups_.end() || inputs_.blocked(peer.id)) {
        return false;
    }
    const PrivateGroup &group = *held->second;
    const PacketFacts &packet = facts(entry);
    const QString &kind = packet.kind;
    const std::optional<QString> &author = packet.author;
    // Our own leave or close skips the permission and acceptance tests below, so it can still go
    // out from a group that is no longer permitted or was not accepted. The blocking tests apply
    // to it all the same.
    const bool ownFarewell = (kind == u"leave" || kind == u"close") && author == inputs_.localProfile().id;
    if (!ownFarewell && !inputs_.groupPermitted(group)) {
        return false;
    }
    const std::optional<QString> &target = packet.target;
    // Blocking the author or the target also stops a packet that a third, unblocked peer would
    // carry. A packet that names neither passes.
    if ((author && inputs_.blocked(*author)) || (target && inputs_.blocked(*target))) {
        return false;
    }
    if (!ownFarewell && !group.accepted) {
        return false;
    }
    // A named recipient only narrows the choice. The peer must still qualify as member, recipient
    // profile or invitee below.
    if (const std::optional<QString> recipient = json::textField(entry, "recipient");
        recipient && *recipient != peer.id) {
        return false;
    }
    // A member is recognised by its id and its keys, as reception recognises a relay.
    if (const std::optional<PeerProfile> member = group.member(peer.id); member && sameGroupKeys(*member, peer)) {
        return true;
    }
    // A membership packet may have to reach a peer that is not in the member list, so the entry
    // can carry that peer's profile. A malformed profile means no, instead of an exception that
    // would end the pump's run.
    if (kind == u"membership") {
        if (const Json *profile = json::field(entry, "recipientProfile"); profile && profile->is_object()) {
            try {
                if (samePeer(PeerProfile::fromJson(*profile), peer)) {
                    return true;
                }
            } catch (const FormatError &) {
                return false;
            }
        }
    }
    // Invitees are not members yet, so the member test above misses them. Keys are compared as
    // well as ids, so another identity under an invitee's id does not get the invitation.
    if (kind == u"invite") {
        for (const PeerProfile &invitee : group.invited) {
            if (samePeer(invitee, peer)) {
                return true;
            }
        }
    }
    return false;
}

// Gives the packet's kind if it may use the text tunnel, or nothing if it has to take the ordinary
// route. Only a packet written here and addressed to this very peer qualifies; relayed packets do
// not.
std::optional<QString> PrivateGroupEngine::_textTunnelKind(const Json &entry, const QString &peerId) const
{
    const Json body = groupPacketBody(entry.at("packet"));
    const QString localId = inputs_.localProfile().id;
    // A missing author or target is an empty optional, which is unequal to any string, so such a
    // packet is turned down here too.
    if (json::textField(body, "author") != localId || json::textField(body, "target") != peerId) {
        return std::nullopt;
    }
    const QString kind = json::textField(body, "kind").value_or(QString());
    if (kind == u"receipt") {
        return kind;
    }
    if (kind != u"post") {
        return std::nullopt;
    }
    // Whether a post has an attachment is read from the stored message, not from the packet. If
    // the group or the message is no longer held, that cannot be told, and the post takes the
    // ordinary route.
    const auto held = groups_.find(json::textField(body, "group").value_or(QString()));
    const std::optional<QString> messageId = json::textField(body, "message");
    if (held == groups_.end() || !messageId) {
        return std::nullopt;
    }
    for (const GroupMessage &message : held->second->messages) {
        if (json::textField(*message, "id") == messageId && json::textField(*message, "author") == localId) {
            // A file needs a route of its own for its blocks.
            return message->contains("attachment") ? std::nullopt : std::optional<QString>(kind);
        }
    }
    return std::nullopt;
}

bool PrivateGroupEngine::isRelayedEntry(const QString &id, const Json &entry) const
{
    if (const auto known = relayedMemo_.constFind(id); known != relayedMemo_.cend()) {
        return *known;
    }
    const PacketFacts &packet = facts(entry);
    // A packet without an author also counts as relayed, since an empty optional differs from the
    // local id.
    const bool relayed = (packet.kind == u"post" || packet.kind == u"receipt") &&
                         packet.author != inputs_.localProfile().id;
    // Clearing the whole memo keeps its size bounded and loses nothing but time: the answer is
    // worked out again from the entry.
    if (relayedMemo_.size() > 4 * maxQueue) {
        relayedMemo_.clear();
    }
    // A packet id names one author: parcel ids carry the author's key, receipt ids are fresh tokens.
    relayedMemo_.insert(id, relayed);
    return relayed;
}

bool PrivateGroupEngine::handedToTarget(const QString &id, const Json &entry, const QString &peerId) const
{
    // The author keeps its own copy until the receipt comes, so a relay's copy has done its work
    // once its target has it; passed on further it would only take a place and others' budgets.
    const std::optional<QString> &target = facts(entry).target;
    return target && *target == peerId && isRelayedEntry(id, entry);
}

// False means only that there was no room. A packet already queued, or a receipt made pointless by
// a queued "read" one, gives true, as nothing is left to do. On false, relayRefused_ tells
// receive() not to mark the packet as seen.
bool PrivateGroupEngine::enqueueRelayed(const Json &packet, const QString &groupId, const QString &from)
{
    const QString id = json::textField(groupPacketBody(packet), "id").value_or(QString());
    if (queue_.contains(id)) {
        return true;
    }
    // Comes before the limits are tested, because dropping older receipts for the same parcel can
    // free the place this one needs.
    if (!supersedeReceipts(id, packet)) {
        return true;
    }
    // Two limits hold at once: one for the whole queue and one for the relayed share of it, so
    // relayed packets can be refused while our own still fit.
    if (queue_.size() >= std::size_t(maxQueue) || relayedPlaces().count >= maxRelayed) {
        relayRefused_ = true;
        return false;
    }
    _enqueue(packet, groupId);
    if (!from.isEmpty()) {
        // Not sent back the way it came.
        Json entry = *queue_.at(id);
        entry["sent"][from.toStdString()] = true;
        if (facts(entry).target == from) {
            purgeMarks_.handedQueued = true; // its target brought it
        }
        // Entries are shared and const, so a change puts a new object in the queue. A pump that is
        // sending keeps its old copy and can tell by the pointer that the entry was replaced.
        queue_.set(id, std::make_shared<const Json>(std::move(entry)));
    }
    return true;
}

// Counting walks the whole queue, so the result is kept until the queue's revision changes. The
// reference points to a member that the next recount overwrites; copy what you need before
// changing the queue.
const PrivateGroupEngine::RelayedPlaces &PrivateGroupEngine::relayedPlaces() const
{
    if (relayedPlaces_.revision == queue_.revision()) {
        return relayedPlaces_;
    }
    RelayedPlaces places;
    places.revision = queue_.revision();
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const auto &[id, entry] : queue_) {
        if (!isRelayedEntry(id, *entry)) {
            continue;
        }
        ++places.count;
        // An entry without an order number counts as 0 and so as very old. Between equal numbers
        // the first in the queue's own order stays, since only a lower one replaces it.
        const std::int64_t order = json::intField(*entry, "_localQueueOrder").value_or(0);
        if (order < lowest) {
            lowest = order;
            places.oldest = id;
        }
    }
    relayedPlaces_ = std::move(places);
    return relayedPlaces_;
}

// Keeps at most the most telling receipt for a parcel. If a "read" receipt is queued and one with
// another status arrives, the result is false and the queue stays as it is. If the new one is
// "read", or no other "read" one is queued, the others are erased and it may go in. Packets that
// are not receipts, or name no parcel, pass untouched.
bool PrivateGroupEngine::supersedeReceipts(const QString &id, const Json &packet)
{
    const PacketFacts &receipt = packetFacts(packet);
    if (receipt.kind != u"receipt" || !receipt.parcel) {
        return true;
    }
    const bool read = receipt.status == u"read";
    const QStringList queued = sendIndex_.receiptsFor(queue_.map(), *receipt.parcel);
    // The check runs to its end before anything is erased, so a refusal cannot leave the queue
    // half cleared.
    for (const QString &other : queued) {
        if (other != id && !read && facts(*queue_.at(other)).status == u"read") {
            return false;
        }
    }
    for (const QString &other : queued) {
        if (other != id) {
            queue_.erase(other);
        }
    }
    return true;
}

// Tells whether a receipt has reached every member who needs it. With us, its author, C and D as
// members, a "sent" mark for C alone is not enough; adding D makes it done. The pump passes a copy
// that already holds the newest mark.
bool PrivateGroupEngine::receiptDone(const Json &entry) const
{
    const PacketFacts &receipt = facts(entry);
    if (receipt.kind != u"receipt") {
        return false;
    }
    const auto held = groups_.find(json::textField(entry, "group").value_or(QString()));
    const Json *sent = json::field(entry, "sent");
    if (held == groups_.end() || !sent || !sent->is_object()) {
        return false;
    }
    // Only members may have it, and its author needs it back no more than we do.
    const QString localId = inputs_.localProfile().id;
    const QList<PeerProfile> members = held->second->members();
    return std::all_of(members.cbegin(), members.cend(), [&](const PeerProfile &member) {
        return member.id == localId || member.id == receipt.author || sent->contains(member.id.toStdString());
    });
}

void PrivateGroupEngine::enqueueOwnReceipt(const Json &packet, const QString &groupId)
{
    // As for relayed packets, superseding runs before the size test, since it may make the room
    // needed. The relayed limit does not apply to our own receipts.
    const QString id = json::textField(groupPacketBody(packet), "id").value_or(QString());
    if (queue_.contains(id) || !supersedeReceipts(id, packet)) {
        return;
    }
    if (queue_.size() >= std::size_t(maxQueue)) {
        // The oldest relayed packet gives up its place; without one the receipt waits in the
        // receipts table for the author's next copy.
        const std::optional<QString> oldest = relayedPlaces().oldest;
        if (!oldest) {
            return;
        }
        queue_.erase(*oldest);
    }
    _enqueue(packet, groupId);
}

// A peer that came back under the same id with other keys does not count, so a pump started for
// the old identity stops.
bool PrivateGroupEngine::stillReachable(const PeerProfile &peer) const
{
    for (const PeerProfile &reachable : inputs_.reachablePeers()) {
        if (samePeer(reachable, peer)) {
            return true;
        }
    }
    return false;
}

// Purges the queue as one change, starts the pumps for the reachable peers and finishes when all
// of them have settled.
QCoro::Task<> PrivateGroupEngine::flush()
{
    if (closed_) {
        co_return;
    }
    const Liveness::Watch alive = liveness_.watch();
    co_await _change([this]() -> QCoro::Task<> {
        _purge();
        co_return;
    });
    // The engine may have been destroyed during the wait, so the watch is asked before any member
    // is touched. The same holds after the other waits in this file.
    if (!alive.alive()) {
        co_return;
    }
    std::vector<Future<void>> pumps;
    const QList<PeerProfile> reachable = inputs_.reachablePeers();
    QSet<QString> reachableIds;
    for (const PeerProfile &peer : reachable) {
        reachableIds.insert(peer.id);
    }
    sendIndex_.keepPeers(reachableIds);
    for (const PeerProfile &peer : reachable) {
        if (inputs_.blocked(peer.id)) {
            continue;
        }
        // The membership pump starts for each unblocked peer, the others only for priorities the
        // queue has entries for. All are started before the first is awaited, so a slow peer does
        // not hold up the rest.
        pumps.push_back(_flushPeer(peer, true));
        for (TransmissionPriority priority : kPriorities) {
            if (queue_.count(int(priority)) > 0) {
                pumps.push_back(_flushPeer(peer, false, priority));
            }
        }
    }
    for (const Future<void> &pump : pumps) {
        co_await pump.settled();
    }
}

// Waits for the peer's running pumps before flushing. A flush started at once would be handed
// those same pumps by _flushPeer, and they do not offer again what they have already tried.
QCoro::Task<> PrivateGroupEngine::resumeAfterSessionLoss(QString peerId)
{
    const Liveness::Watch alive = liveness_.watch();
    // The futures are copied out first, because pumps remove themselves from pumps_ while this
    // coroutine waits.
    std::vector<Future<void>> running;
    for (const Pump &pump : pumps_) {
        if (pump.peerId == peerId) {
            running.push_back(pump.done);
        }
    }
    for (const Future<void> &pump : running) {
        co_await pump.settled();
    }
    if (alive.alive() && !closed_) {
        co_await flush();
    }
}

// Starts a flush without waiting for it. The engine and the watch are passed as parameters, not
// captured: the lambda object is gone after this statement, while parameters live on in the
// coroutine's frame.
void PrivateGroupEngine::_kick()
{
    if (closed_) {
        return;
    }
    [](PrivateGroupEngine *self, Liveness::Watch alive) -> QCoro::Task<> {
        try {
            co_await self->flush();
        } catch (...) {
            if (alive.alive() && self->inputs_.reportError) {
                self->inputs_.reportError(std::current_exception());
            }
        }
    }(this, liveness_.watch());
}

// Returns the running pump's future if there is one for this key, so two flushes at once share a
// pump instead of sending the same packets twice.
Future<void> PrivateGroupEngine::_flushPeer(PeerProfile peer, bool membership, TransmissionPriority priority)
{
    const QString key = pumpKey(peer.id, membership, priority);
    if (const auto running = pumps_.constFind(key); running != pumps_.cend() && !running->done.isReady()) {
        return running->done;
    }
    Completer<void> done;
    const std::uint64_t run = ++pumpRuns_;
    pumps_.insert(key, Pump{peer.id, run, done.future()});
    [](PrivateGroupEngine *self, Liveness::Watch alive, PeerProfile peer, bool membership,
       TransmissionPriority priority, QString key, std::uint64_t run, Completer<void> done) -> QCoro::Task<> {
        co_await afterCurrentStep();
        if (alive.alive()) {
            try {
                co_await self->_pumpPeer(peer, membership, priority);
            } catch (...) {
                if (alive.alive() && self->inputs_.reportError) {
                    self->inputs_.reportError(std::current_exception());
                }
            }
        }
        if (alive.alive()) {
            // The run number makes sure that a pump removes only its own registration and not that
            // of a later pump under the same key.
            if (const auto registered = self->pumps_.constFind(key);
                registered != self->pumps_.cend() && registered->run == run) {
                self->pumps_.erase(registered);
            }
        }
        // Reached also when the pump threw or the engine is gone; otherwise a flush waiting on
        // this future would never go on.
        done.complete();
    }(this, liveness_.watch(), std::move(peer), membership, priority, key, run, done);
    return done.future();
}

// Each round waits for its turn in the change chain, picks one entry, sends it with the chain
// released and records the result as a change of its own. The pump ends when nothing suitable is
// left, the peer is gone or its send budget is used up.
QCoro::Task<> PrivateGroupEngine::_pumpPeer(PeerProfile peer, bool membership, TransmissionPriority priority)
{
    const Liveness::Watch alive = liveness_.watch();
    // Slot 0 is the membership pump; a priority with the number 2 uses slot 3.
    const int pump = membership ? 0 : 1 + int(priority);
    // Holds packet id and signature, so one run offers a packet once, even if the send failed. A
    // packet signed anew under the same id has another key and is offered again.
    QSet<QString> tried;
    while (true) {
        if (closed_ || !stillReachable(peer)) {
            co_return;
        }
        {
            // Counted before the wait and taken off once the lock is held, so the number covers
            // just the pumps still waiting. The guard ends with this block: the pump wants its
            // turn, not the lock.
            ++pumpsInChain_;
            AsyncMutex::Guard guard = co_await chain_.lock();
            --pumpsInChain_;
        }
        if (!alive.alive()) {
            co_return;
        }
        // A change queued meanwhile runs first. Other pumps in the chain are no change: they hand
        // it on to each other, and waiting for them would send every one of them round again.
        if (chain_.waiting() + (chain_.isLocked() ? 1 : 0) > pumpsInChain_) {
            continue;
        }
        if (closed_ || !stillReachable(peer)) {
            co_return;
        }

        // Packets addressed to this very peer go first, then the others oldest first: a relay hands
        // a packet to its target before it spreads it further, and drops its copy once handed.
        // The index holds what the peer was not sent yet, in that order; entries equal in it go
        // by their place in the queue.
        QString chosenId;
        Entry chosen;
        std::ptrdiff_t chosenPlace = 0;
        std::optional<std::pair<bool, std::int64_t>> rank;
        // Packets any member may carry are looked at only in the groups the peer is a member of.
        const auto inGroup = [this, &peer](const QString &groupId) {
            const auto held = groups_.find(groupId);
            const PeerProfile *member = held == groups_.end() ? nullptr : held->second->memberEntry(peer.id);
            return member && sameGroupKeys(*member, peer);
        };
        sendIndex_.walk(queue_.map(), peer.id, pump, inGroup, [&](const GroupSendIndex::Slot &slot) {
            // The index is ordered by rank, so the first slot that differs from the chosen rank
            // ends the search. Tried or ineligible slots set no rank and so do not end it.
            if (rank && *rank != std::pair{slot.forOthers, slot.order}) {
                return false;
            }
            ++pumpVisits_;
            const auto held = queue_.find(slot.key);
            const Entry &entry = held->second;
            const QString triedKey =
                slot.key + u':' + json::textField(entry->at("packet"), "signature").value_or(QString());
            if (tried.contains(triedKey) || !_eligible(*entry, peer)) {
                return true;
            }
            const std::ptrdiff_t place = held - queue_.begin();
            if (!rank || place < chosenPlace) {
                rank = std::pair{slot.forOthers, slot.order};
                chosenId = slot.key;
                chosen = entry;
                chosenPlace = place;
            }
            return true;
        });
        if (!chosen) {
            co_return;
        }
        // Beyond what the peer's reception admits in one window, the rest waits for a later flush.
        if (!claimSend(peer.id)) {
            co_return;
        }
        // Noted before the send. If it came after, a send that throws would leave the packet
        // untried and the loop would pick it again at once.
        tried.insert(chosenId + u':' +
                     json::textField(chosen->at("packet"), "signature").value_or(QString()));

        try {
            const QByteArray bytes = json::write(chosen->at("packet"));
            const TransmissionPriority sendPriority = _queuePriority(*chosen);
            const std::optional<QString> tunnelKind = _textTunnelKind(*chosen, peer.id);
            bool tunnelled = false;
            if (tunnelKind && inputs_.sendTextTunnel) {
                // Lets the tunnel ask, at the time it really sends, whether the packet should
                // still go. The watch comes first because the rest uses the engine. Comparing
                // pointers means that any replaced entry counts as outdated, even if only a "sent"
                // mark was added.
                PrivateGroupEngineInputs::StillValid stillValid = [this, alive, chosenId, chosen, peer, tunnelKind] {
                    if (!alive.alive() || closed_) {
                        return false;
                    }
                    const auto held = queue_.find(chosenId);
                    return held != queue_.end() && held->second == chosen &&
                           json::intField(*chosen, "expires").value_or(0) > nowMs() && _eligible(*chosen, peer) &&
                           _textTunnelKind(*chosen, peer.id) == tunnelKind;
                };
                tunnelled = co_await inputs_.sendTextTunnel(peer.id, bytes, sendPriority, std::move(stillValid));
                if (!alive.alive()) {
                    co_return;
                }
                if (tunnelled && *tunnelKind == u"post") {
                    // Offered again by later flushes until its receipt removes it.
                    continue;
                }
            }
            // A tunnel that did not take the packet is no failure; the same round falls back to
            // the ordinary route.
            if (!tunnelled) {
                co_await inputs_.sendPacket(peer.id, bytes, sendPriority);
                if (!alive.alive()) {
                    co_return;
                }
            }
            const Json packet = chosen->at("packet");
            co_await _change([this, chosenId, packet, peerId = peer.id]() -> QCoro::Task<> {
                const auto held = queue_.find(chosenId);
                // The entry is looked up again, as it may have changed during the send. Here the
                // packet's content is compared, not the pointer: if another peer's pump has added
                // its mark meanwhile, ours is added to that newer copy and neither is lost.
                if (held != queue_.end() && held->second->at("packet") == packet) {
                    if (handedToTarget(chosenId, *held->second, peerId)) {
                        queue_.erase(chosenId);
                        co_return;
                    }
                    Json marked = *held->second;
                    marked["sent"][peerId.toStdString()] = true;
                    if (receiptDone(marked)) {
                        // Keeps the set bounded. A forgotten id only means that receive() may
                        // queue that finished receipt once more.
                        if (doneReceipts_.size() > maxReceipts) {
                            doneReceipts_.clear();
                        }
                        doneReceipts_.insert(chosenId);
                        queue_.erase(chosenId);
                        co_return;
                    }
                    queue_.set(chosenId, std::make_shared<const Json>(std::move(marked)));
                }
                co_return;
            });
        } catch (const std::exception &) {
            // A failed send leaves the entry unmarked for a later flush; this pump moves on.
        }
        if (!alive.alive()) {
            co_return;
        }
    }
}

} // namespace wendl

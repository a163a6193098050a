// Group talk floor signals: sealed for each joined member, flooded to neighbouring members for up
// to 14 hops, never queued or stored. Every step checks again that nothing it rests on changed.

#include "groups/private_group_engine.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/labels.h"
#include "features/social/social_profile_control.h"
#include "sealing/sealed_payload.h"

#include <algorithm>

namespace wendl {

namespace {

// Serves twice: the receiver demands this value in the signed body's lifetimeMs, and a packet id
// stays in floorSeen_ this long after it arrives. An id recorded at 1000 is dropped from the table
// at 21000.
constexpr std::int64_t kFloorLifetimeMs = 20000;
// Must stay one above kMaxFloorHops. A packet arriving with hops 13 leaves with 14, which the next
// member still accepts; one arriving with 14 is opened by its target or goes no further.
constexpr std::int64_t kFloorHopLimit = 15;
constexpr std::int64_t kMaxFloorHops = 14;
// A full table refuses new packets until entries expire. Evicting a live id instead would let
// another copy of that packet be delivered and relayed again.
constexpr int kMaxFloorSeen = 512;
constexpr int kMaxFloorPeers = 512;
constexpr int kMaxFloorFrames = 120;
// Ids from other members become keys in floorSeen_, so their length is bounded before one is
// stored.
constexpr qsizetype kMaxFloorIdLength = 128;

// Ties the sealed bytes to one group, epoch and packet, so both ends must build exactly the same
// text. Group "g", epoch 3 and packet "p" give the label followed directly by "g:3:p".
QByteArray floorContext(const QString &groupId, std::int64_t epoch, const QString &packetId)
{
    return QByteArray(labels::groupTalkieFloor.data(), qsizetype(labels::groupTalkieFloor.size())) +
           (groupId + u':' + QString::number(epoch) + u':' + packetId).toUtf8();
}

bool samePeer(const PeerProfile &a, const PeerProfile &b)
{
    return a.id == b.id && sameGroupKeys(a, b);
}

} // namespace

// Looks the group up afresh on each call, because the record in groups_ may have been replaced
// since the caller read it. A different manifest ends the signal even when the group itself is
// still usable.
bool PrivateGroupEngine::floorGroupUsable(const QString &groupId, const QString &manifest) const
{
    const auto held = groups_.find(groupId);
    return !closed_ && held != groups_.end() && held->second->manifest == manifest && held->second->accepted &&
           inputs_.groupPermitted(*held->second) && !quarantinedGroups_.contains(groupId);
}

// Builds a separately sealed and signed packet for each joined, unblocked member and floods it
// through the neighbours before turning to the next. A failed check ends the send without an
// error, and members not yet reached get nothing.
QCoro::Task<> PrivateGroupEngine::sendTalkieFloor(QString groupId, TalkieFloorSignal signal,
                                                  std::function<bool()> stillCurrent)
{
    const auto held = groups_.find(groupId);
    if (closed_ || held == groups_.end() || !stillCurrent || !stillCurrent()) {
        co_return;
    }
    // Holding the record keeps the members, joined set and epoch the same across the awaits below,
    // even if groups_ moves on to a newer one.
    const GroupRecord group = held->second;
    if (!group->accepted || !inputs_.groupPermitted(*group) || quarantinedGroups_.contains(groupId)) {
        co_return;
    }
    const QString manifest = group->manifest;
    const PeerProfile local = inputs_.localProfile();
    const std::optional<PeerProfile> own = group->member(local.id);
    // Receivers verify with the keys in their member entry for the author, so signing with a local
    // identity that differs from that entry would be pointless.
    if (!own || !group->joined.contains(local.id) || !samePeer(*own, local)) {
        co_return;
    }
    const QList<PeerProfile> members = group->members();
    const std::int64_t policy = inputs_.policyRevision();
    QHash<QString, std::int64_t> revisions;
    for (const PeerProfile &member : members) {
        // Covers members who haven't joined too: a changed revision for any member stops the rest
        // of the send.
        revisions.insert(member.id, inputs_.peerRevision(member.id));
    }
    const Liveness::Watch alive = liveness_.watch();
    PrivateGroupEngineInputs::StillValid valid = [this, alive, stillCurrent, groupId, manifest, localId = local.id,
                                                  policy, revisions] {
        // The engine's life is tested first, since the tests after it read through this.
        if (!alive.alive() || !stillCurrent() || !floorGroupUsable(groupId, manifest) ||
            inputs_.localProfile().id != localId || inputs_.policyRevision() != policy) {
            return false;
        }
        for (auto it = revisions.cbegin(); it != revisions.cend(); ++it) {
            if (inputs_.peerRevision(it.key()) != it.value()) {
                return false;
            }
        }
        return true;
    };
    const QByteArray frame =
        BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(signal.toJson()));
    for (const PeerProfile &member : members) {
        if (member.id == local.id || !group->joined.contains(member.id) || inputs_.blocked(member.id)) {
            continue;
        }
        if (!valid()) {
            co_return;
        }
        // Each recipient needs a fresh id. Members drop ids they have already seen, so a shared
        // one would make them discard the packets meant for everyone after the first.
        const QString packetId = SocialProfileControl::newToken();
        Json body = Json::object();
        body["kind"] = "talkieFloor";
        body["group"] = json::fromString(groupId);
        body["epoch"] = group->epoch();
        body["id"] = json::fromString(packetId);
        body["author"] = json::fromString(local.id);
        body["target"] = json::fromString(member.id);
        body["sealed"] = SealedPayload::sealNow(member.identity.value_or(Json()), frame,
                                                floorContext(groupId, group->epoch(), packetId), labels::groupMedia,
                                                SealedPayload::groupLimit);
        body["hopLimit"] = kFloorHopLimit;
        Json packet = _signed(std::move(body), kFloorLifetimeMs * 1000);
        // The hop count sits outside the signed body because each relay raises it; hopLimit is
        // inside and can't change on the way.
        packet["hops"] = 0;
        if (!valid()) {
            co_return;
        }
        co_await _sendTalkieNeighbours(group, json::write(packet), valid);
        // The top of the loop reads inputs_ before valid() is asked, so the engine must be known
        // to exist before going round again.
        if (!alive.alive()) {
            co_return;
        }
    }
}

// Starts a send to each eligible neighbour, then waits until all have ended. The neighbours are
// carriers and needn't be the packet's target; except names the one it came from.
QCoro::Task<> PrivateGroupEngine::_sendTalkieNeighbours(std::shared_ptr<const PrivateGroup> group, QByteArray packet,
                                                        PrivateGroupEngineInputs::StillValid valid,
                                                        std::optional<QString> except)
{
    std::vector<Future<void>> sends;
    const Liveness::Watch alive = liveness_.watch();
    for (const PeerProfile &peer : inputs_.reachablePeers()) {
        const std::optional<PeerProfile> member = group->member(peer.id);
        if ((except && peer.id == *except) || !group->joined.contains(peer.id) || !member ||
            !sameGroupKeys(*member, peer) || inputs_.blocked(peer.id)) {
            continue;
        }
        Completer<void> done;
        sends.push_back(done.future());
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine. Captures would die with the temporary lambda while the send was still
        // suspended.
        [](PrivateGroupEngine *self, Liveness::Watch alive, QString peerId, QByteArray bytes,
           PrivateGroupEngineInputs::StillValid valid, Completer<void> done) -> QCoro::Task<> {
            try {
                if (alive.alive() && valid()) {
                    co_await self->inputs_.sendTransient(peerId, bytes, valid);
                }
            } catch (...) {
                // A failed send is reported here and goes no further, so one unreachable neighbour
                // doesn't stop the others. done is completed either way, or the wait below would
                // hang.
                if (alive.alive() && self->inputs_.reportError) {
                    self->inputs_.reportError(std::current_exception());
                }
            }
            done.complete();
        }(this, alive, peer.id, packet, valid, done);
    }
    // Nothing from here on reads the engine, so it may be destroyed during the wait.
    for (const Future<void> &send : sends) {
        co_await send.settled();
    }
}

// Goes from cheap tests to costly ones: field shapes, group and parties, repeats and rate, then
// the signature. Only then is the packet opened, if it is for this device, or relayed.
QCoro::Task<> PrivateGroupEngine::receiveTalkieFloor(PeerProfile sender, Json packet, Json body)
{
    const std::optional<QString> groupId = json::textField(body, "group");
    const std::optional<QString> author = json::textField(body, "author");
    const std::optional<QString> packetId = json::textField(body, "id");
    const std::optional<QString> target = json::textField(body, "target");
    const std::optional<QString> signature = json::textField(packet, "signature");
    const std::optional<std::int64_t> hops = json::intField(packet, "hops");
    if (!groupId || !author || !packetId || packetId->isEmpty() || packetId->size() > kMaxFloorIdLength || !target ||
        !signature || !hops || *hops < 0 || *hops > kMaxFloorHops ||
        json::intField(body, "hopLimit") != kFloorHopLimit) {
        co_return;
    }
    const auto held = groups_.find(*groupId);
    if (held == groups_.end()) {
        co_return;
    }
    const GroupRecord group = held->second;
    const QString manifest = group->manifest;
    if (!floorGroupUsable(*groupId, manifest) || json::intField(body, "epoch") != group->epoch() ||
        json::intField(body, "lifetimeMs") != kFloorLifetimeMs) {
        co_return;
    }
    const std::optional<PeerProfile> authorEntry = group->member(*author);
    const std::optional<PeerProfile> targetEntry = group->member(*target);
    const std::optional<PeerProfile> senderEntry = group->member(sender.id);
    // At the first hop the sender is also the author, so an id may appear twice here; the checks
    // and the revision table are unaffected.
    const QStringList parties{*author, *target, sender.id};
    for (const QString &party : parties) {
        if (!group->joined.contains(party) || inputs_.blocked(party)) {
            co_return;
        }
    }
    if (!authorEntry || !targetEntry || !senderEntry || !sameGroupKeys(*senderEntry, sender) ||
        !authorEntry->identity) {
        co_return;
    }
    const std::int64_t policy = inputs_.policyRevision();
    QHash<QString, std::int64_t> revisions;
    for (const QString &party : parties) {
        revisions.insert(party, inputs_.peerRevision(party));
    }
    const Liveness::Watch alive = liveness_.watch();
    PrivateGroupEngineInputs::StillValid current = [this, alive, groupId = *groupId, manifest, parties, policy,
                                                    revisions] {
        if (!alive.alive() || !floorGroupUsable(groupId, manifest) || inputs_.policyRevision() != policy) {
            return false;
        }
        for (const QString &party : parties) {
            if (inputs_.blocked(party) || inputs_.peerRevision(party) != revisions.value(party)) {
                return false;
            }
        }
        return true;
    };

    const std::int64_t now = nowMs();
    for (auto it = floorSeen_.begin(); it != floorSeen_.end();) {
        it = it->second <= now ? floorSeen_.erase(it) : std::next(it);
    }
    // Asked before the signature check to spare that work, and once more right before the id is
    // recorded.
    auto seenOrFull = [&] {
        return floorSeen_.contains(*packetId) || floorSeen_.size() >= std::size_t(kMaxFloorSeen);
    };
    if (seenOrFull()) {
        co_return;
    }
    for (auto it = floorRates_.begin(); it != floorRates_.end();) {
        // Sliding window: times that have aged out go first, and a sender left with none gives its
        // place in the table to another.
        std::erase_if(it.value(), [now](std::int64_t time) { return now - time >= rateWindowMs; });
        it = it.value().empty() ? floorRates_.erase(it) : std::next(it);
    }
    const auto rate = floorRates_.find(sender.id);
    if (rate == floorRates_.end() && floorRates_.size() >= kMaxFloorPeers) {
        co_return;
    }
    if (rate != floorRates_.end() && rate.value().size() >= std::size_t(kMaxFloorFrames)) {
        co_return;
    }
    // Counted before verification, so packets with a bad signature also use up the sender's
    // allowance. Repeats of a seen id returned earlier and cost nothing.
    floorRates_[sender.id].push_back(now);

    bool verified = false;
    try {
        verified = MeshIdentity::verifyNow(groupPacketBodyText(packet).toUtf8(), *signature, *authorEntry->identity);
    } catch (const WendlError &) {
        verified = false;
    }
    if (!verified || !current() || seenOrFull()) {
        co_return;
    }
    // Recorded only after the signature holds; otherwise a bad packet could claim an id and cause
    // the genuine one to be dropped.
    floorSeen_.insert({*packetId, now + kFloorLifetimeMs});

    // The target keeps the packet and doesn't relay it. Anything thrown while opening or parsing
    // passes to the caller, with the id already recorded.
    if (*target == inputs_.localProfile().id) {
        const Json *sealed = json::field(body, "sealed");
        const QByteArray opened =
            SealedPayload::openNow(*inputs_.identity, sealed ? *sealed : Json(),
                                   floorContext(*groupId, group->epoch(), *packetId), labels::groupMedia,
                                   SealedPayload::groupLimit);
        const BinaryFrame frame = BinaryCodec::parse(opened);
        if (frame.type != BinaryFrameType::application || !current()) {
            co_return;
        }
        const std::optional<TalkieFloorSignal> signal = TalkieFloorSignal::parse(BinaryCodec::decodeMap(frame.payload));
        if (signal && inputs_.onTalkieFloor) {
            inputs_.onTalkieFloor(*groupId, *authorEntry, *signal);
        }
        co_return;
    }
    if (*hops + 1 < kFloorHopLimit) {
        // Only the hop count changes, so the author's signature still verifies at the next member.
        Json relayed = packet;
        relayed["hops"] = *hops + 1;
        co_await _sendTalkieNeighbours(group, json::write(relayed), current, sender.id);
    }
}

} // namespace wendl

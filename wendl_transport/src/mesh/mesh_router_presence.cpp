// Presence and leave reception, the route and peer tables they feed, departures and the
// retirement of an alias.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

namespace wendl {
namespace {

// Caps the route rows and the peer rows separately. A full table refuses new senders but goes on
// updating those it already holds.
constexpr std::size_t maxPeers = 256;
// Far more departed ids are remembered than leave frames below, so an id can still be refused
// after its frame has been trimmed.
constexpr std::size_t maxDepartures = 8192;
constexpr std::size_t maxLeaveFrames = 256;
// Stands in for a missing count, so a first known count of 1 to 6 replaces it and 7 does not.
constexpr std::int64_t unknownHops = 7;
// A frame whose next hop count reaches this is still recorded here but not flooded: one arriving
// with hops 5 goes on as 6, one arriving with 6 stops.
constexpr std::int64_t exhaustedHops = 7;
constexpr int leaveClaims = 8;
// 256 peers announcing every 30 s, plus the replay a new link brings.
constexpr int presenceClaims = 1024;
constexpr Micros departureLifetime = std::chrono::hours(24);
// 90 seconds for the frame itself, against 24 hours for the departure it causes.
constexpr std::int64_t leaveLifetimeMs = 90'000;

// A received frame as it is kept: shared when it owns its bytes at about their size, otherwise
// copied, so that a kept presence never holds a view of a link's buffer or a large spare capacity.
QByteArray keptFrame(const QByteArray &frame)
{
    // A 200-byte frame in a 400-byte buffer is shared, in a 4096-byte buffer copied. A raw view
    // reports capacity 0, which is below its size, so it is copied too.
    constexpr qsizetype slack = 256;
    const qsizetype capacity = frame.capacity();
    return capacity >= frame.size() && capacity - frame.size() <= slack ? frame
                                                                         : QByteArray(frame.constData(), frame.size());
}

// Drops the oldest entries above `bound`.
template<typename Map>
void trimOldest(Map &map, std::size_t bound)
{
    // Relies on the map iterating from oldest to newest, so an entry's age is its insertion place
    // and not its last assignment.
    while (map.size() > bound) {
        map.erase(map.begin());
    }
}

// A missing field gives an empty list, while a field that is not an array raises. Items that are
// not strings are skipped and do not count towards the cap.
QStringList announcedAddresses(const Json &body)
{
    QStringList out;
    const Json *addresses = json::field(body, "addresses");
    if (!addresses) {
        return out;
    }
    if (!addresses->is_array()) {
        raise<FormatError>("Invalid presence addresses");
    }
    for (const Json &item : *addresses) {
        if (out.size() >= MeshPeer::maxAddresses) {
            break;
        }
        if (item.is_string()) {
            out.push_back(json::toQString(item));
        }
    }
    return out;
}

} // namespace

// An entry past its expiry counts as not departed even while it is still in the map; nothing is
// removed here.
bool MeshRouter::isDeparted(const QString &peerId) const
{
    const auto it = state_._departures.find(peerId);
    return it != state_._departures.end() && it->second > now();
}

// Link and route tables learn from repeats as well as from new packets; after that a repeat goes
// on only if it brings something better. The peer row, the flood and the greeting follow in that
// order. The caller must have put packetId into _deadlines, since at() throws otherwise. Nothing
// suspends before the greeting, so the table updates run as one step.
QCoro::Task<> MeshRouter::_receivePresence(QString linkId, Json envelope, Json body, QString packetId,
                                           QString senderId, std::int64_t hops, std::int64_t lifetimeMs,
                                           QByteArray frame)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    // Comes before any table is touched, so a late presence still travelling the mesh cannot bring
    // back a sender that has left.
    if (isDeparted(senderId)) {
        co_return;
    }
    // Nothing below changes _seen before the id is recorded in it.
    const bool repeat = s._seen.contains(packetId);
    // A new id is claimed before anything of it is recorded.
    if (!repeat &&
        !_claimRate(s._publicRates, QStringLiteral("presence:") + linkId, false, presenceClaims)) {
        co_return;
    }
    // With no hops behind it the frame came straight from its sender, so the flag describes the
    // node at the other end of this link.
    if (hops == 0) {
        if (json::isTrue(body, "supportsPackedInventory")) {
            s._packedInventoryLinks.insert(linkId);
        } else {
            s._packedInventoryLinks.erase(linkId);
        }
    }
    // The deadline less the lifetime gives the send time: with a lifetime of 90'000 ms, a deadline
    // of T + 90 s yields T. Copies of one packet share this value while the deadline stands, which
    // the equal-origin branch below depends on.
    const Timestamp origin = s._deadlines.at(packetId).plusMicros(-lifetimeMs * 1000);
    const std::int64_t nextHops = hops + 1;
    // What is stored and flooded is this copy with the next hop count; most copies are dropped
    // below, so the envelope takes the count in place instead of being copied.
    envelope["hops"] = nextHops;

    bool newHighPath = false;
    // Kept at most once below.
    bool frameKept = false;
    if (s._routes.size() < maxPeers || s._routes.contains(senderId)) {
        if (hops == 0) {
            TextMap<Timestamp> &direct = s._directLinks[senderId];
            const auto known = direct.find(linkId);
            // Requires a strictly newer origin, so an older presence replayed late cannot restore
            // outdated voice flags.
            if (known == direct.end() || origin > known->second) {
                // Read before the insert, which changes the map that `known` points into.
                const bool first = known == direct.end();
                direct.insert_or_assign(linkId, origin);
                if (json::isTrue(body, "supportsAreaVoiceFast")) {
                    s._fastVoiceLinks.insert_or_assign(linkId, origin);
                } else {
                    s._fastVoiceLinks.erase(linkId);
                }
                if (json::isTrue(body, "supportsAreaVoice")) {
                    s._areaVoicePeersByLink[linkId].insert(senderId);
                } else if (auto peers = s._areaVoicePeersByLink.find(linkId);
                           peers != s._areaVoicePeersByLink.end()) {
                    peers.value().erase(senderId);
                }
                // A refresh of a known direct link moves its time without announcing a change.
                if (first) {
                    emitChanges();
                }
            }
        }
        TextMap<Timestamp> &routes = s._routes[senderId];
        TextMap<std::int64_t> &counts = s._routeHops[senderId];
        const auto route = routes.find(linkId);
        // A newer presence replaces the hop count even when it is larger, because the path may
        // have changed. Copies of the same presence keep the smallest. With 3 stored, an equal
        // origin at 2 gives 2, and a later origin at 5 gives 5.
        if (route == routes.end() || origin > route->second) {
            routes.insert_or_assign(linkId, origin);
            counts.insert_or_assign(linkId, nextHops);
        } else if (origin == route->second) {
            const auto count = counts.find(linkId);
            if (nextHops < (count == counts.end() ? unknownHops : count->second)) {
                counts.insert_or_assign(linkId, nextHops);
            }
        }
        const auto bandwidth = s._bandwidth.find(linkId);
        // Both the sender's side of the path, by the envelope flag, and this last link must be
        // high bandwidth.
        if (json::isTrue(envelope, "highPath") && bandwidth != s._bandwidth.end() &&
            bandwidth->second == LinkBandwidth::high) {
            // True once per packet id while the id is held, so a repeat passes the duplicate check
            // below for its first high path and not for further ones.
            newHighPath = s._highPathSeen.insert(packetId).second;
            TextMap<Timestamp> &paths = s._highBandwidthPaths[senderId];
            const auto path = paths.find(linkId);
            if (path == paths.end() || origin > path->second) {
                paths.insert_or_assign(linkId, origin);
                emitChanges();
            }
            // A repeat may return before the storing step further down, so the copy that came over
            // the high path is kept here.
            if (repeat) {
                s._presenceFrames.insert_or_assign(senderId, MeshKeptPresence{keptFrame(frame), nextHops});
                frameKept = true;
            }
        }
        // Routes are recorded before the sender is accepted as a peer. _expirePeers looks at these
        // ids again and drops the rows of those that never became one.
        if (!s._peers.contains(senderId)) {
            s._peerRowsPending.insert(senderId);
        }
    }

    auto best = s._presenceHops.find(packetId);
    const bool shorter = repeat && best != s._presenceHops.end() && nextHops < best->second;
    // If the first copy counted 4, a second at 2 goes on and lowers the best to 2, and a third at
    // 3 stops here.
    if (repeat && !newHighPath && (nextHops >= exhaustedHops || !shorter)) {
        // A copy that came a shorter way than the first goes on with its fewer hops, so that the
        // presence reaches every node its hop limit allows and routes through here are learned.
        co_return;
    }
    s._seen.insert_or_assign(packetId, now());
    if (best == s._presenceHops.end()) {
        s._presenceHops.insert_or_assign(packetId, nextHops);
    } else if (nextHops < best->second) {
        best.value() = nextHops;
    }

    // A new sender turned away by a full table is not flooded either, though its packet id is
    // already in _seen.
    if (s._peers.size() >= maxPeers && !s._peers.contains(senderId)) {
        co_return;
    }
    // An equal origin passes, otherwise a shorter copy of the presence already stored could not
    // reach the flood below.
    if (const auto known = s._peers.find(senderId); known != s._peers.end() && known->second.seen > origin) {
        co_return;
    }
    const auto voice = s._peerAreaVoice.find(senderId);
    if (voice == s._peerAreaVoice.end() || voice->second.at < origin) {
        s._peerAreaVoice.insert_or_assign(senderId,
                                          MeshPeerAreaVoice{origin, json::isTrue(body, "supportsAreaVoice"),
                                                            json::isTrue(body, "supportsAreaVoiceFast")});
    }
    MeshPeer peer;
    const Json *profile = json::field(body, "profile");
    peer.profile = PeerProfile::fromJson(profile ? *profile : Json());
    peer.addresses = announcedAddresses(body);
    peer.seen = origin;
    s._peers.insert_or_assign(senderId, std::move(peer));
    // Earlier entries for the same sender may remain in the queue, which is why _expirePeers
    // checks the peer's current time again.
    s._peersSeen.push(origin, senderId);
    if (!frameKept) {
        s._presenceFrames.insert_or_assign(senderId, MeshKeptPresence{keptFrame(frame), nextHops});
    }
    emitChanges();

    if (nextHops < exhaustedHops) {
        MeshFloodOptions options;
        options.except = linkId;
        options.afterPending = shorter;
        options.body = std::make_shared<const Json>(std::move(body)); // not read again here
        runDetached(_flood(std::move(envelope), std::move(options)), QStringLiteral("mesh presence flood"));
    }
    // The link is marked before the first await, so another presence arriving while the greeting
    // is being sent does not start a second one. Departures go out ahead of the inventory.
    if (hops == 0 && !s._greetedLinks.contains(linkId)) {
        s._greetedLinks.insert(linkId);
        co_await _sendDepartures(linkId);
        if (!self) {
            co_return;
        }
        co_await _sendPublicInventory(linkId);
    }
}

// Unlike a presence, a copy with fewer hops gets no second pass: the first copy of an id decides,
// and later ones are dropped without a rate charge.
QCoro::Task<> MeshRouter::_receiveLeave(QString linkId, Json envelope, QString packetId, QString senderId,
                                        std::int64_t nextHops)
{
    RouterState &s = state_;
    if (s._seen.contains(packetId)) {
        co_return;
    }
    if (!_claimRate(s._publicRates, QStringLiteral("leave:") + linkId, false, leaveClaims)) {
        co_return;
    }
    s._seen.insert_or_assign(packetId, now());
    Json copy = std::move(envelope);
    // The kept frame carries the raised count too, so a replay to a new link continues from this
    // node's distance.
    copy["hops"] = nextHops;
    _rememberDeparture(senderId, copy);
    if (nextHops < exhaustedHops) {
        MeshFloodOptions options;
        options.except = linkId;
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh leave flood"));
    }
}

void MeshRouter::_rememberDeparture(const QString &aliasId, Json leave)
{
    RouterState &s = state_;
    // A further leave for an alias already listed does not extend its expiry.
    if (!s._departures.contains(aliasId)) {
        s._departures.insert_or_assign(aliasId, now().plusMicros(departureLifetime.count()));
        trimOldest(s._departures, maxDepartures);
    }
    // Erasing first moves the alias to the newest end; assigning in place would leave it at its
    // old position for trimOldest.
    s._leaveFrames.erase(aliasId);
    s._leaveFrames.insert_or_assign(aliasId, std::move(leave));
    trimOldest(s._leaveFrames, maxLeaveFrames);

    s._peers.erase(aliasId);
    _dropPeerRows(aliasId);
    emitChanges();
}

// Leaves _peers to the callers. The voice table is keyed by link and not by peer, so the sets of
// all links have to be walked.
void MeshRouter::_dropPeerRows(const QString &peerId)
{
    RouterState &s = state_;
    s._routes.erase(peerId);
    s._directLinks.erase(peerId);
    for (auto it = s._areaVoicePeersByLink.begin(); it != s._areaVoicePeersByLink.end(); ++it) {
        it.value().erase(peerId);
    }
    s._highBandwidthPaths.erase(peerId);
    s._peerAreaVoice.erase(peerId);
    s._routeHops.erase(peerId);
    s._presenceFrames.erase(peerId);
}

bool MeshRouter::_expirePeers(Timestamp time)
{
    RouterState &s = state_;
    // A peer goes once it was last seen more than the route lifetime ago.
    std::vector<QString> gone;
    // In whole microseconds, an age above the lifetime means seen at or before time - lifetime -
    // 1. With a lifetime of 100 and time 1000 the cutoff is 899: seen at 900 is exactly 100 old
    // and stays.
    s._peersSeen.popDue(time.plusMicros(-routeLifetime.count() - 1), [&](const QString &id) {
        const auto peer = s._peers.find(id);
        // The queued time may be outdated, so a peer refreshed since then is kept.
        if (peer != s._peers.end() && time.micros() - peer->second.seen.micros() > routeLifetime.count()) {
            s._peers.erase(peer);
            gone.push_back(id);
        }
    });
    s._peersSeen.compact(s._peers, [](const auto &entry) { return entry.second.seen; });
    bool dropped = !gone.empty();
    for (const QString &id : gone) {
        _dropPeerRows(id);
    }
    // These senders left route rows but may have no peer row for the sweep above to find, so their
    // rows would otherwise stay.
    for (const QString &id : s._peerRowsPending) {
        if (!s._peers.contains(id)) {
            _dropPeerRows(id);
            dropped = true;
        }
    }
    s._peerRowsPending.clear();
    return dropped;
}

QCoro::Task<> MeshRouter::_sendDepartures(QString linkId)
{
    // The frames are copied out before the await, so leaves arriving during the write cannot
    // disturb the iteration.
    std::vector<Json> leaves;
    for (const auto &[alias, frame] : state_._leaveFrames) {
        leaves.push_back(frame);
    }
    co_await _writeGreeting(std::move(linkId), std::move(leaves));
}

// Signs a leave for the alias, applies it to the local tables, then floods it. `alias` is a
// reference read again after signing, so the caller must keep it alive until the task ends.
QCoro::Task<> MeshRouter::retireAlias(const MeshIdentity &alias)
{
    QPointer<MeshRouter> self(this);
    if (state_._disposed) {
        co_return;
    }
    const QString id = SocialProfileControl::newToken();
    Json profile = Json::object();
    profile["id"] = json::fromString(alias.id());
    profile["name"] = "Wendloper";
    profile["identity"] = alias.publicKeys();
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "leave";
    body["id"] = json::fromString(id);
    body["profile"] = std::move(profile);
    body["lifetimeMs"] = leaveLifetimeMs;
    Json frame = co_await MeshWire::sign(json::writeString(body), alias);
    if (!self || state_._disposed) {
        co_return;
    }
    // Added after signing, because relays rewrite the count and it must stay outside the signed
    // text.
    frame["hops"] = 0;
    const Timestamp time = now();
    // Marks the own leave as seen, so a copy echoed back by a neighbour is dropped in
    // _receiveLeave.
    state_._seen.insert_or_assign(id, time);
    state_._deadlines.insert_or_assign(id, time.plusMicros(leaveLifetimeMs * 1000));
    _rememberDeparture(alias.id(), frame);
    co_await _flood(std::move(frame));
}

} // namespace wendl

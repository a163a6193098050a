// The receiving half of the group media transfer: parcels a neighbour hands over, relaying,
// inventories at the author, stops and read acknowledgements.

#include "codec/canonical_cbor.h"
#include "core/errors.h"
#include "groups/group_errors.h"
#include "groups/group_media_transfer.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"

#include <QCborArray>

namespace wendl {

namespace {

// Used for both the stop answer in _receive and the stop notices in runStopFile; it encodes the
// smallest array that _control accepts.
QByteArray controlPayload()
{
    return CanonicalCbor::encode(QCborArray{1});
}

} // namespace

// Only the first item counts: [1] and [1, 5] pass, while [], [2] and a bare 1 raise. Decoder
// errors are swallowed in the catch so that a broken encoding ends in the same FormatError as a
// wrong value.
void GroupMediaTransfer::_control(const QByteArray &plaintext)
{
    try {
        const QCborValue value = CanonicalCbor::decode(plaintext);
        const QCborArray array = value.toArray();
        if (value.isArray() && !array.isEmpty() && array.at(0).isInteger() && array.at(0).toInteger() == 1) {
            return;
        }
    } catch (const WendlError &) {
    }
    raise<FormatError>("Invalid group control");
}

// Finds the queued work that a stop makes pointless. The key names author and recipient instead of
// sender and target, so parcels running in either direction match. Stop parcels are left out, or a
// stop could delete a notice that still has to travel. Callers pass the ids to the save that
// stores the stop.
QSet<QString> GroupMediaTransfer::_queuedForStop(const GroupMediaHeader &header) const
{
    QSet<QString> ids;
    const std::optional<QString> key = _dataJob(header);
    // With an unknown message there is no key. Going on would match every queued job that has no
    // key either, as two empty optionals compare equal.
    if (!key) {
        return ids;
    }
    for (const auto &[id, job] : jobs_) {
        if (job.queued() && job.packet.header().kind() != u"stop" && _dataJob(job.packet.header()) == key) {
            ids.insert(id);
        }
    }
    return ids;
}

// Rebuilds the receiving scope of a stored parcel from the neighbour it came from, for
// runMarkRead, which has no arriving link at hand. The result is null for a job without a via or
// when that neighbour is no longer found as a member.
std::shared_ptr<const GroupMediaScope> GroupMediaTransfer::_incoming(const GroupMediaWork &job) const
{
    if (!job.via) {
        return nullptr;
    }
    const std::optional<PeerProfile> peer = member(job.packet.header().group(), *job.via);
    if (!peer) {
        return nullptr;
    }
    const std::optional<GroupMediaLink> link = _link(*job.via);
    // A neighbour without a link at the moment still gets a scope request, just as a slow one.
    return inputs_.engine->mediaScope(job.packet, *peer, link && link->fast);
}

// Registers the running reception around _receive, so that the per-neighbour limit can count it.
// The entry goes away on success and on failure alike.
QCoro::Task<> GroupMediaTransfer::receive(GroupMediaLink link, QByteArray bytes)
{
    GroupMediaParcel parcel = GroupMediaParcel::parse(bytes);
    const QString peer = link.peer.id;
    const auto fromPeer = std::count_if(receptions_.begin(), receptions_.end(),
                                        [&](const auto &entry) { return entry.second.peer == peer; });
    // The new parcel is not counted yet, so with 32 receptions running the 33rd is refused before
    // any signature work starts.
    if (fromPeer >= maxReceptionsPerNeighbour) {
        throw GroupAdmissionCancelled();
    }
    // Taken before the first wait, because the transfer may be destroyed while _receive runs;
    // receptions_ must not be touched after that.
    const Liveness::Watch alive = liveness_.watch();
    const std::uint64_t id = ++runningIds_;
    // Copied now, since the parcel is moved into _receive on the next line but the map entry still
    // needs its header.
    const GroupMediaHeader header = parcel.header();
    const Future<void> done = share(_receive(std::move(link), std::move(parcel)));
    // A reception that finished without waiting is not entered; the erase below then simply finds
    // nothing.
    if (!done.isReady()) {
        receptions_.insert({id, Running{done, header, peer}});
    }
    try {
        co_await done;
    } catch (...) {
        if (alive.alive()) {
            receptions_.erase(id);
        }
        throw;
    }
    if (alive.alive()) {
        receptions_.erase(id);
    }
}

// Checks run from outside to inside: link and header, signature, scope, repeats, and only then the
// content. Parcels for other members branch off to _relay before the content is opened. State
// changes go through _save with a guard, because link, group and jobs_ can all change during each
// wait.
QCoro::Task<> GroupMediaTransfer::_receive(GroupMediaLink link, GroupMediaParcel parcel)
{
    const Liveness::Watch alive = liveness_.watch();
    // Called after waits, before members are used again. It turns a destroyed transfer into the
    // same cancellation that a dead link gives.
    auto ensureAlive = [&alive] {
        if (!alive.alive()) {
            throw GroupAdmissionCancelled();
        }
    };
    if (closing_ || closed_) {
        throw GroupAdmissionCancelled();
    }
    co_await start();
    ensureAlive();
    const GroupMediaHeader header = parcel.header();
    const QString &kind = header.kind();
    const QString peer = link.peer.id;
    const QString local = me();
    // 1
    if (!link.isCurrent() || !_live(header) || !header.route()) {
        throw GroupAdmissionCancelled();
    }
    // 2
    const std::optional<PeerProfile> sender = member(header.group(), header.sender());
    // The signature is that of the header's sender, who may be several hops away; link.peer is
    // merely the neighbour that handed the parcel over.
    if (!sender || !co_await parcel.authenticate(*sender)) {
        raise<FormatError>("Invalid group media signature");
    }
    ensureAlive();
    // 3
    if ((kind == u"query" || kind == u"block" || kind == u"complete") && _dataCancelled(header)) {
        // Data for a stopped file ends quietly instead of failing. Stops, acknowledgements and
        // inventories are not held back here.
        co_return;
    }
    const bool toMe = header.target() == local;
    // An acknowledgement for a job no longer held has nothing left to settle, for example when it
    // arrives twice. This test also guarantees that acknowledged() has a value where step 10
    // dereferences it.
    if (kind == u"ack" && toMe && (!header.acknowledged() || !jobs_.contains(*header.acknowledged()))) {
        co_return;
    }
    // 4
    std::shared_ptr<const GroupMediaScope> scope;
    if (toMe) {
        scope = inputs_.engine->mediaScope(parcel, link.peer, link.fast);
    }
    // Used both directly after waits and as a save guard, so it captures by value and tests alive
    // before anything reached through this. A parcel for another member has no scope here, and
    // that part is then skipped.
    auto check = [this, alive, link, scope, header] {
        return alive.alive() && link.isCurrent() && _live(header) && (!scope || scope->current());
    };
    if (!check() || (toMe && !scope)) {
        throw GroupAdmissionCancelled();
    }
    // A file of 262144 bytes may still be queried over a slow link, one of 262145 may not. Blocks
    // need no such test here, because step 12 ties them to a route that a query opened.
    if (toMe && kind == u"query" && scope->attachment.fileSize() > slowLinkFileLimit && !link.fast) {
        throw GroupAdmissionCancelled();
    }
    // 5
    if (toMe && kind == u"block") {
        // A repeated block is recognised by the acknowledgement this device made for it, as the
        // block itself is not recorded. Sending that acknowledgement again avoids opening and
        // storing the data twice. The loop has to end after the save, since jobs_ may have changed
        // during the wait.
        for (const auto &[id, job] : jobs_) {
            const GroupMediaHeader &h = job.packet.header();
            if (h.kind() == u"ack" && h.sender() == local && h.acknowledged() == parcel.id()) {
                GroupMediaWork again = job;
                again.mode = QStringLiteral("send");
                co_await _save(Jobs{{id, again}}, {}, check);
                _kick();
                co_return;
            }
        }
    }
    // 6
    const auto found = jobs_.find(parcel.id());
    const bool known = found != jobs_.end();
    // Asked again in the final save guard, because a query that passes here can be overtaken while
    // its answer is being built.
    if (kind == u"query" && parcel.supported() && !known && _supersededProbe(header)) {
        co_return;
    }
    // The device's own parcel has come back round a loop in the mesh; relaying it would send it
    // round again.
    if (header.sender() == local && !toMe) {
        co_return;
    }
    // The first neighbour to deliver a query fixes its way back. A copy arriving by another path
    // is dropped, so via stays unchanged.
    if (known && kind == u"query" && found->second.via != peer) {
        co_return;
    }
    // 7
    if (known && !(kind == u"query" && toMe)) {
        // 15
        const GroupMediaWork job = found->second;
        auto linkLive = [this, alive, link, header] { return alive.alive() && link.isCurrent() && _live(header); };
        if (job.reply) {
            // Another member's answer that a bound route holds goes back along it once, as a
            // relay; the device's own answer goes out again as its own.
            const bool relayed = job.reply->header().sender() != local;
            GroupMediaWork answer(*job.reply, job.expiry, relayed ? QStringLiteral("relay") : QStringLiteral("send"));
            // The reply travels against the query. If the query came from A and the inventory from
            // B, the route has via A and child B, so the answer gets via B and child A, just as
            // _relay stored it the first time.
            if (relayed) {
                answer.via = job.child;
                answer.child = job.via;
            }
            if (!relayed || (answer.via && answer.child)) {
                co_await _save(Jobs{{answer.id(), answer}}, {}, linkLive);
            }
        } else if (kind == u"query" && !toMe) {
            // A snapshot of the whole job, compared in the guard. If an inventory binds the route
            // while this save waits its turn, the texts differ and the stale copy does not
            // overwrite the binding.
            const QString before = json::writeString(job.toJson());
            GroupMediaWork again = job;
            again.mode = QStringLiteral("query");
            const QString id = job.id();
            co_await _save(Jobs{{id, again}}, {}, [this, linkLive, id, before] {
                const auto held = jobs_.find(id);
                return linkLive() && held != jobs_.end() && json::writeString(held->second.toJson()) == before;
            });
        }
        _kick();
        co_return;
    }
    if (!toMe) {
        co_await _relay(link, parcel);
        _kick();
        co_return;
    }
    // 8
    if (!parcel.supported()) {
        // Parcels for other members went to _relay above without this test, so it concerns only
        // content that this device has to read itself.
        raise<UpdateRequiredError>("Group media update required");
    }
    const QByteArray plaintext = co_await scope->open();
    if (!check()) {
        throw GroupAdmissionCancelled();
    }
    // 9
    if (kind == u"inventory") {
        co_await _inventoryReply(link, parcel, scope, plaintext);
        _kick();
        co_return;
    }
    // 10
    if (kind == u"ack") {
        // Looked up again although step 3 tested it, because opening the content waited and the
        // job may have been removed meanwhile.
        const auto acked = jobs_.find(*header.acknowledged());
        if (acked == jobs_.end()) {
            co_return;
        }
        // A copy, so that the packet and offset stay usable across the receipt and the saves.
        const GroupMediaWork target = acked->second;
        const GroupMediaAck ack = GroupMediaAck::decode(plaintext);
        co_await inputs_.engine->applyMediaReceipt(scope, check, target.packet);
        ensureAlive();
        const QString id = target.id();
        // The job can vanish while the receipt is applied. Writing it back then would revive
        // deleted work.
        if (!jobs_.contains(id)) {
            _kick();
            co_return;
        }
        // Without an offset the job is not a block. A delivered state keeps it, in mode
        // "delivered", so that a later read acknowledgement still finds it; read deletes it;
        // stored leaves it as it is.
        if (!target.offset) {
            if (ack.state() == GroupMediaAckState::delivered) {
                GroupMediaWork again = jobs_.at(id);
                again.mode = QStringLiteral("delivered");
                co_await _save(Jobs{{id, again}}, {}, check);
                notifyChanged();
            } else if (ack.state() == GroupMediaAckState::read) {
                co_await _save({}, {id}, check);
                notifyChanged();
            }
        } else {
            const QString key = _job(target.packet.header());
            auto source = sourceRoutes_.find(key);
            // The acknowledgement counts towards the recipient's inventory only if it came along
            // the route that inventory belongs to. After a change of route the block job is still
            // deleted below.
            if (source != sourceRoutes_.end() && source->route == header.route()) {
                std::vector<qint64> offsets;
                const FileChunkInventory &held = source->inventory;
                // The inventory is rebuilt from a list of offsets. With blocks of 100 bytes and a
                // file of 250, the loop visits 0, 100 and 200; if 0 and 200 are held and 100 is
                // acknowledged, the list becomes 0, 200, 100.
                for (qint64 offset = 0; offset < held.fileSize(); offset += held.blockBytes()) {
                    if (held.contains(offset)) {
                        offsets.push_back(offset);
                    }
                }
                if (!held.contains(*target.offset)) {
                    offsets.push_back(*target.offset);
                }
                source->inventory = FileChunkInventory::fromOffsets(held.fileHash(), offsets, held.fileSize());
                // Each acknowledged block counts as a sign of life, which keeps _inventoryReply
                // from replacing a working route after routeRenewalMs.
                source->updated = nowMs();
            }
            co_await _save({}, {id}, check);
            // A stored state is mere progress within the file, so the screens are not refreshed
            // for it.
            if (ack.state() != GroupMediaAckState::stored) {
                notifyChanged();
            }
        }
        _kick();
        co_return;
    }
    // 11
    if (kind == u"stop") {
        _control(plaintext);
        // A recipient's stop ends only what this device sends to that one recipient. The author's
        // stop, in the other branch, ends the local copy.
        if (scope->fromRecipient) {
            co_await inputs_.engine->applyMediaStop(scope, check);
            ensureAlive();
            QSet<QString> deletions;
            for (const auto &[id, job] : jobs_) {
                const GroupMediaHeader &h = job.packet.header();
                if (job.queued() && h.sender() == local && h.group() == header.group() &&
                    h.reference() == header.reference() && h.target() == header.sender()) {
                    deletions.insert(id);
                }
            }
            // The key has the form of _job with the recipient as target, the same one
            // _inventoryReply uses when it fills the map.
            sourceRoutes_.remove(header.group() + u'|' + header.reference() + u'|' + header.sender());
            if (!deletions.isEmpty()) {
                co_await _save({}, deletions, check);
            }
        } else {
            co_await inputs_.files->stop(scope);
        }
        ensureAlive();
        // Keeping the stop as a job makes a repeat count as known in step 7, so it is not applied
        // a second time.
        GroupMediaWork stop(parcel, _expiry(header), QStringLiteral("inbound"));
        stop.via = peer;
        co_await _save(Jobs{{stop.id(), stop}}, {}, [this, alive, link, header] {
            return alive.alive() && link.isCurrent() && _live(header);
        });
        // Set only once the stop is saved; from here on step 3 drops further data for this file.
        markCancelled(header);
        notifyChanged();
        _kick();
        co_return;
    }
    // 12
    if (kind != u"query" && kind != u"block" && kind != u"complete") {
        raise<FormatError>("Invalid incoming group media operation");
    }
    if (kind == u"block" || kind == u"complete") {
        const GroupMediaLocalState state = co_await inputs_.files->inventory(scope);
        ensureAlive();
        if (state.stopped) {
            co_return;
        }
        // Data is accepted only along the route its query opened: same neighbour, sender, target
        // and revision. The pointer leads into jobs_ and is not used after the next wait.
        const GroupMediaWork *route = _route(header.route());
        if (!route || route->via != peer || route->packet.header().sender() != header.sender() ||
            route->packet.header().target() != header.target() ||
            route->packet.header().routeRevision() != header.routeRevision()) {
            throw GroupAdmissionCancelled();
        }
    }
    if (kind == u"query" || kind == u"complete") {
        // A block is left out because its content is file data, not a control array.
        _control(plaintext);
    }
    // 13
    const GroupMediaLocalState state =
        kind == u"query" ? co_await inputs_.files->inventory(scope) : co_await inputs_.files->receive(scope);
    ensureAlive();
    if (!check()) {
        throw GroupAdmissionCancelled();
    }
    // 14
    const QString answerKind = state.stopped ? QStringLiteral("stop")
                               : kind == u"query" ? QStringLiteral("inventory")
                                                  : QStringLiteral("ack");
    const std::optional<QString> acknowledged =
        answerKind == u"ack" ? std::optional<QString>(parcel.id()) : std::nullopt;
    QByteArray payload;
    if (answerKind == u"stop") {
        payload = controlPayload();
    } else if (answerKind == u"inventory") {
        payload = CanonicalCbor::encode(QCborArray{1, state.inventory.encode()});
    } else {
        // The read flag counts only together with complete: a file marked read with blocks still
        // lacking is acknowledged as stored.
        const GroupMediaAckState ackState = state.complete && state.read ? GroupMediaAckState::read
                                            : state.complete            ? GroupMediaAckState::delivered
                                                                        : GroupMediaAckState::stored;
        payload = GroupMediaAck(ackState).encode();
    }
    Sealed sealed = co_await _seal(_header(header, answerKind, acknowledged, true), payload, link);
    ensureAlive();
    const std::int64_t expiry = _expiry(header);
    Jobs writes;
    GroupMediaWork answer(sealed.packet, expiry, QStringLiteral("send"));
    answer.via = peer;
    writes.insert({answer.id(), answer});
    // Answer and record go into one save, so neither exists without the other. A block gets no
    // record, as its acknowledgement already identifies it. A record in mode "complete" is what
    // runMarkRead later looks for.
    if (kind != u"block") {
        GroupMediaWork record(parcel, expiry,
                              kind == u"complete" ? (state.read ? QStringLiteral("read") : QStringLiteral("complete"))
                                                  : QStringLiteral("inbound"));
        record.via = peer;
        record.reply = sealed.packet;
        writes.insert({record.id(), record});
    }
    const QString id = parcel.id();
    // Runs when the save gets its turn, not now. A query known before must still belong to this
    // neighbour; a new one must still be absent, or a copy from another neighbour has won in the
    // meantime.
    co_await _save(std::move(writes), {}, [this, check, sealed, kind, known, id, header, peer] {
        if (!check() || !sealed.current()) {
            return false;
        }
        if (kind != u"query") {
            return true;
        }
        const auto held = jobs_.find(id);
        return known ? held != jobs_.end() && held->second.via == peer
                     : held == jobs_.end() && !_supersededProbe(header);
    });
    notifyChanged();
    _kick();
}

// Carries a parcel for another member without opening its content. A stop is kept as a notice, a
// query as a probe that opens a route, and the other kinds follow a route that an earlier query
// left in jobs_.
QCoro::Task<> GroupMediaTransfer::_relay(GroupMediaLink link, GroupMediaParcel parcel)
{
    const Liveness::Watch alive = liveness_.watch();
    const GroupMediaHeader header = parcel.header();
    const QString &kind = header.kind();
    const QString peer = link.peer.id;
    auto linkLive = [this, alive, link, header] { return alive.alive() && link.isCurrent() && _live(header); };
    // 1
    if (kind == u"stop") {
        const std::shared_ptr<const GroupMediaRelayScope> scope =
            inputs_.engine->mediaStopCarryScope(parcel, link.peer);
        if (!scope) {
            throw GroupAdmissionCancelled();
        }
        // The returned bytes are not used; what matters is that the call completes without an
        // error before anything is stored.
        co_await scope->authenticatedBytes();
        if (!alive.alive()) {
            throw GroupAdmissionCancelled();
        }
        GroupMediaWork notice(parcel, _expiry(header), QStringLiteral("notice"));
        notice.via = peer;
        // Storing the notice and deleting the queued parcels of the same file happen in one save,
        // so no data stays queued beside a stored stop.
        co_await _save(Jobs{{notice.id(), notice}}, _queuedForStop(header),
                       [linkLive, scope] { return linkLive() && scope->isCurrent(); });
        markCancelled(header);
        co_return;
    }
    // 2
    if (kind == u"query") {
        // One possible onward neighbour is enough to accept the query. It is not recorded as the
        // next hop, which stays open until an inventory comes back.
        std::shared_ptr<const GroupMediaRelayScope> first;
        for (const GroupMediaLink &candidate : inputs_.links()) {
            if (candidate.peer.id == peer || !candidate.isCurrent()) {
                continue;
            }
            const std::shared_ptr<const GroupMediaRelayScope> scope =
                inputs_.engine->mediaRelayScope(parcel, link.peer, candidate.peer, link.fast, candidate.fast);
            // A large file needs both hops to be fast: 262145 bytes arriving over a fast link find
            // no way on through a slow candidate.
            if (scope && (scope->attachment.fileSize() <= slowLinkFileLimit || (link.fast && candidate.fast))) {
                first = scope;
                break;
            }
        }
        if (!first) {
            throw GroupAdmissionCancelled();
        }
        co_await first->authenticatedBytes();
        if (!alive.alive()) {
            throw GroupAdmissionCancelled();
        }
        GroupMediaWork probe(parcel, _expiry(header), QStringLiteral("query"));
        probe.via = peer;
        const QString id = parcel.id();
        // Of two copies arriving together, the one saved first keeps its via; the other fails on
        // the contains test.
        co_await _save(Jobs{{id, probe}}, {}, [this, linkLive, first, header, id] {
            return linkLive() && first->isCurrent() && !_supersededProbe(header) && !jobs_.contains(id);
        });
        co_return;
    }
    // 3
    const GroupMediaWork *found = _route(header.route());
    if (!found) {
        throw GroupAdmissionCancelled();
    }
    // Copied because _route points into jobs_, which other saves may change during the waits
    // below.
    const GroupMediaWork route = *found;
    const GroupMediaHeader &r = route.packet.header();
    // The route's query ran from author to recipient. Inventories and acknowledgements go up,
    // against it; blocks and completes go down, along with it. A parcel fitting neither does not
    // belong to this route.
    const bool up = header.target() == r.sender() && header.sender() == r.target();
    const bool down = header.sender() == r.sender() && header.target() == r.target();
    if ((!up && !down) || header.routeRevision() != r.routeRevision() || header.group() != r.group() ||
        header.epoch() != r.epoch() || header.reference() != r.reference()) {
        raise<FormatError>("Unbound group route");
    }
    const std::optional<QString> hop = up ? route.via : route.child;
    const std::optional<GroupMediaLink> next = hop ? _link(*hop) : std::nullopt;
    if (!next) {
        throw GroupAdmissionCancelled();
    }
    // Downward parcels must come from the neighbour that brought the query. Upward ones must come
    // from the bound child, but while none is bound, another neighbour may deliver the first
    // answer.
    if ((down && route.via != peer) || (up && route.child && route.child != peer)) {
        throw GroupAdmissionCancelled();
    }
    const std::shared_ptr<const GroupMediaRelayScope> scope =
        inputs_.engine->mediaRelayScope(parcel, link.peer, next->peer, link.fast, next->fast);
    if (!scope) {
        throw GroupAdmissionCancelled();
    }
    co_await scope->authenticatedBytes();
    if (!alive.alive()) {
        throw GroupAdmissionCancelled();
    }
    Jobs writes;
    // The expiry is taken over from the route, so the relayed parcel is not kept longer than the
    // route it depends on.
    GroupMediaWork relayed(parcel, route.expiry, QStringLiteral("relay"));
    relayed.via = peer;
    relayed.child = next->peer.id;
    writes.insert({relayed.id(), relayed});
    const bool inventory = kind == u"inventory";
    // An inventory binds the route to the neighbour that delivered it. It is also kept as the
    // reply, so that step 15 can answer a repeated query without asking the recipient again.
    if (inventory) {
        GroupMediaWork bound = route;
        bound.mode = QStringLiteral("route");
        bound.child = peer;
        bound.reply = parcel;
        writes.insert({bound.id(), bound});
    }
    const QString routeId = route.id();
    const std::optional<QString> via = route.via;
    co_await _save(std::move(writes), {},
                   [this, linkLive, next = *next, scope, routeId, via, inventory, peer] {
                       if (!linkLive() || !next.isCurrent() || !scope->isCurrent()) {
                           return false;
                       }
                       // Looked up afresh by id, as the copy taken above may be outdated. Two
                       // inventories from different neighbours can both get this far; the first
                       // one saved binds the route and the second is refused.
                       const auto held = jobs_.find(routeId);
                       if (held == jobs_.end() || held->second.via != via) {
                           return false;
                       }
                       return !inventory || !held->second.child || held->second.child == peer;
                   });
}

// Handles a recipient's inventory at the author: checks it against the saved query, binds the
// route to the neighbour it came through, and decides whether it becomes the new view of what the
// recipient holds.
QCoro::Task<> GroupMediaTransfer::_inventoryReply(GroupMediaLink link, GroupMediaParcel parcel,
                                                  std::shared_ptr<const GroupMediaScope> scope, QByteArray plaintext)
{
    const Liveness::Watch alive = liveness_.watch();
    const GroupMediaHeader header = parcel.header();
    const QString local = me();
    const QString peer = link.peer.id;
    // 1
    const GroupMediaWork *found = _route(header.route());
    if (!found || found->packet.header().sender() != local ||
        found->packet.header().target() != header.sender() || found->packet.header().group() != header.group() ||
        found->packet.header().epoch() != header.epoch() ||
        found->packet.header().reference() != header.reference() ||
        found->packet.header().routeRevision() != header.routeRevision()) {
        raise<FormatError>("Unbound group inventory");
    }
    const GroupMediaWork route = *found;
    // 2
    QByteArray bitmap;
    try {
        const QCborValue value = CanonicalCbor::decode(plaintext);
        const QCborArray array = value.toArray();
        if (!value.isArray() || array.size() < 2 || !array.at(0).isInteger() || array.at(0).toInteger() != 1 ||
            !array.at(1).isByteArray()) {
            raise<FormatError>("Invalid group inventory");
        }
        bitmap = array.at(1).toByteArray();
    } catch (const FormatError &error) {
        // The error raised inside the try passes through unchanged, while a decoder's FormatError
        // is replaced, so callers see one message for both.
        if (error.message() == u"Invalid group inventory") {
            throw;
        }
        raise<FormatError>("Invalid group inventory");
    }
    const FileChunkInventory inventory =
        FileChunkInventory::decode(scope->attachment.fileHash(), bitmap, scope->attachment.fileSize());
    // 3
    if (!co_await route.packet.authenticate(inputs_.engine->localProfile())) {
        raise<FormatError>("Invalid saved inventory request");
    }
    if (!alive.alive()) {
        throw GroupAdmissionCancelled();
    }
    // 4
    if (route.child && route.child != peer) {
        // Another neighbour's answer bound this route first; a later inventory along a different
        // path is ignored without an error.
        co_return;
    }
    // 5
    const QString key = _job(route.packet.header());
    const auto source = sourceRoutes_.constFind(key);
    // The present view is kept while its route is bound, linked and recently active. With updated
    // at 50000, an inventory at 59999 does not replace it, one at 60000 does. The new route is
    // saved as bound either way.
    bool replace = source == sourceRoutes_.cend();
    if (!replace) {
        const GroupMediaWork *query = _route(source->route);
        replace = !query || !query->child || !_link(*query->child) || nowMs() - source->updated >= routeRenewalMs;
    }
    // 6
    auto check = [this, alive, link, scope, header] {
        return alive.alive() && link.isCurrent() && _live(header) && scope->current();
    };
    GroupMediaWork bound = route;
    bound.mode = QStringLiteral("route");
    bound.child = peer;
    const QString routeId = route.id();
    co_await _save(Jobs{{routeId, bound}}, {}, [this, check, routeId, peer] {
        const auto held = jobs_.find(routeId);
        return check() && held != jobs_.end() && (!held->second.child || held->second.child == peer);
    });
    // 7
    if (replace && alive.alive()) {
        // Changed only after the save, so that memory does not point to a route whose binding was
        // refused.
        sourceRoutes_.insert(key, SourceRoute{*header.route(), inventory, nowMs()});
        QSet<QString> stale;
        for (const auto &[id, job] : jobs_) {
            const GroupMediaHeader &h = job.packet.header();
            // Blocks queued for the former route go, since their acknowledgements would fail the
            // route comparison in _receive and not enter the new inventory.
            if (h.kind() == u"block" && h.sender() == local && _job(h) == key && h.route() != header.route()) {
                stale.insert(id);
            }
        }
        if (!stale.isEmpty()) {
            co_await _save({}, stale);
        }
    }
}

QCoro::Task<> GroupMediaTransfer::markRead(QString groupId, QString reference)
{
    co_await start();
    co_await runMarkRead(std::move(groupId), std::move(reference));
    _kick();
}

QCoro::Task<> GroupMediaTransfer::runMarkRead(QString groupId, QString reference)
{
    const Liveness::Watch alive = liveness_.watch();
    const QString local = me();
    // Jobs are copied first, because the second loop waits and saves, and either may change jobs_.
    std::vector<GroupMediaWork> candidates;
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &h = job.packet.header();
        // A query also qualifies: it gives a scope for marking the file read even if no complete
        // is held. The acknowledgement itself is made only for a complete.
        if ((job.mode == u"complete" || (job.mode == u"inbound" && h.kind() == u"query")) && h.target() == local &&
            h.group() == groupId && h.reference() == reference) {
            candidates.push_back(job);
        }
    }
    for (const GroupMediaWork &job : candidates) {
        const std::shared_ptr<const GroupMediaScope> scope = _incoming(job);
        const GroupMediaHeader &h = job.packet.header();
        // One expired or outdated candidate is passed over without keeping the others from being
        // handled.
        if (!scope || nowMs() >= job.expiry || !_live(h)) {
            continue;
        }
        co_await inputs_.files->markRead(scope);
        const GroupMediaLocalState state = co_await inputs_.files->inventory(scope);
        if (!alive.alive()) {
            co_return;
        }
        if (!state.complete || !state.read || h.kind() != u"complete") {
            continue;
        }
        // Names the complete by its id and reuses its route, so that the author can match the
        // acknowledgement to the job it still holds as delivered.
        const GroupMediaHeader ackHeader(1, h.group(), h.epoch(), local, h.sender(), h.reference(),
                                         QStringLiteral("ack"), job.id(), h.route(), h.routeRevision());
        const std::shared_ptr<const GroupMediaScope> held = scope;
        Sealed sealed = co_await _seal(ackHeader, GroupMediaAck(GroupMediaAckState::read).encode());
        if (!alive.alive()) {
            co_return;
        }
        GroupMediaWork ack(sealed.packet, job.expiry, QStringLiteral("send"));
        // In mode "read" the record is no longer a candidate, so a second call makes no second
        // acknowledgement. Its new reply is what a repeated complete gets back in _receive.
        GroupMediaWork read = job;
        read.reply = sealed.packet;
        read.mode = QStringLiteral("read");
        co_await _save(Jobs{{ack.id(), ack}, {read.id(), read}}, {}, [this, held, h, sealed] {
            return held->current() && _live(h) && sealed.current();
        });
    }
}

QCoro::Task<> GroupMediaTransfer::stopFile(QString groupId, QString messageId)
{
    co_await start();
    co_await runStopFile(std::move(groupId), std::move(messageId));
}

QCoro::Task<> GroupMediaTransfer::runStopFile(QString groupId, QString messageId)
{
    const Liveness::Watch alive = liveness_.watch();
    const std::shared_ptr<PrivateGroup> group = liveGroup(groupId);
    const std::shared_ptr<Json> held = message(groupId, messageId);
    if (!group || !held) {
        throw GroupAdmissionCancelled();
    }
    const QString local = me();
    const std::optional<QString> author = json::textField(*held, "author");
    QStringList targets;
    // At the author only recipients whose status is "pending" are notified: of {a: "pending", b:
    // another value}, just a. An empty list ends the call below without a save.
    if (author == local) {
        if (const Json *statuses = json::field(*held, "attachmentStatus"); statuses && statuses->is_object()) {
            for (auto it = statuses->begin(); it != statuses->end(); ++it) {
                if (it.value().is_string() && it.value().get_ref<const std::string &>() == "pending") {
                    targets.append(QString::fromStdString(it.key()));
                }
            }
        }
    } else if (author) {
        targets.append(*author);
    }
    Jobs writes;
    QSet<QString> deletions;
    std::vector<std::pair<std::shared_ptr<const GroupMediaSendScope>, GroupMediaHeader>> scopes;
    for (const QString &target : targets) {
        std::optional<GroupMediaWork> existing;
        // A notice made earlier for the same target is used again, so stopping twice does not
        // create a second stop with another id and route.
        for (const auto &[id, job] : jobs_) {
            const GroupMediaHeader &h = job.packet.header();
            if ((job.mode == u"notice" || job.mode == u"noticeDone") && h.kind() == u"stop" && h.sender() == local &&
                h.target() == target && h.group() == groupId && h.reference() == messageId) {
                existing = job;
                break;
            }
        }
        const GroupMediaHeader header =
            existing ? existing->packet.header()
                     : GroupMediaHeader(1, groupId, group->epoch(), local, target, messageId, QStringLiteral("stop"),
                                        std::nullopt, QString::fromLatin1(randomRoute()), 0);
        const std::shared_ptr<const GroupMediaSendScope> scope = inputs_.engine->mediaStopScope(header);
        // Nothing is written until every target has passed, so one refusal cancels the whole call
        // and leaves the stored jobs as they were.
        if (!scope || closing_ || closed_ || reloading_ || inputs_.engine->isClosed() ||
            (inputs_.current && !inputs_.current(header))) {
            throw GroupAdmissionCancelled();
        }
        if (!existing) {
            GroupMediaParcel parcel = co_await scope->seal(controlPayload());
            if (!alive.alive()) {
                throw GroupAdmissionCancelled();
            }
            existing = GroupMediaWork(parcel, _expiry(header), QStringLiteral("notice"));
        }
        writes.insert({existing->id(), *existing});
        deletions.unite(_queuedForStop(header));
        scopes.push_back({scope, header});
    }
    if (writes.empty()) {
        co_return;
    }
    // All notices and deletions share one save. Sealing several targets takes several waits, so
    // each scope is tested again here and a single outdated one refuses them all.
    co_await _save(std::move(writes), deletions, [this, scopes] {
        return std::all_of(scopes.begin(), scopes.end(),
                           [this](const auto &one) { return one.first->isCurrent() && _live(one.second); });
    });
    if (!alive.alive()) {
        co_return;
    }
    for (const auto &[scope, header] : scopes) {
        markCancelled(header);
    }
    co_await _restoreLocalStops();
    notifyChanged();
    _kick();
}

} // namespace wendl

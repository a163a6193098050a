// Links, routes, priorities and the write path of one frame on one link.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "mesh/mesh_errors.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>
#include <array>

namespace wendl {
namespace {

// One table serves both directions, so a text that _priorityName returns is read back by
// _dataPriority as the same priority.
constexpr std::array<std::pair<TransmissionPriority, const char *>, 5> priorityNames{{
    {TransmissionPriority::emergency, "emergency"},
    {TransmissionPriority::control, "control"},
    {TransmissionPriority::message, "message"},
    {TransmissionPriority::publicPost, "publicPost"},
    {TransmissionPriority::media, "media"},
}};

// The frame's body: `given` where the caller parsed it, else parsed into `own`.
const Json &bodyOf(const Json &frame, const Json *given, Json &own)
{
    // The result may refer to `own`, so a caller has to keep `own` alive for as long as it uses
    // the returned body.
    if (given) {
        return *given;
    }
    own = MeshWire::body(frame);
    return own;
}

template<typename Map>
void eraseKey(Map &map, const QString &key)
{
    map.erase(key);
}

} // namespace

// ---- registration ------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::addLink(QString linkId, MeshLinkWrite write, MeshLinkMedium medium,
                                  MeshPrioritizedWrite writePrioritized, MeshLinkOptions options)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    // Closed before the new writer is stored, so that whatever queued for the former registration
    // wakes instead of waiting for a place on a writer that is being replaced.
    _closeLinkWaiting(linkId);
    // The new shared pointer doubles as the registration's identity. dropUnresponsive and
    // _startLinkWrite compare it, so a late failure of an older writer under the same id does not
    // touch this one.
    s._writers.insert_or_assign(linkId, std::make_shared<const MeshLinkWrite>(std::move(write)));
    if (writePrioritized) {
        s._prioritizedWriters.insert_or_assign(
            linkId, std::make_shared<const MeshPrioritizedWrite>(std::move(writePrioritized)));
    } else {
        // A link added again may lack a writer that it had before, and the old one must not stay
        // in use under the same id.
        s._prioritizedWriters.erase(linkId);
    }
    if (options.writeGuardedPrioritized) {
        s._guardedWriters.insert_or_assign(
            linkId, std::make_shared<const MeshGuardedWrite>(std::move(options.writeGuardedPrioritized)));
    } else {
        s._guardedWriters.erase(linkId);
    }

    // The counter is shared by all links and only rises here, so adding the same id again yields a
    // new generation.
    s._linkGenerations.insert_or_assign(linkId, ++nextGeneration_);
    s._areaVoicePeersByLink.erase(linkId);
    s._fastVoiceLinks.erase(linkId);
    for (auto it = s._queueOrigins.begin(); it != s._queueOrigins.end();) {
        it = it->second.link == linkId ? s._queueOrigins.erase(it) : std::next(it);
    }

    s._bandwidth.insert_or_assign(linkId, options.bandwidth);
    s._media.insert_or_assign(linkId, medium);
    s._sendTimeouts.insert_or_assign(linkId, options.sendTimeout.value_or(defaultSendTimeout));

    // The steps run in this order: departures, the own announcement, kept presences, then the
    // retry of pending packets. The router can be destroyed during any of these waits, hence the
    // test after each.
    co_await _sendDepartures(linkId);
    if (!self) {
        co_return;
    }
    co_await announce();
    if (!self) {
        co_return;
    }
    co_await _replayPresences(linkId);
    if (!self) {
        co_return;
    }
    co_await retryPending(true);
}

QCoro::Task<> MeshRouter::_replayPresences(QString linkId)
{
    std::vector<Json> presences;
    // The frames are copied out before the first write suspends, so later changes to
    // `_presenceFrames` cannot disturb the walk. One that fails to decode is logged and left out.
    for (const auto &[peer, kept] : state_._presenceFrames) {
        try {
            Json frame = MeshWire::decode(kept.frame);
            frame["hops"] = kept.hops;
            presences.push_back(std::move(frame));
        } catch (const std::exception &) {
            qCDebug(meshLog) << "a kept presence did not restore:" << describeException(std::current_exception());
        }
    }
    co_await _writeGreeting(std::move(linkId), std::move(presences));
}

// Writes the frames one after another. The first failure or timeout drops the link and ends the
// greeting, while a frame whose lifetime is over is merely passed over.
QCoro::Task<> MeshRouter::_writeGreeting(QString linkId, std::vector<Json> frames)
{
    QPointer<MeshRouter> self(this);
    for (const Json &frame : frames) {
        if (!self) {
            co_return;
        }
        // Looked up for each frame, since the link may be removed, replaced or stalled while the
        // previous frame is being written.
        const auto registered = state_._writers.find(linkId);
        if (registered == state_._writers.end() || _linkStalled(linkId)) {
            co_return;
        }
        const MeshLinkWriter writer = registered->second;
        try {
            const std::optional<QByteArray> bytes = _wireFrame(_forLink(frame, linkId));
            if (!bytes) {
                continue; // its lifetime is used up
            }
            const Future<void> invoke = share(_invokeLink(linkId, writer, *bytes, TransmissionPriority::control));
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
            qCDebug(meshLog) << "greeting a link failed:" << describeException(std::current_exception());
            if (self) {
                dropUnresponsive(linkId, writer);
            }
            co_return;
        }
    }
}

void MeshRouter::_noteStalled(const QString &linkId, const Future<void> &invoke)
{
    // The write may have settled between the timeout and this call; nothing is held then, so
    // nothing is counted.
    if (invoke.isReady()) {
        return;
    }
    // The count belongs to the link id and removeLink leaves it alone, so a link added again under
    // that id still carries the writes its old writer holds.
    ++state_._stalledWrites[linkId];
    invoke.onSettled([self = QPointer<MeshRouter>(this), linkId]() {
        if (self) {
            self->_releaseStalled(linkId);
        }
    });
}

void MeshRouter::_releaseStalled(const QString &linkId)
{
    auto stalled = state_._stalledWrites.find(linkId);
    // The entry goes when the count reaches zero: with two late writers, the first to settle takes
    // it from 2 to 1 and the second removes it.
    if (stalled != state_._stalledWrites.end() && --stalled.value() <= 0) {
        state_._stalledWrites.erase(stalled);
    }
}

void MeshRouter::dropUnresponsive(const QString &linkId, const MeshLinkWriter &writer)
{
    // Acts only if `writer` is still the registered one, so several failures of one registration
    // remove the link and report it once.
    const auto registered = state_._writers.find(linkId);
    if (registered == state_._writers.end() || registered->second != writer) {
        return;
    }
    // The link is removed before the callback runs, so the callback can add it again without that
    // new registration being torn down here.
    removeLink(linkId);
    if (deps_.onLinkUnresponsive) {
        deps_.onLinkUnresponsive(linkId);
    }
}

void MeshRouter::removeLink(const QString &linkId)
{
    RouterState &s = state_;
    // Erasing the writer is also the test for whether the link exists, so a repeated call ends
    // here without a second change signal or retry.
    if (s._writers.erase(linkId) == 0) {
        return;
    }
    _closeLinkWaiting(linkId);
    eraseKey(s._prioritizedWriters, linkId);
    eraseKey(s._guardedWriters, linkId);
    eraseKey(s._linkGenerations, linkId);
    s._greetedLinks.erase(linkId);
    eraseKey(s._transientIngressByLink, linkId);
    s._packedInventoryLinks.erase(linkId);
    eraseKey(s._areaVoicePeersByLink, linkId);
    eraseKey(s._fastVoiceLinks, linkId);
    eraseKey(s._publicInventories, linkId);
    eraseKey(s._knownFlagsByLink, linkId);
    eraseKey(s._bandwidth, linkId);
    eraseKey(s._media, linkId);
    eraseKey(s._sendTimeouts, linkId);
    for (auto it = s._queueOrigins.begin(); it != s._queueOrigins.end();) {
        it = it->second.link == linkId ? s._queueOrigins.erase(it) : std::next(it);
    }
    // Only this link's entry is taken from each peer's table. A table may be left empty, which
    // hasRoute reads as no route.
    for (auto *table : {&s._routes, &s._directLinks, &s._highBandwidthPaths}) {
        for (auto it = table->begin(); it != table->end(); ++it) {
            it.value().erase(linkId);
        }
    }
    for (auto it = s._routeHops.begin(); it != s._routeHops.end(); ++it) {
        it.value().erase(linkId);
    }
    emitChanges();
    // The function returns without waiting, so the retry runs detached and logs its own failures;
    // no caller is left to receive them.
    runDetached(
        [](QPointer<MeshRouter> self) -> QCoro::Task<> {
            try {
                co_await self->retryPending(true);
            } catch (const std::exception &) {
                qCDebug(meshLog) << "retry pass failed:" << describeException(std::current_exception());
            }
        }(QPointer<MeshRouter>(this)),
        QStringLiteral("mesh retry after link removal"));
}

QSet<QString> MeshRouter::activeLinkIds() const
{
    QSet<QString> ids;
    for (const auto &[id, writer] : state_._writers) {
        ids.insert(id);
    }
    return ids;
}

Micros MeshRouter::linkTimeout(const QString &linkId) const
{
    const auto it = state_._sendTimeouts.find(linkId);
    // A link without a stored timeout gets the default, so a wait that outlives its registration
    // is still bounded.
    return it == state_._sendTimeouts.end() ? defaultSendTimeout : it->second;
}

void MeshRouter::setAnnouncementInterval(Micros interval)
{
    // Both bounds are allowed values. The range is tested even after disposal, when a valid
    // interval is then ignored.
    if (interval < minAnnouncementInterval || interval > maxAnnouncementInterval) {
        raise<ArgumentError>("Outside presence budget");
    }
    if (!state_._disposed) {
        state_._announcementInterval = interval;
    }
}

// ---- routes ------------------------------------------------------------------------------------

bool MeshRouter::isCurrentRoute(const QString &linkId, Timestamp time) const
{
    // The link has to be registered and the entry strictly younger than `routeLifetime`; at
    // exactly that age the route has lapsed.
    return hasLink(linkId) && now().micros() - time.micros() < routeLifetime.count();
}

bool MeshRouter::hasRoute(const QString &peerId) const
{
    const auto routes = state_._routes.find(peerId);
    if (routes == state_._routes.end()) {
        return false;
    }
    return std::any_of(routes->second.begin(), routes->second.end(),
                       [this](const auto &entry) { return isCurrentRoute(entry.first, entry.second); });
}

std::optional<std::int64_t> MeshRouter::_currentHopCount(const QString &peerId) const
{
    const auto routes = state_._routes.find(peerId);
    const auto hops = state_._routeHops.find(peerId);
    if (routes == state_._routes.end() || hops == state_._routeHops.end()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> smallest;
    for (const auto &[link, time] : routes->second) {
        const auto count = hops->second.find(link);
        // A current link without a known hop count is passed over, so the result can be none for a
        // peer that hasRoute reports as reachable.
        if (!isCurrentRoute(link, time) || count == hops->second.end()) {
            continue;
        }
        // value_or seeds the minimum with the first count found: counts of 3 and then 2 give 3,
        // then 2.
        smallest = std::min(smallest.value_or(count->second), count->second);
    }
    return smallest;
}

std::optional<std::int64_t> MeshRouter::routeHops(const QString &peerId) const
{
    return hasRoute(peerId) ? _currentHopCount(peerId) : std::nullopt;
}

std::optional<PeerProfile> MeshRouter::peerProfile(const QString &aliasId) const
{
    const auto peer = state_._peers.find(aliasId);
    if (peer == state_._peers.end()) {
        return std::nullopt;
    }
    return peer->second.profile;
}

QList<MeshPeer> MeshRouter::peers() const
{
    QList<MeshPeer> out;
    out.reserve(qsizetype(state_._peers.size()));
    for (const auto &entry : state_._peers) {
        out.append(entry.second);
    }
    return out;
}

bool MeshRouter::hasHighBandwidthRoute(const QString &peerId) const
{
    const auto paths = state_._highBandwidthPaths.find(peerId);
    if (paths == state_._highBandwidthPaths.end()) {
        return false;
    }
    for (const auto &[link, time] : paths->second) {
        const auto bandwidth = state_._bandwidth.find(link);
        // The bandwidth is read as registered now, so a link added again with a lower one stops
        // counting, however recent its path entry is.
        if (bandwidth != state_._bandwidth.end() && bandwidth->second == LinkBandwidth::high &&
            isCurrentRoute(link, time)) {
            return true;
        }
    }
    return false;
}

bool MeshRouter::_freshFastLink(const QString &linkId) const
{
    // Registration is not tested here. addLink and removeLink clear the entry instead, so an
    // earlier registration leaves no fresh mark behind.
    const auto it = state_._fastVoiceLinks.find(linkId);
    return it != state_._fastVoiceLinks.end() &&
           now().micros() - it->second.micros() < routeLifetime.count();
}

// ---- priorities --------------------------------------------------------------------------------

TransmissionPriority MeshRouter::_dataPriority(const Json &frame, bool bulk)
{
    // Bulk data is media whatever `_localPriority` says; the local text is consulted for other
    // data, and an unknown one falls through to message priority.
    if (bulk) {
        return TransmissionPriority::media;
    }
    if (const std::string *name = json::rawTextField(frame, "_localPriority")) {
        for (const auto &[priority, text] : priorityNames) {
            if (*name == text) {
                return priority;
            }
        }
    }
    return TransmissionPriority::message;
}

TransmissionPriority MeshRouter::framePriority(const Json &frame, const Json *decodedBody)
{
    // `body` may refer to `parsed`, so it is declared first and lives to the end of the function.
    Json parsed;
    const Json &body = bodyOf(frame, decodedBody, parsed);
    const std::string kind = json::rawTextField(body, "kind") ? *json::rawTextField(body, "kind") : std::string();
    if (kind == "public") {
        // The alert mark is tested before `express`, so an alert that also carries express 1 goes
        // out as an emergency.
        if (json::isTrue(body, "alert")) {
            return TransmissionPriority::emergency;
        }
        return json::intField(body, "express") == 1 ? TransmissionPriority::control
                                                    : TransmissionPriority::publicPost;
    }
    if (kind == "presence" || kind == "leave" || kind == "receipt" || kind == "custodyReceipt" ||
        kind == "transientData" || kind == "talkieFloor") {
        return TransmissionPriority::control;
    }
    if (kind == "areaVoiceData") {
        return json::isTrue(body, "bulk") ? TransmissionPriority::media : TransmissionPriority::control;
    }
    if (kind == "data") {
        return _dataPriority(frame, json::isTrue(body, "bulk"));
    }
    // A body with a missing or unlisted kind ends up here and travels at the priority of an
    // ordinary public post.
    return TransmissionPriority::publicPost;
}

const char *MeshRouter::_priorityName(TransmissionPriority priority)
{
    for (const auto &[candidate, text] : priorityNames) {
        if (candidate == priority) {
            return text;
        }
    }
    return "message";
}

// ---- preparing a frame -------------------------------------------------------------------------

Json MeshRouter::_forLink(const Json &frame, const QString &linkId) const
{
    Json copy = frame;
    const auto bandwidth = state_._bandwidth.find(linkId);
    // Stays true only if the frame arrived with it and this link is of high bandwidth. One slower
    // link clears it, and later links cannot set it again.
    copy["highPath"] = json::isTrue(frame, "highPath") && bandwidth != state_._bandwidth.end() &&
                       bandwidth->second == LinkBandwidth::high;

    const std::optional<std::int64_t> steps = json::intField(frame, "testSteps");
    const std::optional<std::int64_t> path = json::intField(frame, "testPath");
    if (steps && path) {
        // The body is parsed only when both self-test fields are there, which spares other frames
        // the cost.
        const Json body = json::parse(json::toQString(frame.at("body")));
        if (json::textField(body, "kind") == u"selfTest") {
            const auto medium = state_._media.find(linkId);
            const std::int64_t bit =
                medium == state_._media.end() ? 0 : selfTestPathBit(medium->second);
            // OR keeps a medium that is used twice from changing the path, while the step count
            // still grows. With a medium bit of 4, path 1 and steps 1 become 5 and 2; over the
            // same medium again they become 5 and 3.
            copy["testPath"] = *path | bit;
            copy["testSteps"] = *steps + 1;
        }
    }
    return copy;
}

std::int64_t MeshRouter::_remainingMs(const Json &body) const
{
    return _remainingMs(json::textField(body, "id").value_or(QString()));
}

std::int64_t MeshRouter::_remainingMs(const QString &packetId) const
{
    const auto deadline = state_._deadlines.find(packetId);
    // An unknown packet has 0 left, which the callers treat as expired. The division drops
    // fractions: 1999 microseconds give 1 ms and 999 give 0, so a frame is already withheld in its
    // last partial millisecond.
    return deadline == state_._deadlines.end() ? 0 : (deadline->second.micros() - now().micros()) / 1000;
}

std::optional<QByteArray> MeshRouter::_wireFrame(Json frame, const MeshCurrent &localCurrent, const Json *body) const
{
    // None covers both a route check that no longer holds and a used-up lifetime; the caller
    // cannot tell them apart.
    if (localCurrent && !localCurrent()) {
        return std::nullopt;
    }
    Json parsed;
    body = &bodyOf(frame, body, parsed);
    const std::int64_t remaining = _remainingMs(*body);
    if (remaining <= 0) {
        return std::nullopt;
    }
    // Written anew for every encoding, since time has passed. The cap keeps a late recorded
    // deadline from granting more than the lifetime of the body allows.
    frame["remainingMs"] = std::clamp<std::int64_t>(remaining, 0, _lifetime(*body));
    QByteArray bytes = MeshWire::encode(frame);
    // The size is known only after encoding. Too many bytes raise an error instead of giving none,
    // because none stands for a frame that need not be sent.
    if (bytes.size() > maxFrameBytes) {
        raise<ArgumentError>("Frame too large");
    }
    return bytes;
}

std::optional<QByteArray> MeshRouter::_wireForLink(const Json &frame, const QString &linkId,
                                                   const MeshCurrent &localCurrent, const Json *body,
                                                   MeshFloodWire *wire) const
{
    Json parsed;
    body = &bodyOf(frame, body, parsed);
    const std::string *kind = json::rawTextField(*body, "kind");
    // Talk-floor and public frames go only where their link rules allow.
    if (kind && ((*kind == "public" && !_publicLinkAllowed(frame, *body, linkId)) ||
                 (*kind == "talkieFloor" && !_floorLinkAllowed(frame, *body, linkId, false)))) {
        return std::nullopt;
    }
    // A self-test frame takes each link's medium on its way, so its bytes are built per link.
    if (!wire || localCurrent || (json::field(frame, "testSteps") && json::field(frame, "testPath"))) {
        // A route check also leads here: its answer holds only for the moment, so a result shared
        // between links cannot carry it.
        return _wireFrame(_forLink(frame, linkId), localCurrent, body);
    }
    // Otherwise the bytes differ only by the link's bandwidth ("highPath") and the time left,
    // which are written in place of the frame's own.
    const auto bandwidth = state_._bandwidth.find(linkId);
    const bool highPath = json::isTrue(frame, "highPath") && bandwidth != state_._bandwidth.end() &&
                          bandwidth->second == LinkBandwidth::high;
    // One slot for each value of `highPath`. A flood over ten links therefore encodes at most
    // twice while the remaining milliseconds stay the same.
    MeshFloodWire::Built &built = wire->byHighPath[highPath ? 1 : 0];
    const std::int64_t remaining = _remainingMs(wire->packetId);
    // `made` tells an unused slot from one that holds none for an expired frame. Bytes built with
    // 5000 ms left are not reused at 4999, so the time on the wire stays exact to the millisecond.
    if (!built.made || built.remainingMs != remaining) {
        std::optional<QByteArray> bytes;
        if (remaining > 0) {
            Json outer = Json::object();
            outer["highPath"] = highPath;
            outer["remainingMs"] = std::clamp<std::int64_t>(remaining, 0, _lifetime(*body));
            bytes = MeshWire::encode(frame, &outer);
            if (bytes->size() > maxFrameBytes) {
                raise<ArgumentError>("Frame too large");
            }
        }
        // Stored after the size check, so an oversized frame raises and leaves the slot as it was.
        built.bytes = std::move(bytes);
        built.made = true;
        built.remainingMs = remaining;
    }
    return built.bytes;
}

// ---- writing -----------------------------------------------------------------------------------

bool MeshRouter::_linkSaturated(const LinkEntry &link, TransmissionPriority priority) const
{
    // The bound falls by one for each step of the priority's value: value 0 may use all
    // `maxLinkWrites` places, while value 3 must leave three of them free for more urgent writes.
    return state_._linkWrites.count(link.id, link.writer.get()) >= maxLinkWrites - int(priority);
}

std::optional<Future<void>> MeshRouter::_writeLink(const LinkEntry &link, const QString &packetId,
                                                   QByteArray bytes, MeshCurrent current,
                                                   TransmissionPriority priority)
{
    RouterState &s = state_;
    // The writer's address is part of the key, so the same packet on a replaced link counts as a
    // separate write.
    MeshLinkWriteKey key{link.id, link.writer.get(), packetId};
    if (const auto existing = s._linkWrites.find(key); existing != s._linkWrites.end()) {
        // A packet already on its way over this registration is not sent twice; the second caller
        // shares the first one's outcome.
        return existing->second.write;
    }
    if (_linkSaturated(link, priority) || _linkStalled(link.id)) {
        // None means that nothing was started and no place was taken, so the caller still has the
        // packet to send.
        return std::nullopt;
    }
    const std::uint64_t serial = ++nextWriteSerial_;
    std::shared_ptr<MeshLinkWaiting> waiting = _linkWaitingFor(link);
    // The place is taken before the task starts, and _endLinkWrite gives it back once for each
    // write.
    ++waiting->inFlight;
    Completer<void> done;
    // The future is taken first because `done` is moved into the task.
    Future<void> write = done.future();
    // The task runs on by itself; it settles `done` and clears the entry made below.
    _performLinkWrite(link, key, serial, std::move(bytes), std::move(current), priority, std::move(done),
                      std::move(waiting));
    // Stored after the task has started. That is early enough, because the task reaches
    // _endLinkWrite only after at least one deferred step, even when the writer ends at once or is
    // not called.
    s._linkWrites.insert_or_assign(key, MeshLinkWriteEntry{write, serial});
    return write;
}

std::shared_ptr<MeshLinkWaiting> MeshRouter::_linkWaitingFor(const LinkEntry &link)
{
    const auto found = state_._linkWaiting.find(link.id);
    if (found != state_._linkWaiting.end() && found->second->writer == link.writer.get()) {
        return found->second;
    }
    // The queue belongs to a writer that has been replaced. Closing it wakes its waiters, which
    // would otherwise wait for places that are no longer handed out.
    if (found != state_._linkWaiting.end()) {
        found->second->close();
    }
    auto waiting = std::make_shared<MeshLinkWaiting>();
    waiting->writer = link.writer.get();
    state_._linkWaiting.insert_or_assign(link.id, waiting);
    return waiting;
}

void MeshRouter::_closeLinkWaiting(const QString &linkId)
{
    if (const auto found = state_._linkWaiting.find(linkId); found != state_._linkWaiting.end()) {
        // The local pointer keeps the object alive past the erase. The entry goes first, so
        // whatever resumes from the close does not find the closed queue in the table.
        const std::shared_ptr<MeshLinkWaiting> waiting = found->second;
        state_._linkWaiting.erase(found);
        waiting->close();
    }
}

void MeshRouter::_closeAllLinkWaiting()
{
    // The table is moved out before the walk, so a resumed waiter that adds a queue changes the
    // member and not the map being walked. clear() puts the moved-from member into a known empty
    // state.
    TextMap<std::shared_ptr<MeshLinkWaiting>> closing = std::move(state_._linkWaiting);
    state_._linkWaiting.clear();
    for (const auto &[id, waiting] : closing) {
        waiting->close();
    }
}

Future<void> MeshLinkWaiting::wait(TransmissionPriority priority, bool again)
{
    Completer<void> turn;
    std::deque<Completer<void>> &queue = waiters.at(std::size_t(priority));
    // A waiter that queues again goes to the front of its priority, so it does not lose its turn
    // to those that came later.
    if (again) {
        queue.push_front(turn);
    } else {
        queue.push_back(turn);
    }
    return turn.future();
}

void MeshLinkWaiting::wake()
{
    // The index is the priority's value and moves on only when that queue is empty, so urgent
    // waiters go first and equals go in the order of their queue.
    for (std::size_t index = 0; index < waiters.size();) {
        std::deque<Completer<void>> &queue = waiters[index];
        if (queue.empty()) {
            ++index;
            continue;
        }
        // A less urgent priority has a lower bound, so none behind this one fits either.
        if (inFlight + woken >= MeshRouter::maxLinkWrites - int(index)) {
            return;
        }
        Completer<void> turn = std::move(queue.front());
        queue.pop_front();
        // A granted turn counts at once, before the woken waiter has begun its write. With a bound
        // of 4 and 3 writes in flight, one waiter is woken; 3 + 1 then reaches 4 and the loop
        // stops instead of promising the same place twice.
        ++woken;
        turn.complete();
    }
}

void MeshLinkWaiting::close()
{
    // Set before any turn completes, so a woken waiter can tell a closed queue from a free place.
    closed = true;
    for (std::deque<Completer<void>> &queue : waiters) {
        // The waiters are moved out before they are completed, so a waiter queued during the loop
        // does not alter the container being walked.
        std::deque<Completer<void>> waking = std::move(queue);
        queue.clear();
        for (Completer<void> &turn : waking) {
            turn.complete();
        }
    }
}

// What a write whose timeout passed first still owes: its outcome to the floods, its place on the
// link, and the link's stall while its writer holds it.
struct MeshLinkLapse {
    QPointer<MeshRouter> router;
    QString link;
    MeshLinkWriter writer;
    MeshLinkWriteKey key;
    // Tells this write apart from a later one stored under an equal key when the entry is cleared.
    std::uint64_t serial = 0;
    // Shares its outcome with the task's own copy. After a lapse, _lapseLinkWrite settles it and
    // the task leaves it alone.
    Completer<void> done;
    // Held here because the link's entry may be gone or replaced by the time the place is given
    // back.
    std::shared_ptr<MeshLinkWaiting> waiting;
    // The writer's task ended.
    bool writerDone = false;
    // Counted in the link's stalled writes until the writer's task ends.
    bool stalled = false;
};

// Carries one write to its outcome. If the writer ends in time, this task settles `done` and gives
// the place back; if the timeout passes first, _lapseLinkWrite does both and the task merely
// records that the writer has ended. Exactly one of the two reports.
QCoro::Task<> MeshRouter::_performLinkWrite(LinkEntry link, MeshLinkWriteKey key, std::uint64_t serial,
                                            QByteArray bytes, MeshCurrent current,
                                            TransmissionPriority priority, Completer<void> done,
                                            std::shared_ptr<MeshLinkWaiting> waiting)
{
    QPointer<MeshRouter> self(this);
    std::exception_ptr error;
    std::shared_ptr<MeshLinkLapse> lapse;
    const bool invoked = !current || current();
    if (!invoked) {
        error = std::make_exception_ptr(MeshDirectRouteUnavailable());
    } else {
        try {
            // Without a guarded writer the write takes the ordinary path, and `current` is then
            // asked only before the start and after the end.
            const MeshCurrent guard = state_._guardedWriters.contains(link.id) ? current : MeshCurrent();
            // Made only once the timeout passes, while the writer still holds the write.
            const auto lapsed = [&] {
                // Runs from the timer while the task is suspended. A non-null `lapse` is how the
                // task learns on resuming that the outcome is no longer its own to report.
                lapse = std::make_shared<MeshLinkLapse>(
                    MeshLinkLapse{self, link.id, link.writer, key, serial, done, waiting});
                MicrotaskQueue::post([lapse] { _lapseLinkWrite(lapse); });
            };
            // Keeps the writer's function object alive until its task ends. A lambda coroutine
            // reads its captures from that object, and removeLink may drop the registered
            // reference while the write is suspended.
            std::shared_ptr<const void> writer;
            QCoro::Task<> writing = _startLinkWrite(link.id, link.writer, std::move(bytes), priority, guard, writer);
            std::unique_ptr<Timer> timer =
                deps_.time->singleShot(linkTimeout(link.id), [lapsed = &lapsed] { (*lapsed)(); });
            co_await std::move(writing);
            // Stopped as soon as the writer ends, so the deferred steps below cannot count towards
            // the timeout.
            timer.reset();
            if (guard) {
                _checkGuardedWrite(self, link.id, link.writer, guard);
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (lapse) {
        // If the deferred _lapseLinkWrite has not run yet, this flag keeps it from counting a
        // stall and dropping the link; the write still fails with the timeout.
        lapse->writerDone = true;
        if (lapse->stalled) {
            // Released only if _lapseLinkWrite counted this write, which keeps the two in balance.
            MicrotaskQueue::post([lapse] {
                if (lapse->router) {
                    lapse->router->_releaseStalled(lapse->link);
                }
            });
        }
        co_return;
    }
    if (invoked) {
        // Its outcome reaches the floods two deferred steps after the writer's, even when the
        // writer ended at once, and the route is asked again then.
        co_await afterCurrentStep();
        co_await afterCurrentStep();
        // The route may have changed while the writer ran or during the deferred steps, so a write
        // that succeeded on an outdated route is still reported as failed.
        if (!error && current && !current()) {
            error = std::make_exception_ptr(MeshDirectRouteUnavailable());
        }
    }
    if (error) {
        done.fail(error);
    } else {
        done.complete();
    }
    // The floods waiting on the write resume before its place is handed on.
    co_await afterCurrentStep();
    _endLinkWrite(self, key, serial, *waiting);
}

void MeshRouter::_lapseLinkWrite(const std::shared_ptr<MeshLinkLapse> &lapse)
{
    if (MeshRouter *router = lapse->router; router && !lapse->writerDone) {
        // Counted before the link is dropped, because the callback in dropUnresponsive may add the
        // same id again and the held write has to be on record by then.
        ++router->state_._stalledWrites[lapse->link];
        lapse->stalled = true;
        router->dropUnresponsive(lapse->link, lapse->writer);
    }
    lapse->done.fail(TimeoutError(QStringLiteral("Mesh link dispatch timed out")));
    // Deferred so that those waiting on `done` see the failure before the place passes to another
    // write.
    MicrotaskQueue::post([lapse] { _endLinkWrite(lapse->router, lapse->key, lapse->serial, *lapse->waiting); });
}

void MeshRouter::_endLinkWrite(const QPointer<MeshRouter> &router, const MeshLinkWriteKey &key,
                               std::uint64_t serial, MeshLinkWaiting &waiting)
{
    if (router) {
        const auto entry = router->state_._linkWrites.find(key);
        // The serial must match, so a late ending does not erase the entry of a newer write with
        // an equal key.
        if (entry != router->state_._linkWrites.end() && entry->second.serial == serial) {
            router->state_._linkWrites.erase(entry);
        }
    }
    // Runs even when the router is gone, since the count lives in the shared waiting object. It
    // undoes the increment in _writeLink and must come before wake, which reads it.
    --waiting.inFlight;
    waiting.wake();
}

// A plain function, not a coroutine: its checks throw straight into the caller, and the references
// it takes are not needed once it returns the writer's task. `keep` receives the function object
// that must outlive that task.
QCoro::Task<> MeshRouter::_startLinkWrite(const QString &linkId, const MeshLinkWriter &expected, QByteArray bytes,
                                          TransmissionPriority priority, const MeshCurrent &current,
                                          std::shared_ptr<const void> &keep)
{
    const auto registered = state_._writers.find(linkId);
    // Comparing pointers refuses a write prepared for an earlier registration of the same id.
    if (registered == state_._writers.end() || registered->second != expected) {
        raise<StateError>("Mesh link generation retired");
    }
    if (_linkStalled(linkId)) {
        raise<StateError>("Mesh link stalled");
    }
    if (!current) {
        // Without a route check the prioritized writer is preferred; the plain one takes over when
        // there is none and is not told the priority.
        const auto prioritized = state_._prioritizedWriters.find(linkId);
        if (prioritized != state_._prioritizedWriters.end()) {
            const std::shared_ptr<const MeshPrioritizedWrite> write = prioritized->second;
            keep = write;
            return (*write)(std::move(bytes), priority);
        }
        keep = expected;
        return (*expected)(std::move(bytes));
    }
    const auto guarded = state_._guardedWriters.find(linkId);
    // A route check has to reach the writer itself, so there is no fallback to an unguarded one.
    if (guarded == state_._guardedWriters.end() || !current()) {
        throw MeshDirectRouteUnavailable();
    }
    const std::shared_ptr<const MeshGuardedWrite> write = guarded->second;
    keep = write;
    return (*write)(std::move(bytes), priority, current);
}

void MeshRouter::_checkGuardedWrite(const QPointer<MeshRouter> &router, const QString &linkId,
                                    const MeshLinkWriter &expected, const MeshCurrent &current)
{
    // Static and handed a QPointer, because the router may have been destroyed while the writer
    // was suspended.
    if (!router) {
        throw MeshDirectRouteUnavailable();
    }
    const auto after = router->state_._writers.find(linkId);
    if (after == router->state_._writers.end() || after->second != expected || !current()) {
        throw MeshDirectRouteUnavailable();
    }
}

QCoro::Task<> MeshRouter::_invokeLink(QString linkId, MeshLinkWriter expected, QByteArray bytes,
                                      TransmissionPriority priority, MeshCurrent current)
{
    QPointer<MeshRouter> self(this);
    // Lives in this coroutine's frame and so holds the writer's function object until the wait
    // below is over. Greetings and public writes come through here directly and take no place
    // among the counted link writes.
    std::shared_ptr<const void> writer;
    co_await _startLinkWrite(linkId, expected, std::move(bytes), priority, current, writer);
    if (current) {
        _checkGuardedWrite(self, linkId, expected, current);
    }
}

} // namespace wendl

// The own links: opening, connecting, attaching to the router, their frames, closing and the
// back-off.

#include "transport/ble/ble_mesh_transport_p.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/random.h"
#include "mesh/mesh_wire.h"
#include "transport/ble/ble_log.h"

#include <QtEndian>

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::Future;
using wendl::Json;
using wendl::Micros;
using wendl::StateError;
using wendl::Timestamp;

namespace {

// A first packet must start with exactly this byte to open a link lazily. The later hello test in
// _receive masks the top bit instead, so it also accepts the same value without it.
constexpr std::uint8_t helloFragmentMarker = 0x81;
// Both size bounds are inclusive. The lower one also guarantees that the four id bytes read at
// offset 1 are present.
constexpr int minLazyPacket = 12;
constexpr int maxLazyPacket = 512;
// One below the largest 32-bit value, so randomLinkId yields neither zero nor 4294967295.
constexpr std::uint32_t maxLinkId = 4294967294u;

// Drops the fraction: a span of 1999 microseconds counts as 1 millisecond.
std::int64_t wholeMillis(Micros span)
{
    return span.count() / 1000;
}

// Draws again until the value is in range. Zero must not come out, since a link id of zero means
// that the link has no id yet.
std::uint32_t randomLinkId()
{
    std::uint32_t value = 0;
    do {
        wendl::crypto::fillRandom(reinterpret_cast<std::uint8_t *>(&value), sizeof value);
    } while (value == 0 || value > maxLinkId);
    return value;
}

} // namespace

// Doubles the pause with each failure: attempts 1, 2 and 3 give 2, 4 and 8 seconds, as far as
// maxBackoff and maxBackoffAttempts allow.
void BleMeshTransport::State::_backoff(const QString &device)
{
    int attempts = 1;
    // An entry whose pause has run out still counts, so failures add up until _attach erases the
    // entry or it is evicted below.
    if (auto found = backoff.find(device); found != backoff.end()) {
        attempts = std::min(found->second.attempts + 1, maxBackoffAttempts);
    } else if (int(backoff.size()) >= maxRememberedDevices) {
        // Only a device without an entry can make the map grow, so only then does the first entry
        // give way.
        backoff.erase(backoff.begin());
    }
    // The limit on attempts also keeps the shift count bounded.
    const Micros pause = std::min<Micros>(std::chrono::seconds(1LL << attempts), maxBackoff);
    backoff[device] = Backoff{now().plusMicros(pause.count()), attempts};
}

// The pause ends exactly at notBefore: from that instant on the device may be tried again.
bool BleMeshTransport::State::backedOff(const QString &device) const
{
    auto found = backoff.find(device);
    return found != backoff.end() && now() < found->second.notBefore;
}

// Takes the link out of this state and the router without waiting and without touching the radio
// connection; callers that still need a disconnect ask the backend themselves. A second call for
// the same link does nothing.
void BleMeshTransport::State::_remove(const LinkPtr &link)
{
    if (link->removed) {
        return;
    }
    const QString key = link->key();
    if (auto lease = signalLeases.find(key); lease != signalLeases.end()) {
        // The local copy keeps the lease alive while close() runs, even if the map entry goes
        // meanwhile.
        std::shared_ptr<BleFindingSignalLease> open = lease->second;
        open->close();
    }
    // Set before the queue closes, so that code run by the closing already sees a removed link and
    // leaves it alone.
    link->removed = true;
    link->queue->close();
    // A newer link may hold the same key by now, and it must stay.
    if (linkAt(key) == link) {
        links.erase(key);
    }
    // A device's peer is remembered only while some remaining link carries that peer. The match is
    // by peer, not device: if devices A and B both map to X, removing A's link keeps both entries
    // as long as B's link has X as its peerId.
    QSet<QString> carried;
    for (const auto &entry : links) {
        if (entry.second->peerId) {
            carried.insert(*entry.second->peerId);
        }
    }
    for (const QString &device : keysOf(peerIds)) {
        if (!carried.contains(peerIds.at(device))) {
            peerIds.erase(device);
        }
    }
    // _close may have detached the link already; the flag keeps the router from being told twice.
    if (link->attached) {
        link->attached = false;
        router.removeLink(link->meshLink());
    }
    nextScanAt.reset();
    _changed();
}

// Detaches from the router first, so no new frames are routed here, then sends the notice, removes
// the link and disconnects. The notice has to precede _remove, which closes the queue it travels
// through.
QCoro::Task<> BleMeshTransport::State::_close(LinkPtr link, bool notify)
{
    // Holds the state alive across the suspensions below, where the last outside owner might let
    // go.
    std::shared_ptr<State> keep = shared_from_this();
    if (link->removed || link->closing) {
        co_return;
    }
    // From here live() is false, so incoming data is ignored and a second _close returns at once.
    // The link stays in the map until _remove, which keeps _open from creating another under the
    // same key.
    link->closing = true;
    if (link->attached) {
        link->attached = false;
        router.removeLink(link->meshLink());
    }
    // A link still without an id sends no notice. The wait is limited by closeNoticeWait, so a
    // stuck queue cannot hold up the close.
    if (notify && link->linkId != 0) {
        try {
            BleSendOptions options;
            options.kind = BleFrameKind::closeNotice;
            Future<void> sent = wendl::withTimeout(link->queue->send(QByteArray(1, '\0'), std::move(options)),
                                                   closeNoticeWait, time);
            co_await sent;
        } catch (const std::exception &error) {
            // The link goes regardless.
            qCDebug(lcBle) << "BLE close notice not sent:" << error.what();
        }
    }
    // If the backend reports the disconnect later, _disconnected finds no link under the key, but
    // it still starts a back-off for a central role.
    _remove(link);
    Future<void> disconnected = backend->disconnect(link->device, link->role);
    co_await disconnected.settled();
    if (disconnected.hasError()) {
        report(disconnected.error());
    }
}

// Called from the send queue's timeout callback, so it cannot wait: the disconnect runs on in the
// background. Its entry in pendingCleanups makes _open and _connect turn the key away until it has
// settled.
void BleMeshTransport::State::_writeTimedOut(const std::weak_ptr<Link> &weak)
{
    LinkPtr link = weak.lock();
    // The timeout may concern a link that has been removed or replaced under its key; the current
    // link must not suffer for it.
    if (disposed || !link || link->removed || linkAt(link->key()) != link) {
        return;
    }
    const QString key = link->key();
    _remove(link);
    if (link->role == BleRole::central) {
        _backoff(link->device);
    }
    Future<void> cleanup = backend->disconnect(link->device, link->role);
    pendingCleanups.insert_or_assign(key, cleanup);
    // A weak reference, so a disconnect that hangs does not keep the state alive.
    std::weak_ptr<State> self = weak_from_this();
    cleanup.whenSettled([self, key](const Future<void> &cleanup) {
        auto state = self.lock();
        if (!state) {
            return;
        }
        if (cleanup.hasError()) {
            state->report(cleanup.error());
        }
        auto found = state->pendingCleanups.find(key);
        // A later cleanup may have taken this key. If that one is still running, its entry stays
        // and goes on blocking the key.
        if (found != state->pendingCleanups.end() && found->second.isReady()) {
            state->pendingCleanups.erase(found);
        }
        state->nextScanAt.reset();
    });
}

// Only builds the link; _open registers it and starts the hello. The link owns the queue and the
// queue owns these callbacks, so they hold weak pointers: a strong one to the link would form a
// cycle and never free it.
LinkPtr BleMeshTransport::State::createLink(const QString &device, BleRole role)
{
    auto link = std::make_shared<Link>();
    link->device = device;
    link->role = role;
    link->createdAt = now();
    link->localId = router.localId();
    // The central side chooses the id. The peripheral side starts at zero, and _receive expects no
    // particular id while it is zero.
    link->linkId = role == BleRole::central ? randomLinkId() : 0;
    link->reassembler = std::make_unique<BleReassembler>(now);
    std::weak_ptr<State> self = weak_from_this();
    std::weak_ptr<Link> weak = link;
    link->queue = std::make_unique<BleSendQueue>(
        [weak] {
            // Read at each call instead of being captured, because a peripheral link has no id yet
            // when the queue is built.
            auto held = weak.lock();
            return held ? held->linkId : 0u;
        },
        now,
        [self] {
            if (auto state = self.lock()) {
                state->_writePriorityChanged();
            }
        },
        [self, weak] {
            if (auto state = self.lock()) {
                state->_writeTimedOut(weak);
            }
        },
        [self, device, role]() -> QCoro::Task<int> {
            auto state = self.lock();
            if (!state) {
                wendl::raise<StateError>("BLE link closed");
            }
            co_return co_await state->backend->maximumPacketLength(device, role);
        },
        [self, device, role](QByteArray fragment) -> QCoro::Task<> {
            auto state = self.lock();
            if (!state) {
                wendl::raise<StateError>("BLE link closed");
            }
            // Taken now because the fragment is moved away in the next step. A send that throws is
            // not recorded.
            const qsizetype size = fragment.size();
            co_await state->backend->send(device, role, std::move(fragment));
            state->_recordPacket(true, size);
        },
        time);
    return link;
}

// Reached from the backend's ready event and from _receive when a hello comes first. It returns
// quietly if the key has a link or a disconnect still pending.
QCoro::Task<> BleMeshTransport::State::_open(QString device, BleRole role)
{
    std::shared_ptr<State> keep = shared_from_this();
    const QString key = keyOf(role, device);
    if (!started || disposed || links.contains(key) || pendingCleanups.contains(key)) {
        co_return;
    }
    // Own and Bitchat links share one limit. The new connection is refused even when Bitchat links
    // can be closed: that closing is only started here, and makes room for a later attempt.
    if (int(links.size() + bitchatLinks.size()) >= maxLinks) {
        const auto chosen = _bitchatPreemptionsFor(std::nullopt, std::nullopt, int(links.size()));
        if (!chosen.empty()) {
            spawn(_closeBitchatLinks(chosen), QStringLiteral("Bitchat preemption"));
        }
        Future<void> refused = backend->disconnect(device, role);
        co_await refused.settled();
        co_return;
    }
    LinkPtr link = createLink(device, role);
    // Registered before the first suspension, so packets arriving during the hello find the link
    // and a second _open for the key returns early.
    links[key] = link;
    _changed();
    if (role == BleRole::central) {
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block.
        std::exception_ptr failure;
        try {
            co_await _hello(link);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await _close(link);
            report(failure);
        }
    }
}

void BleMeshTransport::State::_disconnected(const BleEvent &event)
{
    if (LinkPtr link = linkAt(event.key())) {
        _remove(link);
    }
    // The back-off applies even when no link was found, for example because it had already been
    // removed.
    if (event.role == BleRole::central) {
        _backoff(event.device);
    }
}

// Decides whether a discovered device gets a connection from this side. Success creates no link
// here; that happens in _open, when the backend reports the device ready.
QCoro::Task<> BleMeshTransport::State::_connect(QString device)
{
    std::shared_ptr<State> keep = shared_from_this();
    if (!started || disposed) {
        co_return;
    }
    // Lets a peer be recognised when it is already reached through another device.
    const std::optional<QString> known = knownPeer(device);
    bool replacement = false;
    bool connected = false;
    for (const LinkPtr &link : valuesOf(links)) {
        if (!link->live()) {
            continue;
        }
        if (link->device != device && !(known && leadsTo(*link, *known))) {
            continue;
        }
        // Only a verified peer counts for a finding role preference.
        const bool replaceable = link->role == BleRole::peripheral && verified(*link) && link->peerPeripheral
                                 && _findingCentral(*link->peerId) == true;
        (replaceable ? replacement : connected) = true;
    }
    // One link that is not replaceable is enough to stop. A replaceable one is left open beside
    // the new connection, and _resolveDuplicates picks between them once both are attached.
    if (connected) {
        co_return;
    }
    const QString centralKey = keyOf(BleRole::central, device);
    const auto blocked = [&] {
        return links.contains(centralKey) || backedOff(device) || pendingCleanups.contains(centralKey)
               || connecting.contains(device);
    };
    if (!bitchatLinks.empty()) {
        if (blocked()) {
            co_return;
        }
        // Connections still being attempted count as links, or several discoveries in a row could
        // together exceed the limits.
        const int attempts = int(connecting.size());
        const auto chosen = _bitchatPreemptionsFor(
            device, replacement ? std::nullopt : std::optional<int>(attachedCount() + attempts),
            int(links.size()) + attempts);
        if (!chosen.empty()) {
            const std::optional<std::exception_ptr> failure = co_await _preemptBitchatLinks(chosen);
            if (failure) {
                _backoff(device);
                report(*failure);
                co_return;
            }
            // Anything may have changed during the wait, so all checks run again from the start.
            co_await _connect(device);
            co_return;
        }
    }
    const int attempts = int(connecting.size());
    const int bitchat = int(bitchatLinks.size());
    // Leaves room for one more link: with 2 attached, 1 attempt and 1 Bitchat link the sum is 4,
    // which passes only if maxAttachedLinks is at least 5. A replacement skips this test, as it is
    // meant to take over from an existing link, but not the overall limit below.
    if (!replacement && attachedCount() + attempts + bitchat > maxAttachedLinks - 1) {
        co_return;
    }
    if (int(links.size()) + attempts + bitchat >= maxLinks || blocked()) {
        co_return;
    }
    // Marked before the backend is asked, so another discovery of the device is turned away by
    // blocked().
    connecting.insert(device);
    std::weak_ptr<State> self = weak_from_this();
    Future<void> attempt = wendl::share(backend->connect(device));
    // Tied to the attempt itself and not to the timeout below: after a timeout the device stays in
    // the set, and counts as an attempt, until the backend's own connect settles.
    attempt.onSettled([self, device] {
        if (auto state = self.lock()) {
            state->connecting.remove(device);
        }
    });
    Future<void> limited = wendl::withTimeout(attempt, connectTimeout, time, QStringLiteral("BLE connect timed out"));
    co_await limited.settled();
    if (limited.hasError() && !disposed) {
        _backoff(device);
        report(limited.error());
    }
}

std::optional<QString> BleMeshTransport::State::knownPeer(const QString &device) const
{
    auto found = peerIds.find(device);
    return found == peerIds.end() ? std::nullopt : std::optional<QString>(found->second);
}

// Queues one encoded frame and waits until the queue has dealt with it. Time spent waiting there
// is deducted from the frame's remainingMs, so that the next node does not grant it a fresh
// lifetime.
QCoro::Task<> BleMeshTransport::State::_writeMesh(std::weak_ptr<Link> weak, QByteArray bytes,
                                                 std::optional<wendl::TransmissionPriority> priority,
                                                 wendl::MeshCurrent current)
{
    std::shared_ptr<State> keep = shared_from_this();
    LinkPtr link = weak.lock();
    if (!link || link->removed) {
        wendl::raise<StateError>("BLE link closed");
    }
    const Json envelope = wendl::MeshWire::decode(bytes);
    const Json body = wendl::json::parse(wendl::json::toQString(envelope.at("body")));
    BleSendOptions options;
    options.id = wendl::json::textField(body, "id");
    options.bulk = wendl::json::isTrue(body, "bulk");
    // Plain writes come without a priority, and the router then derives it from the envelope.
    options.priority = priority ? *priority : router.framePriority(envelope);
    options.current = std::move(current);
    const Timestamp noted = now();
    const std::optional<std::int64_t> remaining = wendl::json::intField(envelope, "remainingMs");
    wendl::ProtocolNow clock = now;
    const auto elapsed = [clock, noted] { return wholeMillis(Micros(clock().micros() - noted.micros())); };
    // A frame without remainingMs does not expire here; otherwise it stops being valid once the
    // elapsed time reaches the limit.
    options.valid = [remaining, elapsed] { return !remaining || elapsed() < *remaining; };
    options.prepare = [remaining, elapsed, envelope, bytes]() -> std::optional<QByteArray> {
        if (!remaining) {
            return bytes;
        }
        // With remainingMs 5000 and 1200.7 ms in the queue, 1200 whole milliseconds are deducted
        // and the frame leaves with 3800. At 5000 ms nothing is left and no bytes are returned.
        const std::int64_t left = *remaining - elapsed();
        if (left < 1) {
            return std::nullopt;
        }
        // Works on a copy, so a repeated call starts from the original lifetime and does not
        // deduct the same time twice.
        Json lowered = envelope;
        lowered["remainingMs"] = left;
        return wendl::MeshWire::encode(lowered);
    };
    Future<void> sent = link->queue->send(bytes, std::move(options));
    co_await sent;
}

QCoro::Task<> BleMeshTransport::State::_attach(LinkPtr link)
{
    // Set before the router learns of the link, because _receive drops mesh frames on a link that
    // is not attached and the router may exchange frames while addLink is still running.
    link->attached = true;
    // A link that got this far clears the failures counted for its device.
    backoff.erase(link->device);
    _changed();
    // The router keeps the writers built from these, and they must not prolong the life of the
    // state or the link. A write after either is gone fails with a StateError.
    std::weak_ptr<State> self = weak_from_this();
    std::weak_ptr<Link> weak = link;
    const auto write = [self, weak](QByteArray bytes, std::optional<wendl::TransmissionPriority> priority,
                                    wendl::MeshCurrent current) -> QCoro::Task<> {
        auto state = self.lock();
        if (!state) {
            wendl::raise<StateError>("BLE link closed");
        }
        co_await state->_writeMesh(weak, std::move(bytes), priority, std::move(current));
    };
    wendl::MeshLinkOptions options;
    options.bandwidth = wendl::LinkBandwidth::low;
    options.sendTimeout = routerSendTimeout;
    options.writeGuardedPrioritized = [write](QByteArray bytes, wendl::TransmissionPriority priority,
                                              wendl::MeshCurrent current) {
        return write(std::move(bytes), priority, std::move(current));
    };
    // No priority is passed, which makes _writeMesh ask the router for one.
    wendl::MeshLinkWrite plain = [write](QByteArray bytes) { return write(std::move(bytes), std::nullopt, {}); };
    wendl::MeshPrioritizedWrite prioritized = [write](QByteArray bytes, wendl::TransmissionPriority priority) {
        return write(std::move(bytes), priority, {});
    };
    QCoro::Task<> added = router.addLink(link->meshLink(), std::move(plain), wendl::MeshLinkMedium::bluetooth,
                                         std::move(prioritized), std::move(options));
    co_await std::move(added);
}

QCoro::Task<> BleMeshTransport::State::_receive(BleEvent event)
{
    std::shared_ptr<State> keep = shared_from_this();
    if (!event.value) {
        co_return;
    }
    const QByteArray bytes = *event.value;
    // Counts every packet that carries a value, including those dropped below.
    _recordPacket(false, bytes.size());
    LinkPtr link = linkAt(event.key());
    // Data can arrive before the ready event. A peripheral link is then opened on the spot, but
    // only for a packet of plausible size with the hello marker and a nonzero big-endian id, from
    // a device that holds a subscription.
    if (!link && event.role == BleRole::peripheral && bytes.size() >= minLazyPacket && bytes.size() <= maxLazyPacket
        && std::uint8_t(bytes[0]) == helloFragmentMarker && qFromBigEndian<std::uint32_t>(bytes.constData() + 1) != 0
        && backend->hasPeripheralSubscription(event.device)) {
        co_await _open(event.device, BleRole::peripheral);
        // Looked up again because _open may have refused the device.
        link = linkAt(event.key());
    }
    if (!link || !link->live()) {
        co_return;
    }
    std::optional<std::uint32_t> expected;
    const bool helloFragment = !bytes.isEmpty() && (std::uint8_t(bytes[0]) & 0x7f) == std::uint8_t(BleFrameKind::hello);
    // On a peripheral link a hello fragment may carry any id, which lets the central start over
    // with a new one. Other packets are held to the link's id once it has one.
    if (!(link->role == BleRole::peripheral && helloFragment) && link->linkId != 0) {
        expected = link->linkId;
    }
    std::optional<BleFrame> frame = link->reassembler->receive(bytes, expected);
    if (!frame) {
        co_return;
    }
    // Reached only when a frame has come out of the reassembler, so stray fragments do not keep an
    // idle link open.
    link->lastActivityAt = now();
    switch (frame->kind) {
    case BleFrameKind::closeNotice:
        // The other side is already leaving, so no notice goes back.
        co_await _close(link, false);
        break;
    case BleFrameKind::hello:
        co_await _receiveHello(link, std::move(*frame));
        break;
    case BleFrameKind::mesh: {
        if (!link->attached) {
            break;
        }
        Json envelope = wendl::MeshWire::decode(frame->bytes);
        const std::optional<std::int64_t> remaining = wendl::json::intField(envelope, "remainingMs");
        const std::int64_t age = wholeMillis(frame->age);
        // The time a frame took to arrive comes off its lifetime: remainingMs 3000 and an age of
        // 450.9 ms give 2550, while an age of 3000 ms drops it. A frame without remainingMs is
        // dropped too, although _writeMesh would send one.
        if (!remaining || age >= *remaining) {
            break;
        }
        envelope["remainingMs"] = *remaining - age;
        QCoro::Task<> received = router._receive(link->meshLink(), wendl::MeshWire::encode(envelope));
        co_await std::move(received);
        break;
    }
    }
}

// Handles the backend's events for the own protocol; others are ignored.
QCoro::Task<> BleMeshTransport::State::_event(BleEvent event)
{
    std::shared_ptr<State> keep = shared_from_this();
    if (disposed || event.protocol != BleProtocol::wendl) {
        co_return;
    }
    // While stopped, new connections are refused, but disconnects are still processed so that no
    // stale link remains.
    if (!started) {
        if (event.type == BleEventType::ready) {
            Future<void> refused = backend->disconnect(event.device, event.role);
            co_await refused.settled();
        } else if (event.type == BleEventType::disconnected) {
            _disconnected(event);
        }
        co_return;
    }
    switch (event.type) {
    case BleEventType::discovered: {
        bool readings = false;
        for (const auto &lease : valuesOf(signalLeases)) {
            // _observe stands first in the expression so that every lease sees the event; the
            // other way round, the first true result would skip the rest.
            readings = lease->_observe(event) || readings;
        }
        if (readings) {
            _changed();
        }
        co_await _connect(event.device);
        break;
    }
    case BleEventType::ready:
        co_await _open(event.device, event.role);
        break;
    case BleEventType::disconnected:
        _disconnected(event);
        break;
    case BleEventType::data:
        // A packet that cannot be decoded is reported here and does not fail the event handling.
        try {
            co_await _receive(event);
        } catch (...) {
            report(std::current_exception());
        }
        break;
    case BleEventType::availability:
        availabilityRetryAt.reset();
        if (event.availability != BleAvailability::ready) {
            _retireBitchatRadio();
            // The links are only removed, with no notice or disconnect, since the radio is not
            // available. The loop runs over a snapshot because _remove erases from the map.
            for (const LinkPtr &link : valuesOf(links)) {
                _remove(link);
            }
            peripheralStarted = false;
            scanning = false;
            nextScanAt.reset();
        }
        co_await maintain();
        break;
    }
}

QCoro::Task<> BleMeshTransport::State::_resolveDuplicates()
{
    // Peers first, then devices. Each round takes a new snapshot, so links closed in the first
    // round are no longer live in the second.
    for (const bool byDevice : {false, true}) {
        wendl::OrderedMap<QString, std::vector<LinkPtr>> groups;
        for (const LinkPtr &link : valuesOf(links)) {
            // Grouping by peer requires a verified peer, as a merely claimed one could otherwise
            // displace a genuine link. Grouping by device needs only that some peerId is set.
            if (!link->live() || !link->attached || !link->peerId || (!byDevice && !verified(*link))) {
                continue;
            }
            groups[byDevice ? link->device : *link->peerId].push_back(link);
        }
        for (const auto &entry : groups) {
            co_await _keepOne(entry.second);
        }
    }
}

QCoro::Task<> BleMeshTransport::State::_keepOne(std::vector<LinkPtr> group)
{
    if (group.size() < 2) {
        co_return;
    }
    // Worked out from the first link and applied to the whole group.
    const QString preferred = _preferredCentral(*group.front());
    auto kept = std::find_if(group.begin(), group.end(),
                             [&](const LinkPtr &link) { return centralOf(*link) == preferred; });
    // If no link has the preferred central, the first in the group stays, so a group is never
    // closed entirely.
    const LinkPtr keep = kept == group.end() ? group.front() : *kept;
    for (const LinkPtr &link : group) {
        if (link != keep) {
            co_await _close(link);
        }
    }
}

// The given time serves for the whole pass, even though closing links suspends it.
QCoro::Task<> BleMeshTransport::State::_maintainLinks(Timestamp time)
{
    for (const LinkPtr &link : valuesOf(links)) {
        // An earlier close in this loop may have waited, and links further on in the snapshot may
        // have gone meanwhile.
        if (!link->live()) {
            continue;
        }
        link->reassembler->expire();
        if (link->attached) {
            // A link that has not yet delivered a frame is measured from its creation.
            const Timestamp since = link->lastActivityAt.value_or(link->createdAt);
            if (Micros(time.micros() - since.micros()) >= idleLifetime) {
                co_await _close(link, false);
            }
            continue;
        }
        // A link that never completes its hello would otherwise hold a place under maxLinks
        // indefinitely.
        if (Micros(time.micros() - link->createdAt.micros()) >= unattachedLifetime) {
            co_await _close(link);
            continue;
        }
        const Timestamp lastHello = link->lastHelloAt.value_or(link->createdAt);
        // Only the central repeats the hello, and only until the peer's id is known.
        if (link->role == BleRole::central && !link->peerId
            && Micros(time.micros() - lastHello.micros()) >= helloInterval) {
            // Runs on its own, so that a slow hello does not hold up the other links.
            spawn(_hello(link), QStringLiteral("BLE hello"));
        }
    }
    // Comes last, so expired links are already gone and cannot be chosen as the one to keep.
    co_await _resolveDuplicates();
}

} // namespace wendloper

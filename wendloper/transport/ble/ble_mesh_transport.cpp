#include "transport/ble/ble_mesh_transport.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "crypto/random.h"
#include "mesh/mesh_wire.h"
#include "transport/ble/ble_log.h"
#include "transport/ble/ordered_snapshots.h"
#include "transport/ble/ble_mesh_router.h"
#include "transport/ble/ble_reassembler.h"
#include "transport/ble/ble_send_queue.h"
#include "transport/ble/universal_ble_backend.h"
#include "transport/wire/endpoint_id.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include <algorithm>

namespace wendloper {

using wendl::Future;
using wendl::Json;
using wendl::Micros;
using wendl::StateError;
using wendl::Timestamp;

namespace {

constexpr std::uint8_t helloFragmentMarker = 0x81;
constexpr int minLazyPacket = 12;
constexpr int maxLazyPacket = 512;
constexpr std::uint32_t maxLinkId = 4294967294u;

QString keyOf(BleRole role, const QString &device)
{
    return (role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device;
}

QString meshLinkOf(BleRole role, const QString &device)
{
    return EndpointId(role == BleRole::central ? EndpointKind::bleCentral : EndpointKind::blePeripheral, device).text();
}

bool holds(const std::function<bool()> &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

std::int64_t wholeMillis(Micros span)
{
    return span.count() / 1000;
}

std::uint32_t randomLinkId()
{
    std::uint32_t value = 0;
    do {
        wendl::crypto::fillRandom(reinterpret_cast<std::uint8_t *>(&value), sizeof value);
    } while (value == 0 || value > maxLinkId);
    return value;
}

bool isPeerId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(id).hasMatch();
}

struct Link {
    QString device;
    BleRole role = BleRole::central;
    Timestamp createdAt;
    QString localId;
    std::unique_ptr<BleReassembler> reassembler;
    std::unique_ptr<BleSendQueue> queue;
    std::uint32_t linkId = 0;
    std::optional<QString> peerId;
    bool peerPeripheral = false;
    bool attached = false;
    bool closing = false;
    bool removed = false;
    std::optional<Timestamp> lastHelloAt;
    std::optional<Timestamp> lastActivityAt;

    QString key() const { return keyOf(role, device); }
    QString meshLink() const { return meshLinkOf(role, device); }
    bool live() const { return !closing && !removed; }
};
using LinkPtr = std::shared_ptr<Link>;

struct Backoff {
    Timestamp notBefore;
    int attempts = 0;
};

} // namespace

struct BleMeshTransport::State : BleRadioState, BleBitchatHost, std::enable_shared_from_this<BleMeshTransport::State> {
    State(std::unique_ptr<UniversalBleBackend> radio, ErrorCallback errors, PacketCallback packets,
          BleMeshRouter &mesh, wendl::FindingSignalFilterFactory signalFilters, BleMeshTransport *transport)
        : backend(std::move(radio)), router(mesh), now([&mesh] { return mesh.now(); }), time(mesh.time()),
          onError(std::move(errors)), onPacket(std::move(packets)), filters(std::move(signalFilters)),
          owner(transport)
    {
    }

    std::unique_ptr<UniversalBleBackend> backend;
    BleMeshRouter &router;
    wendl::ProtocolNow now;
    wendl::TimeSource &time;
    ErrorCallback onError;
    PacketCallback onPacket;
    wendl::FindingSignalFilterFactory filters;
    QPointer<BleMeshTransport> owner;

    wendl::OrderedMap<QString, LinkPtr> links;
    wendl::OrderedMap<int, std::function<void()>> writePriorityListeners;
    int nextListenerId = 0;
    wendl::OrderedMap<QString, std::weak_ptr<BitchatSendQueue>> bitchatWriters;
    const QString sharedPeripheralWriterKey = QStringLiteral("p:*");
    wendl::OrderedMap<QString, std::shared_ptr<BleBitchatLink>> bitchatLinks;
    int bitchatPreemptions = 0;
    wendl::OrderedMap<QString, std::shared_ptr<BleFindingSignalLease>> signalLeases;
    std::vector<std::shared_ptr<BleFindingScanLease>> scanLeases;
    std::vector<std::shared_ptr<BleFindingRoleLease>> roleLeases;
    QSet<QString> connecting;
    wendl::OrderedMap<QString, Future<void>> pendingCleanups;
    wendl::OrderedMap<QString, Backoff> backoff;
    wendl::OrderedMap<QString, QString> peerIds;
    std::vector<Timestamp> scanStarts;
    std::optional<BleCapabilities> backendCapabilities;
    bool bitchatDiscovery = false;
    bool peripheralStarted = false;
    bool maintaining = false;
    bool forcedHighPerformance = false;
    bool scanDirty = false;
    bool refreshingFindingScans = false;
    int scanGeneration = 0;
    std::optional<PowerSchedule> powerSchedule;
    std::optional<wendl::Completer<void>> maintenanceDone;
    Timestamp scanWindowEnd;
    std::optional<Timestamp> nextScanAt;
    std::optional<Timestamp> availabilityRetryAt;
    QMetaObject::Connection eventSubscription;
    std::unique_ptr<wendl::Timer> timer;
    std::optional<Future<void>> disposal;

    // --- small helpers ---------------------------------------------------------------------

    void report(std::exception_ptr error) const
    {
        if (!error) {
            return;
        }
        qCDebug(lcBle) << "BLE transport error:" << wendl::exceptionMessage(error);
        if (onError) {
            onError(error);
        }
    }

    // Runs `task` without waiting; its failure goes to the error callback.
    void spawn(QCoro::Task<> task, QString what)
    {
        wendl::runDetached(reporting(shared_from_this(), std::move(task)), std::move(what));
    }
    static QCoro::Task<> reporting(std::shared_ptr<State> self, QCoro::Task<> task)
    {
        try {
            co_await std::move(task);
        } catch (...) {
            self->report(std::current_exception());
        }
    }

    void _changed()
    {
        if (!disposed && owner) {
            Q_EMIT owner->changed();
        }
    }

    void _recordPacket(bool outgoing, qsizetype bytes) const
    {
        if (!onPacket) {
            return;
        }
        try {
            onPacket(outgoing, int(bytes));
        } catch (const std::exception &error) {
            qCDebug(lcBle) << "Packet diagnostics failed:" << error.what();
        }
    }

    bool peripheralCapable() const { return backendCapabilities && backendCapabilities->peripheral; }

    int attachedCount() const
    {
        return int(std::count_if(links.begin(), links.end(), [](const auto &entry) { return entry.second->attached; }));
    }

    LinkPtr linkAt(const QString &key) const
    {
        auto found = links.find(key);
        return found == links.end() ? nullptr : found->second;
    }

    bool ownsOpening(const LinkPtr &link) const
    {
        return started && !disposed && link->live() && linkAt(link->key()) == link;
    }

    // The router has verified the link's peer on it: only then does the link lead to that peer.
    bool verified(const Link &link) const
    {
        return link.attached && link.peerId && router.directLinkIds(*link.peerId).contains(link.meshLink());
    }

    bool leadsTo(const Link &link, const QString &peer) const { return link.peerId == peer && verified(link); }

    PowerSchedule _schedule() const
    {
        PowerSchedule schedule = powerSchedule ? *powerSchedule : PowerSchedule::resolve(true, attachedCount() > 0);
        return forcedHighPerformance || findingScanActive ? schedule.asPoweredRelay() : schedule;
    }

    static bool sameScanMode(const PowerSchedule &a, const PowerSchedule &b)
    {
        return a.scanPower() == b.scanPower() && a.continuousScan() == b.continuousScan();
    }

    void _scanSettingsChanged()
    {
        scanDirty = true;
        ++scanGeneration;
        nextScanAt.reset();
        spawn(maintain(), QStringLiteral("BLE maintenance"));
    }

    // Runs `change`; when the effective scan mode moved, marks the settings for the next pass.
    template<typename F>
    void changeSchedule(F change)
    {
        const PowerSchedule before = _schedule();
        change();
        if (!sameScanMode(before, _schedule())) {
            _scanSettingsChanged();
        }
    }

    void _backoff(const QString &device)
    {
        int attempts = 1;
        if (auto found = backoff.find(device); found != backoff.end()) {
            attempts = std::min(found->second.attempts + 1, maxBackoffAttempts);
        } else if (int(backoff.size()) >= maxRememberedDevices) {
            backoff.erase(backoff.begin());
        }
        const Micros pause = std::min<Micros>(std::chrono::seconds(1LL << attempts), maxBackoff);
        backoff[device] = Backoff{now().plusMicros(pause.count()), attempts};
    }

    bool backedOff(const QString &device) const
    {
        auto found = backoff.find(device);
        return found != backoff.end() && now() < found->second.notBefore;
    }

    void rememberPeer(const QString &device, const QString &peer)
    {
        if (!peerIds.contains(device) && int(peerIds.size()) >= maxRememberedDevices) {
            peerIds.erase(peerIds.begin());
        }
        peerIds[device] = peer;
    }

    // --- finding -----------------------------------------------------------------------------

    // True: a role lease asks this node to be central towards `peer`; false: the peer; none:
    // no lease or both.
    std::optional<bool> _findingCentral(const QString &peer)
    {
        bool central = false;
        bool peripheral = false;
        for (const auto &lease : std::vector(roleLeases)) {
            if (lease->peer() == peer) {
                (lease->wantsCentral() ? central : peripheral) = true;
            }
        }
        if (central == peripheral) {
            return std::nullopt;
        }
        return central;
    }

    QString _preferredCentral(const Link &link)
    {
        const QString &peer = *link.peerId;
        if (!peripheralCapable()) {
            return link.localId;
        }
        if (!link.peerPeripheral) {
            return peer;
        }
        if (const std::optional<bool> central = _findingCentral(peer)) {
            return *central ? link.localId : peer;
        }
        return std::min(link.localId, peer);
    }

    static QString centralOf(const Link &link)
    {
        return link.role == BleRole::central ? link.localId : *link.peerId;
    }

    void refreshFindingScans()
    {
        if (refreshingFindingScans) {
            return;
        }
        refreshingFindingScans = true;
        for (const auto &lease : std::vector(roleLeases)) {
            lease->peer();
        }
        for (const auto &lease : std::vector(scanLeases)) {
            lease->current();
        }
        const bool active = !scanLeases.empty();
        if (active != findingScanActive) {
            changeSchedule([&] { findingScanActive = active; });
        }
        refreshingFindingScans = false;
    }

    Check liveCheck(Check live)
    {
        std::weak_ptr<State> weak = weak_from_this();
        return [weak, live = std::move(live)] {
            auto self = weak.lock();
            return self && self->started && !self->disposed && holds(live);
        };
    }

    template<typename Lease>
    static std::function<void()> releaser(std::weak_ptr<State> weak,
                                          std::vector<std::shared_ptr<Lease>> State::*set, const Lease *lease,
                                          bool refresh)
    {
        return [weak, set, lease, refresh] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto &leases = (*self).*set;
            leases.erase(std::remove_if(leases.begin(), leases.end(),
                                        [lease](const auto &held) { return held.get() == lease; }),
                         leases.end());
            if (refresh) {
                self->refreshFindingScans();
            }
        };
    }

    void closeFindingLeases()
    {
        for (const auto &lease : std::vector(scanLeases)) {
            lease->close();
        }
        for (const auto &lease : std::vector(roleLeases)) {
            lease->close();
        }
    }

    // --- Bitchat -----------------------------------------------------------------------------

    bool hasPendingWendlWrites() const override
    {
        return std::any_of(links.begin(), links.end(), [](const auto &entry) {
            return entry.second->queue && entry.second->queue->hasPending();
        });
    }

    int addWritePriorityListener(std::function<void()> listener) override
    {
        const int id = nextListenerId++;
        writePriorityListeners[id] = std::move(listener);
        return id;
    }

    void removeWritePriorityListener(int id) override { writePriorityListeners.erase(id); }

    void _writePriorityChanged()
    {
        for (const auto &listener : valuesOf(writePriorityListeners)) {
            listener();
        }
    }

    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role) override
    {
        const bool shared = role == BleRole::peripheral
                            && (!backendCapabilities || backendCapabilities->sharedPeripheralQueue);
        const QString key = shared ? sharedPeripheralWriterKey : keyOf(role, device);
        std::shared_ptr<BitchatSendQueue> queue;
        if (auto found = bitchatWriters.find(key); found != bitchatWriters.end()) {
            queue = found->second.lock();
        }
        if (!queue || queue->isClosed()) {
            std::weak_ptr<State> weak = weak_from_this();
            queue = std::make_shared<BitchatSendQueue>(weak, [weak, key](BitchatSendQueue &closed) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                auto found = self->bitchatWriters.find(key);
                if (found != self->bitchatWriters.end()
                    && (found->second.expired() || found->second.lock().get() == &closed)) {
                    self->bitchatWriters.erase(found);
                }
            });
            bitchatWriters[key] = queue;
        }
        return queue->open();
    }

    bool _ownsBitchatLink(const BleBitchatLink &link) const override
    {
        auto found = bitchatLinks.find(link.physicalKey());
        return started && !disposed && found != bitchatLinks.end() && found->second.get() == &link;
    }

    void _forgetBitchatLink(const BleBitchatLink &link) override
    {
        auto found = bitchatLinks.find(link.physicalKey());
        if (found != bitchatLinks.end() && found->second.get() == &link) {
            bitchatLinks.erase(found);
            _changed();
        }
    }

    std::vector<std::shared_ptr<BleBitchatLink>> _bitchatPreemptionsFor(std::optional<QString> device,
                                                                       std::optional<int> attached,
                                                                       std::optional<int> pending) const
    {
        std::vector<std::shared_ptr<BleBitchatLink>> chosen;
        for (const auto &entry : bitchatLinks) {
            if (device && entry.second->device() == *device) {
                chosen.push_back(entry.second);
            }
        }
        const auto full = [&] {
            const int remaining = int(bitchatLinks.size() - chosen.size());
            return (attached && remaining + *attached >= maxAttachedLinks)
                   || (pending && remaining + *pending >= maxLinks);
        };
        for (const auto &entry : bitchatLinks) {
            if (!full()) {
                break;
            }
            if (std::find(chosen.begin(), chosen.end(), entry.second) == chosen.end()) {
                chosen.push_back(entry.second);
            }
        }
        return chosen;
    }

    static void retire(const std::vector<std::shared_ptr<BleBitchatLink>> &list)
    {
        for (const auto &link : list) {
            link->retire();
        }
    }

    // Closes the Bitchat links chosen to make room for an own link, counted as a preemption while
    // it runs; the close's failure, if it failed.
    QCoro::Task<std::optional<std::exception_ptr>> _preemptBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> chosen)
    {
        ++bitchatPreemptions;
        std::exception_ptr failure;
        try {
            co_await _closeBitchatLinks(std::move(chosen));
        } catch (...) {
            failure = std::current_exception();
        }
        --bitchatPreemptions;
        co_return failure ? std::optional<std::exception_ptr>(failure) : std::nullopt;
    }

    QCoro::Task<> _closeBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> list, bool retry = false)
    {
        retire(list);
        std::vector<Future<void>> closes;
        for (const auto &link : list) {
            closes.push_back(retry ? link->retryClose() : link->close());
        }
        std::exception_ptr first;
        for (const Future<void> &close : closes) {
            co_await close.settled();
            if (close.hasError() && !first) {
                first = close.error();
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
    }

    void _retireBitchatRadio()
    {
        ++radioGeneration;
        if (!bitchatRadioReady) {
            return;
        }
        bitchatRadioReady = false;
        if (!bitchatLinks.empty()) {
            spawn(_closeBitchatLinks(valuesOf(bitchatLinks)), QStringLiteral("Bitchat radio retirement"));
        }
    }

    std::shared_ptr<BleBitchatLink> reserveBitchatLink(Check live, QString device, BleBitchatLink::Operation disconnect,
                                                       BleBitchatLink::Operation open, BleRole role)
    {
        if (device.isEmpty()) {
            wendl::raise<wendl::ArgumentError>("Invalid device: empty");
        }
        if (!started || disposed || !bitchatRadioReady || bitchatPreemptions != 0
            || (role == BleRole::peripheral && !peripheralCapable())) {
            return nullptr;
        }
        const int attempts = int(connecting.size());
        const int bitchat = int(bitchatLinks.size());
        if (attachedCount() + attempts + bitchat >= maxAttachedLinks || int(links.size()) + attempts + bitchat >= maxLinks) {
            return nullptr;
        }
        for (BleRole either : {BleRole::central, BleRole::peripheral}) {
            const QString key = keyOf(either, device);
            if (links.contains(key) || bitchatLinks.contains(key) || pendingCleanups.contains(key)) {
                return nullptr;
            }
        }
        if (connecting.contains(device)) {
            return nullptr;
        }
        auto link = std::make_shared<BleBitchatLink>(weak_from_this(), device, role, std::move(live), std::move(open),
                                                     std::move(disconnect));
        bitchatLinks[link->physicalKey()] = link;
        link->_start();
        _changed();
        return link;
    }

    // --- links -------------------------------------------------------------------------------

    QCoro::Task<> _hello(LinkPtr link)
    {
        link->lastHelloAt = now();
        Json hello = Json::object();
        hello["version"] = helloVersion;
        hello["id"] = link->localId.toStdString();
        hello["peripheral"] = peripheralCapable();
        BleSendOptions options;
        options.kind = BleFrameKind::hello;
        Future<void> sent = link->queue->send(
            wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl, wendl::BinaryCodec::encodeMap(hello)),
            std::move(options));
        co_await sent;
    }

    void _remove(const LinkPtr &link)
    {
        if (link->removed) {
            return;
        }
        const QString key = link->key();
        if (auto lease = signalLeases.find(key); lease != signalLeases.end()) {
            std::shared_ptr<BleFindingSignalLease> open = lease->second;
            open->close();
        }
        link->removed = true;
        link->queue->close();
        if (linkAt(key) == link) {
            links.erase(key);
        }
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
        if (link->attached) {
            link->attached = false;
            router.removeLink(link->meshLink());
        }
        nextScanAt.reset();
        _changed();
    }

    QCoro::Task<> _close(LinkPtr link, bool notify = true)
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (link->removed || link->closing) {
            co_return;
        }
        link->closing = true;
        if (link->attached) {
            link->attached = false;
            router.removeLink(link->meshLink());
        }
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
        _remove(link);
        Future<void> disconnected = backend->disconnect(link->device, link->role);
        co_await disconnected.settled();
        if (disconnected.hasError()) {
            report(disconnected.error());
        }
    }

    void _writeTimedOut(const std::weak_ptr<Link> &weak)
    {
        LinkPtr link = weak.lock();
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
            if (found != state->pendingCleanups.end() && found->second.isReady()) {
                state->pendingCleanups.erase(found);
            }
            state->nextScanAt.reset();
        });
    }

    LinkPtr createLink(const QString &device, BleRole role)
    {
        auto link = std::make_shared<Link>();
        link->device = device;
        link->role = role;
        link->createdAt = now();
        link->localId = router.localId();
        link->linkId = role == BleRole::central ? randomLinkId() : 0;
        link->reassembler = std::make_unique<BleReassembler>(now);
        std::weak_ptr<State> self = weak_from_this();
        std::weak_ptr<Link> weak = link;
        link->queue = std::make_unique<BleSendQueue>(
            [weak] {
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
                const qsizetype size = fragment.size();
                co_await state->backend->send(device, role, std::move(fragment));
                state->_recordPacket(true, size);
            },
            time);
        return link;
    }

    QCoro::Task<> _open(QString device, BleRole role)
    {
        std::shared_ptr<State> keep = shared_from_this();
        const QString key = keyOf(role, device);
        if (!started || disposed || links.contains(key) || pendingCleanups.contains(key)) {
            co_return;
        }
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
        links[key] = link;
        _changed();
        if (role == BleRole::central) {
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

    void _disconnected(const BleEvent &event)
    {
        if (LinkPtr link = linkAt(event.key())) {
            _remove(link);
        }
        if (event.role == BleRole::central) {
            _backoff(event.device);
        }
    }

    QCoro::Task<> _connect(QString device)
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (!started || disposed) {
            co_return;
        }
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
                co_await _connect(device);
                co_return;
            }
        }
        const int attempts = int(connecting.size());
        const int bitchat = int(bitchatLinks.size());
        if (!replacement && attachedCount() + attempts + bitchat > maxAttachedLinks - 1) {
            co_return;
        }
        if (int(links.size()) + attempts + bitchat >= maxLinks || blocked()) {
            co_return;
        }
        connecting.insert(device);
        std::weak_ptr<State> self = weak_from_this();
        Future<void> attempt = wendl::share(backend->connect(device));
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

    std::optional<QString> knownPeer(const QString &device) const
    {
        auto found = peerIds.find(device);
        return found == peerIds.end() ? std::nullopt : std::optional<QString>(found->second);
    }

    // The frame writer the router calls for one link.
    QCoro::Task<> _writeMesh(std::weak_ptr<Link> weak, QByteArray bytes, std::optional<wendl::TransmissionPriority> priority,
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
        options.priority = priority ? *priority : router.framePriority(envelope);
        options.current = std::move(current);
        const Timestamp noted = now();
        const std::optional<std::int64_t> remaining = wendl::json::intField(envelope, "remainingMs");
        wendl::ProtocolNow clock = now;
        const auto elapsed = [clock, noted] { return wholeMillis(Micros(clock().micros() - noted.micros())); };
        options.valid = [remaining, elapsed] { return !remaining || elapsed() < *remaining; };
        options.prepare = [remaining, elapsed, envelope, bytes]() -> std::optional<QByteArray> {
            if (!remaining) {
                return bytes;
            }
            const std::int64_t left = *remaining - elapsed();
            if (left < 1) {
                return std::nullopt;
            }
            Json lowered = envelope;
            lowered["remainingMs"] = left;
            return wendl::MeshWire::encode(lowered);
        };
        Future<void> sent = link->queue->send(bytes, std::move(options));
        co_await sent;
    }

    QCoro::Task<> _attach(LinkPtr link)
    {
        link->attached = true;
        backoff.erase(link->device);
        _changed();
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
        wendl::MeshLinkWrite plain = [write](QByteArray bytes) { return write(std::move(bytes), std::nullopt, {}); };
        wendl::MeshPrioritizedWrite prioritized = [write](QByteArray bytes, wendl::TransmissionPriority priority) {
            return write(std::move(bytes), priority, {});
        };
        QCoro::Task<> added = router.addLink(link->meshLink(), std::move(plain), wendl::MeshLinkMedium::bluetooth,
                                             std::move(prioritized), std::move(options));
        co_await std::move(added);
    }

    QCoro::Task<> _receiveHello(LinkPtr link, BleFrame frame)
    {
        if (frame.bytes.size() > maxHelloBytes) {
            co_return;
        }
        const wendl::BinaryFrame parsed = wendl::BinaryCodec::parse(frame.bytes);
        if (parsed.type != wendl::BinaryFrameType::sessionControl) {
            wendl::raise<wendl::FormatError>("Invalid BLE hello");
        }
        const Json hello = wendl::BinaryCodec::decodeMap(parsed.payload);
        const std::optional<QString> id = wendl::json::textField(hello, "id");
        const std::optional<bool> peripheral = wendl::json::boolField(hello, "peripheral");
        if (wendl::json::intField(hello, "version") != helloVersion || !id || !isPeerId(*id) || *id == link->localId
            || !peripheral) {
            co_await _close(link, false);
            co_return;
        }
        if (link->role == BleRole::peripheral && link->peerId && frame.linkId != link->linkId) {
            // The central connected again: a fresh link takes over.
            const QString device = link->device;
            _remove(link);
            co_await _open(device, BleRole::peripheral);
            link = linkAt(keyOf(BleRole::peripheral, device));
            if (!link || !link->live()) {
                co_return;
            }
            link->lastActivityAt = now();
        }
        if (link->peerId) {
            if (link->role == BleRole::peripheral && *id == *link->peerId) {
                co_await _hello(link);
                if (ownsOpening(link) && link->attached) {
                    co_await router.announce();
                }
            }
            co_return;
        }
        link->peerId = *id;
        rememberPeer(link->device, *id);
        link->peerPeripheral = *peripheral;
        link->linkId = frame.linkId;
        if (link->role == BleRole::peripheral) {
            co_await _hello(link);
        }
        if (!ownsOpening(link)) {
            co_return;
        }
        // Duplicates: only links on which the router verified the peer take part; this one is not
        // verified yet, so it closes no other link here (the maintenance pass resolves them).
        const QString preferred = _preferredCentral(*link);
        for (const LinkPtr &other : valuesOf(links)) {
            if (other == link || !other->live() || !leadsTo(*other, *id)) {
                continue;
            }
            if (centralOf(*other) == preferred || centralOf(*link) != preferred) {
                co_await _close(link);
                co_return;
            }
        }
        if (!bitchatLinks.empty()) {
            const auto chosen = _bitchatPreemptionsFor(link->device, attachedCount(), std::nullopt);
            if (!chosen.empty()) {
                const std::optional<std::exception_ptr> failure = co_await _preemptBitchatLinks(chosen);
                if (failure) {
                    if (ownsOpening(link)) {
                        co_await _close(link);
                    }
                    std::rethrow_exception(*failure);
                }
                if (!ownsOpening(link)) {
                    co_return;
                }
            }
        }
        if (attachedCount() + int(bitchatLinks.size()) >= maxAttachedLinks) {
            co_await _close(link);
            co_return;
        }
        co_await _attach(link);
    }

    QCoro::Task<> _receive(BleEvent event)
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (!event.value) {
            co_return;
        }
        const QByteArray bytes = *event.value;
        _recordPacket(false, bytes.size());
        LinkPtr link = linkAt(event.key());
        if (!link && event.role == BleRole::peripheral && bytes.size() >= minLazyPacket && bytes.size() <= maxLazyPacket
            && std::uint8_t(bytes[0]) == helloFragmentMarker && qFromBigEndian<std::uint32_t>(bytes.constData() + 1) != 0
            && backend->hasPeripheralSubscription(event.device)) {
            co_await _open(event.device, BleRole::peripheral);
            link = linkAt(event.key());
        }
        if (!link || !link->live()) {
            co_return;
        }
        std::optional<std::uint32_t> expected;
        const bool helloFragment = !bytes.isEmpty() && (std::uint8_t(bytes[0]) & 0x7f) == std::uint8_t(BleFrameKind::hello);
        if (!(link->role == BleRole::peripheral && helloFragment) && link->linkId != 0) {
            expected = link->linkId;
        }
        std::optional<BleFrame> frame = link->reassembler->receive(bytes, expected);
        if (!frame) {
            co_return;
        }
        link->lastActivityAt = now();
        switch (frame->kind) {
        case BleFrameKind::closeNotice:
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

    QCoro::Task<> _event(BleEvent event)
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (disposed || event.protocol != BleProtocol::wendl) {
            co_return;
        }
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

    // --- maintenance -------------------------------------------------------------------------

    // Duplicate links: two attached links to one device, or two on which the router verified the
    // same peer. Each group keeps the link whose central is the preferred one (else its oldest).
    QCoro::Task<> _resolveDuplicates()
    {
        for (const bool byDevice : {false, true}) {
            wendl::OrderedMap<QString, std::vector<LinkPtr>> groups;
            for (const LinkPtr &link : valuesOf(links)) {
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

    QCoro::Task<> _keepOne(std::vector<LinkPtr> group)
    {
        if (group.size() < 2) {
            co_return;
        }
        const QString preferred = _preferredCentral(*group.front());
        auto kept = std::find_if(group.begin(), group.end(),
                                 [&](const LinkPtr &link) { return centralOf(*link) == preferred; });
        const LinkPtr keep = kept == group.end() ? group.front() : *kept;
        for (const LinkPtr &link : group) {
            if (link != keep) {
                co_await _close(link);
            }
        }
    }

    QCoro::Task<> _maintainLinks(Timestamp time)
    {
        for (const LinkPtr &link : valuesOf(links)) {
            if (!link->live()) {
                continue;
            }
            link->reassembler->expire();
            if (link->attached) {
                const Timestamp since = link->lastActivityAt.value_or(link->createdAt);
                if (Micros(time.micros() - since.micros()) >= idleLifetime) {
                    co_await _close(link, false);
                }
                continue;
            }
            if (Micros(time.micros() - link->createdAt.micros()) >= unattachedLifetime) {
                co_await _close(link);
                continue;
            }
            const Timestamp lastHello = link->lastHelloAt.value_or(link->createdAt);
            if (link->role == BleRole::central && !link->peerId
                && Micros(time.micros() - lastHello.micros()) >= helloInterval) {
                spawn(_hello(link), QStringLiteral("BLE hello"));
            }
        }
        co_await _resolveDuplicates();
    }

    QCoro::Task<> _controlScan()
    {
        const PowerSchedule schedule = _schedule();
        const Timestamp time = now();
        const bool crowded = attachedCount() > maxAttachedLinks - 1;
        if (scanning && ((!schedule.continuousScan() && !(scanWindowEnd > time)) || (crowded && !findingScanActive))) {
            scanning = false;
            co_await backend->stopScan();
        }
        const Timestamp horizon = time.plusMicros(-Micros(scanStartWindow).count());
        scanStarts.erase(std::remove_if(scanStarts.begin(), scanStarts.end(),
                                        [&](const Timestamp &start) { return !(horizon < start); }),
                         scanStarts.end());
        const bool limited = backendCapabilities && backendCapabilities->limitedScans;
        if (!scanning && (!crowded || findingScanActive) && (!nextScanAt || !(time < *nextScanAt))
            && (!limited || int(scanStarts.size()) < maxScanStarts)) {
            scanStarts.push_back(time);
            const Micros window = schedule.scanWindow();
            nextScanAt = time.plusMicros((window + Micros(schedule.scanPause())).count());
            backend->setScanPower(schedule.scanPower());
            co_await backend->startScan();
            scanning = true;
            scanWindowEnd = time.plusMicros(window.count());
        }
    }

    QCoro::Task<> _pass(int generation)
    {
        refreshFindingScans();
        for (const auto &lease : valuesOf(signalLeases)) {
            lease->current();
        }
        BleAvailability availability = BleAvailability::off;
        try {
            availability = co_await backend->availability();
        } catch (...) {
            _retireBitchatRadio();
            status = BleStatus::unavailable;
            availabilityRetryAt = now().plusMicros(availabilityRetry.count());
            _changed();
            report(std::current_exception());
            co_return;
        }
        if (availability != BleAvailability::ready) {
            _retireBitchatRadio();
            availabilityRetryAt.reset();
            status = availability == BleAvailability::denied ? BleStatus::denied
                     : availability == BleAvailability::off  ? BleStatus::off
                                                             : BleStatus::unavailable;
            _changed();
            co_return;
        }
        availabilityRetryAt.reset();
        status = peripheralCapable() ? BleStatus::active : BleStatus::centralOnly;
        if (peripheralCapable() && !peripheralStarted) {
            try {
                co_await backend->startPeripheral();
                peripheralStarted = true;
            } catch (...) {
                report(std::current_exception());
            }
        }
        if (!started || disposed || radioGeneration != generation) {
            co_return;
        }
        bitchatRadioReady = true;
        if (scanDirty) {
            if (scanning) {
                scanning = false;
                co_await backend->stopScan();
            }
            backend->setScanPower(_schedule().scanPower());
            scanDirty = false;
        }
        const Timestamp passTime = now();
        co_await _maintainLinks(passTime);
        co_await _controlScan();
        _changed();
    }

    QCoro::Task<> maintain()
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (!started || disposed || maintaining || (availabilityRetryAt && now() < *availabilityRetryAt)) {
            co_return;
        }
        maintaining = true;
        const int generation = scanGeneration;
        maintenanceDone.emplace();
        try {
            co_await _pass(radioGeneration);
        } catch (...) {
            report(std::current_exception());
        }
        maintaining = false;
        wendl::Completer<void> done = *maintenanceDone;
        maintenanceDone.reset();
        done.complete();
        if (started && !disposed && scanDirty && scanGeneration != generation
            && (status == BleStatus::active || status == BleStatus::centralOnly)) {
            spawn(maintain(), QStringLiteral("BLE maintenance"));
        }
    }

    QCoro::Task<> waitForMaintenance()
    {
        if (maintenanceDone) {
            Future<void> done = maintenanceDone->future();
            co_await done;
        }
    }

    // --- lifecycle ---------------------------------------------------------------------------

    QCoro::Task<> start(bool requestPermissions)
    {
        std::shared_ptr<State> keep = shared_from_this();
        if (disposed) {
            co_return;
        }
        try {
            if (!backendCapabilities) {
                backendCapabilities = co_await backend->capabilities();
            }
            if (!eventSubscription) {
                std::weak_ptr<State> self = weak_from_this();
                eventSubscription = QObject::connect(backend.get(), &UniversalBleBackend::events, backend.get(),
                                                     [self](const BleEvent &event) {
                                                         if (auto state = self.lock()) {
                                                             state->spawn(state->_event(event),
                                                                          QStringLiteral("BLE event"));
                                                         }
                                                     });
            }
            if (requestPermissions) {
                std::exception_ptr refused;
                try {
                    const bool granted = co_await backend->requestPermissions();
                    if (!granted) {
                        wendl::raise<StateError>("Bluetooth permission denied");
                    }
                } catch (...) {
                    refused = std::current_exception();
                }
                if (refused) {
                    status = BleStatus::denied;
                    _changed();
                    report(refused);
                    co_return;
                }
            }
            started = true;
            if (!timer) {
                std::weak_ptr<State> self = weak_from_this();
                timer = time.periodic(maintenanceInterval, [self] {
                    if (auto state = self.lock()) {
                        state->spawn(state->maintain(), QStringLiteral("BLE maintenance"));
                    }
                });
            }
            co_await maintain();
        } catch (...) {
            status = BleStatus::unavailable;
            _changed();
            report(std::current_exception());
        }
    }

    // Pausing's and disposing's opening: sets `flag` to `value`, retires the Bitchat links, closes
    // the finding leases and stops the timer; returns the retired links for the caller to close.
    std::vector<std::shared_ptr<BleBitchatLink>> stopRunning(bool &flag, bool value)
    {
        flag = value;
        auto bitchat = valuesOf(bitchatLinks);
        retire(bitchat);
        closeFindingLeases();
        timer.reset();
        return bitchat;
    }

    QCoro::Task<> pause()
    {
        std::shared_ptr<State> keep = shared_from_this();
        const auto bitchat = stopRunning(started, false);
        co_await waitForMaintenance();
        std::exception_ptr failure;
        try {
            if (!bitchat.empty()) {
                co_await _closeBitchatLinks(bitchat);
            }
            for (const LinkPtr &link : valuesOf(links)) {
                co_await _close(link);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (scanning) {
            try {
                co_await backend->stopScan();
            } catch (...) {
                report(std::current_exception());
            }
        }
        if (peripheralStarted) {
            try {
                co_await backend->stopPeripheral();
            } catch (...) {
                report(std::current_exception());
            }
        }
        peripheralStarted = false;
        scanning = false;
        nextScanAt.reset();
        status = BleStatus::unavailable;
        _changed();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    QCoro::Task<> disposing()
    {
        std::shared_ptr<State> keep = shared_from_this();
        const auto bitchat = stopRunning(disposed, true);
        QObject::disconnect(eventSubscription);
        co_await waitForMaintenance();
        if (!bitchat.empty()) {
            co_await _closeBitchatLinks(bitchat);
        }
        for (const LinkPtr &link : valuesOf(links)) {
            _remove(link);
        }
        for (const Future<void> &cleanup : valuesOf(pendingCleanups)) {
            co_await cleanup.settled();
        }
        co_await backend->dispose();
    }
};

BleMeshTransport::BleMeshTransport(std::unique_ptr<UniversalBleBackend> backend, ErrorCallback onError,
                                   PacketCallback onPacket, BleMeshRouter &router,
                                   wendl::FindingSignalFilterFactory filters, QObject *parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(backend), std::move(onError), std::move(onPacket),
                                                      router, std::move(filters), this))
{
}

BleMeshTransport::~BleMeshTransport()
{
    state_->owner = nullptr;
    state_->timer.reset();
    QObject::disconnect(state_->eventSubscription);
}

UniversalBleBackend &BleMeshTransport::backend() const
{
    return *state_->backend;
}

const BleRadioState &BleMeshTransport::radio() const
{
    return *state_;
}

int BleMeshTransport::linkCount() const
{
    return state_->attachedCount();
}

bool BleMeshTransport::ownsPhysicalLink(const QString &meshLink) const
{
    const State &state = *state_;
    if (!state.started || state.disposed) {
        return false;
    }
    return std::any_of(state.links.begin(), state.links.end(), [&](const auto &entry) {
        return entry.second->meshLink() == meshLink && entry.second->attached && entry.second->live();
    });
}

std::vector<BleLinkState> BleMeshTransport::links() const
{
    std::vector<BleLinkState> out;
    for (const auto &entry : state_->links) {
        const Link &link = *entry.second;
        out.push_back({link.key(), link.meshLink(), link.role, link.linkId, link.peerId, link.attached});
    }
    return out;
}

int BleMeshTransport::bitchatLinkCount() const
{
    return int(state_->bitchatLinks.size());
}

std::optional<Timestamp> BleMeshTransport::backoffUntil(const QString &device) const
{
    auto found = state_->backoff.find(device);
    return found == state_->backoff.end() ? std::nullopt : std::optional<Timestamp>(found->second.notBefore);
}

std::optional<QString> BleMeshTransport::knownPeer(const QString &device) const
{
    return state_->knownPeer(device);
}

QCoro::Task<> BleMeshTransport::start(bool requestPermissions)
{
    return state_->start(requestPermissions);
}

QCoro::Task<> BleMeshTransport::pause()
{
    return state_->pause();
}

QCoro::Task<> BleMeshTransport::disconnectLink(QString meshLink)
{
    std::shared_ptr<State> state = state_;
    if (const std::optional<EndpointId> link = EndpointId::parse(meshLink); link && link->isBle()) {
        meshLink = *link->blePhysicalKey();
    }
    if (LinkPtr link = state->linkAt(meshLink)) {
        co_await state->_close(link);
    }
}

QCoro::Task<> BleMeshTransport::maintain()
{
    return state_->maintain();
}

void BleMeshTransport::setPowerSchedule(PowerSchedule schedule)
{
    if (state_->disposed) {
        return;
    }
    state_->changeSchedule([&] { state_->powerSchedule = schedule; });
}

void BleMeshTransport::setHighPerformance(bool enabled)
{
    if (state_->disposed || state_->forcedHighPerformance == enabled) {
        return;
    }
    state_->changeSchedule([&] { state_->forcedHighPerformance = enabled; });
}

void BleMeshTransport::setBitchatDiscovery(bool enabled)
{
    if (state_->disposed || state_->bitchatDiscovery == enabled) {
        return;
    }
    state_->bitchatDiscovery = enabled;
    state_->backend->setBitchatDiscovery(enabled);
    state_->_scanSettingsChanged();
}

Future<void> BleMeshTransport::dispose()
{
    if (!state_->disposal) {
        state_->disposal = wendl::share(state_->disposing());
    }
    return *state_->disposal;
}

std::shared_ptr<BleBitchatLink> BleMeshTransport::reserveBitchatLink(Check live, QString device,
                                                                     BleBitchatLink::Operation disconnect,
                                                                     BleBitchatLink::Operation open, BleRole role)
{
    return state_->reserveBitchatLink(std::move(live), std::move(device), std::move(disconnect), std::move(open),
                                      role);
}

std::shared_ptr<BitchatWriteScope> BleMeshTransport::_openBitchatWriter(const QString &device, BleRole role)
{
    return state_->_openBitchatWriter(device, role);
}

int BleMeshTransport::addWritePriorityListener(std::function<void()> listener)
{
    return state_->addWritePriorityListener(std::move(listener));
}

void BleMeshTransport::removeWritePriorityListener(int id)
{
    state_->removeWritePriorityListener(id);
}

bool BleMeshTransport::hasPendingWendlWrites() const
{
    return state_->hasPendingWendlWrites();
}

std::shared_ptr<BleFindingRoleLease> BleMeshTransport::openFindingRole(bool central, BleFindingRoleLease::Peer peer,
                                                                       Check live)
{
    State &state = *state_;
    if (state.disposed || !state.started || !holds(live)) {
        wendl::raise<StateError>("Finding role unavailable");
    }
    if (int(state.roleLeases.size()) >= maxRoleLeases) {
        wendl::raise<StateError>("Finding roles full");
    }
    auto lease = std::make_shared<BleFindingRoleLease>(std::move(peer), central, state.liveCheck(std::move(live)),
                                                       std::function<void()>());
    lease->setRelease(State::releaser(state_, &State::roleLeases, lease.get(), false));
    state.roleLeases.push_back(lease);
    return lease;
}

std::shared_ptr<BleFindingScanLease> BleMeshTransport::openFindingScan(Check live)
{
    State &state = *state_;
    if (state.disposed || !state.started || !holds(live)) {
        wendl::raise<StateError>("Finding scan unavailable");
    }
    if (int(state.scanLeases.size()) >= maxScanLeases) {
        wendl::raise<StateError>("Finding scans full");
    }
    auto lease = std::make_shared<BleFindingScanLease>(state.liveCheck(std::move(live)), std::function<void()>());
    lease->setRelease(State::releaser(state_, &State::scanLeases, lease.get(), true));
    state.scanLeases.push_back(lease);
    state.refreshFindingScans();
    return lease;
}

std::shared_ptr<BleFindingSignalLease>
BleMeshTransport::captureFindingSignal(std::shared_ptr<const wendl::MeshDirectIngress> ingress, Check authorized)
{
    State &state = *state_;
    if (!state.started || state.disposed || !ingress || !state.filters) {
        return nullptr;
    }
    const std::optional<BleIngressFacts> facts = state.router.ingressFacts(*ingress);
    if (!facts || facts->medium != wendl::MeshLinkMedium::bluetooth || !state.router.ownsDirectIngress(*ingress)) {
        return nullptr;
    }
    const std::optional<EndpointId> linkId = EndpointId::parse(facts->linkId);
    if (!linkId || !linkId->isBle()) {
        return nullptr;
    }
    const QString key = *linkId->blePhysicalKey();
    const LinkPtr link = state.linkAt(key);
    if (!link || link->meshLink() != facts->linkId || link->role != BleRole::central) {
        return nullptr;
    }
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<Link> weakLink = link;
    Check live = [weak, weakLink, key] {
        auto self = weak.lock();
        auto held = weakLink.lock();
        return self && held && self->started && !self->disposed && held->attached && held->live()
               && self->linkAt(key) == held;
    };
    if (!live() || !holds(authorized)) {
        return nullptr;
    }
    if (auto old = state.signalLeases.find(key); old != state.signalLeases.end()) {
        std::shared_ptr<BleFindingSignalLease> replaced = old->second;
        replaced->close();
    }
    BleMeshRouter &router = state.router;
    auto lease = std::make_shared<BleFindingSignalLease>(
        std::move(ingress), link->device, std::move(live), std::move(authorized),
        [&router](const wendl::MeshDirectIngress &held) { return router.ownsDirectIngress(held); },
        [&router](const wendl::MeshDirectIngress &held) { return router.ingressFacts(held); },
        state.filters(wendl::FindingSignalTrend::steady, state.now), std::function<void()>());
    const BleFindingSignalLease *raw = lease.get();
    lease->setRelease([weak, key, raw] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto found = self->signalLeases.find(key);
        if (found != self->signalLeases.end() && found->second.get() == raw) {
            self->signalLeases.erase(found);
        }
    });
    state.signalLeases[key] = lease;
    return lease;
}

void BleMeshTransport::refreshFindingScans()
{
    state_->refreshFindingScans();
}

} // namespace wendloper

#pragma once

// The state behind BleMeshTransport, shared by its files: the lifecycle and the small helpers
// (ble_mesh_transport.cpp), the links and their frames (_links), the hello (_hello), scanning and
// the maintenance pass (_scanning), the finding leases (_finding) and the radio's share with the
// Bitchat runtime (_bitchat). Not part of the transport's interface.

#include "core/async.h"
#include "core/ordered_map.h"
#include "core/time_source.h"
#include "transport/ble/ble_mesh_router.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/ble_reassembler.h"
#include "transport/ble/ble_send_queue.h"
#include "transport/ble/ordered_snapshots.h"
#include "transport/ble/universal_ble_backend.h"
#include "transport/wire/endpoint_id.h"

#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

namespace blemesh {

inline QString keyOf(BleRole role, const QString &device)
{
    return (role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device;
}

inline QString meshLinkOf(BleRole role, const QString &device)
{
    return EndpointId(role == BleRole::central ? EndpointKind::bleCentral : EndpointKind::blePeripheral, device).text();
}

inline bool holds(const std::function<bool()> &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

struct Link {
    QString device;
    BleRole role = BleRole::central;
    wendl::Timestamp createdAt;
    QString localId;
    std::unique_ptr<BleReassembler> reassembler;
    std::unique_ptr<BleSendQueue> queue;
    std::uint32_t linkId = 0;
    std::optional<QString> peerId;
    bool peerPeripheral = false;
    bool attached = false;
    bool closing = false;
    bool removed = false;
    std::optional<wendl::Timestamp> lastHelloAt;
    std::optional<wendl::Timestamp> lastActivityAt;

    QString key() const { return keyOf(role, device); }
    QString meshLink() const { return meshLinkOf(role, device); }
    bool live() const { return !closing && !removed; }
};
using LinkPtr = std::shared_ptr<Link>;

struct Backoff {
    wendl::Timestamp notBefore;
    int attempts = 0;
};

} // namespace blemesh

struct BleMeshTransport::State : BleRadioState, BleBitchatHost, std::enable_shared_from_this<BleMeshTransport::State> {
    using Link = blemesh::Link;
    using LinkPtr = blemesh::LinkPtr;
    using Backoff = blemesh::Backoff;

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
    // Moves on with every change to bitchatLinks, started or disposed.
    std::uint64_t bitchatOwnership = 1;
    int bitchatPreemptions = 0;
    wendl::OrderedMap<QString, std::shared_ptr<BleFindingSignalLease>> signalLeases;
    std::vector<std::shared_ptr<BleFindingScanLease>> scanLeases;
    std::vector<std::shared_ptr<BleFindingRoleLease>> roleLeases;
    QSet<QString> connecting;
    wendl::OrderedMap<QString, wendl::Future<void>> pendingCleanups;
    wendl::OrderedMap<QString, Backoff> backoff;
    wendl::OrderedMap<QString, QString> peerIds;
    std::vector<wendl::Timestamp> scanStarts;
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
    wendl::Timestamp scanWindowEnd;
    std::optional<wendl::Timestamp> nextScanAt;
    std::optional<wendl::Timestamp> availabilityRetryAt;
    QMetaObject::Connection eventSubscription;
    std::unique_ptr<wendl::Timer> timer;
    std::optional<wendl::Future<void>> disposal;

    bool peripheralCapable() const { return backendCapabilities && backendCapabilities->peripheral; }

    bool leadsTo(const Link &link, const QString &peer) const { return link.peerId == peer && verified(link); }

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

    void removeWritePriorityListener(int id) override { writePriorityListeners.erase(id); }

    // ---- small helpers and the lifecycle (ble_mesh_transport.cpp) -------------------------------
    void report(std::exception_ptr error) const;

    // Runs `task` without waiting; its failure goes to the error callback.
    void spawn(QCoro::Task<> task, QString what);
    static QCoro::Task<> reporting(std::shared_ptr<State> self, QCoro::Task<> task);
    void _changed();
    void _recordPacket(bool outgoing, qsizetype bytes) const;
    int attachedCount() const;
    LinkPtr linkAt(const QString &key) const;
    bool ownsOpening(const LinkPtr &link) const;

    // The router has verified the link's peer on it: only then does the link lead to that peer.
    bool verified(const Link &link) const;
    QCoro::Task<> start(bool requestPermissions);

    // Pausing's and disposing's opening: sets `flag` to `value`, retires the Bitchat links, closes
    // the finding leases and stops the timer; returns the retired links for the caller to close.
    std::vector<std::shared_ptr<BleBitchatLink>> stopRunning(bool &flag, bool value);
    QCoro::Task<> pause();
    QCoro::Task<> disposing();

    // ---- links (ble_mesh_transport_links.cpp) ---------------------------------------------------
    void _backoff(const QString &device);
    bool backedOff(const QString &device) const;
    void _remove(const LinkPtr &link);
    QCoro::Task<> _close(LinkPtr link, bool notify = true);
    void _writeTimedOut(const std::weak_ptr<Link> &weak);
    LinkPtr createLink(const QString &device, BleRole role);
    QCoro::Task<> _open(QString device, BleRole role);
    void _disconnected(const BleEvent &event);
    QCoro::Task<> _connect(QString device);
    std::optional<QString> knownPeer(const QString &device) const;

    // The frame writer the router calls for one link.
    QCoro::Task<> _writeMesh(std::weak_ptr<Link> weak, QByteArray bytes, std::optional<wendl::TransmissionPriority> priority,
                             wendl::MeshCurrent current);
    QCoro::Task<> _attach(LinkPtr link);
    QCoro::Task<> _receive(BleEvent event);
    QCoro::Task<> _event(BleEvent event);

    // Duplicate links: two attached links to one device, or two on which the router verified the
    // same peer. Each group keeps the link whose central is the preferred one (else its oldest).
    QCoro::Task<> _resolveDuplicates();
    QCoro::Task<> _keepOne(std::vector<LinkPtr> group);
    QCoro::Task<> _maintainLinks(wendl::Timestamp time);

    // ---- the hello (ble_mesh_transport_hello.cpp) -----------------------------------------------
    void rememberPeer(const QString &device, const QString &peer);
    QString _preferredCentral(const Link &link);
    static QString centralOf(const Link &link);
    QCoro::Task<> _hello(LinkPtr link);
    QCoro::Task<> _receiveHello(LinkPtr link, BleFrame frame);

    // ---- scanning and maintenance (ble_mesh_transport_scanning.cpp) -----------------------------
    PowerSchedule _schedule() const;
    static bool sameScanMode(const PowerSchedule &a, const PowerSchedule &b);
    void _scanSettingsChanged();
    QCoro::Task<> _controlScan();
    QCoro::Task<> _pass(int generation);
    QCoro::Task<> maintain();
    QCoro::Task<> waitForMaintenance();

    // ---- finding (ble_mesh_transport_finding.cpp) -----------------------------------------------
    // True: a role lease asks this node to be central towards `peer`; false: the peer; none:
    // no lease or both.
    std::optional<bool> _findingCentral(const QString &peer);
    void refreshFindingScans();
    Check liveCheck(Check live);
    template<typename Lease>
    static std::function<void()> releaser(std::weak_ptr<State> weak,
                                          std::vector<std::shared_ptr<Lease>> State::*set, const Lease *lease,
                                          bool refresh);
    void closeFindingLeases();

    // ---- Bitchat (ble_mesh_transport_bitchat.cpp) -----------------------------------------------
    bool hasPendingWendlWrites() const override;
    int addWritePriorityListener(std::function<void()> listener) override;
    void _writePriorityChanged();
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role) override;
    bool _ownsBitchatLink(const BleBitchatLink &link) const override;
    void _forgetBitchatLink(const BleBitchatLink &link) override;
    const std::uint64_t *_bitchatOwnershipEpoch() const override { return &bitchatOwnership; }
    std::vector<std::shared_ptr<BleBitchatLink>> _bitchatPreemptionsFor(std::optional<QString> device,
                                                                       std::optional<int> attached,
                                                                       std::optional<int> pending) const;
    static void retire(const std::vector<std::shared_ptr<BleBitchatLink>> &list);

    // Closes the Bitchat links chosen to make room for an own link, counted as a preemption while
    // it runs; the close's failure, if it failed.
    QCoro::Task<std::optional<std::exception_ptr>> _preemptBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> chosen);
    QCoro::Task<> _closeBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> list, bool retry = false);
    void _retireBitchatRadio();
    std::shared_ptr<BleBitchatLink> reserveBitchatLink(Check live, QString device, BleBitchatLink::Operation disconnect,
                                                       BleBitchatLink::Operation open, BleRole role);
};

} // namespace wendloper

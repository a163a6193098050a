#pragma once

// The node's own mesh over Bluetooth LE: finds devices that advertise the own service, connects to
// them as central, accepts centrals on the own GATT service, runs a hello on each link, registers
// admitted links with the mesh router and carries mesh frames over them through each link's paced
// send queue and reassembler. It retires idle links, scans as the power schedule allows, shares
// the radio with the Bitchat runtime and hands out the leases device finding holds.
//
// A hello's "id" is only a claim: a link counts as leading to a peer once the router has verified
// that peer on it (a signed presence of that peer arrived over it directly). Until then the link
// holds its own slot and nothing more.

#include "core/async.h"
#include "core/time_source.h"
#include "features/finding/finding_signal.h"
#include "mesh/mesh_direct_ingress.h"
#include "transport/ble/ble_bitchat_link.h"
#include "transport/ble/ble_event.h"
#include "transport/ble/ble_finding_leases.h"
#include "transport/ble/power_schedule.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class BleMeshRouter;
class UniversalBleBackend;

enum class BleStatus { starting, active, centralOnly, denied, off, unavailable };

// What a test or the status page reads of one own link.
struct BleLinkState {
    QString key;
    QString meshLink;
    BleRole role = BleRole::central;
    std::uint32_t linkId = 0;
    std::optional<QString> peerId;
    bool attached = false;
};

// The transport's own use of the radio, as a test or the status page reads it.
struct BleRadioState {
    BleStatus status = BleStatus::starting;
    int radioGeneration = 0;
    bool bitchatRadioReady = false;
    bool scanning = false;
    bool started = false;
    bool disposed = false;
    bool findingScanActive = false;
};

class BleMeshTransport : public QObject {
    Q_OBJECT

public:
    // Attached own links and Bitchat links together.
    static constexpr int maxAttachedLinks = 6;
    // Own links of every state, connection attempts and Bitchat links together stay below this.
    static constexpr int maxLinks = 12;
    // Devices whose peer id and whose back-off are remembered, each.
    static constexpr int maxRememberedDevices = 128;
    static constexpr int maxRoleLeases = 1000;
    static constexpr int maxScanLeases = 1000;
    static constexpr int maxHelloBytes = 256;
    static constexpr int helloVersion = 4;
    static constexpr int maxBackoffAttempts = 7;
    // Scan starts within scanStartWindow on radios that limit them.
    static constexpr int maxScanStarts = 5;
    static constexpr wendl::Micros maintenanceInterval = std::chrono::seconds(1);
    static constexpr wendl::Micros connectTimeout = std::chrono::seconds(20);
    static constexpr wendl::Micros helloInterval = std::chrono::seconds(3);
    static constexpr wendl::Micros unattachedLifetime = std::chrono::seconds(30);
    static constexpr wendl::Micros idleLifetime = std::chrono::seconds(180);
    static constexpr wendl::Micros closeNoticeWait = std::chrono::seconds(2);
    static constexpr wendl::Micros availabilityRetry = std::chrono::seconds(30);
    static constexpr wendl::Micros scanStartWindow = std::chrono::seconds(30);
    static constexpr wendl::Micros maxBackoff = std::chrono::seconds(120);
    static constexpr wendl::Micros routerSendTimeout = std::chrono::seconds(120);

    using ErrorCallback = std::function<void(std::exception_ptr error)>;
    // (outgoing, bytes) of every packet on the radio.
    using PacketCallback = std::function<void(bool outgoing, int bytes)>;
    using Check = std::function<bool()>;

    // The router (and its clock) must outlive the transport. Without `filters` no finding signal
    // can be captured.
    BleMeshTransport(std::unique_ptr<UniversalBleBackend> backend, ErrorCallback onError, PacketCallback onPacket,
                     BleMeshRouter &router, wendl::FindingSignalFilterFactory filters = {},
                     QObject *parent = nullptr);
    ~BleMeshTransport() override;

    UniversalBleBackend &backend() const;
    BleStatus status() const { return radio().status; }
    bool isStarted() const { return radio().started; }
    bool isDisposed() const { return radio().disposed; }
    bool bitchatRadioReady() const { return radio().bitchatRadioReady; }
    int radioGeneration() const { return radio().radioGeneration; }
    bool isScanning() const { return radio().scanning; }
    bool findingScanActive() const { return radio().findingScanActive; }

    // Attached own links.
    int linkCount() const;
    bool ownsPhysicalLink(const QString &meshLink) const;
    std::vector<BleLinkState> links() const;
    int bitchatLinkCount() const;
    std::optional<wendl::Timestamp> backoffUntil(const QString &device) const;
    std::optional<QString> knownPeer(const QString &device) const;

    // Reads the capabilities, subscribes to the backend, optionally asks for the permissions, then
    // runs the 1-second maintenance.
    QCoro::Task<> start(bool requestPermissions);
    // Closes every link and lease and stops scanning and the peripheral; status `unavailable`.
    QCoro::Task<> pause();
    // Closes, with the close notice, the link named "ble:" + key.
    QCoro::Task<> disconnectLink(QString meshLink);
    // One maintenance pass; nothing while another runs, before start, after disposal or while the
    // availability query backs off.
    QCoro::Task<> maintain();

    void setPowerSchedule(PowerSchedule schedule);
    void setHighPerformance(bool enabled);
    void setBitchatDiscovery(bool enabled);
    // Memoized: every call returns the same operation.
    wendl::Future<void> dispose();

    // Bitchat sharing. None when the radio or the budget leaves no room; ArgumentError for an empty
    // device.
    std::shared_ptr<BleBitchatLink> reserveBitchatLink(Check live, QString device, BleBitchatLink::Operation disconnect,
                                                       BleBitchatLink::Operation open, BleRole role);
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role);
    int addWritePriorityListener(std::function<void()> listener);
    void removeWritePriorityListener(int id);
    bool hasPendingWendlWrites() const;

    // Finding leases. StateError "Finding role(s) unavailable/full", "Finding scan(s) ...".
    std::shared_ptr<BleFindingRoleLease> openFindingRole(bool central, BleFindingRoleLease::Peer peer, Check live);
    std::shared_ptr<BleFindingScanLease> openFindingScan(Check live);
    // None unless the ingress is a live central link of this transport that the router owns.
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(std::shared_ptr<const wendl::MeshDirectIngress> ingress,
                                                                Check authorized);
    void refreshFindingScans();

    struct State;

Q_SIGNALS:
    // The status, the links or a finding signal reading changed.
    void changed();

private:
    const BleRadioState &radio() const;

    std::shared_ptr<State> state_;
};

} // namespace wendloper

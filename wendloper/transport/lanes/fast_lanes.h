#pragma once

// Fast lanes and temporary networks: the coordinator over the hotspot backend, the access facts it
// decides on, the authenticated lanes it opens and their bookkeeping, the hotspot backend's
// callbacks (approval, radios, permission help, LAN reservation), the nearby radio arbiter and the
// busy signals other parts read.

#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/hotspot_fast_lane_backend.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QProperty>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class HotspotLanReservation;
class HotspotSockets;
class PrivateTransferControl;
} // namespace wendl

namespace wendloper {

class AuthenticatedFastLane;
class CompositeFastLaneBackend;
class ContactStanding;
class HotspotApproval;
class NearbyRadioArbiter;
class UrlLauncher;

// What the fast lanes read and ask of the rest of the service.
class FastLanesPort {
public:
    virtual ~FastLanesPort() = default;

    // Initialize built the protocol clock.
    virtual bool initialized() const = 0;
    virtual bool hasUi() const = 0;
    virtual bool uiForeground() const = 0;
    // An app-sharing network is owned.
    virtual bool sharingNetworkOwned() const = 0;
    // Nearby sessions are open.
    virtual bool nearbySessionsOpen() const = 0;
    virtual wendl::SessionDiscoveryProof discoveryProof() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    // Not closed, conversation consent, a permitted contact, not blocked.
    virtual bool filePeerPermitted(const QString &peerId) const = 0;
    virtual std::shared_ptr<wendl::PrivateTransferControl> transferControl() = 0;
    virtual QCoro::Task<> refreshPeers() = 0;
    // The group media link a lane offers a group contact; none for anyone else.
    virtual std::shared_ptr<GroupMediaLink> groupMediaLink(const QString &peerId,
                                                           const std::shared_ptr<AuthenticatedFastLane> &lane) = 0;
    // An application map a lane delivered, with the group media link it came over.
    virtual QCoro::Task<> receiveApplication(QString peerId, wendl::Json map,
                                             std::shared_ptr<GroupMediaLink> groupMediaLink) = 0;
    // A hotspot reservation paused hosting: the addresses and the announcement are withdrawn.
    virtual QCoro::Task<> hostingPaused() = 0;
    // The reservation ended: hosting comes back if it was on. StateError "Local hosting
    // restoration pending" when the LAN transport still has no host.
    virtual QCoro::Task<> restoreHosting() = 0;
};

class FastLanes : public std::enable_shared_from_this<FastLanes> {
public:
    static constexpr wendl::Micros kHotspotForegroundWait = std::chrono::seconds(120);
    static constexpr wendl::Micros kFastLaneCapabilityWait = std::chrono::seconds(10);

    FastLanes(TransportContext context, FastLanesPort &port, ContactStanding &contacts);
    ~FastLanes();
    FastLanes(const FastLanes &) = delete;
    FastLanes &operator=(const FastLanes &) = delete;

    // The coordinator, created on first use over the hotspot backend; none before.
    FastLaneCoordinator &_fastLanes();
    const std::shared_ptr<FastLaneCoordinator> &coordinator() const { return _fastLaneCoordinator; }
    // The coordinator's backend, once the coordinator was made; its hotspot entry, made on first use.
    const std::shared_ptr<CompositeFastLaneBackend> &backend() const { return _fastLaneBackend; }
    std::shared_ptr<HotspotFastLaneBackend> hotspotBackend();

    // The open lane of a peer; reading the revision subscribes observers to lane changes.
    std::shared_ptr<AuthenticatedFastLane> lane(const QString &peerId) const { return _authenticatedLanes.value(peerId); }
    const QHash<QString, std::shared_ptr<AuthenticatedFastLane>> &lanes() const { return _authenticatedLanes; }
    std::int64_t revision() const { return _fastLaneRevision.value(); }
    QBindable<std::int64_t> bindableRevision() { return &_fastLaneRevision; }

    // None without a known fingerprint or with a verified one that differs from it.
    std::optional<wendl::FastLaneAccess> _fastLaneAccess(const QString &peerId) const;
    // What a lane delivers: an application packet. FormatError "Invalid fast application packet";
    // GroupAdmissionCancelled for group media on a lane whose session has no peer profile.
    QCoro::Task<> _receiveFastLaneData(QString peerId, QByteArray bytes, bool withPeerProfile);
    void _fastLaneClosed(const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane);

    // A file network attempt runs or an app-sharing network is owned.
    bool fastLaneBusy() const;
    bool _fileNetworkBusy() const;
    bool _hotspotForeground() const;
    // FastLaneDeferred without a foreground window, or when none came within the wait.
    QCoro::Task<bool> _prepareHotspotRadios(HotspotRadioRequest request);
    // False when `condition` fails, `cancel` settles or `limit` passes first.
    QCoro::Task<bool> _waitForAppForeground(wendl::Future<void> cancel, std::function<bool()> condition,
                                            wendl::Micros limit);
    // Settles every wait for the foreground.
    void _wakeForegroundWaiters();
    HotspotApproval &_hotspotApprovals();
    // None before its first use.
    const std::shared_ptr<HotspotApproval> &hotspotApproval() const { return _hotspotApproval; }
    // One help dialog at a time; confirming opens the Wi-Fi settings.
    QCoro::Task<> _showHotspotPermissionHelp(bool publicNetwork = false);
    // None while the LAN transport is not built. Pausing withdraws the announcement; ending
    // restores hosting or fails with "Local hosting restoration pending".
    std::shared_ptr<wendl::HotspotLanReservation> createHotspotLanReservation();
    // Whether the nearby radio is in manual use, which keeps the fast lanes away from it; created
    // on first use and closed with the transport.
    std::shared_ptr<NearbyRadioArbiter> radioArbiter();
    const std::shared_ptr<NearbyRadioArbiter> &arbiter() const { return nearbyRadioArbiter; }

    // A lane for a file; none while an app-sharing network is owned.
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(FileLaneRequest request);
    void abortFileFastLane(const QString &peerId, const QString &uniqueId);
    QCoro::Task<bool> canPrepareFileFastLane();

private:
    std::shared_ptr<FastLaneCoordinator> _createFastLanes();
    // Open, communicating, the nearby radio neither in manual use nor leased.
    bool _fastLaneAvailable() const;
    QCoro::Task<std::shared_ptr<AuthenticatedFastLane>>
    _openAuthenticatedLane(FastLaneCoordinatorDeps::Authentication authentication);
    // Whether this device takes the file over a lane now.
    QCoro::Task<bool> _incomingFileLaneReady(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash);
    // The hotspot network dialog for the preparation's contact and file; false without one.
    QCoro::Task<bool> _askHotspotApproval(wendl::FastLanePreparation preparation, std::function<bool()> stillWanted,
                                          wendl::Future<void> cancelled);

    TransportContext context_;
    FastLanesPort &port_;
    ContactStanding &contacts_;

    std::shared_ptr<FastLaneCoordinator> _fastLaneCoordinator;
    QHash<QString, std::shared_ptr<AuthenticatedFastLane>> _authenticatedLanes;
    std::shared_ptr<HotspotApproval> _hotspotApproval;
    bool _showingHotspotHelp = false;
    QProperty<std::int64_t> _fastLaneRevision{0};
    std::shared_ptr<NearbyRadioArbiter> nearbyRadioArbiter;
    // The coordinator's backend, built with it; the sockets and URL launcher it uses.
    std::shared_ptr<CompositeFastLaneBackend> _fastLaneBackend;
    std::shared_ptr<wendl::HotspotSockets> _hotspotSockets;
    std::unique_ptr<UrlLauncher> _ownUrlLauncher;
    // Settled each time the window comes to the foreground.
    std::vector<wendl::Completer<void>> _foregroundWaiters;
};

} // namespace wendloper

#pragma once

// The protocol stack as one part: its assembly (the identities and the identity secret's storage,
// the LAN transport, the router and its stores, which every part's context points at; the group
// engine and its store), the radio it builds once the router runs, communication start and stop
// as eligibility changes, the LAN host, the reactions to the contact restriction and the block
// list, power and relay settings, the self test's Bluetooth check, the 10 s connection
// maintenance with its reconnection rounds, and the order in which every part shuts down.

#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/power_schedule.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_dependencies.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_peer.h"
#include "mesh/area/public_area.h"
#include "safety/area_flag.h"
#include "session/secure_session.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QMap>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class DiscoveryIdentity;
class IdentityPersistence;
class LanTransport;
class MeshIdentity;
class MeshRouter;
class ProtocolClock;
class ServiceBrowser;
class Timer;
class TalkieFloorSignal;
} // namespace wendl

class QObject;

namespace wendloper {

class BitchatTunnel;
class ContactStanding;
class DatabaseMeshStore;
class EnvelopeRoutes;
class FeatureMeshStore;
class KnownPeerAddresses;
class PreferenceStore;
class PublicMeshStore;
class FastLanes;
class InPersonHosting;
class LocalSessions;
class MeshNoiseSessions;
class MeshRouterBleAdapter;
class PairingBroker;
class PeerDirectory;
class WaveRequests;

using Dispose = std::function<void()>;

// A recognised mesh peer a maintenance pass offers to the automatic connection: the contact, the
// addresses kept from its announcement and the alias it shows.
struct MeshReconnectOffer {
    QString contactId;
    QString firstAddress;
    QStringList furtherAddresses;
    QString aliasId;
};

// What the stack reads and asks of the rest of the service: the lifecycle and identity state the
// hub keeps, the reactions that are other features', and the features' shutdown steps.
class TransportStackPort {
public:
    virtual ~TransportStackPort() = default;

    // The object the stack's signal connections live in.
    virtual QObject *context() = 0;
    virtual bool hasUi() const = 0;
    virtual int meshHandshakeStarts() const = 0;

    // The host's announcement and the area, as their parts keep them.
    virtual void setGroupCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media) = 0;
    // Callers share one running announcement.
    virtual QCoro::Task<> announceProfile() = 0;
    virtual void setAreaFlags(const std::vector<wendl::AreaFlag> &flags) = 0;
    // A received post, or with `notify` false a replayed one.
    virtual QCoro::Task<> receiveArea(wendl::AreaPost post, bool notify) = 0;
    virtual bool areaVoiceAvailable() const = 0;
    // The router's custody count of a post it carries; `reference`: the message it belongs to.
    virtual void recordCustody(const QString &id, const std::optional<QString> &reference, int count) = 0;
    // A talk-floor signal of the public area.
    virtual void observePublicTalkieFloor(const wendl::PeerProfile &profile,
                                          const wendl::TalkieFloorSignal &signal) = 0;
    virtual QCoro::Task<> receiveMeshData(wendl::MeshPeer peer, QByteArray payload) = 0;

    // Contacts and peers, and what the LAN transport asks of them.
    virtual void expireConversationConsents() = 0;
    virtual std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const = 0;
    virtual bool restrictedContacts() const = 0;
    virtual bool inPersonAdditionActive() const = 0;
    virtual bool consentedWithRecognition(const QString &peerId) const = 0;
    virtual wendl::PeerProfile profile() const = 0;
    virtual wendl::PeerProfile publicProfile() const = 0;
    virtual QCoro::Task<std::optional<bool>> verifyPrivatePeer(wendl::PeerProfile publicPeer,
                                                               wendl::PeerProfile privateProfile, bool automatic,
                                                               bool allowInPerson) = 0;
    virtual QCoro::Task<> connectAutomatically(QString contactId, QString firstAddress, QStringList furtherAddresses,
                                               QString aliasId) = 0;
    virtual void attach(wendl::SecureSession *session) = 0;
    virtual void onLanDiscoveryEvent(const LanBrowserEvent &event) = 0;
    virtual void refreshLanPeers(bool retryConnections) = 0;
    virtual QCoro::Task<> refreshPeers() = 0;
    virtual void refreshFindingPresence() = 0;
    virtual QCoro::Task<> refreshMomentConnections() = 0;

    // Groups: what the engine the stack builds asks of the contacts and the talk floors; the
    // attached group media is flushed after the engine on every pass.
    virtual bool groupPermitted(const wendl::PrivateGroup &group) const = 0;
    virtual QList<wendl::PeerProfile> groupContacts() const = 0;
    virtual void observeGroupTalkieFloor(const QString &groupId, const wendl::PeerProfile &profile,
                                         const wendl::TalkieFloorSignal &signal) = 0;
    virtual void flushGroupMedia() = 0;

    // The reactions of other features to what the stack observes.
    virtual void publicLinksChanged() = 0;
    // Withdraws what the peer may still fetch of this node's files.
    virtual QCoro::Task<> revokeFileAccess(QString peerId) = 0;

    // The features' shutdown steps, in the order the stack runs them once disposing began.
    virtual QCoro::Task<> closeMoments() = 0;
    virtual QCoro::Task<> closeSocialProfile() = 0;
    // Finding, the monitor, area voice, the broadcast streams and group media.
    virtual QCoro::Task<> closeMediaFeatures() = 0;
    // Closes the service as a lifecycle and begins closing the transfer control.
    virtual QCoro::Task<> closeLifecycle() = 0;
    virtual QCoro::Task<> closeTransferControl() = 0;
};

// The parts the stack drives. They are made after the stack, whose handles their contexts point at.
struct TransportStackParts {
    BitchatTunnel &tunnel;
    MeshNoiseSessions &noise;
    LocalSessions &local;
    PairingBroker &pairing;
    ContactStanding &contacts;
    WaveRequests &waves;
    FastLanes &lanes;
    InPersonHosting &hosting;
    PeerDirectory &peers;
    EnvelopeRoutes &routes;
};

class TransportStack : public std::enable_shared_from_this<TransportStack> {
public:
    // Identity reads and writes wait this long for the secure store.
    static constexpr wendl::Micros kIdentityStoreLimit = std::chrono::seconds(10);
    // Aliases retired in the router at start, at most.
    static constexpr int kMaxRetiredAliasesAtStart = 8;
    static constexpr const char *kLinkStopped = "Link stopped responding";
    static constexpr const char *kGroupCapabilitiesKey = "groupCapabilities";
    static constexpr const char *kGroupMediaCapabilitiesKey = "groupMediaCapabilities";
    static constexpr const char *kGroupsUnavailable = "Groups unavailable";

    // The connection maintenance runs this often while communication is started.
    static constexpr wendl::Micros kMaintenanceInterval = std::chrono::seconds(10);
    // Message resumption and the host re-announcement run on every third reconnection round.
    static constexpr int kResumeEveryRounds = 3;
    static constexpr wendl::Micros kAnnounceDelay = std::chrono::milliseconds(500);

    // The collaborators and the machine's facilities, which every part's context refers to.
    TransportStack(TransportStackPort &port, TransportDependencies dependencies, TransportPlatform platform);
    ~TransportStack();
    TransportStack(const TransportStack &) = delete;
    TransportStack &operator=(const TransportStack &) = delete;
    // Once, before any other call.
    void bind(TransportContext context, TransportStackParts parts);
    const TransportDependencies &dependencies() const { return dependencies_; }
    const TransportPlatform &platform() const { return platform_; }

    // The handles that initialize sets; every part's context points at them.
    const SetByInitialize<wendl::MeshIdentity> &identity() const { return _identity; }
    const SetByInitialize<wendl::DiscoveryIdentity> &discoveryIdentity() const { return _discoveryIdentity; }
    // The three values of a discovery proof, taken at one moment: the discovery identity's
    // generation, its current identity and the public profile.
    wendl::SessionDiscoveryProof currentDiscoveryProof() const;
    const SetByInitialize<wendl::LanTransport> &lan() const { return _lan; }
    const SetByInitialize<wendl::MeshRouter> &mesh() const { return _mesh; }
    // None before initialize built it.
    const wendl::ProtocolClock *clock() const { return _clock.get(); }
    DatabaseMeshStore *meshQueueStore() const { return queueStore.get(); }
    bool meshStarted() const { return _meshStarted; }
    // Drops the LAN transport and the router once the links over them are gone.
    void releaseTransports();

    // Assembly: preferences, clock, identities and their persistence, contacts, the LAN
    // transport, the router and its stores, groups, the router's start, then completeAssembly.
    // StateError when called a second time.
    QCoro::Task<> initialize();
    // Bluetooth LE, the diagnostics sampler, and the stack's subscriptions when registration came first.
    void completeAssembly();

    // Groups: the engine and its store, which initialize builds and starts, and what the engine lists.
    const SetByInitialize<TransportGroupEngine> &groupEngine() const { return groupEngine_; }
    bool groupsAvailable() const { return groupsAvailable_.value(); }
    QBindable<bool> bindableGroupsAvailable() { return &groupsAvailable_; }
    QBindable<bool> bindableGroupsQuarantined() { return &groupsQuarantined; }
    QBindable<QList<PrivateGroup>> bindableGroups() { return &groups; }
    // Starts the engine again while it is unavailable or holds quarantined records, then
    // flushes it (single run). StateError "Groups unavailable" when the build made no engine.
    wendl::Future<void> recoverGroups();

    // Identity persistence.
    bool identityPersisted() const { return identityPersisted_.value(); }
    QBindable<bool> bindableIdentityPersisted() { return &identityPersisted_; }
    // Checks and rewrites the stored identity secret (single run).
    wendl::Future<void> recoverIdentityPersistence();
    // Writes the identity secret now, once initialize set the writer.
    QCoro::Task<> persistIdentity();
    // After shutdown: lets pending identity writes reach the secure store.
    QCoro::Task<> settleIdentityStorage();
    BleMeshTransport *ble() const { return _ble.get(); }
    QBindable<BleStatus> bindableBleStatus() { return &bleStatus; }
    QBindable<int> bindableBleLinkCount() { return &bleLinkCount; }
    int bleLinkCountValue() const { return bleLinkCount.value(); }

    // The alias the discovery identity shows now.
    QBindable<QString> bindableCurrentAlias() { return &currentAlias_; }
    // Counts the mesh changes the stack reacted to; bindings that read the router follow it.
    std::int64_t meshRevision() const { return meshRevision_.value(); }
    // Whether the application's window is in the foreground, as the shell reports it.
    bool uiForeground() const { return uiForeground_; }
    void setUiForeground(bool foreground) { uiForeground_ = foreground; }
    // Shutdown began closing the features.
    bool disposing() const { return disposing_; }

    // Registration: follows the gate, the profile, the contact restriction and the block list.
    void onInit();
    QCoro::Task<> start();
    bool started() const { return _started; }
    QCoro::Task<> _pauseForEligibility();
    // Single run. Answers at once while communication is not allowed.
    QCoro::Task<> startBluetooth();
    bool bluetoothStartPending() const { return _bluetoothStart.isPending(); }
    bool lanSessionsSubscribed() const { return bool(_lanSessionsSubscription); }

    // The LAN host and its announcement; nothing while a start or a manual connection runs, the
    // host is paused for a temporary network or communication is not allowed.
    QCoro::Task<> startHosting();
    QCoro::Task<> stopHosting();
    bool isHosting() const { return hosting.value(); }
    // A manual connection holds the same slot as a hosting start.
    bool hostingStarting() const { return _hostingStarting.value(); }
    void setHostingStarting(bool starting) { _hostingStarting = starting; }
    void setHostingUnavailable(bool unavailable) { hostingUnavailable = unavailable; }
    // Hosting paused for a temporary network: no addresses and no browser client to offer.
    void clearHostedContent();
    QBindable<bool> bindableHosting() { return &hosting; }
    QBindable<bool> bindableHostingUnavailable() { return &hostingUnavailable; }
    // Hosting runs but the DNS-SD browser could not start or the own announcement fails: contacts
    // are found again only at the addresses they were last reached at.
    QBindable<bool> bindableLocalDiscoveryOff() { return &localDiscoveryOff; }
    QBindable<QStringList> bindableLocalAddresses() { return &localAddresses; }
    QBindable<bool> bindableHostingStarting() { return &_hostingStarting; }
    QBindable<bool> bindableOfflineWebAvailable() { return &offlineWebAvailable; }
    wendl::ServiceBrowser *lanBrowser() const { return _lanBrowser.get(); }
    // Shuts every part down once; later calls share the first.
    QCoro::Task<> shutdown();
    std::optional<wendl::Future<void>> shutdownRun() const { return _shutdown; }
    bool shuttingDown() const { return _shutdown.has_value(); }
    // The identities are loaded and the verified directory is in place.
    bool identityReady() const { return _identityReady; }
    bool relayPerformance() const { return _relayPerformance; }
    // Drops the links and timers before the router and identities they point at.
    void release();

    // Power, relay and the self test.
    void setPowerSchedule(PowerSchedule schedule);
    void setRelayPerformance(bool enabled);
    bool bitchatRelayAllowed() const;
    const std::optional<PowerSchedule> &powerSchedule() const { return _powerSchedule; }
    // Replaced whenever the relay's permission changes; the relay owner compares the one it began with.
    const std::shared_ptr<int> &powerScheduleToken() const { return _powerScheduleToken; }
    // The media a self test probes: the local network, and Bluetooth LE once its check passed.
    int selfTestMedia() const;
    // False while closed or communication is not allowed; else `permitted`.
    bool _selfTestAllowed(const std::function<bool()> &permitted) const;
    QCoro::Task<BluetoothSelfTestCheck> selfTestBluetoothCheck();

    // Maintenance. Asks for one more pass; the running drain, which fails with the failure of the
    // pass that ended it.
    QCoro::Task<> maintainConnections();
    QCoro::Task<> _drainConnectionMaintenance();
    // Does nothing while closed or while communication is not allowed.
    QCoro::Task<> _maintainConnections();
    bool _blocksDiscoveryRotation() const;
    void _reconnectKnownPeers();
    // Every recognised mesh peer with the addresses of its announcement that may be dialled.
    std::vector<MeshReconnectOffer> _meshReconnectOffers() const;
    // Notes where each known contact was reached: the address this node dialled for a session
    // that authenticated as the contact, and the addresses of the contact's presence.
    void _rememberPeerAddresses(const std::vector<MeshReconnectOffer> &meshOffers);
    // The known contacts that no mesh offer covers, at the addresses they were last reached at.
    std::vector<MeshReconnectOffer> _storedReconnectOffers(const std::vector<MeshReconnectOffer> &meshOffers) const;

private:
    friend class TransportServiceTestAccess;

    const Logger &log() const { return context_->log(); }
    bool closed() const { return context_->closed(); }
    bool communicationAllowed() const;
    wendl::Timestamp now() const { return context_->now(); }

    QCoro::Task<> loadIdentity();
    QCoro::Task<> persistIdentityNow();
    QCoro::Task<> recoverIdentityNow();
    void restoreContacts();
    void buildLan();
    void buildMesh();
    void readGroupCapabilities();
    // Steps 15-16: the group store and the engine, then its start; a failure leaves groups unavailable.
    QCoro::Task<> startGroups();
    GroupEngineValues groupEngineValues();
    QCoro::Task<> startGroupEngine();
    void flushGroups();
    QCoro::Task<> closeGroupEngine();
    QCoro::Task<> retireRecentAliases();
    void onLinkDrop(const QString &linkId);
    void buildBle();
    void installDiagnostics();
    void _subscribeStack();
    QCoro::Task<> _reactToEligibility(bool allowed);
    QCoro::Task<> _reactToMeshChange();
    void _scheduleProfileAnnouncement();
    QCoro::Task<> _announceChangedProfile();
    QCoro::Task<> _startLanBrowsing();
    QCoro::Task<> _runBluetoothStart();
    // False when the UI went away before the notice could be shown.
    QCoro::Task<bool> _explainBlePermission();
    QCoro::Task<> _disposeTransport();
    // The contact restriction changed (the access generation already counted it): pairing
    // requests, consents and sessions that lost permission end, then the profile is announced again.
    void _queueContactPolicyUpdate();
    // The block list changed: links of blocked peers close and their file access ends.
    void _onBlockListChanged();
    QCoro::Task<> refreshHostedAddresses();
    QCoro::Task<> resumePending(QString deviceId);

    TransportStackPort &port_;
    const TransportDependencies dependencies_;
    const TransportPlatform platform_;
    std::optional<TransportContext> context_;
    BitchatTunnel *tunnel_ = nullptr;
    MeshNoiseSessions *noise_ = nullptr;
    LocalSessions *local_ = nullptr;
    PairingBroker *pairing_ = nullptr;
    ContactStanding *contacts_ = nullptr;
    WaveRequests *waves_ = nullptr;
    FastLanes *lanes_ = nullptr;
    InPersonHosting *hosting_ = nullptr;
    PeerDirectory *peers_ = nullptr;
    EnvelopeRoutes *routes_ = nullptr;

    // Identity.
    bool initializeStarted = false;
    SetByInitialize<PreferenceStore> _preferences;
    std::unique_ptr<wendl::ProtocolClock> _clock;
    std::shared_ptr<wendl::IdentityPersistence> _identityPersistence;
    QProperty<bool> identityPersisted_{true};
    SetByInitialize<wendl::MeshIdentity> _identity;
    SetByInitialize<wendl::DiscoveryIdentity> _discoveryIdentity;
    wendl::SerialChain _identityWrites;
    std::function<QCoro::Task<>()> _persistIdentity;
    std::function<QCoro::Task<>()> _recoverIdentity;
    SingleRun<void> _identityRecovery;
    bool _identityLoaded = false;
    bool _identityReady = false;
    // The recovery found a different stored identity: it never writes again.
    bool identityConflict = false;

    // The LAN transport, the router and its stores.
    SetByInitialize<wendl::LanTransport> _lan;
    std::unique_ptr<DatabaseMeshStore> queueStore;
    std::unique_ptr<PublicMeshStore> publicStore;
    std::unique_ptr<FeatureMeshStore> flagStore;
    std::unique_ptr<FeatureMeshStore> updateStore;
    SetByInitialize<wendl::MeshRouter> _mesh;
    bool _meshStarted = false;

    // Groups; the store outlives the engine that writes to it.
    std::unique_ptr<GroupDatabaseStore> groupStore;
    SetByInitialize<TransportGroupEngine> groupEngine_;
    QProperty<QList<PrivateGroup>> groups;
    QProperty<bool> groupsAvailable_{false};
    QProperty<bool> groupsQuarantined{false};
    SingleRun<void> _groupRecovery;

    // Bluetooth LE and what it reports.
    QProperty<BleStatus> bleStatus{BleStatus::starting};
    QProperty<int> bleLinkCount{0};
    std::unique_ptr<MeshRouterBleAdapter> bleRouter;
    std::unique_ptr<BleMeshTransport> _ble;
    QMetaObject::Connection _bleChangesSubscription;
    bool _bluetoothSelfTestPassed = false;
    bool _bluetoothStarting = false;
    SingleRun<void> _bluetoothStart;

    // Power and relay.
    std::shared_ptr<int> _powerScheduleToken = std::make_shared<int>(0);
    std::optional<PowerSchedule> _powerSchedule;
    bool _relayPerformance = false;

    // Start and stop.
    QProperty<QString> currentAlias_;
    QProperty<std::int64_t> meshRevision_{0};
    bool uiForeground_ = true;
    bool disposing_ = false;
    bool _started = false;
    wendl::SerialChain _eligibilityChain;
    wendl::SerialChain _contactPolicyChain;
    std::optional<wendl::Future<void>> _shutdown;
    std::vector<Dispose> _observers;
    Dispose _blockListObserver;
    Dispose _platformDiscoverySubscription;
    std::unique_ptr<wendl::Timer> _announceDebounce;
    std::unique_ptr<wendl::ServiceBrowser> _lanBrowser;
    Dispose _lanBrowserSubscription;
    QMetaObject::Connection _lanSessionsSubscription;
    QMetaObject::Connection _meshChangesSubscription;
    // Mesh changes are handled one at a time, in order; at most one reaction waits behind the
    // running one.
    wendl::SerialChain _meshChangeChain;
    bool _meshChangeWaiting = false;

    // Hosting.
    QProperty<bool> hosting{false};
    QProperty<bool> offlineWebAvailable{false};
    QProperty<bool> _hostingStarting{false};
    QProperty<QStringList> localAddresses;
    QProperty<bool> hostingUnavailable{false};
    QProperty<bool> lanBrowsingUnavailable{false};
    QProperty<bool> localDiscoveryOff{false};

    // Maintenance.
    std::unique_ptr<wendl::Timer> _maintenanceTimer;
    SingleRun<void> _maintenanceRun;
    bool _maintenanceRequested = false;
    int _reconnectRound = 0;
    QSet<QString> _resumingPeers;
    std::unique_ptr<KnownPeerAddresses> _knownAddresses;
};

} // namespace wendloper

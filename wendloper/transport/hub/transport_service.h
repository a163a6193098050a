#pragma once

// The one object between every feature service and every link. The constructor only records its
// collaborators; initialize builds the protocol stack once (identity, LAN transport, mesh router,
// group engine, Bluetooth LE) without opening a link or sending anything; registration starts
// communication and closing the registry shuts it down.
//
// Features that are not part of the build yet answer through their refusal paths: false, none,
// or their "... unavailable" error.

#include "service/bitchat/bitchat_account_transport.h"
#include "service/core/app_lifecycle.h"
#include "service/finding/finding_transport.h"
#include "service/messaging/message_repository_participants.h"
#include "service/messaging/messaging_transport.h"
#include "service/moments/moment_transport.h"
#include "service/safety/safety_transport.h"
#include "service/shell/shell_ports.h"
#include "transport/area/area_board_transport.h"
#include "transport/bitchat/bitchat_public_bridge.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/talkie_floor_port.h"
#include "transport/files/file_control.h"
#include "transport/hosting/in_person_hosting_transport.h"
#include "transport/groups/group_links.h"
#include "transport/hub/transport_service_parts.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_dependencies.h"
#include "transport/ports/transport_feature_types.h"
#include "transport/stack/transport_stack.h"
#include "transport/wire/group_frame.h"

#include "core/async.h"
#include "core/ordered_map.h"
#include "core/timestamp.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"
#include "safety/shared_location.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_router.h"
#include "session/secure_session.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace wendl {
class DiscoveryIdentity;
class MeshIdentity;
class MeshRouter;
class MeshSelfTestSession;
class AreaPost;
} // namespace wendl

namespace wendloper {

class Logger;
class BitchatRuntimePort;
class SocialLinks;
class BlacklistService;
class CommunityPolicyService;

class TransportService final : public AppLifecycle,
                               public ShellTransport,
                               public TransportHistory,
                               public BitchatAccountTransport,
                               private TransportServiceParts {
    Q_OBJECT

public:
    // Identity reads and writes wait this long for the secure store.
    static constexpr wendl::Micros kIdentityStoreLimit = TransportStack::kIdentityStoreLimit;
    // Consent of a newly paired contact without a recognition deadline.
    static constexpr wendl::Micros kConsentLifetime = ContactStanding::kConsentLifetime;

    static constexpr const char *kConsentExpired = "Conversation consent expired";
    static constexpr const char *kGroupsUnavailable = TransportStack::kGroupsUnavailable;

    using EnvelopeOptions = MessagingTransport::EnvelopeOptions;

    TransportService(TransportDependencies dependencies, TransportPlatform platform);
    ~TransportService() override;

    // Hub.
    const Logger &log() const;
    wendl::Timestamp areaNow() const;
    wendl::Timestamp messageClock() const { return areaNow(); }
    QString publicDiscoveryId() const;
    QString localIdentityFingerprint() const;
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const;
    std::int64_t bitchatDiscoveryGeneration() const;
    std::optional<QString> getRadioDeviceId(const QString &endpointId) const;

    // Stack assembly. Fails when the discovery identity cannot be built or the router cannot
    // start; StateError when called a second time.
    QCoro::Task<> initialize();
    // Checks and rewrites the stored identity secret (single run).
    wendl::Future<void> recoverIdentityPersistence();

    // Lifecycle.
    void onInit() override;
    QCoro::Task<> onClose() override;
    QCoro::Task<> shutdown();
    // Lets pending identity writes reach the secure store.
    QCoro::Task<> settleIdentityStorage();
    QCoro::Task<> start() override;
    QCoro::Task<> pause();
    void setUiForeground(bool foreground) override;
    bool started() const;
    // Single run. Answers at once while communication is not allowed.
    QCoro::Task<> startBluetooth();
    // Whether a Bluetooth start is running now.
    bool bluetoothStartPending() const;
    QCoro::Task<> stopHosting();
    // Asks for one more maintenance pass; the running drain, which fails with the failure of the
    // pass that ended it.
    QCoro::Task<> maintainConnections();

    // Power, relay, diagnostics and self test.
    void setPowerSchedule(PowerSchedule schedule);
    void setRelayPerformance(bool enabled);
    bool bitchatRelayAllowed() const;
    // The power schedule's relay token: replaced whenever a new schedule changes
    // `bitchatRelayAllowed`; holders compare it with the one they captured.
    std::shared_ptr<const void> bitchatRelayEpoch() const;
    wendl::MeshRouterDiagnostics diagnostics() const;
    wendl::MeshRelayStatistics relayStatistics() const;
    bool pairingInProgress() const;
    // The media a self test probes: the local network, and Bluetooth LE once its check passed.
    int selfTestMedia() const;
    std::shared_ptr<wendl::MeshSelfTestSession> openSelfTest(std::function<bool()> permitted);
    bool selfTestLanVisible() const;
    QCoro::Task<BluetoothSelfTestCheck> selfTestBluetoothCheck();

    // The repository's view.
    bool groupEngineStarted() const override;
    PrivateGroupEngine &groupEngine() override;
    QCoro::Task<> clearAreaHistory() override;

    // Contacts, permission and consent.
    bool restrictedContacts() const;
    bool isAuthorizedContact(const QString &peerId) const;
    bool hasKnownIdentity(const QString &peerId) const;
    bool hasVerifiedIdentity(const QString &peerId) const;
    bool hasConversationConsent(const QString &peerId) const;
    QList<wendl::PeerProfile> knownContacts() const;
    QSet<QString> knownContactIds() const;
    QStringList authorizedContactIds() const;
    AccessRevision findingAccessRevision(const QString &peerId) const;
    // Moves a consented contact's consent to the activity time plus a day when that is later.
    void recordLocalMessage(const QString &peerId, wendl::Timestamp time);

    // Signals.
    QBindable<bool> bindableIdentityPersisted();
    QBindable<QString> bindableCurrentAlias();
    QBindable<bool> bindableGroupsAvailable();
    QBindable<bool> bindableGroupsQuarantined();
    QBindable<QList<PrivateGroup>> bindableGroups();
    QBindable<QMap<QString, QString>> bindableKnownIdentities();
    QBindable<QMap<QString, QString>> bindableVerifiedIdentities();
    // The user's recognition choices, peer id to on or off.
    QBindable<QMap<QString, bool>> bindableRecognition();
    // The pending pairing requests, and the contacts with a verification request under way.
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests();
    QBindable<QStringList> bindableVerificationRequests();
    QBindable<BleStatus> bindableBleStatus();
    QBindable<int> bindableBleLinkCount();
    QBindable<bool> bindableHosting();
    QBindable<bool> bindableHostingUnavailable();
    // Hosting runs without DNS-SD browsing or announcement.
    QBindable<bool> bindableLocalDiscoveryOff();
    QBindable<QStringList> bindableLocalAddresses();
    QBindable<int> bindableConnectedLanSessions();
    // While hosting starts or a typed address is being joined.
    QBindable<bool> bindableConnectionBusy();
    // The browser client is served by the own host.
    QBindable<bool> bindableWebClientAvailable();
    QBindable<std::int64_t> bindablePairingRevision();
    bool identityPersisted() const;
    bool groupsAvailable() const;

    // What private messaging reaches of the transport: the envelope routes.
    MessagingTransport &messagingTransport();

    // Send path and route predicates: the forwards of what messaging and the screens ask.
    wendl::Timestamp protocolNow() const { return areaNow(); }
    bool isClosed() const override { return closed(); }
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt);
    bool canQueueSealed(const QString &peerId) const;
    bool usesSecureTransport(const QString &peerId) const;
    bool isSecureEndpoint(const std::optional<QString> &endpointId) const;
    bool usesMeshDelivery(const QString &peerId) const;
    bool hasDirectFastRoute(const QString &peerId) const;
    bool hasFastRoute(const QString &peerId) const;
    // Closes the first LAN session of the peer with "Heartbeat timeout".
    void markRouteUnavailable(const QString &peerId);
    // The text unchanged over a secure transport; else encrypted with the per-device key
    // (WebCryptoEncryptionException "No shared key found for device: <id>" without one).
    QCoro::Task<QString> encodeEnvelope(QString peerId, QString envelope);
    // StateError "Eligibility required" / "Unknown private recipient" / "Conversation revoked
    // during send"; UnsupportedError "Nearby requires Android"; the route's own errors.
    QCoro::Task<> sendBytes(QString endpointId, QByteArray bytes);
    // Takes the first open route: fast lane, committed channel, private tunnel, sealed mesh packet.
    // StateError "Fast peer revoked" / "Peer disconnected" / "Recipient has not consented to
    // conversation" / "Ordinary peer route unavailable" / "Direct fast link required for disk
    // segments" / "Unknown private recipient" / "Conversation revoked during send" / "Private send
    // queue full"; UnsupportedError "Nearby requires Android"; the route's own errors.
    QCoro::Task<> sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options);
    QCoro::Task<> sendEnvelope(QString peerId, GroupFrame frame, EnvelopeOptions options);

    // Private mesh Noise sessions: the forwards of what other services ask.
    bool isSecureReady(const QString &peerId) const;
    // The mesh handshakes the Noise session policy admitted since initialize.
    int meshHandshakeStarts() const;
    int meshNoiseSessions() const;

    // Bitchat private tunnel: what the screens ask.
    bool recognitionEnabled(const QString &peerId) const;
    // What the Bitchat discovery runtime reaches of the service: the owner binding, the private
    // tunnel and the public bridge.
    BitchatRuntimePort &bitchatRuntimePort();

    // Bitchat public bridge; the public room reaches it through the runtime port's room().
    // The router's outside publication while the transport is open, communication allowed,
    // contacts unrestricted, the user discoverable and `live` holds. StateError "External public
    // publication retired" / "Public rate limit", or the publication's own failure.
    template<typename T>
    QCoro::Task<T> publishBitchatPublic(std::function<bool()> live, std::function<QCoro::Task<T>()> publication);

    // Pairing, requests, verification, waves: forwards to the pairing broker and the waves.
    bool inPersonAdditionActive() const;
    // False for every refusal or failure of the local connection.
    QCoro::Task<bool> connect(QString address);
    QCoro::Task<> resetPairing(QString peerId);
    QCoro::Task<> setRecognition(QString peerId, bool enabled);
    // True when a session was begun or an invite sent.
    QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request);
    QCoro::Task<> requestPeer(QString peerId);
    bool canRequestPeer(const QString &peerId) const;
    QCoro::Task<bool> requestInPersonPeer(QString alias);
    void allowRequestedPeer(const QString &peerId);
    QCoro::Task<> disconnect(QString endpointId);
    // StateError "Conversation consent unavailable" / "Contact unavailable" / "Verification could
    // not start"; TimeoutError "Verification busy".
    QCoro::Task<> requestVerification(QString peerId);
    QCoro::Task<> clearVerification(QString peerId);
    bool wavePending(const QString &peerId) const;

    // Peers and the device list.
    QCoro::Task<> refreshPeers();
    void removeNearbyEndpoint(const QString &endpointId);
    std::optional<QString> nearbyEndpoint(const QString &peerId) const;
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const;

    // LAN discovery and the host announcement.
    void onLanDiscoveryEvent(const LanBrowserEvent &event);
    // In announcement order: id, consent, name, age, gender, visible, r0, r1.
    wendl::OrderedMap<QString, QString> lanDiscoveryAttributes() const;

    // Nearby sessions. Without the nearby facility (the desktop) every send and close on their
    // channels fails with UnsupportedError "Nearby requires Android".
    // From preparation until the connection is established.
    static constexpr wendl::Micros kNearbySetupTimeout = LocalSessions::kNearbySetupTimeout;
    // True when the endpoint is accepted: a channel, its records and the set-up timer.
    bool prepareNearbySession(const QString &endpointId, const QString &deviceId, const QString &endpointName);
    // Runs the secure session over a prepared endpoint; an error only when the session cannot be
    // built (its setup error), after the endpoint was removed.
    QCoro::Task<> startNearbySession(QString endpointId, bool initiator);
    // A payload that the channel refuses removes the endpoint.
    void receiveNearbySession(const QString &endpointId, const QByteArray &payload);
    bool hasNearbySession(const QString &endpointId) const;
    void trackNearbyEndpoint(const QString &endpointId, const QString &deviceId, const QString &endpointName);
    bool nearbyPeerAllowed(const QString &deviceId) const;
    QCoro::Task<> startHosting();

    // Area, groups, finding, moments, social profile, fast lanes, invitations.
    // The public area: the board serves the screens, the controllers and the area voice.
    AreaBoardTransport &area() const;
    // The contact id behind a public alias, else the alias.
    QString areaAuthorId(const QString &alias) const;
    QString areaAuthorId(const wendl::PeerProfile &profile) const { return areaAuthorId(profile.id); }
    QString publicSosAlias() const;
    // StateError "Public update unavailable".
    QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                   std::optional<QString> id);
    // StateError "Emergency posting unavailable".
    QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt, QString sosId,
                                            QString authorName, std::optional<wendl::SharedLocation> location);

    // Private groups and group media.
    QString localGroupMemberId() const;
    bool contactRestrictionSelected() const;
    bool groupPermitted(const QString &groupId) const;
    // The group links serve the group screens, the notifications and group media.
    GroupLinksTransport &groupLinks() const;

    // The safety services' view: the safety links serve it, with the group posts and arrival
    // retries of the group links.
    SafetyTransport &safety() const;
    QList<wendl::AreaPost> areaPosts() const;
    QMap<QString, int> areaRelayCounts() const;

    // Talk floors and the baby monitor.
    TalkieFloorPort privateTalkieFloor(const QString &peerId);
    TalkieFloorPort groupTalkieFloor(const QString &groupId);
    BabyMonitorPort babyMonitorPort(const QString &peerId, const QString &sessionId);

    // Finding: the links serve the finding runtime.
    FindingTransport &finding() const;

    // The block list and community lists the moment features follow.
    BlacklistService &blockList() const;
    CommunityPolicyService &communityPolicy() const;
    // Contact moments: the links serve the moment owners.
    MomentTransport &moments() const;

    // Social profile, profile photos and waves: the links serve the social owners.
    SocialLinks &social() const;
    QString meshIdentityId() const;
    // The clock that runs the service's timers, and its own mesh identity.
    wendl::TimeSource &timeSource() const;
    const wendl::MeshIdentity &meshIdentity() const { return _privateIdentity(); }
    // The Bitchat mode runtime's view of the account: the identity's id once set, and whether
    // this is the registry's transport service.
    std::optional<QString> currentMeshIdentityId() const override;
    bool isTransportOf(const AppServices &services) const override;

    // Fast lanes and file transfers; messaging reaches the file calls through messagingTransport().
    // The lanes serve the nearby radio's arbiter and the hotspot's hold on the local network; the
    // file control runs the message service's revocation of a peer's incoming files.
    FastLanes &fastLanes() const;
    FileControl &fileControl() const;

    // In-person addition, app invitations and the sharing network: the hosting serves the screens.
    InPersonHostingTransport &hosting() const;

private:
    friend class TransportServiceTestAccess; // tests' and benches' way to the parts

    // The port each part is given and the maker that builds it; the hub's own.
    class Assembly;

    // Hub.
    bool _hasUi() const;
    wendl::MeshRouter &_meshRouter() const;
    wendl::DiscoveryIdentity &_discovery() const;
    const wendl::MeshIdentity &_privateIdentity() const;

    // Contacts, permission and consent.
    bool _blocked(const QString &peerId) const;
    QCoro::Task<> _rememberFeatures(wendl::SecureSession *session);
    void _expireConversationConsents();

    // Send path and route predicates.
    bool _floorContactAllowed(const QString &peerId) const;

    wendl::Timestamp nowFromRouter() const;
    bool consentedWithRecognition(const QString &peerId) const;
};

template<typename T>
QCoro::Task<T> TransportService::publishBitchatPublic(std::function<bool()> live,
                                                      std::function<QCoro::Task<T>()> publication)
{
    return bridge_->publish<T>(std::move(live), std::move(publication));
}

} // namespace wendloper

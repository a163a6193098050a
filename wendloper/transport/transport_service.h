#pragma once

// The one object between every feature service and every link. The constructor only records its
// collaborators; initialize builds the protocol stack once (identity, LAN transport, mesh router,
// group engine, Bluetooth LE) without opening a link or sending anything; registration starts
// communication and closing the registry shuts it down.
//
// Features that are not part of the build yet answer through their refusal paths: false, none,
// or their "... unavailable" error.

#include "service/app_lifecycle.h"
#include "service/message_repository_participants.h"
#include "service/shell_ports.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/transport_dependencies.h"

#include "core/async.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_peer.h"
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
class LanTransport;
class MeshIdentity;
class MeshRouter;
class SociableSessionSetup;
class AreaPost;
} // namespace wendl

namespace wendloper {

class Logger;
struct TransportServiceState;

// Whatever a feature port captured of a peer's standing; a fresh record that differs means the
// port is no longer current.
struct AccessRevision {
    QString account;
    std::int64_t peerRevision = 0;
    QString identityId;
    std::int64_t accessGeneration = 0;
    std::int64_t verificationRevision = 0;

    friend bool operator==(const AccessRevision &, const AccessRevision &) = default;
};

// The three values of a discovery proof, taken at one moment.
using DiscoveryProof = wendl::SessionDiscoveryProof;

class TransportService final : public AppLifecycle,
                               public ShellTransport,
                               public TransportHistory {
    Q_OBJECT

public:
    // Identity reads and writes wait this long for the secure store.
    static constexpr wendl::Micros kIdentityStoreLimit = std::chrono::seconds(10);
    // Consent of a newly paired contact without a recognition deadline.
    static constexpr wendl::Micros kConsentLifetime = std::chrono::seconds(86'400);
    // Aliases retired in the router at start, at most.
    static constexpr int kMaxRetiredAliasesAtStart = 8;
    static constexpr int kAreaFlagMinimum = 3;
    static constexpr double kAreaFlagRatio = 0.3;

    static constexpr const char *kPairingRevoked = "Pairing revoked";
    static constexpr const char *kPeerIdentityChanged = "Peer identity changed";
    static constexpr const char *kConsentExpired = "Conversation consent expired";
    static constexpr const char *kLinkStopped = "Link stopped responding";
    static constexpr const char *kGroupsUnavailable = "Groups unavailable";
    static constexpr const char *kSociableUnavailable = "Sociable endpoint unavailable";
    static constexpr const char *kBitchatOwnerUnavailable = "Original Bitchat owner unavailable";
    static constexpr const char *kGroupCapabilitiesKey = "groupCapabilities";
    static constexpr const char *kGroupMediaCapabilitiesKey = "groupMediaCapabilities";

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
    bool _hasUi() const;
    wendl::PeerProfile _publicProfile() const;
    DiscoveryProof _currentDiscoveryProof() const;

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

    // The repository's view.
    bool groupEngineStarted() const override;
    PrivateGroupEngine &groupEngine() override;
    QCoro::Task<> clearAreaHistory() override;

    // Contacts, permission and consent.
    bool _blocked(const QString &peerId) const;
    bool restrictedContacts() const;
    bool _contactPermitted(const QString &peerId) const;
    bool isAuthorizedContact(const QString &peerId) const;
    bool hasKnownIdentity(const QString &peerId) const;
    bool hasVerifiedIdentity(const QString &peerId) const;
    bool hasConversationConsent(const QString &peerId) const;
    QList<wendl::PeerProfile> knownContacts() const;
    QSet<QString> knownContactIds() const;
    QStringList authorizedContactIds() const;
    AccessRevision findingAccessRevision(const QString &peerId) const;
    wendl::PeerProfile _profile() const;
    // StateError "Pairing revoked" / "Peer identity changed".
    QCoro::Task<> _rememberContact(QString peerId, QString fingerprint, std::int64_t revision);
    QCoro::Task<> _rememberFeatures(wendl::SecureSession *session);
    void _expireConversationConsents();
    // Moves a consented contact's consent to the activity time plus a day when that is later.
    void recordLocalMessage(const QString &peerId, wendl::Timestamp time);

    // Signals.
    QBindable<bool> bindableIdentityPersisted();
    QBindable<QString> bindableCurrentAlias();
    QBindable<bool> bindableGroupsAvailable();
    QBindable<bool> bindableGroupsQuarantined();
    QBindable<QList<PrivateGroup>> bindableGroups();
    QBindable<QMap<QString, bool>> bindableGroupCapabilities();
    QBindable<QMap<QString, bool>> bindableGroupMediaCapabilities();
    QBindable<QMap<QString, QString>> bindableKnownIdentities();
    QBindable<QMap<QString, QString>> bindableVerifiedIdentities();
    QBindable<BleStatus> bindableBleStatus();
    QBindable<int> bindableBleLinkCount();
    QBindable<bool> bindableHosting();
    QBindable<bool> bindableHostingUnavailable();
    QBindable<QStringList> bindableLocalAddresses();
    QBindable<int> bindableConnectedLanSessions();
    bool identityPersisted() const;
    bool groupsAvailable() const;

    // Send path and private sessions (answer as while no route exists).
    bool isSecureReady(const QString &peerId) const;
    bool canQueueSealed(const QString &peerId) const;
    bool hasRoute(const QString &peerId) const;
    // StateError "Peer disconnected" while no route exists.
    QCoro::Task<> sendEnvelope(QString peerId, QString text, bool waitForReceipt, int priority);
    QCoro::Task<> _sendTransientApplication(QString peerId, QByteArray bytes, std::function<bool()> current);
    QCoro::Task<> _closeMeshPrivate(QString peerId, QString reason);
    int meshHandshakeStarts() const;
    int meshNoiseSessions() const;
    QCoro::Task<> _onMeshData(wendl::MeshPeer peer, QByteArray payload);

    // Bitchat private tunnel.
    bool _hasNativeTunnelAlternative(const QString &peerId) const;
    bool recognitionEnabled(const QString &peerId) const;
    // StateError "Original Bitchat owner unavailable" while no owner is bound.
    QCoro::Task<> _sendBitchatTunnel(QString peerId, QByteArray bytes, int priority);

    // Pairing, requests, verification, waves.
    bool inPersonAdditionActive() const;
    std::optional<wendl::PeerProfile> _recognized(const wendl::PeerProfile &profile) const;
    QCoro::Task<std::optional<bool>> _verifyPrivatePeer(wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                        bool automaticApproval);
    std::shared_ptr<wendl::SociableSessionSetup> _createSociableSession();
    // StateError "Sociable endpoint unavailable".
    QCoro::Task<> sendWave(QString alias);
    // StateError "Local connection unavailable" / "Contact unavailable" / "Local hosting unavailable".
    QCoro::Task<> connect(QString address);
    QCoro::Task<> requestPairing(QString alias);
    QCoro::Task<> resetPairing(QString peerId);
    QCoro::Task<> setRecognition(QString peerId, bool enabled);

    // Peers, LAN discovery and the device list.
    QCoro::Task<> refreshPeers();
    void removeNearbyEndpoint(const QString &endpointId);
    QCoro::Task<> startHosting();

    // Area, groups, finding, moments, social profile, fast lanes, invitations.
    bool areaVoicePermitted() const;
    QString areaAuthorId(const wendl::PeerProfile &profile) const;
    QCoro::Task<> _receiveArea(wendl::AreaPost post);
    // StateError "Public posting unavailable".
    QCoro::Task<> postArea(QString text);
    bool _groupPermitted(const PrivateGroup &group) const;
    QList<wendl::PeerProfile> groupContacts() const;
    // StateError "Groups unavailable" while the engine did not start.
    QCoro::Task<PrivateGroup> createGroup(QString name, QList<wendl::PeerProfile> members);
    QCoro::Task<> postGroup(QString groupId, QString text);
    // StateError "Finding presence unavailable".
    QCoro::Task<> openFindingPresence(QString peerId);
    // StateError "Moment endpoint unavailable".
    QCoro::Task<> sendContactMoment(QString peerId, QByteArray moment);
    // StateError "Profile endpoint unavailable".
    QCoro::Task<> announceSocialProfile();
    // StateError "Fast link closed".
    QCoro::Task<> openFastLane(QString peerId);
    // StateError "Local invitation unavailable".
    QCoro::Task<> openAppInvitation();
    // StateError "Nearby requires Android".
    QCoro::Task<> connectNearby(QString endpointId);

    // Tests only: the inner state, and the stack initialize built.
    TransportServiceState &stateForTesting() const { return *state_; }
    wendl::MeshRouter &_meshRouter() const;
    wendl::DiscoveryIdentity &_discovery() const;
    const wendl::MeshIdentity &_privateIdentity() const;

private:
    QCoro::Task<> loadIdentity();
    QCoro::Task<> persistIdentityNow();
    QCoro::Task<> recoverIdentityNow();
    void buildLan();
    void buildMesh();
    void readGroupCapabilities();
    QCoro::Task<> startGroups();
    QCoro::Task<> retireRecentAliases();
    void buildBle();
    void installDiagnostics();
    void onCustody(const QString &id, const std::optional<QString> &reference, int count);
    void onLinkDrop(const QString &linkId);
    wendl::Timestamp nowFromRouter() const;
    bool consentedWithRecognition(const QString &peerId) const;

    std::shared_ptr<TransportServiceState> state_;
};

} // namespace wendloper

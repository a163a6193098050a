#pragma once

// Pairing over the mesh and what a person does about a contact or a pending request: requesting a
// pairing, the pairing frames, the session of one pairing and what it records, the connection
// requests it shows, verification, recognition, reset, decline and block. Owns every pairing table;
// the bounded ones are bounded where they are filled.

#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_peer.h"
#include "session/secure_session.h"

#include <tsl/ordered_set.h>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class MeshIdentity;
class MeshReceivedLifetime;
class SessionIncoming;
class Timer;
} // namespace wendl

namespace wendloper {

class LocalSessions;
class WaveRequests;
struct MeshPairing;

// What the pairing reads and asks of the rest of the service.
class PairingBrokerPort {
public:
    virtual ~PairingBrokerPort() = default;

    // The service is closing its features.
    virtual bool disposing() const = 0;
    virtual bool hasUi() const = 0;
    virtual bool uiForeground() const = 0;
    virtual bool inPersonAdditionActive() const = 0;
    virtual std::int64_t inPersonGeneration() const = 0;
    virtual bool restrictedContacts() const = 0;
    virtual bool contactPermitted(const QString &peerId) const = 0;
    virtual QString publicDiscoveryId() const = 0;
    // NoiseSessionPolicy's admission of one more session with the peer.
    virtual bool claimNoise(const QString &peerId) = 0;

    // The ids the user declined or disconnected.
    virtual bool declined(const QString &peerId) const = 0;
    virtual void decline(const QString &peerId) = 0;
    virtual void forgetDecline(const QString &peerId) = 0;

    // The contact's standing.
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual QMap<QString, QString> knownIdentities() const = 0;
    virtual const QHash<QString, std::int64_t> &accessRevisions() const = 0;
    virtual const QHash<QString, std::int64_t> &verificationRevisions() const = 0;
    virtual void bumpAccessRevision(const QString &peerId) = 0;
    virtual void bumpVerificationRevision(const QString &peerId) = 0;
    virtual void forgetVerifiedIdentity(const QString &peerId) = 0;
    // Removes the verified and known identities and the conversation consent.
    virtual void forgetIdentities(const QString &peerId) = 0;
    virtual void endConversationConsent(const QString &peerId) = 0;
    virtual void expireConversationConsents() = 0;
    // The recognition entry of the contact; none removes it.
    virtual void setRecognitionEntry(const QString &peerId, std::optional<bool> enabled) = 0;

    // What a session is set up with.
    virtual wendl::SessionDiscoveryProof discoveryProof() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    virtual wendl::PeerProfile publicProfile() const = 0;

    // The contacts' private mesh sessions.
    virtual bool adoptedAsNoise(const wendl::SecureSession *session) const = 0;
    virtual SessionPtr noiseSession(const QString &peerId) const = 0;
    virtual bool holdsNoise(const QString &peerId) const = 0;
    virtual int noiseCount() const = 0;
    virtual QCoro::Task<> adoptMeshNoise(QString peerId, SessionPtr session, QString token,
                                         std::shared_ptr<wendl::SessionIncoming> input) = 0;
    virtual QCoro::Task<> closeMeshPrivate(QString peerId, QString reason) = 0;

    // Recording a contact and telling the rest.
    virtual void forgetFileResume(const QString &peerId) = 0;
    virtual QCoro::Task<> rememberFeatures(wendl::SecureSession *session) = 0;
    virtual QCoro::Task<> rememberContact(QString peerId, QString fingerprint, std::int64_t revision) = 0;
    virtual QCoro::Task<> promoteDiscovery(QString aliasId, QString contactId) = 0;
    virtual QCoro::Task<> refreshPeers() = 0;
    // Nothing without a contact-moment binding.
    virtual QCoro::Task<> refreshMomentConnections() = 0;
    virtual QCoro::Task<> announceProfile() = 0;

    // A reset's revocations: the hotspot approval at once, then the fast lane and file access.
    virtual void revokeHotspot(const QString &peerId) = 0;
    virtual QCoro::Task<> revokeAccess(QString peerId) = 0;
};

class PairingBroker : public std::enable_shared_from_this<PairingBroker> {
public:
    static constexpr wendl::Micros kInviteLifetime = std::chrono::seconds(10);
    static constexpr wendl::Micros kPairingRequestLifetime = std::chrono::seconds(120);
    static constexpr wendl::Micros kPairingCooldown = std::chrono::seconds(30);
    static constexpr wendl::Micros kPairingFrameLifetime = std::chrono::seconds(20);
    static constexpr wendl::Micros kInitiatorHandshake = std::chrono::seconds(10);
    static constexpr wendl::Micros kResponderHandshake = std::chrono::seconds(20);
    static constexpr wendl::Micros kRequestAllowance = std::chrono::seconds(30);
    // A requestVerification call waits this long, in all, for a free pairing slot.
    static constexpr wendl::Micros kVerificationSlotWait = std::chrono::seconds(30);
    static constexpr int kMaxPairingCooldowns = 256;
    static constexpr int kMaxRetiredPairingTokens = 128;
    static constexpr int kMaxPairedAliases = 256;
    static constexpr int kMaxRequestAllowances = 256;
    static constexpr int kMaxMeshNoiseContacts = 256;
    static constexpr qsizetype kMaxPairingSessionId = 64;
    static constexpr qsizetype kMaxPairingData = 12000;

    PairingBroker(TransportContext context, PairingBrokerPort &port, WaveRequests &waves, LocalSessions &local);
    ~PairingBroker();

    // Requests and the pairing frame.
    // True when a session was begun or an invite sent; the router's errors when the invite fails.
    QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request);
    // Sends one pairing frame (type 7); the router's errors.
    QCoro::Task<> _sendPairing(QString alias, wendl::Json message, bool inPerson,
                               std::shared_ptr<const wendl::MeshIdentity> signer = nullptr,
                               std::optional<wendl::PeerProfile> recipient = std::nullopt);
    // A received pairing frame, handled after the alias's earlier ones; never fails.
    QCoro::Task<> _enqueuePairing(wendl::MeshPeer peer, wendl::Json frame,
                                  std::shared_ptr<wendl::MeshReceivedLifetime> lifetime = nullptr);
    // Handles one received pairing frame; drops what it does not take.
    QCoro::Task<> _receivePairing(wendl::MeshPeer peer, wendl::Json message,
                                  std::shared_ptr<wendl::MeshReceivedLifetime> lifetime);
    static bool _isSessionCommit(const QByteArray &bytes);
    static bool _inPersonLink(const QString &linkId);
    bool _hasDirectAdditionRoute(const QString &alias) const;
    int _pendingPairingCount() const;
    void _signalPairingSlot();
    // Ends everything pending for the alias.
    void _removeRequest(const QString &alias, bool notifyPeer = false);
    // Declines an in-person session towards the peer and closes its input; never fails.
    void _finishInPersonSession(wendl::SecureSession *session, std::shared_ptr<wendl::SessionIncoming> input);

    // The session of one pairing.
    // Opens the session of one mesh pairing; none when a test fails.
    QCoro::Task<wendl::SecureSession *> _beginMeshPairing(wendl::MeshPeer peer, QString sessionId, bool initiator,
                                                          bool inPerson, bool verificationOnly,
                                                          bool conversationRequested = false);
    // The stored contact behind the profile: the one its alias is bound to, or the one whose
    // recognition tag it (or the router's current profile under its id) carries.
    std::optional<wendl::PeerProfile> _contactBehind(const wendl::PeerProfile &profile) const;
    // Whether the profile's id, or the contact behind it, is blocked: a block holds for the person
    // under any alias.
    bool _blockedPeer(const wendl::PeerProfile &profile) const;
    // A known, permitted, recognisable contact behind the profile.
    std::optional<wendl::PeerProfile> _recognized(const wendl::PeerProfile &profile) const;
    // The identity admission of mesh and LAN sessions.
    QCoro::Task<std::optional<bool>> _verifyPrivatePeer(wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                        bool automaticApproval, bool allowInPerson = false);
    // A failure of a neutral session retires its wave instead of removing the whole request.
    bool _keepNeutralRequest(const wendl::SecureSession *session) const;

    // Connection requests.
    // The first routed mesh peer whose alias or contact id is `peerId`.
    std::optional<wendl::MeshPeer> _requestablePeer(const QString &peerId) const;
    QCoro::Task<> requestPeer(QString peerId);
    bool canRequestPeer(const QString &peerId) const;
    QCoro::Task<bool> requestInPersonPeer(QString alias);
    // Lifts a decline and lets the device ask once within 30 s.
    void allowRequestedPeer(const QString &peerId);
    // A request allowance the user gave the device, taken; whether it was still current.
    bool takeRequestAllowance(const QString &deviceId);

    // Verification, recognition, reset, decline and block.
    // StateError "Conversation consent unavailable" / "Contact unavailable" / "Verification could
    // not start"; TimeoutError "Verification busy".
    QCoro::Task<> requestVerification(QString peerId);
    QCoro::Task<> clearVerification(QString peerId);
    QCoro::Task<> setRecognition(QString peerId, bool enabled);
    QCoro::Task<> resetPairing(QString peerId);
    QCoro::Task<> _declineConversation(wendl::SecureSession *session);
    QCoro::Task<> _resetRequest(wendl::SecureSession *session);
    QCoro::Task<> _blockRequest(wendl::SecureSession *session);
    QCoro::Task<> _cancelVerification(wendl::SecureSession *session, QString contactId, bool verifiedBefore);
    QStringList verificationRequests() const { return verificationRequests_.value(); }
    QBindable<QStringList> bindableVerificationRequests() { return &verificationRequests_; }

    // The connection requests shown, by alias or endpoint id (the local sessions show theirs here
    // too), and the revision screens and wave checks read, +1 at every change of slots or requests.
    QList<PeerConnectionRequest> connectionRequests() const { return connectionRequests_.value(); }
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() { return &connectionRequests_; }
    const QHash<QString, PeerConnectionRequest> &requestsByPeer() const { return _requestsByPeer; }
    std::optional<PeerConnectionRequest> requestOf(const QString &key) const;
    void showRequest(const QString &key, const PeerConnectionRequest &request);
    // Takes the request shown under the key off the list.
    std::optional<PeerConnectionRequest> dropRequest(const QString &key);
    // Takes the requests shown for the session, under any key, off the list.
    void dropRequestsOf(const wendl::SecureSession *session);
    void clearRequests();
    std::int64_t pairingRevision() const { return _pairingRevision.value(); }
    QBindable<std::int64_t> bindablePairingRevision() { return &_pairingRevision; }
    void bumpPairingRevision() { _pairingRevision = _pairingRevision.value() + 1; }

    // What the other parts read.
    const QMap<QString, SessionPtr> &pairingSessions() const { return _pairingSessions; }
    SessionPtr pairingSession(const QString &alias) const { return _pairingSessions.value(alias); }
    // A session, invite or outgoing request towards the alias is under way.
    bool pairingUnderWay(const QString &alias) const;
    bool invited(const QString &alias) const { return _meshPairingPeers.contains(alias); }
    const QSet<QString> &invitedPeers() const { return _meshPairingPeers; }
    bool outgoing(const QString &alias) const { return _outgoingPairing.contains(alias); }
    // Sessions or invites are pending.
    bool pairing() const { return !_pairingSessions.isEmpty() || !_meshPairingPeers.isEmpty(); }
    QSet<QString> inPersonRequests() const { return _inPersonRequests; }
    QString pairingToken(const QString &alias) const { return _pairingTokens.value(alias); }
    // The waiter of the alias's session until it becomes the mesh Noise session; none without one.
    std::optional<wendl::Future<void>> pairingWaiter(const QString &alias) const;
    // The cancelled-verification mark of a session, which LAN sessions share.
    bool verificationCancelled(const wendl::SecureSession *session) const;
    void forgetCancelledVerification(const wendl::SecureSession *session);

    // Shutdown: wakes the slot waiters, cancels the timers, closes every pairing session and input
    // with `reason`, and clears the tables; then waits for the in-person endings.
    void wakeSlotWaiters();
    void cancelTimers();
    QCoro::Task<> closeAll(QString reason);
    QCoro::Task<> settleInPersonFinishes();
    // The sessions this broker made, freed before the stack they point at.
    void releaseSessions();

private:
    // Ends the alias's request once `lifetime` has passed without progress.
    void _startPairingTimer(const QString &alias, wendl::Micros lifetime);
    void cancelPairingTimer(const QString &alias);
    // A cool-down for `key` from now, the oldest key dropped at the bound.
    void recordCooldown(const QString &key);
    void retireToken(const QString &token);
    bool closing() const;
    // The in-person addition the pairing belongs to is still open.
    bool additionAllowed(const MeshPairing &pairing) const;
    // The state handler of a mesh pairing session, one state at a time; never fails.
    QCoro::Task<> _followMeshPairing(std::shared_ptr<MeshPairing> pairing, wendl::SessionState state);
    QCoro::Task<> _onMeshPairingCode(std::shared_ptr<MeshPairing> pairing);
    QCoro::Task<> _onMeshPairingConnected(std::shared_ptr<MeshPairing> pairing);
    QCoro::Task<> _onMeshPairingClosed(std::shared_ptr<MeshPairing> pairing);
    // Frees a closed session once no table holds it.
    void releaseClosed(wendl::SecureSession *session);
    void removeVerificationRequest(const QString &peerId);
    // Unless closing: the profile announced again, then the peers refreshed.
    QCoro::Task<> announceChange();
    // The reset and block answers of a request, given its live session and the authenticated
    // contact behind the session's public peer.
    using RequestAnswer = QCoro::Task<> (PairingBroker::*)(SessionPtr session, std::optional<wendl::PeerProfile> contact);
    // Runs `answer` while the request's session lives, holding the broker until it ends.
    QCoro::Task<> answerRequest(wendl::SecureSession *raw, RequestAnswer answer);
    QCoro::Task<> resetAnswer(SessionPtr session, std::optional<wendl::PeerProfile> contact);
    QCoro::Task<> blockAnswer(SessionPtr session, std::optional<wendl::PeerProfile> contact);

    TransportContext context_;
    PairingBrokerPort &port_;
    WaveRequests &waves_;
    LocalSessions &local_;

    // What a mesh pairing session was begun with, for the frames that arrive while it runs.
    struct MeshPairingFacts {
        bool verificationOnly = false;
        bool supportsSociable = false;
    };

    QMap<QString, SessionPtr> _pairingSessions;
    QSet<QString> _meshPairingPeers;
    QSet<QString> _outgoingPairing;
    QSet<QString> _userRequestedPeers;
    QSet<QString> _inPersonRequests;
    std::map<QString, std::unique_ptr<wendl::Timer>> _pairingTimers;
    QHash<QString, std::shared_ptr<wendl::SessionIncoming>> _pairingInputs;
    QHash<QString, QString> _pairingTokens;
    QHash<QString, wendl::Completer<void>> _pairingWaiters;
    // Oldest first; each bounded where it is filled.
    tsl::ordered_set<QString> _retiredPairingTokens;
    wendl::OrderedMap<QString, wendl::Timestamp> _pairingCooldowns;
    wendl::OrderedMap<QString, QString> _pairedAliases;
    wendl::OrderedMap<QString, wendl::Timestamp> _requestAllowances;
    // The tail of each alias's chain of received pairing frames.
    QHash<QString, std::shared_ptr<wendl::Future<void>>> _pairingQueues;
    QHash<QString, wendl::Json> _deferredPairing;
    std::vector<wendl::Future<void>> _inPersonFinishes;
    wendl::Completer<void> _pairingSlotSignal;
    QSet<QString> _verifyingPeers;
    QSet<const wendl::SecureSession *> _cancelledVerifications;
    QProperty<QStringList> verificationRequests_;
    QHash<QString, PeerConnectionRequest> _requestsByPeer;
    QProperty<QList<PeerConnectionRequest>> connectionRequests_;
    QProperty<std::int64_t> _pairingRevision{0};
    // The mesh pairing sessions this broker made, until each has closed and left every table.
    std::map<wendl::SecureSession *, std::unique_ptr<wendl::SecureSession>> _ownedPairingSessions;
    QHash<const wendl::SecureSession *, MeshPairingFacts> _meshPairingFacts;
};

} // namespace wendloper

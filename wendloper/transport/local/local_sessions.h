#pragma once

// Local sessions over a direct link (a LAN WebSocket or a nearby endpoint): taking a session over,
// the consent decision, binding the peer once connected, the mesh link over the session, the
// duplicate rule, the clean-up at close, and the packets that arrive on the session; and the
// nearby endpoints, each carrying one secure session over a nearby session channel.

#include "transport/local/direct_packet_receiver.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_context.h"

#include "core/async.h"
#include "core/json.h"
#include "core/time_source.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {
class CommittedChannel;
class NearbySessionChannel;
} // namespace wendl

namespace wendloper {

class WaveRequests;

// The binding work of one attached local session: whether it has reached the connected state,
// and a completion that settles once when that work ends, whatever its outcome.
struct DirectBindingJob {
    bool connected = false;
    wendl::Completer<void> done;
};

// What the local sessions keep for one session while it lives; its callbacks share it.
struct LocalAttach;

// What the local sessions read and ask of the rest of the service.
class LocalSessionsPort {
public:
    virtual ~LocalSessionsPort() = default;

    // A request allowance the user gave the device, taken; whether it was still current.
    virtual bool takeRequestAllowance(const QString &deviceId) = 0;
    virtual bool inPersonAdditionActive() const = 0;
    virtual std::int64_t inPersonGeneration() const = 0;
    virtual bool hasUiInForeground() const = 0;
    virtual const QHash<QString, std::int64_t> &accessRevisions() const = 0;
    virtual const QHash<QString, std::int64_t> &verificationRevisions() const = 0;
    virtual void bumpPairingRevision() = 0;
    // The cancelled-verification mark of a session, which the pairing keeps.
    virtual bool verificationCancelled(wendl::SecureSession *session) const = 0;
    virtual void forgetCancelledVerification(wendl::SecureSession *session) = 0;

    // Pairing.
    virtual bool keepNeutralRequest(const wendl::SecureSession *session) const = 0;
    virtual std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const = 0;
    // Whether the peer is blocked, under its id or as the contact behind the profile.
    virtual bool blockedPeer(const wendl::PeerProfile &profile) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool restrictedContacts() const = 0;
    virtual bool contactPermitted(const QString &peerId) const = 0;
    virtual QMap<QString, QString> knownIdentities() const = 0;
    // The answers of a connection request.
    virtual QCoro::Task<> blockRequest(wendl::SecureSession *session) = 0;
    virtual QCoro::Task<> declineConversation(wendl::SecureSession *session) = 0;
    virtual QCoro::Task<> resetRequest(wendl::SecureSession *session) = 0;
    // Shows a connection request under the endpoint id.
    virtual void showRequest(const QString &endpointId, const PeerConnectionRequest &request) = 0;
    virtual void removeRequest(const QString &endpointId) = 0;
    virtual void forgetDecline(const QString &peerId) = 0;

    // What a bound peer leaves behind and brings.
    virtual void forgetFileResume(const QString &peerId) = 0;
    virtual QCoro::Task<> rememberFeatures(wendl::SecureSession *session) = 0;
    virtual QCoro::Task<> rememberContact(QString peerId, QString fingerprint, std::int64_t revision) = 0;
    virtual QCoro::Task<> promoteDiscovery(QString aliasId, QString contactId) = 0;
    virtual QCoro::Task<> registerPeer(wendl::PeerProfile profile, QString endpointId) = 0;
    virtual QCoro::Task<> refreshPeers() = 0;

    // Who a nearby peer is, and what a nearby session is set up with.
    virtual std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const = 0;
    virtual bool declined(const QString &peerId) const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual wendl::SessionDiscoveryProof discoveryProof() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    virtual wendl::PeerProfile publicProfile() const = 0;
    virtual QCoro::Task<std::optional<bool>> verifyPrivatePeer(wendl::PeerProfile publicPeer,
                                                               wendl::PeerProfile privateProfile,
                                                               bool automaticApproval) = 0;
};

class LocalSessions : public std::enable_shared_from_this<LocalSessions> {
public:
    static constexpr qsizetype kMaxNearbyEndpoints = 8;
    // Endpoints whose session is absent, not connected or declined.
    static constexpr qsizetype kMaxPendingNearbyEndpoints = 4;
    static constexpr qsizetype kMaxNearbyEndpointsPerDevice = 1;
    // From preparation until the connection is established.
    static constexpr wendl::Micros kNearbySetupTimeout = std::chrono::seconds(20);

    LocalSessions(TransportContext context, LocalSessionsPort &port, WaveRequests &waves);
    ~LocalSessions();
    LocalSessions(const LocalSessions &) = delete;
    LocalSessions &operator=(const LocalSessions &) = delete;
    // The receiver is made after the sessions; once, before the first session is attached.
    void bindReceiver(DirectPacketReceiver &receiver) { packets_ = &receiver; }

    // Takes over a local session: LAN sessions come without ids ("lan:<n>"), nearby ones as
    // "radio:<endpoint>" with the device they must belong to.
    void _attach(wendl::SecureSession *session, std::optional<QString> endpointId = std::nullopt,
                 std::optional<QString> expectedDeviceId = std::nullopt);
    // Ends the binding job of an attached session (idempotent).
    void _finishDirectBinding(wendl::SecureSession *session, std::shared_ptr<DirectBindingJob> job);
    // Returns at once without a job, or while the job has not seen the connected state and the
    // session is not verified; otherwise once the binding ends.
    QCoro::Task<> _waitForDirectBinding(wendl::SecureSession *session);
    // The receiver of a local session's committed channel. FormatError "Invalid direct application
    // packet" / "Invalid direct application frame"; StateError "Unavailable feature peer" / "Unapproved
    // or unavailable mesh link" / "Unapproved or unavailable direct peer"; the receivers' errors.
    QCoro::Task<> _receiveDirectPacket(std::shared_ptr<LocalAttach> record, QByteArray bytes);
    void _recountLanSessions();

    // The live sessions by endpoint id.
    const QMap<QString, SessionPtr> &sessions() const { return _sessions; }
    // Whether the session's binding work still runs.
    bool directBindingRunning(wendl::SecureSession *session) const { return _directBindings.contains(session); }
    std::shared_ptr<wendl::CommittedChannel> committedChannel(const QString &endpointId) const;
    // Whether the session's mesh admission is still current (false without one).
    bool ingressAdmitted(wendl::SecureSession *session) const;
    // The sessions accepted during an in-person addition, until each closes or goes away.
    const QSet<wendl::SecureSession *> &inPersonSessions() const { return _inPersonSessions; }
    QBindable<int> bindableConnectedLanSessions() { return &connectedLanSessions; }
    int connectedLanSessionCount() const { return connectedLanSessions.value(); }
    // The peers of the connected LAN sessions, sorted, each once.
    QBindable<QStringList> bindableConnectedLanPeers() { return &connectedLanPeers; }
    // Shutdown: closes and forgets every committed channel.
    void closeChannels();

    // Nearby sessions. Without the nearby facility (the desktop) every send and close on their
    // channels fails with UnsupportedError "Nearby requires Android".
    // True when the endpoint is accepted: a channel, its records and the set-up timer.
    bool prepareNearbySession(const QString &endpointId, const QString &deviceId, const QString &endpointName);
    // Runs the secure session over a prepared endpoint; an error only when the session cannot be
    // built (its setup error), after the endpoint was removed.
    QCoro::Task<> startNearbySession(QString endpointId, bool initiator);
    // A payload that the channel refuses removes the endpoint.
    void receiveNearbySession(const QString &endpointId, const QByteArray &payload);
    bool hasNearbySession(const QString &endpointId) const { return _nearbyChannels.contains(endpointId); }
    void trackNearbyEndpoint(const QString &endpointId, const QString &deviceId, const QString &endpointName);
    bool nearbyPeerAllowed(const QString &deviceId) const;
    // Forgets an endpoint: its timer, session, channel and records.
    void removeNearbyEndpoint(const QString &endpointId);
    // Shutdown: forgets every endpoint.
    void removeNearbyEndpoints();
    // The endpoint recorded for a device or contact id.
    std::optional<QString> nearbyEndpoint(const QString &peerId) const;
    std::optional<QString> getRadioDeviceId(const QString &endpointId) const;
    bool nearbySessionsOpen() const { return !_nearbyChannels.isEmpty(); }
    // Frees the nearby sessions this part made, before the links and timers they point at go.
    void releaseNearbySessions();

private:
    QCoro::Task<> _followLocalSession(std::shared_ptr<LocalAttach> record, wendl::SessionState state);
    QCoro::Task<> _onLocalConsent(std::shared_ptr<LocalAttach> record);
    QCoro::Task<> _onLocalConnected(std::shared_ptr<LocalAttach> record);
    QCoro::Task<> _onLocalClosed(std::shared_ptr<LocalAttach> record);
    QCoro::Task<> _onLocalError(std::shared_ptr<LocalAttach> record, std::exception_ptr error);
    // True when the other session of the peer was closed, false when this one was.
    bool _keepOneSession(const LocalAttach &record, const QString &peerId);
    bool relayAdmissionCurrent(const LocalAttach &record) const;
    std::optional<wendl::Future<void>> prepareMeshIngress(LocalAttach &record);
    bool additionStillAllowed(const LocalAttach &record) const;
    // Forgets what the tables keep of a session that closed or went away.
    void forgetSession(const LocalAttach &record);

    TransportContext context_;
    LocalSessionsPort &port_;
    WaveRequests &waves_;
    DirectPacketReceiver *packets_ = nullptr;
    // The context of the session connections; they end with the part.
    QObject receiver_;

    QMap<QString, SessionPtr> _sessions;
    QHash<wendl::SecureSession *, std::function<bool()>> _sessionIngressGuards;
    QSet<wendl::SecureSession *> _inPersonSessions;
    QHash<QString, std::shared_ptr<wendl::CommittedChannel>> _committedChannels;
    QHash<wendl::SecureSession *, std::shared_ptr<DirectBindingJob>> _directBindings;
    QProperty<int> connectedLanSessions{0};
    QProperty<QStringList> connectedLanPeers;
    int _attachCount = 0;

    QHash<QString, std::shared_ptr<wendl::NearbySessionChannel>> _nearbyChannels;
    std::map<QString, std::unique_ptr<wendl::Timer>> _nearbyTimers;
    QHash<QString, QString> _radioDeviceIds;
    QHash<QString, QString> _nearbyEndpointNames;
    // The nearby sessions this part made, until each has settled its close. Last, so that they go
    // while the tables their ends touch are still there.
    std::map<wendl::SecureSession *, std::unique_ptr<wendl::SecureSession>> _ownedNearbySessions;
};

} // namespace wendloper

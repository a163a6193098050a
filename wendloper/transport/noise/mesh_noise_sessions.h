#pragma once

// Private Noise sessions carried by the mesh, one per contact: reachability for secure traffic, the
// wait for a session before a send, the one opening per contact, adoption of a paired session,
// expiry and renewal by age, closing, and the loss protocol ("noiseSessionLost" notices, and what
// a notice undoes here).

#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class NoiseRecoveryPolicy;
class NoiseSessionPolicy;
class SessionIncoming;
} // namespace wendl

namespace wendloper {

// One private Noise session across the mesh: the session in datagram mode, its 32-character token
// and the input that feeds it (closed with the session).
struct MeshNoiseRecord {
    SessionPtr session;
    QString token;
    std::shared_ptr<wendl::SessionIncoming> input;
};

// What the sessions read and ask of the rest of the service.
class MeshNoiseSessionsPort {
public:
    virtual ~MeshNoiseSessionsPort() = default;

    // A connected authenticated fast lane to the contact; reading it subscribes observers to lane
    // changes.
    virtual bool fastLaneConnected(const QString &peerId) const = 0;
    virtual std::optional<QString> endpointOf(const QString &peerId) const = 0;
    virtual bool localSessionOpen(const QString &endpointId) const = 0;
    // A pairing over the mesh, asked without the user.
    virtual QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request) = 0;
    // A mesh pairing session or an outgoing pairing invitation for the alias.
    virtual bool pairingUnderway(const QString &alias) const = 0;
    virtual wendl::SessionDiscoveryProof discoveryProof() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    // StateError "Conversation revoked during send" once the contact's standing changed.
    virtual void checkSendPermission(const QString &peerId, std::int64_t revision) const = 0;
    // Taken before a lost session closes; run once it has, it starts the contact's pending moment,
    // message and group work again.
    virtual std::function<void()> resumeAfterLoss(const QString &peerId) = 0;
};

class MeshNoiseSessions : public std::enable_shared_from_this<MeshNoiseSessions> {
public:
    static constexpr int kMaxMeshSendsWaiting = 24;
    static constexpr wendl::Micros kMeshNoiseWait = std::chrono::seconds(10);
    static constexpr wendl::Micros kMeshNoisePoll = std::chrono::milliseconds(20);
    static constexpr qsizetype kNoiseTokenLength = 32;
    // Private Noise sessions are checked at most this often.
    static constexpr wendl::Micros kNoiseMaintenanceSpacing = std::chrono::seconds(60);
    // Nine tenths of the 24 h a private session may live.
    static constexpr wendl::Micros kNoiseRenewalAge = std::chrono::seconds(77'760);

    MeshNoiseSessions(TransportContext context, MeshNoiseSessionsPort &port);
    ~MeshNoiseSessions();
    MeshNoiseSessions(const MeshNoiseSessions &) = delete;
    MeshNoiseSessions &operator=(const MeshNoiseSessions &) = delete;

    // Builds the session and recovery policies on the protocol clock (initialize, once).
    void initialize();

    bool isSecureReady(const QString &peerId) const;
    // Expires a stale session and, unless for a receipt, waits up to 10 s for one to open.
    // `besideLocal`: for what rides only the mesh session, one opens over the contact's alias even
    // while a local session reaches the contact. StateError "Private send queue full".
    QCoro::Task<> _prepareMeshSend(QString peerId, bool receipt, bool besideLocal = false);
    QCoro::Task<> _ensureMeshNoise(QString peerId, bool renew = false, bool besideLocal = false);
    // Never fails.
    QCoro::Task<> _openMeshNoise(QString peerId, bool besideLocal = false);
    // Installs a connected pairing session as the contact's private session, replacing the old one.
    QCoro::Task<> _adoptMeshNoise(QString peerId, wendl::SecureSession *session, QString token,
                                  std::shared_ptr<wendl::SessionIncoming> input);
    QCoro::Task<> _closeMeshPrivate(QString peerId, QString reason);

    // Closes sessions older than a day or dated in the future; renews those older than 21.6 h.
    // Runs at most once per 60 s.
    QCoro::Task<> _maintainSessions();

    // The notice to a sender whose session this node no longer holds; never fails.
    QCoro::Task<> _notifyLostNoise(wendl::PeerProfile contact, wendl::PeerProfile alias, QString token);
    static QByteArray _noiseLossNotice(const QString &token);
    // A contact's notice: closes the session it names and resumes the contact's pending work.
    QCoro::Task<> _applyNoiseLoss(QString peerId, QString token, std::function<bool()> original = {});

    // The session policy's admission of one more session with the peer.
    bool claimSession(const QString &peerId);
    // The sessions the policy admitted so far; 0 before initialize.
    int handshakeStarts() const;
    // The recovery policy's admission of one loss notice for the (contact, token) pair.
    bool claimLossNotice(const QString &peerId, const QString &token);
    // Older than a day or dated in the future.
    bool expired(wendl::Timestamp since) const;

    // The records by contact id; an absent contact answers an empty record.
    MeshNoiseRecord record(const QString &peerId) const { return _meshNoise.value(peerId); }
    bool holds(const QString &peerId) const { return _meshNoise.contains(peerId); }
    const QMap<QString, MeshNoiseRecord> &records() const { return _meshNoise; }
    QStringList contacts() const { return _meshNoise.keys(); }
    int count() const { return int(_meshNoise.size()); }
    // Whether `session` is one of the contacts' private sessions.
    bool adopted(const wendl::SecureSession *session) const;
    // When each session was installed, on the protocol clock.
    const QHash<QString, wendl::Timestamp> &startTimes() const { return _meshNoiseSince; }
    int sendsWaiting() const { return _meshSendsInFlight; }
    bool opening(const QString &peerId) const { return _meshNoiseOpening.contains(peerId); }
    qsizetype openingCount() const { return _meshNoiseOpening.size(); }

private:
    const Logger &log() const { return context_.log(); }

    TransportContext context_;
    MeshNoiseSessionsPort &port_;

    QMap<QString, MeshNoiseRecord> _meshNoise;
    QHash<QString, wendl::Timestamp> _meshNoiseSince;
    QHash<QString, wendl::Future<void>> _meshNoiseOpening;
    int _meshSendsInFlight = 0;
    std::optional<wendl::Timestamp> maintainedAt_;
    SetByInitialize<wendl::NoiseSessionPolicy> _noisePolicy;
    SetByInitialize<wendl::NoiseRecoveryPolicy> _noiseRecoveryPolicy;
};

} // namespace wendloper

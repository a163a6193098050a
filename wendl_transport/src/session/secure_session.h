#pragma once

#include "core/async.h"
#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "features/sociable/wave_policy.h"
#include "features/sociable/wave_photo_wire.h"
#include "identity/peer_profile.h"
#include "session/secure_session_frame.h"
#include "session/session_wire.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class MeshDirectIngress;
class MeshIdentity;
class ProfilePhotoControl;
class SessionIncoming;
class WavePhotoReadPermit;

enum class SessionState { pairing, connected, closed };

// The discovery state a session proves at identity exchange.
struct SessionDiscoveryProof {
    std::int64_t generation = 0;
    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
};

// Everything a session is built with. The link, the clock, the identities and every admission
// function are required: a session never admits a peer by default.
struct SecureSessionSetup {
    // The link.
    SessionIncoming *incoming = nullptr; // must outlive the session's subscription
    std::function<QCoro::Task<>(QByteArray frame)> write;
    std::function<QCoro::Task<>()> close; // closes the link itself
    // Settles when the link is ready to carry frames (a channel still connecting).
    Future<void> linkReady = Future<void>::ready();

    ProtocolNow now;
    TimeSource *time = nullptr; // timers
    // The hello key pair (also the Noise ephemeral) and the hello nonce; tests and the fuzzer
    // give fixed ones.
    std::function<crypto::X25519KeyPair()> helloKey = [] { return crypto::X25519KeyPair::generate(); };
    std::function<QByteArray(qsizetype count)> random = [](qsizetype count) {
        return crypto::randomBytes(count);
    };

    bool initiator = false;
    std::shared_ptr<const MeshIdentity> privateIdentity;
    PeerProfile privateProfile;
    std::shared_ptr<const MeshIdentity> publicIdentity; // signs the hello; its X25519 pair is the Noise static key
    PeerProfile publicProfile;
    std::function<SessionDiscoveryProof()> discoveryProof;

    std::function<QCoro::Task<bool>(PeerProfile publicPeer, PeerProfile privateProfile,
                                    bool automatic)>
        admitIdentity;
    std::function<bool(const PeerProfile &publicPeer)> autoConsentAllowed;
    // Final admission before the code is shown.
    std::function<QCoro::Task<bool>(PeerProfile publicPeer)> admitPeer;
    // Early admission once the peer's hello is verified.
    std::function<bool(const PeerProfile &publicPeer)> admitPublicPeer;

    Micros handshakeTimeout = std::chrono::seconds(8);
    Micros pairingTimeout = std::chrono::seconds(120);
    bool keepAlive = true;
    Micros keepAliveInterval = std::chrono::seconds(15);
    Micros keepAliveTimeout = std::chrono::seconds(60);
    bool verificationOnly = false;
    bool requireCodeApproval = false;
    // Per-peer decision whether this side insists on code comparison (no answer means no).
    std::function<std::optional<bool>(const PeerProfile &publicPeer)> localCodePolicy;
    bool requestedByUser = false;
    bool supportsSociable = false;
    // The LAN admission proof sent with the commitment.
    std::function<std::optional<Json>(QByteArray commitHash)> lanAdmission;

    // Waves.
    std::optional<WaveAgeBand> localWaveBand;
    std::function<std::optional<WaveAgeBand>()> currentWaveBand;
    std::function<bool(const std::shared_ptr<const MeshDirectIngress> &ingress)>
        wavePhotoIngressCurrent;
    std::function<bool()> wavePhotoEgressCurrent;
    std::function<QCoro::Task<>(QByteArray frame, std::function<bool()> valid)> writeWavePhoto;
    std::function<std::optional<Future<void>>()> finishWavePhotos;
};

// The authenticated, encrypted session of one ordered link: committed hellos, Noise XX bound to
// them, a 6-digit code, consent, identity exchange, then data, keep-alive and datagrams. Nothing
// is sent before start(). Everything runs on the event loop.
class SecureSession : public QObject {
    Q_OBJECT

public:
    static constexpr int helloVersion = HelloBody::version;
    static constexpr qsizetype maxPacket = DataContent::maxSize;
    static constexpr std::uint64_t datagramWindow = 1024;
    static constexpr std::int64_t schedulerCapacity = 1048576;
    static constexpr std::int64_t schedulerMaxFrame = 65536;
    // Incoming messages waiting to be handled (a stalled commit write holds them all); one more
    // closes the session with "Invalid or unavailable connection".
    static constexpr qsizetype maxIncomingMessages = 256;
    static constexpr qsizetype maxIncomingBytes = 1048576;

    // ArgumentError "Incomplete secure session setup" when a required part is missing.
    explicit SecureSession(SecureSessionSetup setup, QObject *parent = nullptr);
    ~SecureSession() override;

    // ArgumentError "Unavailable conversation request" / "Invalid session keep-alive timing";
    // StateError "Session already started or closed".
    QCoro::Task<> start();

    // Consent without comparing the code. StateError "This session requires verification",
    // "Session is not ready for verification", and the wave consent errors.
    QCoro::Task<> consent(bool automatic = false);
    // Consent after the user compared the code.
    QCoro::Task<> approve(bool automatic = false);
    QCoro::Task<> decline();

    // Closes with `reason`; every call returns the same completion, and the first reason stays.
    Future<void> close(QString reason = QStringLiteral("Disconnected"));

    // StateError "Session is not connected"; ArgumentError "Packet too large" above 32,768 bytes.
    QCoro::Task<> send(QByteArray data, TransmissionPriority priority = TransmissionPriority::message);
    // send() for a holder that may outlive the session: it holds the session weakly and raises
    // StateError "Session is not connected" once the session is gone.
    using Writer = std::function<QCoro::Task<>(QByteArray data, TransmissionPriority priority)>;
    Writer writer();

    // StateError "Unapproved datagram session" / "Ordered stream writes are still pending".
    void useDatagrams();
    // The datagram frame for `data` under `sessionId`; StateError "Unavailable datagram session".
    QCoro::Task<QByteArray> sealDatagram(QByteArray data, QString sessionId);
    // True when accepted and delivered; false when dropped (old, repeated, forged or misbound).
    QCoro::Task<bool> receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver);
    QCoro::Task<bool> receiveDatagramFrame(SecureSessionFrame frame, QString sessionId,
                                           std::function<QCoro::Task<>(ReceivedSessionPacket)> deliver);

    // Waves.
    Future<void> retireWave();
    QCoro::Task<> sendWavePhotoPresence(bool present, std::function<bool()> valid);
    std::shared_ptr<WavePhotoReadPermit> beginWavePhotoRead(std::function<bool()> valid);
    QCoro::Task<> sendWavePhoto(ProfilePhotoControl control, std::function<bool()> valid,
                                std::shared_ptr<WavePhotoReadPermit> read = nullptr);

    SessionState state() const;
    const PeerProfile &publicPeer() const;
    const PeerProfile &peerProfile() const;
    bool helloAccepted() const;
    bool peerSupportsGroups() const;
    bool peerSupportsGroupMedia() const;
    bool peerSupportsSociable() const;
    bool peerRequestedConversation() const;
    const QString &transcriptHash() const;
    // A copy of the key; empty before the end of Noise and after close.
    QByteArray recognitionKey() const;
    // The code while it is shown: from its publication until close.
    std::optional<QString> verificationCode() const;
    bool automatic() const;
    bool verified() const;
    bool peerAutomatic() const;
    bool peerVerified() const;
    bool declined() const;
    // Built to re-verify a known contact only.
    bool verificationOnly() const;
    // Started at the user's request.
    bool requestedByUser() const;
    bool codeApprovalRequired() const;
    const std::optional<PeerProfile> &peerDiscovery() const;
    std::int64_t peerGeneration() const;
    const std::optional<QString> &closeReason() const;
    bool isVerified() const;
    bool usesNoise() const;
    bool isDatagramMode() const;
    // This side opened the link.
    bool initiator() const;
    // The identities and profiles this side was built with.
    const std::shared_ptr<const MeshIdentity> &ownPrivateIdentity() const;
    const PeerProfile &ownPrivateProfile() const;
    const std::shared_ptr<const MeshIdentity> &ownPublicIdentity() const;
    const PeerProfile &ownPublicProfile() const;

    // The band this side waves in (an outgoing wave), as the session was built.
    std::optional<WaveAgeBand> localWaveBand() const;
    std::optional<WaveAgeBand> peerWaveBand() const;
    // The peer's wave policy has arrived.
    bool peerWaveReceived() const;
    bool wavePending() const;
    bool waveReady() const;
    bool incomingWaveVisible() const;
    bool peerWavePhotoAvailable() const;

    // The code of a derived value: its first four bytes as a big-endian number modulo 1,000,000,
    // six decimal digits with leading zeros.
    static QString verificationCodeOf(QByteArrayView derived);

    class State;
    // Tests only: the inner state (session/secure_session_p.h). The fuzz harness copies a session
    // at rest into a fresh one instead of replaying the handshake for every input.
    State &stateForTesting() const { return *state_; }

Q_SIGNALS:
    // pairing once when the code is published, connected once, closed once.
    void states(wendl::SessionState state);
    void packets(const QByteArray &data);
    void wavePhotos(const wendl::ReceivedWavePhoto &photo);

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl

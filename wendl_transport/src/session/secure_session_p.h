#pragma once

// The inner state of SecureSession, shared by its source files. Not part of the library's API.

#include "codec/binary_codec.h"
#include "crypto/crypto.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "session/noise_xx.h"
#include "session/secure_session.h"
#include "session/session_incoming.h"
#include "session/session_wire.h"

#include <QPointer>

#include <deque>
#include <map>
#include <set>
#include <variant>

namespace wendl {

// A sealed write refused because the wave retired every further write; the incoming handler
// ignores it.
class RetiredWaveWrite : public StateError {
public:
    RetiredWaveWrite() : StateError(QStringLiteral("Conversation request retired")) {}
    const char *typeName() const noexcept override { return "RetiredWaveWrite"; }
};

// Where a session stands. Every event switches on it; failed and closed never change again.
enum class SessionPhase {
    created,            // nothing sent
    linking,            // started; waiting for the link to be ready
    awaitingCommitment, // own commitment sent, the peer's not yet received
    awaitingReveal,     // the peer's commitment received, its reveal not yet
    handshaking,        // both reveals verified; Noise running
    settling,           // Noise complete, the code derived; policies or the wave being settled
    consenting,         // the code published; consents and identities being exchanged
    connected,
    datagrams,          // connected, and switched to datagrams for good
    failed,             // closed after a protocol failure
    closed,
};

class SecureSession::State : public std::enable_shared_from_this<State> {
public:
    using Writer = std::function<QCoro::Task<>(QByteArray frame)>;

    struct SealOptions {
        TransmissionPriority priority = TransmissionPriority::message;
        std::function<bool()> isCurrent;
        bool cancelBeforeEncryption = false;
        Writer writer;
        bool retireWriteFailure = false;
    };

    // A message waiting in the incoming queue; the end of the stream is queued in order too.
    struct StreamEnd {};
    using Queued = std::variant<SessionLinkMessage, StreamEnd>;

    State(SecureSession *owner, SecureSessionSetup setup);
    ~State();

    // ---- set-up and handshake (secure_session.cpp); reading and writing (secure_session_read_path.cpp,
    // secure_session_write_path.cpp) ----
    QCoro::Task<> start();
    void subscribe();
    void enqueue(Queued item);
    QCoro::Task<> pump();
    QCoro::Task<> handle(SessionLinkMessage message);
    void failWith(std::exception_ptr error);
    QCoro::Task<> handleCommit(const Json &map);
    QCoro::Task<> handleReveal(const Json &map);
    QCoro::Task<> handleNoise(BinaryFrameType type, QByteArray frameBytes,
                              std::shared_ptr<const SecureSessionFrame> frame);
    QCoro::Task<> readHandshake(QByteArray payload);
    QCoro::Task<> noiseCompleted();
    QCoro::Task<> writeNoise(QByteArray message);

    bool readLocalPolicy();
    Future<void> sendLocalPolicy();
    QCoro::Task<> sendLocalPolicyOnce();
    QCoro::Task<> prepareConsent();
    QCoro::Task<> readyForConsent();
    QCoro::Task<> giveConsent(bool automatic, bool verified);
    QCoro::Task<> declineSession();
    QCoro::Task<> handleContent(SessionContent content,
                                std::shared_ptr<const SecureSessionFrame> frame);
    QCoro::Task<> handlePolicy(const Json &map);
    QCoro::Task<> handleApproved(const Json &map);

    QCoro::Task<> seal(Json content, SealOptions options);
    // The same for content already in its canonical bytes.
    QCoro::Task<> sealPlaintext(QByteArray plaintext, SealOptions options);
    // Sealed with the wave guard while a wave is involved.
    QCoro::Task<> sealGuarded(Json content);
    QCoro::Task<> writeSealed(QByteArray plaintext, SealOptions options);
    // Retires a guarded write and returns the failure that write ends with.
    std::exception_ptr retireGuardedWrite();

    void startHandshakeTimer();
    void startPairingTimer();
    void destroyHelloSecret();
    bool codeApprovalRequired() const;
    void emitState(SessionState state);

    // Facts of the phase.
    SessionState sessionState() const;
    bool isOpen() const;
    bool isConnected() const;     // connected, on ordered frames or datagrams
    bool codePublished() const;   // the code is shown to the owner
    bool noiseComplete() const;   // the transport ciphers exist
    bool sealsOrdered() const;    // sealed content may be written as ordered frames
    // Moves an open session on; a closed one stays closed.
    void advance(SessionPhase next);

    // ---- identity, data, keep-alive, datagrams, close (the read and write paths) ----
    QCoro::Task<> tryIdentityExchange();
    QCoro::Task<> sendIdentity();
    QCoro::Task<> receiveIdentity(const Json &map);
    QCoro::Task<> acceptIdentity(Json map);
    QCoro::Task<> tryConnect();
    void keepAliveTick();
    QCoro::Task<> answerPing();
    void receiveData(SessionContent &content);
    QCoro::Task<> send(QByteArray data, TransmissionPriority priority);
    void useDatagrams();
    QCoro::Task<QByteArray> sealDatagram(QByteArray data, QString sessionId);
    QCoro::Task<QByteArray> sealDatagramNow(QByteArray data, QString sessionId);
    QCoro::Task<bool> receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver);
    QCoro::Task<bool> openDatagram(QByteArray frame, QString sessionId,
                                   std::function<QCoro::Task<>(QByteArray)> deliver);
    Future<void> close(QString reason, SessionPhase end = SessionPhase::closed);
    QCoro::Task<> finishClose(bool wavePhase, std::optional<Future<void>> linkClosing);

    // ---- waves (secure_session_wave.cpp) ----
    bool waveInvolved() const;
    bool wavePhase() const;
    bool waveCurrent() const;
    bool wavePending() const;
    bool waveReady() const;
    bool incomingWaveVisible() const;
    bool peerWavePhotoAvailable() const;
    std::function<bool()> waveGuard();
    // Runs a step of this state as a guarded operation; nothing when the state is gone.
    QCoro::Task<> guardedStep(std::function<QCoro::Task<>(State &)> step);
    QCoro::Task<> announceWave();
    void receiveWave(const Json &map);
    QCoro::Task<> prepareSociableExchange();
    void rejectWave();
    Future<void> retireWave();
    QCoro::Task<> finishRetire();
    QCoro::Task<> guarded(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> finishWavePhotoExchange();
    void checkWaveConsent(bool automatic);
    bool servingOwnPhotoAllowed() const;
    bool permitAllowed(const WavePhotoReadPermit &permit) const;
    QCoro::Task<> sendWavePhotoPresence(bool present, std::function<bool()> valid);
    std::shared_ptr<WavePhotoReadPermit> beginWavePhotoRead(std::function<bool()> valid);
    QCoro::Task<> sendWavePhoto(ProfilePhotoControl control, std::function<bool()> valid,
                                std::shared_ptr<WavePhotoReadPermit> read);
    QCoro::Task<> sendWavePhotoMessage(Json list, std::function<bool()> guard,
                                       std::shared_ptr<WavePhotoReadPermit> owner);
    void receiveWavePhoto(const Json &map, std::shared_ptr<const SecureSessionFrame> frame);
    void closeReadPermit();

    // ---- state ----
    QPointer<SecureSession> owner;
    SecureSessionSetup setup;
    TransmissionScheduler scheduler;
    SerialChain writes;
    SerialChain receives;
    SessionPhase phase = SessionPhase::created;

    // The peer, from its verified hello.
    PeerProfile publicPeer;
    PeerProfile peerProfile;
    bool helloAccepted = false;
    HelloBody peerHello;
    QString transcriptHash;
    crypto::SecretBytes recognitionKey;
    crypto::SecretBytes code; // the six digits, derived at the end of Noise
    bool automatic = false;
    bool verified = false;
    bool peerAutomatic = false;
    bool peerVerified = false;
    bool declined = false;

    // The handshake.
    std::optional<crypto::X25519KeyPair> helloKeyPair;
    QByteArray revealBytes;
    QByteArray peerCommitment;
    crypto::SecretBytes helloSecret;
    std::unique_ptr<NoiseXX> noise;

    // Policies and consent, settled by both sides in either order.
    bool localPolicy = false;
    bool peerPolicy = false;
    bool localPolicySent = false;
    bool peerPolicySettled = false;
    bool consentPrepared = false;
    bool locallyAccepted = false;
    bool peerApproved = false;
    std::optional<Future<void>> localPolicySending;

    std::unique_ptr<Timer> phaseTimer;
    std::unique_ptr<Timer> keepAliveTimer;

    // Incoming messages not yet handled, within SecureSession::maxIncomingMessages and
    // maxIncomingBytes.
    std::deque<Queued> queue;
    qsizetype queuedBytes = 0;
    bool pumping = false;
    Completer<void> commitSent;
    std::vector<QMetaObject::Connection> subscription;

    bool identitySendingStarted = false;
    bool identitySent = false;
    bool identityReceived = false;
    std::optional<PeerProfile> peerDiscovery;
    std::int64_t peerGeneration = 0;
    Timestamp lastReceived;
    std::uint64_t receiveFloor = 0;
    std::optional<std::uint64_t> highestAccepted; // none: nothing accepted since the switch
    std::set<std::uint64_t> acceptedSequences;
    std::optional<QString> closeReason;
    std::optional<Future<void>> closing;

    // Waves.
    std::optional<WaveAgeBand> peerWaveBand;
    bool ownWaveSent = false;
    bool peerWaveReceived = false;
    bool sociableExchangePrepared = false;
    bool waveConsentReady = false;
    bool waveRetired = false;
    bool writesRetired = false;
    bool sociableDeadlineArmed = false;
    std::map<std::uint64_t, Future<void>> pendingGuarded;
    std::uint64_t nextPendingId = 0;
    std::optional<Future<void>> retiring;
    std::optional<bool> presenceSent;
    std::optional<bool> peerPresence;
    std::shared_ptr<WavePhotoReadPermit> readPermit;
    struct PhotoSend {
        Future<void> done;
        std::shared_ptr<WavePhotoReadPermit> owner;
    };
    std::map<std::uint64_t, PhotoSend> pendingPhotoSends;
    bool photosFinishing = false;
    bool photosFinished = false;
};

} // namespace wendl

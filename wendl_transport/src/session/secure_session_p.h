#pragma once

// The inner state of SecureSession, shared by its source files. Not part of the library's API.

#include "codec/binary_codec.h"
#include "crypto/crypto.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "session/noise_xx.h"
#include "session/secure_session.h"
#include "session/session_incoming.h"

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

    // ---- set-up, handshake and consent (secure_session.cpp, secure_session_consent.cpp) ----
    QCoro::Task<> start();
    void subscribe();
    void enqueue(Queued item);
    QCoro::Task<> pump();
    QCoro::Task<> handle(SessionLinkMessage message);
    void failWith(std::exception_ptr error);
    QCoro::Task<> handleControl(const Json &map);
    QCoro::Task<> handleReveal(const Json &map);
    QCoro::Task<> handleNoise(BinaryFrameType type, QByteArray payload,
                              std::shared_ptr<const SecureSessionFrame> frame);
    QCoro::Task<> noiseCompleted();
    QCoro::Task<> writeControl(const Json &map);
    QCoro::Task<> writeNoise(QByteArray message);

    bool readLocalPolicy();
    Future<void> sendLocalPolicy();
    QCoro::Task<> sendLocalPolicyOnce();
    QCoro::Task<> prepareConsent();
    QCoro::Task<> readyForConsent();
    QCoro::Task<> giveConsent(bool automatic, bool verified);
    QCoro::Task<> declineSession();
    QCoro::Task<> handleContent(Json content, std::shared_ptr<const SecureSessionFrame> frame);
    QCoro::Task<> handleApproved(const Json &content);

    QCoro::Task<> seal(Json content, SealOptions options);
    QCoro::Task<> writeSealed(QByteArray plaintext, SealOptions options);
    // Throws the failure the guarded write ends with.
    [[noreturn]] void retireGuardedWrite();
    void retireGuardedWriteQuietly();

    void startHandshakeTimer();
    void startPairingTimer();
    void destroyHelloSecret();
    bool codeApprovalRequired() const;
    bool isOpen() const { return phase != SessionState::closed; }
    void emitState(SessionState state);

    // ---- identity, data, keep-alive, datagrams, close (secure_session_identity.cpp) ----
    QCoro::Task<> tryIdentityExchange();
    QCoro::Task<> sendIdentity();
    QCoro::Task<> receiveIdentity(const Json &content);
    QCoro::Task<> acceptIdentity(Json content);
    QCoro::Task<> tryConnect();
    void keepAliveTick();
    QCoro::Task<> answerPing();
    void receiveData(const Json &content);
    QCoro::Task<> send(QByteArray data, TransmissionPriority priority);
    void useDatagrams();
    QCoro::Task<QByteArray> sealDatagram(QByteArray data, QString sessionId);
    QCoro::Task<QByteArray> sealDatagramNow(QByteArray data, QString sessionId);
    QCoro::Task<bool> receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver);
    QCoro::Task<bool> openDatagram(QByteArray frame, QString sessionId,
                                   std::function<QCoro::Task<>(QByteArray)> deliver);
    Future<void> close(QString reason);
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
    QCoro::Task<> announceWave();
    void receiveWave(const Json &content);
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
    void receiveWavePhoto(const Json &content, std::shared_ptr<const SecureSessionFrame> frame);
    void closeReadPermit();

    // ---- state ----
    QPointer<SecureSession> owner;
    SecureSessionSetup setup;
    TransmissionScheduler scheduler;
    SerialChain writes;
    SerialChain receives;

    SessionState phase = SessionState::pairing;
    bool started = false;
    PeerProfile publicPeer;
    PeerProfile peerProfile;
    bool helloAccepted = false;
    bool peerSupportsGroups = false;
    bool peerSupportsGroupMedia = false;
    bool peerSupportsSociable = false;
    bool peerRequestedConversation = false;
    bool peerSupportsPolicy = false;
    QString transcriptHash;
    QByteArray recognitionKey;
    std::optional<QString> verificationCode;
    std::optional<QString> pendingCode; // computed at the end of Noise, kept until published
    bool automatic = false;
    bool verified = false;
    bool peerAutomatic = false;
    bool peerVerified = false;
    bool declined = false;

    std::optional<crypto::X25519KeyPair> helloKeyPair;
    QByteArray revealBytes;
    QByteArray peerRevealBytes;
    std::optional<QByteArray> receivedCommitment;
    bool peerRevealed = false;
    QByteArray peerHelloKey;
    crypto::SecretBytes helloSecret;
    std::unique_ptr<NoiseXX> noise;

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
    std::deque<Queued> queue;
    bool pumping = false;
    Completer<void> commitSent;
    std::vector<QMetaObject::Connection> subscription;

    bool identitySendingStarted = false;
    bool identitySent = false;
    bool identityReceived = false;
    std::optional<PeerProfile> peerDiscovery;
    std::int64_t peerGeneration = 0;
    Timestamp lastReceived;
    bool datagramMode = false;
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

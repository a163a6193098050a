/*
 * Drives a session from link start to the end of the Noise handshake, and wraps the shared State
 * object in the public SecureSession methods. Each side sends a hash of its signed hello, reveals
 * the hello once the peer's hash is in, then runs Noise XX with the hello key as ephemeral and a
 * prologue built from both hellos. The recognition key and the six-digit code are derived from
 * that result, after which policy, wave or consent steps take over. Phase decides which message is
 * acceptable, so handlers advance it before they suspend on a write.
 */
#include "session/secure_session.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "features/social/profile_photo_control.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

namespace {

constexpr qsizetype helloNonceLength = 32;

// Copies exactly the view's length, so the label needs no terminating zero and the result does not
// depend on the label's storage.
QByteArray labelBytes(std::string_view label)
{
    return QByteArray(label.data(), qsizetype(label.size()));
}

// Tests pointers and callbacks before any of them is used. helloKey and random have defaults, so
// they fail here only if the caller cleared them. lanAdmission is left out because start() tests
// it before calling it.
bool complete(const SecureSessionSetup &setup)
{
    return setup.incoming && setup.write && setup.close && setup.now && setup.time &&
           setup.helloKey && setup.random && setup.privateIdentity && setup.publicIdentity &&
           setup.discoveryProof && setup.admitIdentity && setup.autoConsentAllowed &&
           setup.admitPeer && setup.admitPublicPeer;
}

} // namespace

// ---- State: phase ------------------------------------------------------------------------------

SessionState SecureSession::State::sessionState() const
{
    // There is no default case, so a compiler can warn when a new phase is not mapped. The public
    // state stays pairing through consenting, even though Noise has finished by then.
    switch (phase) {
    case SessionPhase::created:
    case SessionPhase::linking:
    case SessionPhase::awaitingCommitment:
    case SessionPhase::awaitingReveal:
    case SessionPhase::handshaking:
    case SessionPhase::settling:
    case SessionPhase::consenting:
        return SessionState::pairing;
    case SessionPhase::connected:
    case SessionPhase::datagrams:
        return SessionState::connected;
    case SessionPhase::failed:
    case SessionPhase::closed:
        return SessionState::closed;
    }
    Q_UNREACHABLE();
    return SessionState::closed;
}

bool SecureSession::State::isOpen() const
{
    return phase != SessionPhase::failed && phase != SessionPhase::closed;
}

bool SecureSession::State::isConnected() const
{
    return phase == SessionPhase::connected || phase == SessionPhase::datagrams;
}

bool SecureSession::State::codePublished() const
{
    return phase == SessionPhase::consenting || isConnected();
}

// True only between the end of Noise and the switch to datagrams. handshaking is excluded because
// the transport keys do not exist until the third Noise message is done.
bool SecureSession::State::sealsOrdered() const
{
    switch (phase) {
    case SessionPhase::settling:
    case SessionPhase::consenting:
    case SessionPhase::connected:
        return true;
    case SessionPhase::datagrams: // every frame carries its own sequence now
    case SessionPhase::failed:
    case SessionPhase::closed:
    case SessionPhase::handshaking:
    case SessionPhase::awaitingReveal:
    case SessionPhase::awaitingCommitment:
    case SessionPhase::linking:
    case SessionPhase::created:
        return false;
    }
    Q_UNREACHABLE();
    return false;
}

bool SecureSession::State::noiseComplete() const
{
    return phase == SessionPhase::settling || codePublished();
}

// Does nothing once the session has ended, so a coroutine that resumes after close() cannot bring
// it back to an open phase. It does not check that `next` follows the current phase; callers must
// keep that order.
void SecureSession::State::advance(SessionPhase next)
{
    Q_ASSERT_X(next != SessionPhase::failed && next != SessionPhase::closed, "advance",
               "only close() ends a session");
    if (isOpen()) {
        phase = next;
    }
}

// ---- State: construction and start ---------------------------------------------------------------

SecureSession::State::State(SecureSession *owner, SecureSessionSetup setupIn)
    : owner(owner), setup(std::move(setupIn)), scheduler(schedulerCapacity, schedulerMaxFrame)
{
}

SecureSession::State::~State() = default;

// The owner pointer is cleared when the SecureSession is destroyed, while the state may live on in
// a running coroutine; signals are then dropped.
void SecureSession::State::emitState(SessionState state)
{
    if (owner) {
        Q_EMIT owner->states(state);
    }
}

QCoro::Task<> SecureSession::State::start()
{
    // A coroutine keeps only a raw `this`, so this reference holds the state alive if the
    // SecureSession is destroyed while start() is suspended.
    auto keep = shared_from_this();
    // An outgoing wave needs a user request, sociable support and a source for the current band,
    // and cannot be combined with a session that is for verification only or requires code
    // approval.
    if (setup.localWaveBand &&
        (!setup.requestedByUser || !setup.supportsSociable || !setup.currentWaveBand ||
         setup.verificationOnly || setup.requireCodeApproval)) {
        raise<ArgumentError>("Unavailable conversation request");
    }
    // The interval must be at least one microsecond, and the timeout may equal it: 15 s with 15 s
    // passes, 15 s with 14 s is refused.
    if (setup.keepAliveInterval < Micros(1) || setup.keepAliveTimeout < setup.keepAliveInterval) {
        raise<ArgumentError>("Invalid session keep-alive timing");
    }
    if (phase != SessionPhase::created) {
        raise<StateError>("Session already started or closed");
    }
    // Set before the first suspension, so a second start() raises even while the link is still
    // connecting. The argument checks above leave the phase at created.
    phase = SessionPhase::linking;

    helloKeyPair = setup.helloKey();
    HelloBody body;
    body.initiator = setup.initiator;
    body.verificationOnly = setup.verificationOnly;
    body.supportsSociable = setup.supportsSociable;
    body.requestedConversation = setup.requestedByUser;
    body.profile = setup.publicProfile;
    body.key = helloKeyPair->publicKey();
    body.nonce = setup.random(helloNonceLength);
    SignedHello hello;
    // The proof covers these encoded bytes, and the peer verifies the bytes it received rather
    // than encoding the body again.
    hello.body = body.encode();
    hello.proof = setup.publicIdentity->signNow(hello.body);
    // Kept unchanged for the whole exchange: the same bytes are hashed for the commitment, sent in
    // the reveal and joined into the transcript. Encoding them differently later would break the
    // peer's hash check.
    revealBytes = hello.encode();

    Future<void> ready = setup.linkReady;
    co_await ready;
    // The session may have been closed during the wait. Past this point the handshake timer
    // starts, so time spent waiting for the link does not count against its 8 s default.
    if (!isOpen()) {
        co_return;
    }
    advance(SessionPhase::awaitingCommitment);
    startHandshakeTimer();
    subscribe();
    if (!isOpen()) {
        commitSent.complete(); // the link overflowed before this session listened
        co_return;
    }

    SessionCommit commit;
    commit.hash = crypto::sha256(revealBytes);
    if (setup.lanAdmission) {
        commit.lanAdmission = setup.lanAdmission(commit.hash);
    }
    try {
        QByteArray commitFrame = commit.frame();
        co_await setup.write(std::move(commitFrame));
    } catch (...) {
        // Completed on failure as well as on success, so nothing waiting for the commitment write
        // stays suspended. The caller of start() still receives the exception.
        commitSent.complete();
        failWith(std::current_exception());
        throw;
    }
    commitSent.complete();
}

void SecureSession::State::startHandshakeTimer()
{
    // The state stores the timer, so a strong reference in the callback would form a cycle and
    // keep the state alive until the timer fired.
    std::weak_ptr<State> weak = weak_from_this();
    phaseTimer = setup.time->singleShot(setup.handshakeTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("Handshake timed out"));
        }
    });
}

// Stores into the same phaseTimer member as the handshake timer, so the state holds one phase
// deadline at a time.
void SecureSession::State::startPairingTimer()
{
    std::weak_ptr<State> weak = weak_from_this();
    phaseTimer = setup.time->singleShot(setup.pairingTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("Pairing timed out"));
        }
    });
}

void SecureSession::State::destroyHelloSecret()
{
    helloSecret.wipe();
}

// ---- State: commitment and reveal ---------------------------------------------------------------

QCoro::Task<> SecureSession::State::writeNoise(QByteArray message)
{
    const QByteArray frame = BinaryCodec::frame(BinaryFrameType::noiseHandshake, message);
    co_await setup.write(frame);
}

QCoro::Task<> SecureSession::State::handleCommit(const Json &map)
{
    const SessionCommit commit = SessionCommit::parse(map);
    // One commitment per session, and only once this side's own is out.
    if (phase != SessionPhase::awaitingCommitment) {
        raise<FormatError>("Invalid protocol commitment");
    }
    // The peer's hash is fixed before this side's hello goes out, so the peer cannot choose its
    // hello after seeing this one. The phase moves on before the write, so a second commitment
    // arriving during it is refused.
    peerCommitment = commit.hash;
    advance(SessionPhase::awaitingReveal);
    QByteArray revealFrame = SessionReveal{revealBytes}.frame();
    co_await setup.write(std::move(revealFrame));
}

QCoro::Task<> SecureSession::State::handleReveal(const Json &map)
{
    const SessionReveal reveal = SessionReveal::parse(map);
    // One reveal, after the commitment it must match.
    if (phase != SessionPhase::awaitingReveal) {
        raise<FormatError>("Invalid protocol reveal");
    }
    // Every byte of the hash is compared, whatever the outcome.
    if (!crypto::constantTimeEquals(crypto::sha256(reveal.hello), peerCommitment)) {
        raise<FormatError>("Invalid protocol reveal");
    }
    // Parsing starts only after the hash matched, so the hello handled here is the one the peer
    // committed to.
    const SignedHello hello = SignedHello::parse(reveal.hello);
    const HelloBody body = HelloBody::parse(hello.body);
    // The roles must be opposite, since two initiators or two responders could not run the
    // pattern, and both sides must agree on whether this is a verification-only session.
    if (body.initiator == setup.initiator || body.verificationOnly != setup.verificationOnly) {
        raise<FormatError>("Incompatible session roles");
    }
    // The profile is stored before its proof is checked; helloAccepted is what tells that the
    // proof and the early admission have passed.
    publicPeer = body.profile;
    peerProfile = body.profile;
    if (!ownsItsKeys(body.profile) || !hello.proof ||
        !MeshIdentity::verifyNow(hello.body, *hello.proof, *body.profile.identity)) {
        raise<FormatError>("Invalid session identity proof");
    }
    if (body.profile.id == setup.publicProfile.id) {
        raise<FormatError>("Cannot connect to self");
    }
    // A refused admission closes the session with a reason instead of raising a format error,
    // because the peer's message was valid.
    if (!setup.admitPublicPeer(publicPeer)) {
        close(QStringLiteral("Pairing capacity reached"));
        co_return;
    }
    // The admission callback is outside code and may have closed the session while it ran.
    if (!isOpen()) {
        co_return;
    }

    helloAccepted = true;
    peerHello = body;
    if (!body.key || !body.nonce) {
        raise<FormatError>("Invalid key material");
    }
    std::optional<crypto::SecretBytes> shared = helloKeyPair->sharedSecret(*body.key);
    if (!shared) {
        raise<FormatError>("Invalid shared secret");
    }
    helloSecret = std::move(*shared);

    // Always the initiator's hello first. With initiator hello A and responder hello B, both sides
    // hash A followed by B; using "own, then peer" would give two different hashes.
    const QByteArray transcript = setup.initiator ? revealBytes + reveal.hello
                                                  : reveal.hello + revealBytes;
    transcriptHash = base64Encode(crypto::sha256(transcript));
    // Binds Noise to both hellos: if the two sides saw different ones, their prologues differ and
    // handshake authentication fails.
    const QByteArray prologue = labelBytes(labels::noiseSession) + utf8::encode(transcriptHash);
    // Points at the key pair inside the identity but shares ownership of the identity itself, so
    // the pair stays valid as long as Noise holds it.
    std::shared_ptr<const crypto::X25519KeyPair> staticKey(setup.publicIdentity,
                                                           &setup.publicIdentity->recipientKeyPair());
    // The committed hello key becomes the Noise ephemeral. It is moved out and the member reset,
    // so it cannot be used again from this state.
    crypto::X25519KeyPair ephemeral = std::move(*helloKeyPair);
    helloKeyPair.reset();
    noise = NoiseXX::createNow(std::move(ephemeral), setup.initiator, prologue, staticKey,
                               labelBytes(labels::noiseProtocol));
    // Set before the first message is written, so a quick answer already finds the handshaking
    // phase.
    advance(SessionPhase::handshaking);
    if (setup.initiator) {
        QByteArray first = noise->writeMessageNow();
        co_await writeNoise(std::move(first));
    }
}

// ---- State: the Noise path ---------------------------------------------------------------------

QCoro::Task<> SecureSession::State::readHandshake(QByteArray payload)
{
    const QByteArray handshakePayload = noise->readMessageNow(payload);
    if (!handshakePayload.isEmpty()) {
        raise<FormatError>("Unexpected Noise handshake payload");
    }
    // The peer must use the key from its revealed hello as its ephemeral, which ties the Noise run
    // to the commitment.
    if (noise->remoteEphemeral() &&
        !crypto::constantTimeEquals(*noise->remoteEphemeral(), *peerHello.key)) {
        raise<FormatError>("Uncommitted Noise ephemeral");
    }
    // The initiator learns the peer's static key from the second message, the responder from the
    // third. It must match the key in the signed profile, and the check comes before any reply.
    if (noise->remoteStatic()) {
        const std::optional<QByteArray> expected = recipientKeyOf(publicPeer);
        if (!expected || !crypto::constantTimeEquals(*noise->remoteStatic(), *expected)) {
            raise<FormatError>("Noise identity mismatch");
        }
    }
    // XX: the responder answers the first message, the initiator the second.
    const int index = noise->messageIndex();
    // The index counts messages of both sides. The responder has read one at index 1 and writes
    // the second; the initiator has written one and read one at index 2 and writes the third.
    if ((!setup.initiator && index == 1) || (setup.initiator && index == 2)) {
        QByteArray next = noise->writeMessageNow();
        co_await writeNoise(std::move(next));
    }
    // The initiator gets here after writing the third message, the responder after reading it. The
    // phase is tested again because the session may have closed during the write.
    if (noise->isComplete() && phase == SessionPhase::handshaking) {
        co_await noiseCompleted();
    }
}

QString SecureSession::verificationCodeOf(QByteArrayView derived)
{
    Q_ASSERT_X(derived.size() >= 4, "verificationCodeOf", "the derived value has 32 bytes");
    // Each byte goes through an unsigned type first, because a signed char such as 0xFF would
    // otherwise extend into the higher bits. Bytes 00 0F 42 41 give 1000001, which modulo 1000000
    // is 1 and is shown as "000001".
    const std::uint32_t number = (std::uint32_t(std::uint8_t(derived[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(derived[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(derived[2])) << 8) |
                                 std::uint32_t(std::uint8_t(derived[3]));
    return QStringLiteral("%1").arg(number % 1000000u, 6, 10, QLatin1Char('0'));
}

QCoro::Task<> SecureSession::State::noiseCompleted()
{
    const QByteArray handshakeHash = noise->handshakeHash();
    // Combines the hello secret, the Noise handshake hash and the transcript. The purpose in the
    // info string makes the recognition key and the verification value differ although the other
    // inputs are the same.
    const auto derive = [&](std::string_view purpose) {
        const QByteArray info = labelBytes(labels::noiseSession) + labelBytes(purpose) + ':' +
                                utf8::encode(transcriptHash);
        return crypto::hkdfSha256(helloSecret.view(), handshakeHash, info, 32);
    };
    recognitionKey = derive(labels::noiseRecognitionPurpose);
    {
        const crypto::SecretBytes derived = derive(labels::noiseVerificationPurpose);
        // The code is stored now, but verificationCode() withholds it until the consenting phase.
        code = crypto::SecretBytes(utf8::encode(verificationCodeOf(derived.view())));
    }
    advance(SessionPhase::settling);

    // The pairing deadline replaces the handshake one here. The hello secret can be wiped only
    // because both derivations above are done.
    if (setup.supportsSociable) {
        sociableDeadlineArmed = true;
        startPairingTimer();
        destroyHelloSecret();
    }
    // start() refuses a local wave without sociable support, so a wave rejected here means that
    // the peer lacks it.
    if (!setup.supportsSociable || !peerHello.supportsSociable) {
        if (setup.localWaveBand) {
            rejectWave();
        } else if (!setup.supportsSociable) {
            if (peerHello.supportsSessionPolicy) {
                Future<void> policySent = sendLocalPolicy();
                // The peer cannot exchange a policy. If this side insists on comparing codes the
                // session closes; otherwise both policies count as settled, with the peer's taken
                // as no, and consent is prepared at once.
                co_await policySent;
            } else if (readLocalPolicy()) {
                close(QStringLiteral("Code comparison policy unavailable"));
            } else {
                peerPolicySettled = true;
                peerPolicy = false;
                localPolicySent = true;
                co_await prepareConsent();
            }
        }
        co_return;
    }
    co_await announceWave();
}

// ---- SecureSession -----------------------------------------------------------------------------

SecureSession::SecureSession(SecureSessionSetup setup, QObject *parent) : QObject(parent)
{
    if (!complete(setup)) {
        raise<ArgumentError>("Incomplete secure session setup");
    }
    state_ = std::make_shared<State>(this, std::move(setup));
}

SecureSession::~SecureSession()
{
    // Cleared before close(), so that closing emits no signal from an object already being
    // destroyed.
    state_->owner = nullptr;
    state_->close(QStringLiteral("Disconnected"));
}

QCoro::Task<> SecureSession::start()
{
    return state_->start();
}

QCoro::Task<> SecureSession::consent(bool automatic)
{
    // Holds the state across the suspension, so destroying the SecureSession meanwhile does not
    // free it.
    std::shared_ptr<State> state = state_;
    if (state->codeApprovalRequired() || !state->helloAccepted) {
        raise<StateError>("This session requires verification");
    }
    co_await state->giveConsent(automatic, false);
}

QCoro::Task<> SecureSession::approve(bool automatic)
{
    // Passes true where consent() passes false, to mark that the user compared the code. It also
    // skips the check that refuses consent when code approval is required.
    return state_->giveConsent(automatic, true);
}

QCoro::Task<> SecureSession::decline()
{
    return state_->declineSession();
}

Future<void> SecureSession::close(QString reason)
{
    return state_->close(std::move(reason));
}

Future<void> SecureSession::retireWave()
{
    return state_->retireWave();
}

QCoro::Task<> SecureSession::sendWavePhotoPresence(bool present, std::function<bool()> valid)
{
    return state_->sendWavePhotoPresence(present, std::move(valid));
}

std::shared_ptr<WavePhotoReadPermit> SecureSession::beginWavePhotoRead(std::function<bool()> valid)
{
    return state_->beginWavePhotoRead(std::move(valid));
}

QCoro::Task<> SecureSession::sendWavePhoto(ProfilePhotoControl control, std::function<bool()> valid,
                                           std::shared_ptr<WavePhotoReadPermit> read)
{
    return state_->sendWavePhoto(std::move(control), std::move(valid), std::move(read));
}

SessionState SecureSession::state() const { return state_->sessionState(); }
const PeerProfile &SecureSession::publicPeer() const { return state_->publicPeer; }
const PeerProfile &SecureSession::peerProfile() const { return state_->peerProfile; }
bool SecureSession::helloAccepted() const { return state_->helloAccepted; }
// The peer's hello flags keep their initial values until handleReveal() has verified and admitted
// the hello.
bool SecureSession::peerSupportsGroups() const { return state_->peerHello.supportsGroups; }
bool SecureSession::peerSupportsGroupMedia() const { return state_->peerHello.supportsGroupMedia; }
bool SecureSession::peerSupportsSociable() const { return state_->peerHello.supportsSociable; }
bool SecureSession::peerRequestedConversation() const { return state_->peerHello.requestedConversation; }
const QString &SecureSession::transcriptHash() const { return state_->transcriptHash; }
QByteArray SecureSession::recognitionKey() const { return state_->recognitionKey.toByteArray(); }
std::optional<QString> SecureSession::verificationCode() const
{
    if (!state_->codePublished()) {
        return std::nullopt;
    }
    return utf8::decode(state_->code.view());
}

bool SecureSession::automatic() const { return state_->automatic; }
bool SecureSession::verified() const { return state_->verified; }
bool SecureSession::peerAutomatic() const { return state_->peerAutomatic; }
bool SecureSession::peerVerified() const { return state_->peerVerified; }
bool SecureSession::declined() const { return state_->declined; }
bool SecureSession::codeApprovalRequired() const { return state_->codeApprovalRequired(); }
const std::optional<PeerProfile> &SecureSession::peerDiscovery() const { return state_->peerDiscovery; }
std::int64_t SecureSession::peerGeneration() const { return state_->peerGeneration; }
const std::optional<QString> &SecureSession::closeReason() const { return state_->closeReason; }
bool SecureSession::isDatagramMode() const { return state_->phase == SessionPhase::datagrams; }
std::optional<WaveAgeBand> SecureSession::localWaveBand() const { return state_->setup.localWaveBand; }
std::optional<WaveAgeBand> SecureSession::peerWaveBand() const { return state_->peerWaveBand; }
bool SecureSession::peerWaveReceived() const { return state_->peerWaveReceived; }
bool SecureSession::initiator() const { return state_->setup.initiator; }
const std::shared_ptr<const MeshIdentity> &SecureSession::ownPrivateIdentity() const
{
    return state_->setup.privateIdentity;
}
const PeerProfile &SecureSession::ownPrivateProfile() const { return state_->setup.privateProfile; }
const std::shared_ptr<const MeshIdentity> &SecureSession::ownPublicIdentity() const
{
    return state_->setup.publicIdentity;
}
const PeerProfile &SecureSession::ownPublicProfile() const { return state_->setup.publicProfile; }
bool SecureSession::verificationOnly() const { return state_->setup.verificationOnly; }
bool SecureSession::requestedByUser() const { return state_->setup.requestedByUser; }
bool SecureSession::wavePending() const { return state_->wavePending(); }
bool SecureSession::waveReady() const { return state_->waveReady(); }
bool SecureSession::incomingWaveVisible() const { return state_->incomingWaveVisible(); }
bool SecureSession::peerWavePhotoAvailable() const { return state_->peerWavePhotoAvailable(); }

// Needs both sides' verification on a live connection, so it turns false again when the session
// closes.
bool SecureSession::isVerified() const
{
    return state_->isConnected() && !state_->declined && state_->verified && state_->peerVerified;
}

// Also false after close, since it follows the current phase and not whether a handshake once
// finished.
bool SecureSession::usesNoise() const
{
    return state_->noiseComplete();
}

} // namespace wendl

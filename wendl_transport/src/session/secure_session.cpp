#include "session/secure_session.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "features/social/profile_photo_control.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"

#include <QLoggingCategory>

namespace wendl {

namespace {

Q_LOGGING_CATEGORY(sessionLog, "wendl.session")

const QString incompatibleProtocol = QStringLiteral("Update required: incompatible protocol");
const QString invalidConnection = QStringLiteral("Invalid or unavailable connection");

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromLatin1(message));
}

bool exactlyTrue(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

std::optional<bool> boolField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

bool isVersion(const Json &map, int version)
{
    const auto it = map.find("version");
    return it != map.end() && it->is_number_integer() && it->get<std::int64_t>() == version;
}

std::optional<QString> textField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::nullopt;
    }
    return json::toQString(*it);
}

QByteArray utf8(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

bool complete(const SecureSessionSetup &setup)
{
    return setup.incoming && setup.write && setup.close && setup.now && setup.time &&
           setup.privateIdentity && setup.publicIdentity && setup.discoveryProof &&
           setup.admitIdentity && setup.autoConsentAllowed && setup.admitPeer &&
           setup.admitPublicPeer;
}

} // namespace

// ---- State: construction and start ---------------------------------------------------------------

SecureSession::State::State(SecureSession *owner, SecureSessionSetup setupIn)
    : owner(owner), setup(std::move(setupIn)), scheduler(schedulerCapacity, schedulerMaxFrame)
{
}

SecureSession::State::~State() = default;

void SecureSession::State::emitState(SessionState state)
{
    if (owner) {
        Q_EMIT owner->states(state);
    }
}

QCoro::Task<> SecureSession::State::start()
{
    auto keep = shared_from_this();
    if (setup.localWaveBand &&
        (!setup.requestedByUser || !setup.supportsSociable || !setup.currentWaveBand ||
         setup.verificationOnly || setup.requireCodeApproval)) {
        throw ArgumentError(QStringLiteral("Unavailable conversation request"));
    }
    if (setup.keepAliveInterval < Micros(1) || setup.keepAliveTimeout < setup.keepAliveInterval) {
        throw ArgumentError(QStringLiteral("Invalid session keep-alive timing"));
    }
    if (started || !isOpen()) {
        throw StateError(QStringLiteral("Session already started or closed"));
    }
    started = true;

    helloKeyPair = crypto::X25519KeyPair::generate();
    const QByteArray nonce = crypto::randomBytes(32);
    Json body = Json::object();
    body["version"] = helloVersion;
    body["initiator"] = setup.initiator;
    body["verificationOnly"] = setup.verificationOnly;
    body["supportsSessionPolicy"] = true;
    body["supportsConsent"] = true;
    body["supportsGroups"] = true;
    body["supportsGroupMedia"] = true;
    if (setup.supportsSociable) {
        body["supportsSociable"] = true;
    }
    body["supportsBinary"] = true;
    body["supportsNoiseXX"] = true;
    body["wireVersion"] = helloVersion;
    body["requestedConversation"] = setup.requestedByUser;
    body["profile"] = setup.publicProfile.toJson();
    body["key"] = json::fromString(base64Encode(helloKeyPair->publicKey()));
    body["nonce"] = json::fromString(base64Encode(nonce));
    const QByteArray bodyBytes = BinaryCodec::encodeMap(body);
    Json reveal = Json::object();
    reveal["body"] = json::fromBytes(bodyBytes);
    reveal["proof"] = json::fromString(setup.publicIdentity->signNow(bodyBytes));
    revealBytes = BinaryCodec::encodeMap(reveal);

    Future<void> ready = setup.linkReady;
    co_await ready;
    if (!isOpen()) {
        co_return;
    }
    startHandshakeTimer();
    subscribe();

    const QByteArray hash = crypto::sha256(revealBytes);
    Json commit = Json::object();
    commit["type"] = "commit";
    commit["version"] = helloVersion;
    commit["hash"] = json::fromBytes(hash);
    if (setup.lanAdmission) {
        if (std::optional<Json> proof = setup.lanAdmission(hash)) {
            commit["lanAdmission"] = std::move(*proof);
        }
    }
    try {
        co_await writeControl(commit);
    } catch (...) {
        commitSent.complete();
        failWith(std::current_exception());
        throw;
    }
    commitSent.complete();
}

void SecureSession::State::startHandshakeTimer()
{
    std::weak_ptr<State> weak = weak_from_this();
    phaseTimer = setup.time->singleShot(setup.handshakeTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("Handshake timed out"));
        }
    });
}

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

// ---- State: incoming messages ------------------------------------------------------------------

void SecureSession::State::subscribe()
{
    SessionIncoming *incoming = setup.incoming;
    std::weak_ptr<State> weak = weak_from_this();
    QObject *context = owner ? static_cast<QObject *>(owner.data()) : incoming;
    subscription.push_back(QObject::connect(
        incoming, &SessionIncoming::received, context, [weak](const SessionLinkMessage &message) {
            if (auto self = weak.lock()) {
                self->enqueue(message);
            }
        }));
    subscription.push_back(
        QObject::connect(incoming, &SessionIncoming::finished, context, [weak] {
            if (auto self = weak.lock()) {
                self->enqueue(StreamEnd{});
            }
        }));
    incoming->replay();
}

void SecureSession::State::enqueue(Queued item)
{
    if (!isOpen()) {
        return;
    }
    queue.push_back(std::move(item));
    if (!pumping) {
        pumping = true;
        runDetached(pump(), QStringLiteral("secure session incoming"));
    }
}

QCoro::Task<> SecureSession::State::pump()
{
    auto keep = shared_from_this();
    Future<void> commitWritten = commitSent.future();
    co_await commitWritten.settled();
    while (!queue.empty() && isOpen()) {
        Queued item = std::move(queue.front());
        queue.pop_front();
        if (std::holds_alternative<StreamEnd>(item)) {
            close(QStringLiteral("Connection closed"));
            break;
        }
        try {
            SessionLinkMessage message = std::get<SessionLinkMessage>(std::move(item));
            co_await handle(std::move(message));
        } catch (...) {
            failWith(std::current_exception());
        }
    }
    queue.clear();
    pumping = false;
}

void SecureSession::State::failWith(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RetiredWaveWrite &) {
        return;
    } catch (const FormatError &failure) {
        qCDebug(sessionLog) << "closing after a protocol failure:" << failure.message();
        close(failure.message().startsWith(QLatin1String("Update required")) ? failure.message()
                                                                            : invalidConnection);
    } catch (const UpdateRequiredError &failure) {
        close(failure.message().startsWith(QLatin1String("Update required")) ? failure.message()
                                                                            : invalidConnection);
    } catch (...) {
        qCDebug(sessionLog) << "closing after a failure:" << describeException(error);
        close(invalidConnection);
    }
}

QCoro::Task<> SecureSession::State::handle(SessionLinkMessage message)
{
    if (!isOpen()) {
        co_return;
    }
    std::shared_ptr<const SecureSessionFrame> frame;
    QByteArray bytes;
    if (auto *framed = std::get_if<SecureSessionFrame>(&message)) {
        frame = std::make_shared<const SecureSessionFrame>(*framed);
        bytes = framed->bytes();
    } else if (std::holds_alternative<QString>(message)) {
        close(incompatibleProtocol);
        co_return;
    } else {
        bytes = std::get<QByteArray>(message);
    }
    if (!BinaryCodec::isBinary(bytes)) {
        close(incompatibleProtocol);
        co_return;
    }
    const BinaryFrame parsed = BinaryCodec::parse(bytes);
    if (parsed.type == BinaryFrameType::sessionControl) {
        const Json map = BinaryCodec::decodeMap(parsed.payload);
        co_await handleControl(map);
        co_return;
    }
    QByteArray payload = parsed.payload.toByteArray();
    co_await handleNoise(parsed.type, std::move(payload), std::move(frame));
}

QCoro::Task<> SecureSession::State::writeControl(const Json &map)
{
    const QByteArray frame =
        BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(map));
    co_await setup.write(frame);
}

QCoro::Task<> SecureSession::State::writeNoise(QByteArray message)
{
    const QByteArray frame = BinaryCodec::frame(BinaryFrameType::noiseHandshake, message);
    co_await setup.write(frame);
}

QCoro::Task<> SecureSession::State::handleControl(const Json &map)
{
    const std::optional<QString> type = textField(map, "type");
    if (type == QLatin1String("commit")) {
        if (!isVersion(map, helloVersion)) {
            close(incompatibleProtocol);
            co_return;
        }
        const std::optional<QByteArray> hash = json::bytesField(map, "hash");
        if (!hash || hash->size() != crypto::kSha256Length || receivedCommitment) {
            fail("Invalid protocol commitment");
        }
        receivedCommitment = *hash;
        Json reveal = Json::object();
        reveal["type"] = "reveal";
        reveal["hello"] = json::fromBytes(revealBytes);
        co_await writeControl(reveal);
        co_return;
    }
    if (type == QLatin1String("reveal")) {
        co_await handleReveal(map);
        co_return;
    }
    fail("Unexpected session control");
}

QCoro::Task<> SecureSession::State::handleReveal(const Json &map)
{
    const std::optional<QByteArray> hello = json::bytesField(map, "hello");
    // Every byte of the hash is compared, whatever the outcome.
    if (!hello || !receivedCommitment || peerRevealed ||
        !crypto::constantTimeEquals(crypto::sha256(*hello), *receivedCommitment)) {
        fail("Invalid protocol reveal");
    }
    peerRevealed = true;
    const Json signedHello = BinaryCodec::decodeMap(*hello);
    const std::optional<QByteArray> bodyBytes = json::bytesField(signedHello, "body");
    if (!bodyBytes) {
        fail("Invalid signed reveal");
    }
    const Json body = BinaryCodec::decodeMap(*bodyBytes);
    if (!isVersion(body, helloVersion) || !exactlyTrue(body, "supportsNoiseXX") ||
        !exactlyTrue(body, "supportsBinary")) {
        close(incompatibleProtocol);
        co_return;
    }
    const std::optional<bool> peerInitiator = boolField(body, "initiator");
    const std::optional<bool> peerVerificationOnly = boolField(body, "verificationOnly");
    if (!peerInitiator || *peerInitiator == setup.initiator || !peerVerificationOnly ||
        *peerVerificationOnly != setup.verificationOnly) {
        fail("Incompatible session roles");
    }

    const auto profileIt = body.find("profile");
    const PeerProfile profile = PeerProfile::fromJson(profileIt == body.end() ? Json() : *profileIt);
    publicPeer = profile;
    peerProfile = profile;
    const std::optional<QString> proof = textField(signedHello, "proof");
    bool proven = profile.identity && profile.identity->is_object() && proof &&
                  MeshIdentity::verifyNow(*bodyBytes, *proof, *profile.identity);
    if (proven) {
        try {
            proven = MeshIdentity::publicId(*profile.identity) == profile.id;
        } catch (const FormatError &) {
            proven = false;
        }
    }
    if (!proven) {
        fail("Invalid session identity proof");
    }
    if (profile.id == setup.publicProfile.id) {
        fail("Cannot connect to self");
    }
    if (!setup.admitPublicPeer(publicPeer)) {
        close(QStringLiteral("Pairing capacity reached"));
        co_return;
    }
    if (!isOpen()) {
        co_return;
    }

    helloAccepted = true;
    peerSupportsGroups = exactlyTrue(body, "supportsGroups");
    peerSupportsGroupMedia = exactlyTrue(body, "supportsGroupMedia");
    peerSupportsSociable = exactlyTrue(body, "supportsSociable");
    peerRequestedConversation = exactlyTrue(body, "requestedConversation");
    peerSupportsPolicy = exactlyTrue(body, "supportsSessionPolicy");

    const std::optional<QString> keyText = textField(body, "key");
    const std::optional<QString> nonceText = textField(body, "nonce");
    const std::optional<QByteArray> key = keyText ? base64Decode(*keyText) : std::nullopt;
    const std::optional<QByteArray> nonce = nonceText ? base64Decode(*nonceText) : std::nullopt;
    if (!key || key->size() != 32 || !nonce || nonce->size() != 32) {
        fail("Invalid key material");
    }
    peerHelloKey = *key;
    std::optional<crypto::SecretBytes> shared = helloKeyPair->sharedSecret(peerHelloKey);
    if (!shared) {
        fail("Invalid shared secret");
    }
    helloSecret = std::move(*shared);
    peerRevealBytes = *hello;

    const QByteArray transcript = setup.initiator ? revealBytes + peerRevealBytes
                                                  : peerRevealBytes + revealBytes;
    transcriptHash = base64Encode(crypto::sha256(transcript));
    const QByteArray prologue = utf8(labels::noiseSession) + transcriptHash.toUtf8();
    std::shared_ptr<const crypto::X25519KeyPair> staticKey(setup.publicIdentity,
                                                           &setup.publicIdentity->recipientKeyPair());
    crypto::X25519KeyPair ephemeral = std::move(*helloKeyPair);
    helloKeyPair.reset();
    noise = NoiseXX::createNow(std::move(ephemeral), setup.initiator, prologue, staticKey,
                               utf8(labels::noiseProtocol));
    if (setup.initiator) {
        QByteArray first = noise->writeMessageNow();
        co_await writeNoise(std::move(first));
    }
}

// ---- State: the Noise path ---------------------------------------------------------------------

QCoro::Task<> SecureSession::State::handleNoise(BinaryFrameType type, QByteArray payload,
                                                std::shared_ptr<const SecureSessionFrame> frame)
{
    if (datagramMode) {
        fail("Ordered frame on a datagram session");
    }
    if (!noise) {
        fail("Unnegotiated binary session");
    }
    if (type == BinaryFrameType::noiseHandshake && !noise->isComplete() &&
        !noise->isDestroyed()) {
        const QByteArray handshakePayload = noise->readMessageNow(payload);
        if (!handshakePayload.isEmpty()) {
            fail("Unexpected Noise handshake payload");
        }
        if (noise->remoteEphemeral() &&
            !crypto::constantTimeEquals(*noise->remoteEphemeral(), peerHelloKey)) {
            fail("Uncommitted Noise ephemeral");
        }
        if (noise->remoteStatic()) {
            const auto recipient = publicPeer.identity->find("recipient");
            const std::optional<QByteArray> expected =
                recipient != publicPeer.identity->end() && recipient->is_string()
                    ? base64Decode(json::toQString(*recipient))
                    : std::nullopt;
            if (!expected || !crypto::constantTimeEquals(*noise->remoteStatic(), *expected)) {
                fail("Noise identity mismatch");
            }
        }
        const int index = noise->messageIndex();
        if ((!setup.initiator && index == 1) || (setup.initiator && index == 2)) {
            QByteArray next = noise->writeMessageNow();
            co_await writeNoise(std::move(next));
        }
        if (noise->isComplete() && !pendingCode && isOpen()) {
            co_await noiseCompleted();
        }
        co_return;
    }
    if (type == BinaryFrameType::noiseTransport && noise->isComplete() && pendingCode) {
        const QByteArray plaintext = noise->receiveCipher()->decryptNow(payload);
        Json content = BinaryCodec::decodeMap(plaintext);
        co_await handleContent(std::move(content), std::move(frame));
        co_return;
    }
    fail("Unexpected binary session frame");
}

QString SecureSession::verificationCodeOf(QByteArrayView derived)
{
    Q_ASSERT_X(derived.size() >= 4, "verificationCodeOf", "the derived value has 32 bytes");
    const std::uint32_t number = (std::uint32_t(std::uint8_t(derived[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(derived[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(derived[2])) << 8) |
                                 std::uint32_t(std::uint8_t(derived[3]));
    return QStringLiteral("%1").arg(number % 1000000u, 6, 10, QLatin1Char('0'));
}

QCoro::Task<> SecureSession::State::noiseCompleted()
{
    const QByteArray handshakeHash = noise->handshakeHash();
    const auto derive = [&](std::string_view purpose) {
        const QByteArray info = utf8(labels::noiseSession) + utf8(purpose) + ':' +
                                transcriptHash.toUtf8();
        return crypto::hkdfSha256(helloSecret.view(), handshakeHash, info, 32);
    };
    {
        crypto::SecretBytes recognition = derive(labels::noiseRecognitionPurpose);
        recognitionKey = recognition.toByteArray();
        crypto::SecretBytes code = derive(labels::noiseVerificationPurpose);
        pendingCode = verificationCodeOf(code.view());
    }

    if (setup.supportsSociable) {
        sociableDeadlineArmed = true;
        startPairingTimer();
        destroyHelloSecret();
    }
    if (!setup.supportsSociable || !peerSupportsSociable) {
        if (setup.localWaveBand) {
            rejectWave();
        } else if (!setup.supportsSociable) {
            if (peerSupportsPolicy) {
                Future<void> policySent = sendLocalPolicy();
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
        throw ArgumentError(QStringLiteral("Incomplete secure session setup"));
    }
    state_ = std::make_shared<State>(this, std::move(setup));
}

SecureSession::~SecureSession()
{
    state_->owner = nullptr;
    state_->close(QStringLiteral("Disconnected"));
}

QCoro::Task<> SecureSession::start()
{
    return state_->start();
}

QCoro::Task<> SecureSession::consent(bool automatic)
{
    std::shared_ptr<State> state = state_;
    if (state->codeApprovalRequired() || !state->helloAccepted) {
        throw StateError(QStringLiteral("This session requires verification"));
    }
    co_await state->giveConsent(automatic, false);
}

QCoro::Task<> SecureSession::approve(bool automatic)
{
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

QCoro::Task<> SecureSession::send(QByteArray data, TransmissionPriority priority)
{
    return state_->send(std::move(data), priority);
}

void SecureSession::useDatagrams()
{
    state_->useDatagrams();
}

QCoro::Task<QByteArray> SecureSession::sealDatagram(QByteArray data, QString sessionId)
{
    return state_->sealDatagram(std::move(data), std::move(sessionId));
}

QCoro::Task<bool> SecureSession::receiveDatagram(QByteArray frame, QString sessionId,
                                                 std::function<QCoro::Task<>(QByteArray)> deliver)
{
    return state_->receiveDatagram(std::move(frame), std::move(sessionId), std::move(deliver));
}

QCoro::Task<bool>
SecureSession::receiveDatagramFrame(SecureSessionFrame frame, QString sessionId,
                                    std::function<QCoro::Task<>(ReceivedSessionPacket)> deliver)
{
    auto carried = std::make_shared<const SecureSessionFrame>(std::move(frame));
    QPointer<SecureSession> self(this);
    std::function<QCoro::Task<>(QByteArray)> wrap =
        [self, carried, deliver = std::move(deliver)](QByteArray data) -> QCoro::Task<> {
        return deliver(ReceivedSessionPacket{self, std::move(data), carried});
    };
    return state_->receiveDatagram(carried->bytes(), std::move(sessionId), std::move(wrap));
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

SessionState SecureSession::state() const { return state_->phase; }
const PeerProfile &SecureSession::publicPeer() const { return state_->publicPeer; }
const PeerProfile &SecureSession::peerProfile() const { return state_->peerProfile; }
bool SecureSession::helloAccepted() const { return state_->helloAccepted; }
bool SecureSession::peerSupportsGroups() const { return state_->peerSupportsGroups; }
bool SecureSession::peerSupportsGroupMedia() const { return state_->peerSupportsGroupMedia; }
bool SecureSession::peerSupportsSociable() const { return state_->peerSupportsSociable; }
bool SecureSession::peerRequestedConversation() const { return state_->peerRequestedConversation; }
const QString &SecureSession::transcriptHash() const { return state_->transcriptHash; }
QByteArray SecureSession::recognitionKey() const { return state_->recognitionKey; }
const std::optional<QString> &SecureSession::verificationCode() const { return state_->verificationCode; }
bool SecureSession::automatic() const { return state_->automatic; }
bool SecureSession::verified() const { return state_->verified; }
bool SecureSession::peerAutomatic() const { return state_->peerAutomatic; }
bool SecureSession::peerVerified() const { return state_->peerVerified; }
bool SecureSession::declined() const { return state_->declined; }
bool SecureSession::codeApprovalRequired() const { return state_->codeApprovalRequired(); }
const std::optional<PeerProfile> &SecureSession::peerDiscovery() const { return state_->peerDiscovery; }
std::int64_t SecureSession::peerGeneration() const { return state_->peerGeneration; }
const std::optional<QString> &SecureSession::closeReason() const { return state_->closeReason; }
bool SecureSession::isDatagramMode() const { return state_->datagramMode; }
std::optional<WaveAgeBand> SecureSession::peerWaveBand() const { return state_->peerWaveBand; }
bool SecureSession::wavePending() const { return state_->wavePending(); }
bool SecureSession::waveReady() const { return state_->waveReady(); }
bool SecureSession::incomingWaveVisible() const { return state_->incomingWaveVisible(); }
bool SecureSession::peerWavePhotoAvailable() const { return state_->peerWavePhotoAvailable(); }

bool SecureSession::isVerified() const
{
    return state_->phase == SessionState::connected && !state_->declined && state_->verified &&
           state_->peerVerified;
}

bool SecureSession::usesNoise() const
{
    return state_->noise && state_->noise->isComplete();
}

} // namespace wendl

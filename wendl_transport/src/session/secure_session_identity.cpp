// Identity exchange, data, keep-alive, datagrams and close.

#include "codec/binary_codec.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"

#include <QLoggingCategory>

namespace wendl {

namespace {

Q_LOGGING_CATEGORY(datagramLog, "wendl.session.datagram")

constexpr std::int64_t maxGeneration = 2147483647;

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromLatin1(message));
}

// A missing key and a value of another type both give nullopt, so callers need one check for
// either.
std::optional<QString> textField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::nullopt;
    }
    return json::toQString(*it);
}

// Both sides must build this text identically, because the signatures cover its UTF-8 bytes. The
// transcript hash ties a proof to one handshake, and the generation comes last in decimal.
QString identityStatement(const QString &transcriptHash, const QString &profile,
                          const QString &discovery, std::int64_t generation)
{
    return QString::fromUtf8(labels::sessionIdentity.data(), qsizetype(labels::sessionIdentity.size())) +
           transcriptHash + QLatin1Char(':') + profile + QLatin1Char(':') + discovery +
           QLatin1Char(':') + QString::number(generation);
}

// The peer profile carries identity keys whose id is its own.
bool ownsKeys(const PeerProfile &profile)
{
    if (!profile.identity || !profile.identity->is_object()) {
        return false;
    }
    // An identity from which publicId can't derive an id counts as not owned, so the caller
    // reports one error for both cases.
    try {
        return MeshIdentity::publicId(*profile.identity) == profile.id;
    } catch (const FormatError &) {
        return false;
    }
}

// Writes the number least significant byte first: 258 (0x0102) becomes 02 01 followed by six zero
// bytes. readSequence reverses this.
QByteArray sequenceBytes(std::uint64_t sequence)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = char((sequence >> (8 * i)) & 0xff);
    }
    return bytes;
}

std::uint64_t readSequence(const QByteArray &bytes)
{
    std::uint64_t sequence = 0;
    // Starts at the most significant byte, index 7. For 02 01 00... the value becomes 1 at index
    // 1, then (1 << 8) | 2 = 258. The cast keeps a byte of 0x80 or above from being sign-extended
    // over the higher bits. Callers must pass at least 8 bytes.
    for (int i = 7; i >= 0; --i) {
        sequence = (sequence << 8) | std::uint8_t(bytes[i]);
    }
    return sequence;
}

// Sender and receiver must encode the same map here, or authentication fails. This binds the
// ciphertext to its session id and sequence, which travel beside it unencrypted.
QByteArray datagramAad(const QString &sessionId, const QByteArray &sequence)
{
    Json aad = Json::object();
    aad["session"] = json::fromString(sessionId);
    aad["sequence"] = json::fromBytes(sequence);
    return BinaryCodec::encodeMap(aad);
}

} // namespace

// ---- identity exchange ---------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::tryIdentityExchange()
{
    // Returns quietly until both consents and both policies are settled, so it can be tried after
    // each of these steps. When the code needs approval, both sides must also have verified it.
    if (!locallyAccepted || !peerApproved || !localPolicySent || !peerPolicySettled ||
        (codeApprovalRequired() && !(verified && peerVerified)) || identitySendingStarted ||
        !isOpen()) {
        co_return;
    }
    if (wavePhase()) {
        // The operation holds only a weak pointer, so while it waits it doesn't keep the state
        // alive. If the state is gone it yields an empty task.
        std::weak_ptr<State> weak = weak_from_this();
        std::function<QCoro::Task<>()> operation = [weak]() -> QCoro::Task<> {
            auto self = weak.lock();
            if (!self) {
                return []() -> QCoro::Task<> { co_return; }();
            }
            return self->sendIdentity();
        };
        co_await guarded(std::move(operation));
    } else {
        co_await sendIdentity();
    }
}

QCoro::Task<> SecureSession::State::sendIdentity()
{
    auto keep = shared_from_this();
    // Checked again because a guarded operation may run after another call has begun sending or
    // the session has closed.
    if (identitySendingStarted || !isOpen()) {
        co_return;
    }
    if (automatic && !setup.autoConsentAllowed(publicPeer)) {
        close(QStringLiteral("Automatic conversation consent expired"));
        co_return;
    }
    // Set before the first co_await, so a second call that arrives while this one is suspended
    // returns at the check above.
    identitySendingStarted = true;
    const bool wave = wavePhase();
    if (wave) {
        if (!waveCurrent()) {
            rejectWave();
            co_return;
        }
        // In a wave, the photo exchange must end before the identity goes out. A failure there
        // rejects the wave, and no identity is sent.
        try {
            co_await finishWavePhotoExchange();
        } catch (...) {
            rejectWave();
            co_return;
        }
        // The wave may have lapsed while the photo exchange was awaited, so the earlier check no
        // longer counts.
        if (!waveCurrent()) {
            rejectWave();
            co_return;
        }
    }
    const SessionDiscoveryProof proof = setup.discoveryProof();
    // These exact strings are both signed and sent. Serialising the profiles a second time for the
    // message could give different text and break the peer's check.
    const QString profileText = json::writeString(setup.privateProfile.toJson());
    const QString discoveryText = json::writeString(proof.profile.toJson());
    const QString statement =
        identityStatement(transcriptHash, profileText, discoveryText, proof.generation);
    const QByteArray statementBytes = statement.toUtf8();
    const QString signature = setup.privateIdentity->signNow(statementBytes);
    if (!proof.identity) {
        throw StateError(QStringLiteral("Discovery identity unavailable"));
    }
    // The discovery identity signs the same statement as the private one, which proves that one
    // party holds both keys and links the two profiles.
    const QString wireSignature = proof.identity->signNow(statementBytes);
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    Json identity = Json::object();
    identity["kind"] = "identity";
    identity["profile"] = json::fromString(profileText);
    identity["proof"] = json::fromString(signature);
    identity["discovery"] = json::fromString(discoveryText);
    identity["generation"] = proof.generation;
    identity["wireProof"] = json::fromString(wireSignature);
    SealOptions options;
    // With a wave involved, seal also receives the wave guard, so the validity test goes along
    // with the write instead of ending here.
    if (waveInvolved()) {
        options.isCurrent = waveGuard();
    }
    co_await seal(std::move(identity), std::move(options));
    // Set only once seal has returned, since tryConnect takes it as proof that the identity went
    // out. If the peer's identity was accepted earlier, the call below connects.
    identitySent = true;
    co_await tryConnect();
}

QCoro::Task<> SecureSession::State::receiveIdentity(const Json &content)
{
    auto keep = shared_from_this();
    const bool wave = wavePhase();
    // During a wave, an identity that arrives before the local consent is dropped without an
    // error. Outside a wave the same case fails below, as does a second identity after an accepted
    // one.
    if (wave && !locallyAccepted) {
        co_return;
    }
    if (!locallyAccepted || !peerApproved || identityReceived) {
        fail("Identity before mutual consent");
    }
    if (wave) {
        std::weak_ptr<State> weak = weak_from_this();
        // The operation may outlive the caller's reference, so it carries its own copy of the
        // content.
        const Json copy = content;
        std::function<QCoro::Task<>()> operation = [weak, copy]() -> QCoro::Task<> {
            auto self = weak.lock();
            if (!self) {
                return []() -> QCoro::Task<> { co_return; }();
            }
            return self->acceptIdentity(copy);
        };
        co_await guarded(std::move(operation));
    } else {
        co_await acceptIdentity(content);
    }
}

QCoro::Task<> SecureSession::State::acceptIdentity(Json content)
{
    auto keep = shared_from_this();
    const std::optional<QString> profileText = textField(content, "profile");
    const std::optional<QString> discoveryText = textField(content, "discovery");
    if (!profileText || !discoveryText) {
        fail("Invalid private identity proof");
    }
    const PeerProfile privatePeer =
        PeerProfile::fromJson(json::parse(*profileText, QStringLiteral("Invalid private identity proof")));
    const PeerProfile discovery = PeerProfile::fromJson(
        json::parse(*discoveryText, QStringLiteral("Invalid current discovery identity")));
    const auto generationIt = content.find("generation");
    std::optional<std::int64_t> generation;
    // Unsigned values are compared as unsigned before the conversion, so a number beyond the int64
    // range can't turn negative and slip through. Signed values need the lower bound too. Both
    // branches accept 0 to 2147483647 and otherwise leave generation empty.
    if (generationIt != content.end() && generationIt->is_number_unsigned()) {
        if (generationIt->get<std::uint64_t>() <= std::uint64_t(maxGeneration)) {
            generation = generationIt->get<std::int64_t>();
        }
    } else if (generationIt != content.end() && generationIt->is_number_integer()) {
        const std::int64_t value = generationIt->get<std::int64_t>();
        if (value >= 0 && value <= maxGeneration) {
            generation = value;
        }
    }
    // ownsKeys also guarantees that discovery.identity is present and an object, which the
    // dereference in the signature check below relies on.
    if (!generation || !ownsKeys(discovery)) {
        fail("Invalid current discovery identity");
    }
    // Built from the received text, not from the parsed profiles, so it matches what the peer
    // signed byte for byte. The transcript hash is this side's own, so a proof from another
    // handshake doesn't verify.
    const QByteArray statement =
        identityStatement(transcriptHash, *profileText, *discoveryText, *generation).toUtf8();
    const std::optional<QString> proof = textField(content, "proof");
    const std::optional<QString> wireProof = textField(content, "wireProof");
    // Both proofs must verify over the one statement: the first with the private profile's keys,
    // the second with the discovery profile's.
    if (!privatePeer.identity || !privatePeer.identity->is_object() || !proof || !wireProof ||
        !MeshIdentity::verifyNow(statement, *proof, *privatePeer.identity) ||
        !MeshIdentity::verifyNow(statement, *wireProof, *discovery.identity)) {
        fail("Invalid private identity proof");
    }
    peerDiscovery = discovery;
    peerGeneration = *generation;
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // A peer that presents this side's own private profile id is refused before admission is asked
    // for.
    if (privatePeer.id == setup.privateProfile.id) {
        fail("Identity changed or blocked");
    }
    const bool admitted = co_await setup.admitIdentity(publicPeer, privatePeer, automatic);
    // The session can close while admission is awaited. In that case the answer is ignored and no
    // peer profile is stored.
    if (!isOpen()) {
        co_return;
    }
    if (!admitted) {
        fail("Identity changed or blocked");
    }
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // Stored only after the proofs, the admission and the wave check have passed, so a set
    // identityReceived means that peerProfile is an admitted one.
    peerProfile = privatePeer;
    identityReceived = true;
    co_await tryConnect();
}

QCoro::Task<> SecureSession::State::tryConnect()
{
    // Both sendIdentity and acceptIdentity end here, and whichever finishes last gets through. The
    // phase test lets the connection be made only once.
    if (!locallyAccepted || !peerApproved || !localPolicySent || !peerPolicySettled ||
        !identitySent || !identityReceived || phase != SessionState::pairing) {
        co_return;
    }
    if (waveInvolved() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    phase = SessionState::connected;
    phaseTimer.reset();
    // Silence is counted from the moment of connecting, so time spent on pairing doesn't use up
    // the keep-alive timeout.
    lastReceived = setup.now();
    if (setup.keepAlive) {
        // The state owns this timer, so a strong pointer in its callback would form a cycle and
        // keep the state alive.
        std::weak_ptr<State> weak = weak_from_this();
        keepAliveTimer = setup.time->periodic(setup.keepAliveInterval, [weak] {
            if (auto self = weak.lock()) {
                self->keepAliveTick();
            }
        });
    }
    emitState(SessionState::connected);
}

// ---- keep-alive and data -----------------------------------------------------------------------

void SecureSession::State::keepAliveTick()
{
    if (phase != SessionState::connected) {
        return;
    }
    // Silence is only measured on a tick, so the close can come later than the timeout. With an
    // interval of 20 s and a timeout of 30 s, a peer silent since connecting is dropped at 40 s.
    if (Micros(setup.now().micros() - lastReceived.micros()) >= setup.keepAliveTimeout) {
        close(QStringLiteral("Peer stopped responding"));
        return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // The weak pointer is a parameter because a coroutine's frame copies its parameters, while
    // lambda captures would vanish with the lambda object at the first suspension.
    auto task = [](std::weak_ptr<State> weak) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        try {
            Json ping = Json::object();
            ping["kind"] = "ping";
            SealOptions options;
            options.priority = TransmissionPriority::control;
            co_await self->seal(std::move(ping), std::move(options));
        } catch (...) {
            // Nobody awaits this detached task, so a failed ping ends the session here instead of
            // reaching a caller.
            self->close(QStringLiteral("Send failed"));
        }
    };
    runDetached(task(weak), QStringLiteral("secure session keep-alive"));
}

QCoro::Task<> SecureSession::State::answerPing()
{
    Json pong = Json::object();
    pong["kind"] = "pong";
    SealOptions options;
    options.priority = TransmissionPriority::control;
    co_await seal(std::move(pong), std::move(options));
}

void SecureSession::State::receiveData(const Json &content)
{
    if (phase != SessionState::connected || declined) {
        fail("Unapproved session");
    }
    const std::optional<QByteArray> data = json::bytesField(content, "data");
    if (!data) {
        fail("Invalid binary application packet");
    }
    // The same limit as in send, applied again because the size comes from the peer.
    if (data->size() > maxPacket) {
        fail("Oversized packet");
    }
    // The owner is held by a QPointer and may already be destroyed; the packet is then dropped.
    if (owner) {
        Q_EMIT owner->packets(*data);
    }
}

QCoro::Task<> SecureSession::State::send(QByteArray data, TransmissionPriority priority)
{
    auto keep = shared_from_this();
    if (phase != SessionState::connected || declined) {
        throw StateError(QStringLiteral("Session is not connected"));
    }
    if (data.size() > maxPacket) {
        throw ArgumentError(QStringLiteral("Packet too large"));
    }
    Json content = Json::object();
    content["kind"] = "data";
    content["data"] = json::fromBytes(data);
    SealOptions options;
    options.priority = priority;
    co_await seal(std::move(content), std::move(options));
}

// ---- datagrams ---------------------------------------------------------------------------------

void SecureSession::State::useDatagrams()
{
    if (phase != SessionState::connected || declined) {
        throw StateError(QStringLiteral("Unapproved datagram session"));
    }
    if (datagramMode) {
        return;
    }
    // The switch is refused while ordered writes are queued, so none of them is left to go out
    // after datagram mode begins.
    if (scheduler.queuedCount() > 0) {
        throw StateError(QStringLiteral("Ordered stream writes are still pending"));
    }
    datagramMode = true;
    // Sequences below the receive cipher's current nonce belong to the ordered stream.
    // openDatagram rejects them, so an earlier nonce isn't accepted again as a datagram.
    receiveFloor = noise->receiveCipher()->nonce();
    highestAccepted.reset();
    acceptedSequences.clear();
}

QCoro::Task<QByteArray> SecureSession::State::sealDatagram(QByteArray data, QString sessionId)
{
    auto keep = shared_from_this();
    if (phase != SessionState::connected || declined || !datagramMode) {
        throw StateError(QStringLiteral("Unavailable datagram session"));
    }
    // The step holds a strong pointer, so the state lives until the queued work has run.
    std::function<QCoro::Task<QByteArray>()> step = [keep, data, sessionId] {
        return keep->sealDatagramNow(data, sessionId);
    };
    Future<QByteArray> sealed = writes.run<QByteArray>(std::move(step));
    co_return co_await sealed;
}

QCoro::Task<QByteArray> SecureSession::State::sealDatagramNow(QByteArray data, QString sessionId)
{
    // Checked again because the session may have closed, and its ciphers been destroyed, while
    // this step waited in the chain.
    if (phase != SessionState::connected || declined) {
        throw StateError(QStringLiteral("Session closed"));
    }
    NoiseCipher *cipher = noise->sendCipher();
    // Read before encrypting, because the peer needs the nonce that this encryption uses, both to
    // open the datagram and to rebuild the additional data.
    const QByteArray sequence = sequenceBytes(cipher->nonce());
    const QByteArray ciphertext = cipher->encryptNow(data, datagramAad(sessionId, sequence));
    Json payload = Json::object();
    payload["session"] = json::fromString(sessionId);
    payload["sequence"] = json::fromBytes(sequence);
    payload["data"] = json::fromBytes(ciphertext);
    co_return BinaryCodec::frame(BinaryFrameType::secureDatagram, BinaryCodec::encodeMap(payload));
}

QCoro::Task<bool>
SecureSession::State::receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver)
{
    auto keep = shared_from_this();
    if (phase != SessionState::connected || declined || !datagramMode) {
        throw StateError(QStringLiteral("Unavailable datagram session"));
    }
    std::function<QCoro::Task<bool>()> step = [keep, frame, sessionId, deliver] {
        return keep->openDatagram(frame, sessionId, deliver);
    };
    Future<bool> opened = receives.run<bool>(std::move(step));
    co_return co_await opened;
}

QCoro::Task<bool> SecureSession::State::openDatagram(QByteArray frame, QString sessionId,
                                                     std::function<QCoro::Task<>(QByteArray)> deliver)
{
    auto keep = shared_from_this();
    if (phase != SessionState::connected || declined) {
        throw StateError(QStringLiteral("Session closed"));
    }
    Json payload;
    // Errors in the frame, its type or its map all leave as the same FormatError. Later checks
    // return false instead, so a single bad datagram is dropped without an exception.
    try {
        const BinaryFrame parsed = BinaryCodec::parse(frame);
        if (parsed.type != BinaryFrameType::secureDatagram) {
            fail("Invalid Noise datagram");
        }
        payload = BinaryCodec::decodeMap(parsed.payload);
    } catch (const WendlError &) {
        throw FormatError(QStringLiteral("Invalid Noise datagram"));
    }
    const std::optional<QString> boundSession = textField(payload, "session");
    const std::optional<QByteArray> sequenceField = json::bytesField(payload, "sequence");
    const std::optional<QByteArray> data = json::bytesField(payload, "data");
    // A misbound datagram is dropped like a forged one: it may come from any relay.
    if (boundSession != sessionId || !sequenceField || sequenceField->size() != 8 || !data) {
        qCDebug(datagramLog) << "dropped a datagram with a bad binding";
        co_return false;
    }
    const std::uint64_t sequence = readSequence(*sequenceField);
    // Rejects the reserved nonce, sequences from before the switch, those below the window and
    // those already accepted. With a window of 4 and a highest of 10, the lowest allowed is 10 - 3
    // = 7, so 6 is refused. The test against datagramWindow - 1 keeps the unsigned subtraction
    // from wrapping while the highest is still small.
    if (sequence == NoiseCipher::reservedNonce || sequence < receiveFloor ||
        (highestAccepted && *highestAccepted >= datagramWindow - 1 &&
         sequence < *highestAccepted - (datagramWindow - 1)) ||
        acceptedSequences.contains(sequence)) {
        co_return false;
    }
    // Opened at the sequence it carries, so datagrams may arrive out of order or with gaps.
    const std::optional<QByteArray> plaintext =
        noise->receiveCipher()->openAt(*data, datagramAad(sessionId, *sequenceField), sequence);
    if (!plaintext) {
        qCDebug(datagramLog) << "dropped a datagram that failed authentication";
        co_return false;
    }
    co_await deliver(*plaintext);
    // The window moves only after authentication and delivery. A forged datagram with a huge
    // sequence therefore can't push it forward and shut out genuine ones.
    if (!highestAccepted || sequence > *highestAccepted) {
        highestAccepted = sequence;
    }
    acceptedSequences.insert(sequence);
    // Forgets sequences that the window test now rejects by itself, so the set holds at most
    // datagramWindow entries.
    if (*highestAccepted >= datagramWindow - 1) {
        const std::uint64_t lowest = *highestAccepted - (datagramWindow - 1);
        acceptedSequences.erase(acceptedSequences.begin(), acceptedSequences.lower_bound(lowest));
    }
    co_return true;
}

// ---- close -------------------------------------------------------------------------------------

Future<void> SecureSession::State::close(QString reason)
{
    // Later calls share the first call's future, and their reason is ignored.
    if (closing) {
        return *closing;
    }
    // Read before the phase changes below, since the rest of the close depends on where the
    // session stood when it began.
    const bool wave = wavePhase();
    Completer<void> done;
    // Set before any teardown, so a nested call to close, for instance from a handler of the
    // closed state, returns at the check above.
    closing = done.future();
    phase = SessionState::closed;
    scheduler.close();
    closeReason = reason;
    phaseTimer.reset();
    keepAliveTimer.reset();
    destroyHelloSecret();
    if (noise) {
        noise->destroy();
    }
    helloKeyPair.reset();
    acceptedSequences.clear();
    closeReadPermit();
    queue.clear();
    std::optional<Future<void>> linkClosing;
    // In a wave, the link starts closing before the closed state is announced. Otherwise
    // finishClose closes it afterwards.
    if (wave) {
        linkClosing = share(setup.close());
    }
    emitState(SessionState::closed);
    // Everything is passed as a parameter, so the coroutine frame owns it, and the strong pointer
    // keeps the state alive until the close has finished.
    auto finish = [](std::shared_ptr<State> self, bool wave, std::optional<Future<void>> linkClosing,
                     Completer<void> done) -> QCoro::Task<> {
        try {
            co_await self->finishClose(wave, std::move(linkClosing));
            done.complete();
        } catch (...) {
            done.fail(std::current_exception());
        }
    };
    runDetached(finish(shared_from_this(), wave, std::move(linkClosing), done),
                QStringLiteral("secure session close"));
    return *closing;
}

QCoro::Task<> SecureSession::State::finishClose(bool wave, std::optional<Future<void>> linkClosing)
{
    for (const QMetaObject::Connection &connection : subscription) {
        QObject::disconnect(connection);
    }
    subscription.clear();
    std::exception_ptr failure;
    // A failure to close the link is kept and rethrown at the end, so the pending work below is
    // still waited for.
    if (!linkClosing) {
        try {
            co_await setup.close();
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        co_await linkClosing->settled();
    }
    if (wave) {
        Future<void> written = writes.idle();
        co_await written.settled();
    }
    // Copied before waiting, because operations may be added to or removed from the map while this
    // coroutine is suspended.
    std::vector<Future<void>> guardedOperations;
    for (const auto &[id, operation] : pendingGuarded) {
        guardedOperations.push_back(operation);
    }
    for (const Future<void> &operation : guardedOperations) {
        co_await operation.settled();
    }
    std::vector<Future<void>> photoSends;
    for (const auto &[id, send] : pendingPhotoSends) {
        photoSends.push_back(send.done);
    }
    for (const Future<void> &send : photoSends) {
        co_await send.settled();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendl

// The data path once sealed: identity exchange, data, keep-alive, datagrams and close.

#include "codec/binary_codec.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

namespace {

// Writes the low byte first. For 258, which is 0x0102, the result starts with 02 01 and is
// followed by six zero bytes.
QByteArray sequenceBytes(std::uint64_t sequence)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = char((sequence >> (8 * i)) & 0xff);
    }
    return bytes;
}

// Reverses sequenceBytes by starting from the high byte: 02 01 and six zeros give 1, then 1 * 256
// + 2 = 258. The array must hold at least eight bytes.
std::uint64_t readSequence(const QByteArray &bytes)
{
    std::uint64_t sequence = 0;
    for (int i = 7; i >= 0; --i) {
        // Without the cast to an unsigned byte, a value such as 0x80 could be sign-extended where
        // char is signed and would set all the higher bits.
        sequence = (sequence << 8) | std::uint8_t(bytes[i]);
    }
    return sequence;
}

} // namespace

// ---- identity exchange ---------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::tryIdentityExchange()
{
    // If a code is required, both sides must have verified it; one verified side is not enough.
    // Unmet conditions are no error, because each later consent or policy step tries again.
    if (!locallyAccepted || !peerApproved || !localPolicySent || !peerPolicySettled ||
        (codeApprovalRequired() && !(verified && peerVerified)) || identitySendingStarted ||
        !isOpen()) {
        co_return;
    }
    std::function<QCoro::Task<>(State &)> step = [](State &self) { return self.sendIdentity(); };
    co_await guardedStep(std::move(step));
}

QCoro::Task<> SecureSession::State::sendIdentity()
{
    auto keep = shared_from_this();
    // Checked again because the flag is set in this method, not by the caller, and the step may
    // have been requested more than once.
    if (identitySendingStarted || !isOpen()) {
        co_return;
    }
    // The right to consent automatically may have been withdrawn since giveConsent checked it, so
    // it is tested again before any profile leaves this side.
    if (automatic && !setup.autoConsentAllowed(publicPeer)) {
        close(QStringLiteral("Automatic conversation consent expired"));
        co_return;
    }
    // Set before the first wait, so that a second exchange cannot start while the photo exchange
    // or the write is pending.
    identitySendingStarted = true;
    const bool wave = wavePhase();
    if (wave) {
        if (!waveCurrent()) {
            rejectWave();
            co_return;
        }
        try {
            co_await finishWavePhotoExchange();
        } catch (...) {
            qCDebug(sessionLog) << "wave rejected: the photo exchange failed:"
                                << describeException(std::current_exception());
            rejectWave();
            co_return;
        }
        // The photo exchange may outlast the wave, so its validity is tested again before the
        // identity is built.
        if (!waveCurrent()) {
            rejectWave();
            co_return;
        }
    }
    const SessionDiscoveryProof proof = setup.discoveryProof();
    if (!proof.identity) {
        raise<StateError>("Discovery identity unavailable");
    }
    IdentityContent identity;
    identity.profileText = json::writeString(setup.privateProfile.toJson());
    identity.discoveryText = json::writeString(proof.profile.toJson());
    identity.generation = proof.generation;
    // Both profiles and the generation are signed together with the transcript hash. The
    // signatures therefore belong to this handshake and do not fit another session or altered
    // content.
    const QByteArray statement = IdentityContent::statement(
        transcriptHash, identity.profileText, identity.discoveryText, identity.generation);
    // The private identity and the discovery identity sign the same statement, which ties the two
    // together.
    identity.proof = setup.privateIdentity->signNow(statement);
    identity.wireProof = proof.identity->signNow(statement);
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    Json content = identity.toJson();
    co_await sealGuarded(std::move(content));
    // Set after the write has finished, since tryConnect must not report a connection while the
    // identity is still queued.
    identitySent = true;
    co_await tryConnect();
}

QCoro::Task<> SecureSession::State::receiveIdentity(const Json &map)
{
    auto keep = shared_from_this();
    const bool wave = wavePhase();
    if (wave && !locallyAccepted) {
        co_return; // an identity before this side's gesture is not taken during a wave
    }
    // Outside the wave case above, an identity needs both consents and is accepted once; a second
    // one is an error.
    if (!locallyAccepted || !peerApproved || identityReceived) {
        raise<FormatError>("Identity before mutual consent");
    }
    // The map is copied into the step, because the reference parameter need not live as long as
    // the step.
    std::function<QCoro::Task<>(State &)> step = [map](State &self) {
        return self.acceptIdentity(map);
    };
    co_await guardedStep(std::move(step));
}

QCoro::Task<> SecureSession::State::acceptIdentity(Json map)
{
    auto keep = shared_from_this();
    const IdentityContent identity = IdentityContent::parse(map);
    // Verification against the transcript comes before any peer field is stored, so an identity
    // with a bad proof leaves no trace in the session.
    identity.verify(transcriptHash);
    peerDiscovery = identity.discovery;
    peerGeneration = identity.generation;
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // A peer that presents this side's own profile id is refused before admission is asked for.
    if (identity.privateProfile.id == setup.privateProfile.id) {
        raise<FormatError>("Identity changed or blocked");
    }
    const bool admitted = co_await setup.admitIdentity(publicPeer, identity.privateProfile, automatic);
    if (!isOpen()) {
        co_return;
    }
    if (!admitted) {
        raise<FormatError>("Identity changed or blocked");
    }
    // The wave may have ended while admission was pending, so it is checked once more before the
    // profile is kept.
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    peerProfile = identity.privateProfile;
    // Set after peerProfile, so the profile is in place when tryConnect announces the connection.
    identityReceived = true;
    co_await tryConnect();
}

// Called after the identity has been sent and after the peer's has been accepted. Whichever
// finishes last connects, and the phase test keeps it from happening twice.
QCoro::Task<> SecureSession::State::tryConnect()
{
    if (!locallyAccepted || !peerApproved || !localPolicySent || !peerPolicySettled ||
        !identitySent || !identityReceived || phase != SessionPhase::consenting) {
        co_return;
    }
    if (waveInvolved() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    advance(SessionPhase::connected);
    phaseTimer.reset();
    // Restarts the silence measurement, so that time spent on consent does not count towards the
    // keep-alive timeout.
    lastReceived = setup.now();
    if (setup.keepAlive) {
        // The state owns the timer, so its callback holds only a weak pointer and does not keep
        // the state alive.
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
    if (!isConnected()) {
        return;
    }
    // Silence is counted from the last content of any kind. With a 10 second interval and a 30
    // second timeout, the ticks at 10 and 20 seconds send pings and the one at 30 closes the
    // session.
    if (Micros(setup.now().micros() - lastReceived.micros()) >= setup.keepAliveTimeout) {
        close(QStringLiteral("Peer stopped responding"));
        return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // The weak pointer is a parameter, not a capture: parameters are stored in the coroutine
    // frame, while captures would be lost with the lambda object when this method returns.
    auto task = [](std::weak_ptr<State> weak) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        try {
            SealOptions options;
            options.priority = TransmissionPriority::control;
            Json ping = SessionContent::make(SessionContentKind::ping);
            co_await self->seal(std::move(ping), std::move(options));
        } catch (...) {
            qCDebug(sessionLog) << "closing: keep-alive failed:"
                                << describeException(std::current_exception());
            // A ping that cannot be sent ends the session at once instead of waiting for the
            // timeout.
            self->close(QStringLiteral("Send failed"));
        }
    };
    runDetached(task(weak), QStringLiteral("secure session keep-alive"));
}

QCoro::Task<> SecureSession::State::answerPing()
{
    SealOptions options;
    options.priority = TransmissionPriority::control;
    Json pong = SessionContent::make(SessionContentKind::pong);
    co_await seal(std::move(pong), std::move(options));
}

void SecureSession::State::receiveData(SessionContent &received)
{
    if (!isConnected() || declined) {
        raise<FormatError>("Unapproved session");
    }
    // Data that is already decoded is moved out, so the received content must not be used for it
    // afterwards. Otherwise it is parsed from the map.
    const DataContent content =
        received.data ? DataContent{std::move(*received.data)} : DataContent::parse(received.map);
    if (owner) {
        Q_EMIT owner->packets(content.data);
    }
}

QCoro::Task<> SecureSession::State::send(QByteArray data, TransmissionPriority priority)
{
    auto keep = shared_from_this();
    if (!isConnected() || declined) {
        raise<StateError>("Session is not connected");
    }
    // The limit applies to the raw data before encoding and encryption. A packet of exactly
    // maxPacket bytes is accepted.
    if (data.size() > maxPacket) {
        raise<ArgumentError>("Packet too large");
    }
    SealOptions options;
    options.priority = priority;
    co_await sealPlaintext(DataContent{std::move(data)}.encode(), std::move(options));
}

// ---- datagrams ---------------------------------------------------------------------------------

void SecureSession::State::useDatagrams()
{
    if (!isConnected() || declined) {
        raise<StateError>("Unapproved datagram session");
    }
    if (phase == SessionPhase::datagrams) {
        return;
    }
    // Sealed stream writes are refused once the phase has changed, so queued ones have to drain
    // before the switch.
    if (scheduler.queuedCount() > 0) {
        raise<StateError>("Ordered stream writes are still pending");
    }
    advance(SessionPhase::datagrams);
    // Lower sequences belong to the ordered stream and must not be accepted again as datagrams.
    // With a receive nonce of 12, sequence 11 is dropped and 12 is the first one allowed.
    receiveFloor = noise->receiveCipher()->nonce();
    highestAccepted.reset();
    acceptedSequences.clear();
}

QCoro::Task<QByteArray> SecureSession::State::sealDatagram(QByteArray data, QString sessionId)
{
    auto keep = shared_from_this();
    if (phase != SessionPhase::datagrams || declined) {
        raise<StateError>("Unavailable datagram session");
    }
    // Sealing goes through the writes queue, so that reading the nonce and encrypting with it are
    // not mixed with another write.
    std::function<QCoro::Task<QByteArray>()> step = [keep, data, sessionId] {
        return keep->sealDatagramNow(data, sessionId);
    };
    Future<QByteArray> sealed = writes.run<QByteArray>(std::move(step));
    co_return co_await sealed;
}

QCoro::Task<QByteArray> SecureSession::State::sealDatagramNow(QByteArray data, QString sessionId)
{
    // The session may have closed while the step waited in the queue.
    if (!isConnected() || declined) {
        raise<StateError>("Session closed");
    }
    NoiseCipher *cipher = noise->sendCipher();
    // The nonce must be read before encryptNow uses it up. It travels with the datagram, because
    // datagrams can be lost or reordered and the receiver cannot count along.
    const QByteArray sequence = sequenceBytes(cipher->nonce());
    const QByteArray ciphertext =
        cipher->encryptNow(data, SessionDatagram::associatedData(sessionId, sequence));
    co_return SessionDatagram::frame(sessionId, sequence, ciphertext);
}

QCoro::Task<bool>
SecureSession::State::receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver)
{
    auto keep = shared_from_this();
    if (phase != SessionPhase::datagrams || declined) {
        raise<StateError>("Unavailable datagram session");
    }
    // Opening runs through the receives queue. The sequence is recorded only after delivery, so a
    // duplicate handled at the same time could otherwise pass the replay check.
    std::function<QCoro::Task<bool>()> step = [keep, frame, sessionId, deliver] {
        return keep->openDatagram(frame, sessionId, deliver);
    };
    Future<bool> opened = receives.run<bool>(std::move(step));
    co_return co_await opened;
}

// Returns true once the data has been delivered and false for a datagram that is dropped. A drop
// leaves the session and the replay window unchanged.
QCoro::Task<bool> SecureSession::State::openDatagram(QByteArray frame, QString sessionId,
                                                     std::function<QCoro::Task<>(QByteArray)> deliver)
{
    auto keep = shared_from_this();
    if (!isConnected() || declined) {
        raise<StateError>("Session closed");
    }
    const SessionDatagram datagram = SessionDatagram::parse(frame);
    // A misbound datagram is dropped like a forged one: it may come from any relay.
    if (!datagram.boundTo(sessionId)) {
        qCDebug(sessionLog) << "dropped a datagram with a bad binding";
        co_return false;
    }
    const std::uint64_t sequence = readSequence(*datagram.sequence);
    // Refuses the reserved nonce, sequences below the floor, those older than the window and
    // repeats. With a window of 64 and a highest sequence of 100, the lowest allowed is 100 - 63 =
    // 37. Testing for at least 63 first keeps the unsigned subtraction from wrapping early in the
    // session.
    if (sequence == NoiseCipher::reservedNonce || sequence < receiveFloor ||
        (highestAccepted && *highestAccepted >= datagramWindow - 1 &&
         sequence < *highestAccepted - (datagramWindow - 1)) ||
        acceptedSequences.contains(sequence)) {
        co_return false;
    }
    // Decrypts with the sequence carried by the datagram, so arrival order does not matter. The
    // session id and sequence are authenticated as associated data.
    const std::optional<QByteArray> plaintext = noise->receiveCipher()->openAt(
        *datagram.data, SessionDatagram::associatedData(sessionId, *datagram.sequence), sequence);
    // Returning before the window is updated means that a forged high sequence cannot push genuine
    // datagrams out of it.
    if (!plaintext) {
        qCDebug(sessionLog) << "dropped a datagram that failed authentication";
        co_return false;
    }
    // Delivery comes before the record below. If it throws, the sequence is not stored and the
    // window does not move.
    co_await deliver(*plaintext);
    if (!highestAccepted || sequence > *highestAccepted) {
        highestAccepted = sequence;
    }
    acceptedSequences.insert(sequence);
    // Entries below the window are already refused by the range check, so they can be erased. The
    // set then holds at most datagramWindow sequences.
    if (*highestAccepted >= datagramWindow - 1) {
        const std::uint64_t lowest = *highestAccepted - (datagramWindow - 1);
        acceptedSequences.erase(acceptedSequences.begin(), acceptedSequences.lower_bound(lowest));
    }
    co_return true;
}

// ---- close -------------------------------------------------------------------------------------

Future<void> SecureSession::State::close(QString reason, SessionPhase end)
{
    Q_ASSERT_X(end == SessionPhase::failed || end == SessionPhase::closed, "close",
               "a session ends failed or closed");
    // The first call decides reason and end phase; later ones get the same future and change
    // nothing.
    if (closing) {
        return *closing;
    }
    // Must be read before the phase is overwritten below, because the rest of the close depends on
    // it.
    const bool wave = wavePhase();
    Completer<void> done;
    // Stored before timers, keys and listeners are touched, so a close triggered from one of them
    // returns the existing future.
    closing = done.future();
    phase = end;
    scheduler.close();
    closeReason = reason;
    phaseTimer.reset();
    keepAliveTimer.reset();
    destroyHelloSecret();
    if (noise) {
        noise->destroy();
    }
    helloKeyPair.reset();
    recognitionKey.wipe();
    code.wipe();
    acceptedSequences.clear();
    closeReadPermit();
    queue.clear();
    queuedBytes = 0;
    std::optional<Future<void>> linkClosing;
    // For a wave the link starts closing before listeners hear of it. Otherwise finishClose closes
    // it after the state has been emitted.
    if (wave) {
        linkClosing = share(setup.close());
    }
    emitState(SessionState::closed);
    // The coroutine gets a strong pointer as a parameter, which keeps the state alive until
    // cleanup is over, and it passes the outcome to everyone holding the future.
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
    if (!linkClosing) {
        try {
            co_await setup.close();
        } catch (...) {
            // The failure is held back so that pending operations are still waited for; it is
            // rethrown at the end.
            failure = std::current_exception();
        }
    } else {
        co_await linkClosing->settled();
    }
    // After a wave, the close is not complete until the writes queue is idle.
    if (wave) {
        Future<void> written = writes.idle();
        co_await written.settled();
    }
    // The futures are copied first, because operations may remove their entries from the map while
    // this coroutine is suspended, which would upset the iteration.
    std::vector<Future<void>> guardedOperations;
    for (const auto &[id, operation] : pendingGuarded) {
        guardedOperations.push_back(operation);
    }
    for (const Future<void> &operation : guardedOperations) {
        co_await operation.settled();
    }
    // Copied for the same reason as the guarded operations above.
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

// The write path: what the session seals and writes once the handshake is done (policy,
// consent, identity, keep-alive, data, datagrams), the steps that lead to each write, and the
// close.

#include "codec/binary_codec.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

namespace {

// The QPointer turns null when the session object is destroyed, so a writer that outlives its
// session fails with a StateError here instead of reaching through a dangling pointer. All
// arguments are taken by value and so live in the coroutine frame for as long as the send is
// suspended.
QCoro::Task<> sendOn(QPointer<SecureSession> session, QByteArray data, TransmissionPriority priority)
{
    if (!session) {
        raise<StateError>("Session is not connected");
    }
    QCoro::Task<> sending = session->send(std::move(data), priority);
    co_await sending;
}

// Lowest byte first at a fixed width: 0x0102 becomes 02 01 followed by six zero bytes.
// SessionDatagram::boundTo() accepts a sequence of exactly this length, so the width is part of
// the wire format.
QByteArray sequenceBytes(std::uint64_t sequence)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = char((sequence >> (8 * i)) & 0xff);
    }
    return bytes;
}

} // namespace

// ---- policy and consent -------------------------------------------------------------------------

bool SecureSession::State::codeApprovalRequired() const
{
    // One demand from either side is enough. The peer's policy counts only once it has settled, so
    // the answer can change from false to true while the session is settling. localPolicy is
    // whatever readLocalPolicy() last stored.
    return setup.verificationOnly || setup.requireCodeApproval || localPolicy ||
           (peerPolicySettled && peerPolicy);
}

// Stores the answer as well as returning it, because codeApprovalRequired() reads the stored value
// later. The fixed setup flag wins over the per-peer callback, and a callback that has no answer
// counts as false.
bool SecureSession::State::readLocalPolicy()
{
    if (setup.requireCodeApproval) {
        localPolicy = true;
    } else if (setup.localCodePolicy) {
        localPolicy = setup.localCodePolicy(publicPeer).value_or(false);
    } else {
        localPolicy = false;
    }
    return localPolicy;
}

// The first call starts the send and later calls get the same future. giveConsent() can therefore
// wait for a policy that is already on its way without a second one being sealed.
Future<void> SecureSession::State::sendLocalPolicy()
{
    if (!localPolicySending) {
        localPolicySending = share(sendLocalPolicyOnce());
    }
    return *localPolicySending;
}

QCoro::Task<> SecureSession::State::sendLocalPolicyOnce()
{
    auto keep = shared_from_this();
    Json policy = PolicyContent{readLocalPolicy()}.toJson();
    co_await sealGuarded(std::move(policy));
    // Set only after the write has finished: the consent, identity and connect steps all test this
    // flag, and none of them may overtake the policy.
    localPolicySent = true;
    co_await prepareConsent();
}

QCoro::Task<> SecureSession::State::prepareConsent()
{
    // Called whenever one of these conditions may have become true, and does nothing until all of
    // them hold. Both policies have to be known first, because together they decide whether a code
    // must be approved.
    if (phase != SessionPhase::settling || consentPrepared || !localPolicySent ||
        !peerPolicySettled || declined || waveInvolved()) {
        co_return;
    }
    // Set before the first suspension, so a second call that arrives while admission is pending
    // does not ask for it again.
    consentPrepared = true;
    co_await readyForConsent();
}

// Asks whether the peer may be admitted, then opens the consent phase. A refusal or failure costs
// a wave only the wave, through rejectWave(); outside a wave a refusal closes the session and an
// exception goes on to the caller.
QCoro::Task<> SecureSession::State::readyForConsent()
{
    auto keep = shared_from_this();
    // Read before the await, so the failure branches judge the situation in which admission was
    // asked for, even if the phase changes meanwhile.
    const bool wave = wavePhase();
    bool admitted = false;
    try {
        admitted = co_await setup.admitPeer(publicPeer);
    } catch (...) {
        if (!wave) {
            throw;
        }
        // During a wave a failing admission rejects the wave instead of closing the session.
        qCDebug(sessionLog) << "wave rejected: admission failed:"
                            << describeException(std::current_exception());
        rejectWave();
        co_return;
    }
    // The session may have closed while admission was pending; advancing the phase now would
    // revive it.
    if (!isOpen()) {
        co_return;
    }
    if (!admitted) {
        if (wave) {
            rejectWave();
        } else {
            close(QStringLiteral("Pairing capacity reached"));
        }
        co_return;
    }
    // The peer was admitted, but the wave may have lapsed during the await, so it is checked again
    // before the phase moves on.
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // An armed sociable deadline stays in force; otherwise the timer of the earlier phase is
    // replaced by a fresh pairing timer.
    if (!sociableDeadlineArmed) {
        phaseTimer.reset();
        startPairingTimer();
    }
    // The phase moves before the signal goes out, so a listener that reacts to the pairing state
    // at once already finds the session in the consenting phase.
    advance(SessionPhase::consenting);
    destroyHelloSecret();
    emitState(SessionState::pairing);
}

// Records the local user's consent and sends it. Only the first call stores the flags and seals an
// approval; a repeated call goes straight to tryIdentityExchange(), which decides by itself
// whether anything is left to do.
QCoro::Task<> SecureSession::State::giveConsent(bool automaticConsent, bool verifiedConsent)
{
    auto keep = shared_from_this();
    if (!codePublished()) {
        raise<StateError>("Session is not ready for verification");
    }
    const bool wave = wavePhase();
    if (wave) {
        checkWaveConsent(automaticConsent);
    }
    // Consent without a user's action needs permission for this peer as soon as either side
    // requires code approval. sendIdentity() asks for that permission again, then regardless of
    // the policy.
    if (automaticConsent && codeApprovalRequired() && !setup.autoConsentAllowed(publicPeer)) {
        raise<StateError>("Automatic verification requires an authorized contact");
    }
    if (!locallyAccepted) {
        automatic = automaticConsent;
        verified = verifiedConsent;
        // Set before the awaits below, so a second call made while the approval is still being
        // sent does not send another one.
        locallyAccepted = true;
        try {
            // When both sides support sociable sessions, the policy is written before the
            // approval. The shared future makes this a plain wait if the policy was already
            // started.
            if (setup.supportsSociable && peerHello.supportsSociable) {
                Future<void> policySent = sendLocalPolicy();
                co_await policySent;
            }
            Json approved = ApprovedContent{automaticConsent, verifiedConsent}.toJson();
            co_await sealGuarded(std::move(approved));
        } catch (...) {
            // A retired wave has already had its own clean-up, so the session is left open for it.
            // Any other failure closes the session, since the peer may not have learned of the
            // consent. The caller sees the exception in both cases.
            if (!(wave && waveRetired)) {
                close(QStringLiteral("Consent could not be sent"));
            }
            throw;
        }
    }
    co_await tryIdentityExchange();
}

// During a wave only the wave is retired, and neither a declined message nor a close follows from
// here. Otherwise the peer is told, if that is possible, and the session closes whether or not the
// message got through.
QCoro::Task<> SecureSession::State::declineSession()
{
    auto keep = shared_from_this();
    if (!isOpen()) {
        co_return;
    }
    if (wavePhase()) {
        retireWave();
        co_return;
    }
    // Set before the message is sealed, so send() and the datagram calls refuse new data while it
    // is on its way.
    declined = true;
    locallyAccepted = false;
    std::exception_ptr failure;
    // Sealing needs the cipher that the finished handshake provides; before that the peer learns
    // of the refusal only through the close.
    if (noiseComplete()) {
        try {
            Json declinedContent = SessionContent::make(SessionContentKind::declined);
            SealOptions options;
            co_await seal(std::move(declinedContent), std::move(options));
        } catch (...) {
            failure = std::current_exception(); // passed on once the session is closed
        }
    }
    close(QStringLiteral("Pairing declined"));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- identity exchange --------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::tryIdentityExchange()
{
    // Several events can be the last one needed, so this is tried after each and returns quietly
    // until all are in. Where code approval is required, both sides must have verified: verified
    // true with peerVerified false sends nothing yet.
    if (!locallyAccepted || !peerApproved || !localPolicySent || !peerPolicySettled ||
        (codeApprovalRequired() && !(verified && peerVerified)) || identitySendingStarted ||
        !isOpen()) {
        co_return;
    }
    std::function<QCoro::Task<>(State &)> step = [](State &self) { return self.sendIdentity(); };
    co_await guardedStep(std::move(step));
}

// Proves who this side is: one statement, bound to this handshake, is signed with both the private
// identity and the discovery identity, then sealed. In a wave, currency is checked again after the
// photo exchange and after signing, and a stale wave is rejected before anything is sealed.
QCoro::Task<> SecureSession::State::sendIdentity()
{
    auto keep = shared_from_this();
    if (identitySendingStarted || !isOpen()) {
        co_return;
    }
    // Permission for automatic consent may have been withdrawn since giveConsent() checked it, and
    // this is the last point before the private profile leaves the device.
    if (automatic && !setup.autoConsentAllowed(publicPeer)) {
        close(QStringLiteral("Automatic conversation consent expired"));
        co_return;
    }
    // Set before the first suspension: the photo exchange can take a while, and a second call in
    // that time must return at the top.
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
        if (!waveCurrent()) {
            rejectWave();
            co_return;
        }
    }
    // Taken once into a local, so the discovery profile, its generation and the key that signs for
    // it all come from the same snapshot.
    const SessionDiscoveryProof proof = setup.discoveryProof();
    if (!proof.identity) {
        raise<StateError>("Discovery identity unavailable");
    }
    IdentityContent identity;
    // Each profile is turned into text once, and that same text is both signed and sent. The peer
    // verifies over the text it receives, so it never has to reproduce this side's key order or
    // spacing.
    identity.profileText = json::writeString(setup.privateProfile.toJson());
    identity.discoveryText = json::writeString(proof.profile.toJson());
    identity.generation = proof.generation;
    const QByteArray statement = IdentityContent::statement(
        transcriptHash, identity.profileText, identity.discoveryText, identity.generation);
    // Two signatures over the same bytes tie the identities together: IdentityContent::verify()
    // checks the first with the key in the private profile and the second with the key in the
    // discovery profile.
    identity.proof = setup.privateIdentity->signNow(statement);
    identity.wireProof = proof.identity->signNow(statement);
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    Json content = identity.toJson();
    co_await sealGuarded(std::move(content));
    identitySent = true;
    co_await tryConnect();
}

QCoro::Task<> SecureSession::State::tryConnect()
{
    // Both directions must be complete, so this is useful after sending and after receiving an
    // identity, in either order. Requiring the consenting phase makes it take effect once, because
    // advance() leaves that phase.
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
    // Silence is measured from the moment of connecting; with an older value the first tick could
    // count the time spent on consent as a dead peer.
    lastReceived = setup.now();
    if (setup.keepAlive) {
        // The timer belongs to this State, so a strong reference in its callback would be a cycle
        // that keeps both alive.
        std::weak_ptr<State> weak = weak_from_this();
        keepAliveTimer = setup.time->periodic(setup.keepAliveInterval, [weak] {
            if (auto self = weak.lock()) {
                self->keepAliveTick();
            }
        });
    }
    emitState(SessionState::connected);
}

// ---- keep-alive and data ------------------------------------------------------------------------

void SecureSession::State::keepAliveTick()
{
    if (!isConnected()) {
        return;
    }
    // The limit itself counts as expired: with a timeout of 30 seconds, a peer last heard 29
    // seconds ago gets another ping, and one last heard 30 seconds ago is closed.
    if (Micros(setup.now().micros() - lastReceived.micros()) >= setup.keepAliveTimeout) {
        close(QStringLiteral("Peer stopped responding"));
        return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // The weak pointer is a parameter and not a capture: parameters are moved into the coroutine
    // frame, whereas captures stay in the lambda object, which is gone once keepAliveTick()
    // returns.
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
            self->close(QStringLiteral("Send failed"));
        }
    };
    runDetached(task(weak), QStringLiteral("secure session keep-alive"));
}

// Uses the same control priority as the ping, so the answer does not queue as ordinary data and
// make a busy session look dead.
QCoro::Task<> SecureSession::State::answerPing()
{
    SealOptions options;
    options.priority = TransmissionPriority::control;
    Json pong = SessionContent::make(SessionContentKind::pong);
    co_await seal(std::move(pong), std::move(options));
}

QCoro::Task<> SecureSession::send(QByteArray data, TransmissionPriority priority)
{
    return state_->send(std::move(data), priority);
}

SecureSession::Writer SecureSession::writer()
{
    // This lambda is no coroutine; it passes the session on to sendOn() as an argument. A Writer
    // may therefore be destroyed while one of its sends is still suspended.
    return [session = QPointer<SecureSession>(this)](QByteArray data, TransmissionPriority priority) {
        return sendOn(session, std::move(data), priority);
    };
}

// Application data skips the JSON route of seal(): DataContent::encode() yields the plaintext
// directly. State and size are checked before queueing, so a refused packet takes no place in the
// scheduler and consumes no nonce.
QCoro::Task<> SecureSession::State::send(QByteArray data, TransmissionPriority priority)
{
    auto keep = shared_from_this();
    if (!isConnected() || declined) {
        raise<StateError>("Session is not connected");
    }
    if (data.size() > maxPacket) {
        raise<ArgumentError>("Packet too large");
    }
    SealOptions options;
    options.priority = priority;
    co_await sealPlaintext(DataContent{std::move(data)}.encode(), std::move(options));
}

// ---- datagrams ----------------------------------------------------------------------------------

void SecureSession::useDatagrams()
{
    state_->useDatagrams();
}

void SecureSession::State::useDatagrams()
{
    if (!isConnected() || declined) {
        raise<StateError>("Unapproved datagram session");
    }
    // A repeated call must not reach the resets below, which would forget the sequences already
    // accepted and let them be accepted a second time.
    if (phase == SessionPhase::datagrams) {
        return;
    }
    // Once the phase has changed, writeSealed() refuses ordered frames, so writes still queued
    // would fail. The switch is refused instead, and the caller can try again when the queue is
    // empty.
    if (scheduler.queuedCount() > 0) {
        raise<StateError>("Ordered stream writes are still pending");
    }
    advance(SessionPhase::datagrams);
    // Datagrams go on counting where the ordered stream stopped: if the receive nonce stands at
    // 12, the floor is 12. The record of accepted sequences starts empty alongside it.
    receiveFloor = noise->receiveCipher()->nonce();
    highestAccepted.reset();
    acceptedSequences.clear();
}

QCoro::Task<QByteArray> SecureSession::sealDatagram(QByteArray data, QString sessionId)
{
    return state_->sealDatagram(std::move(data), std::move(sessionId));
}

// Encrypts one datagram and returns the frame; writing it is left to the caller. The work goes
// through the same `writes` queue as writeSealed(), since both advance the one send cipher and
// must take turns.
QCoro::Task<QByteArray> SecureSession::State::sealDatagram(QByteArray data, QString sessionId)
{
    auto keep = shared_from_this();
    if (phase != SessionPhase::datagrams || declined) {
        raise<StateError>("Unavailable datagram session");
    }
    std::function<QCoro::Task<QByteArray>()> step = [keep, data, sessionId] {
        return keep->sealDatagramNow(data, sessionId);
    };
    Future<QByteArray> sealed = writes.run<QByteArray>(std::move(step));
    co_return co_await sealed;
}

QCoro::Task<QByteArray> SecureSession::State::sealDatagramNow(QByteArray data, QString sessionId)
{
    // Checked again because the session may have closed or been declined while this step waited
    // for its turn.
    if (!isConnected() || declined) {
        raise<StateError>("Session closed");
    }
    NoiseCipher *cipher = noise->sendCipher();
    // The nonce has to be read before encryptNow() uses it up, with no suspension in between. With
    // the nonce at 5 the sequence is 05 and seven zero bytes, which tells the receiver what to
    // decrypt with even if datagrams arrive out of order or not at all.
    const QByteArray sequence = sequenceBytes(cipher->nonce());
    const QByteArray ciphertext =
        cipher->encryptNow(data, SessionDatagram::associatedData(sessionId, sequence));
    co_return SessionDatagram::frame(sessionId, sequence, ciphertext);
}

// ---- sealed writes ------------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::sealGuarded(Json content)
{
    SealOptions options;
    // Only a session involved in a wave gets the guard; writeSealed() calls it just before and
    // just after encryption. Other sessions seal without it.
    if (waveInvolved()) {
        options.isCurrent = waveGuard();
    }
    co_await seal(std::move(content), std::move(options));
}

QCoro::Task<> SecureSession::State::seal(Json content, SealOptions options)
{
    co_await sealPlaintext(BinaryCodec::encodeMap(content), std::move(options));
}

// A write passes two queues: the scheduler picks the next one by priority, then `writes` runs them
// one at a time. Encryption waits until that turn has come, because frames must reach the link in
// the order of their nonces; sealing at the time of the call would break this as soon as a control
// message overtook data.
QCoro::Task<> SecureSession::State::sealPlaintext(QByteArray plaintext, SealOptions options)
{
    auto keep = shared_from_this();
    const TransmissionPriority priority = options.priority;
    // The scheduler is part of State, so the step it stores holds State weakly to avoid a cycle.
    std::weak_ptr<State> weak = keep;
    TransmissionScheduler::Step step = [weak, plaintext, options]() -> QCoro::Task<> {
        std::shared_ptr<State> self = weak.lock();
        if (!self) {
            raise<StateError>("Session closed");
        }
        std::function<QCoro::Task<>()> write = [self, plaintext, options] {
            return self->writeSealed(plaintext, options);
        };
        Future<void> written = self->writes.run<void>(std::move(write));
        return toTask(written);
    };
    co_await scheduler.send(plaintext.size(), priority, std::move(step));
}

// Runs as one step of `writes`, so no other write can come between the encryption and the end of
// the link write. Conditions are checked here and not only on queueing, because the session or
// wave may have ended during the wait.
QCoro::Task<> SecureSession::State::writeSealed(QByteArray plaintext, SealOptions options)
{
    auto keep = shared_from_this();
    // Once a guarded write has been retired, the later ordered writes of this session are refused
    // too, with the same exception type.
    if (writesRetired) {
        throw RetiredWaveWrite();
    }
    if (!sealsOrdered()) {
        raise<StateError>("Session closed");
    }
    if (options.isCurrent && !options.isCurrent()) {
        // Nothing is encrypted yet, so the cipher's count is untouched and this one write can be
        // dropped while the stream goes on. After encryption that is no longer possible.
        if (options.cancelBeforeEncryption) {
            throw WavePhotoUnavailable();
        }
        std::rethrow_exception(retireGuardedWrite());
    }
    // This uses up a nonce. If the frame is then not written, the peer's cipher falls out of step
    // and cannot read later frames, which is why giving up from here on retires the wave or closes
    // the session.
    const QByteArray ciphertext = noise->sendCipher()->encryptNow(plaintext);
    if (!isOpen() || phase == SessionPhase::datagrams) {
        raise<StateError>("Session closed");
    }
    if (options.isCurrent && !options.isCurrent()) {
        std::rethrow_exception(retireGuardedWrite());
    }
    const QByteArray frame = BinaryCodec::frame(BinaryFrameType::noiseTransport, ciphertext);
    try {
        if (options.writer) {
            co_await options.writer(frame);
        } else {
            co_await setup.write(frame);
        }
    } catch (...) {
        if (options.retireWriteFailure) {
            retireGuardedWrite(); // the writer's own failure is the one passed on
        }
        throw;
    }
}

// Performs the retirement and returns the exception to throw, so a caller can also ignore it and
// pass on its own. In a wave the wave is retired and further writes are blocked; otherwise the
// session closes.
std::exception_ptr SecureSession::State::retireGuardedWrite()
{
    if (wavePhase()) {
        retireWave();
        writesRetired = true;
        locallyAccepted = false;
        return std::make_exception_ptr(RetiredWaveWrite());
    }
    close(QStringLiteral("Pairing declined"));
    return std::make_exception_ptr(StateError(QStringLiteral("Session closed")));
}

// ---- close --------------------------------------------------------------------------------------

Future<void> SecureSession::State::close(QString reason, SessionPhase end)
{
    Q_ASSERT_X(end == SessionPhase::failed || end == SessionPhase::closed, "close",
               "a session ends failed or closed");
    // The first close wins: later calls get the same future, and their reason and end phase are
    // ignored.
    if (closing) {
        return *closing;
    }
    const bool wave = wavePhase();
    Completer<void> done;
    // Stored before any teardown, so a listener that calls close() again from the closed signal
    // returns above instead of tearing down twice.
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
    // In a wave the link starts closing before the closed state is announced, and finishClose()
    // merely waits for it. Otherwise finishClose() starts the close itself.
    if (wave) {
        linkClosing = share(setup.close());
    }
    emitState(SessionState::closed);
    // Captures nothing and receives all it needs as parameters, so they live in the coroutine
    // frame; the shared pointer among them keeps State alive until the close has finished.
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

// The slow half of close(): detaches from the incoming link, closes it, then waits for work still
// in flight, so the future completes only when that work has settled.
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
            // Kept and rethrown at the end, so a link that fails to close does not cut short the
            // waiting below.
            failure = std::current_exception();
        }
    } else {
        co_await linkClosing->settled();
    }
    if (wave) {
        Future<void> written = writes.idle();
        co_await written.settled();
    }
    // Copied out first: an operation that settles during an await may remove its own entry, which
    // would invalidate an iterator into the container.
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

// The sealed content path: reading content (policies, consent, dispatch) and sealed writes.

#include "codec/binary_codec.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

// Any single source is sufficient: a setup flag, the stored local policy or the peer's policy. An
// unsettled peer policy is ignored, so the answer can turn from false to true during the session.
bool SecureSession::State::codeApprovalRequired() const
{
    return setup.verificationOnly || setup.requireCodeApproval || localPolicy ||
           (peerPolicySettled && peerPolicy);
}

// Refreshes localPolicy from the setup at each call. A callback that returns no value is taken as
// "no code needed", but requireCodeApproval is tested first and cannot be overridden by it.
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

// Keeps the running or finished send as a shared future. Callers such as giveConsent and
// handlePolicy can all await it while one policy message is sent.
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
    // prepareConsent tests this flag, so it must be true before the call below and must not be set
    // until the sealed write has completed.
    localPolicySent = true;
    co_await prepareConsent();
}

// Acts as a meeting point: the local policy going out and the peer policy coming in can finish in
// either order, and the later one gets past the checks.
QCoro::Task<> SecureSession::State::prepareConsent()
{
    if (phase != SessionPhase::settling || consentPrepared || !localPolicySent ||
        !peerPolicySettled || declined || waveInvolved()) {
        co_return;
    }
    // Marks the step as taken before suspending; otherwise another call could pass the same checks
    // while admission is pending.
    consentPrepared = true;
    co_await readyForConsent();
}

QCoro::Task<> SecureSession::State::readyForConsent()
{
    auto keep = shared_from_this();
    // The mode is fixed before admission is awaited, since the wave can end in the meantime and
    // the result still has to be treated as that of a wave.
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
    // The session may have closed during the wait, in which case no code is published and no state
    // is emitted.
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
    // Being admitted is not enough for a wave; it must still be the current one after the wait.
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    if (!sociableDeadlineArmed) {
        phaseTimer.reset();
        startPairingTimer();
    }
    // The phase moves on before the state is emitted, so a listener that reacts by giving consent
    // finds the session ready.
    advance(SessionPhase::consenting);
    destroyHelloSecret();
    emitState(SessionState::pairing);
}

// Checks readiness, wave rules and automatic consent before it changes any field, so a refused
// call leaves the session as it was. Only the first accepted call sends; later ones go straight to
// the identity exchange.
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
    if (automaticConsent && codeApprovalRequired() && !setup.autoConsentAllowed(publicPeer)) {
        raise<StateError>("Automatic verification requires an authorized contact");
    }
    if (!locallyAccepted) {
        automatic = automaticConsent;
        verified = verifiedConsent;
        // Set ahead of the awaits, so a second call made during the send does not send another
        // approval, and a peer approval arriving meanwhile is judged with the local consent in
        // place.
        locallyAccepted = true;
        try {
            // Between two sociable sides the policy has to precede the approval, because the
            // receiver's handleApproved demands a settled policy.
            if (setup.supportsSociable && peerHello.supportsSociable) {
                Future<void> policySent = sendLocalPolicy();
                co_await policySent;
            }
            Json approved = ApprovedContent{automaticConsent, verifiedConsent}.toJson();
            co_await sealGuarded(std::move(approved));
        } catch (...) {
            if (!(wave && waveRetired)) {
                close(QStringLiteral("Consent could not be sent"));
            }
            throw;
        }
    }
    co_await tryIdentityExchange();
}

QCoro::Task<> SecureSession::State::declineSession()
{
    auto keep = shared_from_this();
    if (!isOpen()) {
        co_return;
    }
    // Declining a wave retires only the wave. The session is neither marked as declined nor closed
    // here.
    if (wavePhase()) {
        retireWave();
        co_return;
    }
    declined = true;
    locallyAccepted = false;
    std::exception_ptr failure;
    // Sealing needs a finished handshake, so an earlier refusal is shown to the peer by the close
    // alone.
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

// Dispatches in two stages. Policy and wave kinds are handled first because they are allowed
// before a code is published; the readiness check follows, and then the kinds that depend on it.
QCoro::Task<> SecureSession::State::handleContent(SessionContent content,
                                                  std::shared_ptr<const SecureSessionFrame> frame)
{
    // Content of any kind counts as a sign of life, so this comes before all checks.
    lastReceived = setup.now();
    if (content.kind) {
        switch (*content.kind) {
        case SessionContentKind::sessionPolicy:
            co_await handlePolicy(content.map);
            co_return;
        case SessionContentKind::wave:
            receiveWave(content.map);
            co_await prepareSociableExchange();
            co_return;
        case SessionContentKind::wavePhoto:
            receiveWavePhoto(content.map, std::move(frame));
            co_return;
        case SessionContentKind::declined:
            // In a wave the refusal ends the wave and returns. Otherwise it goes through the
            // readiness check to the second switch, which closes the session.
            if (wavePhase()) {
                rejectWave();
                co_return;
            }
            break;
        case SessionContentKind::approved:
            // An older peer settles no policy: its consent stands for one that needs no code.
            if (!peerHello.supportsSessionPolicy && setup.supportsSociable &&
                !peerHello.supportsSociable && !waveInvolved() && !peerPolicySettled) {
                // If this side wants the code compared, an approval without a policy cannot
                // satisfy it and the session closes.
                if (readLocalPolicy()) {
                    close(QStringLiteral("Code comparison policy unavailable"));
                    co_return;
                }
                peerPolicySettled = true;
                localPolicySent = true;
                co_await prepareConsent();
                // prepareConsent waits for admission, which may end with the session closed.
                if (!isOpen()) {
                    co_return;
                }
            }
            break;
        case SessionContentKind::identity:
        case SessionContentKind::data:
        case SessionContentKind::ping:
        case SessionContentKind::pong:
            break;
        }
    }
    // Runs before the test for an unknown kind, so unreadable content that comes too early is
    // reported as a matter of order.
    if (!wavePhase() && !codePublished()) {
        raise<FormatError>("Consent before session policy");
    }
    if (!content.kind) {
        raise<FormatError>("Unknown packet");
    }
    switch (*content.kind) {
    case SessionContentKind::approved:
        co_await handleApproved(content.map);
        co_return;
    case SessionContentKind::declined:
        close(QStringLiteral("Pairing declined"));
        co_return;
    case SessionContentKind::identity:
        co_await receiveIdentity(content.map);
        co_return;
    case SessionContentKind::data:
        receiveData(content);
        co_return;
    case SessionContentKind::ping:
        // A ping in any other phase is ignored without an error.
        if (isConnected() && !declined) {
            co_await answerPing();
        }
        co_return;
    case SessionContentKind::pong:
        co_return; // it only refreshed the time of the last received content
    case SessionContentKind::sessionPolicy:
    case SessionContentKind::wave:
    case SessionContentKind::wavePhoto:
        // These three kinds return in the first switch, so control cannot get here. A new kind
        // needs a place in both switches.
        Q_UNREACHABLE();
    }
}

QCoro::Task<> SecureSession::State::handlePolicy(const Json &map)
{
    // A second policy is refused, so the peer cannot change its demand after it has settled.
    if (!peerHello.supportsSessionPolicy || peerPolicySettled ||
        (setup.supportsSociable && peerHello.supportsSociable && !peerWaveReceived)) {
        raise<FormatError>("Invalid session policy");
    }
    peerPolicy = PolicyContent::parse(map).requireCodeApproval;
    peerPolicySettled = true;
    // With a peer that is not sociable, receiving its policy triggers the local one. The send must
    // finish first, as prepareConsent below requires localPolicySent.
    if (setup.supportsSociable && !peerHello.supportsSociable && !waveInvolved()) {
        Future<void> policySent = sendLocalPolicy();
        co_await policySent;
    }
    co_await prepareConsent();
}

QCoro::Task<> SecureSession::State::handleApproved(const Json &map)
{
    if (!peerPolicySettled) {
        raise<FormatError>("Consent before session policy");
    }
    const ApprovedContent approved = ApprovedContent::parse(map);
    peerApproved = true;
    peerAutomatic = approved.automatic;
    peerVerified = approved.verified;
    // In a wave the peer may approve first. Its missing verification is then not an error until
    // this side has accepted too.
    if ((!wavePhase() || locallyAccepted) && codeApprovalRequired() && !peerVerified) {
        raise<FormatError>("Verification requires code approval");
    }
    co_await tryIdentityExchange();
}

// ---- sealed writes -----------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::sealGuarded(Json content)
{
    SealOptions options;
    // Attaches the wave guard to the write, which writeSealed evaluates before and after
    // encryption. Without a wave there is no guard and the message depends on the session state
    // alone.
    if (waveInvolved()) {
        options.isCurrent = waveGuard();
    }
    co_await seal(std::move(content), std::move(options));
}

QCoro::Task<> SecureSession::State::seal(Json content, SealOptions options)
{
    co_await sealPlaintext(BinaryCodec::encodeMap(content), std::move(options));
}

QCoro::Task<> SecureSession::State::sealPlaintext(QByteArray plaintext, SealOptions options)
{
    auto keep = shared_from_this();
    const TransmissionPriority priority = options.priority;
    std::weak_ptr<State> weak = keep;
    // The step may wait in the scheduler, a member of this state, so it keeps a weak pointer to
    // avoid an ownership cycle. It takes a strong one when it runs and hands that to the write.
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

QCoro::Task<> SecureSession::State::writeSealed(QByteArray plaintext, SealOptions options)
{
    auto keep = shared_from_this();
    // Tested first, so that writes left over from a retired wave fail with their own exception
    // type and not as a closed session.
    if (writesRetired) {
        throw RetiredWaveWrite();
    }
    if (!sealsOrdered()) {
        raise<StateError>("Session closed");
    }
    // The last point at which a message can be dropped without using a nonce, so a photo marked
    // cancelBeforeEncryption can be given up while later writes continue.
    if (options.isCurrent && !options.isCurrent()) {
        if (options.cancelBeforeEncryption) {
            throw WavePhotoUnavailable();
        }
        std::rethrow_exception(retireGuardedWrite());
    }
    const QByteArray ciphertext = noise->sendCipher()->encryptNow(plaintext);
    if (!isOpen() || phase == SessionPhase::datagrams) {
        raise<StateError>("Session closed");
    }
    // Encryption has already advanced the nonce. Skipping only this frame would put the receiver
    // out of step, so the whole write path is retired.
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

// Does the retirement at once and returns the matching exception instead of throwing it, so the
// caller decides whether to raise or discard it. A wave leaves the session open with writes
// blocked; without one the session closes.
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

} // namespace wendl

// Session policies, consent, content dispatch and sealed writes.

#include "codec/binary_codec.h"
#include "session/secure_session_p.h"

namespace wendl {

namespace {

// Raises the text as a FormatError and does not return, so callers use it as a guard with no
// branch after it. Messages must stay within Latin-1.
[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromLatin1(message));
}

// A missing or non-string kind gives a null string. That matches none of the names handleContent
// compares with, so such content ends in one of its failures.
QString kindOf(const Json &content)
{
    const auto it = content.find("kind");
    return it != content.end() && it->is_string() ? json::toQString(*it) : QString();
}

// Only a JSON boolean true counts. A missing key, the number 1 or the text "true" all read as
// false, so a malformed flag weakens a consent instead of raising an error.
bool exactlyTrue(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// One side asking for code approval is enough. The peer's wish counts only once its policy has
// settled: with localPolicy false and peerPolicy true the answer changes from false to true when
// peerPolicySettled is set.
bool SecureSession::State::codeApprovalRequired() const
{
    return setup.verificationOnly || setup.requireCodeApproval || localPolicy ||
           (peerPolicySettled && peerPolicy);
}

// Stores the result as well as returning it, so a call can change what codeApprovalRequired
// answers. The fixed setup flag wins over the callback, and a callback without an answer counts as
// false.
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

// The first caller starts the send and later callers get the same future, so the policy is sent
// once although both giveConsent and handleContent may ask for it.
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
    Json policy = Json::object();
    policy["kind"] = "sessionPolicy";
    policy["requireCodeApproval"] = readLocalPolicy();
    SealOptions options;
    // The write may wait in a queue, so the guard travels with it and is evaluated at the time of
    // writing, not here.
    if (waveInvolved()) {
        options.isCurrent = waveGuard();
    }
    co_await seal(std::move(policy), std::move(options));
    // Set only after the seal has finished, because prepareConsent takes it as proof that the
    // policy has gone out.
    localPolicySent = true;
    co_await prepareConsent();
}

QCoro::Task<> SecureSession::State::prepareConsent()
{
    // Several paths call this as their part completes. The call that finds the last condition met
    // goes on; earlier ones return without effect.
    if (!pendingCode || consentPrepared || !localPolicySent || !peerPolicySettled || declined ||
        !isOpen() || waveInvolved()) {
        co_return;
    }
    // Set before the wait below, so a second call arriving during admission cannot start it again.
    consentPrepared = true;
    co_await readyForConsent();
}

QCoro::Task<> SecureSession::State::readyForConsent()
{
    auto keep = shared_from_this();
    // Read before the wait, so that the outcome is handled by the mode in which admission began. A
    // wave is rejected on failure, while an ordinary pairing passes the exception on.
    const bool wave = wavePhase();
    bool admitted = false;
    try {
        admitted = co_await setup.admitPeer(publicPeer);
    } catch (...) {
        if (wave) {
            rejectWave();
            co_return;
        }
        throw;
    }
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
    // Admission can take time, and the wave may have ended meanwhile.
    if (wave && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // A sociable deadline that is already running keeps its time; otherwise pairing gets a fresh
    // timer.
    if (!sociableDeadlineArmed) {
        phaseTimer.reset();
        startPairingTimer();
    }
    // giveConsent refuses to run without this code, so it must be set before the pairing state is
    // announced to listeners.
    verificationCode = pendingCode;
    destroyHelloSecret();
    emitState(SessionState::pairing);
}

// Sends this side's consent once. A repeated call skips the sending block, keeps the flags of the
// first call and only tries the identity exchange again.
QCoro::Task<> SecureSession::State::giveConsent(bool automaticConsent, bool verifiedConsent)
{
    auto keep = shared_from_this();
    if (!verificationCode || !isOpen()) {
        throw StateError(QStringLiteral("Session is not ready for verification"));
    }
    const bool wave = wavePhase();
    if (wave) {
        checkWaveConsent(automaticConsent);
    }
    if (automaticConsent && codeApprovalRequired() && !setup.autoConsentAllowed(publicPeer)) {
        throw StateError(QStringLiteral("Automatic verification requires an authorized contact"));
    }
    if (!locallyAccepted) {
        automatic = automaticConsent;
        verified = verifiedConsent;
        locallyAccepted = true;
        try {
            // The policy must go ahead of the consent, since handleApproved on the receiving side
            // rejects an approval that arrives before the policy has settled.
            if (setup.supportsSociable && peerSupportsSociable) {
                Future<void> policySent = sendLocalPolicy();
                co_await policySent;
            }
            Json approved = Json::object();
            approved["kind"] = "approved";
            approved["automatic"] = automaticConsent;
            approved["verified"] = verifiedConsent;
            SealOptions options;
            if (waveInvolved()) {
                options.isCurrent = waveGuard();
            }
            co_await seal(std::move(approved), std::move(options));
        } catch (...) {
            // A wave that was retired during the send has been dealt with already, so the session
            // stays open. Any other failure closes it.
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
    if (wavePhase()) {
        retireWave();
        co_return;
    }
    // Set before the send is awaited, so that prepareConsent and ping replies stop while the
    // refusal is on its way.
    declined = true;
    locallyAccepted = false;
    std::exception_ptr failure;
    // The refusal can be encrypted only after the handshake. Before that, closing is all the peer
    // gets to see.
    if (noise && noise->isComplete()) {
        try {
            Json content = Json::object();
            content["kind"] = "declined";
            SealOptions options;
            co_await seal(std::move(content), std::move(options));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The session closes even if the refusal could not be sent; the caller gets that failure
    // afterwards.
    close(QStringLiteral("Pairing declined"));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> SecureSession::State::handleContent(Json content,
                                                  std::shared_ptr<const SecureSessionFrame> frame)
{
    lastReceived = setup.now();
    const QString kind = kindOf(content);
    if (kind == QLatin1String("sessionPolicy")) {
        const auto value = content.find("requireCodeApproval");
        // A policy is accepted once, as a boolean, and between two sociable sides only after the
        // peer's wave.
        if (!peerSupportsPolicy || peerPolicySettled ||
            (setup.supportsSociable && peerSupportsSociable && !peerWaveReceived) ||
            value == content.end() || !value->is_boolean()) {
            fail("Invalid session policy");
        }
        peerPolicy = value->get<bool>();
        peerPolicySettled = true;
        // A peer that is not sociable gets the local policy in reply here. For a sociable one,
        // giveConsent sends it.
        if (setup.supportsSociable && !peerSupportsSociable && !waveInvolved()) {
            Future<void> policySent = sendLocalPolicy();
            co_await policySent;
        }
        co_await prepareConsent();
        co_return;
    }
    if (kind == QLatin1String("wave")) {
        receiveWave(content);
        co_await prepareSociableExchange();
        co_return;
    }
    if (kind == QLatin1String("wavePhoto")) {
        receiveWavePhoto(content, std::move(frame));
        co_return;
    }
    if (kind == QLatin1String("declined") && wavePhase()) {
        rejectWave();
        co_return;
    }
    // With no policy to wait for, both policy flags are set here so that prepareConsent can
    // publish the code before handleApproved runs below. If the local side wants code comparison,
    // the session closes instead.
    if (kind == QLatin1String("approved") && !peerSupportsPolicy && setup.supportsSociable &&
        !peerSupportsSociable && !waveInvolved() && !peerPolicySettled) {
        if (readLocalPolicy()) {
            close(QStringLiteral("Code comparison policy unavailable"));
            co_return;
        }
        peerPolicySettled = true;
        localPolicySent = true;
        co_await prepareConsent();
        if (!isOpen()) {
            co_return;
        }
    }
    // The kinds below need a published code unless a wave is running. An unknown kind arriving too
    // early therefore fails with this message, not with "Unknown packet".
    if (!wavePhase() && !verificationCode) {
        fail("Consent before session policy");
    }
    if (kind == QLatin1String("approved")) {
        co_await handleApproved(content);
    } else if (kind == QLatin1String("declined")) {
        close(QStringLiteral("Pairing declined"));
    } else if (kind == QLatin1String("identity")) {
        co_await receiveIdentity(content);
    } else if (kind == QLatin1String("data")) {
        receiveData(content);
    } else if (kind == QLatin1String("ping")) {
        if (phase == SessionState::connected && !declined) {
            co_await answerPing();
        }
    } else if (kind == QLatin1String("pong")) {
        // Only refreshes the time of the last received content.
    } else {
        fail("Unknown packet");
    }
}

QCoro::Task<> SecureSession::State::handleApproved(const Json &content)
{
    if (!peerPolicySettled) {
        fail("Consent before session policy");
    }
    peerApproved = true;
    peerAutomatic = exactlyTrue(content, "automatic");
    peerVerified = exactlyTrue(content, "verified");
    // During a wave the peer may approve before this side has, so the check waits until the local
    // consent exists.
    if ((!wavePhase() || locallyAccepted) && codeApprovalRequired() && !peerVerified) {
        fail("Verification requires code approval");
    }
    co_await tryIdentityExchange();
}

// ---- sealed writes -----------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::seal(Json content, SealOptions options)
{
    auto keep = shared_from_this();
    const QByteArray plaintext = BinaryCodec::encodeMap(content);
    const TransmissionPriority priority = options.priority;
    std::weak_ptr<State> weak = keep;
    // The queued step holds a weak pointer because the scheduler is part of this state; a strong
    // one would make the state own itself.
    TransmissionScheduler::Step step = [weak, plaintext, options]() -> QCoro::Task<> {
        std::shared_ptr<State> self = weak.lock();
        if (!self) {
            throw StateError(QStringLiteral("Session closed"));
        }
        std::function<QCoro::Task<>()> write = [self, plaintext, options] {
            return self->writeSealed(plaintext, options);
        };
        // Encryption and writing run as one entry of the writes queue. The Noise nonce rises with
        // each message, so frames have to reach the link in the order they were encrypted.
        Future<void> written = self->writes.run<void>(std::move(write));
        return toTask(written);
    };
    co_await scheduler.send(plaintext.size(), priority, std::move(step));
}

QCoro::Task<> SecureSession::State::writeSealed(QByteArray plaintext, SealOptions options)
{
    auto keep = shared_from_this();
    if (writesRetired) {
        throw RetiredWaveWrite();
    }
    if (!isOpen() || !noise || !noise->isComplete() || datagramMode) {
        throw StateError(QStringLiteral("Session closed"));
    }
    // Nothing is encrypted yet, so cancelling here uses no nonce and the later messages are
    // unaffected.
    if (options.isCurrent && !options.isCurrent()) {
        if (options.cancelBeforeEncryption) {
            throw WavePhotoUnavailable();
        }
        retireGuardedWrite();
    }
    const QByteArray ciphertext = noise->sendCipher()->encryptNow(plaintext);
    if (!isOpen() || datagramMode) {
        throw StateError(QStringLiteral("Session closed"));
    }
    // The nonce is spent by now and dropping the frame leaves a gap for the receiver. This is why
    // cancelBeforeEncryption is not consulted and the write path is retired.
    if (options.isCurrent && !options.isCurrent()) {
        retireGuardedWrite();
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
            retireGuardedWriteQuietly();
        }
        throw;
    }
}

// Ends in an exception on both paths. In a wave the session stays open but writesRetired blocks
// every later sealed write; otherwise the session closes.
void SecureSession::State::retireGuardedWrite()
{
    if (wavePhase()) {
        retireWave();
        writesRetired = true;
        locallyAccepted = false;
        throw RetiredWaveWrite();
    }
    close(QStringLiteral("Pairing declined"));
    throw StateError(QStringLiteral("Session closed"));
}

// Performs the same retirement but drops its WendlError, so that writeSealed can rethrow the
// writer's own failure.
void SecureSession::State::retireGuardedWriteQuietly()
{
    try {
        retireGuardedWrite();
    } catch (const WendlError &) {
    }
}

} // namespace wendl

// The read path: the link's messages in arrival order, the Noise transport frames and the sealed
// content they carry (policy, approval, identity, data, keep-alive), and datagrams.

#include "codec/binary_codec.h"
#include "identity/mesh_identity.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

namespace {

// failWith shows a failure's own message to the user if it starts with "Update required", so this
// wording and that prefix test must stay in step.
const QString incompatibleProtocol = QStringLiteral("Update required: incompatible protocol");
const QString invalidConnection = QStringLiteral("Invalid or unavailable connection");

// Reads eight bytes as a little-endian number, starting from the last byte, so the input must hold
// at least eight. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
std::uint64_t readSequence(const QByteArray &bytes)
{
    std::uint64_t sequence = 0;
    for (int i = 7; i >= 0; --i) {
        sequence = (sequence << 8) | std::uint8_t(bytes[i]);
    }
    return sequence;
}

} // namespace

// ---- incoming messages --------------------------------------------------------------------------

void SecureSession::State::subscribe()
{
    SessionIncoming *incoming = setup.incoming;
    // The handlers hold the state weakly, so a connection neither keeps a finished session alive
    // nor touches one that is gone.
    std::weak_ptr<State> weak = weak_from_this();
    QObject *context = owner ? static_cast<QObject *>(owner.data()) : incoming;
    subscription.push_back(QObject::connect(
        incoming, &SessionIncoming::received, context, [weak](const SessionLinkMessage &message) {
            if (auto self = weak.lock()) {
                self->enqueue(message);
            }
        }));
    // The end of the stream takes its place in the queue, so messages that arrived before it are
    // still handled before the session closes.
    subscription.push_back(
        QObject::connect(incoming, &SessionIncoming::finished, context, [weak] {
            if (auto self = weak.lock()) {
                self->enqueue(StreamEnd{});
            }
        }));
    // Unlike the stream's end, an overflow skips the queue and closes at once.
    subscription.push_back(
        QObject::connect(incoming, &SessionIncoming::overflowed, context, [weak] {
            if (auto self = weak.lock()) {
                qCWarning(sessionLog) << "closing: the link kept more than its bound";
                self->close(invalidConnection, SessionPhase::failed);
            }
        }));
    // Replay comes last, so that anything it emits finds all three handlers connected.
    incoming->replay();
}

// Admits an item if the session is open and both bounds hold, then starts the pump unless one is
// running. The item the pump is handling has already left the queue and counts towards neither
// bound.
void SecureSession::State::enqueue(Queued item)
{
    if (!isOpen()) {
        return;
    }
    // A stream end adds no bytes but still takes one place in the message count.
    const qsizetype size =
        std::holds_alternative<SessionLinkMessage>(item) ? linkMessageSize(std::get<SessionLinkMessage>(item)) : 0;
    if (qsizetype(queue.size()) >= SecureSession::maxIncomingMessages ||
        queuedBytes + size > SecureSession::maxIncomingBytes) {
        qCWarning(sessionLog) << "closing: more incoming messages waiting than the bound";
        close(invalidConnection, SessionPhase::failed);
        return;
    }
    queuedBytes += size;
    queue.push_back(std::move(item));
    if (!pumping) {
        // The flag is set before the pump starts, because the pump may run at once and clear it
        // again before runDetached returns.
        pumping = true;
        runDetached(pump(), QStringLiteral("secure session incoming"));
    }
}

// Handles one item at a time and awaits it fully before taking the next, so a slow step such as
// admitting an identity holds back all later messages and arrival order is kept.
QCoro::Task<> SecureSession::State::pump()
{
    auto keep = shared_from_this();
    // No incoming message is handled until the sending of this side's commitment has settled.
    // Messages that arrive earlier wait in the queue and count against its bounds.
    Future<void> commitWritten = commitSent.future();
    co_await commitWritten.settled();
    while (!queue.empty() && isOpen()) {
        Queued item = std::move(queue.front());
        queue.pop_front();
        if (std::holds_alternative<StreamEnd>(item)) {
            close(QStringLiteral("Connection closed"));
            break;
        }
        SessionLinkMessage message = std::get<SessionLinkMessage>(std::move(item));
        // The bytes are released before handling begins, and must be measured before the message
        // is moved into handle.
        queuedBytes -= linkMessageSize(message);
        try {
            co_await handle(std::move(message));
        } catch (...) {
            // failWith closes the session for most failures. After a retired wave write it leaves
            // it open, and the loop goes on with the next message.
            failWith(std::current_exception());
        }
    }
    // Items left after a close are dropped. Nothing suspends between the loop's last test and the
    // flag's reset, so an item queued later on this thread starts a new pump.
    queue.clear();
    queuedBytes = 0;
    pumping = false;
}

// Rethrows the stored error to sort it by type. The user sees the generic text while the detail
// goes to the log: a failure saying "Unknown packet" closes with invalidConnection, and one that
// starts with "Update required" keeps its own words.
void SecureSession::State::failWith(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RetiredWaveWrite &) {
        return; // the wave already ended these writes; the session stays open
    } catch (const WendlError &failure) {
        qCDebug(sessionLog) << "closing after a failure:" << failure.typeName() << failure.message();
        const bool updateRequired = failure.message().startsWith(QLatin1String("Update required"));
        close(updateRequired ? failure.message() : invalidConnection, SessionPhase::failed);
    } catch (...) {
        qCWarning(sessionLog) << "closing after a failure:" << describeException(error);
        close(invalidConnection, SessionPhase::failed);
    }
}

QCoro::Task<> SecureSession::State::handle(SessionLinkMessage message)
{
    if (!isOpen()) {
        co_return;
    }
    // Stays null when the link delivered plain bytes. The frame travels along with the content
    // because a wave photo needs its ingress.
    std::shared_ptr<const SecureSessionFrame> frame;
    QByteArray bytes;
    if (auto *framed = std::get_if<SecureSessionFrame>(&message)) {
        frame = std::make_shared<const SecureSessionFrame>(*framed);
        bytes = framed->bytes();
    } else if (std::holds_alternative<QString>(message)) {
        // A text message or non-binary bytes mean a peer that speaks another protocol, so the user
        // is told to update instead of seeing the generic failure.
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
    if (parsed.type != BinaryFrameType::sessionControl) {
        // The frame's bytes travel whole (shared, not copied); the payload is read in place.
        co_await handleNoise(parsed.type, std::move(bytes), std::move(frame));
        co_return;
    }
    const Json map = BinaryCodec::decodeMap(parsed.payload);
    const std::optional<SessionControlKind> kind = controlKindOf(map);
    // An unknown control kind throws, and the pump's catch turns that into a failed session.
    if (!kind) {
        raise<FormatError>("Unexpected session control");
    }
    switch (*kind) {
    case SessionControlKind::commit:
        co_await handleCommit(map);
        co_return;
    case SessionControlKind::reveal:
        co_await handleReveal(map);
        co_return;
    }
}

// The phase decides which frame type is acceptable: handshake frames while handshaking, transport
// frames from settling onwards. A wrong type in those phases breaks out of the switch to the final
// raise, and the other phases raise at once.
QCoro::Task<> SecureSession::State::handleNoise(BinaryFrameType type, QByteArray frameBytes,
                                                std::shared_ptr<const SecureSessionFrame> frame)
{
    // The view points into frameBytes, which this coroutine owns as a parameter, so it stays valid
    // while the coroutine is suspended.
    const QByteArrayView payload = QByteArrayView(frameBytes).sliced(BinaryCodec::headerSize);
    switch (phase) {
    case SessionPhase::datagrams:
        raise<FormatError>("Ordered frame on a datagram session");
    case SessionPhase::created:
    case SessionPhase::linking:
    case SessionPhase::awaitingCommitment:
    case SessionPhase::awaitingReveal:
    case SessionPhase::failed:
    case SessionPhase::closed:
        raise<FormatError>("Unnegotiated binary session");
    case SessionPhase::handshaking:
        if (type != BinaryFrameType::noiseHandshake) {
            break;
        }
        co_await readHandshake(payload.toByteArray());
        co_return;
    case SessionPhase::settling:
    case SessionPhase::consenting:
    case SessionPhase::connected:
        if (type != BinaryFrameType::noiseTransport) {
            break;
        }
        // No nonce is passed, because Noise transport messages take theirs from a running counter.
        // Frames must therefore be decrypted once each and in arrival order, which the pump's
        // one-at-a-time loop provides.
        SessionContent content = SessionContent::parse(noise->receiveCipher()->decryptNow(payload));
        co_await handleContent(std::move(content), std::move(frame));
        co_return;
    }
    raise<FormatError>("Unexpected binary session frame");
}

// ---- sealed content -----------------------------------------------------------------------------

QCoro::Task<> SecureSession::State::handleContent(SessionContent content,
                                                  std::shared_ptr<const SecureSessionFrame> frame)
{
    // Any content that decrypts counts as a sign of life, even if it is refused below.
    lastReceived = setup.now();
    if (content.kind) {
        // This first switch takes the kinds that may arrive before the code is published. Those
        // that break out must still pass the consent test before the second switch handles them.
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
            // During a wave, a decline ends the wave and leaves the session open. Outside one, it
            // goes on to the second switch and closes the session.
            if (wavePhase()) {
                rejectWave();
                co_return;
            }
            break;
        case SessionContentKind::approved:
            // An older peer settles no policy: its consent stands for one that needs no code.
            if (!peerHello.supportsSessionPolicy && setup.supportsSociable &&
                !peerHello.supportsSociable && !waveInvolved() && !peerPolicySettled) {
                // A local policy that requires a code cannot be met by such a peer, so the session
                // closes instead of going on without the comparison.
                if (readLocalPolicy()) {
                    close(QStringLiteral("Code comparison policy unavailable"));
                    co_return;
                }
                // Both sides' policies are marked as settled without being exchanged, so the
                // approval can go on to handleApproved, which refuses consent before a settled
                // policy.
                peerPolicySettled = true;
                localPolicySent = true;
                co_await prepareConsent();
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
    // A wave has its own consent rules and is exempt. Otherwise approval, identity, data and even
    // pings are errors until the code is published.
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
        // A ping before the session is connected, or after a decline, gets no answer but is not an
        // error.
        if (isConnected() && !declined) {
            co_await answerPing();
        }
        co_return;
    case SessionContentKind::pong:
        co_return; // it only refreshed the time of the last received content
    case SessionContentKind::sessionPolicy:
    case SessionContentKind::wave:
    case SessionContentKind::wavePhoto:
        // The first switch has already returned for these three kinds.
        Q_UNREACHABLE();
    }
}

QCoro::Task<> SecureSession::State::handlePolicy(const Json &map)
{
    // A policy is accepted once, and from a peer that announced support for it. When both sides
    // are sociable, the peer's wave must come first, because it decides whether this is a wave or
    // an ordinary session.
    if (!peerHello.supportsSessionPolicy || peerPolicySettled ||
        (setup.supportsSociable && peerHello.supportsSociable && !peerWaveReceived)) {
        raise<FormatError>("Invalid session policy");
    }
    peerPolicy = PolicyContent::parse(map).requireCodeApproval;
    peerPolicySettled = true;
    // Here the local policy goes out in reply to the peer's. When both sides are sociable,
    // prepareSociableExchange sends it instead.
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
    // During a wave the test is put off until this side has accepted. Otherwise an approval
    // without verification is refused when a code is required: required true and verified false
    // raises.
    if ((!wavePhase() || locallyAccepted) && codeApprovalRequired() && !peerVerified) {
        raise<FormatError>("Verification requires code approval");
    }
    co_await tryIdentityExchange();
}

QCoro::Task<> SecureSession::State::receiveIdentity(const Json &map)
{
    auto keep = shared_from_this();
    const bool wave = wavePhase();
    if (wave && !locallyAccepted) {
        co_return; // an identity before this side's gesture is not taken during a wave
    }
    // An identity is taken once, and after both sides have consented; a second one is an error.
    if (!locallyAccepted || !peerApproved || identityReceived) {
        raise<FormatError>("Identity before mutual consent");
    }
    // The step captures its own copy of the map, and acceptIdentity takes it by value, so neither
    // depends on the caller's reference.
    std::function<QCoro::Task<>(State &)> step = [map](State &self) {
        return self.acceptIdentity(map);
    };
    co_await guardedStep(std::move(step));
}

// Checks the peer's identity, asks the admission hook, and then records the profile and tries to
// connect. identityReceived is set after admission, so a refused identity never counts as
// received.
QCoro::Task<> SecureSession::State::acceptIdentity(Json map)
{
    auto keep = shared_from_this();
    const IdentityContent identity = IdentityContent::parse(map);
    // The identity is verified against this session's transcript hash before any of its fields are
    // used.
    identity.verify(transcriptHash);
    peerDiscovery = identity.discovery;
    peerGeneration = identity.generation;
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // A profile with this side's own id is refused, so a session cannot be made with oneself.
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
    // Admission may suspend for a while, during which the wave can lapse or the session close, so
    // both are tested again before the profile is stored.
    if (waveInvolved() && wavePhase() && !waveCurrent()) {
        rejectWave();
        co_return;
    }
    peerProfile = identity.privateProfile;
    identityReceived = true;
    co_await tryConnect();
}

void SecureSession::State::receiveData(SessionContent &received)
{
    if (!isConnected() || declined) {
        raise<FormatError>("Unapproved session");
    }
    // Takes the data out of the received content by moving it, so the caller must not read
    // received.data afterwards. Without ready data, the content is parsed from the map.
    const DataContent content =
        received.data ? DataContent{std::move(*received.data)} : DataContent::parse(received.map);
    if (owner) {
        Q_EMIT owner->packets(content.data);
    }
}

// ---- datagrams ----------------------------------------------------------------------------------

QCoro::Task<bool> SecureSession::receiveDatagram(QByteArray frame, QString sessionId,
                                                 std::function<QCoro::Task<>(QByteArray)> deliver)
{
    return state_->receiveDatagram(std::move(frame), std::move(sessionId), std::move(deliver));
}

QCoro::Task<bool>
SecureSession::receiveDatagramFrame(SecureSessionFrame frame, QString sessionId,
                                    std::function<QCoro::Task<>(ReceivedSessionPacket)> deliver)
{
    // The frame is shared between this call and the delivered packet, so it lives for as long as
    // the receiver keeps the packet.
    auto carried = std::make_shared<const SecureSessionFrame>(std::move(frame));
    QPointer<SecureSession> self(this);
    std::function<QCoro::Task<>(QByteArray)> wrap =
        [self, carried, deliver = std::move(deliver)](QByteArray data) -> QCoro::Task<> {
        // Returns deliver's task directly, so no coroutine of this lambda depends on its captures
        // staying alive.
        return deliver(ReceivedSessionPacket{self, std::move(data), carried});
    };
    return state_->receiveDatagram(carried->bytes(), std::move(sessionId), std::move(wrap));
}

QCoro::Task<bool>
SecureSession::State::receiveDatagram(QByteArray frame, QString sessionId,
                                      std::function<QCoro::Task<>(QByteArray)> deliver)
{
    auto keep = shared_from_this();
    if (phase != SessionPhase::datagrams || declined) {
        raise<StateError>("Unavailable datagram session");
    }
    std::function<QCoro::Task<bool>()> step = [keep, frame, sessionId, deliver] {
        return keep->openDatagram(frame, sessionId, deliver);
    };
    // openDatagram tests the session again, since it may have closed by the time the step runs.
    Future<bool> opened = receives.run<bool>(std::move(step));
    co_return co_await opened;
}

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
    // Refuses sequences below the floor, already accepted, or too old for the window. With a
    // window of 64 and a highest of 100, the lowest allowed is 37, so 36 is refused. The first
    // comparison avoids unsigned wraparound: at a highest of 10 there is no lower limit yet.
    if (sequence == NoiseCipher::reservedNonce || sequence < receiveFloor ||
        (highestAccepted && *highestAccepted >= datagramWindow - 1 &&
         sequence < *highestAccepted - (datagramWindow - 1)) ||
        acceptedSequences.contains(sequence)) {
        co_return false;
    }
    // The sequence is both the nonce and part of the associated data, so changing it makes opening
    // fail. A failure returns before the window is touched, and a forged high number cannot push
    // valid datagrams out.
    const std::optional<QByteArray> plaintext = noise->receiveCipher()->openAt(
        *datagram.data, SessionDatagram::associatedData(sessionId, *datagram.sequence), sequence);
    if (!plaintext) {
        qCDebug(sessionLog) << "dropped a datagram that failed authentication";
        co_return false;
    }
    // The sequence is recorded after delivery, so if deliver throws, the window stays as it was.
    co_await deliver(*plaintext);
    if (!highestAccepted || sequence > *highestAccepted) {
        highestAccepted = sequence;
    }
    acceptedSequences.insert(sequence);
    // Forgets sequences that the window test now refuses by itself, which keeps the set to at most
    // datagramWindow entries.
    if (*highestAccepted >= datagramWindow - 1) {
        const std::uint64_t lowest = *highestAccepted - (datagramWindow - 1);
        acceptedSequences.erase(acceptedSequences.begin(), acceptedSequences.lower_bound(lowest));
    }
    co_return true;
}

} // namespace wendl

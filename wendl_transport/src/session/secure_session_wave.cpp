// The wave phase of sociable sessions: wave announcement, wave consent and wave photos.

#include "features/social/profile_photo_control.h"
#include "session/secure_session_p.h"
#include "session/session_log.h"

namespace wendl {

namespace {

// Owner hooks may fail; a failure counts as "no", and the wave stops being current.
template<typename Check>
bool holds(Check &&check)
{
    try {
        return check();
    } catch (...) {
        qCDebug(sessionLog) << "a wave check failed and counts as no:"
                            << describeException(std::current_exception());
        return false;
    }
}

} // namespace

// A band from either side is enough to make this a wave session.
bool SecureSession::State::waveInvolved() const
{
    return setup.localWaveBand.has_value() || peerWaveBand.has_value();
}

bool SecureSession::State::wavePhase() const
{
    // A declined session still counts as being in the wave phase, even if it had connected.
    return waveInvolved() && (!isConnected() || declined);
}

bool SecureSession::State::waveCurrent() const
{
    // The local band takes precedence when both sides waved; incomingWaveVisible compares the
    // peer's band separately. A session that requires code approval cannot have a current wave.
    const std::optional<WaveAgeBand> band = setup.localWaveBand ? setup.localWaveBand : peerWaveBand;
    if (!band || waveRetired || declined || !isOpen() || codeApprovalRequired() ||
        !setup.currentWaveBand) {
        return false;
    }
    return holds([&] { return setup.currentWaveBand() == band; });
}

bool SecureSession::State::wavePending() const
{
    return sociableExchangePrepared && waveInvolved() && wavePhase() && isOpen();
}

// Adds to wavePending the conditions for consent. It asks the owner's band hook anew on each call,
// so the answer can change between two calls and must be tested again after a suspension.
bool SecureSession::State::waveReady() const
{
    return wavePending() && waveConsentReady && codePublished() && waveCurrent();
}

bool SecureSession::State::incomingWaveVisible() const
{
    if (!peerWaveBand || !waveReady() || !setup.currentWaveBand) {
        return false;
    }
    return holds([&] { return setup.currentWaveBand() == peerWaveBand; });
}

bool SecureSession::State::peerWavePhotoAvailable() const
{
    // An unset presence and an explicit "no photo" both give false here.
    return !photosFinished && incomingWaveVisible() && peerPresence == true;
}

// The guard holds the state weakly, so a write waiting in line does not keep the session alive,
// and a session that is gone counts as not current.
std::function<bool()> SecureSession::State::waveGuard()
{
    std::weak_ptr<State> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        return self && self->waveCurrent();
    };
}

QCoro::Task<> SecureSession::State::announceWave()
{
    auto keep = shared_from_this();
    // With no local band the message is still sent, because both sides wait for the other's wave
    // before the exchange can go on.
    bool announce = !setup.localWaveBand;
    if (!announce) {
        // The policy's value is discarded here; the call is made so that a failure to read it
        // counts as "no".
        announce = holds([&] { return (readLocalPolicy(), true); }) && waveCurrent();
    }
    if (!announce) {
        rejectWave();
        co_return;
    }
    Json wave = SessionContent::make(SessionContentKind::wave);
    wave["wave"] = WavePolicy::encode(setup.localWaveBand);
    SealOptions options;
    // An announcement without a band has nothing that could lapse, so it needs no guard.
    if (setup.localWaveBand) {
        options.isCurrent = waveGuard();
    }
    co_await seal(std::move(wave), std::move(options));
    // Set after the write completes. Whichever comes second, this or the peer's wave, lets
    // prepareSociableExchange proceed.
    ownWaveSent = true;
    co_await prepareSociableExchange();
}

void SecureSession::State::receiveWave(const Json &map)
{
    // A second wave is an error, so the peer's band cannot change once it is received.
    if (!setup.supportsSociable || !peerHello.supportsSociable || peerWaveReceived) {
        raise<FormatError>("Invalid conversation request policy");
    }
    const auto it = map.find("wave");
    peerWaveBand = WavePolicy::read(it == map.end() ? Json() : *it);
    peerWaveReceived = true;
}

QCoro::Task<> SecureSession::State::prepareSociableExchange()
{
    // Runs its body once, although both announceWave and the arrival of the peer's wave call it.
    // The first caller normally leaves here because the other half is missing.
    if (!ownWaveSent || !peerWaveReceived || sociableExchangePrepared || !isOpen()) {
        co_return;
    }
    // Set before anything suspends, so a call that comes in meanwhile stops at the test above.
    sociableExchangePrepared = true;
    // Neither side waved, so the session continues as an ordinary one with the exchange of
    // policies.
    if (!setup.localWaveBand && !peerWaveBand) {
        Future<void> policySent = sendLocalPolicy();
        co_await policySent;
        co_return;
    }
    if (!holds([&] { return (readLocalPolicy(), true); }) || !waveCurrent()) {
        rejectWave();
        co_return;
    }
    // waveReady requires this flag, so it must be set before readyForConsent runs.
    waveConsentReady = true;
    consentPrepared = true;
    std::function<QCoro::Task<>(State &)> step = [](State &self) { return self.readyForConsent(); };
    co_await guardedStep(std::move(step));
}

QCoro::Task<> SecureSession::State::guardedStep(std::function<QCoro::Task<>(State &)> step)
{
    std::weak_ptr<State> weak = weak_from_this();
    std::function<QCoro::Task<>()> operation = [weak, step]() -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) {
            // The operation must return a task even when the state is gone, so it returns one that
            // finishes with nothing done.
            return []() -> QCoro::Task<> { co_return; }();
        }
        return step(*self);
    };
    co_await guarded(std::move(operation));
}

// Starts the retirement without waiting for it. Code that must wait uses the future from
// retireWave.
void SecureSession::State::rejectWave()
{
    retireWave();
}

Future<void> SecureSession::State::retireWave()
{
    // Set before any waiting, so waveCurrent turns false and the guards of writes still in line
    // refuse from this moment.
    waveRetired = true;
    closeReadPermit();
    // Repeated calls share the first retirement and its result.
    if (retiring) {
        return *retiring;
    }
    if (waveInvolved() && wavePhase() && isOpen()) {
        // Withdrawing the local consent makes receiveIdentity ignore an identity that arrives
        // later in the wave phase.
        locallyAccepted = false;
        retiring = share(finishRetire());
    } else {
        retiring = Future<void>::ready();
    }
    return *retiring;
}

QCoro::Task<> SecureSession::State::finishRetire()
{
    auto keep = shared_from_this();
    co_await afterCurrentStep();
    Future<void> written = writes.idle();
    co_await written.settled();
    // The futures are copied out first, because finishing operations erase their map entries while
    // this coroutine is suspended, which would invalidate an iterator.
    std::vector<Future<void>> pending;
    for (const auto &[id, operation] : pendingGuarded) {
        pending.push_back(operation);
    }
    for (const auto &[id, send] : pendingPhotoSends) {
        pending.push_back(send.done);
    }
    // Every collected operation is awaited even after one fails, and then the first failure is
    // rethrown.
    std::exception_ptr failure;
    for (const Future<void> &operation : pending) {
        co_await operation.settled();
        if (operation.hasError() && !failure) {
            failure = operation.error();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs the operation directly outside a wave. During one it also registers the operation, so that
// finishRetire can wait for it.
QCoro::Task<> SecureSession::State::guarded(std::function<QCoro::Task<>()> operation)
{
    auto keep = shared_from_this();
    if (!wavePhase()) {
        co_await operation();
        co_return;
    }
    const std::uint64_t id = nextPendingId++;
    // Sharing lets this coroutine and finishRetire await the same result.
    Future<void> running = share(operation());
    pendingGuarded.emplace(id, running);
    std::exception_ptr failure;
    try {
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // The entry is removed on success and failure alike, even if the operation itself ended the
    // wave phase.
    pendingGuarded.erase(id);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> SecureSession::State::finishWavePhotoExchange()
{
    auto keep = shared_from_this();
    // From here on, new read permits are refused and incoming photo messages dropped, while
    // sending stays possible until photosFinished is set.
    photosFinishing = true;
    if (setup.finishWavePhotos) {
        if (std::optional<Future<void>> finishing = setup.finishWavePhotos()) {
            co_await *finishing;
        }
    }
    // Takes the first entry anew each time, since the map changes during the wait and may gain
    // sends. sendWavePhotoMessage erases its entry before completing the future, so a settled send
    // is not met again.
    while (!pendingPhotoSends.empty()) {
        Future<void> send = pendingPhotoSends.begin()->second.done;
        co_await send.settled();
    }
    photosFinished = true;
    closeReadPermit();
}

void SecureSession::State::checkWaveConsent(bool automaticConsent)
{
    if (!waveReady()) {
        retireWave();
        raise<StateError>("Unavailable conversation request");
    }
    // Automatic consent is refused but leaves the wave alive, so a later gesture can still accept
    // it. A peer's wave that is no longer visible is retired as well.
    if (automaticConsent || (peerWaveBand && !incomingWaveVisible())) {
        if (!automaticConsent) {
            retireWave();
        }
        raise<StateError>("Wave consent requires a current local gesture");
    }
}

bool SecureSession::State::servingOwnPhotoAllowed() const
{
    // Having announced "no photo" also blocks serving, since presenceSent must hold true. If both
    // sides waved, the peer's wave must be visible too.
    return setup.localWaveBand && presenceSent == true && waveReady() &&
           (!peerWaveBand || incomingWaveVisible());
}

bool SecureSession::State::permitAllowed(const WavePhotoReadPermit &permit) const
{
    // Compares addresses, so an older permit stops being valid as soon as another replaces it.
    return readPermit.get() == &permit && incomingWaveVisible() && peerPresence == true;
}

void SecureSession::State::closeReadPermit()
{
    if (readPermit) {
        // The closed permit stays in readPermit, so beginWavePhotoRead can still recognise its
        // unfinished sends.
        readPermit->close();
    }
}

QCoro::Task<> SecureSession::State::sendWavePhotoPresence(bool present, std::function<bool()> valid)
{
    auto keep = shared_from_this();
    const auto allowed = [this] {
        return setup.localWaveBand && waveReady() && (!peerWaveBand || incomingWaveVisible());
    };
    // Presence is announced at most once. presenceSent is tested for having a value, so an earlier
    // "no photo" also blocks a second announcement.
    if (!allowed() || presenceSent || photosFinished) {
        throw WavePhotoUnavailable();
    }
    // Recorded before the send suspends, so a second call made meanwhile is refused.
    presenceSent = present;
    std::weak_ptr<State> weak = keep;
    std::function<bool()> guard = [weak, valid] {
        auto self = weak.lock();
        return self && valid && holds(valid) && self->setup.localWaveBand && self->waveReady() &&
               (!self->peerWaveBand || self->incomingWaveVisible());
    };
    Json list = WavePhotoWire::presence(present);
    co_await sendWavePhotoMessage(std::move(list), std::move(guard), nullptr);
}

std::shared_ptr<WavePhotoReadPermit>
SecureSession::State::beginWavePhotoRead(std::function<bool()> valid)
{
    if (photosFinishing || photosFinished || !peerWavePhotoAvailable()) {
        throw WavePhotoUnavailable();
    }
    if (readPermit && readPermit->current()) {
        throw WavePhotoUnavailable();
    }
    for (const auto &[id, send] : pendingPhotoSends) {
        // Sends left from the previous permit must finish before a new read starts. The null test
        // matters because presence messages have no owner and readPermit may be empty, and two
        // nulls would compare equal.
        if (send.owner && send.owner == readPermit) {
            throw WavePhotoUnavailable();
        }
    }
    std::weak_ptr<State> weak = weak_from_this();
    auto permit = std::make_shared<WavePhotoReadPermit>(
        this,
        [weak](const WavePhotoReadPermit &permit) {
            auto self = weak.lock();
            return self && self->permitAllowed(permit);
        },
        std::move(valid));
    // Stored before the check below, because permitAllowed accepts only the permit held in
    // readPermit.
    readPermit = permit;
    if (!permit->current()) {
        throw WavePhotoUnavailable();
    }
    return permit;
}

QCoro::Task<> SecureSession::State::sendWavePhoto(ProfilePhotoControl control,
                                                  std::function<bool()> valid,
                                                  std::shared_ptr<WavePhotoReadPermit> read)
{
    auto keep = shared_from_this();
    if (photosFinished || !waveReady()) {
        throw WavePhotoUnavailable();
    }
    std::weak_ptr<State> weak = keep;
    std::function<bool()> guard;
    std::shared_ptr<WavePhotoReadPermit> owner;
    // Reader methods fetch the peer's photo and need the current permit of this session. The
    // others serve this side's own photo and depend on servingOwnPhotoAllowed.
    if (isPhotoReaderMethod(control.method())) {
        if (!read || read->session() != this || !read->current()) {
            throw WavePhotoUnavailable();
        }
        // A request must carry the id its query set as the token: after a query with id 5, a
        // request with id 6 is refused.
        if (control.method() == ProfilePhotoMethod::request &&
            read->token() != control.id()) {
            throw WavePhotoUnavailable();
        }
        if (control.method() == ProfilePhotoMethod::query) {
            // The token is set before sending, because receiveWavePhoto matches the peer's answers
            // against it.
            read->setToken(control.id());
        }
        owner = read;
        guard = [valid, read] { return valid && holds(valid) && read->current(); };
    } else {
        if (!servingOwnPhotoAllowed()) {
            throw WavePhotoUnavailable();
        }
        guard = [weak, valid] {
            auto self = weak.lock();
            return self && valid && holds(valid) && self->servingOwnPhotoAllowed();
        };
    }
    Json list = WavePhotoWire::control(control);
    co_await sendWavePhotoMessage(std::move(list), std::move(guard), std::move(owner));
}

QCoro::Task<> SecureSession::State::sendWavePhotoMessage(Json list, std::function<bool()> guard,
                                                         std::shared_ptr<WavePhotoReadPermit> owner)
{
    auto keep = shared_from_this();
    if (photosFinished || !setup.writeWavePhoto) {
        throw WavePhotoUnavailable();
    }
    std::weak_ptr<State> weak = keep;
    // Combines the caller's guard with the session's and the egress hook. It is tested now and
    // handed on to both seal and the writer, since conditions can change while the message waits.
    std::function<bool()> valid = [weak, guard] {
        auto self = weak.lock();
        return self && self->waveReady() && holds(guard) && self->setup.wavePhotoEgressCurrent &&
               holds(self->setup.wavePhotoEgressCurrent);
    };
    if (!valid()) {
        throw WavePhotoUnavailable();
    }
    const std::uint64_t id = nextPendingId++;
    Completer<void> done;
    // Registered before the first suspension, so retirement and the end of the photo exchange can
    // see this send.
    pendingPhotoSends.emplace(id, PhotoSend{done.future(), owner});

    Json content = SessionContent::make(SessionContentKind::wavePhoto);
    content["payload"] = std::move(list);
    SealOptions options;
    options.priority = TransmissionPriority::media;
    options.isCurrent = valid;
    options.cancelBeforeEncryption = true;
    options.retireWriteFailure = true;
    options.writer = [weak, valid](QByteArray frame) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) {
            raise<StateError>("Session closed");
        }
        return self->setup.writeWavePhoto(std::move(frame), valid);
    };
    std::exception_ptr failure;
    try {
        co_await seal(std::move(content), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased before the future settles, because finishWavePhotoExchange loops until the map is
    // empty.
    pendingPhotoSends.erase(id);
    if (failure) {
        done.fail(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

void SecureSession::State::receiveWavePhoto(const Json &map,
                                            std::shared_ptr<const SecureSessionFrame> frame)
{
    // Photo messages still under way when the session connects or the exchange ends are dropped
    // without an error.
    if ((isConnected() && !declined) || photosFinishing || photosFinished) {
        return;
    }
    const auto it = map.find("payload");
    const ReceivedWavePhoto photo = WavePhotoWire::read(it == map.end() ? Json() : *it);
    if (!sociableExchangePrepared || !waveInvolved()) {
        raise<FormatError>("Photo before conversation request");
    }
    // Plain bytes carry no frame, so the hook is given a null ingress and decides about it.
    const auto ingress = frame ? frame->ingress() : nullptr;
    const bool taken = setup.wavePhotoIngressCurrent &&
                       holds([&] { return setup.wavePhotoIngressCurrent(ingress); });
    if (!taken || !waveReady()) {
        return;
    }
    bool publish = false;
    if (photo.method == WavePhotoMethod::control) {
        // A reader method means the peer is fetching this side's photo. Anything else answers this
        // side's own read and must match the current permit's token.
        if (isPhotoReaderMethod(photo.control->method())) {
            publish = servingOwnPhotoAllowed();
        } else {
            publish = readPermit && readPermit->current() &&
                      readPermit->token() == photo.control->id();
        }
    } else if (peerWaveBand && incomingWaveVisible() && !peerPresence) {
        peerPresence = photo.present;
        publish = true;
    }
    if (publish && owner) {
        Q_EMIT owner->wavePhotos(photo);
    }
}

} // namespace wendl

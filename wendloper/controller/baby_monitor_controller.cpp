/*
 * Runs one side of a monitoring session, sending or listening, from onInit() until its resources
 * are released. onInit() must come first, because current() is false before it and the signal,
 * media, noise and start paths are gated by current(). Asynchronous steps run as shared tasks or
 * in the media chain and carry a liveness watch, since the controller may be destroyed while they
 * wait. Failures meet in fail(), which leads to stop() just as lost access or a closed control
 * does. stop() sets ending_, which is never cleared, so a stopped controller cannot be started
 * again.
 */
#include "controller/baby_monitor_controller.h"

#include "core/errors.h"

#include <variant>

namespace wendloper {

using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorMethod;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

namespace {

std::exception_ptr stateError(const char *message)
{
    return std::make_exception_ptr(wendl::StateError(message));
}

} // namespace

// The options are moved into the members first, so the checks below must read the members and not
// the emptied options.
BabyMonitorController::BabyMonitorController(Options options)
    : control_(std::move(options.control)),
      port_(std::move(options.port)),
      foreground_(std::move(options.foreground)),
      now_(std::move(options.now)),
      capture_(std::move(options.capture)),
      invitation_(std::move(options.invitation)),
      noiseCalibrated_(std::move(options.noiseCalibrated)),
      listenerPeer_(std::move(options.listenerPeer)),
      presentListening_(std::move(options.presentListening)),
      hideIndicator_(std::move(options.hideIndicator)),
      closeVideoOutput_(std::move(options.closeVideoOutput)),
      closeRecordingCapture_(std::move(options.closeRecordingCapture)),
      deliverTrack_(std::move(options.deliverTrack)),
      noiseReceived_(std::move(options.noiseReceived))
{
    if (!control_)
        wendl::raise<wendl::ArgumentError>("Listener requires its receive-only resources");
    // The two roles exclude each other's resources: a monitor has a capture and an invitation
    // whose id equals the control's session, a listener has a peer in the listener role.
    // presentListening_ and hideIndicator_ are later called without a null check, so this is where
    // their presence is enforced.
    if (control_->role() == BabyMonitorRole::monitor) {
        if (!capture_ || !invitation_ || listenerPeer_ || invitation_->qr().id() != control_->session())
            wendl::raise<wendl::ArgumentError>("Monitor requires its matching physical grant");
    } else if (capture_ || invitation_ || !listenerPeer_ || listenerPeer_->role() != platform::LocalAudioRole::listener
               || !presentListening_ || !hideIndicator_ || !closeVideoOutput_) {
        wendl::raise<wendl::ArgumentError>("Listener requires its receive-only resources");
    }
}

// The control and the peer are shared and may outlive this object; with the flag cleared, their
// listeners return before touching it.
BabyMonitorController::~BabyMonitorController()
{
    *subscribed_ = false;
}

// Without a foreground check the application counts as being in the foreground.
bool BabyMonitorController::foreground() const
{
    return !foreground_ || foreground_();
}

// Without a clock the time stands still at 0, so received video never goes stale by age.
wendl::Micros BabyMonitorController::now() const
{
    return now_ ? now_() : wendl::Micros(0);
}

// A port without an access check counts as not allowed. A monitor is carried by its invitation
// until a join has been accepted, and from then on by the grant alone.
bool BabyMonitorController::current() const
{
    if (!initialized_ || ending_ || closed() || !port_.allowed || !port_.allowed()
        || control_->stage() == BabyMonitorStage::closed || !control_->current())
        return false;
    if (!monitor())
        return true;
    return grant_ ? grant_->current() : invitation_->available();
}

bool BabyMonitorController::awaitingNoiseCalibration() const
{
    return current() && monitor() && control_->stage() == BabyMonitorStage::starting
        && control_->delivery() == BabyMonitorDelivery::noiseAlerts && capture_
        && capture_->state() == wendl::BabyMonitorCaptureState::active;
}

// The request is offered once: listeningRequested_ stays set from the start of a request until the
// release has hidden the indicator.
bool BabyMonitorController::canRequestListening() const
{
    return current() && !monitor() && control_->stage() == BabyMonitorStage::waiting && !listeningRequested_
        && !listenRun_.isPending();
}

bool BabyMonitorController::videoFresh() const
{
    return !videoEnded_ && videoProgressAt_ && now() - *videoProgressAt_ < videoStaleAfter;
}

// Age counts from the last progress, or from the start of the wait when no frame has come yet.
// Waiting since 10 s without a frame, the video is stale at 40 s; with progress at 25 s it is
// stale at 55 s. Before any wait has begun it is neither fresh nor stale.
bool BabyMonitorController::videoStale() const
{
    if (videoEnded_)
        return true;
    if (!videoWaitFrom_)
        return false;
    return now() - (videoProgressAt_ ? *videoProgressAt_ : *videoWaitFrom_) >= videoStaleAfter;
}

void BabyMonitorController::onInit()
{
    if (initialized_ || ending_)
        return;
    initialized_ = true;
    *subscribed_ = true;
    // The listeners hold the flag weakly and check it before using this object, so they do nothing
    // both after a release and after destruction.
    const std::weak_ptr<bool> subscribed = subscribed_;
    control_->onChange([this, subscribed] {
        const auto live = subscribed.lock();
        if (!live || !*live)
            return;
        update();
        // The control can close without a call to stop(), and the resources held here must then be
        // released as well.
        if (control_->stage() == BabyMonitorStage::closed)
            stopInBackground();
    });
    if (port_.listen)
        portSignals_ = port_.listen(this, [this](const wendl::BabyMonitorSignal &signal) { receiveSignal(signal); });
    control_->onIncoming([this, subscribed](const wendl::BabyMonitorSignal &signal) {
        const auto live = subscribed.lock();
        if (live && *live)
            receiveMedia(signal);
    });
    if (listenerPeer_)
        listenerPeer_->events().listen([this, subscribed](const platform::LocalAudioEvent &event) {
            const auto live = subscribed.lock();
            if (live && *live)
                localAudioEvent(event);
        });
    accessWatch_ = std::make_unique<ReactiveEffect>([this] { accessChanged(); });
    if (port_.changes) {
        ReactiveEffect *watch = accessWatch_.get();
        portChanges_ = port_.changes(this, [watch] { watch->schedule(); });
    }
    // Checks access once right away, so a port that is already closed to this session ends it
    // during initialization.
    accessChanged();
    if (ending_)
        accessWatch_.reset();
}

void BabyMonitorController::accessChanged()
{
    if (ending_)
        return;
    const bool allowed = port_.allowed && port_.allowed();
    if (port_.localRoute)
        (void)port_.localRoute();
    // A missing grant is no reason to stop, as a monitor has none before the join and a listener
    // never gets one; a grant that has lapsed is.
    if (allowed && (!grant_ || grant_->current()))
        refresh();
    else
        stopInBackground(End::revoked);
}

void BabyMonitorController::receiveSignal(const wendl::BabyMonitorSignal &signal)
{
    if (!current())
        return;
    // The first join uses up the invitation and yields the grant. If the invitation refuses the
    // peer or session, the join is dropped and does not reach the control.
    if (monitor() && !grant_ && signal.method() == BabyMonitorMethod::join) {
        grant_ = invitation_->consume(control_->peer(), signal.session());
        if (!grant_)
            return;
    }
    if (current())
        control_->receive(control_->peer(), signal);
}

void BabyMonitorController::refresh()
{
    if (ending_)
        return;
    // Noise calibration has to be confirmed in the foreground, so leaving the foreground while it
    // is awaited ends the session.
    if (awaitingNoiseCalibration() && !foreground()) {
        stopInBackground();
        return;
    }
    control_->refresh();
    if (!current()) {
        // The control's own reason for ending is kept when it has one; otherwise the session
        // counts as revoked.
        stopInBackground(control_->end() ? control_->end() : std::optional<End>(End::revoked));
        return;
    }
    // refresh() is called often, so a capture refresh still running is left to finish instead of
    // starting a second one.
    if (capture_ && !captureRefresh_.isPending())
        captureRefresh_.run([this] { return refreshCapture(alive_.watch()); });
}

QCoro::Task<> BabyMonitorController::refreshCapture(wendl::Liveness::Watch watch)
{
    std::exception_ptr failure;
    try {
        co_await wendl::toTask(capture_->refresh());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && watch.alive())
        fail(failure);
}

void BabyMonitorController::tick()
{
    refresh();
    if (!current())
        return;
    if (!monitor() && control_->stage() == BabyMonitorStage::active) {
        if (!audioStatsRun_.isPending())
            audioStatsRun_.run([this] { return audioStats(alive_.watch()); });
        if (listenerPeer_->hasVideo() && !videoEnded_) {
            // The wait starts at the first tick that sees video, which gives a video that never
            // delivers a frame a point to go stale from.
            if (!videoWaitFrom_)
                videoWaitFrom_ = now();
            if (!videoStatsRun_.isPending())
                videoStatsRun_.run([this] { return videoStats(alive_.watch()); });
        }
    }
    // The control's tick can change the session's state, so refresh() runs again to act on it at
    // once and not only at the next tick.
    control_->tick();
    refresh();
}

QCoro::Task<> BabyMonitorController::audioStats(wendl::Liveness::Watch watch)
{
    std::exception_ptr failure;
    std::optional<platform::LocalAudioBytes> bytes;
    try {
        bytes = co_await wendl::toTask(listenerPeer_->receivedAudioBytes());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive() || !current())
        co_return;
    // Failing audio statistics end the session, unlike failing video statistics, which are skipped
    // until the next tick.
    if (failure) {
        fail(failure);
    } else if (bytes) {
        control_->observeRtp(bytes->bytes, bytes->id);
    }
}

QCoro::Task<> BabyMonitorController::videoStats(wendl::Liveness::Watch watch)
{
    std::optional<platform::LocalVideoFrames> frames;
    try {
        frames = co_await wendl::toTask(listenerPeer_->receivedVideoFrames());
    } catch (...) {
        co_return;
    }
    if (!watch.alive() || !frames || !current() || videoEnded_)
        co_return;
    // Only a rising frame count is progress, and it also fixes the track id. With track A at 50
    // frames, another reading of 50 leaves the progress time alone, 51 renews it, and a reading
    // from track B marks the video as ended.
    if (videoTrack_ && *videoTrack_ != frames->id) {
        videoEnded_ = true;
    } else if (frames->frames > videoFrames_) {
        videoTrack_ = frames->id;
        videoFrames_ = frames->frames;
        videoProgressAt_ = now();
    }
    update();
}

// Gives the video a new full waiting period. The frame count, the track and an ended state are
// kept, so this does not revive a video that has ended.
void BabyMonitorController::restartVideoProgress()
{
    videoProgressAt_.reset();
    videoWaitFrom_ = now();
    update();
}

wendl::Future<void> BabyMonitorController::requestListeningLocally()
{
    // A second call while a request is running joins it and gets the same outcome. A call that is
    // not eligible completes at once without an error.
    if (listenRun_.isPending())
        return listenRun_.run({});
    if (current() && !monitor() && foreground() && !listeningRequested_)
        return listenRun_.run([this] { return requestListening(alive_.watch()); });
    return wendl::Future<void>::ready();
}

QCoro::Task<> BabyMonitorController::requestListening(wendl::Liveness::Watch watch)
{
    listeningRequested_ = true;
    std::exception_ptr failure;
    try {
        // The presenter may call this check after the controller is gone, so the watch is asked
        // before any member is read.
        co_await presentListening_([watch, this] { return watch.alive() && current() && foreground(); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    if (failure) {
        fail(failure);
        co_return;
    }
    // Presenting takes time, so the conditions are checked again before the request goes out; if
    // they no longer hold, the session stops.
    if (current() && foreground()) {
        if (!control_->requestLocally())
            stopInBackground();
    } else {
        stopInBackground();
    }
}

wendl::Future<bool> BabyMonitorController::startMonitoringLocally()
{
    if (startRun_.isPending())
        return startRun_.run({});
    // The order matters: the grant is activated only when the control can start, and the control
    // starts only with an activated grant. The first condition that fails returns false and leaves
    // the later steps undone.
    if (!current() || !control_->canStart() || !grant_ || !grant_->activate() || !control_->startLocally())
        return wendl::Future<bool>::ready(false);
    return startRun_.run([this] { return startMonitoring(alive_.watch()); });
}

QCoro::Task<bool> BabyMonitorController::startMonitoring(wendl::Liveness::Watch watch)
{
    std::exception_ptr failure;
    bool started = false;
    try {
        started = co_await wendl::toTask(capture_->start());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return false;
    if (!failure && started && current()) {
        // With noise alerts the start pauses here, and the capture is confirmed later through
        // confirmNoiseCalibration().
        if (control_->delivery() == BabyMonitorDelivery::noiseAlerts) {
            update();
            co_return current();
        }
        if (!control_->confirmedLocalCapture()) {
            stopInBackground();
            co_return false;
        }
        // The offer goes out before the candidates that belong to it. Both are taken out of their
        // members first, so nothing held is sent twice.
        if (const auto offer = std::exchange(earlyOffer_, std::nullopt)) {
            if (!control_->offer(*offer)) {
                fail(stateError("Local monitor offer unavailable"));
                co_return false;
            }
        }
        const auto candidates = std::exchange(earlyCandidates_, {});
        for (const platform::LocalAudioCandidate &candidate : candidates) {
            // Sending can end the session or change the delivery, so both are checked before each
            // candidate.
            if (!current() || control_->delivery() != BabyMonitorDelivery::liveAudio)
                break;
            if (candidate.lineIndex != 0 && !control_->videoNegotiated())
                continue;
            control_->candidate(candidate.candidate, candidate.mid, candidate.lineIndex);
        }
        update();
        co_return current();
    }
    if (failure) {
        fail(failure);
        co_return false;
    }
    // The capture did not start but threw nothing; its last error is shown unless an earlier one
    // is already held.
    if (!error_)
        error_ = capture_->lastError();
    stopInBackground();
    co_return false;
}

bool BabyMonitorController::confirmNoiseCalibration()
{
    // Without a calibration callback the confirmation is always refused.
    if (!awaitingNoiseCalibration() || !foreground() || !noiseCalibrated_ || !noiseCalibrated_())
        return false;
    return control_->confirmedLocalCapture();
}

void BabyMonitorController::localAudioEvent(const platform::LocalAudioEvent &event)
{
    if (!current())
        return;
    if (const auto *candidate = std::get_if<platform::LocalAudioCandidate>(&event)) {
        // While the monitor is starting, candidates are held until startMonitoring() sends them.
        // Sixteen fit; the seventeenth fails the session.
        if (monitor() && control_->stage() == BabyMonitorStage::starting) {
            if (earlyCandidates_.size() >= std::size_t(maxEarlyCandidates)) {
                fail(stateError("Local monitor candidate queue full"));
                return;
            }
            earlyCandidates_.push_back(*candidate);
        } else {
            control_->candidate(candidate->candidate, candidate->mid, candidate->lineIndex);
        }
    } else if (const auto *track = std::get_if<platform::LocalAudioTrack>(&event)) {
        // A monitor only sends, so a track arriving at it is treated as a failure.
        if (monitor()) {
            fail(stateError("Unexpected monitor input"));
            return;
        }
        try {
            if (deliverTrack_) {
                // The receiver gets a check to call later; it turns false once the session ends or
                // the controller is destroyed.
                const wendl::Liveness::Watch watch = alive_.watch();
                deliverTrack_(*track, [watch, this] { return watch.alive() && current(); });
            }
        } catch (...) {
            fail(std::current_exception());
        }
    } else if (const auto *failure = std::get_if<platform::LocalAudioFailure>(&event)) {
        fail(failure->error);
    } else if (std::holds_alternative<platform::LocalVideoEnded>(event)) {
        videoEnded_ = true;
        videoProgressAt_.reset();
        update();
    }
}

void BabyMonitorController::localOffer(const QString &offer)
{
    if (!current() || !monitor())
        return;
    // An offer made during the start is held for startMonitoring(). Only one can be held, and a
    // second one fails the session.
    if (control_->stage() != BabyMonitorStage::starting) {
        if (!control_->offer(offer))
            fail(stateError("Local monitor offer unavailable"));
    } else if (earlyOffer_) {
        fail(stateError("Duplicate local monitor offer"));
    } else {
        earlyOffer_ = offer;
    }
}

void BabyMonitorController::bindMonitorPeer(const std::shared_ptr<platform::LocalAudioPeer> &peer)
{
    // Binding the same peer again is accepted, while a different one is refused for the
    // controller's whole life.
    if (!current() || !monitor() || !peer || peer->role() != platform::LocalAudioRole::monitor
        || (monitorPeer_ && monitorPeer_ != peer))
        wendl::raise<wendl::StateError>("Another monitor resource owner");
    monitorPeer_ = peer;
}

void BabyMonitorController::localNoise(bool loud)
{
    if (current() && loud)
        control_->noise();
}

void BabyMonitorController::receiveMedia(const wendl::BabyMonitorSignal &signal)
{
    if (!current())
        return;
    switch (signal.method()) {
    // Noise is reported at once and does not wait behind queued media.
    case BabyMonitorMethod::noise:
        try {
            if (noiseReceived_)
                noiseReceived_();
        } catch (...) {
            fail(std::current_exception());
        }
        return;
    case BabyMonitorMethod::offer:
    case BabyMonitorMethod::answer:
    case BabyMonitorMethod::candidate: {
        // The count covers the running operation and those waiting, so with 16 outstanding the
        // next one fails the session.
        if (mediaPending_ >= maxMediaPending) {
            fail(stateError("Local media operation queue full"));
            return;
        }
        ++mediaPending_;
        // Each operation waits for the one before it, which applies offers, answers and candidates
        // in their order of arrival.
        mediaChain_ = wendl::share(applyMedia(alive_.watch(), mediaChain_, signal));
        return;
    }
    default:
        return;
    }
}

QCoro::Task<> BabyMonitorController::applyMedia(wendl::Liveness::Watch watch, wendl::Future<void> previous,
                                                wendl::BabyMonitorSignal signal)
{
    // The outcome of the previous operation is ignored here, as that operation has already
    // reported its own failure.
    try {
        co_await wendl::toTask(previous);
    } catch (...) {
    }
    if (!watch.alive())
        co_return;
    std::exception_ptr failure;
    try {
        co_await applyOne(watch, signal);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    --mediaPending_;
    if (failure && current())
        fail(failure);
}

QCoro::Task<> BabyMonitorController::applyOne(wendl::Liveness::Watch watch, wendl::BabyMonitorSignal signal)
{
    if (!current())
        co_return;
    const QString text = signal.text().value_or(QString());
    switch (signal.method()) {
    case BabyMonitorMethod::answer:
        if (monitorPeer_)
            co_await wendl::toTask(monitorPeer_->acceptListenerAnswer(text));
        break;
    case BabyMonitorMethod::offer:
        if (listenerPeer_) {
            const QString answer = co_await wendl::toTask(listenerPeer_->acceptMonitorOffer(text));
            // Accepting the offer takes time, so the answer is sent only if the session still
            // holds.
            if (watch.alive() && current())
                control_->answer(answer);
        }
        break;
    case BabyMonitorMethod::candidate:
        if (const auto &peer = listenerPeer_ ? listenerPeer_ : monitorPeer_)
            co_await wendl::toTask(peer->addCandidate(text, signal.mid(), signal.mediaLine()));
        break;
    default:
        break;
    }
}

// The error is published before the stop begins, so observers can already read the reason when the
// session ends.
void BabyMonitorController::fail(std::exception_ptr error)
{
    error_ = error;
    update();
    stopInBackground(End::unavailable);
}

void BabyMonitorController::stopInBackground(std::optional<End> end)
{
    // stop() runs as an ordinary call while the arguments are evaluated, so current() is already
    // false when this returns; only the release goes on in the background.
    wendl::runDetached(stopQuietly(alive_.watch(), this, stop(end)), QStringLiteral("baby monitor stop"));
}

// Static, with the controller passed as a pointer that is used only while the watch is alive,
// because the stop may finish after the controller is gone.
QCoro::Task<> BabyMonitorController::stopQuietly(wendl::Liveness::Watch watch, BabyMonitorController *self,
                                                 wendl::Future<void> stopping)
{
    std::exception_ptr failure;
    try {
        co_await wendl::toTask(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && watch.alive()) {
        self->error_ = failure;
        self->update();
    }
}

wendl::Future<void> BabyMonitorController::stop(std::optional<End> end)
{
    // Once everything is released, a further stop completes at once. Before that it ends the
    // control and shares the release in progress.
    if (released_)
        return wendl::Future<void>::ready();
    ending_ = true;
    if (invitation_)
        invitation_->retire();
    control_->stop(end.value_or(End::local));
    accessWatch_.reset();
    earlyOffer_.reset();
    earlyCandidates_.clear();
    return stopping_.run([this] { return release(alive_.watch()); });
}

QCoro::Task<> BabyMonitorController::release(wendl::Liveness::Watch watch)
{
    std::exception_ptr failure;
    // Runs one part of the release and keeps only the first failure, so the later parts still run:
    // if stopping the capture and closing the peer both throw, the capture's error is reported.
    // The task is taken by reference, which holds because each call is awaited in the expression
    // that creates the task.
    const auto step = [&failure](auto &&work) -> QCoro::Task<> {
        try {
            co_await std::move(work);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    if (closeRecordingCapture_)
        co_await step(closeRecordingCapture_());
    if (!watch.alive())
        co_return;
    if (capture_)
        co_await step(wendl::toTask(capture_->stop()));
    if (!watch.alive())
        co_return;
    if (closeVideoOutput_)
        co_await step(closeVideoOutput_());
    if (!watch.alive())
        co_return;
    if (listenerPeer_)
        co_await step(wendl::toTask(listenerPeer_->close()));
    if (!watch.alive())
        co_return;
    // A listening request may still be presenting its indicator, so it has to finish before the
    // indicator is hidden.
    if (listenRun_.isPending())
        co_await step(wendl::toTask(listenRun_.run({})));
    if (!watch.alive())
        co_return;
    if (listeningRequested_) {
        co_await step(hideIndicator_());
        if (!watch.alive())
            co_return;
        listeningRequested_ = false;
    }
    *subscribed_ = false;
    QObject::disconnect(portSignals_);
    QObject::disconnect(portChanges_);
    control_->dispose();
    // After a failure released_ stays false, so a later stop() runs the release again.
    if (failure)
        std::rethrow_exception(failure);
    released_ = true;
    update();
}

QCoro::Task<> BabyMonitorController::onClose()
{
    // The failure is held back so that the base class is closed as well, and is thrown only after
    // that.
    std::exception_ptr failure;
    try {
        co_await wendl::toTask(stop());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await AppLifecycle::onClose();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace wendloper

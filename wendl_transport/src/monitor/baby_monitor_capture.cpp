/*
 * Runs one monitoring capture through a backend with two coroutines: one raises the indication and
 * starts the capture, the other undoes both. Each start carries a generation number, and after
 * every wait the start steps ask whether that number and the owner's conditions still hold. A stop
 * raises the number, waits for the running steps and then releases what the held flags record.
 * Both coroutines watch the object's liveness, since it may be destroyed while they wait.
 */
#include "monitor/baby_monitor_capture.h"

namespace wendl {

BabyMonitorCapture::BabyMonitorCapture(Options options)
    : backend_(std::move(options.backend)), current_(std::move(options.current)),
      confirm_(std::move(options.confirm)), liveAudio_(std::move(options.liveAudio)),
      changed_(std::move(options.changed))
{
    if (!backend_ || !current_ || !confirm_ || !liveAudio_) {
        raise<ArgumentError>("Invalid monitor capture");
    }
}

BabyMonitorCapture::~BabyMonitorCapture() = default;

void BabyMonitorCapture::changed()
{
    if (changed_) {
        changed_();
    }
}

bool BabyMonitorCapture::canStart() const
{
    return state_ == State::idle && !stopRequested_ && backend_->available() && current_() && confirm_();
}

// The live audio condition binds only a capture that chose that delivery, and confirm_ is asked
// only while starting, so an active capture goes on after the confirmation lapses.
bool BabyMonitorCapture::stillCurrent(std::uint64_t generation) const
{
    return generation == generation_ && !stopRequested_ && current_() &&
           (delivery_ != BabyMonitorDelivery::liveAudio || liveAudio_()) &&
           (state_ != State::starting || confirm_());
}

BabyMonitorCaptureBackend::Check BabyMonitorCapture::checkFor(std::uint64_t generation) const
{
    // The backend may call this after the capture is gone, so the watch is asked before any member
    // is read.
    return [this, watch = alive_.watch(), generation] { return watch.alive() && stillCurrent(generation); };
}

Future<bool> BabyMonitorCapture::start()
{
    if (!canStart()) {
        return Future<bool>::ready(false);
    }
    const std::uint64_t generation = ++generation_;
    delivery_ = liveAudio_() ? BabyMonitorDelivery::liveAudio : BabyMonitorDelivery::noiseAlerts;
    state_ = State::starting;
    Completer<bool> steps;
    Completer<bool> result;
    // Both futures are stored before changed(), because a listener may call stop() at once, and
    // runStop must find the steps to wait for.
    startSteps_ = steps.future();
    startFuture_ = result.future();
    changed();
    runDetached(runStart(alive_.watch(), generation, steps, result), QStringLiteral("Monitor capture start"));
    return result.future();
}

QCoro::Task<bool> BabyMonitorCapture::runSteps(Liveness::Watch watch, std::uint64_t generation)
{
    const std::shared_ptr<BabyMonitorCaptureBackend> backend = backend_;
    if (!stillCurrent(generation)) {
        co_return false;
    }
    const BabyMonitorDelivery delivery = *delivery_;
    // The flag is set before the wait: if showing the indicator fails or is overtaken halfway,
    // runStop still lowers it. captureHeld_ below follows the same rule.
    indicatorHeld_ = true;
    const Future<void> showing = backend->showIndicator(delivery, checkFor(generation));
    co_await showing;
    if (!watch.alive() || !stillCurrent(generation)) {
        co_return false;
    }
    captureHeld_ = true;
    const Future<void> starting = backend->startCapture(delivery, checkFor(generation));
    co_await starting;
    if (!watch.alive() || !stillCurrent(generation)) {
        co_return false;
    }
    state_ = State::active;
    changed();
    co_return watch.alive() && stillCurrent(generation);
}

QCoro::Task<> BabyMonitorCapture::runStart(Liveness::Watch watch, std::uint64_t generation, Completer<bool> steps,
                                           Completer<bool> result)
{
    bool active = false;
    try {
        active = co_await runSteps(watch, generation);
    } catch (...) {
        if (watch.alive()) {
            lastError_ = std::current_exception();
        }
    }
    // The steps complete before stop() is called below. runStop waits for them, and the result in
    // turn waits for runStop, so a stop that waited for the result would never end.
    steps.complete(active);
    if (!watch.alive()) {
        result.complete(false);
        co_return;
    }
    // A capture starts once, so the running start is this one.
    startFuture_.reset();
    if (!active) {
        const Future<void> stopping = stop();
        co_await stopping.settled();
    }
    result.complete(active);
}

Future<void> BabyMonitorCapture::stop()
{
    if (state_ == State::closed) {
        return Future<void>::ready();
    }
    if (stopFuture_) {
        return *stopFuture_;
    }
    // This is not cleared again, so canStart() stays false even after a stop from idle.
    stopRequested_ = true;
    ++generation_;
    state_ = State::stopping;
    Completer<void> done;
    stopFuture_ = done.future();
    changed();
    runDetached(runStop(alive_.watch(), done), QStringLiteral("Monitor capture stop"));
    return done.future();
}

QCoro::Task<> BabyMonitorCapture::runStop(Liveness::Watch watch, Completer<void> done)
{
    const std::shared_ptr<BabyMonitorCaptureBackend> backend = backend_;
    std::exception_ptr error;
    try {
        if (startSteps_) {
            const Future<bool> starting = *startSteps_;
            // The steps record their own failure and answer false.
            co_await starting;
            if (!watch.alive()) {
                done.complete();
                co_return;
            }
        }
        if (captureHeld_) {
            const Future<void> stopping = backend->stopCapture();
            co_await stopping;
            if (!watch.alive()) {
                done.complete();
                co_return;
            }
            captureHeld_ = false;
        }
        if (indicatorHeld_) {
            const Future<void> hiding = backend->hideIndicator();
            co_await hiding;
            if (!watch.alive()) {
                done.complete();
                co_return;
            }
            indicatorHeld_ = false;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        error ? done.fail(error) : done.complete();
        co_return;
    }
    // Dropping the shared future lets the next stop() run again after a failure. If the capture
    // was released but hiding the indicator failed, captureHeld_ is already false and the retry
    // only hides the indicator.
    stopFuture_.reset();
    if (error) {
        lastError_ = error;
        done.fail(error);
    } else {
        state_ = State::closed;
        done.complete();
    }
    changed();
}

Future<void> BabyMonitorCapture::refresh()
{
    if (state_ == State::idle || state_ == State::closed) {
        return Future<void>::ready();
    }
    if (!current_() || (state_ == State::starting && !confirm_()) ||
        (delivery_ == BabyMonitorDelivery::liveAudio && !liveAudio_())) {
        return stop();
    }
    return Future<void>::ready();
}

} // namespace wendl

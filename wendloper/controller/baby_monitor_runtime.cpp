/*
 * Runs a monitoring session from onInit() to onClose(): a periodic tick advances the controller,
 * handshake and video negotiation, then samples battery and indicator. Changes signalled by the
 * controller arrive in controllerChanged(), which raises alarms and starts the stop once the stage
 * is closed. stop() sets halted_, which nothing clears, and later ticks, samples, noise events and
 * new preparations check it and do nothing. Repeatable asynchronous work goes through SharedTask
 * members, and its continuations use a Liveness watch to learn whether the object still exists.
 */
#include "controller/baby_monitor_runtime.h"

#include "platform/local_media_indicator.h"
#include "service/monitor/monitor_recording_session.h"

namespace wendloper {

using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

// alarms_ is built from controller_->port(), so the controller must not be null and controller_
// has to stay declared before alarms_. The port is captured by copy, and a port without an allowed
// function counts as not allowed. Without a time source the alarms' clock stays at 0.
BabyMonitorRuntime::BabyMonitorRuntime(Options options)
    : controller_(std::move(options.controller)),
      indicator_(std::move(options.indicator)),
      batterySource_(std::move(options.batterySource)),
      input_(std::move(options.input)),
      prepareAccess_(std::move(options.prepareAccess)),
      videoNegotiation_(std::move(options.videoNegotiation)),
      handshake_(std::move(options.handshake)),
      recordingSession_(std::move(options.recordingSession)),
      videoSupported_(options.videoSupported),
      time_(options.time),
      alarms_({.show = std::move(options.showAlarm),
               .clear = std::move(options.clearAlarms),
               .allowed = [port = controller_->port()] { return port.allowed && port.allowed(); },
               .now = [time = options.time] { return time ? time->elapsed() : wendl::Micros(0); },
               .changed = [this] { update(); }})
{
}

BabyMonitorRuntime::~BabyMonitorRuntime() = default;

void BabyMonitorRuntime::onInit()
{
    if (recordingSession_)
        recordingChanges_ = connect(recordingSession_.get(), &AppLifecycle::changed, this, [this] { update(); });
    // Connected before controller_->onInit(), so a change signalled while the controller starts
    // already reaches controllerChanged().
    controllerChanges_ = connect(controller_.get(), &AppLifecycle::changed, this, [this] { controllerChanged(); });
    controller_->onInit();
    if (time_)
        tickTimer_ = time_->periodic(tickEvery, [this] { tick(); });
    // Takes the first readings now instead of one tick interval later.
    sample();
}

void BabyMonitorRuntime::tick()
{
    if (halted_)
        return;
    controller_->tick();
    if (handshake_)
        handshake_->tick();
    if (videoNegotiation_)
        videoNegotiation_->tick();
    // A refresh that outlasts the interval is left to finish; this tick then starts no second one.
    if (recordingSession_ && !recordingRefresh_.isPending()) {
        const wendl::Liveness::Watch watch = alive_.watch();
        const wendl::Future<void> refreshing = recordingRefresh_.run([session = recordingSession_] {
            return wendl::toTask(session->refresh());
        });
        // watch is tested first because the refresh may settle after the runtime is gone, when
        // this must not be touched.
        refreshing.onSettled([watch, refreshing, this] {
            if (watch.alive() && refreshing.hasError()) {
                controller_->fail(refreshing.error());
                update();
            }
        });
    }
    sample();
}

void BabyMonitorRuntime::recordingChanged()
{
    update();
    if (handshake_ && handshake_->remoteStopped())
        finishRecording();
}

// Without a session there is nothing to finish and the future is ready at once. Otherwise
// recordingChanged() and runStop() share one run through finishRun_.
wendl::Future<void> BabyMonitorRuntime::finishRecording()
{
    if (!recordingSession_)
        return wendl::Future<void>::ready();
    return finishRun_.run([this] { return runFinish(alive_.watch()); });
}

QCoro::Task<> BabyMonitorRuntime::runFinish(wendl::Liveness::Watch watch)
{
    // The local copy keeps the session alive across the await even if the runtime is destroyed
    // meanwhile.
    const std::shared_ptr<MonitorRecordingSession> session = recordingSession_;
    try {
        co_await session->stopLocally();
    } catch (...) {
        // The session keeps the failure as its own error.
    }
    if (watch.alive())
        update();
}

// Each reading is skipped while its predecessor is pending. A battery read that takes 12 s is
// passed over by the ticks at 5 s and 10 s and repeated at 15 s, while the indicator is still
// sampled on its own.
void BabyMonitorRuntime::sample()
{
    if (halted_ || !controller_->current())
        return;
    if (!batterySample_.isPending())
        batterySample_.run([this] { return sampleBattery(alive_.watch()); });
    if (!indicatorSample_.isPending())
        indicatorSample_.run([this] { return sampleIndicator(alive_.watch()); });
}

QCoro::Task<> BabyMonitorRuntime::sampleBattery(wendl::Liveness::Watch watch)
{
    if (!batterySource_)
        co_return;
    std::optional<BatteryReading> reading;
    try {
        reading = co_await batterySource_->read();
    } catch (...) {
    }
    // The session may have been stopped during the read, so both conditions are tested again
    // before battery_ is touched.
    if (!watch.alive() || halted_)
        co_return;
    // A read that threw ends up here as well, so an old level is not kept as if it were current.
    if (!reading) {
        battery_ = {};
    } else if (controller_->current()) {
        battery_ = *reading;
        update();
    }
}

QCoro::Task<> BabyMonitorRuntime::sampleIndicator(wendl::Liveness::Watch watch)
{
    if (!indicator_ || halted_ || !controller_->current() || !indicator_->presented())
        co_return;
    const auto indicator = indicator_;
    std::optional<bool> shown;
    try {
        shown = co_await indicator->refresh();
    } catch (...) {
    }
    // True means the indicator is still up and nothing has to happen. False ends the session
    // unless it is already halted. Empty means refresh() threw: the indicator's state is unknown,
    // so the session is stopped as well.
    if (!watch.alive() || (shown && (*shown || halted_)))
        co_return;
    std::exception_ptr failure;
    try {
        co_await wendl::toTask(stop());
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed stop is handed to the controller here only when refresh() had thrown too.
    if (failure && !shown && watch.alive()) {
        controller_->fail(failure);
        update();
    }
}

wendl::Future<bool> BabyMonitorRuntime::prepareListening()
{
    return prepareLocally(BabyMonitorRole::listener);
}

wendl::Future<bool> BabyMonitorRuntime::prepareMonitoring()
{
    return prepareLocally(BabyMonitorRole::monitor);
}

// Answers false when the role does not match, so prepareListening() on a monitor does nothing.
wendl::Future<bool> BabyMonitorRuntime::prepareLocally(BabyMonitorRole role)
{
    if (controller_->role() != role)
        return wendl::Future<bool>::ready(false);
    // A pending preparation is joined, which is why the body passed here can be empty. This
    // precedes the halted check, so a second caller gets the same outcome as the first.
    if (prepareRun_.isPending())
        return prepareRun_.run({});
    if (halted_ || !controller_->current() || !controller_->control().current())
        return wendl::Future<bool>::ready(false);
    return prepareRun_.run([this] { return prepare(alive_.watch()); });
}

QCoro::Task<bool> BabyMonitorRuntime::prepare(wendl::Liveness::Watch watch)
{
    if (videoChosen_ && !canSendVideo())
        throw BabyMonitorVideoUnavailable();
    if (prepareAccess_)
        co_await prepareAccess_();
    if (!watch.alive())
        co_return false;
    // Checked again because the local route or the peer's capabilities can change while access is
    // being prepared. A route lost during that wait ends in this error, not in a start without
    // video.
    if (videoChosen_ && !canSendVideo())
        throw BabyMonitorVideoUnavailable();
    co_return !halted_ && controller_->current();
}

// Needs local support, a local route and a peer that has reported the video capability.
// Capabilities not yet received count as no.
bool BabyMonitorRuntime::canSendVideo() const
{
    const auto &control = controller_->control();
    const auto &port = controller_->port();
    return videoSupported_ && port.localRoute && port.localRoute() && control.remoteCapabilities()
        && wendl::babyMonitorSupports(*control.remoteCapabilities(), wendl::BabyMonitorCapability::video);
}

// Closed during preparation, because prepare() reads videoChosen_ both before and after its await.
bool BabyMonitorRuntime::canChooseVideo() const
{
    const auto stage = controller_->control().stage();
    return !halted_ && videoSupported_ && !prepareRun_.isPending() && !listener()
        && (stage == BabyMonitorStage::waiting || stage == BabyMonitorStage::ready);
}

bool BabyMonitorRuntime::chooseVideo(bool value)
{
    // Switching video off does not depend on the route or the peer; switching it on does.
    if (!canChooseVideo() || (value && !canSendVideo()))
        return false;
    videoChosen_ = value;
    update();
    return true;
}

bool BabyMonitorRuntime::showVideo(bool value)
{
    // Video that has ended cannot be requested again, but hiding it still goes through.
    if (value && controller_->videoEnded())
        return false;
    if (value)
        controller_->restartVideoProgress();
    return videoNegotiation_ && videoNegotiation_->request(value);
}

void BabyMonitorRuntime::foregroundChanged(bool foreground)
{
    if (halted_)
        return;
    // A listener in the background withdraws its video request. Returning to the foreground does
    // not renew it.
    if (listener() && !foreground && videoNegotiation_)
        videoNegotiation_->request(false);
    controller_->refresh();
}

void BabyMonitorRuntime::noiseChanged(const BabyMonitorNoiseReading &reading)
{
    if (halted_ || !controller_->current())
        return;
    noiseReading_ = reading;
    // The controller gets just the loud flag; the level stays in noiseReading_.
    controller_->localNoise(reading.loud);
    update();
}

void BabyMonitorRuntime::receivedNoise()
{
    if (halted_)
        return;
    const auto &control = controller_->control();
    // A noise event counts for an active listener using noise alerts; in other states it is
    // dropped.
    if (controller_->current() && listener() && control.stage() == BabyMonitorStage::active
        && control.delivery() == BabyMonitorDelivery::noiseAlerts) {
        noiseAlarm_ = true;
        alarms_.raise(BabyMonitorAlarm::noise);
        update();
    }
}

void BabyMonitorRuntime::acknowledgeNoise()
{
    noiseAlarm_ = false;
    alarms_.withdraw(BabyMonitorAlarm::noise);
    update();
}

void BabyMonitorRuntime::controllerChanged()
{
    const auto &control = controller_->control();
    if (!halted_ && controller_->videoEnded() && videoNegotiation_ && videoNegotiation_->wanted())
        videoNegotiation_->request(false);
    if (!halted_ && listener()) {
        if (control.stage() == BabyMonitorStage::active) {
            // Remembered so that closing can tell a lost link from one that never became active. A
            // session that expires while waiting raises no linkLost alarm.
            wasActive_ = true;
            alarms_.receiveBattery(control.remoteBattery());
        } else if (control.stage() == BabyMonitorStage::closed && wasActive_) {
            const auto end = control.end();
            if (end == BabyMonitorEnd::expired || end == BabyMonitorEnd::routeLost
                || end == BabyMonitorEnd::unavailable)
                alarms_.raise(BabyMonitorAlarm::linkLost);
        }
    }
    update();
    // The alarm above has to outlast this stop, hence false. For active, then closed with
    // routeLost: wasActive_ is true, linkLost is raised, and stop(false) skips silence() because
    // routeLost is not among its silencing ends.
    if (control.stage() == BabyMonitorStage::closed && !halted_)
        stopInBackground(false);
}

// Nobody awaits this stop, so its failure is handed to the controller.
void BabyMonitorRuntime::stopInBackground(bool silenceAlarms)
{
    const wendl::Liveness::Watch watch = alive_.watch();
    auto stopping = stop(silenceAlarms);
    stopping.onSettled([watch, stopping, this] {
        if (watch.alive() && stopping.hasError()) {
            controller_->fail(stopping.error());
            update();
        }
    });
}

wendl::Future<void> BabyMonitorRuntime::stop(bool silenceAlarms)
{
    const auto end = controller_->control().end();
    if (silenceAlarms || end == BabyMonitorEnd::revoked || end == BabyMonitorEnd::local
        || end == BabyMonitorEnd::remote)
        alarms_.silence();
    // Set before the run starts, so no tick or sample begins new work during the cleanup, and
    // changes signalled by it do not start another background stop.
    halted_ = true;
    if (tickTimer_)
        tickTimer_->cancel();
    return stopRun_.run([this] { return runStop(alive_.watch()); });
}

QCoro::Task<> BabyMonitorRuntime::runStop(wendl::Liveness::Watch watch)
{
    // Closing the video starts first but is awaited after the controller has stopped, so neither
    // holds up the start of the other.
    std::optional<wendl::Future<void>> videoClosing;
    if (videoNegotiation_)
        videoClosing = videoNegotiation_->close();
    // An end that is already recorded, such as expired, is kept by passing no value; local is used
    // just when there is none.
    co_await wendl::toTask(controller_->stop(controller_->control().end() ? std::optional<BabyMonitorEnd>()
                                                                          : BabyMonitorEnd::local));
    if (videoClosing)
        co_await wendl::toTask(*videoClosing);
    if (handshake_)
        co_await wendl::toTask(handshake_->close());
    // Comes after controller, video and handshake, so the indicator is not released while media
    // may still run.
    if (indicator_)
        co_await wendl::toTask(indicator_->releaseAfterMediaStopped());
    if (!watch.alive())
        co_return;
    update();
    co_await wendl::toTask(finishRecording());
}

QCoro::Task<> BabyMonitorRuntime::onClose()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    // A failed stop is held back until the session and the controller are closed, then rethrown to
    // the caller.
    std::exception_ptr failure;
    try {
        co_await wendl::toTask(stop());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    if (recordingSession_) {
        co_await recordingSession_->onClose();
        if (!watch.alive())
            co_return;
        QObject::disconnect(recordingChanges_);
    }
    QObject::disconnect(controllerChanges_);
    co_await controller_->onClose();
    co_await AppLifecycle::onClose();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace wendloper

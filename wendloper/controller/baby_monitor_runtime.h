/*
 * Declares the session object and the options it is built from; apart from the controller, a
 * collaborator left null or empty switches off the steps that need it. Accessors give the page the
 * collaborators and the latest readings, and requests that can be refused answer with a bool or a
 * future of one. Each kind of asynchronous work has its own SharedTask, so a slow one does not
 * hold back the others.
 */
#pragma once

// The one monitoring session of this device in either role: owns the controller, the reserved
// indicator, the monitor's microphone input and the video negotiation; ticks them every 5 s,
// samples the battery and the indicator, raises the listener's alarms and stops everything in a
// fixed order.

#include "controller/baby_monitor_controller.h"
#include "service/core/app_lifecycle.h"
#include "service/diagnostics/battery_source.h"
#include "service/monitor/baby_monitor_alarms.h"

#include "monitor/baby_monitor_noise.h"
#include "monitor/baby_monitor_recording_handshake.h"
#include "monitor/baby_monitor_video.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// Held through shared_ptr here, which does not need the complete types.
class LeasedLocalMonitorInput;
class LocalMediaIndicator;
class MonitorRecordingSession;

// The preparation errors the page turns into its own messages; BabyMonitorVideoUnavailable is the
// fourth.
class BabyMonitorNotificationRequired : public wendl::StateError {
public:
    BabyMonitorNotificationRequired() : StateError(QStringLiteral("Monitor notifications required")) {}
    // Returns a literal, so the pointer stays valid after the error object is gone.
    const char *typeName() const noexcept override { return "BabyMonitorNotificationRequired"; }
};
class BabyMonitorMicrophoneRequired : public wendl::StateError {
public:
    BabyMonitorMicrophoneRequired() : StateError(QStringLiteral("Monitor microphone required")) {}
    const char *typeName() const noexcept override { return "BabyMonitorMicrophoneRequired"; }
};
class BabyMonitorCameraRequired : public wendl::StateError {
public:
    BabyMonitorCameraRequired() : StateError(QStringLiteral("Monitor camera required")) {}
    const char *typeName() const noexcept override { return "BabyMonitorCameraRequired"; }
};
using wendl::BabyMonitorVideoUnavailable;

// loud is what the runtime passes to its controller; level is just stored. An empty level differs
// from a measured 0.
struct BabyMonitorNoiseReading {
    bool loud = false;
    std::optional<double> level;
};

struct BabyMonitorRuntimeOptions {
    // Required: the constructor already calls it to obtain the port.
    std::shared_ptr<BabyMonitorController> controller;
    // Absent only where no indicator is reserved.
    std::shared_ptr<LocalMediaIndicator> indicator;
    // When null, battery() keeps its default value.
    std::shared_ptr<BatterySource> batterySource;
    // The monitor's microphone input.
    std::shared_ptr<LeasedLocalMonitorInput> input;
    // Awaited during preparation; an exception from it reaches the caller of prepareListening() or
    // prepareMonitoring(). When empty, that step is skipped.
    std::function<QCoro::Task<>()> prepareAccess;
    std::function<QCoro::Task<bool>(BabyMonitorAlarm alarm, BabyMonitorAlarmCheck valid)> showAlarm;
    std::function<QCoro::Task<>(std::optional<BabyMonitorAlarm> alarm)> clearAlarms;
    // When null, showVideo() answers false.
    std::shared_ptr<wendl::BabyMonitorVideo> videoNegotiation;
    // Only where recording is available; the session on the listener alone.
    std::shared_ptr<wendl::BabyMonitorRecordingHandshake> handshake;
    // When present, it is refreshed on ticks and stopped by finishRecording().
    std::shared_ptr<MonitorRecordingSession> recordingSession;
    // False rules out both sending and choosing video, whatever the peer supports.
    bool videoSupported = false;
    // Runs the 5 s tick; outlives the runtime.
    wendl::TimeSource *time = nullptr;
};

class BabyMonitorRuntime final : public AppLifecycle {
    Q_OBJECT

public:
    using Options = BabyMonitorRuntimeOptions;
    static constexpr wendl::Micros tickEvery = std::chrono::seconds(5);

    explicit BabyMonitorRuntime(Options options);
    ~BabyMonitorRuntime() override;

    // These accessors return references to members; copy the pointer to keep a collaborator beyond
    // the runtime's life.
    const std::shared_ptr<BabyMonitorController> &controller() const { return controller_; }
    const std::shared_ptr<LeasedLocalMonitorInput> &input() const { return input_; }
    const std::shared_ptr<wendl::BabyMonitorVideo> &videoNegotiation() const { return videoNegotiation_; }
    const std::shared_ptr<wendl::BabyMonitorRecordingHandshake> &handshake() const { return handshake_; }
    const std::shared_ptr<MonitorRecordingSession> &recordingSession() const { return recordingSession_; }
    bool videoSupported() const { return videoSupported_; }
    bool videoChosen() const { return videoChosen_; }
    bool noiseAlarm() const { return noiseAlarm_; }
    // Refers to the member that noiseChanged() overwrites, so copy it to compare an earlier
    // reading with a later one.
    const BabyMonitorNoiseReading &noiseReading() const { return noiseReading_; }
    std::exception_ptr alarmError() const { return alarms_.error(); }
    const BatteryReading &battery() const { return battery_; }
    // True from the moment stop() is called, while its cleanup may still be running.
    bool halted() const { return halted_; }
    bool alarmsEnabled() const { return alarms_.enabled(); }
    bool alarmRaised(BabyMonitorAlarm alarm) const { return alarms_.raised(alarm); }

    void onInit() override;
    // The future holds false when the role differs or the session is no longer current, and an
    // error when access or chosen video is unavailable.
    wendl::Future<bool> prepareListening();
    wendl::Future<bool> prepareMonitoring();
    bool canSendVideo() const;
    bool canChooseVideo() const;
    // Returns whether the choice was taken; a refused call leaves videoChosen() as it was.
    bool chooseVideo(bool value);
    bool showVideo(bool value);
    void foregroundChanged(bool foreground);
    // Clears the flag and withdraws the alarm together, so the two do not drift apart.
    void acknowledgeNoise();
    void noiseChanged(const BabyMonitorNoiseReading &reading);
    void receivedNoise();
    void tick();
    void sample();
    // The handshake changed; finishes the recording the monitor ended.
    void recordingChanged();
    // Stops and finalises the listener's recording; a failure stays with the session.
    wendl::Future<void> finishRecording();
    // Halts at once; the future settles when the cleanup is done. Passing false keeps raised
    // alarms unless the recorded end is revoked, local or remote.
    wendl::Future<void> stop(bool silenceAlarms = true);
    // Closes the remaining parts even if stopping failed, then rethrows that failure.
    QCoro::Task<> onClose() override;

private:
    bool listener() const { return controller_->role() == wendl::BabyMonitorRole::listener; }
    void controllerChanged();
    wendl::Future<bool> prepareLocally(wendl::BabyMonitorRole role);
    // The watch is taken by value, so it lives in the coroutine frame and can still be asked after
    // the runtime is destroyed.
    QCoro::Task<bool> prepare(wendl::Liveness::Watch watch);
    QCoro::Task<> sampleBattery(wendl::Liveness::Watch watch);
    QCoro::Task<> sampleIndicator(wendl::Liveness::Watch watch);
    QCoro::Task<> runStop(wendl::Liveness::Watch watch);
    QCoro::Task<> runFinish(wendl::Liveness::Watch watch);
    void stopInBackground(bool silenceAlarms);

    // Has to precede alarms_, whose initialiser reads the controller's port.
    std::shared_ptr<BabyMonitorController> controller_;
    std::shared_ptr<LocalMediaIndicator> indicator_;
    std::shared_ptr<BatterySource> batterySource_;
    std::shared_ptr<LeasedLocalMonitorInput> input_;
    std::function<QCoro::Task<>()> prepareAccess_;
    std::shared_ptr<wendl::BabyMonitorVideo> videoNegotiation_;
    std::shared_ptr<wendl::BabyMonitorRecordingHandshake> handshake_;
    std::shared_ptr<MonitorRecordingSession> recordingSession_;
    bool videoSupported_;
    wendl::TimeSource *time_;
    // Its changed callback captures this, so the runtime must stay at one address.
    BabyMonitorAlarms alarms_;

    bool videoChosen_ = false;
    BatteryReading battery_;
    bool noiseAlarm_ = false;
    BabyMonitorNoiseReading noiseReading_;
    std::unique_ptr<wendl::Timer> tickTimer_;
    wendl::SharedTask<void> batterySample_;
    wendl::SharedTask<void> indicatorSample_;
    wendl::SharedTask<bool> prepareRun_;
    // Shared by the stops from the page, the indicator check, a closed stage and onClose().
    wendl::SharedTask<void> stopRun_;
    wendl::SharedTask<void> recordingRefresh_;
    wendl::SharedTask<void> finishRun_;
    QMetaObject::Connection recordingChanges_;
    bool halted_ = false;
    // Set once the listener has seen the active stage; a closed stage raises linkLost only after
    // that.
    bool wasActive_ = false;
    QMetaObject::Connection controllerChanges_;
    // Declared last and therefore destroyed first, so watches report the end before the other
    // members go away.
    wendl::Liveness alive_;
};

} // namespace wendloper

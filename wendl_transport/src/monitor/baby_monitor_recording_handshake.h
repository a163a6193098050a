#pragma once

#include "monitor/baby_monitor_control.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// One recording as both sides name it: its id and whether it carries pictures.
struct BabyMonitorRecordingPair {
    QString token;
    bool video = false;

    bool operator==(const BabyMonitorRecordingPair &other) const = default;
};

// The named arguments of BabyMonitorRecordingHandshake.
struct BabyMonitorRecordingHandshakeOptions {
    std::function<void()> changed = {};
    BabyMonitorControl *control = nullptr;
    // Monitor only: lower and raise the recording mark of a token.
    std::function<Future<void>(const QString &token)> hideRecording = {};
    std::function<Future<void>(const QString &token, bool video, std::function<bool()> stillWanted)>
        showRecording = {};
    // The protocol clock.
    std::function<Micros()> clock = {};
};

// The consent to record a live session. The listener asks and withdraws, resending until the
// monitor answers; the monitor raises its recording mark before it acknowledges and lowers it
// before it confirms an end.
class BabyMonitorRecordingHandshake {
public:
    using Options = BabyMonitorRecordingHandshakeOptions;
    using Pair = BabyMonitorRecordingPair;

    static constexpr Micros resendAfter = std::chrono::seconds(5);
    static constexpr Micros answerWithin = std::chrono::seconds(20);

    // ArgumentError "Recording indicator belongs to the monitor" unless the monitor is given both
    // mark callbacks and the listener neither.
    explicit BabyMonitorRecordingHandshake(Options options);
    ~BabyMonitorRecordingHandshake();

    BabyMonitorRecordingHandshake(const BabyMonitorRecordingHandshake &) = delete;
    BabyMonitorRecordingHandshake &operator=(const BabyMonitorRecordingHandshake &) = delete;

    bool live() const;
    bool closed() const { return closed_; }
    const std::optional<Pair> &pending() const { return pending_; }
    const std::optional<Pair> &stopping() const { return stopping_; }
    const std::optional<Pair> &wanted() const { return wanted_; }
    const std::optional<Pair> &shown() const { return shown_; }
    const std::optional<Pair> &indicated() const { return indicated_; }
    bool remoteStopped() const { return remoteStopped_; }

    // Listener: whether the monitor consented to record `token`.
    Future<bool> request(const QString &token, std::function<bool()> stillWanted, bool video);
    // Listener: ends the request or recording of `token` and announces the end.
    void release(const QString &token);
    void tick();
    Future<void> close();

private:
    bool monitor() const { return control_->role() == BabyMonitorRole::monitor; }
    void receive(const BabyMonitorSignal &signal);
    void onControlChange();
    void answer(bool value);
    void sendRequest();
    void sendStop();
    void ack(const Pair &pair, bool state);
    void reconcile();
    QCoro::Task<> runReconcile(Liveness::Watch watch, Completer<void> done);
    QCoro::Task<> reconcileSteps(Liveness::Watch watch);
    void changed();

    std::function<void()> changed_;
    BabyMonitorControl *control_;
    std::function<Future<void>(const QString &)> hideRecording_;
    std::function<Future<void>(const QString &, bool, std::function<bool()>)> showRecording_;
    std::function<Micros()> clock_;
    // Cleared to end both subscriptions to the control.
    std::shared_ptr<bool> subscribed_;
    std::optional<Pair> pending_;
    std::optional<Pair> stopping_;
    std::optional<Pair> wanted_;
    std::optional<Pair> shown_;
    std::optional<Pair> indicated_;
    std::optional<Completer<bool>> completer_;
    std::function<bool()> stillWanted_;
    Micros requestStartedAt_{};
    Micros stopStartedAt_{};
    Micros lastRequestSentAt_{};
    Micros lastStopSentAt_{};
    std::optional<Future<void>> syncing_;
    std::optional<Future<void>> closing_;
    bool dirty_ = false;
    bool closed_ = false;
    bool remoteStopped_ = false;
    Liveness alive_;
};

} // namespace wendl

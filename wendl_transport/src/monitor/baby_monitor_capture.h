#pragma once

#include "monitor/baby_monitor_control.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

enum class BabyMonitorCaptureState { idle, starting, active, stopping, closed };

// What a capture drives: on the monitor the leased input, on the listener the recorder. The
// check handed to the two start steps says whether the capture still wants them.
class BabyMonitorCaptureBackend {
public:
    using Check = std::function<bool()>;

    virtual ~BabyMonitorCaptureBackend() = default;
    // Whether a capture can start now.
    virtual bool available() const = 0;
    // Raises the capture indication; fails when it cannot.
    virtual Future<void> showIndicator(BabyMonitorDelivery delivery, Check current) = 0;
    virtual Future<void> startCapture(BabyMonitorDelivery delivery, Check current) = 0;
    virtual Future<void> stopCapture() = 0;
    virtual Future<void> hideIndicator() = 0;
};

// The named arguments of BabyMonitorCapture.
struct BabyMonitorCaptureOptions {
    std::shared_ptr<BabyMonitorCaptureBackend> backend;
    // Whether the owner still wants this capture.
    std::function<bool()> current;
    // Asked while starting.
    std::function<bool()> confirm;
    // Whether live audio can be delivered now.
    std::function<bool()> liveAudio;
    std::function<void()> changed = {};
};

// One capture's lifecycle: the indication, then the capture; on stop the capture ends before the
// indication is lowered. Every step of a start is dropped once a later start or stop overtook
// it, and a stop waits for the running start before it undoes anything. Used once.
class BabyMonitorCapture {
public:
    using Options = BabyMonitorCaptureOptions;
    using State = BabyMonitorCaptureState;

    explicit BabyMonitorCapture(Options options);
    ~BabyMonitorCapture();

    BabyMonitorCapture(const BabyMonitorCapture &) = delete;
    BabyMonitorCapture &operator=(const BabyMonitorCapture &) = delete;

    State state() const { return state_; }
    std::optional<BabyMonitorDelivery> delivery() const { return delivery_; }
    std::exception_ptr lastError() const { return lastError_; }
    bool indicatorHeld() const { return indicatorHeld_; }
    bool captureHeld() const { return captureHeld_; }
    std::uint64_t generation() const { return generation_; }

    bool canStart() const;
    // Whether the capture became active; a start that does not stops the capture before it
    // answers.
    Future<bool> start();
    // Done once everything is undone; calls during a stop share it. A failed release leaves the
    // capture stopping, and the next stop runs it again.
    Future<void> stop();
    // Stops the capture once its conditions no longer hold.
    Future<void> refresh();

private:
    bool stillCurrent(std::uint64_t generation) const;
    BabyMonitorCaptureBackend::Check checkFor(std::uint64_t generation) const;
    void changed();
    QCoro::Task<bool> runSteps(Liveness::Watch watch, std::uint64_t generation);
    QCoro::Task<> runStart(Liveness::Watch watch, std::uint64_t generation, Completer<bool> steps,
                           Completer<bool> result);
    QCoro::Task<> runStop(Liveness::Watch watch, Completer<void> done);

    std::shared_ptr<BabyMonitorCaptureBackend> backend_;
    std::function<bool()> current_;
    std::function<bool()> confirm_;
    std::function<bool()> liveAudio_;
    std::function<void()> changed_;
    State state_ = State::idle;
    std::optional<BabyMonitorDelivery> delivery_;
    std::exception_ptr lastError_;
    std::uint64_t generation_ = 0;
    bool stopRequested_ = false;
    bool indicatorHeld_ = false;
    bool captureHeld_ = false;
    // The start as callers see it, and its steps alone (what a stop waits for).
    std::optional<Future<bool>> startFuture_;
    std::optional<Future<bool>> startSteps_;
    std::optional<Future<void>> stopFuture_;
    Liveness alive_;
};

} // namespace wendl

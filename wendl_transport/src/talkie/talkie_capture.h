#pragma once

// One press of the talk button: the recording's state machine. It starts the microphone, holds
// the recording for at most the talk time, may be locked hands-free, ends with a short release
// tail or is cancelled, and hands the finished clip on. Microphones, files and scopes are its
// owner's business, reached only through the callbacks it is given.

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

enum class TalkieCaptureState { idle, starting, recording, finishing, failed, closed };

class TalkieCapture {
public:
    static constexpr Micros talkTime{10'000'000};
    static constexpr Micros maxReleaseTail{500'000};

    struct Callbacks {
        // Starts the microphone; true when recording began.
        std::function<QCoro::Task<bool>()> startInput;
        // Stops the microphone and gives its clip, or none.
        std::function<QCoro::Task<TalkieClip>()> finishInput;
        // Stops the microphone and discards what it recorded.
        std::function<QCoro::Task<>()> cancelInput;
        // Stops any clip that is playing.
        std::function<QCoro::Task<>()> stopPlayback;
        // Hands the clip on for sending; true when it was taken. `stillWanted` answers true while
        // this recording has not been cancelled or closed.
        std::function<QCoro::Task<bool>(TalkieClip clip, std::function<bool()> stillWanted)> deliver;
        std::function<Micros()> now;
        // After every observable change; its errors are swallowed.
        std::function<void()> onChange;
        // Whether a recording may begin now (false while another speaker holds the floor); none:
        // always.
        std::function<bool()> mayBegin;
        std::function<std::unique_ptr<Timer>(Micros delay, std::function<void()> callback)> newTimer;

        // Takes `now` and `newTimer` from `time` (its monotonic clock and one-shot timers).
        void useClock(TimeSource &time);
    };

    explicit TalkieCapture(Callbacks callbacks);
    ~TalkieCapture();
    TalkieCapture(const TalkieCapture &) = delete;
    TalkieCapture &operator=(const TalkieCapture &) = delete;

    // The gate: recording is allowed only while `active` and `current` and `allowed` all hold.
    // Closing the gate cancels what is under way. A closed capture ignores it.
    void context(bool active, bool allowed, bool current);
    bool canStart() const;
    // Recording time so far, between 0 and the talk time; 0 outside a recording.
    Micros elapsed() const;

    // True when recording began; false (and nothing changes) when canStart() is false. Never
    // fails: errors end the capture `failed` with the error in lastError().
    Future<bool> start(bool locked = false);
    // While recording: the recording goes on after the button is released.
    void lock();
    // The button was let go: ignored when locked, a cancel while starting, else a finish with tail.
    Future<void> release();
    // Ends the recording (after the release tail, when asked) and delivers the clip.
    Future<void> finish(bool releaseTail = false);
    // Abandons whatever is under way; the microphone is stopped once it has started.
    Future<void> cancel();
    // Final. Raises the last error when the microphone could not be stopped.
    Future<void> close();

    TalkieCaptureState state() const { return state_; }
    bool locked() const { return locked_; }
    bool isClosed() const { return closed_; }
    int sentCount() const { return sentCount_; }
    std::exception_ptr lastError() const { return lastError_; }
    void clearLastError() { lastError_ = nullptr; }

private:
    QCoro::Task<bool> runStart(Liveness::Watch watch, std::uint64_t generation);
    QCoro::Task<bool> startStep(Liveness::Watch watch, std::uint64_t generation);
    QCoro::Task<> runFinish(Liveness::Watch watch, std::uint64_t generation, bool releaseTail);
    QCoro::Task<> runCancel(Liveness::Watch watch);
    QCoro::Task<> runClose(Liveness::Watch watch);
    // Stops the microphone when it was asked to start and is not yet stopped.
    QCoro::Task<> cancelInput(Liveness::Watch watch);
    // Records a step's error, stops the microphone (whose error then replaces it) and fails.
    QCoro::Task<> fail(Liveness::Watch watch, std::exception_ptr error);

    bool stillCurrent(std::uint64_t generation) const;
    bool mayBegin() const;
    void endTail();
    void cleanUp();
    void notify() const;
    // Calls notify() once `operation` has settled.
    template<typename T>
    void notifyWhenSettled(const Future<T> &operation);

    Callbacks callbacks_;
    TalkieCaptureState state_ = TalkieCaptureState::idle;
    bool allowed_ = false;
    bool closed_ = false;
    bool inputActive_ = false;
    bool locked_ = false;
    std::uint64_t generation_ = 0;
    std::optional<Micros> startedAt_;
    std::unique_ptr<Timer> talkTimer_;
    std::unique_ptr<Timer> tailTimer_;
    std::optional<Completer<void>> tail_;
    std::optional<Future<bool>> pendingStart_;
    std::optional<Future<void>> pendingFinish_;
    std::optional<Future<void>> pendingCancel_;
    std::optional<Future<void>> closing_;
    std::exception_ptr lastError_;
    int sentCount_ = 0;
    Liveness alive_;
};

} // namespace wendl

/*
 * Runs one microphone recording at a time from start through recording and finishing back to idle,
 * with cancel and close able to cut in at any stage. Start, finish, cancel and close are
 * coroutines shared as futures, and the pending ones block a new start. After an await they test a
 * liveness watch before touching the object, which may be gone by then. A generation number tells
 * them whether the recording they belong to has been abandoned. The microphone is tracked by
 * `inputActive_`, and a cancel stops it only after a pending start and finish have settled.
 */
#include "talkie/talkie_capture.h"

#include "core/errors.h"

#include <algorithm>

namespace wendl {

namespace {

// False both for an operation that was never begun and for one that has settled.
template<typename T>
bool pending(const std::optional<Future<T>> &operation)
{
    return operation && !operation->isReady();
}

// Awaits `operation` for its end only; its outcome belongs to its own callers.
template<typename T>
QCoro::Task<> settled(Future<T> operation)
{
    try {
        co_await operation;
    } catch (...) {
    }
}

} // namespace

// The callbacks keep a reference to `time`, so it must outlive them.
void TalkieCapture::Callbacks::useClock(TimeSource &time)
{
    now = [&time] { return time.elapsed(); };
    newTimer = [&time](Micros delay, std::function<void()> callback) {
        return time.singleShot(delay, std::move(callback));
    };
}

TalkieCapture::TalkieCapture(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

TalkieCapture::~TalkieCapture() = default;

void TalkieCapture::notify() const
{
    if (!callbacks_.onChange) {
        return;
    }
    try {
        callbacks_.onChange();
    } catch (...) {
        // An observer's fault must not break the recording.
    }
}

template<typename T>
void TalkieCapture::notifyWhenSettled(const Future<T> &operation)
{
    // The operation can settle after this object is gone, hence the watch. Observers are told
    // because canStart() depends on what is still pending, even when the state itself does not
    // change.
    operation.onSettled([this, watch = alive_.watch()] {
        if (watch.alive()) {
            notify();
        }
    });
}

// No callback means yes; a callback that throws means no.
bool TalkieCapture::mayBegin() const
{
    if (!callbacks_.mayBegin) {
        return true;
    }
    try {
        return callbacks_.mayBegin();
    } catch (...) {
        return false;
    }
}

// False once the capture is closed, the permission is withdrawn, or a cancel or newer start has
// raised the generation.
bool TalkieCapture::stillCurrent(std::uint64_t generation) const
{
    return !closed_ && allowed_ && generation_ == generation;
}

void TalkieCapture::context(bool active, bool allowed, bool current)
{
    if (closed_) {
        return;
    }
    const bool next = active && current && allowed;
    if (next == allowed_) {
        return;
    }
    // Set before the cancel, so that steps already under way find themselves no longer current. A
    // repeated context with the same result has returned above and cancels nothing.
    allowed_ = next;
    if (!next) {
        cancel();
    }
    notify();
}

// The state alone is not enough: a failed attempt to stop the microphone leaves `inputActive_`
// set, which blocks a start until a later cancel succeeds.
bool TalkieCapture::canStart() const
{
    const bool resting = state_ == TalkieCaptureState::idle || state_ == TalkieCaptureState::failed;
    return resting && allowed_ && !closed_ && !inputActive_ && !pending(pendingStart_) && !pending(pendingFinish_) &&
           !pending(pendingCancel_) && mayBegin();
}

Micros TalkieCapture::elapsed() const
{
    if (!startedAt_) {
        return Micros(0);
    }
    // The upper bound also keeps the remaining talk time in runFinish() from going negative.
    return std::clamp(callbacks_.now() - *startedAt_, Micros(0), talkTime);
}

Future<bool> TalkieCapture::start(bool locked)
{
    // A refused start answers false at once and leaves the state, the last error and the
    // generation as they were.
    if (!canStart()) {
        return Future<bool>::ready(false);
    }
    lastError_ = nullptr;
    locked_ = locked;
    startedAt_.reset();
    state_ = TalkieCaptureState::starting;
    const std::uint64_t generation = ++generation_;
    Future<bool> starting = share(runStart(alive_.watch(), generation));
    pendingStart_ = starting;
    notifyWhenSettled(starting);
    notify();
    return starting;
}

QCoro::Task<bool> TalkieCapture::runStart(Liveness::Watch watch, std::uint64_t generation)
{
    // A microtask, so that the caller sees `starting` and the pending start before any work.
    co_await afterCurrentStep();
    if (!watch.alive()) {
        co_return false;
    }
    co_return co_await startStep(watch, generation);
}

QCoro::Task<bool> TalkieCapture::startStep(Liveness::Watch watch, std::uint64_t generation)
{
    std::exception_ptr error;
    try {
        co_await callbacks_.stopPlayback();
        if (!watch.alive() || !stillCurrent(generation)) {
            co_return false;
        }
        // Asked again, because the answer may have changed while playback was being stopped.
        if (!mayBegin()) {
            state_ = TalkieCaptureState::idle;
            co_return false;
        }
        // Set before the await, so that a cancel or a failure while the microphone is opening
        // knows there is something to stop.
        inputActive_ = true;
        const bool started = co_await callbacks_.startInput();
        // Abandoned: the cancel that changed the generation stops the microphone.
        if (!watch.alive() || !stillCurrent(generation)) {
            co_return false;
        }
        if (started) {
            startedAt_ = callbacks_.now();
            state_ = TalkieCaptureState::recording;
            // Reaching the talk limit ends the recording without a release tail, and also when it
            // is locked.
            talkTimer_ = callbacks_.newTimer(talkTime, [this] { finish(false); });
            notify();
            co_return true;
        }
        co_await cancelInput(watch);
        if (!watch.alive()) {
            co_return false;
        }
        state_ = TalkieCaptureState::idle;
        co_return false;
    } catch (...) {
        // Kept for later, since C++ does not allow co_await inside a catch handler.
        error = std::current_exception();
    }
    if (watch.alive()) {
        co_await fail(watch, error);
        if (watch.alive()) {
            notify();
        }
    }
    co_return false;
}

// From here on release() does nothing; finish(), cancel() or the talk timer ends the recording.
void TalkieCapture::lock()
{
    if (state_ != TalkieCaptureState::recording) {
        return;
    }
    locked_ = true;
    notify();
}

Future<void> TalkieCapture::release()
{
    if (locked_) {
        return Future<void>::ready();
    }
    // Nothing is being recorded yet, so letting go during the start abandons it instead of
    // finishing it.
    if (state_ == TalkieCaptureState::starting) {
        return cancel();
    }
    return finish(true);
}

Future<void> TalkieCapture::finish(bool releaseTail)
{
    // A second finish, for example a release just after the talk timer fired, joins the first one
    // and its `releaseTail` is ignored.
    if (pending(pendingFinish_)) {
        return *pendingFinish_;
    }
    if (state_ != TalkieCaptureState::recording) {
        return Future<void>::ready();
    }
    talkTimer_.reset();
    state_ = TalkieCaptureState::finishing;
    // Finishing keeps the generation: only a cancel or a new start abandons the recording.
    const std::uint64_t generation = generation_;
    // The lambda takes parameters instead of captures: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda at the first suspension.
    Future<void> finishing = share([](TalkieCapture *self, Liveness::Watch watch, std::uint64_t generation,
                                      bool releaseTail) -> QCoro::Task<> {
        co_await afterCurrentStep();
        if (watch.alive()) {
            co_await self->runFinish(watch, generation, releaseTail);
        }
    }(this, alive_.watch(), generation, releaseTail));
    pendingFinish_ = finishing;
    notifyWhenSettled(finishing);
    notify();
    return finishing;
}

QCoro::Task<> TalkieCapture::runFinish(Liveness::Watch watch, std::uint64_t generation, bool releaseTail)
{
    std::exception_ptr error;
    try {
        // A cancel that came before the tail began must not wait for one.
        if (releaseTail && stillCurrent(generation)) {
            // Keeps recording briefly after the release, but never past the talk limit: with 300
            // ms of talk time left and a longer maximum tail, the tail is 300 ms.
            const Micros tail = std::min(talkTime - elapsed(), maxReleaseTail);
            if (tail > Micros(0)) {
                Completer<void> waiting;
                // Kept in a member so that either the timer or a cancel can end the wait through
                // endTail().
                tail_ = waiting;
                tailTimer_ = callbacks_.newTimer(tail, [this] { endTail(); });
                co_await waiting.future();
                if (!watch.alive()) {
                    co_return;
                }
            }
        }
        if (!stillCurrent(generation)) {
            // The cancel or close that changed the gate owns the microphone and the state.
            cleanUp();
            co_return;
        }
        TalkieClip clip = co_await callbacks_.finishInput();
        if (!watch.alive()) {
            co_return;
        }
        // Cleared even if the recording was abandoned meanwhile, so that a cancel waiting for this
        // finish does not stop the microphone a second time.
        inputActive_ = false;
        if (stillCurrent(generation)) {
            if (!clip) {
                raise<FormatError>("Empty talkie clip");
            }
            // Lets the delivery ask at any moment whether the clip is still wanted; the watch is
            // tested first because `this` may be gone.
            auto stillWanted = [this, watch, generation] { return watch.alive() && stillCurrent(generation); };
            const bool taken = co_await callbacks_.deliver(std::move(clip), stillWanted);
            if (!watch.alive()) {
                co_return;
            }
            // A clip that was taken counts as sent even if a cancel arrived during the delivery;
            // in that case the state is left to the cancel.
            if (taken) {
                ++sentCount_;
            }
            if (stillCurrent(generation)) {
                state_ = TalkieCaptureState::idle;
            }
        }
        cleanUp();
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    co_await fail(watch, error);
    if (watch.alive()) {
        cleanUp();
    }
}

Future<void> TalkieCapture::cancel()
{
    // Raised before endTail() wakes the finish, which must find itself outdated and not go on to
    // deliver. This happens for a repeated cancel too, which then joins the pending one.
    ++generation_;
    talkTimer_.reset();
    tailTimer_.reset();
    endTail();
    if (pending(pendingCancel_)) {
        return *pendingCancel_;
    }
    Future<void> cancelling = share(runCancel(alive_.watch()));
    // A cancel that had nothing to wait for has already settled and need not be remembered.
    if (!cancelling.isReady()) {
        pendingCancel_ = cancelling;
    }
    notifyWhenSettled(cancelling);
    return cancelling;
}

QCoro::Task<> TalkieCapture::runCancel(Liveness::Watch watch)
{
    try {
        // The microphone belongs to the start and the finish until they settle; stopping it only
        // afterwards stops it once.
        if (pending(pendingStart_)) {
            co_await settled(*pendingStart_);
        }
        if (!watch.alive()) {
            co_return;
        }
        if (pending(pendingFinish_)) {
            co_await settled(*pendingFinish_);
        }
        if (!watch.alive()) {
            co_return;
        }
        co_await cancelInput(watch);
        if (!watch.alive()) {
            co_return;
        }
        // After a close the state is left to runClose().
        if (!closed_) {
            state_ = TalkieCaptureState::idle;
        }
    } catch (...) {
        if (!watch.alive()) {
            co_return;
        }
        // `inputActive_` is still set if stopping the microphone threw; runClose() reads it
        // together with this error.
        lastError_ = std::current_exception();
        if (!closed_) {
            state_ = TalkieCaptureState::failed;
        }
    }
    locked_ = false;
    startedAt_.reset();
}

QCoro::Task<> TalkieCapture::cancelInput(Liveness::Watch watch)
{
    if (!inputActive_) {
        co_return;
    }
    // If this throws, the flag below stays set and a later cancel tries again.
    co_await callbacks_.cancelInput();
    if (watch.alive()) {
        inputActive_ = false;
    }
}

// Records the error, stops the microphone if it is active and enters the failed state unless the
// capture is closed. An error from stopping the microphone takes the place of the first one.
QCoro::Task<> TalkieCapture::fail(Liveness::Watch watch, std::exception_ptr error)
{
    lastError_ = error;
    try {
        co_await cancelInput(watch);
    } catch (...) {
        if (watch.alive()) {
            lastError_ = std::current_exception();
        }
    }
    if (watch.alive() && !closed_) {
        state_ = TalkieCaptureState::failed;
    }
}

void TalkieCapture::endTail()
{
    if (tail_) {
        // Taken out of the member before completing, so that a finish resumed by the completion
        // finds no tail left.
        Completer<void> waiting = std::move(*tail_);
        tail_.reset();
        if (!waiting.isCompleted()) {
            waiting.complete();
        }
    }
}

void TalkieCapture::cleanUp()
{
    tailTimer_.reset();
    tail_.reset();
    locked_ = false;
    startedAt_.reset();
}

Future<void> TalkieCapture::close()
{
    // Every later call gets the future of the first, including its failure.
    if (closing_) {
        return *closing_;
    }
    // Both flags are set before the cancel begins, so that a start or finish under way stops being
    // current and the cancel does not set the state to idle.
    closed_ = true;
    allowed_ = false;
    closing_ = share(runClose(alive_.watch()));
    return *closing_;
}

QCoro::Task<> TalkieCapture::runClose(Liveness::Watch watch)
{
    Future<void> cancelling = cancel();
    co_await cancelling;
    if (!watch.alive()) {
        co_return;
    }
    state_ = TalkieCaptureState::closed;
    talkTimer_.reset();
    notify();
    // The closer learns that the microphone was not given back.
    if (inputActive_ && lastError_) {
        std::rethrow_exception(lastError_);
    }
}

} // namespace wendl

/*
 * Runs one voice clip through quoting, recording, review and sending, with at most one job at a
 * time in work_. Each job goes through _work(), which hands runWork() the generation current at
 * that moment; after each wait the job checks that generation again and gives up by throwing
 * CaptureWithdrawn. cancel() raises the generation, retires the actions and the clip, then waits
 * for the abandoned job before it settles state_ and dirty_. prepare() must have stored a maximum
 * duration before record() does anything, and finish() must have produced a clip before send()
 * does. Job failures end up in error_, not in the returned futures.
 */
#include "controller/bitchat_voice_capture_controller.h"

#include "service/bitchat/bitchat_history_errors.h"

#include "bitchat/bitchat_media_budget.h"
#include "core/failure_of.h"
#include "media/media_exceptions.h"

#include <QPointer>

#include <algorithm>

namespace wendloper {

namespace {

using State = BitchatVoiceCaptureState;

// A job's generation ended, the controller is no longer active, or a gesture action lapsed.
class CaptureWithdrawn : public std::exception {
public:
    const char *what() const noexcept override { return "Capture withdrawn"; }
};

// Needs a non-null error, since rethrowing an empty exception_ptr is undefined. Rethrowing is how
// the stored type is told apart; runWork() uses the answer to keep a withdrawal out of error_.
bool withdrawn(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CaptureWithdrawn &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool preparationRetired(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BitchatVoicePreparationRetired &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the function by value so the coroutine frame owns its copy across the wait. An empty
// function counts as work already done.
QCoro::Task<> awaitVoid(std::function<wendl::Future<void>()> start)
{
    if (start) {
        const wendl::Future<void> running = start();
        co_await running;
    }
}

} // namespace

// The microphone is moved out of inputs_ into input_, so inputs_.input is empty from here on and
// every later step must use input_. The time source is held by reference and has to outlive the
// controller.
BitchatVoiceCaptureController::BitchatVoiceCaptureController(Inputs inputs, wendl::TimeSource &time)
    : inputs_(std::move(inputs)), input_(std::move(inputs_.input)), time_(time), startedAt_(time.elapsed())
{
    if (inputs_.requestedBitRate <= 0) {
        wendl::raise<wendl::ArgumentError>("requestedBitRate must be positive");
    }
    gate_ = std::make_shared<wendl::SocialProfileAction>(inputs_.gate);
}

BitchatVoiceCaptureController::~BitchatVoiceCaptureController()
{
    // The effect's callback holds a bare this, so it must be disposed before the members go. After
    // a close it has been disposed once already, because runClose() leaves effect_ set.
    if (effect_) {
        effect_->dispose();
    }
}

wendl::Micros BitchatVoiceCaptureController::estimate(qint64 budgetBytes, int bitRate)
{
    if (bitRate <= 0) {
        wendl::raise<wendl::ArgumentError>("Positive bitrate required");
    }
    // Multiplying before dividing keeps the precision: 600,000 bytes at 96,000 bit/s give
    // 50,000,000 µs, or 50 s. 1,440,000 bytes give exactly 120 s, and anything larger is cut to
    // kLongestClip. A negative budget counts as 0.
    const qint64 micros = std::max<qint64>(budgetBytes, 0) * 8'000'000 / bitRate;
    return std::min(wendl::Micros(micros), kLongestClip);
}

void BitchatVoiceCaptureController::onInit()
{
    effect_ = std::make_unique<ReactiveEffect>([this] { _sync(); });
    if (inputs_.follow) {
        inputs_.follow(*effect_);
    }
    // Works out the first active_ value directly instead of waiting for something the effect
    // follows to change.
    _sync();
}

void BitchatVoiceCaptureController::context(bool visible, bool route)
{
    visible_ = visible;
    route_ = route;
    _sync();
}

void BitchatVoiceCaptureController::_sync()
{
    // Cancelling and update() can lead back here through listeners; a nested call returns at once,
    // so one change of active_ starts one cancel.
    if (closed_ || syncing_) {
        return;
    }
    syncing_ = true;
    // The gate is asked only while the page is both visible and on its route, because && stops at
    // the first false.
    const bool next = visible_ && route_ && gate_->current();
    if (next != active_) {
        active_ = next;
        // Only the step from active to inactive cancels. Becoming active starts nothing by itself;
        // prepare() has to be called.
        if (!next) {
            const wendl::Future<void> cancelling = cancel();
            // The cancel may settle after the controller is gone, so the callback goes through a
            // QPointer rather than this.
            const QPointer<BitchatVoiceCaptureController> self(this);
            cancelling.whenSettled([self](const wendl::Future<void> &settled) {
                if (self && settled.hasError()) {
                    if (!self->error_) {
                        self->error_ = settled.error();
                    }
                    self->update();
                }
            });
        }
    }
    syncing_ = false;
    update();
}

bool BitchatVoiceCaptureController::active()
{
    // Asks the gate again instead of relying on active_, which is only as fresh as the last
    // _sync().
    return !closed_ && active_ && gate_->current();
}

bool BitchatVoiceCaptureController::_current(std::uint64_t generation)
{
    return generation == generation_ && active();
}

bool BitchatVoiceCaptureController::_captureCurrent(std::uint64_t generation)
{
    // Stricter than _current(): the gesture that began the recording must still hold too.
    // recordAction_ outlives the record() job for this reason, as finish() and send() also depend
    // on it.
    return _current(generation) && recordAction_ && recordAction_->current();
}

void BitchatVoiceCaptureController::_check(const wendl::Liveness::Watch &watch, std::uint64_t generation)
{
    // The watch comes first: once it reports the controller gone, _current() would read destroyed
    // members.
    if (!watch.alive() || !_current(generation)) {
        throw CaptureWithdrawn();
    }
}

std::function<bool()> BitchatVoiceCaptureController::captureCheck(std::uint64_t generation)
{
    // The returned check may be kept by the input beyond this controller's life; it then answers
    // false instead of touching freed memory.
    const QPointer<BitchatVoiceCaptureController> self(this);
    return [self, generation] { return self && self->_captureCurrent(generation); };
}

bool BitchatVoiceCaptureController::canRecord()
{
    // After a failure recording may be tried again, provided an earlier quote left a maximum and
    // the input was cancelled without error. record() tests most of this itself, but inactivity
    // only shows inside its job, as a withdrawal.
    return !busy() && active() && input_ && !dirty_ && !prepared_ && maximum_ &&
           (state_ == State::ready || state_ == State::failed);
}

bool BitchatVoiceCaptureController::canSend()
{
    return !busy() && active() && prepared_ && prepared_->current() && state_ == State::review;
}

wendl::Micros BitchatVoiceCaptureController::elapsed() const
{
    if (!recordingStart_ || !maximum_) {
        return wendl::Micros(0);
    }
    // A late reading is held at the limit: with a maximum of 50 s, a clock 50.2 s past the start
    // still gives 50 s. Without a recording start the result is 0.
    return std::clamp(clock() - *recordingStart_, wendl::Micros(0), *maximum_);
}

wendl::Future<void> BitchatVoiceCaptureController::_work(State state, Body body, bool keepPreviewOnError)
{
    // A refused job returns a completed future, so callers can't tell refusal from success by the
    // future alone and have to look at state() or error().
    if (closed_ || work_ || cancelling_) {
        return wendl::Future<void>::ready();
    }
    wendl::Completer<void> done;
    work_ = done.future();
    state_ = state;
    update();
    runWork(alive_.watch(), generation_, std::move(body), keepPreviewOnError, done);
    // runWork() runs at once up to its first real wait and may already have emptied work_ here, so
    // the future is taken from done and not from work_.
    return done.future();
}

QCoro::Task<> BitchatVoiceCaptureController::runWork(wendl::Liveness::Watch watch, std::uint64_t generation,
                                                     Body body, bool keepPreviewOnError, wendl::Completer<void> done)
{
    // The body parameter lives in this coroutine's frame, which keeps the lambda's captures valid
    // while the body is suspended. A body must never await cancel(): runCancel() waits for this
    // very job, and neither would end.
    std::exception_ptr failure;
    try {
        co_await body(watch, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the controller gone only locals may be touched; done is still completed so that waiters
    // are released.
    if (!watch.alive()) {
        done.complete();
        co_return;
    }
    if (failure) {
        // A preparation retired under an abandoned job is part of the withdrawal.
        const bool quiet = withdrawn(failure) || (preparationRetired(failure) && !_current(generation));
        // The first error stays until prepare() or record() clears it, so a follow-up failure
        // can't hide the cause.
        if (!quiet && !closed_ && !error_) {
            error_ = failure;
        }
        // Only send() asks to keep the preview, so a failed handover returns to review with the
        // clip intact as long as the clip is still current.
        const bool keep = keepPreviewOnError && prepared_ && prepared_->current();
        if (!keep) {
            if (prepared_) {
                prepared_->retire();
                prepared_.reset();
            }
            if (input_) {
                const std::exception_ptr cancelling =
                    (co_await wendl::failureOf(wendl::toTask(input_->cancel()))).error;
                if (!watch.alive()) {
                    done.complete();
                    co_return;
                }
                // A failed cancel leaves the input in an unknown condition. dirty_ then blocks
                // prepare() and record() until a later cancel() succeeds.
                dirty_ = static_cast<bool>(cancelling);
                if (cancelling && !error_) {
                    error_ = cancelling;
                }
            }
        }
        // A job overtaken by cancel() leaves state_ alone, since runCancel() picks the state once
        // this job has ended.
        if (!closed_ && generation == generation_) {
            state_ = prepared_ && prepared_->current() ? State::review : State::failed;
        }
    }
    // Emptied before listeners and waiters run, so they see busy() as false and can start the next
    // job.
    work_.reset();
    update();
    done.complete();
}

QCoro::Task<qint64> BitchatVoiceCaptureController::readBudget(wendl::Liveness::Watch watch, std::uint64_t generation)
{
    _check(watch, generation);
    const qint64 frame = co_await inputs_.readMaximumFrameBytes();
    _check(watch, generation);
    const auto budget = wendl::BitchatVoiceBudget::forLink(inputs_.fileName, inputs_.privateLink, frame);
    const wendl::Micros maximum = estimate(budget.media.maximumFileBytes, inputs_.requestedBitRate);
    // Reached with a budget of 0 bytes, for example; at 96,000 bit/s a single byte already gives
    // 83 µs.
    if (maximum < wendl::Micros(1)) {
        throw BitchatVoiceTooLarge();
    }
    maximum_ = maximum;
    update();
    // Listeners run inside update() and may have cancelled or hidden the page, hence one more
    // check before the caller goes on.
    _check(watch, generation);
    co_return frame;
}

wendl::Future<void> BitchatVoiceCaptureController::prepare()
{
    // dirty_ is also true from the start of the microphone onwards, so this refuses a new quote in
    // the middle of a recording.
    if (prepared_ || dirty_ || state_ == State::sent) {
        return wendl::Future<void>::ready();
    }
    return _work(State::quoting, [this](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
        error_ = nullptr;
        co_await readBudget(watch, generation);
        state_ = State::ready;
    });
}

wendl::Future<void> BitchatVoiceCaptureController::record(Action action)
{
    if (!input_ || prepared_ || dirty_ || !maximum_ || (state_ != State::ready && state_ != State::failed)) {
        return wendl::Future<void>::ready();
    }
    return _work(State::starting,
                 [this, action](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
                     if (!action || !action->claim()) {
                         throw CaptureWithdrawn();
                     }
                     recordAction_ = action;
                     error_ = nullptr;
                     // The limit is read afresh because the link may have changed since prepare().
                     // The action can lapse during that wait, and _check() doesn't look at it, so
                     // _captureCurrent() follows.
                     co_await readBudget(watch, generation);
                     if (!_captureCurrent(generation)) {
                         throw CaptureWithdrawn();
                     }
                     co_await awaitVoid(inputs_.stopOutput);
                     _check(watch, generation);
                     // Set before the start is requested, so that the input counts as in use even
                     // if the start fails halfway. runWork() then cancels it and sets the flag
                     // from the result.
                     dirty_ = true;
                     const wendl::Future<bool> starting = input_->start(captureCheck(generation));
                     const bool started = co_await starting;
                     _check(watch, generation);
                     if (!started) {
                         throw BitchatVoiceMicrophoneUnavailable();
                     }
                     if (!_captureCurrent(generation)) {
                         throw CaptureWithdrawn();
                     }
                     // Counted from the moment the input reports that it started, so the time
                     // spent opening it doesn't shorten the clip.
                     recordingStart_ = clock();
                     state_ = State::recording;
                     const QPointer<BitchatVoiceCaptureController> self(this);
                     // Reaching the limit ends the recording through finish() without an action,
                     // which therefore skips the claim.
                     stopTimer_ = time_.singleShot(*maximum_, [self] {
                         if (self) {
                             self->finish();
                         }
                     });
                 });
}

wendl::Future<void> BitchatVoiceCaptureController::finish(Action action)
{
    if (state_ != State::recording) {
        return wendl::Future<void>::ready();
    }
    stopTimer_.reset();
    return _work(State::preparing,
                 [this, action](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
                     std::exception_ptr failure;
                     try {
                         if (action && !action->claim()) {
                             throw CaptureWithdrawn();
                         }
                         const wendl::Future<std::shared_ptr<PreparedBitchatVoice>> finishing =
                             input_->finish(captureCheck(generation));
                         const std::shared_ptr<PreparedBitchatVoice> clip = co_await finishing;
                         _check(watch, generation);
                         if (!clip) {
                             throw AudioPreparationException();
                         }
                         try {
                             // The budget is computed from inputs_.fileName, so a clip under
                             // another name would be measured against the wrong figure.
                             if (clip->fileName() != inputs_.fileName) {
                                 wendl::raise<wendl::StateError>("Original capture filename changed");
                             }
                             const qint64 frame = co_await readBudget(watch, generation);
                             if (!_captureCurrent(generation)) {
                                 throw CaptureWithdrawn();
                             }
                             clip->requireBudget(inputs_.privateLink, frame);
                         } catch (...) {
                             // The clip isn't in prepared_ yet, and runWork() retires only what is
                             // there, so a rejected clip has to be retired here.
                             clip->retire();
                             throw;
                         }
                         prepared_ = clip;
                         state_ = State::review;
                     } catch (...) {
                         failure = std::current_exception();
                     }
                     // The failure is held back until here so that the recording start is cleared
                     // on success and failure alike, but only while the controller still exists.
                     if (watch.alive()) {
                         recordingStart_.reset();
                     }
                     if (failure) {
                         std::rethrow_exception(failure);
                     }
                 });
}

wendl::Future<void> BitchatVoiceCaptureController::send(Action action)
{
    if (!prepared_ || state_ != State::review) {
        return wendl::Future<void>::ready();
    }
    return _work(
        State::sending,
        [this, action](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
            // Stored so that cancel() can retire the action while the handover is still waiting.
            sendAction_ = action;
            std::exception_ptr failure;
            try {
                if (!action || !action->current()) {
                    throw CaptureWithdrawn();
                }
                co_await awaitVoid(inputs_.stopOutput);
                _check(watch, generation);
                const qint64 frame = co_await readBudget(watch, generation);
                const std::shared_ptr<PreparedBitchatVoice> clip = prepared_;
                // Everything is tested again after the waits: cancel() may have emptied prepared_,
                // and the action, the clip or the recording gesture may have lapsed.
                if (!clip || !action->current() || !clip->current() || !_captureCurrent(generation)) {
                    throw CaptureWithdrawn();
                }
                clip->requireBudget(inputs_.privateLink, frame);
                const bool admitted = co_await inputs_.admit(clip, action);
                if (!admitted) {
                    wendl::raise<wendl::StateError>("Voice not admitted");
                }
                _check(watch, generation);
                clip->retire();
                prepared_.reset();
                const wendl::Future<void> cancelling = input_->cancel();
                co_await cancelling;
                // Cleared only after the input's cancel succeeded; if it throws, dirty_ stays true
                // and runWork() cancels once more.
                dirty_ = false;
                _check(watch, generation);
                state_ = State::sent;
            } catch (...) {
                failure = std::current_exception();
            }
            if (watch.alive()) {
                if (action) {
                    action->retire();
                }
                if (sendAction_ == action) {
                    sendAction_.reset();
                }
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
        },
        true);
}

wendl::Future<void> BitchatVoiceCaptureController::cancel()
{
    // All of this happens before cancel() returns, so running jobs are outdated at once. A second
    // call during a cancel repeats these steps but shares the pending future.
    ++generation_;
    stopTimer_.reset();
    recordingStart_.reset();
    if (recordAction_) {
        recordAction_->retire();
    }
    if (sendAction_) {
        sendAction_->retire();
    }
    if (prepared_) {
        prepared_->retire();
        prepared_.reset();
    }
    if (cancelling_) {
        return *cancelling_;
    }
    wendl::Completer<void> done;
    cancelling_ = done.future();
    runCancel(alive_.watch(), done);
    return done.future();
}

QCoro::Task<> BitchatVoiceCaptureController::runCancel(wendl::Liveness::Watch watch, wendl::Completer<void> done)
{
    // The input's cancel and the output's stop run side by side.
    const wendl::Future<void> cancelling = input_ ? input_->cancel() : wendl::Future<void>::ready();
    const wendl::Future<void> stopping =
        inputs_.stopOutput ? inputs_.stopOutput() : wendl::Future<void>::ready();
    std::exception_ptr kept;
    try {
        co_await cancelling;
    } catch (...) {
        kept = std::current_exception();
    }
    try {
        co_await stopping;
    } catch (...) {
        if (!kept) {
            kept = std::current_exception();
        }
    }
    if (!watch.alive()) {
        done.complete();
        co_return;
    }
    // _work() starts nothing while cancelling_ is set, so there is at most one job to wait for.
    // Waiting makes the values written below the last word over whatever that job set.
    if (work_) {
        const wendl::Future<void> running = *work_;
        co_await running.settled();
        if (!watch.alive()) {
            done.complete();
            co_return;
        }
    }
    dirty_ = static_cast<bool>(kept);
    if (kept && !error_) {
        error_ = kept;
    }
    if (!closed_) {
        // With a known maximum the page returns to ready and can record again without a new quote;
        // otherwise it goes back to idle.
        state_ = kept ? State::failed : (maximum_ ? State::ready : State::idle);
    }
    cancelling_.reset();
    update();
    if (kept) {
        done.fail(kept);
    } else {
        done.complete();
    }
}

QCoro::Task<> BitchatVoiceCaptureController::onClose()
{
    // Set before anything waits, so no new job starts and _sync() does nothing. Repeated calls
    // await the one shared close.
    closed_ = true;
    if (!closing_) {
        closing_ = wendl::share(runClose(alive_.watch()));
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> BitchatVoiceCaptureController::runClose(wendl::Liveness::Watch watch)
{
    if (effect_) {
        effect_->dispose();
    }
    // Every step runs, so the microphone goes back even when the cancel failed.
    std::exception_ptr failure = (co_await wendl::failureOf(wendl::toTask(cancel()))).error;
    if (!watch.alive()) {
        co_return;
    }
    const std::exception_ptr closingOutput = (co_await wendl::failureOf(awaitVoid(inputs_.closeOutput))).error;
    if (!watch.alive()) {
        co_return;
    }
    if (!failure) {
        failure = closingOutput;
    }
    if (input_) {
        const std::exception_ptr closingInput = (co_await wendl::failureOf(wendl::toTask(input_->close()))).error;
        if (!watch.alive()) {
            co_return;
        }
        if (!failure) {
            failure = closingInput;
        }
    }
    // The earliest failure is the one reported, both in error_, if that is still empty, and to
    // whoever awaits onClose().
    if (failure) {
        if (!error_) {
            error_ = failure;
        }
        update();
        std::rethrow_exception(failure);
    }
    state_ = State::closed;
    co_await AppLifecycle::onClose();
}

} // namespace wendloper

/*
 * Takes a monitor recording from the user's gesture to a stored record, with one attempt current
 * at a time. A start reserves a lease at the store, builds a recorder and a consent capture around
 * it, and a stop closes that capture before the store completes the lease into a record. Nearly
 * every step is a coroutine that outlives its caller, so each carries a liveness watch and tests
 * it after waiting, before touching members again. Callbacks handed out ask whether their attempt
 * is still the current one, and an attempt marked as ending is not. When an ending fails, the
 * attempt stays with its lease, which blocks new starts until it is kept, discarded or finished.
 */
#include "service/monitor/monitor_recording_session.h"

#include "service/messaging/message_history_guards.h"

#include "core/errors.h"

namespace wendloper {

using platform::BorrowedAudioVideoTarget;
using wendl::Future;
using wendl::StateError;

namespace {

// Done once `future` settled, whatever its outcome.
template<typename T>
QCoro::Task<> settledOf(Future<T> future)
{
    // The value is dropped as well as the failure. Callers only need the other operation to be
    // over and then read its effects from the members.
    try {
        co_await future;
    } catch (...) {
    }
}

// An exception pointer serves both uses here: a future that has already failed, and a rethrow
// inside a coroutine.
std::exception_ptr stateError(const char *message)
{
    return std::make_exception_ptr(StateError(message));
}

} // namespace

MonitorRecordingSession::MonitorRecordingSession(Options options)
    : store_(options.store), guards_(options.guards), peer_(std::move(options.peer)),
      allowed_(std::move(options.allowed)), canRecord_(std::move(options.canRecord)),
      videoAllowed_(std::move(options.videoAllowed)), targetFor_(std::move(options.targetFor)),
      request_(std::move(options.request)), release_(std::move(options.release)),
      showRecording_(std::move(options.showRecording)), hideRecording_(std::move(options.hideRecording)),
      indication_(std::move(options.indication)), recorderFactory_(std::move(options.recorderFactory)),
      time_(options.time)
{
    // The members are tested because most of the options have been moved from by now. Guards, peer
    // and indication are not required.
    if (!store_ || !allowed_ || !canRecord_ || !videoAllowed_ || !targetFor_ || !request_ || !release_ ||
        !showRecording_ || !hideRecording_ || !recorderFactory_ || !time_) {
        wendl::raise<wendl::ArgumentError>("Invalid monitor recording session");
    }
    if (guards_) {
        historyChanges_ = connect(guards_, &MessageHistoryGuards::changes, this, [this] { historyChanged(); });
    }
}

MonitorRecordingSession::~MonitorRecordingSession()
{
    disconnect(historyChanges_);
}

// Reading

std::optional<wendl::BabyMonitorCaptureState> MonitorRecordingSession::state() const
{
    // Empty while the lease is still being prepared, because startSteps creates the recording
    // object only after that.
    if (!attempt_ || !attempt_->recording) {
        return std::nullopt;
    }
    return attempt_->recording->state();
}

wendl::Micros MonitorRecordingSession::elapsed() const
{
    if (!startedAt_) {
        return wendl::Micros(0);
    }
    // A started stopwatch runs until stoppedAt_ is set. Started at 5 s and stopped at 12 s, it
    // reads 7 s however much later it is asked.
    return stoppedAt_.value_or(time_->elapsed()) - *startedAt_;
}

bool MonitorRecordingSession::ownsResources() const
{
    return attempt_ && attempt_->recording && attempt_->recording->ownsResources();
}

void MonitorRecordingSession::setCompleted(std::optional<MonitorRecording> recording)
{
    completed_ = std::move(recording);
    update();
}

bool MonitorRecordingSession::busy() const
{
    // A running close is not counted here; canStartKind tests closed_ for that.
    return running(starting_) || running(stopping_) || running(discarding_) || running(keeping_);
}

bool MonitorRecordingSession::kindPermitted(MonitorRecordingKind kind) const
{
    // Audio needs no further permission. For the other kind the answer is asked anew each time, so
    // a withdrawn picture permission also retires an attempt already running.
    return kind == MonitorRecordingKind::audio || videoAllowed_();
}

bool MonitorRecordingSession::validTarget(MonitorRecordingKind kind,
                                          const std::shared_ptr<platform::LocalAudioRecordingTarget> &target) const
{
    if (!target) {
        return false;
    }
    // Pictures need a target of the audio and video type, while an audio recording accepts any
    // target that is still current.
    if (kind == MonitorRecordingKind::audioVideo && !dynamic_cast<const BorrowedAudioVideoTarget *>(target.get())) {
        return false;
    }
    return target->current();
}

bool MonitorRecordingSession::current(const AttemptPtr &attempt) const
{
    // Comparing the pointers makes callbacks of an earlier attempt answer false once a new one has
    // taken its place.
    if (closed_ || !attempt || attempt != attempt_ || attempt->ending || !kindPermitted(attempt->kind)) {
        return false;
    }
    // The target must be the very object the attempt began with. If targetFor_ returns a different
    // one, the attempt is retired even when the new target is usable.
    if (targetFor_(attempt->kind) != attempt->target || !attempt->target->current()) {
        return false;
    }
    // allowed_ is deliberately not part of this answer: the start steps and the confirm callback
    // ask it separately, so leaving the page does not by itself make the attempt stale.
    return canRecord_();
}

std::function<bool()> MonitorRecordingSession::currentCheck(const AttemptPtr &attempt) const
{
    // The weak pointer keeps holders of the check from prolonging the attempt, and testing the
    // watch first keeps the call off a destroyed session.
    return [this, watch = alive_.watch(), weak = std::weak_ptr<Attempt>(attempt)] {
        return watch.alive() && current(weak.lock());
    };
}

bool MonitorRecordingSession::canStartKind(MonitorRecordingKind kind)
{
    // An attempt left over from a failed ending also refuses a new start, so its lease is not lost
    // by being overwritten.
    if (closed_ || attempt_ || busy() || !kindPermitted(kind)) {
        return false;
    }
    return validTarget(kind, targetFor_(kind)) && canRecord_() && allowed_();
}

void MonitorRecordingSession::drop(const AttemptPtr &attempt)
{
    // A coroutine that finishes late may hold an older attempt; it must not clear the one that
    // followed.
    if (attempt_ == attempt) {
        attempt_.reset();
    }
}

void MonitorRecordingSession::stopStopwatch()
{
    // The first stop fixes the time. Capture may be closed several times for one attempt, and
    // later calls leave the length unchanged.
    if (startedAt_ && !stoppedAt_) {
        stoppedAt_ = time_->elapsed();
    }
}

// Starting

Future<bool> MonitorRecordingSession::startLocally(MonitorRecordingKind kind)
{
    if (!canStartKind(kind)) {
        return Future<bool>::ready(false);
    }
    // canStartKind does not hand out the target it examined, so it is fetched again and this
    // second answer is validated too.
    auto target = targetFor_(kind);
    if (!validTarget(kind, target)) {
        return Future<bool>::ready(false);
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->kind = kind;
    attempt->target = std::move(target);
    // This must be set before runStart begins, because the checks it gives to the store compare
    // their attempt with attempt_.
    attempt_ = attempt;
    completed_.reset();
    completion_.reset();
    startedAt_.reset();
    stoppedAt_.reset();
    lastError_ = nullptr;
    const Future<bool> started = wendl::share(runStart(alive_.watch(), attempt));
    starting_ = started;
    return started;
}

// Turns every failure of the steps into false plus lastError_. The watch and attempt are passed by
// value so that they live in the coroutine frame for the whole run.
QCoro::Task<bool> MonitorRecordingSession::runStart(wendl::Liveness::Watch watch, AttemptPtr attempt)
{
    std::exception_ptr error;
    try {
        co_await startSteps(watch, attempt);
    } catch (...) {
        error = std::current_exception();
    }
    // startSteps also returns without an error when the session has gone, so this test has to come
    // before the success branch.
    if (!watch.alive()) {
        co_return false;
    }
    if (!error) {
        update();
        co_return true;
    }
    lastError_ = error;
    // Makes the attempt's checks answer false before the discard below waits on the store.
    attempt->ending = true;
    if (attempt->lease) {
        // The copy stays readable without the session and turns null if the store is destroyed. In
        // that case no discard takes place and the attempt is simply dropped.
        const QPointer<MonitorRecordingStore> store = store_;
        std::exception_ptr discardError;
        try {
            if (store) {
                co_await store->discard(attempt->lease);
            }
        } catch (...) {
            discardError = std::current_exception();
        }
        if (!watch.alive()) {
            co_return false;
        }
        if (discardError) {
            // The attempt stays, so that the page can offer to retry or delete it.
            lastError_ = discardError;
        } else {
            drop(attempt);
        }
    } else {
        drop(attempt);
    }
    update();
    co_return false;
}

// Runs in a fixed order: lease, output, recorder, recording, native stop, initialisation, capture.
// Failures are thrown to runStart, which cleans up.
QCoro::Task<> MonitorRecordingSession::startSteps(wendl::Liveness::Watch watch, AttemptPtr attempt)
{
    const QPointer<MonitorRecordingStore> store = store_;
    const std::function<bool()> isCurrent = currentCheck(attempt);
    MonitorRecordingStore::LeasePtr lease = co_await store->prepare(attempt->kind, peer_, isCurrent);
    if (!watch.alive()) {
        co_return;
    }
    // Stored before the check that may throw, since runStart discards only a lease it finds on the
    // attempt.
    attempt->lease = lease;
    if (!current(attempt) || !allowed_()) {
        std::rethrow_exception(stateError("Recording gesture retired"));
    }
    std::shared_ptr<MonitorRecordingOutput> output = lease->output();
    if (!output) {
        std::rethrow_exception(stateError("Recording output not ready"));
    }
    const MonitorRecordingKind kind = attempt->kind;
    // The attempt owns the recorder and the recording that receive these callbacks, so capturing
    // it strongly could form a cycle that never frees.
    const std::weak_ptr<Attempt> weak = attempt;
    attempt->recorder = recorderFactory_(LocalMonitorRecordingOptions{
        .current = isCurrent,
        .show = [this, watch, weak](std::function<bool()> permitted) -> Future<void> {
            const AttemptPtr held = weak.lock();
            // The indicator needs the token that the authorize callback below stores, so it is
            // refused until consent has been requested.
            if (!watch.alive() || !held || held->token.isEmpty() || !current(held)) {
                return Future<void>::failed(stateError("Recording indicator purpose unavailable"));
            }
            // The permission is wrapped rather than evaluated once, so it turns false as soon as
            // the session, the attempt or the caller's own condition does.
            return showRecording_(held->token, held->kind, [this, watch, weak, permitted] {
                return watch.alive() && current(weak.lock()) && permitted();
            });
        },
        .hide = [this, watch, weak]() -> Future<void> {
            const AttemptPtr held = weak.lock();
            // Hiding does not require a current attempt, because it is needed just when one is
            // ending. Without a token nothing was shown under it, so there is nothing to wait for.
            if (!watch.alive() || !held || held->token.isEmpty()) {
                return Future<void>::ready();
            }
            return hideRecording_(held->token);
        },
        .indication = indication_,
        .output = output,
        .target = [this, watch, kind] {
            // Asks for the target of the moment instead of returning the one on the attempt, so
            // the recorder can notice a replacement.
            return watch.alive() ? targetFor_(kind) : std::shared_ptr<platform::LocalAudioRecordingTarget>();
        },
    });
    attempt->recording = std::make_shared<wendl::BabyMonitorRecording>(wendl::BabyMonitorRecording::Options{
        .recorder = attempt->recorder,
        .changed = [this, watch] {
            if (watch.alive()) {
                update();
            }
        },
        .confirm = [this, watch] { return watch.alive() && allowed_(); },
        .current = isCurrent,
        .release = [this, watch](const QString &token) {
            if (watch.alive()) {
                release_(token);
            }
        },
        .authorize = [this, watch, weak](const QString &token, std::function<bool()> check) -> Future<bool> {
            const AttemptPtr held = weak.lock();
            if (!watch.alive() || !held) {
                return Future<bool>::ready(false);
            }
            // Stored before the request goes out, so that showing and hiding can use the token
            // from then on.
            held->token = token;
            return request_(token, held->kind, [this, watch, weak, check] {
                return watch.alive() && current(weak.lock()) && check();
            });
        },
        .time = time_,
    });
    // Lets the store stop the capture through the lease. It touches only the attempt, not the
    // session, so it needs no watch; the locked pointer keeps the attempt alive until the stop has
    // finished.
    lease->bindNativeStop([weak]() -> QCoro::Task<> {
        const AttemptPtr held = weak.lock();
        if (!held) {
            co_return;
        }
        held->ending = true;
        if (held->recording) {
            const Future<void> stopping = held->recording->stop();
            co_await stopping;
        }
    });
    const std::shared_ptr<SelectedLocalMonitorRecording> recorder = attempt->recorder;
    const std::shared_ptr<wendl::BabyMonitorRecording> recording = attempt->recording;
    bool started = co_await recorder->initialize();
    if (!watch.alive()) {
        co_return;
    }
    // Initialisation may have taken a while, so both conditions are asked again before capture
    // begins.
    if (started && current(attempt) && allowed_()) {
        started = co_await recording->start();
        if (!watch.alive()) {
            co_return;
        }
    } else {
        started = false;
    }
    // The most specific cause is reported: the recording's error first, then the recorder's, and
    // the general message only if neither has one.
    if (!started) {
        if (recording->lastError()) {
            std::rethrow_exception(recording->lastError());
        }
        if (recorder->lastError()) {
            std::rethrow_exception(recorder->lastError());
        }
        std::rethrow_exception(stateError("Recording unavailable"));
    }
    // The stopwatch starts only after capture has begun, so time spent preparing and waiting for
    // consent is not counted.
    startedAt_ = time_->elapsed();
    stoppedAt_.reset();
}

// Closing the capture

Future<void> MonitorRecordingSession::closeCapture()
{
    // The attempt remains in attempt_ after closing; finishing, keeping or discarding decides what
    // becomes of its lease.
    if (!attempt_) {
        return Future<void>::ready();
    }
    return wendl::share(runCloseCapture(alive_.watch(), attempt_));
}

QCoro::Task<> MonitorRecordingSession::runCloseCapture(wendl::Liveness::Watch watch, AttemptPtr attempt)
{
    // Set before waiting, so that the attempt's checks already refuse while the native stop is
    // under way.
    attempt->ending = true;
    std::exception_ptr error;
    try {
        if (attempt->recording) {
            const Future<void> stopping = attempt->recording->stop();
            co_await stopping;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A waiter still learns of the failure when the session has gone, but no member is written.
    if (!watch.alive()) {
        if (error) {
            std::rethrow_exception(error);
        }
        co_return;
    }
    // Halted even if stopping failed, so the displayed time does not run on.
    stopStopwatch();
    if (error) {
        lastError_ = error;
    }
    update();
    if (error) {
        std::rethrow_exception(error);
    }
}

// Finishing

Future<std::optional<MonitorRecording>> MonitorRecordingSession::stopLocally()
{
    // Marked before joining an earlier stop, so the attempt is retired at once in either case.
    // Callers arriving during a stop share its result.
    if (attempt_) {
        attempt_->ending = true;
    }
    if (running(stopping_)) {
        return *stopping_;
    }
    const Future<std::optional<MonitorRecording>> finishing = wendl::share(runFinish(alive_.watch()));
    stopping_ = finishing;
    return finishing;
}

QCoro::Task<std::optional<MonitorRecording>> MonitorRecordingSession::runFinish(wendl::Liveness::Watch watch)
{
    const QPointer<MonitorRecordingStore> store = store_;
    std::exception_ptr error;
    std::optional<MonitorRecording> result;
    try {
        // Capture is closed before the start is awaited, so the wait is for a start whose attempt
        // has already been retired.
        co_await closeCapture();
        if (running(starting_)) {
            const Future<bool> starting = *starting_;
            co_await settledOf(starting);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return std::nullopt;
    }
    if (error) {
        update();
        std::rethrow_exception(error);
    }
    // Read only now, because a start that failed during the wait may have dropped its attempt.
    const AttemptPtr attempt = attempt_;
    if (!attempt) {
        // Stopping again after a successful finish returns the record already held.
        co_return completed_;
    }
    if (!attempt->lease) {
        co_return std::nullopt;
    }
    // A retired lease can no longer be completed, so the attempt ends without a record and without
    // an error.
    if (attempt->lease->retired()) {
        drop(attempt);
        completed_.reset();
        completion_.reset();
        update();
        co_return std::nullopt;
    }
    try {
        const std::optional<QString> closed = attempt->recorder ? attempt->recorder->closedFile() : std::nullopt;
        // The store is asked to complete the lease only when the recorder reports a closed file;
        // otherwise the failure path below applies.
        if (!closed) {
            std::rethrow_exception(stateError("Recording output was not successfully closed"));
        }
        MonitorRecording record = co_await store->complete(attempt->lease);
        // The store has already completed the record, so the waiter receives it even though the
        // session can no longer keep it.
        if (!watch.alive()) {
            co_return record;
        }
        completed_ = record;
        completion_ = attempt->recorder->completion();
        drop(attempt);
        lastError_ = nullptr;
        result = record;
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return result;
    }
    // The attempt is not dropped here. Its lease is what canKeepInterrupted later examines and
    // what a discard needs.
    if (error) {
        lastError_ = error;
        if (!attempt->lease->retired() && store) {
            try {
                // What was recorded survives as the pending record's closed partial.
                co_await store->releaseClosedPartial(attempt->lease);
            } catch (...) {
            }
        }
        if (watch.alive()) {
            update();
        }
        // The original failure is passed on; one from releasing the partial was swallowed above so
        // as not to hide it.
        std::rethrow_exception(error);
    }
    update();
    co_return result;
}

// Refreshing

Future<void> MonitorRecordingSession::refresh()
{
    if (!attempt_) {
        return Future<void>::ready();
    }
    return wendl::share(runRefresh(alive_.watch(), attempt_));
}

QCoro::Task<> MonitorRecordingSession::runRefresh(wendl::Liveness::Watch watch, AttemptPtr attempt)
{
    // A periodic check is also where a lost target or permission is noticed: capture is closed,
    // but the attempt and its lease stay.
    if (!current(attempt)) {
        try {
            co_await closeCapture();
        } catch (...) {
            // Kept in lastError.
        }
        co_return;
    }
    std::exception_ptr error;
    try {
        if (attempt->recording) {
            const Future<void> refreshing = attempt->recording->refresh();
            co_await refreshing;
        }
        if (watch.alive() && attempt->recorder) {
            const Future<void> polling = attempt->recorder->refresh();
            co_await polling;
        }
        // A completion reported by the recorder means it ended by itself, so the normal stop turns
        // it into a record. It is read after both refreshes, which may have produced it.
        if (watch.alive() && current(attempt) && attempt->recorder && attempt->recorder->completion()) {
            const Future<std::optional<MonitorRecording>> finishing = stopLocally();
            co_await finishing;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    // An error from an attempt that has since been dropped or replaced must not show up as the
    // present one's.
    if (error && attempt_ == attempt) {
        lastError_ = error;
        try {
            co_await closeCapture();
        } catch (...) {
        }
        if (!watch.alive()) {
            co_return;
        }
    }
    update();
}

// Keeping and discarding

bool MonitorRecordingSession::canKeepInterrupted()
{
    if (closed_ || running(starting_) || running(stopping_) || running(keeping_) || running(discarding_)) {
        return false;
    }
    // The capture must have let go of its resources and the lease must still be valid before a
    // partial may be kept.
    if (!attempt_ || ownsResources() || !allowed_() || !attempt_->lease || attempt_->lease->retired()) {
        return false;
    }
    const std::optional<MonitorRecording> &record = attempt_->lease->recording();
    // What counts is that a closed size is known; a size of zero would pass as well.
    return record && record->closedBytes().has_value();
}

Future<void> MonitorRecordingSession::keepInterruptedLocally()
{
    // A second request joins the running one, since canKeepInterrupted would refuse it while
    // keeping is in progress.
    if (running(keeping_)) {
        return *keeping_;
    }
    if (!canKeepInterrupted()) {
        return Future<void>::failed(stateError("Closed partial unavailable"));
    }
    const Future<void> keeping = wendl::share(runKeepInterrupted(alive_.watch(), attempt_));
    keeping_ = keeping;
    return keeping;
}

QCoro::Task<> MonitorRecordingSession::runKeepInterrupted(wendl::Liveness::Watch watch, AttemptPtr attempt)
{
    const QPointer<MonitorRecordingStore> store = store_;
    std::exception_ptr error;
    try {
        co_await store->keepClosedPartial(attempt->lease);
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    // On failure the attempt stays, so keeping can be tried again or the partial discarded.
    if (!error && attempt_ == attempt) {
        drop(attempt);
        completed_.reset();
        lastError_ = nullptr;
    }
    update();
    if (error) {
        std::rethrow_exception(error);
    }
}

Future<void> MonitorRecordingSession::keepCompleted()
{
    if (closed_ || !completed_ || !allowed_()) {
        return Future<void>::failed(stateError("Recording selection unavailable"));
    }
    // Works on a copy, because completed_ may be cleared or replaced while the store is busy.
    return wendl::share(runKeepCompleted(alive_.watch(), *completed_));
}

QCoro::Task<> MonitorRecordingSession::runKeepCompleted(wendl::Liveness::Watch watch, MonitorRecording recording)
{
    const QPointer<MonitorRecordingStore> store = store_;
    MonitorRecording kept = co_await store->keep(recording);
    // The updated record is put back only if the same recording is still selected, so one cleared
    // by an erasure does not reappear.
    if (watch.alive() && !closed_ && completed_ && completed_->id() == kept.id()) {
        completed_ = std::move(kept);
        update();
    }
}

Future<void> MonitorRecordingSession::discardLocally()
{
    if (running(discarding_)) {
        return *discarding_;
    }
    const Future<void> discarding = wendl::share(runDiscard(alive_.watch()));
    discarding_ = discarding;
    return discarding;
}

QCoro::Task<> MonitorRecordingSession::runDiscard(wendl::Liveness::Watch watch)
{
    const QPointer<MonitorRecordingStore> store = store_;
    try {
        co_await closeCapture();
    } catch (...) {
    }
    // The start and then the stop are waited for, because either may drop the attempt and a stop
    // may turn it into completed_. Choosing what to delete earlier could pick the wrong one.
    if (watch.alive() && running(starting_)) {
        const Future<bool> starting = *starting_;
        co_await settledOf(starting);
    }
    if (watch.alive() && running(stopping_)) {
        const Future<std::optional<MonitorRecording>> stopping = *stopping_;
        co_await settledOf(stopping);
    }
    if (!watch.alive()) {
        co_return;
    }
    const AttemptPtr attempt = attempt_;
    if (!attempt || !attempt->lease) {
        // Without a leased attempt, the finished recording itself is what gets removed from the
        // store.
        if (completed_) {
            co_await store->remove(*completed_);
        }
    } else {
        // A retired lease needs no discard at the store; only the attempt is let go.
        if (!attempt->lease->retired()) {
            co_await store->discard(attempt->lease);
        }
        if (!watch.alive()) {
            co_return;
        }
        drop(attempt);
    }
    if (!watch.alive()) {
        co_return;
    }
    // Reached only when the store did not fail, so after a failed removal the selection is still
    // there for another try.
    completed_.reset();
    completion_.reset();
    lastError_ = nullptr;
    update();
}

// History and closing

void MonitorRecordingSession::historyChanged()
{
    if (!completed_ || !guards_) {
        return;
    }
    const QString account = completed_->account();
    const QString peer = completed_->peer();
    // Only an erasure covering this account and peer clears the selection. A running attempt is
    // not touched here.
    if (guards_->erasingWhere([&](const MessageHistoryScope &scope) { return scope.affectsPrivate(account, peer); })) {
        completed_.reset();
        completion_.reset();
        update();
    }
}

QCoro::Task<> MonitorRecordingSession::onClose()
{
    // Set before any waiting, so new starts and the attempt's checks are refused immediately.
    // Repeated calls share one closing run.
    closed_ = true;
    if (!closing_) {
        closing_ = wendl::share(runClose(alive_.watch()));
    }
    const Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> MonitorRecordingSession::runClose(wendl::Liveness::Watch watch)
{
    try {
        co_await closeCapture();
    } catch (...) {
    }
    // These two share a future type and can be handled in one loop; the start has a different one
    // and follows separately.
    for (const auto *slot : {&discarding_, &keeping_}) {
        if (watch.alive() && running(*slot)) {
            const Future<void> pending = **slot;
            co_await pending.settled();
        }
    }
    if (watch.alive() && running(starting_)) {
        const Future<bool> starting = *starting_;
        co_await settledOf(starting);
    }
    if (!watch.alive()) {
        co_return;
    }
    try {
        // What was captured is still completed into a record if possible. A failure is noted but
        // does not keep the session from closing.
        co_await stopLocally();
    } catch (...) {
        if (watch.alive()) {
            lastError_ = std::current_exception();
        }
    }
    if (!watch.alive()) {
        co_return;
    }
    disconnect(historyChanges_);
    // The base class closes last, after the session's own work has ended and erasure signals are
    // disconnected.
    co_await AppLifecycle::onClose();
}

} // namespace wendloper

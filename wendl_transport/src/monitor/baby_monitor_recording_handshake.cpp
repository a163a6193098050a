/*
 * Negotiates consent to record over the monitor control, with one class playing either role. On
 * the listener, request() opens a pending pair, receive() settles it, release() turns it into a
 * stopping pair, and tick() drives resends and timeouts. On the monitor, receive() just records
 * the wanted pair, and a single reconcile run moves the real mark towards it and sends the
 * acknowledgements. Both roles depend on live(), and tick() must be called regularly for deadlines
 * and retries to work.
 */
#include "monitor/baby_monitor_recording_handshake.h"

#include "core/errors.h"

namespace wendl {

namespace {

// A missing or non-boolean state counts as neither true nor false, so this is not the negation of
// stateFalse().
bool stateTrue(const BabyMonitorSignal &signal)
{
    return signal.state() && signal.state()->is_boolean() && signal.state()->get<bool>();
}

bool stateFalse(const BabyMonitorSignal &signal)
{
    return signal.state() && signal.state()->is_boolean() && !signal.state()->get<bool>();
}

} // namespace

BabyMonitorRecordingHandshake::BabyMonitorRecordingHandshake(Options options)
    : changed_(std::move(options.changed)), control_(options.control),
      hideRecording_(std::move(options.hideRecording)), showRecording_(std::move(options.showRecording)),
      clock_(std::move(options.clock))
{
    if (!control_ || !clock_) {
        raise<ArgumentError>("Invalid monitor recording handshake");
    }
    const bool marks = monitor() ? (hideRecording_ && showRecording_) : (!hideRecording_ && !showRecording_);
    if (!marks) {
        raise<ArgumentError>("Recording indicator belongs to the monitor");
    }
    subscribed_ = std::make_shared<bool>(true);
    // The callback holds the flag weakly and tests it before touching this object, so a signal
    // that arrives after close() or destruction does nothing.
    control_->onIncoming([this, subscribed = std::weak_ptr<bool>(subscribed_)](const BabyMonitorSignal &signal) {
        const std::shared_ptr<bool> open = subscribed.lock();
        if (open && *open) {
            receive(signal);
        }
    });
    control_->onChange([this, subscribed = std::weak_ptr<bool>(subscribed_)] {
        const std::shared_ptr<bool> open = subscribed.lock();
        if (open && *open) {
            onControlChange();
        }
    });
}

BabyMonitorRecordingHandshake::~BabyMonitorRecordingHandshake()
{
    *subscribed_ = false;
}

void BabyMonitorRecordingHandshake::changed()
{
    if (changed_) {
        changed_();
    }
}

// Messages and new marks need all four conditions. When one of them fails, reconcileSteps() drops
// the wanted pair and lowers the mark.
bool BabyMonitorRecordingHandshake::live() const
{
    return !closed_ && control_->current() && control_->stage() == BabyMonitorStage::active &&
           control_->delivery() == BabyMonitorDelivery::liveAudio;
}

void BabyMonitorRecordingHandshake::onControlChange()
{
    if (!closed_ && !control_->current()) {
        close();
    }
}

// Listener

void BabyMonitorRecordingHandshake::answer(bool value)
{
    if (completer_ && !completer_->isCompleted()) {
        completer_->complete(value);
    }
}

// Handles one pair at a time. Asking again for the same unanswered pair returns the same future
// without another message; a different pair, or one already answered, gets false until release()
// clears the pending pair.
Future<bool> BabyMonitorRecordingHandshake::request(const QString &token, std::function<bool()> stillWanted,
                                                    bool video)
{
    if (!live() || monitor() || !stillWanted || !stillWanted() || (video && !control_->canRecordVideo())) {
        return Future<bool>::ready(false);
    }
    const Pair pair{token, video};
    if (!pending_) {
        pending_ = pair;
        remoteStopped_ = false;
        stillWanted_ = std::move(stillWanted);
        requestStartedAt_ = clock_();
        completer_ = Completer<bool>();
        const Future<bool> result = completer_->future();
        sendRequest();
        return result;
    }
    if (*pending_ == pair && completer_ && !completer_->isCompleted()) {
        return completer_->future();
    }
    return Future<bool>::ready(false);
}

void BabyMonitorRecordingHandshake::sendRequest()
{
    lastRequestSentAt_ = clock_();
    // A request the control does not take is answered with false at once, without waiting for the
    // deadline.
    if (!control_->recording(BabyMonitorMethod::recordRequest, pending_->token, pending_->video)) {
        answer(false);
    }
}

// Works before and after consent: an open request is answered false, while for a settled one
// answer() does nothing and just the stop goes out. The pair is copied first because the resends
// in sendStop() need it after pending_ is cleared.
void BabyMonitorRecordingHandshake::release(const QString &token)
{
    if (monitor() || !pending_ || pending_->token != token) {
        return;
    }
    answer(false);
    const Pair former = *pending_;
    pending_.reset();
    stillWanted_ = {};
    if (live()) {
        stopping_ = former;
        stopStartedAt_ = clock_();
        sendStop();
    }
}

void BabyMonitorRecordingHandshake::sendStop()
{
    lastStopSentAt_ = clock_();
    control_->recording(BabyMonitorMethod::recordStop, stopping_->token, stopping_->video);
}

void BabyMonitorRecordingHandshake::tick()
{
    if (!live()) {
        if (!closed_ && !control_->current()) {
            close();
        }
        return;
    }
    const Micros now = clock_();
    if (monitor()) {
        // A failed raising or lowering leaves the two pairs different, so each tick tries again
        // until they agree.
        if (shown_ != wanted_) {
            reconcile();
        }
        return;
    }
    if (pending_ && completer_ && !completer_->isCompleted()) {
        // Times run from the first request: sent at 0 s, it is repeated by ticks about 5 s apart,
        // and a tick at 20 s or later answers false. The pair stays pending until release().
        if (stillWanted_ && stillWanted_() && now - requestStartedAt_ < answerWithin) {
            if (now - lastRequestSentAt_ >= resendAfter) {
                sendRequest();
            }
        } else {
            answer(false);
        }
    }
    if (stopping_) {
        if (now - stopStartedAt_ < answerWithin) {
            if (now - lastStopSentAt_ >= resendAfter) {
                sendStop();
            }
        } else {
            // Without a confirmation the listener gives up announcing the end after 20 s.
            stopping_.reset();
        }
    }
}

void BabyMonitorRecordingHandshake::receive(const BabyMonitorSignal &signal)
{
    if (!live() || !signal.recording()) {
        return;
    }
    const Pair pair{*signal.recording(), signal.mediaVideo()};
    const BabyMonitorMethod method = signal.method();
    if (!monitor()) {
        if (method == BabyMonitorMethod::recordAck) {
            if (pending_ == pair && completer_ && !completer_->isCompleted() && stillWanted_ && stillWanted_()) {
                answer(stateTrue(signal));
            }
            // Only a false acknowledgement confirms the end; a late true one for the same pair
            // leaves the resends running.
            if (stopping_ == pair && stateFalse(signal)) {
                stopping_.reset();
            }
        } else if (method == BabyMonitorMethod::recordStop && pending_ == pair) {
            // The monitor can end a recording already consented to. The answer is then a no-op,
            // and remoteStopped_ with changed() carries the news.
            answer(false);
            remoteStopped_ = true;
            changed();
        }
        return;
    }
    if (method == BabyMonitorMethod::recordRequest) {
        // One token cannot switch between sound and pictures: a request for a held token with the
        // other video flag is dropped without an answer.
        const auto otherFlag = [&pair](const std::optional<Pair> &held) {
            return held && held->token == pair.token && held->video != pair.video;
        };
        if (otherFlag(shown_) || otherFlag(wanted_) || otherFlag(indicated_)) {
            return;
        }
        wanted_ = pair;
        // A resent request whose mark is already up is just acknowledged again, so a lost
        // acknowledgement does not make the mark flicker.
        if (indicated_ == pair && !syncing_) {
            ack(pair, true);
        } else {
            reconcile();
        }
    } else if (method == BabyMonitorMethod::recordStop) {
        if (wanted_ == pair) {
            wanted_.reset();
        }
        // Nothing is shown for this pair, so the end can be confirmed at once. Otherwise the
        // confirmation waits until the mark is down.
        if (shown_ != pair && !syncing_) {
            ack(pair, false);
        } else {
            reconcile();
        }
    }
}

// Monitor

void BabyMonitorRecordingHandshake::ack(const Pair &pair, bool state)
{
    control_->recording(BabyMonitorMethod::recordAck, pair.token, pair.video, state);
}

void BabyMonitorRecordingHandshake::reconcile()
{
    // A run in progress sees the flag and loops once more, so two runs do not overlap. syncing_ is
    // set before the run starts, since a run that finishes without suspending clears it.
    dirty_ = true;
    if (syncing_) {
        return;
    }
    Completer<void> done;
    syncing_ = done.future();
    runDetached(runReconcile(alive_.watch(), done), QStringLiteral("Monitor recording mark"));
}

QCoro::Task<> BabyMonitorRecordingHandshake::runReconcile(Liveness::Watch watch, Completer<void> done)
{
    try {
        co_await reconcileSteps(watch);
    } catch (...) {
        if (watch.alive()) {
            changed();
        }
    }
    if (watch.alive()) {
        syncing_.reset();
    }
    done.complete();
}

QCoro::Task<> BabyMonitorRecordingHandshake::reconcileSteps(Liveness::Watch watch)
{
    const auto hide = hideRecording_;
    const auto show = showRecording_;
    // With B shown and A wanted, a pass hides B, acknowledges B as false, shows A and acknowledges
    // A as true.
    while (dirty_ || shown_ != wanted_) {
        dirty_ = false;
        if (!live()) {
            wanted_.reset();
        }
        // A mark whose raising failed has shown_ set but not indicated_, and is lowered before it
        // is raised again.
        if (shown_ && (shown_ != wanted_ || indicated_ != shown_)) {
            const Pair old = *shown_;
            const Future<void> hiding = hide(old.token);
            co_await hiding;
            if (!watch.alive()) {
                co_return;
            }
            shown_.reset();
            indicated_.reset();
            if (live() && wanted_ != old) {
                ack(old, false);
            }
            changed();
        }
        if (!live()) {
            wanted_.reset();
        }
        const std::optional<Pair> r = wanted_;
        if (!r) {
            continue;
        }
        if (shown_ != r) {
            // Recorded before the call, so a failed or partial raising is still lowered later;
            // indicated_ follows only on success.
            shown_ = r;
            std::function<bool()> stillWanted = [this, watch, r] { return watch.alive() && live() && wanted_ == r; };
            try {
                const Future<void> showing = show(r->token, r->video, std::move(stillWanted));
                co_await showing;
            } catch (...) {
                if (watch.alive() && wanted_ == r) {
                    wanted_.reset();
                }
                throw;
            }
            if (!watch.alive()) {
                co_return;
            }
            indicated_ = r;
        }
        // The wish may have changed while the mark went up. Then no consent is sent, and the next
        // pass lowers the mark.
        if (live() && wanted_ == r) {
            ack(*r, true);
            changed();
        }
    }
}

// closed_ is set first, which makes live() false, so the final run lowers the mark without sending
// acknowledgements. The future covers that run, and later calls get the same one.
Future<void> BabyMonitorRecordingHandshake::close()
{
    if (closed_) {
        return closing_ ? *closing_ : Future<void>::ready();
    }
    closed_ = true;
    answer(false);
    wanted_.reset();
    stopping_.reset();
    pending_.reset();
    stillWanted_ = {};
    *subscribed_ = false;
    if (!monitor()) {
        return Future<void>::ready();
    }
    reconcile();
    if (syncing_) {
        closing_ = *syncing_;
        return *closing_;
    }
    return Future<void>::ready();
}

} // namespace wendl

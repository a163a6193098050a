/*
 * Keeps the pictures of a running session switched on or off from both ends over one control. On
 * the listener, request() picks a fresh token and tick() resends the wanted state until receive()
 * sees that token come back. On the monitor, receive() records the wanted state and schedule()
 * starts one detached coroutine, which drives the sender until applied_ equals wanted_ and then
 * replies. Coroutines can outlive the object, so they consult a liveness watch after each wait
 * before touching members.
 */
#include "monitor/baby_monitor_video.h"

#include "features/social/social_profile_control.h"

namespace wendl {

BabyMonitorVideo::BabyMonitorVideo(Options options)
    : sender_(std::move(options.sender)), changed_(std::move(options.changed)), control_(options.control),
      mayEnable_(std::move(options.mayEnable)), clock_(std::move(options.clock))
{
    // The control is checked first because monitor() in the next test dereferences it.
    if (!control_ || !mayEnable_ || !clock_) {
        raise<ArgumentError>("Invalid monitor video control");
    }
    if (bool(sender_) != monitor()) {
        raise<ArgumentError>("Only the original monitor owns a video sender");
    }
    // awaitingReply_ starts true, so the listener's first tick already sends the default state,
    // on, under this token.
    requestToken_ = SocialProfileControl::newToken();
    incoming_ = std::make_shared<bool>(true);
    // The callback may still be held by the control after this object is gone; the weak pointer
    // then fails to lock, and after close() the flag reads false.
    control_->onIncoming([this, subscribed = std::weak_ptr<bool>(incoming_)](const BabyMonitorSignal &signal) {
        const std::shared_ptr<bool> open = subscribed.lock();
        if (open && *open) {
            receive(signal);
        }
    });
}

BabyMonitorVideo::~BabyMonitorVideo() = default;

void BabyMonitorVideo::changed()
{
    if (changed_) {
        changed_();
    }
}

bool BabyMonitorVideo::available() const
{
    return !closed_ && negotiated();
}

bool BabyMonitorVideo::pending() const
{
    if (closed_ || !negotiated()) {
        return false;
    }
    if (changing_) {
        return true;
    }
    return !monitor() && awaitingReply_;
}

bool BabyMonitorVideo::suspensionUnconfirmed() const
{
    // confirmed_ is unset while an answer is outstanding, and an unset optional never equals true.
    return !monitor() && !closed_ && negotiated() && !wanted_ && confirmed_ == true;
}

bool BabyMonitorVideo::request(bool on)
{
    if (!available() || monitor() || (on && !mayEnable_())) {
        return false;
    }
    wanted_ = on;
    confirmed_.reset();
    // Without this, a request made within five seconds of the last send would wait out the resend
    // interval.
    lastRequestAt_.reset();
    requestToken_ = SocialProfileControl::newToken();
    awaitingReply_ = true;
    tick();
    changed();
    return true;
}

void BabyMonitorVideo::tick()
{
    if (closed_ || !negotiated()) {
        return;
    }
    if (monitor()) {
        schedule();
        return;
    }
    if (!awaitingReply_) {
        return;
    }
    const Micros now = clock_();
    if (lastRequestAt_ && now - *lastRequestAt_ < resendAfter) {
        return;
    }
    // The time is noted only when the send reports success, so a failed send is tried again at the
    // next tick, not five seconds later.
    if (control_->video(wanted_, requestToken_, false)) {
        lastRequestAt_ = now;
    }
}

void BabyMonitorVideo::receive(const BabyMonitorSignal &signal)
{
    if (closed_ || !negotiated() || signal.method() != BabyMonitorMethod::video || !signal.state() ||
        !signal.state()->is_boolean() || !signal.challenge()) {
        return;
    }
    const bool state = signal.state()->get<bool>();
    if (!monitor()) {
        // An answer to an earlier request carries an older token and must not confirm the current
        // one.
        if (*signal.challenge() == requestToken_) {
            confirmed_ = state;
            awaitingReply_ = false;
            changed();
        }
        return;
    }
    lastChallenge_ = *signal.challenge();
    wanted_ = state;
    // A resent request for a state already applied is answered at once, which covers a lost reply.
    if (!changing_ && applied_ == wanted_) {
        reply();
    } else {
        schedule();
    }
}

void BabyMonitorVideo::schedule()
{
    if (closed_ || !negotiated() || !sender_ || changing_ || applied_ == wanted_) {
        return;
    }
    Completer<void> done;
    // Set before the coroutine starts, since it may finish without suspending and reset this
    // member itself.
    changing_ = done.future();
    runDetached(runChange(alive_.watch(), done), QStringLiteral("Monitor video change"));
}

QCoro::Task<> BabyMonitorVideo::runChange(Liveness::Watch watch, Completer<void> done)
{
    co_await change(watch);
    if (watch.alive()) {
        changing_.reset();
        changed();
    }
    done.complete();
}

QCoro::Task<> BabyMonitorVideo::change(Liveness::Watch watch)
{
    // A local copy, because the object and its sender_ may be destroyed while the switch is
    // awaited.
    const std::function<Future<void>(bool)> sender = sender_;
    try {
        while (!closed_ && negotiated() && applied_ != wanted_) {
            // receive() may change wanted_ during the wait. If off is being applied when on
            // arrives, applied_ becomes false, the loop runs again with true, and a single reply
            // reports true.
            const bool target = wanted_;
            const Future<void> switching = sender(target);
            co_await switching;
            if (!watch.alive() || closed_ || !negotiated()) {
                co_return;
            }
            applied_ = target;
            lastError_ = nullptr;
        }
        if (!closed_ && negotiated()) {
            reply();
        }
    } catch (...) {
        if (watch.alive() && !closed_) {
            // The reply carries the old state; the next tick tries again.
            lastError_ = std::current_exception();
            reply();
        }
    }
}

void BabyMonitorVideo::reply()
{
    if (!lastChallenge_ || closed_ || !negotiated()) {
        return;
    }
    control_->video(applied_, *lastChallenge_, true);
}

Future<void> BabyMonitorVideo::close()
{
    closed_ = true;
    if (closing_) {
        return *closing_;
    }
    Completer<void> done;
    closing_ = done.future();
    runDetached(runClose(alive_.watch(), done), QStringLiteral("Monitor video close"));
    // closing_ may already be reset here if nothing had to be awaited, so the future comes from
    // the completer.
    return done.future();
}

QCoro::Task<> BabyMonitorVideo::runClose(Liveness::Watch watch, Completer<void> done)
{
    if (changing_) {
        // Copied because runChange() resets changing_ before it completes this future.
        const Future<void> changing = *changing_;
        co_await changing;
    }
    if (watch.alive()) {
        *incoming_ = false;
        closing_.reset();
    }
    done.complete();
}

} // namespace wendl

/*
 * Plays queued clips one at a time through a single loop coroutine, while output stops run one
 * after another on their own chain. offer() adds an id and kick() starts the loop unless one is
 * running; the loop waits for outstanding stops, then claims, loads and plays the first id.
 * context(), discard() and close() raise the generation and, where sound must end, request a stop.
 * The loop compares generations between its steps, and every coroutine checks its watch after a
 * wait before touching members again.
 */
#include "talkie/talkie_playback_queue.h"

namespace wendl {

namespace {

template<typename T>
bool running(const std::optional<Future<T>> &operation)
{
    return operation && !operation->isReady();
}

} // namespace

TalkiePlaybackQueue::TalkiePlaybackQueue(Callbacks callbacks, bool publicScope)
    : callbacks_(std::move(callbacks)), publicScope_(publicScope)
{
}

TalkiePlaybackQueue::~TalkiePlaybackQueue() = default;

void TalkiePlaybackQueue::notify() const
{
    if (!callbacks_.onChange) {
        return;
    }
    try {
        callbacks_.onChange();
    } catch (...) {
        // The owner's observers must not break the queue.
    }
}

bool TalkiePlaybackQueue::mayPlay() const
{
    return listening_ && !stopFailed_ && !closed_ && !capturing_;
}

void TalkiePlaybackQueue::context(bool capturing, bool active, bool hearAllowed, bool wantsListening, bool current)
{
    if (closed_) {
        return;
    }
    const bool listening = active && current && hearAllowed && (!publicScope_ || wantsListening);
    // Only a change in the combined result counts. Outside the public scope, for example, toggling
    // wantsListening changes nothing here, so the clip being played is not cut off.
    if (listening == listening_ && capturing == capturing_) {
        return;
    }
    listening_ = listening;
    capturing_ = capturing;
    ++generation_;
    // Recording only pauses the queue: waiting ids stay and are played once capturing ends. Losing
    // the right to listen drops them.
    if (!listening) {
        pending_.clear();
    }
    if (!listening || capturing) {
        requestStop();
    }
    notify();
    kick();
}

bool TalkiePlaybackQueue::offer(const QString &id)
{
    // Ids are accepted while capturing, unlike in mayPlay(), and wait their turn. The capacity
    // leaves out the current clip, so up to 21 ids can be tracked at once.
    if (!listening_ || stopFailed_ || closed_ || current_ == id || pending_.contains(id) ||
        pending_.size() >= capacity) {
        return false;
    }
    pending_.append(id);
    notify();
    kick();
    return true;
}

void TalkiePlaybackQueue::discard(const QString &id)
{
    if (closed_) {
        return;
    }
    bool changed = pending_.removeAll(id) > 0;
    // Remembering the discarded id keeps a second discard of the same clip from raising the
    // generation and requesting another stop while the first is still unwinding.
    if (current_ == id && discardedCurrent_ != id) {
        discardedCurrent_ = id;
        ++generation_;
        requestStop();
        changed = true;
    }
    if (!changed) {
        return;
    }
    notify();
    kick();
}

bool TalkiePlaybackQueue::tracks(const QString &id) const
{
    return current_ == id || pending_.contains(id);
}

void TalkiePlaybackQueue::kick()
{
    if (!mayPlay() || running(pump_) || pending_.isEmpty()) {
        return;
    }
    Future<void> pump = share(runLoop(alive_.watch()));
    pump_ = pump;
    // An id offered after the loop's last look at the list, but before its future settles, finds
    // the loop still running and starts nothing. This second kick picks it up.
    pump.onSettled([this, watch = alive_.watch()] {
        if (watch.alive()) {
            kick();
        }
    });
}

QCoro::Task<> TalkiePlaybackQueue::runLoop(Liveness::Watch watch)
{
    // A step of its own, so that the loop is known as running before it calls out.
    co_await afterCurrentStep();
    while (true) {
        // Nothing starts while an output stop still runs; a stop asked during the last clip
        // would otherwise cut the next one.
        const Future<void> stops = stopChain_.idle();
        co_await stops.settled();
        if (!watch.alive() || !mayPlay() || pending_.isEmpty()) {
            co_return;
        }
        const std::uint64_t generation = generation_;
        const QString id = pending_.takeFirst();
        current_ = id;
        notify();
        // If discard() raises the generation from 4 to 5 during the claim, this answers false and
        // the clip is never loaded. Once play has begun, only the requested output stop can cut it
        // short.
        auto counts = [this, watch, generation] { return watch.alive() && mayPlay() && generation_ == generation; };
        std::exception_ptr error;
        try {
            const bool claimed = co_await callbacks_.claim(id);
            if (claimed && counts()) {
                TalkieClip clip = co_await callbacks_.load(id);
                if (clip && counts()) {
                    co_await callbacks_.play(std::move(clip));
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!watch.alive()) {
            co_return;
        }
        if (error) {
            lastError_ = error;
            // The stop is awaited before the loop moves on. If it succeeds, the failed clip is
            // skipped and the next one follows; if it fails, stopFailed_ ends the loop and the
            // stop's error replaces the clip's in lastError_.
            const Future<void> stopping = requestStop();
            co_await stopping.settled();
            if (!watch.alive()) {
                co_return;
            }
        }
        current_.reset();
        discardedCurrent_.reset();
        notify();
    }
}

Future<void> TalkiePlaybackQueue::requestStop()
{
    return stopChain_.run<void>([this, watch = alive_.watch()] { return runStop(watch); });
}

QCoro::Task<> TalkiePlaybackQueue::runStop(Liveness::Watch watch)
{
    if (!watch.alive()) {
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await callbacks_.stopOutput();
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    // The latest stop decides, so a success clears an earlier failure. lastError_ is kept even
    // then, which is why runDrain() tests stopFailed_ as well and does not raise for a clip that
    // merely failed to play.
    stopFailed_ = error != nullptr;
    if (error) {
        lastError_ = error;
    }
    notify();
}

Future<bool> TalkiePlaybackQueue::retryStop()
{
    if (closed_) {
        return Future<bool>::ready(false);
    }
    if (!stopFailed_) {
        return Future<bool>::ready(true);
    }
    return share(runRetry(alive_.watch()));
}

QCoro::Task<bool> TalkiePlaybackQueue::runRetry(Liveness::Watch watch)
{
    const Future<void> stopping = requestStop();
    co_await stopping.settled();
    if (!watch.alive()) {
        co_return false;
    }
    kick();
    co_return !stopFailed_;
}

Future<void> TalkiePlaybackQueue::drain()
{
    return share(runDrain(alive_.watch()));
}

QCoro::Task<> TalkiePlaybackQueue::runDrain(Liveness::Watch watch)
{
    co_await settleWork(watch);
    if (watch.alive() && stopFailed_ && lastError_) {
        std::rethrow_exception(lastError_);
    }
}

QCoro::Task<> TalkiePlaybackQueue::settleWork(Liveness::Watch watch)
{
    const Future<void> stops = stopChain_.idle();
    co_await stops.settled();
    if (!watch.alive() || !running(pump_)) {
        co_return;
    }
    // Waits on a copy, because kick() may put a new loop into pump_ in the meantime.
    const Future<void> pump = *pump_;
    co_await pump.settled();
    if (!watch.alive()) {
        co_return;
    }
    // The loop may have asked for a stop as it ended.
    const Future<void> last = stopChain_.idle();
    co_await last.settled();
}

Future<void> TalkiePlaybackQueue::close()
{
    if (closing_) {
        return *closing_;
    }
    closed_ = true;
    listening_ = false;
    ++generation_;
    pending_.clear();
    requestStop();
    notify();
    // Unlike drain(), this does not raise a failed stop's error; it stays readable through
    // stopFailed() and lastError(). Later calls get the same future.
    closing_ = share(settleWork(alive_.watch()));
    return *closing_;
}

} // namespace wendl

/*
 * Suspends a caller until the probe reports focus while its condition holds. The resumed-state
 * observer, a periodic poll and the cancel future all complete one shared Wait, and the first
 * completion counts. The coroutine then closes that Wait, drops poll and observer, and tests
 * condition and focus again before it answers.
 */
#include "platform/foreground_gate.h"

#include "platform/application_state.h"
#include "platform/foreground_probe.h"
#include "platform/signal_observation.h"

#include <memory>

namespace wendloper {
namespace {

// One open wait: completes once, and is closed (no further completion) when the wait ends.
struct Wait {
    wendl::Completer<bool> done;
    bool closed = false;

    void finish(bool value)
    {
        if (!closed && !done.isCompleted()) {
            done.complete(value);
        }
    }
};

} // namespace

ForegroundGate::ForegroundGate(platform::ForegroundProbe &probe, ApplicationState &state,
                               wendl::TimeSource &time)
    : probe_(probe), state_(state), time_(time)
{
}

bool ForegroundGate::appHasForegroundFocus() const
{
    return probe_.hasForegroundFocus();
}

QCoro::Task<bool> ForegroundGate::waitForAppForeground(wendl::Future<void> cancel,
                                                       std::function<bool()> condition,
                                                       wendl::Micros timeout)
{
    if (!condition()) {
        co_return false;
    }
    if (appHasForegroundFocus()) {
        co_return true;
    }
    auto wait = std::make_shared<Wait>();
    ++openWaits_;
    std::function<void()> unobserve = observe<bool>(state_.bindableResumed(), [this, wait, condition](const bool &resumed) {
        if (!resumed || wait->closed) {
            return;
        }
        // Judge the focus after the frame the resumed window draws.
        wendl::MicrotaskQueue::post([this, wait, condition] {
            // The wait may have ended between the post and this run, so closed is tested again.
            if (!wait->closed && appHasForegroundFocus()) {
                wait->finish(condition());
            }
        });
    });
    // Catches what the observer can't: focus gained without a change of the resumed state, and a
    // condition that stops holding.
    std::unique_ptr<wendl::Timer> poll = time_.periodic(kPollInterval, [this, wait, condition] {
        if (wait->closed) {
            return;
        }
        const bool holds = condition();
        const bool focused = appHasForegroundFocus();
        // Only a holding condition without focus keeps waiting; a failed condition completes the
        // wait with false.
        if (holds && !focused) {
            return;
        }
        wait->finish(holds && focused);
    });
    cancel.onSettled([wait] { wait->finish(false); });

    bool result = false;
    bool failed = false;
    std::exception_ptr error;
    try {
        // A zero or negative timeout skips the wait and leaves the result false.
        if (timeout > wendl::Micros(0)) {
            result = co_await wendl::withTimeout(wait->done.future(), timeout, time_);
        }
    } catch (const wendl::TimeoutError &) {
        result = false;
    } catch (...) {
        failed = true;
        error = std::current_exception();
    }
    // Closed comes first, so a callback still queued finds the wait ended.
    wait->closed = true;
    if (!wait->done.isCompleted()) {
        wait->done.complete(false); // settles what still listens to it, so nothing is kept alive
    }
    poll.reset();
    unobserve();
    --openWaits_;
    if (failed) {
        std::rethrow_exception(error);
    }
    // Focus or condition may have changed between the completion and this resumption.
    co_return result && condition() && appHasForegroundFocus();
}

} // namespace wendloper

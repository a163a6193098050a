/*
 * Carries out a hotspot join and the return to the earlier network as two detached runs, each with
 * a shared outcome that callers await. The join polls in two phases: until the interface is on the
 * temporary profile, then until it has a fitting address on a public network. Stopping only raises
 * a flag, which the join tests between its system calls; the restore waits for the join to end
 * before it touches the interface. What the join recorded on its way decides how much the restore
 * has to undo.
 */
#include "platform/windows_hotspot_session.h"

#include "core/async.h"
#include "core/bytes.h"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <vector>

namespace wendloper {

// The outcome of one run, for any number of waiters on this loop. Waiters resume inline as the
// run ends (the WLAN worker's loop has no deferred-step queue).
struct WindowsHotspotSession::Shared {
    bool done = false;
    QString value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    struct Awaiter {
        // Keeps the outcome alive while the waiter is suspended.
        std::shared_ptr<Shared> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    void settle()
    {
        // Set before any waiter resumes: code that awaits this outcome again from inside a resume
        // must pass straight through, since the list is not walked a second time.
        done = true;
        const auto waiting = std::move(waiters);
        waiters.clear();
        for (std::coroutine_handle<> handle : waiting) {
            handle.resume();
        }
    }
};

namespace {

using Shared = WindowsHotspotSession::Shared;

// Holds the state and the callable by value for the whole run, and stores any exception instead of
// letting it out, so settle() is reached and no waiter stays suspended. A run without a result
// leaves value empty.
template <typename Run> QCoro::Task<> runShared(std::shared_ptr<Shared> state, Run run)
{
    try {
        if constexpr (std::is_same_v<decltype(run()), QCoro::Task<QString>>) {
            state->value = co_await run();
        } else {
            co_await run();
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->settle();
}

// Waits for the run; rethrows its failure.
QCoro::Task<QString> outcome(std::shared_ptr<Shared> state)
{
    co_await Shared::Awaiter{state};
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    // Copied rather than moved, because several waiters may read the same outcome.
    QString value = state->value;
    co_return value;
}

[[noreturn]] void cancelled()
{
    wendl::raise<wendl::StateError>("Hotspot session cancelled");
}

std::int64_t microsOf(std::chrono::microseconds duration)
{
    return duration.count();
}

} // namespace

WindowsHotspotSession::WindowsHotspotSession(WindowsWlanApi &api, wendl::HotspotParameters parameters,
                                             QString token, wendl::TimeSource &time)
    : api_(api), token_(std::move(token)), parameters_(std::move(parameters)), time_(time), clock_(time)
{
    if (!wendl::isToken(token_)) {
        wendl::raise<wendl::FormatError>("Invalid hotspot token");
    }
}

WindowsHotspotSession::~WindowsHotspotSession() = default;

QString WindowsHotspotSession::profileName(const QString &token)
{
    return QStringLiteral("Wendloper-") + token;
}

void WindowsHotspotSession::checkActive() const
{
    if (cancelled_) {
        cancelled();
    }
}

// Requires both the profile name and the SSID; no connection at all gives false.
bool WindowsHotspotSession::ours(const std::optional<WindowsWlanConnection> &connection) const
{
    return connection && connection->profileName == profileName(token_) && connection->ssid == parameters_.ssid();
}

bool WindowsHotspotSession::reached(wendl::Timestamp deadline) const
{
    return clock_.now() >= deadline;
}

QCoro::Task<> WindowsHotspotSession::wait()
{
    co_await time_.sleep(pollInterval);
}

// Not a coroutine itself, so the two refusals are thrown by the call and not on awaiting.
QCoro::Task<QString> WindowsHotspotSession::start(bool confirmed)
{
    if (start_ || cancelled_) {
        wendl::raise<wendl::StateError>("Hotspot session already owned");
    }
    if (!confirmed) {
        wendl::raise<wendl::StateError>("Wi-Fi change requires confirmation");
    }
    // Stored before the join runs, so a second start is refused and a stop finds the outcome to
    // wait for.
    start_ = std::make_shared<Shared>();
    wendl::runDetached(runShared(start_, [this] { return join(); }), QStringLiteral("hotspot join"));
    return outcome(start_);
}

QCoro::Task<QString> WindowsHotspotSession::join()
{
    const QStringList interfaces = co_await api_.interfaces();
    checkActive();
    if (interfaces.isEmpty()) {
        wendl::raise<wendl::StateError>("No Wi-Fi interface available");
    }
    const QString interface = interfaces.first();
    interface_ = interface;
    previous_ = co_await api_.connection(interface);
    checkActive();
    // The way back is by saved profile name, so a temporary or nameless connection could not be
    // restored. Refused before anything is changed.
    if (previous_ && (previous_->temporary || previous_->profileName.isEmpty())) {
        wendl::raise<wendl::StateError>("Existing temporary Wi-Fi connection is in use");
    }

    co_await api_.connectTemporary(interface, token_, parameters_);
    // Set before the next cancellation test: a stop that came during the connect ends the join in
    // the loop below, and the restore then knows there is a connect to undo. If the connect
    // throws, the flag stays false and the restore leaves the interface alone.
    connectStarted_ = true;
    // One limit of 15,000,000 microseconds for both phases: a switch that takes 6 s leaves 9 s for
    // the address.
    const wendl::Timestamp deadline = clock_.now().plusMicros(microsOf(joinDeadline));

    while (!joined_) {
        if (cancelled_) {
            cancelled();
        }
        const std::optional<WindowsWlanConnection> current = co_await api_.connection(interface);
        if (cancelled_) {
            cancelled();
        }
        if (ours(current)) {
            joined_ = true;
            break;
        }
        // Still on the previous network: the switch has not happened yet.
        const QString previousName = previous_ ? previous_->profileName : QString();
        // With "Home" as the previous network, "Home" or no connection means polling on, while
        // "Cafe" ends the join. Without a previous network, any other named profile ends it.
        if (current && current->profileName != previousName) {
            wendl::raise<wendl::StateError>("Wi-Fi changed by user");
        }
        if (reached(deadline)) {
            wendl::raise<wendl::TimeoutError>("Temporary Wi-Fi connection timed out");
        }
        co_await wait();
    }

    for (;;) {
        if (reached(deadline)) {
            wendl::raise<wendl::TimeoutError>("Temporary Wi-Fi address unavailable");
        }
        checkActive();
        const std::optional<WindowsWlanConnection> current = co_await api_.connection(interface);
        checkActive();
        if (!ours(current)) {
            wendl::raise<wendl::StateError>("Temporary Wi-Fi connection lost");
        }
        const std::optional<WindowsWlanAddress> address = co_await api_.localAddress(interface);
        checkActive();
        if (address && wendl::HotspotParameters::sameSubnet(parameters_.host(), address->address,
                                                            address->prefixLength)) {
            const std::optional<bool> isPublic = co_await api_.readWindowsPublicNetwork(interface);
            checkActive();
            // The category came from a separate call, so the connection is read once more;
            // otherwise the answer might belong to a network the interface has since moved to.
            const std::optional<WindowsWlanConnection> after = co_await api_.connection(interface);
            checkActive();
            if (!ours(after)) {
                wendl::raise<wendl::StateError>("Temporary Wi-Fi connection changed");
            }
            // False ends the join, true completes it, and no answer yet leads to another poll
            // until the deadline.
            if (isPublic && !*isPublic) {
                throw WindowsPublicNetworkRequired();
            }
            if (isPublic) {
                QString joinedAddress = address->address;
                co_return joinedAddress;
            }
        }
        co_await wait();
    }
}

QCoro::Task<> WindowsHotspotSession::stop()
{
    cancelled_ = true;
    // A successful run stays stored, so later stops get its outcome and do not restore twice.
    if (!stop_) {
        stop_ = std::make_shared<Shared>();
        wendl::runDetached(runShared(stop_, [this] { return restore(); }), QStringLiteral("hotspot restore"));
    }
    const std::shared_ptr<Shared> running = stop_;
    try {
        co_await outcome(running);
    } catch (...) {
        // Several waiters can see the same failure. The first to resume may already have started a
        // fresh run, which the comparison keeps the others from dropping.
        if (stop_ == running) {
            stop_.reset();
        }
        throw;
    }
}

QCoro::Task<> WindowsHotspotSession::restore()
{
    if (start_) {
        // Awaited without outcome(), so the join's failure, expected after a cancel, does not stop
        // the restore.
        co_await Shared::Awaiter{start_};
    }
    if (!connectStarted_ || !interface_) {
        co_return;
    }
    const QString interface = *interface_;
    const QString previousName = previous_ ? previous_->profileName : QString();
    const std::optional<WindowsWlanConnection> current = co_await api_.connection(interface);
    // On "Home" again, joined_ decides: true means the interface left the hotspot and needs
    // nothing; false means the connect may still be pending and has to be cancelled.
    if (current && !ours(current) && (current->profileName != previousName || joined_)) {
        co_return; // already on another network, by the user's choice or by itself: left alone
    }
    // Also cancels a temporary connect still pending while the interface is on the previous network.
    co_await api_.disconnect(interface);
    if (!previous_) {
        co_return;
    }
    co_await api_.connectProfile(interface, previousName);
    const wendl::Timestamp deadline = clock_.now().plusMicros(microsOf(restoreDeadline));
    for (;;) {
        const std::optional<WindowsWlanConnection> now = co_await api_.connection(interface);
        // A third network also ends the wait, as the restore does not override it. No connection,
        // or still the temporary one, means polling on.
        if (now && (now->profileName == previousName || !ours(now))) {
            co_return;
        }
        if (reached(deadline)) {
            wendl::raise<wendl::TimeoutError>("Previous Wi-Fi connection unavailable");
        }
        co_await wait();
    }
}

} // namespace wendloper

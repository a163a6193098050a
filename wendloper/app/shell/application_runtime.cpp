/*
 * Drives the life of the service graph: building it on wake, dropping it on sleep, exchanging it
 * on request and taking it down on close. The public calls hand their step to chain_, and the
 * steps share current_, the screen flags and the leftovers of an unfinished sleep or replacement.
 * Every step can be suspended while the runtime is destroyed, so it copies the liveness token
 * first and checks it after an await before touching members again. A failed wake or replacement
 * is reported through failStep(), which also passes the error on.
 */
#include "app/shell/application_runtime.h"

#include "service/core/app_services.h"

#include "core/errors.h"

namespace wendloper {

ApplicationRuntime::ApplicationRuntime(PlatformDiscoveryBridge &bridge, RuntimeCallbacks callbacks,
                                       wendl::TimeSource &time, wendl::Micros recoveryLimit)
    : bridge_(bridge), callbacks_(std::move(callbacks)), time_(time), recoveryLimit_(recoveryLimit)
{
}

ApplicationRuntime::~ApplicationRuntime()
{
    // The bridge outlives the runtime; it must not wake a runtime that is gone.
    bridge_.setRuntimeCallbacks({}, {});
}

// Rethrows the error to learn its type, so the pointer must not be null. A StateError counts only
// if its text equals kClosedMessage, the one ensureAlive() raises; any other StateError gives
// false.
bool ApplicationRuntime::isClosedError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::StateError &closed) {
        return closed.message() == QLatin1String(kClosedMessage);
    } catch (...) {
        return false;
    }
}

// Works from the token alone and touches no member, because it is called when the runtime may
// already be gone.
void ApplicationRuntime::ensureAlive(const Liveness &alive)
{
    if (alive.expired()) {
        wendl::raise<wendl::StateError>(kClosedMessage);
    }
}

QCoro::Task<> ApplicationRuntime::initialize()
{
    const Liveness alive = alive_;
    // Installed before the bridge's readiness is awaited, so a wake or sleep it asks for in the
    // meantime reaches the runtime.
    bridge_.setRuntimeCallbacks([this](bool showUi) { return wake(showUi); }, [this] { return sleep(); });
    QCoro::Task<> ready = bridge_.ready();
    co_await ready;
    ensureAlive(alive);
    wendl::Future<void> woken = wake(bridge_.uiVisible());
    co_await woken;
}

wendl::Future<void> ApplicationRuntime::wake(bool showUi)
{
    if (showUi) {
        // Shown at once, before the step runs. wakeStep() asks again, since finishing a pending
        // sleep may have removed this screen.
        showLoading();
    }
    return chain_.run<void>([this, showUi] { return wakeStep(showUi); });
}

wendl::Future<void> ApplicationRuntime::sleep()
{
    return chain_.run<void>([this] { return sleepStep(); });
}

wendl::Future<void> ApplicationRuntime::replaceServices()
{
    return chain_.run<void>([this] { return replaceStep(); });
}

wendl::Future<void> ApplicationRuntime::close()
{
    // Set right away and not in the step, so a wake or replacement under way sees it at its next
    // check and stops before building or mounting more.
    closed_ = true;
    return chain_.run<void>([this] { return closeStep(); });
}

void ApplicationRuntime::showLoading()
{
    if (closed_) {
        return;
    }
    // Nothing is shown over a mounted application, twice in a row, or while the UI is not visible.
    if (!mounted_ && !loadingShown_ && bridge_.uiVisible()) {
        callbacks_.showLoading();
        loadingShown_ = true;
    }
}

QCoro::Task<> ApplicationRuntime::unmountIfNeeded()
{
    if (!mounted_ && !loadingShown_) {
        co_return;
    }
    const Liveness alive = alive_;
    QCoro::Task<> unmounting = callbacks_.unmount();
    co_await unmounting;
    ensureAlive(alive);
    // Both flags are cleared only after the unmount has succeeded; if it throws they stay set, and
    // the next call tries again.
    mounted_ = false;
    loadingShown_ = false;
}

// Completes a sleep that sleepStep() began: first the screen goes, then the registry it was bound
// to is reset. The pending marks are cleared last, so after a failure the next wake, close or
// teardown picks the work up again.
QCoro::Task<> ApplicationRuntime::finishSleep()
{
    if (!sleepPending_) {
        co_return;
    }
    const Liveness alive = alive_;
    QCoro::Task<> unmounting = unmountIfNeeded();
    co_await unmounting;
    ensureAlive(alive);
    // The local pointer keeps the registry alive while its own reset is awaited.
    if (std::shared_ptr<AppServices> dropped = awaitingSleep_) {
        wendl::Future<void> reset = dropped->reset();
        co_await reset;
        ensureAlive(alive);
    }
    awaitingSleep_.reset();
    sleepPending_ = false;
}

QCoro::Task<> ApplicationRuntime::recover()
{
    // A recovery that exceeds recoveryLimit_ ends in an error, and the calling step then builds no
    // graph.
    wendl::Future<void> recovered = wendl::withTimeout(callbacks_.recover(), recoveryLimit_, time_,
                                                       QStringLiteral("Local data recovery timed out"));
    co_await recovered;
}

// Ends by throwing in every case, so the future of the failed step carries the error. No member is
// used after the await, hence no liveness check.
QCoro::Task<> ApplicationRuntime::failStep(std::exception_ptr error)
{
    callbacks_.onError(error, QString());
    QCoro::Task<> reporting = bridge_.runtimeReady(false);
    co_await reporting;
    std::rethrow_exception(error);
}

QCoro::Task<> ApplicationRuntime::wakeStep(bool showUi)
{
    const Liveness alive = alive_;
    std::exception_ptr error;
    try {
        // replaceStep() clears teardown_ only after a successful teardown. If that one failed, its
        // error fails this wake too, and no new graph is built beside services that did not come
        // down.
        if (teardown_) {
            wendl::Future<void> pending = *teardown_;
            co_await pending;
            ensureAlive(alive);
        }
        QCoro::Task<> finishing = finishSleep();
        co_await finishing;
        ensureAlive(alive);
        if (showUi) {
            showLoading();
        }
        if (closed_) {
            co_return;
        }
        // A graph that is still there is kept. The wake then mounts it if needed and runs
        // afterStart again, without recovery or rebuilding.
        if (!current_) {
            QCoro::Task<> recovering = recover();
            co_await recovering;
            ensureAlive(alive);
            // A close asked for meanwhile builds nothing more.
            if (closed_) {
                co_return;
            }
            QCoro::Task<std::shared_ptr<AppServices>> building = callbacks_.buildServices();
            std::shared_ptr<AppServices> built = co_await building;
            ensureAlive(alive);
            // Stored before closed_ is checked, so that closeStep() finds the new graph and can
            // take it down.
            current_ = std::move(built);
        }
        // Neither shown nor started once closed; the close resets it.
        if (closed_) {
            co_return;
        }
        std::shared_ptr<AppServices> services = current_;
        // Visibility is asked again because it may have changed during the awaits above. An
        // application already on screen is not mounted a second time.
        if (showUi && bridge_.uiVisible() && !mounted_) {
            callbacks_.mount(*services);
            mounted_ = true;
            loadingShown_ = false;
        }
        QCoro::Task<> starting = callbacks_.afterStart(services);
        co_await starting;
        ensureAlive(alive);
        QCoro::Task<> reporting = bridge_.runtimeReady(true);
        co_await reporting;
    } catch (...) {
        // Kept for after the handler, since failStep() has to be awaited and co_await is not
        // allowed inside a catch block.
        error = std::current_exception();
    }
    if (error) {
        // With the runtime gone there are no callbacks or bridge to report to, so the error is
        // only passed on.
        if (alive.expired()) {
            std::rethrow_exception(error);
        }
        QCoro::Task<> failing = failStep(error);
        co_await failing;
    }
}

QCoro::Task<> ApplicationRuntime::closeStep()
{
    const Liveness alive = alive_;
    if (teardown_) {
        wendl::Future<void> pending = *teardown_;
        co_await pending.settled();
        ensureAlive(alive);
    }
    QCoro::Task<> finishing = finishSleep();
    co_await finishing;
    ensureAlive(alive);
    QCoro::Task<> unmounting = unmountIfNeeded();
    co_await unmounting;
    ensureAlive(alive);
    // Emptied before the first await on the graph, so current_ no longer leads to services that
    // are shutting down. It is already null after a sleep, and the close is then done.
    std::shared_ptr<AppServices> closing = std::exchange(current_, nullptr);
    if (!closing) {
        co_return;
    }
    // Held by pointer, so that the transport settles its identity storage after the reset.
    std::shared_ptr<RuntimeTransport> transport;
    if (closing->contains<RuntimeTransport>()) {
        transport = closing->readShared<RuntimeTransport>();
    }
    std::exception_ptr shutdownError;
    if (transport) {
        try {
            QCoro::Task<> shuttingDown = transport->shutdown();
            co_await shuttingDown;
        } catch (...) {
            // Passed on once the graph is reset all the same.
            shutdownError = std::current_exception();
        }
        ensureAlive(alive);
    }
    // From here on the step uses only its own locals, so it can finish even if the runtime is
    // destroyed meanwhile.
    wendl::Future<void> reset = closing->reset();
    co_await reset;
    if (transport) {
        QCoro::Task<> settling = transport->settleIdentityStorage();
        co_await settling;
    }
    if (shutdownError) {
        std::rethrow_exception(shutdownError);
    }
}

QCoro::Task<> ApplicationRuntime::sleepStep()
{
    // The UI may have come back between the request and this step; the sleep is then dropped and
    // the graph stays.
    if (bridge_.uiVisible()) {
        co_return;
    }
    const Liveness alive = alive_;
    // A graph left over from an earlier unfinished sleep keeps its place here, because
    // finishSleep() still has to reset it.
    if (!awaitingSleep_) {
        awaitingSleep_ = current_;
    }
    std::shared_ptr<AppServices> dropped = std::exchange(current_, nullptr);
    // Set even without a graph, since a loading screen may still have to be removed.
    sleepPending_ = true;
    std::exception_ptr shutdownError;
    if (dropped && dropped->contains<RuntimeTransport>()) {
        try {
            QCoro::Task<> shuttingDown = dropped->read<RuntimeTransport>().shutdown();
            co_await shuttingDown;
        } catch (...) {
            // Passed on below, once the dropped graph is unmounted and reset.
            shutdownError = std::current_exception();
        }
        ensureAlive(alive);
    }
    QCoro::Task<> finishing = finishSleep();
    co_await finishing;
    if (shutdownError) {
        std::rethrow_exception(shutdownError);
    }
}

// Takes the old graph down in a fixed order: eligibility withdrawn, screen removed, transport shut
// down, registry reset, identity storage settled. Both pointers come by value, so the coroutine
// itself keeps the objects alive to its end.
QCoro::Task<> ApplicationRuntime::teardown(std::shared_ptr<RuntimeTransport> transport,
                                           std::shared_ptr<AppServices> replaced)
{
    const Liveness alive = alive_;
    QCoro::Task<> ineligible = bridge_.setEligibility(false);
    co_await ineligible;
    ensureAlive(alive);
    QCoro::Task<> finishing = finishSleep();
    co_await finishing;
    ensureAlive(alive);
    QCoro::Task<> unmounting = unmountIfNeeded();
    co_await unmounting;
    ensureAlive(alive);
    // The unmount has just cleared the screen flags, so the loading screen can appear for the rest
    // of the teardown.
    showLoading();
    if (transport) {
        QCoro::Task<> shuttingDown = transport->shutdown();
        co_await shuttingDown;
    }
    if (replaced) {
        wendl::Future<void> reset = replaced->reset();
        co_await reset;
    }
    if (transport) {
        QCoro::Task<> settling = transport->settleIdentityStorage();
        co_await settling;
    }
}

QCoro::Task<> ApplicationRuntime::replaceStep()
{
    const Liveness alive = alive_;
    std::exception_ptr error;
    try {
        // Held by pointer, so the transport outlives the reset of its registry and can still
        // settle its identity storage afterwards.
        std::shared_ptr<RuntimeTransport> transport;
        if (current_ && current_->contains<RuntimeTransport>()) {
            transport = current_->readShared<RuntimeTransport>();
        }
        // After a failed attempt current_ is already empty; the graph that still waits for its
        // teardown stays recorded here.
        if (!beingReplaced_) {
            beingReplaced_ = current_;
        }
        current_.reset();
        // A teardown left by an earlier attempt is awaited again instead of being started a second
        // time.
        if (!teardown_) {
            teardown_ = wendl::withTimeout(teardown(transport, beingReplaced_), recoveryLimit_, time_,
                                           QStringLiteral("Service teardown timed out"));
        }
        wendl::Future<void> tornDown = *teardown_;
        co_await tornDown;
        ensureAlive(alive);
        // Reached only after a successful teardown, which frees the way for later wakes and
        // replacements.
        teardown_.reset();
        beingReplaced_.reset();
        if (closed_) {
            co_return;
        }
        showLoading();
        // Runs between the two graphs: the old one is down and the new one has not been built.
        QCoro::Task<> recovering = recover();
        co_await recovering;
        ensureAlive(alive);
        if (closed_) {
            co_return;
        }
        QCoro::Task<std::shared_ptr<AppServices>> building = callbacks_.buildServices();
        std::shared_ptr<AppServices> built = co_await building;
        ensureAlive(alive);
        // Stored before the closed_ check, so a close requested during the build still finds this
        // graph to reset.
        current_ = std::move(built);
        if (closed_) {
            co_return;
        }
        std::shared_ptr<AppServices> services = current_;
        // Needs no check of mounted_, unlike wakeStep(), because the teardown has removed whatever
        // was on screen.
        if (bridge_.uiVisible()) {
            callbacks_.mount(*services);
            mounted_ = true;
            loadingShown_ = false;
        }
        QCoro::Task<> starting = callbacks_.afterStart(services);
        co_await starting;
        ensureAlive(alive);
        QCoro::Task<> reporting = bridge_.runtimeReady(true);
        co_await reporting;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (alive.expired()) {
            std::rethrow_exception(error);
        }
        QCoro::Task<> failing = failStep(error);
        co_await failing;
    }
}

} // namespace wendloper

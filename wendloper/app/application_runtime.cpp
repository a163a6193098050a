/*
 * Moves the application between awake, asleep and replaced service registries. The public calls
 * hand their step to chain_; a step works on current_, the registry in use, and on the screen
 * flags mounted_ and loadingShown_, which are never both true. Waking recovers local data, builds
 * and mounts, while sleeping takes the registry out of current_ and unwinds it. Unfinished work
 * stays recorded in sleepPending_, awaitingSleep_, beingReplaced_ and teardown_, so that a later
 * step can pick it up before it builds.
 */
#include "app/application_runtime.h"

#include "service/app_services.h"

namespace wendloper {

ApplicationRuntime::ApplicationRuntime(PlatformDiscoveryBridge &bridge, RuntimeCallbacks callbacks,
                                       wendl::TimeSource &time, wendl::Micros recoveryLimit)
    : bridge_(bridge), callbacks_(std::move(callbacks)), time_(time), recoveryLimit_(recoveryLimit)
{
}

ApplicationRuntime::~ApplicationRuntime() = default;

QCoro::Task<> ApplicationRuntime::initialize()
{
    // Set before ready() is awaited, so a wake or sleep request that comes in during that wait
    // already reaches this runtime.
    bridge_.setRuntimeCallbacks([this](bool showUi) { return wake(showUi); }, [this] { return sleep(); });
    co_await bridge_.ready();
    co_await wake(bridge_.uiVisible());
}

wendl::Future<void> ApplicationRuntime::wake(bool showUi)
{
    // Done here as well as inside the step, so the loading screen does not depend on when chain_
    // gets to the step.
    if (showUi) {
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

void ApplicationRuntime::showLoading()
{
    if (!mounted_ && !loadingShown_ && bridge_.uiVisible()) {
        callbacks_.showLoading();
        loadingShown_ = true;
    }
}

QCoro::Task<> ApplicationRuntime::unmountIfNeeded()
{
    if (mounted_ || loadingShown_) {
        // The flags are cleared only once the unmount has succeeded. If it throws they stay set,
        // and the next call tries again.
        co_await callbacks_.unmount();
        mounted_ = false;
        loadingShown_ = false;
    }
}

QCoro::Task<> ApplicationRuntime::finishSleep()
{
    if (!sleepPending_) {
        co_return;
    }
    co_await unmountIfNeeded();
    // The local pointer keeps the registry alive during the wait. If the unmount or this reset
    // throws, sleepPending_ and awaitingSleep_ stay set and a later finishSleep() repeats the
    // work.
    if (std::shared_ptr<AppServices> dropped = awaitingSleep_) {
        co_await dropped->reset();
    }
    awaitingSleep_.reset();
    sleepPending_ = false;
}

QCoro::Task<> ApplicationRuntime::recover()
{
    co_await wendl::withTimeout(callbacks_.recover(), recoveryLimit_, time_,
                                QStringLiteral("Local data recovery timed out"));
}

QCoro::Task<> ApplicationRuntime::failStep(std::exception_ptr error)
{
    callbacks_.onError(error, QString());
    co_await bridge_.runtimeReady(false);
    std::rethrow_exception(error);
}

QCoro::Task<> ApplicationRuntime::wakeStep(bool showUi)
{
    std::exception_ptr error;
    try {
        if (teardown_) {
            co_await *teardown_;
        }
        co_await finishSleep();
        // finishSleep() may just have taken down the screen wake() put up: with sleepPending_ and
        // loadingShown_ both true it unmounts and clears loadingShown_, and this call shows the
        // loading screen again.
        if (showUi) {
            showLoading();
        }
        if (!current_) {
            co_await recover();
            current_ = co_await callbacks_.buildServices();
        }
        std::shared_ptr<AppServices> services = current_;
        if (showUi && bridge_.uiVisible() && !mounted_) {
            callbacks_.mount(*services);
            mounted_ = true;
            loadingShown_ = false;
        }
        co_await callbacks_.afterStart(*services);
        co_await bridge_.runtimeReady(true);
    } catch (...) {
        error = std::current_exception();
    }
    // C++ does not allow co_await inside a catch handler, so the error is carried out of it and
    // reported here.
    if (error) {
        co_await failStep(error);
    }
}

QCoro::Task<> ApplicationRuntime::sleepStep()
{
    if (bridge_.uiVisible()) {
        co_return;
    }
    // A registry left over from an unfinished sleep keeps its place; otherwise the one in use
    // becomes the one to reset.
    if (!awaitingSleep_) {
        awaitingSleep_ = current_;
    }
    std::shared_ptr<AppServices> dropped = std::exchange(current_, nullptr);
    sleepPending_ = true;
    std::exception_ptr shutdownError;
    if (dropped && dropped->contains<RuntimeTransport>()) {
        try {
            co_await dropped->read<RuntimeTransport>().shutdown();
        } catch (...) {
            // Kept for later, so that a failed transport shutdown does not stop the unmount and
            // the registry reset.
            shutdownError = std::current_exception();
        }
    }
    co_await finishSleep();
    if (shutdownError) {
        std::rethrow_exception(shutdownError);
    }
}

QCoro::Task<> ApplicationRuntime::teardown(std::shared_ptr<RuntimeTransport> transport,
                                           std::shared_ptr<AppServices> replaced)
{
    co_await bridge_.setEligibility(false);
    co_await finishSleep();
    co_await unmountIfNeeded();
    showLoading();
    if (transport) {
        co_await transport->shutdown();
    }
    if (replaced) {
        co_await replaced->reset();
    }
    if (transport) {
        co_await transport->settleIdentityStorage();
    }
}

QCoro::Task<> ApplicationRuntime::replaceStep()
{
    std::exception_ptr error;
    try {
        // Held by pointer, so the transport outlives the reset of its registry for the last step.
        std::shared_ptr<RuntimeTransport> transport;
        if (current_ && current_->contains<RuntimeTransport>()) {
            transport = current_->readShared<RuntimeTransport>();
        }
        if (!beingReplaced_) {
            beingReplaced_ = current_;
        }
        current_.reset();
        if (!teardown_) {
            teardown_ = wendl::withTimeout(teardown(transport, beingReplaced_), recoveryLimit_, time_,
                                           QStringLiteral("Service teardown timed out"));
        }
        // teardown_ and beingReplaced_ are cleared only when this wait succeeds. After a timeout
        // or an error, the next replacement awaits the same teardown instead of starting a second
        // one.
        co_await *teardown_;
        teardown_.reset();
        beingReplaced_.reset();
        showLoading();
        co_await recover();
        current_ = co_await callbacks_.buildServices();
        std::shared_ptr<AppServices> services = current_;
        if (bridge_.uiVisible()) {
            callbacks_.mount(*services);
            mounted_ = true;
            loadingShown_ = false;
        }
        co_await callbacks_.afterStart(*services);
        co_await bridge_.runtimeReady(true);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        co_await failStep(error);
    }
}

} // namespace wendloper

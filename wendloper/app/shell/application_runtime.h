#pragma once

#include "service/relay/platform_discovery_bridge.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;

// What the runtime needs of the transport service before it drops a graph. The transport service
// registers itself under this type too.
class RuntimeTransport {
public:
    virtual ~RuntimeTransport() = default;
    virtual QCoro::Task<> shutdown() = 0;
    // Lets pending writes of the mesh identity reach the secure store.
    virtual QCoro::Task<> settleIdentityStorage() = 0;
};

struct RuntimeCallbacks {
    // Builds a new graph; on failure it has already reset its half-built registry.
    std::function<QCoro::Task<std::shared_ptr<AppServices>>()> buildServices;
    std::function<void(AppServices &)> mount;
    std::function<QCoro::Task<>()> unmount;
    std::function<void()> showLoading;
    // Holds the registry until it is done with it.
    std::function<QCoro::Task<>(std::shared_ptr<AppServices>)> afterStart;
    // Finishes a pending local data reset.
    std::function<QCoro::Task<>()> recover;
    std::function<void(std::exception_ptr error, const QString &stackTrace)> onError;
};

// Owns the one live service graph and every change of it. Wake, sleep and replacement run one
// at a time on a single chain, so two graphs never exist at once and a teardown never overlaps a
// build. A replacement's teardown that fails or overruns stays recorded: every later wake or
// replacement fails with its error.
//
// The runtime may be destroyed while a step is suspended (the window closed during start-up):
// the step then touches nothing of it when it resumes and fails with kClosedMessage.
class ApplicationRuntime {
public:
    static constexpr wendl::Micros kRecoveryLimit = std::chrono::seconds(10);
    // The StateError of a step or start that outlived its runtime.
    static constexpr const char *kClosedMessage = "Application runtime closed";

    ApplicationRuntime(PlatformDiscoveryBridge &bridge, RuntimeCallbacks callbacks, wendl::TimeSource &time,
                       wendl::Micros recoveryLimit = kRecoveryLimit);
    ~ApplicationRuntime();
    ApplicationRuntime(const ApplicationRuntime &) = delete;
    ApplicationRuntime &operator=(const ApplicationRuntime &) = delete;

    // Hands the bridge its wake and sleep callbacks, awaits its readiness and wakes.
    QCoro::Task<> initialize();
    // Shows the start-up screen at once when showUi, then queues the wake step.
    wendl::Future<void> wake(bool showUi);
    wendl::Future<void> sleep();
    wendl::Future<void> replaceServices();
    // The program's end: after the steps queued before it, unmounts the screens, shuts the
    // transport down and resets the graph, so that nothing it made outlives the runtime. Later
    // wakes and replacements build nothing.
    wendl::Future<void> close();

    AppServices *services() const { return current_.get(); }
    bool mounted() const { return mounted_; }
    bool loadingShown() const { return loadingShown_; }

    // Whether `error` is the one of an operation that outlived its runtime.
    static bool isClosedError(const std::exception_ptr &error);

private:
    using Liveness = std::weak_ptr<void>;
    // Raises kClosedMessage once the runtime that `alive` was taken from is gone.
    static void ensureAlive(const Liveness &alive);

    QCoro::Task<> wakeStep(bool showUi);
    QCoro::Task<> sleepStep();
    QCoro::Task<> replaceStep();
    QCoro::Task<> closeStep();
    QCoro::Task<> teardown(std::shared_ptr<RuntimeTransport> transport, std::shared_ptr<AppServices> replaced);
    QCoro::Task<> recover();
    QCoro::Task<> failStep(std::exception_ptr error);
    void showLoading();
    QCoro::Task<> unmountIfNeeded();
    QCoro::Task<> finishSleep();

    PlatformDiscoveryBridge &bridge_;
    RuntimeCallbacks callbacks_;
    wendl::TimeSource &time_;
    wendl::Micros recoveryLimit_;

    std::shared_ptr<AppServices> current_;
    std::shared_ptr<AppServices> awaitingSleep_;
    std::shared_ptr<AppServices> beingReplaced_;
    bool sleepPending_ = false;
    bool mounted_ = false;
    bool loadingShown_ = false;
    bool closed_ = false;
    wendl::SerialChain chain_;
    std::optional<wendl::Future<void>> teardown_;
    // Only the runtime holds it; a suspended step keeps a weak reference.
    std::shared_ptr<void> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper

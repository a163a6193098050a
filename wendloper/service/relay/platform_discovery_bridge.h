#pragma once

#include "core/async.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace wendloper {

// What the runtime needs of the platform discovery bridge.
class PlatformDiscoveryBridge {
public:
    using WakeCallback = std::function<wendl::Future<void>(bool showUi)>;
    using SleepCallback = std::function<wendl::Future<void>()>;

    virtual ~PlatformDiscoveryBridge() = default;
    // Whether screens may be shown.
    virtual bool uiVisible() const = 0;
    virtual void setRuntimeCallbacks(WakeCallback wake, SleepCallback sleep) = 0;
    virtual QCoro::Task<> ready() = 0;
    virtual QCoro::Task<> runtimeReady(bool ready) = 0;
    virtual QCoro::Task<> setEligibility(bool eligible) = 0;
    // Re-reads the platform's state; a bridge without a native side does nothing.
    virtual QCoro::Task<> refresh() { co_return; }
    // Asks the platform side to erase its local state; a bridge without a native side does nothing.
    virtual QCoro::Task<> eraseLocalState() { co_return; }
};

} // namespace wendloper

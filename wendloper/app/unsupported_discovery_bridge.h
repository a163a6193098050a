#pragma once

#include "app/application_runtime.h"

namespace wendloper {

// The platform discovery bridge where the platform has no native discovery side (the desktop):
// the UI may be shown from the start and always, and every platform call does nothing.
class UnsupportedDiscoveryBridge final : public PlatformDiscoveryBridge {
public:
    bool uiVisible() const override { return true; }
    void setRuntimeCallbacks(WakeCallback wake, SleepCallback sleep) override
    {
        wake_ = std::move(wake);
        sleep_ = std::move(sleep);
    }
    QCoro::Task<> ready() override { co_return; }
    QCoro::Task<> runtimeReady(bool) override { co_return; }
    QCoro::Task<> setEligibility(bool) override { co_return; }

private:
    WakeCallback wake_;
    SleepCallback sleep_;
};

} // namespace wendloper

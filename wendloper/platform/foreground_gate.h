#pragma once

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace wendloper {

class ApplicationState;
namespace platform {
class ForegroundProbe;
}

// Lets a feature act only while the user is really looking at the application: its own main
// window must hold the keyboard focus, not just be in the resumed state.
class ForegroundGate {
public:
    static constexpr wendl::Micros kPollInterval = std::chrono::milliseconds(500);

    ForegroundGate(platform::ForegroundProbe &probe, ApplicationState &state, wendl::TimeSource &time);

    // Never fails: any error gives false.
    bool appHasForegroundFocus() const;

    // Waits until the application has the foreground while `condition` holds; false when the
    // condition fails, `cancel` settles or `timeout` passes. Holds no timer or observer after it
    // ends.
    QCoro::Task<bool> waitForAppForeground(wendl::Future<void> cancel, std::function<bool()> condition,
                                           wendl::Micros timeout);

    // Waits still open (each holds one timer and one lifecycle observer).
    int openWaits() const { return openWaits_; }

private:
    platform::ForegroundProbe &probe_;
    ApplicationState &state_;
    wendl::TimeSource &time_;
    int openWaits_ = 0;
};

} // namespace wendloper

/*
 * Both doubles answer from public fields and wait on a completer gate while `holding` is set. A
 * read looks at `failing` and its value after the wait, so what the test sets during the hold
 * decides the outcome. release() lets the waiting reads go and prepares a gate for the next hold.
 */
#pragma once

// A battery plug-in and a battery source whose answers the test sets, and whose reads can be held
// until the test releases them.

#include "platform/battery_plugin.h"
#include "service/diagnostics/battery_source.h"

#include "core/async.h"
#include "core/errors.h"

#include <optional>
#include <vector>

namespace wendloper::platform {

class FakeBatteryPlugin final : public BatteryPlugin {
public:
    int level = 50;
    BatteryState state = BatteryState::discharging;
    bool failing = false;
    // While set, reads wait until release().
    bool holding = false;
    // Moved by batteryLevel() alone; batteryState() leaves it as it is.
    int reads = 0;

    QCoro::Task<int> batteryLevel() override
    {
        ++reads;
        co_await waitIfHeld();
        if (failing) {
            wendl::raise<wendl::StateError>("Battery unavailable");
        }
        co_return level;
    }
    QCoro::Task<BatteryState> batteryState() override
    {
        co_await waitIfHeld();
        if (failing) {
            wendl::raise<wendl::StateError>("Battery unavailable");
        }
        co_return state;
    }
    void release()
    {
        // Cleared first, so a read begun while complete() runs does not wait on this gate.
        holding = false;
        gate_.complete();
        // A completed gate would let the next held read straight through.
        gate_ = {};
    }
    // Leaves `state` untouched, so batteryState() goes on answering the field whatever was
    // reported.
    void report(BatteryState reported) { Q_EMIT batteryStateChanged(reported); }
    void fail() { Q_EMIT batteryStateFailed(); }

private:
    QCoro::Task<> waitIfHeld()
    {
        if (holding) {
            const wendl::Future<void> gate = gate_.future();
            co_await gate;
        }
    }

    wendl::Completer<void> gate_;
};

} // namespace wendloper::platform

namespace wendloper {

class FakeBatterySource final : public BatterySource {
public:
    BatteryReading reading;
    bool failing = false;
    bool holding = false;
    int reads = 0;
    bool disposed = false;

    QCoro::Task<BatteryReading> read() override
    {
        ++reads;
        if (holding) {
            const wendl::Future<void> gate = gate_.future();
            co_await gate;
        }
        if (failing) {
            wendl::raise<wendl::StateError>("Battery unavailable");
        }
        // Checked after the wait: a read held across dispose() answers a default reading, not
        // `reading`.
        co_return disposed ? BatteryReading{} : reading;
    }
    QCoro::Task<> dispose() override
    {
        disposed = true;
        co_return;
    }
    void release()
    {
        holding = false;
        gate_.complete();
        gate_ = {};
    }
    void notify() { Q_EMIT changes(); }
    void fail() { Q_EMIT changesFailed(); }

private:
    wendl::Completer<void> gate_;
};

} // namespace wendloper

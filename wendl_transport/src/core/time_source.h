#pragma once

#include "core/timestamp.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace wendl {

using Micros = std::chrono::microseconds;

// A scheduled callback. Destroying the handle cancels it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// The seam for all time: wall clock, monotonic elapsed time and timers. Logic never reads the
// system clock directly, so tests can move time without waiting.
class TimeSource {
public:
    virtual ~TimeSource() = default;

    virtual Timestamp now() const = 0;
    // Monotonic time since this source was created.
    virtual Micros elapsed() const = 0;
    // Calls `callback` once after `delay` (negative delays count as zero).
    virtual std::unique_ptr<Timer> singleShot(Micros delay, std::function<void()> callback) = 0;
    // Calls `callback` every `interval` (at least 1 ms on the real clock) until cancelled.
    virtual std::unique_ptr<Timer> periodic(Micros interval, std::function<void()> callback) = 0;

    // Completes after `delay`.
    QCoro::Task<> sleep(Micros delay);
};

// The system clock and Qt timers.
class RealTimeSource final : public TimeSource {
public:
    RealTimeSource();
    ~RealTimeSource() override;

    Timestamp now() const override;
    Micros elapsed() const override;
    std::unique_ptr<Timer> singleShot(Micros delay, std::function<void()> callback) override;
    std::unique_ptr<Timer> periodic(Micros interval, std::function<void()> callback) override;

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

// A clock that moves only when told. advance() fires due timers in order of their due time (then
// of their creation), with now() set to each timer's due time while it runs, and settles deferred
// steps between firings, so awaiting code runs as it would in real time, without real waiting.
class ManualTimeSource final : public TimeSource {
public:
    explicit ManualTimeSource(Timestamp start = Timestamp::fromMillis(1'700'000'000'000));
    ~ManualTimeSource() override;

    Timestamp now() const override;
    Micros elapsed() const override;
    std::unique_ptr<Timer> singleShot(Micros delay, std::function<void()> callback) override;
    std::unique_ptr<Timer> periodic(Micros interval, std::function<void()> callback) override;

    void advance(Micros delta);
    // Runs wherever advance() settles deferred steps (before time moves and between the timers it
    // fires), in place of draining them; none: the deferred steps only. A harness waits there for
    // work the clock does not see (worker threads, sockets), so that time passes only once none is
    // under way.
    void setSettle(std::function<void()> settle);
    // Moves the wall clock only (a user changing the system time); elapsed time and timers stay.
    void setWallClock(Timestamp wall);
    // Number of timers still scheduled.
    int pendingTimers() const;

    struct Private; // shared with the timer handles

private:
    std::shared_ptr<Private> d_;
};

} // namespace wendl

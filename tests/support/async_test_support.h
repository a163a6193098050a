#pragma once

// Helpers for tests that drive coroutines and deferred steps.

#include "core/async.h"
#include "core/time_source.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace wendl::test {

namespace detail {

// QCoro::waitFor never returns when the awaited task fails (its helper coroutine swallows the
// exception and never quits the nested loop), so run() drives its own loop and carries the
// error out.
template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<wendl::detail::Stored<T>> *result,
                      std::exception_ptr *error, bool *done, QEventLoop *loop)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result->emplace();
        } else {
            result->emplace(co_await std::move(task));
        }
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

} // namespace detail

// Runs a task to its end on a local event loop and returns its value (or rethrows its error).
template<typename T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::optional<wendl::detail::Stored<T>> result;
    std::exception_ptr error;
    QCoro::Task<> driver = detail::capture(std::move(task), &result, &error, &done, &loop);
    while (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Runs a task to its end while `time` fires what is due now (zero-delay sleeps such as a yield
// between rounds of work), without moving the clock.
template<typename T>
T runDue(QCoro::Task<T> task, ManualTimeSource &time)
{
    QEventLoop loop;
    bool done = false;
    std::optional<wendl::detail::Stored<T>> result;
    std::exception_ptr error;
    QCoro::Task<> driver = detail::capture(std::move(task), &result, &error, &done, &loop);
    while (!done) {
        time.advance(Micros(0));
        QCoreApplication::processEvents();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Waits for a future in the same way.
template<typename T>
T run(Future<T> future)
{
    return run(toTask(std::move(future)));
}

// Runs every deferred step and posted event that is ready now, without waiting for time to pass.
inline void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Runs the event loop on the real clock until `done` holds or `limitMs` pass; between checks it
// sleeps until an event arrives or `tickMs` pass (processEvents with a time limit returns at once
// when nothing is pending and would spin a core).
inline bool waitInEventLoop(const std::function<bool()> &done, int limitMs, int tickMs = 20)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QEventLoop tick;
        QTimer::singleShot(tickMs, &tick, &QEventLoop::quit);
        tick.exec();
    }
    return true;
}

} // namespace wendl::test

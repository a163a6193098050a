#pragma once

// Helpers for tests that drive coroutines and deferred steps.

#include "core/async.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace wendl::test {

namespace testing_detail {

// QCoro::waitFor never returns when the task ends in an exception, so the task is awaited by
// a coroutine that catches its error for run() to rethrow.
template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<wendl::detail::Stored<T>> &value,
                      std::exception_ptr &error)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
}

} // namespace testing_detail

// Runs a task to its end on a local event loop and returns its value (or rethrows its error).
template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<wendl::detail::Stored<T>> value;
    std::exception_ptr error;
    QCoro::waitFor(testing_detail::capture(std::move(task), value, error));
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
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

} // namespace wendl::test

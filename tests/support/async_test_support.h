#pragma once

// Helpers for tests that drive coroutines and deferred steps.

#include "core/async.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace wendl::test {

// Runs a task to its end on a local event loop and returns its value (or rethrows its error).
// QCoro 0.8's waitFor never returns when the task throws, so the error is caught inside and
// raised again here.
template<typename T>
T run(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> inner, std::exception_ptr *out) -> QCoro::Task<> {
            try {
                co_await std::move(inner);
            } catch (...) {
                *out = std::current_exception();
            }
        }(std::move(task), &error));
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> value;
        QCoro::waitFor([](QCoro::Task<T> inner, std::optional<T> *result,
                          std::exception_ptr *out) -> QCoro::Task<> {
            try {
                result->emplace(co_await std::move(inner));
            } catch (...) {
                *out = std::current_exception();
            }
        }(std::move(task), &value, &error));
        if (error) {
            std::rethrow_exception(error);
        }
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

#pragma once

// Disk work away from the event loop: a step runs on a thread of Qt's global pool and its value
// or exception comes back to the awaiting coroutine on the event-loop thread.

#include "core/async.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendl {

namespace detail {

// The value or exception of work run on another thread, carried back as a value: QtConcurrent
// would wrap our exception types otherwise.
template<typename T>
struct WorkOutcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;

    template<typename Work>
    void capture(Work &work)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                value.emplace();
            } else {
                value.emplace(work());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    // Rethrows the work's exception, or gives its value (moved out).
    T take()
    {
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value);
        }
    }
};

} // namespace detail

// Runs `work` on a worker. `work` must own its input (captured by copy) and touch nothing the
// event loop uses; its result is handed back by copy.
template<typename Work>
auto onWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using T = std::invoke_result_t<Work &>;
    using Outcome = detail::WorkOutcome<T>;
    // Kept in a variable: GCC 12 destroys some temporaries of a co_await expression twice. The
    // outcome travels behind a pointer, so move-only results need no copy.
    QFuture<std::shared_ptr<Outcome>> running = QtConcurrent::run([work = std::move(work)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        outcome->capture(work);
        return outcome;
    });
    std::shared_ptr<Outcome> outcome = co_await running;
    if constexpr (std::is_void_v<T>) {
        outcome->take();
    } else {
        T value = outcome->take();
        co_return value;
    }
}

} // namespace wendl

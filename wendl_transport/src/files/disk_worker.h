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

// Runs `work` on a worker. `work` must own its input (captured by copy) and touch nothing the
// event loop uses; its result is handed back by copy. Exceptions travel as values, since
// QtConcurrent would wrap our exception types otherwise.
template<typename Work>
auto onWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using T = std::invoke_result_t<Work &>;
    struct Outcome {
        std::optional<detail::Stored<T>> value;
        std::exception_ptr error;
    };
    // Kept in a variable: GCC 12 destroys some temporaries of a co_await expression twice. The
    // outcome travels behind a pointer, so move-only results need no copy.
    QFuture<std::shared_ptr<Outcome>> running = QtConcurrent::run([work = std::move(work)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome->value.emplace();
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        return outcome;
    });
    std::shared_ptr<Outcome> outcome = co_await running;
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        T value = std::move(*outcome->value);
        co_return value;
    }
}

} // namespace wendl

#pragma once

// Runs a task to its end on the event loop, for programs without a test fixture (benchmarks, fuzz
// targets). Its error, if any, is returned beside the value.

#include "core/async.h"
#include "core/microtask_queue.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wendloper {

template<typename T>
struct Outcome {
    std::optional<wendl::detail::Stored<T>> value;
    std::exception_ptr error;
};

// Deferred steps run as soon as they are queued; otherwise the loop sleeps until an event comes
// (a queued step posts one, so do worker results and timers). A task that waits on a manual
// clock nobody moves never ends here.
template<typename T>
Outcome<T> drive(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> running, Outcome<T> *out, bool *finished) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(running);
                out->value.emplace();
            } else {
                out->value.emplace(co_await std::move(running));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        *finished = true;
    };
    QCoro::Task<> driver = wrapper(std::move(task), &outcome, &done);
    while (!done) {
        if (wendl::MicrotaskQueue::drain() == 0 && !done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    return outcome;
}

} // namespace wendloper

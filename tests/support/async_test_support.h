#pragma once

// Helpers for tests that drive coroutines and deferred steps.

#include "core/async.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>

namespace wendl::test {

// Runs a task to its end on the event loop and returns its value (or rethrows its error).
// QCoro::waitFor is not used: it never returns when the task throws.
template<typename T>
T run(QCoro::Task<T> task)
{
    const Future<T> future = share(std::move(task));
    while (!future.isReady()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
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

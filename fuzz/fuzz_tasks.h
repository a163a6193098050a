#pragma once

// Coroutines run to their end inside one fuzz input, on the posted events and deferred steps
// alone: no timer fires and nothing waits on a socket.

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace wendl::fuzz {

inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

inline void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// The task's value; none when it failed with one of our errors, abort on anything else or when
// it did not end.
template<typename T>
std::optional<T> finish(QCoro::Task<T> task)
{
    Future<T> result = share(std::move(task));
    settle();
    require(result.isReady());
    try {
        return result.result();
    } catch (const WendlError &) {
        return std::nullopt;
    } catch (...) {
        std::abort();
    }
}

} // namespace wendl::fuzz

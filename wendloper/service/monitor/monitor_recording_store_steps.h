#pragma once

// The steps the recording store's files share: its refusals, its one-at-a-time runs and its
// rounding of durations. Only the store's own sources include this.

#include "model/monitor_recording.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper::recording_steps {

[[noreturn]] inline void refuse(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

// A task that fails with StateError `message`.
template<typename T>
QCoro::Task<T> failed(const char *message)
{
    return wendl::toTask(
        wendl::Future<T>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message)))));
}

// Joins the run in `slot` while it is pending, else starts a new one there.
template<typename T>
wendl::Future<T> once(std::optional<wendl::Future<T>> &slot, const std::function<QCoro::Task<T>()> &start)
{
    if (slot && !slot->isReady()) {
        return *slot;
    }
    wendl::Future<T> future = wendl::share(start());
    slot = future;
    return future;
}

// Waits for the run in `slot`, whatever its outcome.
template<typename T>
QCoro::Task<> settledRun(std::optional<wendl::Future<T>> slot)
{
    if (!slot) {
        co_return;
    }
    try {
        co_await *slot;
    } catch (...) {
    }
}

inline std::int64_t wholeMillis(std::int64_t micros)
{
    return (micros - 1) / 1000 + 1;
}

// The stored record must still describe the one the caller holds.
inline void binding(const MonitorRecording &stored, const MonitorRecording &given)
{
    if (!stored.samePurpose(given)) {
        refuse("Recording binding changed");
    }
}

} // namespace wendloper::recording_steps

#pragma once

#include "core/async.h"

#include <QCoro/QCoroTask>

namespace wendloper {

// Waits for `future` whatever its outcome: for clean-ups and drains that only need the work over.
template<typename T>
QCoro::Task<> ignoringFailure(wendl::Future<T> future)
{
    try {
        co_await future;
    } catch (...) {
    }
}

} // namespace wendloper

#pragma once

// Steps whose failure is logged instead of raised, as the stack and the hub run them at start,
// pause and shutdown.

#include "service/core/logging_service.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

// Starts `task` without waiting; its failure becomes the warning `what` followed by the error.
inline void detachLogged(Logger log, QString what, QCoro::Task<> task)
{
    wendl::Future<void> running = wendl::share(std::move(task));
    running.whenSettled([log, what](const wendl::Future<void> &running) {
        if (running.hasError()) {
            log.warning(what + wendl::exceptionMessage(running.error()));
        }
    });
}

// Waits for `future` to settle, whatever its outcome.
inline QCoro::Task<> settleFuture(wendl::Future<void> future)
{
    co_await future.settled();
}

} // namespace wendloper

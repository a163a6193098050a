#pragma once

#include "core/microtask_queue.h"

#include <QCoreApplication>
#include <QTimer>

#include <functional>

namespace wendl::bench {

// Runs events and microtasks until `done` holds; a tick bounds each wait.
inline void pumpUntil(const std::function<bool()> &done)
{
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (wendl::MicrotaskQueue::drain() == 0 && !done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
}

} // namespace wendl::bench

#pragma once

// Work that no manual clock sees: steps on Qt's global thread pool (disk, digest and media work
// run there) and on the files' own disk threads, posted events, sockets with bytes to move, deferred steps. A harness lets it all end
// before its clock moves, so virtual time passes only while nothing real is under way, however
// slow or loaded the machine is.

#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "files/disk_thread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <QtGlobal>

#include <chrono>

namespace wendl::test {

namespace detail {

// One pass over what is ready on this thread: posted events, deferred steps, ready sockets and
// due timers. Answers whether anything ran.
inline bool runReadyOnce()
{
    QCoreApplication::sendPostedEvents();
    bool ran = MicrotaskQueue::drain() > 0;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        ran = dispatcher->processEvents(QEventLoop::AllEvents) || ran;
    }
    return MicrotaskQueue::drain() > 0 || ran;
}

inline bool workersBusy()
{
    return QThreadPool::globalInstance()->activeThreadCount() > 0 || DiskThread::stepsInFlight() > 0;
}

} // namespace detail

// Runs what is ready on this thread until a pass finds nothing, waiting in between while a step
// still runs on the global pool or a disk thread (its result comes back as an event). Answers
// false when they were still busy after `limit` of real time, a step that does not end: the caller's clock moves
// on anyway and the test fails on its own time-out. A source that is ready on every pass ends the
// passes after `kPasses`.
inline bool settleRealWork(std::chrono::milliseconds limit = std::chrono::minutes(5))
{
    constexpr int kPasses = 10'000;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        for (int pass = 0; pass < kPasses && detail::runReadyOnce(); ++pass) {
        }
        if (!detail::workersBusy()) {
            // A step that ended since the last pass has posted its result by now.
            if (!detail::runReadyOnce()) {
                return true;
            }
            continue;
        }
        if (waited.elapsed() > limit.count()) {
            qWarning("Real work still running after %lld ms; the clock moves on", qlonglong(limit.count()));
            return false;
        }
        // Sleeps until an event comes; the tick bounds the sleep so the workers are looked at again.
        QEventLoop pause;
        QTimer::singleShot(1, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

// Waits, running events meanwhile, while a step still runs on the global pool or a disk thread;
// then runs what it handed back, and waits again for a step that started from it. Answers false
// when they were still busy after `limit` of real time.
inline bool waitForWorkers(std::chrono::milliseconds limit = std::chrono::minutes(5))
{
    QElapsedTimer waited;
    waited.start();
    do {
        while (detail::workersBusy()) {
            if (waited.elapsed() > limit.count()) {
                qWarning("Workers still running after %lld ms; the clock moves on", qlonglong(limit.count()));
                return false;
            }
            QEventLoop pause;
            QTimer::singleShot(1, &pause, &QEventLoop::quit);
            pause.exec();
        }
        detail::runReadyOnce();
    } while (detail::workersBusy());
    return true;
}

// Makes `clock` settle real work wherever it settles deferred steps: before it moves and between
// the timers it fires.
inline void waitForRealWork(ManualTimeSource &clock)
{
    clock.setSettle([] { settleRealWork(); });
}

} // namespace wendl::test

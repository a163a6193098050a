#include "core/microtask_queue.h"

#include "core/core_log.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <deque>

namespace wendl {
namespace {

struct Queue {
    std::deque<std::function<void()>> tasks;
    bool drainScheduled = false;
};

Queue &queue()
{
    static Queue instance;
    return instance;
}

} // namespace

void MicrotaskQueue::post(std::function<void()> task)
{
    Queue &q = queue();
    q.tasks.push_back(std::move(task));
    if (!q.drainScheduled) {
        q.drainScheduled = true;
        QCoreApplication *app = QCoreApplication::instance();
        Q_ASSERT_X(app, "MicrotaskQueue::post", "an application object must exist");
        QMetaObject::invokeMethod(app, [] { MicrotaskQueue::drain(); }, Qt::QueuedConnection);
    }
}

int MicrotaskQueue::drain()
{
    Queue &q = queue();
    q.drainScheduled = false;
    int ran = 0;
    while (!q.tasks.empty()) {
        std::function<void()> task = std::move(q.tasks.front());
        q.tasks.pop_front();
        try {
            task();
        } catch (...) {
            // A queued step must handle its own errors; reaching here is a bug in that step.
            qCCritical(coreLog).noquote() << "Unhandled exception in a deferred step:"
                                          << describeException(std::current_exception());
        }
        ++ran;
    }
    return ran;
}

bool MicrotaskQueue::empty()
{
    return queue().tasks.empty();
}

} // namespace wendl

/*
 * Keeps one process-wide ring of steps and runs them from the Qt event loop. The first post queues
 * a single drain call on the application object, and later posts join the ring without another
 * until a drain starts. Nothing here locks, so post and drain belong on one thread.
 */
#include "core/microtask_queue.h"

#include "core/core_log.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>
#include <vector>

namespace wendl {
namespace {

using Step = std::function<void()>;

// A ring of steps that keeps its room once grown, so that posting and draining allocate nothing
// in the steady state.
struct Queue {
    std::vector<Step> ring = std::vector<Step>(64);
    std::size_t head = 0;
    std::size_t count = 0;
    bool drainScheduled = false;

    // The mask stands in for a modulo, so the size must stay a power of two: with head 60 and
    // count 6 of 64, the next slot is 66 & 63 = 2.
    Step &push()
    {
        if (count == ring.size()) {
            std::vector<Step> grown(ring.size() * 2);
            for (std::size_t i = 0; i < count; ++i) {
                grown[i] = std::move(ring[(head + i) & (ring.size() - 1)]);
            }
            ring = std::move(grown);
            head = 0;
        }
        Step &step = ring[(head + count) & (ring.size() - 1)];
        ++count;
        return step;
    }

    Step pop()
    {
        Step step = std::move(ring[head]);
        // A moved-from function has an unspecified state; clearing it frees any captures left.
        ring[head] = nullptr;
        head = (head + 1) & (ring.size() - 1);
        --count;
        return step;
    }
};

Queue &queue()
{
    static Queue instance;
    return instance;
}

void scheduleDrain(Queue &q)
{
    if (!q.drainScheduled) {
        q.drainScheduled = true;
        QCoreApplication *app = QCoreApplication::instance();
        Q_ASSERT_X(app, "MicrotaskQueue::post", "an application object must exist");
        QMetaObject::invokeMethod(app, [] { MicrotaskQueue::drain(); }, Qt::QueuedConnection);
    }
}

} // namespace

void MicrotaskQueue::post(std::function<void()> task)
{
    Queue &q = queue();
    q.push() = std::move(task);
    scheduleDrain(q);
}

int MicrotaskQueue::drain()
{
    Queue &q = queue();
    // Cleared before the steps run, so that a post made by one can schedule a drain again.
    q.drainScheduled = false;
    int ran = 0;
    while (q.count > 0) {
        // Moved out first, since the step may post and regrow the ring.
        Step step = q.pop();
        try {
            step();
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
    return queue().count == 0;
}

} // namespace wendl

/*
 * Runs queued disk steps one after another on a thread owned by each DiskThread and resumes the
 * awaiting coroutine through the event loop. The queue and its flags live in a State shared with
 * the thread, so they outlast the DiskThread while steps remain. The mutex guards them, and is
 * released while a step runs.
 */
#include "files/disk_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wendl {

namespace {
std::atomic<int> inFlight{0};
} // namespace

struct DiskThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> steps;
    // Marks a step that has left the queue but is still running; without it the destructor would
    // take the thread for idle and block on the disk.
    bool busy = false;
    bool stopping = false;
    std::thread thread;

    static void loop(const std::shared_ptr<State> &self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return !self->steps.empty() || self->stopping; });
            // Stopping ends the loop only once the queue is empty, so steps already queued still
            // run.
            if (self->steps.empty()) {
                return;
            }
            std::function<void()> step = std::move(self->steps.front());
            self->steps.pop_front();
            self->busy = true;
            lock.unlock();
            step();
            step = nullptr; // its captures go on this thread, before the next step
            // Lowered after the step has posted its resumption, so a count of zero means no
            // outcome is still to be posted.
            inFlight.fetch_sub(1, std::memory_order_acq_rel);
            lock.lock();
            self->busy = false;
        }
    }
};

DiskThread::DiskThread() : state_(std::make_shared<State>()) {}

DiskThread::~DiskThread()
{
    bool idle;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        idle = state_->steps.empty() && !state_->busy;
    }
    state_->wake.notify_one();
    if (!state_->thread.joinable()) {
        return;
    }
    if (idle) {
        state_->thread.join();
    } else {
        // The thread holds the state until its last step has run; nothing here waits on the disk.
        state_->thread.detach();
    }
}

int DiskThread::stepsInFlight()
{
    return inFlight.load(std::memory_order_acquire);
}

void DiskThread::enqueue(std::function<void()> step)
{
    inFlight.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(state_->mutex);
        state_->steps.push_back(std::move(step));
        // The thread starts with the first step; an unused DiskThread never has one.
        if (!state_->thread.joinable()) {
            state_->thread = std::thread([self = state_] { State::loop(self); });
        }
    }
    state_->wake.notify_one();
}

void DiskThread::Hop::await_suspend(std::coroutine_handle<> handle)
{
    thread->enqueue([body = std::move(body), handle]() mutable {
        body();
        // Releases the captures before resumption is posted, so the coroutine never runs alongside
        // their destruction.
        body = nullptr;
        // The only way back: one queued call on the event loop, which resumes the awaiting step.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    });
}

QCoro::Task<> DiskThread::idle()
{
    // Steps run in order, so an empty one finishes only after those queued before it.
    QCoro::Task<> step = run([] {});
    co_await std::move(step);
}

} // namespace wendl

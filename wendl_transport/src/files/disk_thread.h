#pragma once

// One file's disk steps on a thread of their own, in call order: a step goes to the thread in one
// hand-off and its outcome comes back to the awaiting coroutine in one posted event, with no
// shared pool, future watcher or deferred step in between.

#include "files/disk_worker.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace wendl {

class DiskThread {
public:
    DiskThread();
    // Steps still queued run to their end on the thread, which then stops by itself; an idle
    // thread is joined.
    ~DiskThread();
    DiskThread(const DiskThread &) = delete;
    DiskThread &operator=(const DiskThread &) = delete;

    // Runs `work` on the thread once every step queued before it has run, whatever their outcome;
    // its value or exception comes back to the caller on the event-loop thread. `work` must own
    // its input and touch nothing the event loop uses.
    template<typename Work>
    auto run(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
    {
        using T = std::invoke_result_t<Work &>;
        auto outcome = std::make_shared<detail::WorkOutcome<T>>();
        Hop hop{this, [outcome, work = std::move(work)]() mutable { outcome->capture(work); }};
        co_await hop;
        if constexpr (std::is_void_v<T>) {
            outcome->take();
        } else {
            T value = outcome->take();
            co_return value;
        }
    }

    // Settles once every step queued so far has run.
    QCoro::Task<> idle();

    // Steps queued or running on every disk thread of the process, counted until each has handed
    // its outcome back to the event loop: work that a harness with a manual clock waits for.
    static int stepsInFlight();

    struct State;

private:
    // Suspends the awaiting coroutine, runs `body` on the thread, then resumes the coroutine from
    // the event loop. `body` never throws.
    struct Hop {
        DiskThread *thread;
        std::function<void()> body;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };

    void enqueue(std::function<void()> step);

    std::shared_ptr<State> state_;
};

} // namespace wendl

#pragma once

#include "core/async.h"

#include <deque>
#include <memory>
#include <utility>

namespace wendl {

// A lock for coroutines on one thread: holders keep it across their awaits, waiters queue in
// request order and receive it in that order (handed over directly, so no late comer can slip
// in between). An uncontended lock() completes without suspending.
class AsyncMutex {
public:
    // Releases the lock when destroyed (or on release()), handing it to the next waiter.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard &&other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }

        bool owns() const { return mutex_ != nullptr; }
        void release()
        {
            if (auto *mutex = std::exchange(mutex_, nullptr)) {
                mutex->unlock();
            }
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex *mutex) : mutex_(mutex) {}
        AsyncMutex *mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;
    ~AsyncMutex() { Q_ASSERT_X(!locked_, "~AsyncMutex", "the lock must be released before"); }

    // The mutex must outlive every guard and every pending lock().
    QCoro::Task<Guard> lock()
    {
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        Completer<void> turn;
        waiters_.push_back(turn);
        co_await turn.future();
        co_return Guard(this);
    }

    bool isLocked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    void unlock()
    {
        Q_ASSERT_X(locked_, "AsyncMutex::unlock", "unlock without a holder");
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The lock stays taken: ownership moves to the first waiter.
        Completer<void> next = waiters_.front();
        waiters_.pop_front();
        next.complete();
    }

    bool locked_ = false;
    std::deque<Completer<void>> waiters_;
};

} // namespace wendl

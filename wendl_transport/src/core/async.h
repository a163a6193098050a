#pragma once

// Asynchronous building blocks on top of QCoro tasks.
//
// A QCoro::Task has one awaiter and keeps running when dropped. Future<T> is the shared form:
// any number of coroutines may await it, each gets the same value (or the same exception), and
// waiters are resumed as deferred steps (MicrotaskQueue), never inline inside complete().

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace wendl {

template<typename T>
class Future;
template<typename T>
class Completer;

namespace detail {

template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
struct FutureState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    std::vector<std::function<void()>> callbacks;

    bool done() const { return value.has_value() || error != nullptr; }

    // Each callback holds `state` until it has run, so one that holds its future only weakly
    // still reads the outcome.
    static void settle(const std::shared_ptr<FutureState> &state)
    {
        auto waiting = std::move(state->waiters);
        auto listening = std::move(state->callbacks);
        state->waiters.clear();
        state->callbacks.clear();
        for (std::coroutine_handle<> handle : waiting) {
            MicrotaskQueue::post([handle] { handle.resume(); });
        }
        for (auto &callback : listening) {
            MicrotaskQueue::post([state, callback = std::move(callback)] { callback(); });
        }
    }
};

} // namespace detail

// The reading side of a one-time result. Copies share the same state.
template<typename T>
class Future {
public:
    using State = detail::FutureState<T>;

    // An already completed future.
    template<typename U = T>
        requires std::is_void_v<U>
    static Future ready()
    {
        auto state = std::make_shared<State>();
        state->value.emplace();
        return Future(std::move(state));
    }
    template<typename U = T>
        requires(!std::is_void_v<U>)
    static Future ready(U value)
    {
        auto state = std::make_shared<State>();
        state->value.emplace(std::move(value));
        return Future(std::move(state));
    }
    static Future failed(std::exception_ptr error)
    {
        auto state = std::make_shared<State>();
        state->error = std::move(error);
        return Future(std::move(state));
    }

    bool isReady() const { return state_->done(); }
    bool hasError() const { return state_->error != nullptr; }
    std::exception_ptr error() const { return state_->error; }

    // Runs `callback` as a deferred step once the future is settled (at once if it already is).
    void onSettled(std::function<void()> callback) const
    {
        if (state_->done()) {
            MicrotaskQueue::post(std::move(callback));
        } else {
            state_->callbacks.push_back(std::move(callback));
        }
    }

    // Runs `callback` with this future as a deferred step once it is settled. Unlike a callback
    // that captures its own future, it does not keep the future alive: a future dropped unsettled
    // goes with its callback.
    void whenSettled(std::function<void(const Future &)> callback) const
    {
        if (state_->done()) {
            MicrotaskQueue::post([state = state_, callback = std::move(callback)] { callback(Future(state)); });
            return;
        }
        std::weak_ptr<State> weak = state_;
        state_->callbacks.push_back([weak, callback = std::move(callback)] {
            if (std::shared_ptr<State> state = weak.lock()) {
                callback(Future(std::move(state)));
            }
        });
    }

    // The value of a completed future; rethrows its error. Only valid when isReady().
    detail::Stored<T> result() const
    {
        Q_ASSERT_X(state_->done(), "Future::result", "the future must be settled");
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        return *state_->value;
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool rethrow;
        bool await_ready() const noexcept { return state->done(); }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const
        {
            if (state->error && rethrow) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                if (state->error) {
                    std::rethrow_exception(state->error);
                }
                return *state->value;
            }
        }
    };

    Awaiter operator co_await() const { return Awaiter{state_, true}; }

    // Awaits completion without raising the error (for "whatever its outcome").
    template<typename U = T>
        requires std::is_void_v<U>
    Awaiter settled() const
    {
        return Awaiter{state_, false};
    }

private:
    friend class Completer<T>;
    explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The writing side of a one-time result. Copies share the same state; completing twice is a
// state error.
template<typename T>
class Completer {
public:
    Completer() : state_(std::make_shared<detail::FutureState<T>>()) {}

    Future<T> future() const { return Future<T>(state_); }
    bool isCompleted() const { return state_->done(); }

    template<typename U = T>
        requires std::is_void_v<U>
    void complete()
    {
        checkOpen();
        state_->value.emplace();
        detail::FutureState<T>::settle(state_);
    }
    template<typename U = T>
        requires(!std::is_void_v<U>)
    void complete(U value)
    {
        checkOpen();
        state_->value.emplace(std::move(value));
        detail::FutureState<T>::settle(state_);
    }
    void fail(std::exception_ptr error)
    {
        Q_ASSERT_X(error, "Completer::fail", "an error is required");
        checkOpen();
        state_->error = std::move(error);
        detail::FutureState<T>::settle(state_);
    }
    template<typename E>
    void fail(E error)
    {
        fail(std::make_exception_ptr(std::move(error)));
    }

    // Copies the outcome of a settled future into this completer.
    void completeFrom(const Future<T> &settled)
    {
        if (settled.hasError()) {
            fail(settled.error());
        } else if constexpr (std::is_void_v<T>) {
            complete();
        } else {
            complete(settled.result());
        }
    }

private:
    void checkOpen() const
    {
        if (state_->done()) {
            throw StateError(QStringLiteral("Future already completed"));
        }
    }
    std::shared_ptr<detail::FutureState<T>> state_;
};

namespace detail {

template<typename T>
QCoro::Task<> settleFromTask(QCoro::Task<T> task, Completer<T> completer)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completer.complete();
        } else {
            completer.complete(co_await std::move(task));
        }
    } catch (...) {
        completer.fail(std::current_exception());
    }
}

} // namespace detail

// Starts awaiting `task` and returns a future that any number of callers can await.
template<typename T>
Future<T> share(QCoro::Task<T> task)
{
    Completer<T> completer;
    Future<T> future = completer.future();
    detail::settleFromTask(std::move(task), std::move(completer));
    return future;
}

// Converts a future back into a task (for APIs that return QCoro::Task).
template<typename T>
QCoro::Task<T> toTask(Future<T> future)
{
    co_return co_await future;
}

// An operation that is pending at most once: while it runs, every run() joins it and gets the
// same result; once it has settled, the next run() starts it afresh.
template<typename T>
class SharedTask {
public:
    Future<T> run(const std::function<QCoro::Task<T>()> &start)
    {
        // A run that has settled is over even before its clean-up below has had its turn.
        if (isPending()) {
            return *state_->pending;
        }
        const std::uint64_t run = ++state_->runs;
        Future<T> future = share(start());
        state_->pending = future;
        std::weak_ptr<State> weak = state_;
        future.onSettled([weak, run] {
            auto state = weak.lock();
            if (state && state->runs == run) {
                state->pending.reset();
            }
        });
        return future;
    }

    bool isPending() const { return state_->pending && !state_->pending->isReady(); }

private:
    struct State {
        std::optional<Future<T>> pending;
        std::uint64_t runs = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs steps one after another: each starts when the previous has settled, whatever its outcome,
// so a failing step never blocks the ones after it.
class SerialChain {
public:
    template<typename T>
    Future<T> run(std::function<QCoro::Task<T>()> step)
    {
        Future<void> previous = tail_;
        Completer<T> result;
        Completer<void> done;
        tail_ = done.future();
        runStep<T>(std::move(previous), std::move(step), result, std::move(done));
        return result.future();
    }

    // Settles once every step queued so far has settled.
    Future<void> idle() const { return tail_; }

private:
    template<typename T>
    static QCoro::Task<> runStep(Future<void> previous, std::function<QCoro::Task<T>()> step,
                                 Completer<T> result, Completer<void> done)
    {
        co_await previous.settled();
        try {
            if constexpr (std::is_void_v<T>) {
                co_await step();
                result.complete();
            } else {
                result.complete(co_await step());
            }
        } catch (...) {
            result.fail(std::current_exception());
        }
        done.complete();
    }

    Future<void> tail_ = Future<void>::ready();
};

// Gives the caller the outcome of `operation`, or a TimeoutError with `message` once `limit`
// passes. The operation itself keeps running and may still complete later.
template<typename T>
Future<T> withTimeout(Future<T> operation, Micros limit, TimeSource &time,
                      QString message = QStringLiteral("Operation timed out"))
{
    Completer<T> out;
    // The timer holds itself until it fires or the operation settles, so it still fires for an
    // operation that is dropped unsettled; once fired it lets go of itself after the current step.
    auto timer = std::make_shared<std::unique_ptr<Timer>>();
    *timer = time.singleShot(limit, [out, message, timer]() mutable {
        MicrotaskQueue::post([timer] { timer->reset(); });
        if (!out.isCompleted()) {
            out.fail(TimeoutError(message));
        }
    });
    operation.whenSettled([out, timer](const Future<T> &settled) mutable {
        timer->reset();
        if (!out.isCompleted()) {
            out.completeFrom(settled);
        }
    });
    return out.future();
}

template<typename T>
Future<T> withTimeout(QCoro::Task<T> operation, Micros limit, TimeSource &time,
                      QString message = QStringLiteral("Operation timed out"))
{
    return withTimeout(share(std::move(operation)), limit, time, std::move(message));
}

// Settles with the outcome of whichever operation settles first.
template<typename T>
Future<T> race(const std::vector<Future<T>> &operations)
{
    Q_ASSERT_X(!operations.empty(), "race", "at least one operation is required");
    Completer<T> out;
    for (const Future<T> &operation : operations) {
        operation.whenSettled([out](const Future<T> &settled) mutable {
            if (!out.isCompleted()) {
                out.completeFrom(settled);
            }
        });
    }
    return out.future();
}

// co_await afterCurrentStep(): resumes once the caller's current step has finished, as a
// deferred step.
struct AfterCurrentStep {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        MicrotaskQueue::post([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};
inline AfterCurrentStep afterCurrentStep()
{
    return {};
}

// Starts `task` without an awaiter. An exception that escapes it is reported to the detached-error
// handler (logged by default), never lost. `what` names the work for the log.
void runDetached(QCoro::Task<> task, QString what);

using DetachedErrorHandler = std::function<void(const QString &what, std::exception_ptr error)>;
// Replaces the handler for errors that escape detached tasks; an empty handler restores logging.
void setDetachedErrorHandler(DetachedErrorHandler handler);
// The handler in force (empty while errors are only logged), so that an installer can restore it.
DetachedErrorHandler detachedErrorHandler();

} // namespace wendl

#pragma once

#include "core/async.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace wendloper {

// A background pass that never overlaps itself. `join` hands a caller the running pass, or starts
// one; `request` during a running pass asks for exactly one more round after it, shared by every
// request made meanwhile.
class CoalescedPass {
public:
    using Start = std::function<QCoro::Task<>()>;

    explicit CoalescedPass(Start start) : state_(std::make_shared<State>(State{std::move(start), {}, {}})) {}

    wendl::Future<void> join() { return join(state_); }

    wendl::Future<void> request()
    {
        if (!state_->running.isPending()) {
            return join();
        }
        if (!state_->again) {
            state_->again = std::make_shared<wendl::Completer<void>>();
            std::weak_ptr<State> weak = state_;
            state_->running.run(state_->start).onSettled([weak] {
                std::shared_ptr<State> state = weak.lock();
                if (!state) {
                    return;
                }
                std::shared_ptr<wendl::Completer<void>> again = std::move(state->again);
                wendl::Future<void> next = join(state);
                next.onSettled([again, next] { again->completeFrom(next); });
            });
        }
        return state_->again->future();
    }

    bool running() const { return state_->running.isPending(); }

private:
    struct State {
        Start start;
        wendl::SharedTask<void> running;
        std::shared_ptr<wendl::Completer<void>> again;
    };

    static wendl::Future<void> join(const std::shared_ptr<State> &state) { return state->running.run(state->start); }

    std::shared_ptr<State> state_;
};

} // namespace wendloper

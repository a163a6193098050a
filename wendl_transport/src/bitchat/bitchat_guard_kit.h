#pragma once

// What every Bitchat owner builds on: guards (callables asked again after every wait), identity
// tokens that stand for one binding, and the set of jobs an owner's close waits for.

#include "core/async.h"

#include <functional>
#include <memory>

namespace wendl {

// A callable without arguments that answers whether something still holds.
using BitchatGuard = std::function<bool()>;

// The guard's answer; an empty guard, one that throws and one asked again from inside its own
// call answer false.
bool askBitchatGuard(const BitchatGuard &guard) noexcept;

// The guard handed out when a gate is already false at capture: false, always.
BitchatGuard bitchatNeverGuard();
bool isBitchatNeverGuard(const BitchatGuard &guard);

// A guard over `check` that answers false for good once `check` has answered false, has thrown,
// or was asked again while it ran.
BitchatGuard bitchatLatchingGuard(std::function<bool()> check);

// An object that only means something by its identity: replaced when the binding it stands for
// ends, and compared by address.
struct BitchatEpoch {};
using BitchatToken = std::shared_ptr<const BitchatEpoch>;
BitchatToken newBitchatToken();

// The jobs an owner has started. whenIdle settles once no job is left running, whatever their
// outcomes; a close awaits it.
class BitchatJobSet {
public:
    void add(Future<void> job);
    template<typename T>
        requires(!std::is_void_v<T>)
    void add(const Future<T> &job)
    {
        Completer<void> done;
        job.onSettled([done]() mutable { done.complete(); });
        add(done.future());
    }
    // Starts `start` and keeps its job; its future is the caller's.
    template<typename T>
    Future<T> run(const std::function<QCoro::Task<T>()> &start)
    {
        Future<T> job = share(start());
        add(job);
        return job;
    }

    int pending() const { return state_->pending; }
    Future<void> whenIdle() const;

private:
    struct State {
        int pending = 0;
        std::vector<Completer<void>> idle;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace wendl

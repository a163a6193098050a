/*
 * Answers whether work may go on and tracks when started jobs have ended. Guards reduce empty
 * callables and exceptions to false, and a latching guard shares one state among its copies, so a
 * refusal seen by one holds for all.
 */
#include "bitchat/bitchat_guard_kit.h"

namespace wendl {

namespace {

bool never()
{
    return false;
}

} // namespace

bool askBitchatGuard(const BitchatGuard &guard) noexcept
{
    if (!guard) {
        return false;
    }
    try {
        return guard();
    } catch (...) {
        return false;
    }
}

BitchatGuard bitchatNeverGuard()
{
    return BitchatGuard(&never);
}

// Compares the stored function pointer, so another callable that merely returns false is not
// recognised.
bool isBitchatNeverGuard(const BitchatGuard &guard)
{
    bool (*const *target)() = guard.target<bool (*)()>();
    return target && *target == &never;
}

BitchatGuard bitchatLatchingGuard(std::function<bool()> check)
{
    struct Latch {
        std::function<bool()> check;
        bool latched = false;
        bool asking = false;
    };
    auto latch = std::make_shared<Latch>();
    latch->check = std::move(check);
    return [latch]() -> bool {
        if (latch->latched) {
            return false;
        }
        // A nested call latches but leaves the check in place because it is still running; the
        // outer call then returns false even if its check held.
        if (latch->asking) {
            latch->latched = true;
            return false;
        }
        latch->asking = true;
        bool holds = false;
        try {
            holds = latch->check && latch->check();
        } catch (...) {
            holds = false;
        }
        latch->asking = false;
        if (!holds || latch->latched) {
            latch->latched = true;
            // What the check held goes with the answer it can no longer change.
            latch->check = nullptr;
            return false;
        }
        return true;
    };
}

BitchatToken newBitchatToken()
{
    return std::make_shared<const BitchatEpoch>();
}

void BitchatJobSet::add(Future<void> job)
{
    ++state_->pending;
    // A weak reference keeps pending jobs from extending the set's life.
    std::weak_ptr<State> weak = state_;
    job.onSettled([weak] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || --state->pending > 0) {
            return;
        }
        // Moving the waiters out first lets a completed waiter call whenIdle without changing the
        // list being iterated.
        std::vector<Completer<void>> idle = std::move(state->idle);
        state->idle.clear();
        for (Completer<void> &waiter : idle) {
            waiter.complete();
        }
    });
}

Future<void> BitchatJobSet::whenIdle() const
{
    if (state_->pending == 0) {
        return Future<void>::ready();
    }
    Completer<void> idle;
    state_->idle.push_back(idle);
    return idle.future();
}

} // namespace wendl

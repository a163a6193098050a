#pragma once

#include <functional>

namespace wendl {

// Work that runs "after the caller's current step": queued callbacks run in order, on the event-loop
// thread, once control returns to the loop (or when a test or the manual clock drains them).
// Completions and deferrals resume their waiters through this queue, never inline.
class MicrotaskQueue {
public:
    static void post(std::function<void()> task);
    // Runs queued tasks, including those queued meanwhile, until none is left.
    // Returns the number that ran.
    static int drain();
    static bool empty();
};

} // namespace wendl

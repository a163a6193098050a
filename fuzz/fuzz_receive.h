#pragma once

// Running what one input started in a whole-stack fuzz target until its receive ends.

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace wendl::fuzz {

// Lets what one input started run, `pump` moving the clocks a step, for at most 600 steps;
// aborts when the receive does not end. Only this system's own errors may end it.
template<typename Pump>
void finishReceive(const Future<void> &received, Pump pump, const char *what)
{
    for (int round = 0; round < 600 && !received.isReady(); ++round) {
        pump();
    }
    test::settle();
    if (!received.isReady()) {
        std::fprintf(stderr, "the %s's receive did not end\n", what);
        std::abort();
    }
    if (received.hasError()) {
        // Anything else escapes and ends the run.
        try {
            std::rethrow_exception(received.error());
        } catch (const WendlError &) {
        }
    }
}

} // namespace wendl::fuzz

#pragma once

#include <cstdint>

// The loop both platforms' positioned reads and writes share: the system may move fewer bytes
// than asked, so the rest of the range is asked for again.
namespace wendl::file_io {

// What one system call reports besides the bytes it moved.
constexpr std::int64_t again = -2;  // interrupted before moving anything
constexpr std::int64_t failed = -1; // a failure the caller reports

// Calls `step(done)` for the part of `count` bytes not yet moved until all are done; `step`
// returns the bytes it moved, 0 at the end of the file, `again` or `failed`. The bytes moved, or
// `failed`.
template<typename Step>
std::int64_t moveRange(std::int64_t count, Step step)
{
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t moved = step(done);
        if (moved == again) {
            continue;
        }
        if (moved < 0) {
            return failed;
        }
        if (moved == 0) {
            break;
        }
        done += moved;
    }
    return done;
}

} // namespace wendl::file_io

#pragma once

#include <cstdint>
#include <optional>

namespace wendloper {

// The message revision: it moves at the start and the end of every change of message rows, so a
// row read while no change runs is what a read would give for as long as the revision holds.
// Changes may interleave at their awaits; the revision counts them, it does not order them.
class MessageRevision {
public:
    // One message change, counted for as long as it lives.
    class Change {
    public:
        explicit Change(MessageRevision &revision) : revision_(revision)
        {
            ++revision_.active_;
            ++revision_.sequence_;
        }
        ~Change()
        {
            ++revision_.sequence_;
            --revision_.active_;
        }
        Change(const Change &) = delete;
        Change &operator=(const Change &) = delete;

    private:
        MessageRevision &revision_;
    };

    int active() const { return active_; }
    std::int64_t sequence() const { return sequence_; }
    // None while a change runs or once the database is `closed`: no row read can be known to be
    // current then.
    std::optional<std::int64_t> current(bool closed) const
    {
        if (active_ != 0 || closed) {
            return std::nullopt;
        }
        return sequence_;
    }

private:
    int active_ = 0;
    std::int64_t sequence_ = 0;
};

} // namespace wendloper

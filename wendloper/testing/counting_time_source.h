/*
 * Passes time queries straight to the inner clock and wraps each timer's callback so that a firing
 * is counted before the callback runs. The wrappers and the clock share one set of counts.
 */
#pragma once

// A clock over another that counts timer firings: each timer's own count and the total, so that a
// test can show what an idle node keeps waking for.

#include "core/time_source.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

namespace wendloper {

class CountingTimeSource final : public wendl::TimeSource {
public:
    explicit CountingTimeSource(wendl::TimeSource &inner) : inner_(inner) {}

    wendl::Timestamp now() const override { return inner_.now(); }
    wendl::Micros elapsed() const override { return inner_.elapsed(); }
    std::unique_ptr<wendl::Timer> singleShot(wendl::Micros delay, std::function<void()> callback) override
    {
        return inner_.singleShot(delay, counted(std::move(callback)));
    }
    std::unique_ptr<wendl::Timer> periodic(wendl::Micros interval, std::function<void()> callback) override
    {
        return inner_.periodic(interval, counted(std::move(callback)));
    }

    std::int64_t firings() const { return counts_->total; }
    // Zero when nothing has fired since the last reset.
    std::int64_t mostFiringsOfOneTimer() const
    {
        std::int64_t most = 0;
        for (const auto &[id, count] : counts_->byTimer) {
            most = std::max(most, count);
        }
        return most;
    }
    // Running timers keep their ids, so their counts start again from zero.
    void resetFirings()
    {
        counts_->total = 0;
        counts_->byTimer.clear();
    }

private:
    struct Counts {
        std::int64_t total = 0;
        std::map<std::uint64_t, std::int64_t> byTimer;
    };

    // The id belongs to the timer, not the firing: a periodic timer adds up under one id, while a
    // single shot armed again gets a new one each time.
    std::function<void()> counted(std::function<void()> callback)
    {
        const std::uint64_t id = nextId_++;
        // Holds the counts by shared pointer, so a timer that outlives this object can still
        // count.
        return [counts = counts_, id, callback = std::move(callback)] {
            ++counts->total;
            ++counts->byTimer[id];
            callback();
        };
    }

    // Not owned; it must outlive this object.
    wendl::TimeSource &inner_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    std::uint64_t nextId_ = 1;
};

} // namespace wendloper

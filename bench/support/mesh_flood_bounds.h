#pragma once

// What the mesh flood benches check: the largest size each router table reached beside its
// bound, and that the router's memory does not grow with the count of frames.
//
// The heap is read at every once-a-second check, and what is compared is its high-water mark: a
// router's tables fill and drain in waves (peers expire together, rate windows roll over), so a
// single reading depends on where in a wave it falls. The flood first fills its tables (until the
// bench reports them full, e.g. `_seen` at its cap); the first figure is the high-water mark
// from the start to 10,000 frames after that point, the second the high-water mark up to 100,000
// frames after it. The two must match within 10 %.
//
// The run's counters carry each table's largest size and bound and the heap's ratio;
// floodFigures() turns them into the program's figures after the run.

#include "../bench_app.h"
#include "heap_in_use.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace wendl::bench {

class MeshFloodBounds {
public:
    static constexpr int firstReading = 10'000;
    static constexpr int lastReading = 100'000;
    // A flood whose tables are not full by then fails.
    static constexpr int maxFillFrames = 400'000;
    static constexpr double heapGrowthBound = 1.1;

    // `name` may hold at most `limit` entries at any check.
    void bound(const std::string &name, std::size_t limit) { tables_[name].bound = limit; }

    // One check of a table named in bound().
    void observe(const std::string &name, std::size_t size)
    {
        Table &table = tables_.at(name);
        table.largest = std::max(table.largest, size);
    }

    // Runs one flood until its readings are done and ends it with finish(); answers the count of
    // frames. `make(n)` builds frame n (from 1) outside the timing, `receive` takes it in, and
    // after every `framesPerSecond` frames `second(n)` moves the clock, observes the tables and
    // answers whether they have reached their steady size; the heap is read outside the timing.
    template<typename Make, typename Receive, typename Second>
    int run(benchmark::State &state, int framesPerSecond, Make make, Receive receive, Second second)
    {
        int n = 0;
        while (!done_) {
            ++n;
            state.PauseTiming();
            const auto bytes = make(n);
            state.ResumeTiming();
            receive(bytes);
            if (n % framesPerSecond == 0) {
                const bool full = second(n);
                state.PauseTiming();
                record(n, full);
                state.ResumeTiming();
            }
        }
        finish(state);
        return n;
    }

    // Ends one flood: the report, outside the timing. What outgrew its bound is a missed figure
    // (floodFigures), not a failed run, so that the other figures are still printed.
    void finish(benchmark::State &state) const
    {
        state.PauseTiming();
        report(state);
        state.ResumeTiming();
    }

    // Prints every table beside its bound and the two heap figures and sets the run's counters
    // (a heap ratio of 0 when the tables never filled); answers what outgrew its bound, empty when
    // nothing did.
    std::string report(benchmark::State &state) const
    {
        std::string outgrown;
        auto add = [&outgrown](const std::string &what) { outgrown += (outgrown.empty() ? "" : ", ") + what; };
        for (const auto &[name, table] : tables_) {
            std::printf("  %s: largest %zu, bound %zu\n", name.c_str(), table.largest, table.bound);
            state.counters[name + "Max"] = double(table.largest);
            state.counters[name + "Bound"] = double(table.bound);
            if (table.largest > table.bound) {
                add(name);
            }
        }
        if (!fillEnd_) {
            std::printf("  the tables never filled within %d frames\n", maxFillFrames);
            state.counters["heapRatio"] = 0.0;
            return "the tables never filled";
        }
        const double ratio = firstHeap_ > 0 ? double(lastHeap_) / double(firstHeap_) : 0.0;
        std::printf("  heap high-water: %zu bytes up to %d frames past the fill (at %d), %zu up to %d past it "
                    "(ratio %.3f, bound %.1f)\n",
                    firstHeap_, firstReading, *fillEnd_, lastHeap_, lastReading, ratio, heapGrowthBound);
        std::fflush(stdout);
        state.counters["fillFrames"] = double(*fillEnd_);
        state.counters["heapAt10k"] = double(firstHeap_);
        state.counters["heapAt100k"] = double(lastHeap_);
        state.counters["heapRatio"] = ratio;
        if (ratio > heapGrowthBound || firstHeap_ == 0) {
            add("the heap");
        }
        return outgrown.empty() ? outgrown : outgrown + " outgrew its bound";
    }

    static std::size_t heapInUse() { return wendl::bench::heapInUse(); }

    // Of a run's counters: one figure per table, its largest size plus one over its bound plus one
    // at most 1 (so that a table that must stay empty has a ratio too), and the heap's high-water
    // ratio at most heapGrowthBound. Nothing when `run` did not run.
    static void floodFigures(const TimeReporter &reporter, const std::string &run, Figures &figures)
    {
        const auto counters = reporter.counters.find(run);
        if (counters == reporter.counters.end()) {
            return;
        }
        const std::string max = "Max";
        for (const auto &[name, largest] : counters->second) {
            if (name.size() <= max.size() || name.compare(name.size() - max.size(), max.size(), max) != 0) {
                continue;
            }
            const std::string table = name.substr(0, name.size() - max.size());
            const double bound = reporter.counter(run, table + "Bound");
            char what[160];
            std::snprintf(what, sizeof what, "table %s (largest %.0f, bound %.0f)", table.c_str(), largest, bound);
            figures.atMost(what, (largest + 1) / (bound + 1), 1.0);
        }
        figures.atMost("heap high-water at 100k vs 10k frames past the fill",
                       reporter.counter(run, "heapRatio"), heapGrowthBound);
    }

private:
    void record(int frame, bool full)
    {
        highWater_ = std::max(highWater_, heapInUse());
        if (!fillEnd_ && full) {
            fillEnd_ = frame;
            std::printf("  tables full after %d frames\n", frame);
        }
        if (fillEnd_ && frame == *fillEnd_ + firstReading) {
            firstHeap_ = highWater_;
        }
        if (fillEnd_ && frame >= *fillEnd_ + lastReading) {
            lastHeap_ = highWater_;
            done_ = true;
        }
        if (!fillEnd_ && frame >= maxFillFrames) {
            done_ = true;
        }
    }

    struct Table {
        std::size_t bound = 0;
        std::size_t largest = 0;
    };
    std::map<std::string, Table> tables_;
    std::optional<int> fillEnd_;
    std::size_t highWater_ = 0;
    std::size_t firstHeap_ = 0;
    std::size_t lastHeap_ = 0;
    bool done_ = false;
};

} // namespace wendl::bench

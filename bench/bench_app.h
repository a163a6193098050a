#pragma once

// The start of a benchmark program: the program's heap setting, the Qt application object (deferred steps, timers and worker
// results arrive through its loop), the benchmark library's flags, a run and the library's end.
//
//     int main(int argc, char **argv)
//     {
//         wendl::bench::BenchApp app(argc, argv);
//         return app.run();
//     }

#include "core/process_heap.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace wendl::bench {

// `Application` is QCoreApplication, or QGuiApplication for a bench that draws windows.
template <typename Application>
class BasicBenchApp {
public:
    BasicBenchApp(int &argc, char **argv) : application_(argc, argv)
    {
        wendl::keepFreedHeap();
        benchmark::Initialize(&argc, argv);
        argumentsKnown_ = !benchmark::ReportUnrecognizedArguments(argc, argv);
    }
    ~BasicBenchApp() { benchmark::Shutdown(); }
    BasicBenchApp(const BasicBenchApp &) = delete;
    BasicBenchApp &operator=(const BasicBenchApp &) = delete;

    // Runs the selected benchmarks through `reporter` (the console's when none); 1 without a run
    // when a flag was left that the library did not know, else 0.
    int run(benchmark::BenchmarkReporter *reporter = nullptr)
    {
        if (!argumentsKnown_) {
            return 1;
        }
        if (reporter != nullptr) {
            benchmark::RunSpecifiedBenchmarks(reporter);
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        return 0;
    }

private:
    Application application_;
    bool argumentsKnown_ = false;
};

using BenchApp = BasicBenchApp<QCoreApplication>;

// The console table, keeping each benchmark's real time per iteration for ratios printed after.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time of `a` over time of `b`; 0 when either did not run.
    double ratio(const std::string &a, const std::string &b) const
    {
        const auto x = times.find(a);
        const auto y = times.find(b);
        return x != times.end() && y != times.end() && y->second > 0 ? x->second / y->second : 0.0;
    }

    std::map<std::string, double> times;
};

// A benchmark set beside the primitives it performs, and how many times their time it may take.
struct PrimitiveBound {
    const char *ours;
    const char *primitives;
    double bound;
};

// Prints "Cost over the primitives:" with a line for each pair that ran; false when one of them
// exceeds its bound.
inline bool printCostOverPrimitives(const TimeReporter &reporter, const std::vector<PrimitiveBound> &pairs)
{
    std::printf("\nCost over the primitives:\n");
    bool within = true;
    for (const PrimitiveBound &pair : pairs) {
        const double overhead = reporter.ratio(pair.ours, pair.primitives);
        if (overhead > 0) {
            std::printf("  %-28s %.3f (bound %.1f)\n", pair.ours, overhead, pair.bound);
            within = within && overhead <= pair.bound;
        }
    }
    return within;
}

} // namespace wendl::bench

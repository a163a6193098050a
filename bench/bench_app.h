#pragma once

// The start of a benchmark program: the program's heap setting, the Qt application object (deferred steps, timers and worker
// results arrive through its loop), the benchmark library's flags, a run and the library's end.
//
//     int main(int argc, char **argv)
//     {
//         wendl::bench::BenchApp app(argc, argv);
//         return app.run();
//     }
//
// A benchmark that measures figures against targets reports them through `Figures` and returns its
// exit code:
//
//     wendl::bench::Figures figures;
//     figures.atLeast("decode texts vs Qt", qtTime / ourTime, 1.0);
//     figures.atMost("open 16 KiB vs primitives", reporter.ratio(ours, primitives), 1.2);
//     return figures.exitCode();

#include "core/process_heap.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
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

// The console table, keeping each benchmark's real time per iteration and its counters for
// figures printed after.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                // A run that failed measured nothing: its time and counters read as 0, so its
                // figures count as not measured.
                times[run.benchmark_name()] = run.error_occurred ? 0.0 : run.GetAdjustedRealTime();
                std::map<std::string, double> &kept = counters[run.benchmark_name()];
                kept.clear();
                if (!run.error_occurred) {
                    for (const auto &[name, value] : run.counters) {
                        kept[name] = value.value;
                    }
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // True when `name` ran (a filter did not leave it out).
    bool ran(const std::string &name) const { return times.count(name) != 0; }

    // Counter `counter` of `name`'s last run; 0 when it did not run or did not set it (a failed run
    // sets none).
    double counter(const std::string &name, const std::string &counter) const
    {
        const auto run = counters.find(name);
        if (run == counters.end()) {
            return 0.0;
        }
        const auto value = run->second.find(counter);
        return value != run->second.end() ? value->second : 0.0;
    }

    // Time of `a` over time of `b`; 0 when either did not run or failed.
    double ratio(const std::string &a, const std::string &b) const
    {
        const auto x = times.find(a);
        const auto y = times.find(b);
        return x != times.end() && y != times.end() && x->second > 0 && y->second > 0 ? x->second / y->second
                                                                                       : 0.0;
    }

    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> counters;
};

// The one form of a benchmark's figures, one line each, that `make bench` collects into its summary:
//
//     figure: decode texts vs Qt: ratio 1.08 (target >= 1.00) ok
//     figure: open 16 KiB vs primitives: ratio 1.26 (target <= 1.20) MISS
//     figure: time to the first frame: 41.7 ms (reported, no target)
//     skipped: fast lane vs sealed raw TCP: network namespaces are refused on this machine
//
// exitCode() is 1 when a figure missed. Setting WENDL_BENCH_FORCE_MISS to a value other than "0"
// counts every figure as missed, so that the exit code can be checked without a slow machine.
class Figures {
public:
    enum class Aim { atLeast, atMost };

    explicit Figures(std::FILE *out = stdout) : out_(out)
    {
        const char *force = std::getenv("WENDL_BENCH_FORCE_MISS");
        forceMiss_ = force != nullptr && *force != '\0' && std::strcmp(force, "0") != 0;
    }

    // Prints and records one figure; true when it meets its target. A ratio that is not a positive
    // number (a pair a filter left out, a measurement that failed) is a miss.
    bool check(const std::string &what, double ratio, Aim aim, double target)
    {
        const bool measured = ratio > 0;
        const bool met = !forceMiss_ && measured && (aim == Aim::atLeast ? ratio >= target : ratio <= target);
        std::fprintf(out_, "figure: %s: ratio %.2f (target %s %.2f) %s\n", what.c_str(), measured ? ratio : 0.0,
                     aim == Aim::atLeast ? ">=" : "<=", target,
                     met ? "ok" : (forceMiss_ ? "MISS (forced)" : (measured ? "MISS" : "MISS (not measured)")));
        std::fflush(out_);
        missed_ = missed_ || !met;
        ++count_;
        return met;
    }
    bool atLeast(const std::string &what, double ratio, double target)
    {
        return check(what, ratio, Aim::atLeast, target);
    }
    bool atMost(const std::string &what, double ratio, double target)
    {
        return check(what, ratio, Aim::atMost, target);
    }

    // Prints a measured figure that has no target, in the figures' form with its unit:
    //
    //     figure: time to the first frame: 41.7 ms (reported, no target)
    //
    // neither a pass nor a miss, so the exit code stays as it was; one that was not measured (not
    // a positive number) says so.
    void reported(const std::string &what, double value, const std::string &unit)
    {
        if (value > 0) {
            std::fprintf(out_, "figure: %s: %.1f %s (reported, no target)\n", what.c_str(), value, unit.c_str());
        } else {
            std::fprintf(out_, "figure: %s: not measured (reported, no target)\n", what.c_str());
        }
        std::fflush(out_);
    }

    // Prints, in place of the figure `what`, that it was not measured here and why (the machine
    // lacks what it needs): neither a pass nor a miss, so the exit code stays as it was.
    void skipped(const std::string &what, const std::string &reason)
    {
        std::fprintf(out_, "skipped: %s: %s\n", what.c_str(), reason.c_str());
        std::fflush(out_);
    }

    int count() const { return count_; }
    bool missed() const { return missed_; }
    int exitCode() const { return missed_ ? 1 : 0; }

private:
    std::FILE *out_;
    bool forceMiss_ = false;
    bool missed_ = false;
    int count_ = 0;
};

// Seconds per pass of `rounds` passes of `body`, timed outside the benchmark library.
template <typename Body>
double timed(Body body, int rounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        body();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// The median of `values`, which must not be empty.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `ours` and `floor` measured in turn once per iteration, each answering the seconds it measured
// (so that set-up and clean-up can stay outside); sets the counter "ratio" to the median over the
// iterations of our time over the floor's (a burst of load in one iteration moves the median
// little).
template <typename Ours, typename Floor>
void inTurnTimed(benchmark::State &state, Ours ours, Floor floor)
{
    std::vector<double> ratios;
    for (auto _ : state) {
        const double oursTime = ours();
        const double floorTime = floor();
        ratios.push_back(oursTime > 0 && floorTime > 0 ? oursTime / floorTime : 0.0);
    }
    if (ratios.empty()) {
        return;
    }
    state.counters["ratio"] = median(std::move(ratios));
}

// `ours` and `floor` measured in turn, `rounds` passes of each per iteration, so that load on the
// machine hits both alike (inTurnTimed).
template <typename Ours, typename Floor>
void inTurn(benchmark::State &state, Ours ours, Floor floor, int rounds)
{
    inTurnTimed(
        state, [&] { return timed(ours, rounds); }, [&] { return timed(floor, rounds); });
}

// A benchmark set beside the primitives it performs, and how many times their time it may take.
struct PrimitiveBound {
    const char *ours;
    const char *primitives;
    double bound;
};

// One figure for each pair, "<ours> vs <primitives>" at most its bound; a pair a filter left out is
// left out, one that failed is a miss. False when one of them misses its bound.
inline bool printCostOverPrimitives(const TimeReporter &reporter, const std::vector<PrimitiveBound> &pairs,
                                    Figures &figures)
{
    bool within = true;
    for (const PrimitiveBound &pair : pairs) {
        if (reporter.ran(pair.ours) && reporter.ran(pair.primitives)) {
            const double overhead = reporter.ratio(pair.ours, pair.primitives);
            within = figures.atMost(std::string(pair.ours) + " vs " + pair.primitives, overhead, pair.bound) &&
                     within;
        }
    }
    return within;
}

inline bool printCostOverPrimitives(const TimeReporter &reporter, const std::vector<PrimitiveBound> &pairs)
{
    Figures figures;
    return printCostOverPrimitives(reporter, pairs, figures);
}

} // namespace wendl::bench

// The benchmarks' one report form: the printed line, what counts as a miss, the exit code and the
// knob that forces a miss.

#include "bench_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using wendl::bench::Figures;

// The text a Figures object printed.
class Printed {
public:
    Printed() : file_(std::tmpfile()) {}
    ~Printed() { std::fclose(file_); }
    Printed(const Printed &) = delete;
    Printed &operator=(const Printed &) = delete;

    std::FILE *file() const { return file_; }
    std::string text() const
    {
        std::rewind(file_);
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
            out += buffer;
        }
        return out;
    }

private:
    std::FILE *file_;
};

class ForcedMiss {
public:
    explicit ForcedMiss(const char *value) { ::setenv("WENDL_BENCH_FORCE_MISS", value, 1); }
    ~ForcedMiss() { ::unsetenv("WENDL_BENCH_FORCE_MISS"); }
};

TEST(BenchFiguresTest, PrintsEachFigureInOneFormAndFailsOnlyOnAMiss)
{
    struct Case {
        Figures::Aim aim;
        double ratio;
        double target;
        const char *line;
        bool met;
    };
    const Case cases[] = {
        {Figures::Aim::atLeast, 0.92, 0.5, "figure: x: ratio 0.92 (target >= 0.50) ok\n", true},
        {Figures::Aim::atLeast, 1.0, 1.0, "figure: x: ratio 1.00 (target >= 1.00) ok\n", true},
        {Figures::Aim::atLeast, 0.34, 1.0, "figure: x: ratio 0.34 (target >= 1.00) MISS\n", false},
        {Figures::Aim::atMost, 1.04, 1.2, "figure: x: ratio 1.04 (target <= 1.20) ok\n", true},
        {Figures::Aim::atMost, 1.26, 1.2, "figure: x: ratio 1.26 (target <= 1.20) MISS\n", false},
        // A pair that did not run is no pass.
        {Figures::Aim::atMost, 0.0, 1.2, "figure: x: ratio 0.00 (target <= 1.20) MISS (not measured)\n", false},
    };
    for (const Case &c : cases) {
        Printed printed;
        Figures figures(printed.file());
        EXPECT_EQ(figures.check("x", c.ratio, c.aim, c.target), c.met) << c.line;
        EXPECT_EQ(printed.text(), c.line);
        EXPECT_EQ(figures.exitCode(), c.met ? 0 : 1) << c.line;
    }
}

TEST(BenchFiguresTest, OneMissAmongSeveralFailsTheProgram)
{
    Printed printed;
    Figures figures(printed.file());
    figures.atLeast("a", 2.0, 1.0);
    figures.atLeast("b", 0.5, 1.0);
    figures.atMost("c", 1.0, 1.2);
    EXPECT_EQ(figures.count(), 3);
    EXPECT_EQ(figures.exitCode(), 1);
}

TEST(BenchFiguresTest, TheKnobForcesEveryFigureToMiss)
{
    {
        const ForcedMiss knob("1");
        Printed printed;
        Figures figures(printed.file());
        EXPECT_FALSE(figures.atLeast("x", 5.0, 1.0));
        EXPECT_EQ(printed.text(), "figure: x: ratio 5.00 (target >= 1.00) MISS (forced)\n");
        EXPECT_EQ(figures.exitCode(), 1);
    }
    {
        const ForcedMiss off("0");
        Printed printed;
        Figures figures(printed.file());
        EXPECT_TRUE(figures.atLeast("x", 5.0, 1.0));
        EXPECT_EQ(figures.exitCode(), 0);
    }
}

TEST(BenchFiguresTest, ASkippedFigureIsNeitherAPassNorAMiss)
{
    const ForcedMiss knob("1");
    Printed printed;
    Figures figures(printed.file());
    figures.skipped("lane vs raw TCP", "network namespaces are refused on this machine");
    EXPECT_EQ(printed.text(), "skipped: lane vs raw TCP: network namespaces are refused on this machine\n");
    EXPECT_EQ(figures.count(), 0);
    EXPECT_EQ(figures.exitCode(), 0);
}

TEST(BenchFiguresTest, AReportedFigureHasItsUnitAndNeverMisses)
{
    const ForcedMiss knob("1");
    Printed printed;
    Figures figures(printed.file());
    figures.reported("first frame", 41.66, "ms");
    figures.reported("lost frame", 0.0, "ms");
    EXPECT_EQ(printed.text(), "figure: first frame: 41.7 ms (reported, no target)\n"
                              "figure: lost frame: not measured (reported, no target)\n");
    EXPECT_EQ(figures.count(), 0);
    EXPECT_EQ(figures.exitCode(), 0);
}

TEST(BenchFiguresTest, CostOverPrimitivesReportsThePairsThatRan)
{
    wendl::bench::TimeReporter reporter;
    reporter.times = {{"ours/1", 1.1}, {"floor/1", 1.0}, {"ours/2", 1.5}, {"floor/2", 1.0}};
    Printed printed;
    Figures figures(printed.file());
    EXPECT_FALSE(wendl::bench::printCostOverPrimitives(
        reporter, {{"ours/1", "floor/1", 1.2}, {"ours/2", "floor/2", 1.2}, {"ours/3", "floor/3", 1.2}}, figures));
    EXPECT_EQ(printed.text(), "figure: ours/1 vs floor/1: ratio 1.10 (target <= 1.20) ok\n"
                              "figure: ours/2 vs floor/2: ratio 1.50 (target <= 1.20) MISS\n");
    EXPECT_EQ(figures.exitCode(), 1);
}

TEST(BenchFiguresTest, AFailedRunsCountersAreNotMeasured)
{
    using Run = benchmark::BenchmarkReporter::Run;
    const auto run = [](const char *name, bool failed) {
        Run made;
        made.run_name.function_name = name;
        made.run_type = Run::RT_Iteration;
        made.iterations = 1;
        made.real_accumulated_time = 0.5;
        made.error_occurred = failed;
        made.counters["ratio"] = 0.4;
        return made;
    };
    wendl::bench::TimeReporter reporter;
    std::ostringstream table;
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&table);
    reporter.ReportRuns({run("good", false), run("failed", true)});
    EXPECT_TRUE(reporter.ran("good"));
    EXPECT_TRUE(reporter.ran("failed"));
    EXPECT_FALSE(reporter.ran("filtered"));
    EXPECT_DOUBLE_EQ(reporter.counter("good", "ratio"), 0.4);
    EXPECT_EQ(reporter.counter("good", "other"), 0.0);
    EXPECT_EQ(reporter.counter("failed", "ratio"), 0.0);
    EXPECT_EQ(reporter.ratio("failed", "good"), 0.0);
    EXPECT_EQ(reporter.ratio("good", "failed"), 0.0);

    // So its figures are misses, however good the counter it set or the time it took.
    Printed printed;
    Figures figures(printed.file());
    EXPECT_FALSE(figures.atMost("failed", reporter.counter("failed", "ratio"), 1.0));
    EXPECT_FALSE(wendl::bench::printCostOverPrimitives(
        reporter, {{"failed", "good", 1.2}, {"failed", "filtered", 1.2}}, figures));
    EXPECT_EQ(printed.text(), "figure: failed: ratio 0.00 (target <= 1.00) MISS (not measured)\n"
                              "figure: failed vs good: ratio 0.00 (target <= 1.20) MISS (not measured)\n");
    EXPECT_EQ(figures.exitCode(), 1);
}

} // namespace

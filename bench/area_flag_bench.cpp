// Cost of the area-flag proof of work per nonce tried, against one SHA-256 of the same input
// bytes measured in the same run: the proof should add little to the hash it is made of (the
// target: at most 1.5 hashes' time per try).

#include "bench_app.h"

#include "core/labels.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "safety/area_flag.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

// The smallest valid nonce of this post id and flagger is 911, below the first yield, so one
// call runs 912 tries without leaving the benchmark's thread.
const QString kPost = QStringLiteral("post00000000000000000037");
const QString kFlagger = QString(64, u'a');
constexpr std::int64_t kNonce = 911;

QCoro::Task<> mineInto(std::int64_t *nonce, wendl::TimeSource &time)
{
    *nonce = co_await wendl::AreaFlag::mine(kPost, kFlagger, time);
}

void BM_AreaFlagMinePerTryAgainstSha256(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    wendl::RealTimeSource time;
    const QByteArray input = QByteArray(wendl::labels::areaFlag.data(), qsizetype(wendl::labels::areaFlag.size()))
        + kPost.toUtf8() + ':' + kFlagger.toUtf8() + ':' + QByteArray::number(kNonce);
    const std::int64_t tries = kNonce + 1;
    double mineSeconds = 0;
    double hashSeconds = 0;
    for (auto _ : state) {
        std::int64_t nonce = -1;
        const auto mineStart = Clock::now();
        QCoro::Task<> mining = mineInto(&nonce, time);
        const auto mineEnd = Clock::now();
        if (nonce != kNonce) {
            state.SkipWithError("unexpected nonce");
            return;
        }
        for (std::int64_t i = 0; i < tries; ++i) {
            benchmark::DoNotOptimize(wendl::crypto::sha256(input));
        }
        const auto hashEnd = Clock::now();
        const double mined = std::chrono::duration<double>(mineEnd - mineStart).count();
        mineSeconds += mined;
        hashSeconds += std::chrono::duration<double>(hashEnd - mineEnd).count();
        state.SetIterationTime(mined);
    }
    const double runs = double(state.iterations()) * double(tries);
    state.counters["mine_ns_per_try"] = mineSeconds / runs * 1e9;
    state.counters["sha256_ns"] = hashSeconds / runs * 1e9;
    state.counters["ratio"] = mineSeconds / hashSeconds;
}
BENCHMARK(BM_AreaFlagMinePerTryAgainstSha256)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string run = "BM_AreaFlagMinePerTryAgainstSha256/manual_time";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atMost("area-flag proof per try vs one SHA-256", reporter.counter(run, "ratio"), 1.5);
    return figures.exitCode();
}

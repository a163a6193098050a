// Memory an unauthenticated peer can make a session hold: 100,000 frames flooded at a link that
// no session listens to yet, and at a session whose commitment write never finishes. Each case
// prints the resident memory (VmRSS) before and after the flood; both must stay flat: after over
// before at most 1.1 (the flood's 51 MB held would be far more).

#include "bench_app.h"

#include "../tests/support/secure_session_harness.h"

#include "core/microtask_queue.h"
#include "session/session_incoming.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <utility>

using namespace wendl;
using namespace wendl::test;

namespace {

constexpr int floodFrames = 100000;
constexpr qsizetype frameBytes = 512;

// Resident memory of this process in KiB, from /proc/self/status.
long residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// A session frame of the flood: the right magic and header, junk inside.
QByteArray floodFrame(int index)
{
    QByteArray payload(frameBytes, char(index));
    return BinaryCodec::frame(BinaryFrameType::sessionControl, payload);
}

void report(benchmark::State &state, const char *name, long before, long after)
{
    state.counters["rss_before_kib"] = double(before);
    state.counters["rss_after_kib"] = double(after);
    state.counters["rss_growth_kib"] = double(after - before);
    std::printf("%s: VmRSS before %ld KiB, after %d frames %ld KiB (growth %ld KiB)\n", name,
                before, floodFrames, after, after - before);
}

void BM_FloodBeforeAnyListener(benchmark::State &state)
{
    for (auto _ : state) {
        SessionPairHarness pair;
        SessionIncoming &incoming = pair.link.incoming(1);
        const long before = residentKib();
        for (int i = 0; i < floodFrames; ++i) {
            incoming.push(floodFrame(i));
        }
        const long after = residentKib();
        benchmark::DoNotOptimize(incoming.keptCount());
        report(state, "flood before any listener", before, after);
    }
}
BENCHMARK(BM_FloodBeforeAnyListener)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodBehindAStalledCommitment(benchmark::State &state)
{
    for (auto _ : state) {
        SessionPairHarness pair;
        Completer<void> gate;
        pair.make(1, [&gate](SecureSessionSetup &setup) {
            setup.write = [gate](QByteArray) -> QCoro::Task<> {
                Future<void> open = gate.future();
                co_await open;
            };
        });
        Future<void> started = share(pair.sb->start());
        settle();
        SessionIncoming &incoming = pair.link.incoming(1);
        const long before = residentKib();
        for (int i = 0; i < floodFrames; ++i) {
            incoming.push(floodFrame(i));
        }
        settle();
        const long after = residentKib();
        report(state, "flood behind a stalled commitment", before, after);
        gate.complete();
        settle();
        benchmark::DoNotOptimize(started.isReady());
    }
}
BENCHMARK(BM_FloodBehindAStalledCommitment)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    // The flood closes the session on purpose; its warning is expected here.
    QLoggingCategory::setFilterRules(QStringLiteral("wendl.*.warning=false"));
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    for (const auto &[run, what] : {std::pair{"BM_FloodBeforeAnyListener/iterations:1", "before any listener"},
                                    std::pair{"BM_FloodBehindAStalledCommitment/iterations:1",
                                              "behind a stalled commitment"}}) {
        if (reporter.ran(run)) {
            const double before = reporter.counter(run, "rss_before_kib");
            figures.atMost(std::string("VmRSS after vs before a flood ") + what,
                           before > 0 ? reporter.counter(run, "rss_after_kib") / before : 0.0, 1.1);
        }
    }
    return figures.exitCode();
}

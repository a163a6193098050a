// Relaying one data frame for another node through a router on a real database file (receive,
// verify, dedupe, retain into SQLite, flood to one link), beside its primitives: MeshWire::decode,
// one Ed25519 verify and one DatabaseMeshStore::put of the stored text. Dropping a forged and a
// duplicate frame is set beside decode plus verify, measured in turn.

#include "support/mesh_bench_site.h"

#include "bench_app.h"
#include "core/microtask_queue.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace wendloper;
using Access = wendl::MeshRouterTestAccess;
using Site = wendloper::bench::MeshBenchSite;

namespace {

constexpr int kFrames = 500; // below the queue bound
const QString inLink = QStringLiteral("lan:in");
const QString outLink = QStringLiteral("lan:out");

struct Relay {
    Site site;
    std::unique_ptr<MeshTestNode> sender = site.node("a", false);
    std::unique_ptr<MeshTestNode> relay = site.node("b");
    std::unique_ptr<MeshTestNode> recipient = site.node("c", false);
    std::vector<QByteArray> frames;

    explicit Relay(qsizetype payload)
    {
        for (const QString &link : {inLink, outLink}) {
            Site::silentLink(relay->router(), link);
        }
        // Deposit-free lifetime: the relay keeps every frame whoever sends it.
        for (int i = 0; i < kFrames; ++i) {
            auto sealed = QCoro::waitFor(Access::encryptedDataFrame(sender->router(), recipient->id(),
                                                                    recipient->profile(), QByteArray(payload, 'p')));
            wendl::Json frame = sealed.second;
            frame["hops"] = 0;
            frame["remainingMs"] = 60'000;
            frames.push_back(wendl::MeshWire::encode(frame));
        }
    }

    // Runs the receive and what it left queued without an event loop of its own per frame, which
    // the primitives do not pay for either.
    void receive(const QByteArray &bytes)
    {
        wendl::runDetached(Site::mustSucceed(Access::receive(relay->router(), inLink, bytes)),
                           QStringLiteral("relay"));
        while (wendl::MicrotaskQueue::drain() > 0) {
        }
    }

    // Empties the queue, its rows and the seen table so the same frames relay again.
    void reset() { Site::forgetQueued(relay->router(), relay->queueStore()); }
};

void relayFrames(benchmark::State &state)
{
    Relay bench(state.range(0));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == bench.frames.size()) {
            state.PauseTiming();
            bench.reset();
            next = 0;
            state.ResumeTiming();
        }
        bench.receive(bench.frames[next++]);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(relayFrames)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

void relayPrimitives(benchmark::State &state)
{
    Relay bench(state.range(0));
    const wendl::Json keys = bench.sender->identity().publicKeys();
    std::size_t next = 0;
    for (auto _ : state) {
        const wendl::Json envelope = wendl::MeshWire::decode(bench.frames[next]);
        if (!wendl::MeshWire::verifyNow(envelope, keys)) {
            std::abort();
        }
        wendl::Json stored = envelope;
        stored["hops"] = 1;
        stored["_localDeadline"] = "2026-01-01T00:00:00.000Z";
        QCoro::waitFor(bench.relay->queueStore().put(QString::number(next), wendl::json::writeString(stored)));
        next = (next + 1) % bench.frames.size();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(relayPrimitives)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

// A forged or a duplicate frame dropped, and decode plus verify of a frame, measured in turn so
// that load on the machine falls on both alike; the "ratio" counter is the median of drop time
// over decode-and-verify time, the reported time that of one drop.
void dropForgedAndDuplicate(benchmark::State &state)
{
    Relay bench(1024);
    const bool duplicate = state.range(0) == 1;
    const wendl::Json keys = bench.sender->identity().publicKeys();
    std::vector<QByteArray> frames;
    for (const QByteArray &bytes : bench.frames) {
        wendl::Json envelope = wendl::MeshWire::decode(bytes);
        if (duplicate) {
            bench.receive(bytes);
        } else {
            QByteArray signature = QByteArray::fromBase64(envelope["signature"].get<std::string>().c_str());
            signature[0] = char(signature[0] ^ 1);
            envelope["signature"] = signature.toBase64().toStdString();
        }
        frames.push_back(duplicate ? bytes : wendl::MeshWire::encode(envelope));
    }
    constexpr int kRounds = 4;
    std::size_t next = 0;
    std::size_t floorNext = 0;
    wendl::bench::inTurnTimed(
        state,
        [&] {
            const double seconds = wendl::bench::timed(
                [&] {
                    bench.receive(frames[next]);
                    next = (next + 1) % frames.size();
                },
                kRounds);
            state.SetIterationTime(seconds);
            return seconds;
        },
        [&] {
            return wendl::bench::timed(
                [&] {
                    const wendl::Json envelope = wendl::MeshWire::decode(bench.frames[floorNext]);
                    benchmark::DoNotOptimize(wendl::MeshWire::verifyNow(envelope, keys));
                    floorNext = (floorNext + 1) % bench.frames.size();
                },
                kRounds);
        });
    state.SetLabel(duplicate ? "duplicate" : "forged");
}
BENCHMARK(dropForgedAndDuplicate)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void decodeAndVerify(benchmark::State &state)
{
    Relay bench(1024);
    const wendl::Json keys = bench.sender->identity().publicKeys();
    std::size_t next = 0;
    for (auto _ : state) {
        const wendl::Json envelope = wendl::MeshWire::decode(bench.frames[next]);
        benchmark::DoNotOptimize(wendl::MeshWire::verifyNow(envelope, keys));
        next = (next + 1) % bench.frames.size();
    }
}
BENCHMARK(decodeAndVerify)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    bool within = wendl::bench::printCostOverPrimitives(
        reporter,
        {
            {"relayFrames/1024", "relayPrimitives/1024", 1.5},
            {"relayFrames/16384", "relayPrimitives/16384", 1.5},
        },
        figures);
    for (const char *drop : {"dropForgedAndDuplicate/0", "dropForgedAndDuplicate/1"}) {
        const std::string run = std::string(drop) + "/manual_time";
        if (reporter.ran(run)) {
            within = figures.atMost(std::string(drop) + " vs decodeAndVerify", reporter.counter(run, "ratio"), 1.2) &&
                     within;
        }
    }
    return within ? 0 : 1;
}

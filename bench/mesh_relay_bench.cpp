// Relaying one data frame for another node through a router on a real database file (receive,
// verify, dedupe, retain into SQLite, flood to one link), beside its primitives: MeshWire::decode,
// one Ed25519 verify and one DatabaseMeshStore::put of the stored text. Every frame relayed is one
// the router has not seen, so none skips its verify through the router's cache of verified copies.
// Dropping a forged frame is set beside decode plus verify, and dropping a duplicate beside decode
// plus the lookup of its id in a copy of the router's seen table, each measured in turn.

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
    qsizetype payload;
    std::vector<QByteArray> frames;

    explicit Relay(qsizetype payloadBytes) : payload(payloadBytes)
    {
        for (const QString &link : {inLink, outLink}) {
            Site::silentLink(relay->router(), link);
        }
        seal();
    }

    // kFrames new frames, each signed anew. Deposit-free lifetime: the relay keeps every frame
    // whoever sends it.
    void seal()
    {
        frames.clear();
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

    // Empties the queue, its rows and the seen table, and seals frames the router has never
    // verified, so the next ones relay as the first did.
    void reset()
    {
        Site::forgetQueued(relay->router(), relay->queueStore());
        seal();
    }
};

// A relay of kRounds frames and its primitives on as many frames, measured in turn so that load
// on the machine falls on both alike; the "ratio" counter is the median of relay time over
// primitives' time, the reported time that of one relay. The reset between batches is not timed.
void relayFrames(benchmark::State &state)
{
    Relay bench(state.range(0));
    const wendl::Json keys = bench.sender->identity().publicKeys();
    constexpr int kRounds = 4;
    static_assert(kFrames % kRounds == 0);
    std::size_t next = 0;
    std::size_t floorNext = 0;
    wendl::bench::inTurnTimed(
        state,
        [&] {
            if (next == bench.frames.size()) {
                bench.reset();
                next = 0;
            }
            const double seconds = wendl::bench::timed([&] { bench.receive(bench.frames[next++]); }, kRounds);
            state.SetIterationTime(seconds);
            return seconds;
        },
        [&] {
            return wendl::bench::timed(
                [&] {
                    const wendl::Json envelope = wendl::MeshWire::decode(bench.frames[floorNext]);
                    if (!wendl::MeshWire::verifyNow(envelope, keys)) {
                        std::abort();
                    }
                    wendl::Json stored = envelope;
                    stored["hops"] = 1;
                    stored["_localDeadline"] = "2026-01-01T00:00:00.000Z";
                    QCoro::waitFor(bench.relay->queueStore().put(QString::number(floorNext),
                                                                 wendl::json::writeString(stored)));
                    floorNext = (floorNext + 1) % bench.frames.size();
                },
                kRounds);
        });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(relayFrames)->Arg(1024)->Arg(16 * 1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A forged frame dropped beside decode plus verify, or a duplicate beside decode plus the lookup
// of its id in a copy of the relay's seen table, measured in turn so that load on the machine
// falls on both alike; the "ratio" counter is the median of drop time over floor time, the
// reported time that of one drop.
void dropForgedAndDuplicate(benchmark::State &state)
{
    Relay bench(1024);
    const bool duplicate = state.range(0) == 1;
    const wendl::Json keys = bench.sender->identity().publicKeys();
    std::vector<QByteArray> frames;
    wendl::TextMap<wendl::Timestamp> seen;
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
    if (duplicate) {
        seen = Access::state(bench.relay->router())._seen;
    }
    auto decodeAndLookUp = [&seen](const QByteArray &bytes) {
        const std::pair<wendl::Json, wendl::Json> decoded = wendl::MeshWire::decodeWithBody(bytes);
        benchmark::DoNotOptimize(seen.find(wendl::json::toQString(decoded.second.at("id"))) != seen.end());
    };
    auto decodeAndVerify = [&keys](const QByteArray &bytes) {
        const wendl::Json envelope = wendl::MeshWire::decode(bytes);
        benchmark::DoNotOptimize(wendl::MeshWire::verifyNow(envelope, keys));
    };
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
                    if (duplicate) {
                        decodeAndLookUp(frames[floorNext]);
                    } else {
                        decodeAndVerify(bench.frames[floorNext]);
                    }
                    floorNext = (floorNext + 1) % frames.size();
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
    bool within = true;
    const struct {
        const char *run;
        const char *what;
        double bound;
    } pairs[] = {
        {"relayFrames/1024", "relayFrames/1024 vs its primitives", 1.5},
        {"relayFrames/16384", "relayFrames/16384 vs its primitives", 1.5},
        {"dropForgedAndDuplicate/0", "dropForgedAndDuplicate/0 vs decodeAndVerify", 1.2},
        {"dropForgedAndDuplicate/1", "dropForgedAndDuplicate/1 vs decode and seen lookup", 2.5},
    };
    for (const auto &pair : pairs) {
        const std::string run = std::string(pair.run) + "/manual_time";
        if (reporter.ran(run)) {
            within = figures.atMost(pair.what, reporter.counter(run, "ratio"), pair.bound) && within;
        }
    }
    return within ? 0 : 1;
}

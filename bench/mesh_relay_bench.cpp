// Relaying one data frame for another node through a router on a real database file (receive,
// verify, dedupe, retain into SQLite, flood to one link), beside its primitives: MeshWire::decode,
// one Ed25519 verify and one DatabaseMeshStore::put of the stored text. A forged and a duplicate
// frame are set beside decode plus verify.

#include "testing/mesh_test_node.h"

#include "core/microtask_queue.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace wendloper;
using Access = wendl::MeshRouterTestAccess;

namespace {

// One node's own folder inside the run's temporary directory.
QString folder(const QTemporaryDir &dir, const char *name)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QDir().mkpath(path);
    return path;
}

constexpr int kFrames = 500; // below the queue bound
const QString inLink = QStringLiteral("lan:in");
const QString outLink = QStringLiteral("lan:out");

QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench step failed: %s\n", error.what());
        std::abort();
    }
}

struct Relay {
    QTemporaryDir dir;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> sender = QCoro::waitFor(MeshTestNode::create(clock, folder(dir, "a")));
    std::unique_ptr<MeshTestNode> relay = QCoro::waitFor(MeshTestNode::create(clock, folder(dir, "b")));
    std::unique_ptr<MeshTestNode> recipient = QCoro::waitFor(MeshTestNode::create(clock, folder(dir, "c")));
    std::vector<QByteArray> frames;

    explicit Relay(qsizetype payload)
    {
        QCoro::waitFor(quietly(relay->start()));
        for (const QString &link : {inLink, outLink}) {
            QCoro::waitFor(quietly(relay->router().addLink(
                link, [](QByteArray) -> QCoro::Task<> { co_return; }, wendl::MeshLinkMedium::localNetwork, {})));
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

    void receive(const QByteArray &bytes)
    {
        QCoro::waitFor(quietly(Access::receive(relay->router(), inLink, bytes)));
        while (wendl::MicrotaskQueue::drain() > 0) {
        }
    }

    // Empties the queue, its rows and the seen table so the same frames relay again.
    void reset()
    {
        wendl::RouterState &s = Access::state(relay->router());
        for (const auto &[id, frame] : s._queue) {
            QCoro::waitFor(relay->queueStore().remove(id));
        }
        s._queue.clear();
        s._seen.clear();
        s._deadlines.clear();
        s._nextRetry.clear();
        s._retryAttempts.clear();
        s._queueOrigins.clear();
        s._relayDeposits.clear();
    }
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

void dropForgedAndDuplicate(benchmark::State &state)
{
    Relay bench(1024);
    const bool duplicate = state.range(0) == 1;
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
    std::size_t next = 0;
    for (auto _ : state) {
        bench.receive(frames[next]);
        next = (next + 1) % frames.size();
    }
    state.SetLabel(duplicate ? "duplicate" : "forged");
}
BENCHMARK(dropForgedAndDuplicate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A flood of 100,000 distinct frames on one link into a router on a real database file: forged
// frames, data for others from throw-away identities and unknown kinds, while a Bluetooth link's
// writer never completes. The clock moves a second per 500 frames, so ticks prune and stalled
// writes time out (the link comes back each time). Reports every table's size and the heap in use
// after 10,000 and after 100,000 frames; the two must match within 10 %.

#include "testing/mesh_test_node.h"

#include "core/microtask_queue.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>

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

constexpr int kFrames = 100'000;
constexpr int kWarmFrames = 10'000;
constexpr int kFramesPerSecond = 500;
const QString floodLink = QStringLiteral("lan:flood");
const QString stalledLink = QStringLiteral("ble:stalled");

QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        // a refused frame
    }
}

void drain()
{
    while (wendl::MicrotaskQueue::drain() > 0) {
        QCoreApplication::processEvents();
    }
}

std::size_t heapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

wendl::Json profileOf(const wendl::MeshIdentity &identity)
{
    wendl::PeerProfile profile;
    profile.id = identity.id();
    profile.name = QStringLiteral("Throwaway");
    profile.identity = identity.publicKeys();
    return profile.toJson();
}

struct Flood {
    QTemporaryDir dir;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> node = QCoro::waitFor(MeshTestNode::create(clock, folder(dir, "n")));
    std::unique_ptr<wendl::MeshIdentity> steady = QCoro::waitFor(wendl::MeshIdentity::create());
    std::shared_ptr<wendl::Completer<void>> never = std::make_shared<wendl::Completer<void>>();
    int counter = 0;

    Flood()
    {
        QCoro::waitFor(quietly(node->start()));
        QCoro::waitFor(quietly(node->router().addLink(
            floodLink, [](QByteArray) -> QCoro::Task<> { co_return; }, wendl::MeshLinkMedium::localNetwork, {})));
        ensureStalled();
    }

    void ensureStalled()
    {
        if (node->router().hasLink(stalledLink)) {
            return;
        }
        auto never = this->never;
        wendl::MeshLinkOptions options;
        options.bandwidth = wendl::LinkBandwidth::low;
        wendl::runDetached(quietly(node->router().addLink(
                               stalledLink, [never](QByteArray) -> QCoro::Task<> { co_await never->future(); },
                               wendl::MeshLinkMedium::bluetooth, {}, std::move(options))),
                           QStringLiteral("stalled link"));
        drain();
    }

    QByteArray signedFrame(const wendl::MeshIdentity &signer, wendl::Json body)
    {
        wendl::Json frame = QCoro::waitFor(wendl::MeshWire::sign(wendl::json::writeString(body), signer));
        frame["hops"] = 0;
        frame["remainingMs"] = body["lifetimeMs"];
        return wendl::MeshWire::encode(frame);
    }

    wendl::Json body(const wendl::MeshIdentity &signer, const char *kind, std::int64_t lifetimeMs)
    {
        wendl::Json out = wendl::Json::object();
        out["version"] = 4;
        out["kind"] = kind;
        out["id"] = wendl::json::fromString(QStringLiteral("flood-%1").arg(++counter));
        out["profile"] = profileOf(signer);
        out["lifetimeMs"] = lifetimeMs;
        return out;
    }

    // Frame n of the flood: forged, data for someone else, or an unknown kind.
    QByteArray frame(int n)
    {
        switch (n % 3) {
        case 0: {
            wendl::Json content = body(*steady, "data", 3'600'000);
            content["to"] = std::string(64, 'e');
            wendl::Json envelope = wendl::MeshWire::decode(signedFrame(*steady, content));
            envelope["signature"] = std::string(86, 'A') + "==";
            return wendl::MeshWire::encode(envelope);
        }
        case 1: {
            const std::unique_ptr<wendl::MeshIdentity> throwaway = QCoro::waitFor(wendl::MeshIdentity::create());
            wendl::Json content = body(*throwaway, "data", 3'600'000);
            content["to"] = std::string(64, 'f');
            content["bulk"] = false;
            content["large"] = false;
            content["key"] = std::string(44, 'A');
            content["data"] = std::string(400, 'A');
            return signedFrame(*throwaway, content);
        }
        default:
            return signedFrame(*steady, body(*steady, "laterKind", 60'000));
        }
    }

    void receive(const QByteArray &bytes)
    {
        wendl::runDetached(quietly(Access::receive(node->router(), floodLink, bytes)), QStringLiteral("flood"));
        drain();
    }

    void second()
    {
        clock.time.advance(std::chrono::seconds(1));
        drain();
        ensureStalled();
    }
};

void floodOneLink(benchmark::State &state)
{
    for (auto _ : state) {
        Flood flood;
        std::size_t warmHeap = 0;
        std::size_t maxSeen = 0;
        std::size_t maxQueue = 0;
        std::size_t maxStrangers = 0;
        std::size_t maxDelivered = 0;
        for (int n = 1; n <= kFrames; ++n) {
            state.PauseTiming();
            const QByteArray bytes = flood.frame(n);
            state.ResumeTiming();
            flood.receive(bytes);
            if (n % kFramesPerSecond == 0) {
                flood.second();
                const wendl::RouterState &s = Access::state(flood.node->router());
                maxSeen = std::max(maxSeen, s._seen.size());
                maxQueue = std::max(maxQueue, s._queue.size());
                std::size_t strangers = 0;
                for (const auto &[id, deposit] : s._relayDeposits) {
                    strangers += deposit.contact ? 0 : 1;
                }
                maxStrangers = std::max(maxStrangers, strangers);
                maxDelivered = std::max(maxDelivered, s._delivered.size());
                if (!s._ingressInFlight.empty()) {
                    std::fprintf(stderr, "frames still in flight after a second\n");
                    std::abort();
                }
            }
            if (n == kWarmFrames) {
                state.PauseTiming();
                warmHeap = heapInUse();
                state.ResumeTiming();
            }
        }
        state.PauseTiming();
        const std::size_t finalHeap = heapInUse();
        state.counters["seenMax"] = double(maxSeen);
        state.counters["queueMax"] = double(maxQueue);
        state.counters["strangerDepositsMax"] = double(maxStrangers);
        state.counters["deliveredMax"] = double(maxDelivered);
        state.counters["heapAt10k"] = double(warmHeap);
        state.counters["heapAt100k"] = double(finalHeap);
        state.counters["heapRatio"] = double(finalHeap) / double(warmHeap);
        const bool bounded = maxSeen <= wendl::MeshRouter::maxSeen &&
                             maxQueue <= wendl::MeshRouter::queueCapacity &&
                             maxStrangers <= wendl::MeshRouter::maxStrangerDeposits &&
                             maxDelivered <= wendl::MeshRouter::maxDelivered;
        state.ResumeTiming();
        if (!bounded || double(finalHeap) > double(warmHeap) * 1.1) {
            state.SkipWithError("a table or the heap outgrew its bound");
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(floodOneLink)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

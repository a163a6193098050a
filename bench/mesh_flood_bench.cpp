// A flood of 100,000 distinct frames on one link into a router on a real database file: forged
// frames, data for others from throw-away identities and unknown kinds, while a Bluetooth link's
// writer never completes. The clock moves a second per 500 frames, so ticks prune and stalled
// writes time out (the link comes back each time). Reports every table's size and the heap in use
// after 10,000 and after 100,000 frames; the two must match within 10 %.

#include "support/mesh_bench_site.h"

#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QStringList>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;
using Access = wendl::MeshRouterTestAccess;
using Site = wendloper::bench::MeshBenchSite;

namespace {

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
    Site site;
    std::unique_ptr<MeshTestNode> node = site.node("n");
    std::unique_ptr<wendl::MeshIdentity> steady = QCoro::waitFor(wendl::MeshIdentity::create());
    std::shared_ptr<wendl::Completer<void>> never = std::make_shared<wendl::Completer<void>>();
    int counter = 0;

    Flood()
    {
        Site::silentLink(node->router(), floodLink);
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
        Site::drain();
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
        Site::drain();
    }

    void second()
    {
        site.clock.time.advance(std::chrono::seconds(1));
        Site::drain();
        ensureStalled();
    }
};

// The largest size each checked table reached at the once-a-second checks, beside its bound.
struct Checked {
    const char *name;
    std::size_t bound;
    std::size_t largest = 0;
};

// Sizes of the router's other tables, for finding what grows when the heap does.
void printOtherTables(const char *when, const wendl::RouterState &s)
{
    std::printf("  %s: _deadlines %zu, _nextRetry %zu, _retryAttempts %zu, _queueOrigins %zu, _relayDeposits %zu, "
                "_deliveredIds %zu, _publicRates %zu, _linkWrites %zu, _linkGenerations %zu, _peers %zu, "
                "_routes %zu, _custodyWork %zu, _forwardedReceipts %zu, _retaining %zu\n",
                when, s._deadlines.size(), s._nextRetry.size(), s._retryAttempts.size(), s._queueOrigins.size(),
                s._relayDeposits.size(), std::size_t(s._deliveredIds.size()), s._publicRates.size(),
                s._linkWrites.size(), s._linkGenerations.size(), s._peers.size(), s._routes.size(),
                s._custodyWork.size(), s._forwardedReceipts.size(), s._retaining.size());
}

void floodOneLink(benchmark::State &state)
{
    for (auto _ : state) {
        Flood flood;
        std::size_t warmHeap = 0;
        Checked seen{"_seen", wendl::MeshRouter::maxSeen};
        Checked queue{"_queue", wendl::MeshRouter::queueCapacity};
        Checked strangers{"stranger deposits", wendl::MeshRouter::maxStrangerDeposits};
        Checked delivered{"_delivered", wendl::MeshRouter::maxDelivered};
        Checked inFlight{"_ingressInFlight", 0};
        for (int n = 1; n <= kFrames; ++n) {
            state.PauseTiming();
            const QByteArray bytes = flood.frame(n);
            state.ResumeTiming();
            flood.receive(bytes);
            if (n % kFramesPerSecond == 0) {
                flood.second();
                const wendl::RouterState &s = Access::state(flood.node->router());
                std::size_t deposits = 0;
                for (const auto &[id, deposit] : s._relayDeposits) {
                    deposits += deposit.contact ? 0 : 1;
                }
                seen.largest = std::max(seen.largest, s._seen.size());
                queue.largest = std::max(queue.largest, s._queue.size());
                strangers.largest = std::max(strangers.largest, deposits);
                delivered.largest = std::max(delivered.largest, s._delivered.size());
                inFlight.largest = std::max(inFlight.largest, s._ingressInFlight.size());
            }
            if (n == kWarmFrames) {
                state.PauseTiming();
                warmHeap = heapInUse();
                printOtherTables("after 10,000 frames", Access::state(flood.node->router()));
                state.ResumeTiming();
            }
        }
        state.PauseTiming();
        const std::size_t finalHeap = heapInUse();
        printOtherTables("after 100,000 frames", Access::state(flood.node->router()));
        QStringList outgrown;
        for (const Checked *table : {&seen, &queue, &strangers, &delivered, &inFlight}) {
            std::printf("  %s: largest %zu, bound %zu\n", table->name, table->largest, table->bound);
            if (table->largest > table->bound) {
                outgrown.append(QString::fromLatin1(table->name));
            }
        }
        const double heapRatio = double(finalHeap) / double(warmHeap);
        std::printf("  heap in use: %zu bytes after 10,000 frames, %zu after 100,000 (ratio %.3f, bound 1.1)\n",
                    warmHeap, finalHeap, heapRatio);
        std::fflush(stdout);
        if (heapRatio > 1.1) {
            outgrown.append(QStringLiteral("the heap"));
        }
        state.counters["seenMax"] = double(seen.largest);
        state.counters["queueMax"] = double(queue.largest);
        state.counters["strangerDepositsMax"] = double(strangers.largest);
        state.counters["deliveredMax"] = double(delivered.largest);
        state.counters["inFlightMax"] = double(inFlight.largest);
        state.counters["heapAt10k"] = double(warmHeap);
        state.counters["heapAt100k"] = double(finalHeap);
        state.counters["heapRatio"] = heapRatio;
        state.ResumeTiming();
        if (!outgrown.isEmpty()) {
            const std::string error =
                (outgrown.join(QStringLiteral(", ")) + QStringLiteral(" outgrew its bound")).toStdString();
            state.SkipWithError(error.c_str());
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

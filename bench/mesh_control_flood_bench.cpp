// A flood of 100,000 distinct control and transient frames on one link into a router, each from a
// throw-away identity: presences (with high paths), leaves, receipts, transient data, talk-floor
// signals and self-test probes. The clock moves a second per 500 frames and the router ticks.
// Reports the largest size of every table these kinds feed and the heap in use after 10,000 and
// after 100,000 frames; every table must stay within its bound and the heap within 10 %.

#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include "core/microtask_queue.h"
#include "features/social/social_profile_control.h"
#include "features/talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_self_test_policy.h"
#include "mesh/mesh_wire.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

constexpr int kFrames = 100'000;
constexpr int kWarmFrames = 10'000;
constexpr int kFramesPerSecond = 500;
const QString floodLink = QStringLiteral("lan:flood");

QCoro::Task<> ignoringErrors(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        // a refused frame
    }
}

void settleAll()
{
    while (MicrotaskQueue::drain() > 0) {
        QCoreApplication::processEvents();
    }
}

std::size_t heapBytes()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

struct ControlFlood {
    ManualTimeSource time;
    test::MeshMemoryNode node{time};
    QString token = MeshSelfTestPolicy::newToken();
    int counter = 0;

    ControlFlood()
    {
        runDetached(ignoringErrors(node->addLink(floodLink, [](QByteArray) -> QCoro::Task<> { co_return; },
                                                 MeshLinkMedium::localNetwork, {})),
                    QStringLiteral("flood link"));
        settleAll();
    }

    static Json anonymous(const MeshIdentity &signer)
    {
        return Json{{"id", json::fromString(signer.id())}, {"name", "Wendloper"}, {"identity", signer.publicKeys()}};
    }

    QByteArray frame(int n)
    {
        const std::unique_ptr<MeshIdentity> signer = QCoro::waitFor(MeshIdentity::create());
        const QString id = QStringLiteral("control-%1").arg(++counter);
        Json body = Json::object();
        body["version"] = 4;
        Json outer = Json::object();
        switch (n % 6) {
        case 0:
            body["kind"] = "presence";
            body["id"] = json::fromString(id);
            body["profile"] = test::meshProfileOf(*signer).toJson();
            body["addresses"] = Json::array({"10.0.0.1"});
            body["supportsAreaVoice"] = true;
            body["lifetimeMs"] = 90'000;
            outer["highPath"] = true;
            break;
        case 1:
            body["kind"] = "leave";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["lifetimeMs"] = 90'000;
            break;
        case 2:
            body["kind"] = "receipt";
            body["id"] = json::fromString(id);
            body["ack"] = json::fromString(id + QStringLiteral("-acked"));
            body["profile"] = test::meshProfileOf(*signer).toJson();
            body["to"] = std::string(64, 'e');
            body["lifetimeMs"] = 60'000;
            break;
        case 3:
            body["kind"] = "transientData";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["to"] = std::string(64, 'f');
            body["data"] = std::string(200, 'A');
            body["lifetimeMs"] = 20'000;
            break;
        case 4:
            body["kind"] = "talkieFloor";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["payload"] = TalkieFloorSignal(SocialProfileControl::newToken(), true).toJson();
            body["reach"] = 1;
            body["voiceFastReach"] = 7;
            body["lifetimeMs"] = 20'000;
            break;
        default:
            body["kind"] = "selfTest";
            body["id"] = json::fromString(
                MeshSelfTestPolicy::packetId(signer->id(), token, n, SelfTestMedium::localNetwork, false));
            body["profile"] = anonymous(*signer);
            body["lifetimeMs"] = 30'000;
            body["testHops"] = 1;
            body["selfTest"] = Json{{"token", json::fromString(token)}, {"sequence", n}, {"medium", 2},
                                    {"reply", false}, {"capabilities", 2}};
            outer["hopLimit"] = 1;
            outer["testSteps"] = 1;
            outer["testPath"] = 2;
            break;
        }
        Json envelope = QCoro::waitFor(MeshWire::sign(json::writeString(body), *signer));
        envelope["hops"] = 0;
        envelope["remainingMs"] = body["lifetimeMs"];
        for (auto it = outer.begin(); it != outer.end(); ++it) {
            envelope[it.key()] = it.value();
        }
        return MeshWire::encode(envelope);
    }

    void receive(const QByteArray &bytes)
    {
        runDetached(ignoringErrors(Access::receive(*node, floodLink, bytes)), QStringLiteral("control flood"));
        settleAll();
    }

    void second()
    {
        time.advance(std::chrono::seconds(1));
        runDetached(ignoringErrors(node->tick()), QStringLiteral("tick"));
        settleAll();
    }
};

void floodControlFrames(benchmark::State &state)
{
    for (auto _ : state) {
        ControlFlood flood;
        std::map<std::string, std::size_t> largest;
        std::size_t warmHeap = 0;
        for (int n = 1; n <= kFrames; ++n) {
            state.PauseTiming();
            const QByteArray bytes = flood.frame(n);
            state.ResumeTiming();
            flood.receive(bytes);
            if (n % kFramesPerSecond == 0) {
                flood.second();
                const RouterState &s = Access::state(*flood.node);
                const std::map<std::string, std::size_t> sizes{
                    {"peers", s._peers.size()},
                    {"routes", s._routes.size()},
                    {"departures", s._departures.size()},
                    {"leaveFrames", s._leaveFrames.size()},
                    {"forwardedReceipts", s._forwardedReceipts.size()},
                    {"transientIds", s._transientAdmissions.size()},
                    {"voiceTransientIds", s._voiceTransientAdmissions.size()},
                    {"selfTests", s._selfTests.size()},
                    {"publicRateKeys", s._publicRates.size()},
                    {"floorRateKeys", s._floorRates.size()},
                    {"selfTestRateKeys", s._selfTestRates.size()},
                    {"seen", s._seen.size()},
                };
                for (const auto &[name, size] : sizes) {
                    largest[name] = std::max(largest[name], size);
                }
            }
            if (n == kWarmFrames) {
                state.PauseTiming();
                warmHeap = heapBytes();
                state.ResumeTiming();
            }
        }
        state.PauseTiming();
        const std::size_t finalHeap = heapBytes();
        for (const auto &[name, size] : largest) {
            state.counters[name + "Max"] = double(size);
        }
        state.counters["heapAt10k"] = double(warmHeap);
        state.counters["heapAt100k"] = double(finalHeap);
        const std::map<std::string, std::size_t> bounds{
            {"peers", 256},
            {"routes", 256},
            {"departures", 8192},
            {"leaveFrames", 256},
            {"forwardedReceipts", 512},
            {"transientIds", 512},
            {"voiceTransientIds", 512},
            {"selfTests", 512},
            {"publicRateKeys", MeshRouter::maxRateKeys},
            {"floorRateKeys", MeshRouter::maxRateKeys},
            {"selfTestRateKeys", MeshRouter::maxRateKeys},
            {"seen", MeshRouter::maxSeen},
        };
        const bool bounded = std::all_of(bounds.begin(), bounds.end(),
                                         [&](const auto &bound) { return largest[bound.first] <= bound.second; });
        state.ResumeTiming();
        if (!bounded || double(finalHeap) > double(warmHeap) * 1.1) {
            state.SkipWithError("a table or the heap outgrew its bound");
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(floodControlFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setDetachedErrorHandler([](const QString &, std::exception_ptr) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

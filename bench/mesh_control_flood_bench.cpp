// A flood of 100,000 distinct control and transient frames into a router, each from a throw-away
// identity: presences (with high paths), leaves, data for others each followed by its recipient's
// receipt, transient data, talk-floor signals, self-test probes and fast area voice. The frames
// come over a line of links, a new one every kFramesPerLink frames (the one before it removed),
// so that every table kept per link, per alias or per packet fills; each link's first frame is a
// steady peer's presence offering fast area voice on it. The clock moves a second per 500 frames
// and the router ticks. Reports the largest size of every table these kinds feed and the heap in
// use at the readings of MeshFloodBounds; every table must stay within its bound and the heap
// within 10 %.

#include "support/mesh_flood_bounds.h"
#include "support/mesh_flood_links.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include "bench_app.h"
#include "core/microtask_queue.h"
#include "features/social/social_profile_control.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_self_test_policy.h"
#include "mesh/mesh_wire.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

using Bounds = bench::MeshFloodBounds;
constexpr int kFramesPerSecond = 500;
// Within every per-link claim of the kinds below (a leave, a self-test probe: 8 per 60 s).
constexpr int kFramesPerLink = 48;
constexpr int kKinds = 8;
static_assert(kFramesPerLink % kKinds == 0 && kFramesPerLink / kKinds <= 8);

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

struct ControlFlood {
    ManualTimeSource time;
    test::MeshMemoryNode node{time};
    QString token = MeshSelfTestPolicy::newToken();
    int counter = 0;

    std::unique_ptr<MeshIdentity> steady = QCoro::waitFor(MeshIdentity::create());
    // The data frame whose receipt comes next: its id, author and recipient.
    QString dataId;
    QString dataAuthor;
    std::unique_ptr<MeshIdentity> dataRecipient;
    bench::MeshFloodLinks links{kFramesPerLink};
    // The frame made last, whose link takes it.
    int made = 0;

    static Json anonymous(const MeshIdentity &signer)
    {
        return Json{{"id", json::fromString(signer.id())}, {"name", "Wendloper"}, {"identity", signer.publicKeys()}};
    }

    QByteArray frame(int n)
    {
        made = n;
        const bool linkStart = n % kFramesPerLink == 0;
        const std::unique_ptr<MeshIdentity> fresh = QCoro::waitFor(MeshIdentity::create());
        const std::unique_ptr<MeshIdentity> recipient = std::move(dataRecipient);
        const MeshIdentity *signer = linkStart ? steady.get() : fresh.get();
        const QString id = QStringLiteral("control-%1").arg(++counter);
        Json body = Json::object();
        body["version"] = 4;
        Json outer = Json::object();
        switch (n % kKinds) {
        case 0:
            if (linkStart) {
                body["supportsAreaVoiceFast"] = true;
            }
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
            body["kind"] = "data";
            body["id"] = json::fromString(id);
            body["profile"] = test::meshProfileOf(*signer).toJson();
            dataRecipient = QCoro::waitFor(MeshIdentity::create());
            body["to"] = json::fromString(dataRecipient->id());
            body["bulk"] = false;
            body["large"] = false;
            body["key"] = std::string(44, 'A');
            body["data"] = std::string(400, 'A');
            body["lifetimeMs"] = 3'600'000;
            dataId = id;
            dataAuthor = signer->id();
            break;
        case 3:
            // The recipient's receipt for the data before it, which the relay forwards.
            signer = recipient.get();
            body["kind"] = "receipt";
            body["id"] = json::fromString(id);
            body["ack"] = json::fromString(dataId);
            body["profile"] = test::meshProfileOf(*signer).toJson();
            body["to"] = json::fromString(dataAuthor);
            body["lifetimeMs"] = 60'000;
            break;
        case 4:
            body["kind"] = "transientData";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["to"] = std::string(64, 'f');
            body["data"] = std::string(200, 'A');
            body["lifetimeMs"] = 20'000;
            break;
        case 5:
            body["kind"] = "talkieFloor";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["payload"] = TalkieFloorSignal(SocialProfileControl::newToken(), true).toJson();
            body["reach"] = 1;
            body["voiceFastReach"] = 7;
            body["lifetimeMs"] = 20'000;
            break;
        case 6:
            body["kind"] = "areaVoiceData";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["to"] = std::string(64, 'f');
            body["large"] = true;
            body["data"] = std::string(200, 'A');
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
        const QString &link = links.use(*node, made);
        runDetached(ignoringErrors(Access::receive(*node, link, bytes)), QStringLiteral("control flood"));
        settleAll();
    }

    void second()
    {
        // What the node observed (talk-floor signals above all) is the test's record, not the
        // router's.
        node.floorSignals.clear();
        node.deliveries.clear();
        node.custody.clear();
        node.unresponsive.clear();
        time.advance(std::chrono::seconds(1));
        runDetached(ignoringErrors(node->tick()), QStringLiteral("tick"));
        settleAll();
    }
};

void floodControlFrames(benchmark::State &state)
{
    std::int64_t frames = 0;
    for (auto _ : state) {
        ControlFlood flood;
        Bounds bounds;
        const std::map<std::string, std::size_t> limits{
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
        for (const auto &[name, limit] : limits) {
            bounds.bound(name, limit);
        }
        frames += bounds.run(
            state, kFramesPerSecond, [&](int n) { return flood.frame(n); },
            [&](const QByteArray &bytes) { flood.receive(bytes); },
            [&](int) {
                flood.second();
                const RouterState &s = Access::state(*flood.node);
                bounds.observe("peers", s._peers.size());
                bounds.observe("routes", s._routes.size());
                bounds.observe("departures", s._departures.size());
                bounds.observe("leaveFrames", s._leaveFrames.size());
                bounds.observe("forwardedReceipts", s._forwardedReceipts.size());
                bounds.observe("transientIds", s._transientAdmissions.size());
                bounds.observe("voiceTransientIds", s._voiceTransientAdmissions.size());
                bounds.observe("selfTests", s._selfTests.size());
                bounds.observe("publicRateKeys", s._publicRates.size());
                bounds.observe("floorRateKeys", s._floorRates.size());
                bounds.observe("selfTestRateKeys", s._selfTestRates.size());
                bounds.observe("seen", s._seen.size());
                // Full once the ticks hold `_seen` at its cap and the departures, kept for a day,
                // reached theirs.
                return s._seen.size() == MeshRouter::maxSeen && s._departures.size() == limits.at("departures");
            });
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(floodControlFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApp app(argc, argv);
    setDetachedErrorHandler([](const QString &, std::exception_ptr) {});
    bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    bench::Figures figures;
    Bounds::floodFigures(reporter, "floodControlFrames/iterations:1", figures);
    return figures.exitCode();
}

// A flood of 100,000 distinct frames on one link into a router on a real database file: forged
// frames, data for others from throw-away identities, unknown kinds and public inventories and
// requests, while a Bluetooth link's
// writer never completes. The clock moves a second per 500 frames, so ticks prune and stalled
// writes time out (the link comes back each time). Reports every table's largest size and the heap
// in use at the readings of MeshFloodBounds.

#include "support/mesh_bench_site.h"
#include "support/mesh_flood_bounds.h"

#include "bench_app.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace wendloper;
using Access = wendl::MeshRouterTestAccess;
using Site = wendloper::bench::MeshBenchSite;

namespace {

using Bounds = wendl::bench::MeshFloodBounds;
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

    // An inventory of one fresh post id (with a flag offer every other time) or a request for one.
    QByteArray control(int n)
    {
        const bool request = n % 8 == 3;
        wendl::Json content = body(*steady, request ? "areaRequest" : "areaInventory", 60'000);
        const std::string offered = wendl::SocialProfileControl::newToken().toStdString();
        content["ids"] = wendl::Json::array({offered});
        if (!request && n % 8 == 7) {
            content["flagPosts"] = {{offered, wendl::SocialProfileControl::newToken().toStdString()}};
        }
        return signedFrame(*steady, content);
    }

    // Frame n of the flood: forged, data for someone else, an unknown kind or public control.
    QByteArray frame(int n)
    {
        switch (n % 4) {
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
        case 2:
            return signedFrame(*steady, body(*steady, "laterKind", 60'000));
        default:
            return control(n);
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

void floodOneLink(benchmark::State &state)
{
    std::int64_t frames = 0;
    for (auto _ : state) {
        Flood flood;
        Bounds bounds;
        bounds.bound("seen", wendl::MeshRouter::maxSeen);
        bounds.bound("queue", wendl::MeshRouter::queueCapacity);
        bounds.bound("strangerDeposits", wendl::MeshRouter::maxStrangerDeposits);
        bounds.bound("delivered", wendl::MeshRouter::maxDelivered);
        bounds.bound("ingressInFlight", 0);
        // One offered set and one table of known flags per link, each within one inventory.
        bounds.bound("publicInventories", 2 * (wendl::MeshRouter::maxInventoryPosts +
                                               2 * wendl::MeshRouter::maxInventoryEntries));
        bounds.bound("knownFlagsByLink", 2 * wendl::MeshRouter::maxInventoryEntries);
        frames += bounds.run(
            state, kFramesPerSecond, [&](int n) { return flood.frame(n); },
            [&](const QByteArray &bytes) { flood.receive(bytes); },
            [&](int) {
                flood.second();
                const wendl::RouterState &s = Access::state(flood.node->router());
                std::size_t deposits = 0;
                for (const auto &[id, deposit] : s._relayDeposits) {
                    deposits += deposit.contact ? 0 : 1;
                }
                bounds.observe("seen", s._seen.size());
                bounds.observe("queue", s._queue.size());
                bounds.observe("strangerDeposits", deposits);
                bounds.observe("delivered", s._delivered.size());
                bounds.observe("ingressInFlight", s._ingressInFlight.size());
                std::size_t offered = 0;
                for (const auto &[link, ids] : s._publicInventories) {
                    offered += ids.size();
                }
                std::size_t known = 0;
                for (const auto &[link, flags] : s._knownFlagsByLink) {
                    known += flags.size();
                }
                bounds.observe("publicInventories", offered);
                bounds.observe("knownFlagsByLink", known);
                // Full once the ticks hold `_seen` at its cap.
                return s._seen.size() == wendl::MeshRouter::maxSeen;
            });
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(floodOneLink)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    Bounds::floodFigures(reporter, "floodOneLink/iterations:1", figures);
    return figures.exitCode();
}

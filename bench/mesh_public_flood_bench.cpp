// A flood of 100,000 distinct public posts (every 8th an alert, every 16th an SOS) and area flags
// from throw-away identities, half over a line of links (a new one every kFramesPerLink frames, the
// one before it removed, so that the posts of many links reach the SOS copy claims of many
// authors) and half through the public tunnel from throw-away sources, into a router over memory
// stores whose tunnel offers are all read and their SOS copies claimed. The clock moves a second
// per 500 frames and the router ticks. The public area must stay at 128 posts and 512 flags, the
// rate tables at 1,024 keys (the SOS copies' at its one key) and the SOS copy claims within the
// frames still held, with the heap within 10 % (MeshFloodBounds).

#include "support/mesh_flood_bounds.h"
#include "support/mesh_flood_links.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"
#include "support/mesh_tunnel_packet.h"

#include "bench_app.h"
#include "core/microtask_queue.h"
#include "features/social/social_profile_control.h"
#include "safety/area_flag.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

using Bounds = bench::MeshFloodBounds;
constexpr int kFramesPerSecond = 500;
constexpr int kFramesPerLink = 256;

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
    while (MicrotaskQueue::drain() > 0) {
        QCoreApplication::processEvents();
    }
}


struct PublicFlood {
    static constexpr std::int64_t postLifetimeMs = 600'000;

    ManualTimeSource time;
    test::MeshMemoryNode node{time};
    int counter = 0;

    bench::MeshFloodLinks links{kFramesPerLink};

    PublicFlood() { node.tunnel = true; }

    static Json anonymous(const MeshIdentity &signer)
    {
        return Json{
            {"id", json::fromString(signer.id())}, {"name", "Wendloper"}, {"identity", signer.publicKeys()}};
    }

    // Frame n: a post (every 8th an alert, every 16th an SOS) or a flag on the newest retained post, over the
    // link (n % 4 < 2) or through the tunnel.
    QByteArray frame(int n)
    {
        const std::unique_ptr<MeshIdentity> signer = QCoro::waitFor(MeshIdentity::create());
        const QString id = SocialProfileControl::newToken();
        Json body = Json::object();
        const TextMap<Json> &held = Access::state(*node)._publicFrames;
        if (n % 2 == 1 || held.empty()) {
            AreaPostContent content;
            content.id = id;
            content.authorId = signer->id();
            content.authorName = QStringLiteral("Throwaway");
            content.identity = signer->publicKeys();
            content.text = QStringLiteral("post %1").arg(++counter);
            content.alert = n % 8 == 1;
            content.sos = n % 16 == 1;
            content.lifetimeMs = postLifetimeMs;
            body = AreaPost::originalBody(content);
        } else {
            // A flag on the newest retained post, with its reach.
            const QString post = std::prev(held.end())->first;
            std::int64_t nonce = 0;
            while (!AreaFlag::validWork(post, signer->id(), nonce)) {
                ++nonce;
            }
            body["version"] = 4;
            body["kind"] = "areaFlag";
            body["id"] = json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["ack"] = json::fromString(post);
            body["nonce"] = nonce;
            body["reach"] = json::intField(MeshWire::body(std::prev(held.end())->second), "reach").value_or(3);
            body["lifetimeMs"] = postLifetimeMs;
        }
        Json envelope = QCoro::waitFor(MeshWire::sign(json::writeString(body), *signer));
        envelope["hops"] = 0;
        envelope["remainingMs"] = body["lifetimeMs"];
        return MeshWire::encode(envelope);
    }

    void receive(int n, const QByteArray &bytes)
    {
        if (n % 4 < 2) {
            runDetached(quietly(Access::receive(*node, links.use(*node, n), bytes)), QStringLiteral("flood"));
        } else {
            auto packet = std::make_shared<test::FixedTunnelPacket>(bytes, time.now().plusMicros(postLifetimeMs * 1000));
            runDetached(quietly(node->receivePublicTunnel(QStringLiteral("source-%1").arg(n), std::move(packet))),
                               QStringLiteral("tunnel flood"));
        }
        drain();
        // The far side of the tunnel reads every offer and takes every SOS copy it may.
        for (const MeshPublicTunnelOffer &offer : node.offers) {
            (void)offer.currentBytes();
            (void)offer.claimSosCopy();
        }
        node.offers.clear();
        node.areaPosts.clear();
    }

    void second()
    {
        time.advance(std::chrono::seconds(1));
        runDetached(quietly(node->tick()), QStringLiteral("tick"));
        drain();
    }
};

void floodPublicArea(benchmark::State &state)
{
    std::int64_t frames = 0;
    for (auto _ : state) {
        PublicFlood flood;
        Bounds bounds;
        bounds.bound("publicFrames", MeshRouter::maxPublicPosts);
        bounds.bound("areaFlags", MeshRouter::maxAreaFlags);
        bounds.bound("publicRates", MeshRouter::maxRateKeys);
        bounds.bound("authorRates", MeshRouter::maxRateKeys);
        // Every SOS copy claims the one key "sos-copy".
        bounds.bound("sosCopyRates", 1);
        // Claims whose frame the router no longer holds.
        bounds.bound("sosCopyClaimsUnheld", 0);
        bounds.bound("seen", MeshRouter::maxSeen);
        bounds.bound("ingressInFlight", 0);
        bounds.bound("tunnelWork", 0);
        bool claimed = false;
        frames += bounds.run(
            state, kFramesPerSecond, [&](int n) { return std::pair<int, QByteArray>(n, flood.frame(n)); },
            [&](const std::pair<int, QByteArray> &frame) { flood.receive(frame.first, frame.second); },
            [&](int) {
                flood.second();
                RouterState &s = Access::state(*flood.node);
                std::size_t unheld = 0;
                for (const QString &id : s._sosCopyClaims) {
                    unheld += Access::cachedFrame(*flood.node, id) ? 0 : 1;
                }
                claimed = claimed || !s._sosCopyClaims.empty();
                bounds.observe("publicFrames", s._publicFrames.size());
                bounds.observe("areaFlags", s._areaFlags.size());
                bounds.observe("publicRates", s._publicRates.size());
                bounds.observe("authorRates", s._authorRates.size());
                bounds.observe("sosCopyRates", s._sosCopyRates.size());
                bounds.observe("sosCopyClaimsUnheld", unheld);
                bounds.observe("seen", s._seen.size());
                bounds.observe("ingressInFlight", s._ingressInFlight.size());
                bounds.observe("tunnelWork", s._tunnelWork.size());
                // Full once the area holds its most posts, the ticks hold `_seen` at its cap, the
                // SOS authors reached theirs and copies were claimed (flags go with their posts, so
                // they churn below their cap).
                return s._publicFrames.size() == MeshRouter::maxPublicPosts &&
                       s._seen.size() == MeshRouter::maxSeen && s._authorRates.size() == MeshRouter::maxRateKeys &&
                       claimed;
            });
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(floodPublicArea)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApp app(argc, argv);
    bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    bench::Figures figures;
    Bounds::floodFigures(reporter, "floodPublicArea/iterations:1", figures);
    return figures.exitCode();
}

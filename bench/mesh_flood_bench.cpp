// A flood of 100,000 distinct frames on one link into a router on a real database file: forged
// frames, data for others from throw-away identities, unknown kinds and public inventories and
// requests, while a Bluetooth link's
// writer never completes. The clock moves a second per 500 frames, so ticks prune and stalled
// writes time out (the link comes back each time). Reports every table's largest size and the heap
// in use at the readings of MeshFloodBounds.
//
// A second flood sends 100,000 distinct public posts (some of them alerts and SOS) and area flags
// from throw-away identities, half over a link and half through the public tunnel from throw-away
// sources, into a router over memory stores whose tunnel offers are all read and claimed. The
// public area must stay at 128 posts and 512 flags, the rate tables at 1,024 keys, and the SOS
// copy claims within the frames still held.

#include "support/mesh_bench_site.h"
#include "support/mesh_flood_bounds.h"

#include "bench_app.h"
#include "features/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "features/sos/area_flag.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_memory_node.h"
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

// A tunnel packet that stays current until its expiry.
class FloodTunnelPacket final : public wendl::MeshPublicTunnelPacket {
public:
    FloodTunnelPacket(QByteArray bytes, wendl::Timestamp expiry) : bytes_(std::move(bytes)), expiry_(expiry) {}
    std::optional<QByteArray> admissionBytes() const override { return bytes_; }
    bool current() const override { return true; }
    wendl::Timestamp expiry() const override { return expiry_; }

private:
    QByteArray bytes_;
    wendl::Timestamp expiry_;
};

struct PublicFlood {
    static constexpr std::int64_t postLifetimeMs = 600'000;

    wendl::ManualTimeSource time;
    wendl::test::MeshMemoryNode node{time};
    // The newest post sent, which the next flags name.
    QString latestPost;
    int counter = 0;

    PublicFlood()
    {
        node.tunnel = true;
        wendl::runDetached(quietly(node->addLink(floodLink, [](QByteArray) -> QCoro::Task<> { co_return; },
                                                 wendl::MeshLinkMedium::localNetwork, {})),
                           QStringLiteral("flood link"));
        Site::drain();
    }

    static wendl::Json anonymous(const wendl::MeshIdentity &signer)
    {
        return wendl::Json{
            {"id", wendl::json::fromString(signer.id())}, {"name", "Wendloper"}, {"identity", signer.publicKeys()}};
    }

    // Frame n: a post (every 8th an alert, every 16th an SOS) or a flag on the newest post, over the
    // link (n % 4 < 2) or through the tunnel.
    QByteArray frame(int n)
    {
        const std::unique_ptr<wendl::MeshIdentity> signer = QCoro::waitFor(wendl::MeshIdentity::create());
        const QString id = wendl::SocialProfileControl::newToken();
        wendl::Json body = wendl::Json::object();
        if (n % 2 == 1 || latestPost.isEmpty()) {
            wendl::AreaPostContent content;
            content.id = id;
            content.authorId = signer->id();
            content.authorName = QStringLiteral("Throwaway");
            content.identity = signer->publicKeys();
            content.text = QStringLiteral("post %1").arg(++counter);
            content.alert = n % 8 == 1;
            content.sos = n % 16 == 1;
            content.lifetimeMs = postLifetimeMs;
            body = wendl::AreaPost::originalBody(content);
            latestPost = id;
        } else {
            std::int64_t nonce = 0;
            while (!wendl::AreaFlag::validWork(latestPost, signer->id(), nonce)) {
                ++nonce;
            }
            body["version"] = 4;
            body["kind"] = "areaFlag";
            body["id"] = wendl::json::fromString(id);
            body["profile"] = anonymous(*signer);
            body["ack"] = wendl::json::fromString(latestPost);
            body["nonce"] = nonce;
            // Posts of the flood are ordinary (3) or alerts (7); a flag names the newest one.
            body["reach"] = (n - 1) % 8 == 1 ? 7 : 3;
            body["lifetimeMs"] = postLifetimeMs;
        }
        wendl::Json envelope = QCoro::waitFor(wendl::MeshWire::sign(wendl::json::writeString(body), *signer));
        envelope["hops"] = 0;
        envelope["remainingMs"] = body["lifetimeMs"];
        return wendl::MeshWire::encode(envelope);
    }

    void receive(int n, const QByteArray &bytes)
    {
        if (n % 4 < 2) {
            wendl::runDetached(quietly(Access::receive(*node, floodLink, bytes)), QStringLiteral("flood"));
        } else {
            auto packet = std::make_shared<FloodTunnelPacket>(bytes, time.now().plusMicros(postLifetimeMs * 1000));
            wendl::runDetached(quietly(node->receivePublicTunnel(QStringLiteral("source-%1").arg(n), std::move(packet))),
                               QStringLiteral("tunnel flood"));
        }
        Site::drain();
        // The far side of the tunnel reads every offer and takes every SOS copy it may.
        for (const wendl::MeshPublicTunnelOffer &offer : node.offers) {
            (void)offer.currentBytes();
            (void)offer.claimSosCopy();
        }
        node.offers.clear();
        node.areaPosts.clear();
    }

    void second()
    {
        time.advance(std::chrono::seconds(1));
        wendl::runDetached(quietly(node->tick()), QStringLiteral("tick"));
        Site::drain();
    }
};

void floodPublicArea(benchmark::State &state)
{
    std::int64_t frames = 0;
    for (auto _ : state) {
        PublicFlood flood;
        Bounds bounds;
        bounds.bound("publicFrames", wendl::MeshRouter::maxPublicPosts);
        bounds.bound("areaFlags", wendl::MeshRouter::maxAreaFlags);
        bounds.bound("publicRates", wendl::MeshRouter::maxRateKeys);
        bounds.bound("authorRates", wendl::MeshRouter::maxRateKeys);
        bounds.bound("sosCopyRates", wendl::MeshRouter::maxRateKeys);
        // Claims whose frame the router no longer holds.
        bounds.bound("sosCopyClaimsUnheld", 0);
        bounds.bound("seen", wendl::MeshRouter::maxSeen);
        bounds.bound("ingressInFlight", 0);
        bounds.bound("tunnelWork", 0);
        bool claimed = false;
        frames += bounds.run(
            state, kFramesPerSecond, [&](int n) { return std::pair<int, QByteArray>(n, flood.frame(n)); },
            [&](const std::pair<int, QByteArray> &frame) { flood.receive(frame.first, frame.second); },
            [&](int) {
                flood.second();
                wendl::RouterState &s = Access::state(*flood.node);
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
                // Full once the area holds its most posts and flags and copies were claimed.
                return s._publicFrames.size() == wendl::MeshRouter::maxPublicPosts &&
                       s._areaFlags.size() == wendl::MeshRouter::maxAreaFlags && claimed;
            });
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(floodPublicArea)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    return app.run();
}

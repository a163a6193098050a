// A flood of 100,000 distinct frames on one link into a router on a real database file: forged
// frames, data for others from throw-away identities (every other one short-lived enough to need no
// deposit), data sealed for the node (each delivered and answered with a receipt), unknown kinds and
// public inventories (some offering flags) and requests, while a Bluetooth link's writer never
// completes. The clock moves a second per 500 frames, so ticks prune and stalled
// writes time out (the link comes back each time). Reports every table's largest size and the heap
// in use at the readings of MeshFloodBounds.

#include "support/mesh_bench_site.h"
#include "support/mesh_flood_bounds.h"

#include "bench_app.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "features/social/social_profile_control.h"
#include "mesh/area/public_area.h"
#include "safety/area_flag.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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
        holdPublicArea();
        greet(floodLink);
        ensureStalled();
    }

    // What neighbours left with the node before the flood: an inventory's worth of public posts,
    // a flag on each of the first few and an author update of the next few, each from its own
    // identity, a minute apart as the link's public rate lets them in.
    void holdPublicArea()
    {
        std::vector<std::pair<std::unique_ptr<wendl::MeshIdentity>, wendl::Json>> posts;
        for (int i = 0; i < wendl::MeshRouter::maxInventoryPosts; ++i) {
            std::unique_ptr<wendl::MeshIdentity> author = QCoro::waitFor(wendl::MeshIdentity::create());
            wendl::AreaPostContent content;
            content.id = wendl::SocialProfileControl::newToken();
            content.authorId = author->id();
            content.authorName = QStringLiteral("Neighbour");
            content.identity = author->publicKeys();
            content.text = QStringLiteral("post %1").arg(i);
            content.lifetimeMs = wendl::AreaPost::maxLifetimeMs;
            wendl::Json post = wendl::AreaPost::originalBody(content);
            receive(signedFrame(*author, post));
            posts.emplace_back(std::move(author), std::move(post));
        }
        aMinute();
        const int entries = wendl::MeshRouter::maxInventoryEntries;
        for (int i = 0; i < entries; ++i) {
            const wendl::Json &flagged = posts[std::size_t(i)].second;
            const QString postId = wendl::json::toQString(flagged.at("id"));
            const std::unique_ptr<wendl::MeshIdentity> flagger = QCoro::waitFor(wendl::MeshIdentity::create());
            std::int64_t nonce = 0;
            while (!wendl::AreaFlag::validWork(postId, flagger->id(), nonce)) {
                ++nonce;
            }
            wendl::Json flag = wendl::Json::object();
            flag["version"] = 4;
            flag["kind"] = "areaFlag";
            flag["id"] = wendl::json::fromString(wendl::SocialProfileControl::newToken());
            flag["profile"] = wendl::Json{{"id", wendl::json::fromString(flagger->id())},
                                          {"name", "Wendloper"},
                                          {"identity", flagger->publicKeys()}};
            flag["ack"] = wendl::json::fromString(postId);
            flag["nonce"] = nonce;
            flag["reach"] = flagged.at("reach");
            // Within what the post has left.
            flag["lifetimeMs"] = wendl::AreaPost::maxLifetimeMs - 120'000;
            receive(signedFrame(*flagger, flag));

            const auto &[author, original] = posts[std::size_t(entries + i)];
            const wendl::Timestamp now = site.clock.time.now();
            const wendl::AreaPost parsed =
                wendl::AreaPost::parse(original, now, now.plusMicros(wendl::AreaPost::maxLifetimeMs * 1000));
            receive(signedFrame(*author, wendl::AreaPost::updateBody(parsed, QStringLiteral("still here"),
                                                                      wendl::AuthorUpdateStatus::info, now)));
        }
        aMinute();
        const wendl::RouterState &s = Access::state(node->router());
        std::printf("  held before the flood: %zu public posts, %zu flags\n", s._publicFrames.size(),
                    s._areaFlags.size());
    }

    // A neighbour's first presence on `linkId`, which the node answers with its inventory.
    void greet(const QString &linkId)
    {
        const std::unique_ptr<wendl::MeshIdentity> neighbour = QCoro::waitFor(wendl::MeshIdentity::create());
        wendl::Json presence = body(*neighbour, "presence", 90'000);
        presence["addresses"] = wendl::Json::array({"10.0.0.1"});
        wendl::runDetached(quietly(Access::receive(node->router(), linkId, signedFrame(*neighbour, presence))),
                           QStringLiteral("greeting"));
        Site::drain();
    }

    void aMinute()
    {
        site.clock.time.advance(std::chrono::seconds(61));
        wendl::runDetached(quietly(node->router().tick()), QStringLiteral("tick"));
        Site::drain();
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

    // An inventory of one fresh post id or a request for one; every other inventory offers as many
    // fresh flags as one may (each on a post the node does not hold, so the offers stay known).
    QByteArray control(int n)
    {
        const bool request = n % 8 == 3;
        wendl::Json content = body(*steady, request ? "areaRequest" : "areaInventory", 60'000);
        if (!request && n % 8 == 7) {
            wendl::Json ids = wendl::Json::array();
            wendl::Json flagPosts = wendl::Json::object();
            for (int i = 0; i < wendl::MeshRouter::maxInventoryEntries; ++i) {
                const std::string flag = wendl::SocialProfileControl::newToken().toStdString();
                ids.push_back(flag);
                flagPosts[flag] = wendl::SocialProfileControl::newToken().toStdString();
            }
            content["ids"] = std::move(ids);
            content["flagPosts"] = std::move(flagPosts);
        } else {
            content["ids"] = wendl::Json::array({wendl::SocialProfileControl::newToken().toStdString()});
        }
        return signedFrame(*steady, content);
    }

    // Data for the node from the steady sender, sealed as a sender seals it.
    QByteArray forNode()
    {
        const wendl::MeshIdentity &recipient = node->identity();
        wendl::Json content = body(*steady, "data", 3'600'000);
        const QString id = wendl::json::toQString(content["id"]);
        const wendl::crypto::X25519KeyPair fresh = wendl::crypto::X25519KeyPair::generate();
        const wendl::crypto::SecretBytes key =
            QCoro::waitFor(Access::recipientSecret(fresh, recipient.recipientPublicKey(), id));
        const QByteArray nonce = wendl::crypto::randomBytes(wendl::crypto::kChaChaNonceLength);
        const QByteArray aad = QByteArray(wendl::labels::meshData.data(), qsizetype(wendl::labels::meshData.size())) +
                               ':' + id.toUtf8() + ':' + steady->id().toUtf8() + ':' + recipient.id().toUtf8();
        content["to"] = wendl::json::fromString(recipient.id());
        content["bulk"] = false;
        content["large"] = false;
        content["key"] = wendl::json::fromString(wendl::base64Encode(fresh.publicKey()));
        content["data"] = wendl::json::fromString(wendl::base64Encode(
            nonce + wendl::crypto::chachaPolySeal(key.view(), nonce, QByteArray(200, 'A'), aad)));
        return signedFrame(*steady, content);
    }

    // Frame n of the flood: forged, data for someone else, an unknown kind or data for the node,
    // or public control.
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
            // Every other one lives no longer than a deposit-free packet, so the queue takes it
            // beyond the strangers' quota: together they fill the queue to its capacity.
            const std::unique_ptr<wendl::MeshIdentity> throwaway = QCoro::waitFor(wendl::MeshIdentity::create());
            const std::int64_t lifetimeMs =
                n % 8 == 5 ? wendl::MeshRouter::depositFreeLifetimeMs : std::int64_t(3'600'000);
            wendl::Json content = body(*throwaway, "data", lifetimeMs);
            content["to"] = std::string(64, 'f');
            content["bulk"] = false;
            content["large"] = false;
            content["key"] = std::string(44, 'A');
            content["data"] = std::string(400, 'A');
            return signedFrame(*throwaway, content);
        }
        case 2:
            return n % 8 == 2 ? signedFrame(*steady, body(*steady, "laterKind", 60'000)) : forNode();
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
        // The test node's own list of what it was handed, not the router's.
        node->deliveries.clear();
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
        // The set offered to any one link within one inventory (its posts, their flags and
        // updates); the flags any one link offered, within one inventory's entries (a link's next
        // inventory replaces them).
        bounds.bound("publicInventories",
                     wendl::MeshRouter::maxInventoryPosts + 2 * wendl::MeshRouter::maxInventoryEntries);
        bounds.bound("knownFlagsByLink", wendl::MeshRouter::maxInventoryEntries);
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
                    offered = std::max(offered, ids.size());
                }
                std::size_t known = 0;
                for (const auto &[link, flags] : s._knownFlagsByLink) {
                    known = std::max(known, flags.size());
                }
                bounds.observe("publicInventories", offered);
                bounds.observe("knownFlagsByLink", known);
                // Full once the ticks hold `_seen` at its cap and the deliveries reached theirs.
                return s._seen.size() == wendl::MeshRouter::maxSeen &&
                       s._delivered.size() == wendl::MeshRouter::maxDelivered;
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

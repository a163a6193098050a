// Transports with real routers on the simulated radio: nodes find each other, keep one link per
// pair and carry sealed packets across a relay.

#include "testing/ble_test_node.h"
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_mesh_router.h"

#include "support/async_test_support.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using namespace std::chrono_literals;
using Access = wendl::MeshRouterTestAccess;

namespace {

// A real router over memory stores, reached by the transport through the adapter.
struct MeshBleNode {
    MeshBleNode(platform::FakeBleAir &air, wendl::ManualTimeSource &time, const QString &address)
        : mesh(time),
          adapter(*mesh.router, [&time] { return time.now(); }, time,
                  [this](QString linkId, QByteArray bytes) {
                      return Access::receive(*mesh.router, std::move(linkId), std::move(bytes));
                  }),
          node(air, address, adapter)
    {
        wendl::test::run(mesh.router->start());
    }

    QString id() const { return mesh.identity->id(); }
    BleMeshTransport &transport() { return *node.transport; }
    std::vector<BleLinkState> attached()
    {
        std::vector<BleLinkState> out;
        for (const BleLinkState &link : node.transport->links()) {
            if (link.attached) {
                out.push_back(link);
            }
        }
        return out;
    }

    wendl::test::MeshMemoryNode mesh;
    MeshRouterBleAdapter adapter;
    BleTestNode node;
};

class BleMeshNodesTest : public ::testing::Test {
protected:
    static QString address(int n) { return QStringLiteral("AA:BB:CC:00:01:0%1").arg(n); }

    MeshBleNode &node(int n)
    {
        nodes.push_back(std::make_unique<MeshBleNode>(air, time, address(n)));
        return *nodes.back();
    }

    void TearDown() override
    {
        for (auto &node : nodes) {
            wendl::Future<void> disposed = node->transport().dispose();
            for (int i = 0; i < 5000 && !disposed.isReady(); ++i) {
                time.advance(1ms);
            }
            wendl::test::run(node->mesh.router->dispose());
        }
        time.advance(1s);
    }

    void startAll()
    {
        for (auto &node : nodes) {
            wendl::Future<void> started = wendl::share(node->transport().start(false));
            for (int i = 0; i < 5000 && !started.isReady(); ++i) {
                time.advance(1ms);
            }
        }
    }

    // What the router learns from the signed hop-0 presences a neighbour sends over a link: its
    // direct links. Only a link whose other end really holds the claimed id is recorded. The
    // router's tick forgets direct links of peers it has no presence of, so they are renewed
    // between ticks.
    void verifyLinks()
    {
        for (auto &node : nodes) {
            for (const BleLinkState &link : node->attached()) {
                for (auto &other : nodes) {
                    if (link.key.endsWith(other->node.address()) && link.peerId == other->id()) {
                        Access::state(*node->mesh.router)._directLinks[other->id()][link.meshLink] = time.now();
                    }
                }
            }
        }
    }

    // Moves the clock in 100 ms steps, with presences heard all along.
    void run(wendl::Micros span)
    {
        for (wendl::Micros moved{0}; moved < span; moved += 100ms) {
            verifyLinks();
            time.advance(100ms);
        }
    }

    // The one attached link between `a` and `b` on `a`'s side; fails unless there is exactly one.
    static std::optional<BleLinkState> linkTo(MeshBleNode &a, MeshBleNode &b)
    {
        std::optional<BleLinkState> found;
        for (const BleLinkState &link : a.attached()) {
            if (link.key.endsWith(b.node.address())) {
                EXPECT_FALSE(found) << "two links from " << a.node.address().toStdString();
                found = link;
            }
        }
        return found;
    }

    wendl::ManualTimeSource time;
    platform::FakeBleAir air{time, 5};
    std::vector<std::unique_ptr<MeshBleNode>> nodes;
};

} // namespace

TEST_F(BleMeshNodesTest, ThreeNodesKeepOneLinkPerPairAndRelayASealedPacket)
{
    MeshBleNode &a = node(1);
    MeshBleNode &b = node(2);
    MeshBleNode &c = node(3);
    air.setInRange(a.node.address(), c.node.address(), false);
    startAll();
    run(15s);

    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &c}}) {
        const auto here = linkTo(*x, *y);
        const auto there = linkTo(*y, *x);
        ASSERT_TRUE(here && there);
        // The kept link's central is the node with the smaller id.
        const bool xCentral = x->id() < y->id();
        EXPECT_EQ(here->role, xCentral ? BleRole::central : BleRole::peripheral);
        EXPECT_EQ(there->role, xCentral ? BleRole::peripheral : BleRole::central);
        EXPECT_EQ(here->peerId, y->id());
    }
    EXPECT_FALSE(linkTo(a, c));
    EXPECT_EQ(b.transport().linkCount(), 2);

    QByteArray payload(2048, '\0');
    for (int i = 0; i < payload.size(); ++i) {
        payload[i] = char(i * 13);
    }
    wendl::MeshSendOptions options;
    options.recipientProfile = c.mesh.profile();
    wendl::Future<void> sent = wendl::share(a.mesh.router->send(c.id(), payload, nullptr, options));
    for (int i = 0; i < 300 && c.mesh.deliveries.empty(); ++i) {
        run(100ms);
    }
    ASSERT_EQ(c.mesh.deliveries.size(), 1u);
    EXPECT_EQ(c.mesh.deliveries[0].payload, payload);
    EXPECT_EQ(c.mesh.deliveries[0].peer.profile.id, a.id());
    EXPECT_TRUE(b.mesh.deliveries.empty());
}

TEST_F(BleMeshNodesTest, FindingRoleLeasesChooseTheCentral)
{
    MeshBleNode &a = node(1);
    MeshBleNode &b = node(2);
    startAll();
    run(10s);
    MeshBleNode &small = a.id() < b.id() ? a : b;
    MeshBleNode &large = a.id() < b.id() ? b : a;
    ASSERT_EQ(linkTo(small, large)->role, BleRole::central);

    // Both sides agree that the larger id becomes central.
    auto wants = large.transport().openFindingRole(true, [&] { return small.id(); }, [] { return true; });
    auto yields = small.transport().openFindingRole(false, [&] { return large.id(); }, [] { return true; });
    // With a peer, scans run 5 s in every 45 s.
    run(60s);
    const auto kept = linkTo(large, small);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->role, BleRole::central);
    EXPECT_EQ(linkTo(small, large)->role, BleRole::peripheral);
}

TEST_F(BleMeshNodesTest, ADeviceCopyingAnIdIsNeverCountedAsThatPeer)
{
    MeshBleNode &a = node(1);
    MeshBleNode &b = node(2);
    startAll();
    run(10s);
    const auto genuine = linkTo(a, b);
    ASSERT_TRUE(genuine);

    // A device next to a only, claiming b's id.
    FakeBleMeshRouter copier(time, b.id());
    BleTestNode impostor(air, address(4), copier);
    air.setInRange(impostor.address(), b.node.address(), false);
    wendl::Future<void> started = wendl::share(impostor.transport->start(false));
    run(20s);

    EXPECT_TRUE(a.transport().ownsPhysicalLink(genuine->meshLink));
    EXPECT_EQ(linkTo(a, b)->meshLink, genuine->meshLink);
    // The copier holds one slot of its own at most.
    int held = 0;
    for (const BleLinkState &link : a.attached()) {
        held += link.key.endsWith(impostor.address()) ? 1 : 0;
    }
    EXPECT_LE(held, 1);

    wendl::Future<void> disposed = impostor.transport->dispose();
    for (int i = 0; i < 5000 && !disposed.isReady(); ++i) {
        time.advance(1ms);
    }
}

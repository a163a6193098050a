// Small crowds of whole nodes on the manual clock: the hop limit on a line, partitions that merge
// before and after a text's lifetime ends, and every table within its bound under a burst.

#include "testing/mesh_scale_run.h"
#include "testing/mesh_sim.h"

#include "mesh/mesh_router.h"
#include "support/mesh_router_access.h"
#include "transport/ble/ble_mesh_transport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

MeshSim::Options bluetooth(std::uint32_t seed = 3)
{
    MeshSim::Options options;
    options.seed = seed;
    options.link.medium = MeshSim::Medium::bluetooth;
    options.link.latency = 20ms;
    return options;
}

} // namespace

TEST(MeshSimTest, ALineCarriesATextSevenHopsAndItsReceiptBackButNotAnEighth)
{
    MeshSim sim(bluetooth());
    sim.addDevices(9);
    sim.link(MeshSim::line(9));
    ASSERT_EQ(sim.hopsFrom(0)[7], 7);

    const int within = sim.sendText(0, 7);
    const int beyond = sim.sendText(0, 8);
    sim.run(120s);

    EXPECT_EQ(sim.text(within).deliveredAt.size(), 1u);
    EXPECT_TRUE(sim.text(within).receiptAt.has_value()) << sim.text(within).error.value_or(QString()).toStdString();
    EXPECT_TRUE(sim.text(beyond).deliveredAt.empty());
    EXPECT_FALSE(sim.text(beyond).receiptAt.has_value());
    EXPECT_GT(sim.counts().bluetoothBytes, 0);
    EXPECT_TRUE(sim.receiveErrors().empty());
}

TEST(MeshSimTest, APresenceThatCameTheShortWayAfterALongerCopyStillReachesSevenHops)
{
    MeshSim sim(bluetooth());
    sim.addDevices(10);
    // A line 0 - 1 - ... - 7 whose first link is slow, and a detour 0 - 8 - 9 - 1 that is not: the
    // first copy of 0's presence reaches 1 the long way, with two hops used up, and the direct one
    // comes later; the first alone would stop at 5.
    sim.link(MeshSim::line(8));
    sim.link({{0, 8}, {8, 9}, {9, 1}});
    for (int from : {0, 1}) {
        sim.hub().knobs(QStringLiteral("ble:0-1"), sim.node(from).router()).latency = 3s;
    }
    sim.run(40s); // past the next announcement, which comes the long way first too
    ASSERT_EQ(sim.hopsFrom(0)[7], 7);

    for (int device = 1; device <= 7; ++device) {
        EXPECT_EQ(sim.node(device).router().routeHops(sim.node(0).id()), device) << device;
    }
}

TEST(MeshSimTest, PartitionsThatMergeWithinATextsLifetimeDeliverItAndLaterOnesDoNot)
{
    struct Case {
        const char *name;
        std::chrono::seconds mergeAfter;
        bool delivered;
    };
    for (const Case &c : {Case{"merges within the lifetime", 30s, true}, Case{"merges after it", 90s, false}}) {
        SCOPED_TRACE(c.name);
        MeshSim sim(bluetooth());
        sim.addDevices(6);
        // 0 - 1 - 2 and 3 - 4 - 5, joined later by 2 - 3.
        sim.link({{0, 1}, {1, 2}, {3, 4}, {4, 5}});
        const int text = sim.sendText(0, 5, 60s);
        sim.run(c.mergeAfter);
        EXPECT_TRUE(sim.text(text).deliveredAt.empty());

        sim.link(2, 3);
        sim.run(120s);
        EXPECT_EQ(sim.text(text).deliveredAt.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(sim.text(text).receiptAt.has_value(), c.delivered);
    }
}

TEST(MeshSimTest, NoTableOfAnyDevicePassesItsBoundUnderABurst)
{
    MeshSim sim(bluetooth(5));
    sim.addDevices(16);
    sim.link(MeshSim::grid(4, 4));
    std::mt19937 random(5);
    std::uniform_int_distribution<int> device(0, 15);
    for (int i = 0; i < 100; ++i) {
        const int from = device(random);
        sim.sendText(from, (from + 1 + device(random) % 15) % 16);
    }
    sim.run(180s);

    int delivered = 0;
    for (const MeshSim::Text &text : sim.texts()) {
        EXPECT_LE(text.deliveredAt.size(), 1u);
        delivered += text.deliveredAt.empty() ? 0 : 1;
    }
    EXPECT_EQ(delivered, 100);
    EXPECT_LE(sim.peaks().queue, wendl::MeshRouter::queueCapacity);
    EXPECT_LE(sim.peaks().seen, wendl::MeshRouter::maxSeen);
    EXPECT_LE(sim.peaks().delivered, wendl::MeshRouter::maxDelivered);
    EXPECT_LE(sim.peaks().relayDeposits, wendl::MeshRouter::maxStrangerDeposits);
}

TEST(MeshSimTest, DevicesThatLeaveJoinAndMoveChangeTheLinks)
{
    MeshSim::Layout layout = MeshSim::randomGeometric(30, 6, 11);
    EXPECT_EQ(layout.edges.size(), 90u);
    MeshSim sim(bluetooth());
    sim.addDevices(30);
    sim.link(layout.edges);
    for (int hops : sim.hopsFrom(0)) {
        EXPECT_GE(hops, 0);
    }

    sim.leave(4);
    EXPECT_EQ(sim.hopsFrom(0)[4], -1);
    sim.join(4, {0});
    EXPECT_EQ(sim.hopsFrom(0)[4], 1);

    // Next to device 0 and nowhere near its old place.
    sim.move(layout, 4, layout.points[0]);
    EXPECT_TRUE(sim.linked(0, 4));
    for (int other = 1; other < 30; ++other) {
        if (other == 4) {
            continue;
        }
        EXPECT_EQ(sim.linked(4, other), std::hypot(layout.points[std::size_t(other)].x - layout.points[0].x,
                                                   layout.points[std::size_t(other)].y - layout.points[0].y) <=
                                            layout.range);
    }

    const int text = sim.sendText(4, 29);
    const int post = sim.publish(29, QStringLiteral("Water at the north gate"), true);
    sim.run(60s);
    EXPECT_EQ(sim.text(text).deliveredAt.size(), 1u);
    // Every neighbour has the alert and none beyond the hop limit does. (A device farther away
    // keeps the copy that reached it first, which on paced links may have come the long way.)
    const std::vector<int> hops = sim.hopsFrom(29);
    for (int device = 0; device < 30; ++device) {
        const int h = hops[std::size_t(device)];
        if (h == 1) {
            EXPECT_TRUE(sim.post(post).reached.contains(device)) << device;
        } else if (h > 7) {
            EXPECT_FALSE(sim.post(post).reached.contains(device)) << device;
        }
    }
}

TEST(MeshSimTest, TheScaleRunOfTenDevicesDeliversEveryTextWithinSevenHopsOnce)
{
    const MeshScaleRow row = runMeshScale(10, 1);
    printMeshScaleTable({row});

    EXPECT_GT(row.textsWithin, 0);
    EXPECT_EQ(row.deliveredOnceWithin, row.textsWithin);
    EXPECT_EQ(row.receiptsWithin, row.textsWithin);
    EXPECT_EQ(row.deliveredBeyond, 0);
    EXPECT_EQ(row.duplicates, 0);
    EXPECT_EQ(row.sosReached, row.sosWithin);
    EXPECT_LE(row.peakQueue, wendl::MeshRouter::queueCapacity);
    EXPECT_LE(row.peakSeen, wendl::MeshRouter::maxSeen);
}

TEST(MeshSimTest, AnSosOvertakesTheTextsQueuedOnAPacedLink)
{
    MeshSim sim(bluetooth());
    sim.addDevices(2);
    sim.link(0, 1);
    // A Bluetooth link holds a write as long as the frames before it take on the air.
    EXPECT_EQ(wendl::MeshRouterTestAccess::state(sim.node(0).router())._sendTimeouts.at(QStringLiteral("ble:0-1")),
              BleMeshTransport::routerSendTimeout);
    sim.run(5s);

    std::vector<int> texts;
    for (int i = 0; i < 10; ++i) {
        texts.push_back(sim.sendText(0, 1));
    }
    const int sos = sim.publish(0, QStringLiteral("Medical help needed at the west gate"), true);
    sim.run(30s);

    ASSERT_TRUE(sim.post(sos).reached.contains(1));
    for (int text : texts) {
        ASSERT_EQ(sim.text(text).deliveredAt.size(), 1u);
        EXPECT_TRUE(sim.text(text).receiptAt.has_value());
    }
    // Ten texts take more than a second on the air; the alert goes out right after the one on it.
    EXPECT_LT(sim.post(sos).reached.at(1), sim.text(texts.back()).deliveredAt.front());
    EXPECT_LT(sim.post(sos).reached.at(1) - sim.post(sos).sentAt, 500ms);
}

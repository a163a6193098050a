/*
 * Nodes of the lab connect over loopback WebSockets, pair by accepting a request, and then
 * exchange chats whose delivery is checked by message id. Each step waits with runUntil before the
 * next reads its result, since pairing finishes on both nodes independently. The second test
 * chains two LAN sessions and sends between the two ends, which have no LAN session with each
 * other.
 */
#include "mesh_lab.h"

#include "transport/peer_connection_request.h"
#include "transport/transport_service_state.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendloper::test {
namespace {

class LanLab : public MeshLab {
public:
    void SetUp() override
    {
        add();
        add();
    }
    // The list is a snapshot, so call this again after any step that may add or remove a request.
    QList<PeerConnectionRequest> requests(int at) { return node(at).transportState().connectionRequests.value(); }
};

TEST_F(LanLab, TwoNodesPairOverLoopbackAndAChatCrossesWithItsReceipt)
{
    ASSERT_NE(node(b).lanPort(), 0);
    EXPECT_EQ(node(b).lanUrl(), QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(node(b).lanPort()));
    const std::optional<QString> endpoint = lanConnect(a, b);
    ASSERT_EQ(endpoint, QStringLiteral("lan:0"));
    // Fatal on purpose: front() below needs a request on both sides.
    ASSERT_TRUE(runUntil([&] { return requests(a).size() == 1 && requests(b).size() == 1; }));
    const PeerConnectionRequest atA = requests(a).front();
    PeerConnectionRequest atB = requests(b).front();
    EXPECT_EQ(atA.code().size(), 6);
    EXPECT_EQ(atA.code(), atB.code());
    EXPECT_TRUE(atA.outgoing());
    EXPECT_TRUE(atA.waiting()); // asked for here: accepted at once
    EXPECT_FALSE(atB.waiting());
    EXPECT_EQ(finish(atB.accept()), std::nullopt);

    const QString aId = node(a).contactIdOfSelf();
    const QString bId = node(b).contactIdOfSelf();
    // Both directions must be known, and the contact mapped to its endpoint, before the send by
    // contact id below.
    ASSERT_TRUE(runUntil([&] {
        return node(a).service().hasKnownIdentity(bId) && node(b).service().hasKnownIdentity(aId) &&
               node(a).connections().getEndpointId(bId) == QStringLiteral("lan:0");
    }));
    EXPECT_TRUE(node(a).service()._meshRouter().hasLink(QStringLiteral("lan:0")));
    EXPECT_TRUE(requests(a).isEmpty());
    EXPECT_TRUE(requests(b).isEmpty());

    EXPECT_EQ(finish(node(a).send(bId, QStringLiteral("l-1"), QStringLiteral("over the LAN"), true)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(b).received, QStringLiteral("l-1")) == 1; }));
    EXPECT_EQ(node(b).received.front().from, aId);

    // The next session of A is the next number.
    EXPECT_EQ(lanConnect(a, b), QStringLiteral("lan:1"));
}

TEST_F(LanLab, BehindBOverTheLanCIsReachedOverTheMesh)
{
    add();
    // First a dials b and b accepts, then b dials c and c accepts; a never dials c.
    for (const auto &[from, to] : {std::pair{a, b}, std::pair{b, c}}) {
        ASSERT_TRUE(lanConnect(from, to));
        ASSERT_TRUE(runUntil([&] { return node(to).request(node(from).alias()).has_value() || !requests(to).isEmpty(); }));
        PeerConnectionRequest request = requests(to).front();
        ASSERT_EQ(finish(request.accept()), std::nullopt);
        ASSERT_TRUE(runUntil([&] { return node(from).service().hasKnownIdentity(node(to).contactIdOfSelf()); }));
    }
    ASSERT_TRUE(runUntil([&] { return node(a).service()._meshRouter().hasRoute(node(c).alias()); },
                         std::chrono::seconds(90)));
    ASSERT_TRUE(meshPair(a, c));
    const QString cId = node(c).contactIdOfSelf();
    // Read after the pairing, so packets relayed for it cannot satisfy the final check; only later
    // traffic raises the count.
    const std::int64_t relayed = node(b).relayed();
    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("r-1"), QStringLiteral("via B"), true)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(c).received, QStringLiteral("r-1")) == 1; }));
    // The node in between forwards the chat without receiving it as a message of its own.
    EXPECT_EQ(receivedCount(node(b).received, QStringLiteral("r-1")), 0);
    EXPECT_GT(node(b).relayed(), relayed);
}

} // namespace
} // namespace wendloper::test

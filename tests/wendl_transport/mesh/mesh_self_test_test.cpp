// The self test: probes and replies through routers joined by hub links of both media, and
// sessions that run rounds on the manual clock.

#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_self_test.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"
#include "support/mesh_line_fixture.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

// The three nodes start without links, so each test builds its own layout with connect(). Events
// are recorded per router as they are published, and operator[] on the map gives an empty list for
// a router that has none.
class MeshSelfTestTest : public test::MeshNodesTest {
protected:
    std::map<const MeshRouter *, std::vector<MeshSelfTestEvent>> events;

    void SetUp() override
    {
        for (Node *node : {&a, &b, &c}) {
            QObject::connect(node->router.get(), &MeshRouter::selfTestEvent, node->router.get(),
                             [this, router = node->router.get()](const MeshSelfTestEvent &event) {
                                 events[router].push_back(event);
                             });
        }
    }

    void connect(Node &from, Node &to, const QString &link, MeshLinkMedium medium = MeshLinkMedium::localNetwork)
    {
        test::run(hub.connect(*from, *to, link, medium));
        test::settle();
    }

    std::vector<Json> probesOn(const QString &link, Node &from)
    {
        return test::framesOfKind(hub, link, "selfTest", from.router.get());
    }

    // Probes go out with capabilities 3, both media. The result is false when the router declines
    // the probe, as for a repeat or a spent allowance; bad arguments throw instead.
    bool send(Node &node, SelfTestMedium medium, bool twoHop, std::int64_t sequence, const QString &token)
    {
        const bool sent = test::run(node->sendSelfTest(3, medium, twoHop, sequence, token));
        test::settle();
        return sent;
    }

    void receive(Node &node, const QString &link, const Json &frame)
    {
        MeshNodesTest::receive(node, link, MeshWire::encode(frame));
    }

    std::unique_ptr<MeshSelfTestSession> session(Node &node, int capabilities = 2)
    {
        // The capabilities are captured by value because the session asks for them after this
        // function has returned. The default 2 means the local network alone; 3 adds Bluetooth.
        return std::make_unique<MeshSelfTestSession>([capabilities] { return capabilities; }, *node,
                                                     [] { return true; });
    }
};

} // namespace

TEST_F(MeshSelfTestTest, TokensAndPacketIds)
{
    const QString token = MeshSelfTestPolicy::newToken();
    EXPECT_EQ(token.size(), 22);
    EXPECT_TRUE(MeshSelfTestPolicy::validToken(token));
    // Besides the empty text, the list has a token one character short and one a character long:
    // 21 and 23 against the required 22.
    for (const QString &bad : {QString(), QString(22, u'='), token.left(21), token + "A", QString("AAAAAAAAAAAAAAAAAAAAAB")}) {
        EXPECT_FALSE(MeshSelfTestPolicy::validToken(bad)) << bad.toStdString();
    }
    // Each argument leaves its own part in the id: 7 is the sequence, 3 the mixed medium, and the
    // closing flag adds "r". The same sequence on another medium is therefore another packet.
    EXPECT_EQ(MeshSelfTestPolicy::packetId("s", "t", 7, SelfTestMedium::mixed, true), "st:s:t:7:3:r");
    EXPECT_EQ(MeshSelfTestPolicy::fromMask(0), std::nullopt);
    EXPECT_EQ(MeshSelfTestPolicy::fromMask(4), std::nullopt);
    EXPECT_FALSE(MeshSelfTestPolicy::permits(SelfTestMedium::mixed, MeshLinkMedium::accelerator));
}

TEST_F(MeshSelfTestTest, SendingRefusesBadArguments)
{
    connect(a, b, "lan:1");
    const QString token = MeshSelfTestPolicy::newToken();
    const auto probe = [&](int capabilities, SelfTestMedium medium, bool twoHop, std::int64_t sequence,
                           QString value) {
        test::run(a->sendSelfTest(capabilities, medium, twoHop, sequence, value));
    };
    // In order: a malformed token, a sequence below 0, one at 2^32 and so just past 32 unsigned
    // bits, a capability outside the two media, and a mixed probe limited to one hop. With two
    // hops, mixed is accepted in a test below.
    for (const auto &call : std::vector<std::function<void()>>{
             [&] { probe(2, SelfTestMedium::localNetwork, false, 1, "short"); },
             [&] { probe(2, SelfTestMedium::localNetwork, false, -1, token); },
             [&] { probe(2, SelfTestMedium::localNetwork, false, 4'294'967'296, token); },
             [&] { probe(4, SelfTestMedium::localNetwork, false, 1, token); },
             [&] { probe(2, SelfTestMedium::mixed, false, 1, token); },
         }) {
        test::expectError<ArgumentError>(call, "Invalid self-test probe");
    }
    MeshSelfTestEvent event;
    event.token = token;
    event.sequence = 1;
    event.medium = SelfTestMedium::localNetwork;
    MeshSelfTestEvent reply = event;
    reply.reply = true;
    MeshSelfTestEvent other = event;
    other.sequence = 2;
    // What is answered must be a probe, not a reply, and must carry the sequence being sent;
    // "other" has 2 where the call gives 1.
    for (const MeshSelfTestEvent &respondTo : {reply, other}) {
        test::expectError<ArgumentError>(
            [&] { test::run(a->sendSelfTest(2, SelfTestMedium::localNetwork, false, 1, token, respondTo)); },
            "Invalid self-test response");
    }
}

TEST_F(MeshSelfTestTest, ProbesTravelOnlyOverTheirMediumAndAreActedOnOnce)
{
    connect(a, b, "lan:1");
    connect(a, b, "lan:2");
    connect(a, b, "ble:1", MeshLinkMedium::bluetooth);
    const QString token = MeshSelfTestPolicy::newToken();
    EXPECT_TRUE(send(a, SelfTestMedium::bluetooth, false, 1, token));
    ASSERT_EQ(probesOn("ble:1", a).size(), 1u);
    EXPECT_TRUE(probesOn("lan:1", a).empty());
    ASSERT_EQ(events[b.router.get()].size(), 1u);
    const MeshSelfTestEvent heard = events[b.router.get()][0];
    EXPECT_EQ(heard.senderId, a.identity->id());
    EXPECT_EQ(heard.hops, 1);
    EXPECT_EQ(heard.testPath, SelfTestMedium::bluetooth);
    EXPECT_EQ(heard.capabilities, 3);

    // The Bluetooth probe arriving over the local network drops.
    Json onLan = probesOn("ble:1", a)[0];
    receive(b, "lan:1", onLan);
    EXPECT_EQ(events[b.router.get()].size(), 1u);

    // Heard on two links, acted on once; the own probe coming back publishes nothing.
    EXPECT_TRUE(send(a, SelfTestMedium::localNetwork, false, 1, token));
    // The sequence and token are those of the Bluetooth probe, but the medium differs, so it
    // counts as new. b's total goes from 1 to 2 although both local links carried it.
    EXPECT_EQ(probesOn("lan:1", a).size(), 1u);
    EXPECT_EQ(probesOn("lan:2", a).size(), 1u);
    EXPECT_EQ(events[b.router.get()].size(), 2u);
    receive(a, "lan:1", probesOn("lan:1", a)[0]);
    EXPECT_TRUE(events[a.router.get()].empty());

    // The same probe again is remembered; four own probes a minute.
    EXPECT_FALSE(send(a, SelfTestMedium::localNetwork, false, 1, token));
    // The accepted probes so far are one on Bluetooth and one on the local network; these two make
    // four. The repeat above did not count, and sequence 4 is refused as the fifth.
    EXPECT_TRUE(send(a, SelfTestMedium::localNetwork, false, 2, token));
    EXPECT_TRUE(send(a, SelfTestMedium::localNetwork, false, 3, token));
    EXPECT_FALSE(send(a, SelfTestMedium::localNetwork, false, 4, token));
    time.advance(std::chrono::seconds(60));
    // The refusal left no trace of sequence 4, so the same probe goes out once the minute has
    // passed.
    EXPECT_TRUE(send(a, SelfTestMedium::localNetwork, false, 4, token));
}

TEST_F(MeshSelfTestTest, TwoHopProbesAreRelayedOnceAndOneHopProbesNever)
{
    connect(a, b, "lan:1");
    connect(b, c, "lan:2");
    const QString token = MeshSelfTestPolicy::newToken();
    EXPECT_TRUE(send(a, SelfTestMedium::localNetwork, false, 1, token));
    EXPECT_TRUE(probesOn("lan:2", b).empty());
    EXPECT_TRUE(events[c.router.get()].empty());

    // Mixed allows both media but does not demand both: each link here is local, so the path c
    // reports is the local network.
    EXPECT_TRUE(send(a, SelfTestMedium::mixed, true, 2, token));
    ASSERT_EQ(probesOn("lan:2", b).size(), 1u);
    ASSERT_EQ(events[c.router.get()].size(), 1u);
    EXPECT_EQ(events[c.router.get()][0].hops, 2);
    EXPECT_EQ(events[c.router.get()][0].testPath, SelfTestMedium::localNetwork);
    EXPECT_TRUE(probesOn("lan:2", c).empty()) << "not relayed past its two hops";

    // C's reply is for A: B relays it and publishes nothing of it.
    const std::size_t atB = events[b.router.get()].size();
    EXPECT_TRUE(test::run(c->replyToSelfTest(events[c.router.get()][0], 2)));
    test::settle();
    EXPECT_EQ(events[b.router.get()].size(), atB);
    ASSERT_EQ(events[a.router.get()].size(), 1u);
    const MeshSelfTestEvent reply = events[a.router.get()][0];
    EXPECT_TRUE(reply.reply);
    EXPECT_EQ(reply.hops, 2);
    // The reply carries two measurements: its own trip back, in hops, and the trip of the probe it
    // answers, in probeHops and probePath.
    EXPECT_EQ(reply.probeHops, 2);
    EXPECT_EQ(reply.probePath, SelfTestMedium::localNetwork);
}

TEST_F(MeshSelfTestTest, SessionsPassDirectlyAndThenThroughARelay)
{
    connect(a, c, "lan:ac");
    auto onA = session(a);
    auto onC = session(c);
    test::run(onA->start());
    test::run(onC->start());
    test::settle();
    ASSERT_TRUE(onA->passed());
    ASSERT_TRUE(onC->passed());
    const SelfTestResult direct = onA->directResults().at(SelfTestMedium::localNetwork);
    EXPECT_FALSE(direct.relayed);
    EXPECT_EQ(direct.capabilities, 2);
    EXPECT_TRUE(onA->roundsStopped());
    EXPECT_EQ(onA->lastPeer(), c.identity->id());
    EXPECT_TRUE(onA->stillDirect());

    hub.disconnect("lan:ac");
    // The direct link is gone before these are made, so b is the only way. It runs no session and
    // merely forwards.
    connect(a, b, "lan:1");
    connect(b, c, "lan:2");
    // A minute later the allowance of four own probes starts anew, so the relay probes are not
    // refused for it.
    time.advance(std::chrono::seconds(60));
    test::run(onC->tryRelay());
    test::run(onA->tryRelay());
    test::settle();
    ASSERT_TRUE(onA->relayResult());
    EXPECT_TRUE(onA->relayResult()->relayed);
    EXPECT_TRUE(onC->relayResult());
    // This follows the links of the moment, unlike a stored result: it was true until "lan:ac"
    // went.
    EXPECT_FALSE(onA->stillDirect());
}

TEST_F(MeshSelfTestTest, SessionRepliesMustMatchASentProbeWithinThirtySeconds)
{
    connect(a, c, "lan:ac");
    // Only c's writes are lost; a's probe still arrives. c has no session, so the test decides
    // when and what it answers.
    hub.knobs("lan:ac", *c).drop = true;
    auto onA = session(a);
    test::run(onA->start());
    test::settle();
    ASSERT_EQ(events[c.router.get()].size(), 1u);
    const MeshSelfTestEvent probe = events[c.router.get()][0];
    EXPECT_EQ(probesOn("lan:ac", a).size(), 1u) << "capabilities 2: one local-network probe";
    hub.knobs("lan:ac", *c).drop = false;

    // A reply to a probe A never sent, then one 30 s late.
    MeshSelfTestEvent unknown = probe;
    unknown.sequence = 9;
    EXPECT_TRUE(test::run(c->replyToSelfTest(unknown, 2)));
    test::settle();
    EXPECT_FALSE(onA->heard());
    time.advance(std::chrono::seconds(30));
    EXPECT_TRUE(test::run(c->replyToSelfTest(probe, 2)));
    test::settle();
    // Both replies were published by A's router, so the matching is the session's work. The second
    // comes exactly 30 s after the probe, which already counts as late.
    EXPECT_EQ(events[a.router.get()].size(), 2u);
    EXPECT_FALSE(onA->heard());
    EXPECT_FALSE(onA->passed());
}

TEST_F(MeshSelfTestTest, ANewIdentityStartsANewTokenAndTheSessionExpiresAfterEightHours)
{
    connect(a, c, "lan:ac");
    hub.knobs("lan:ac", *a).drop = true;
    auto onA = session(a, 3);
    test::run(onA->start());
    test::settle();
    const QString first = onA->token();
    EXPECT_EQ(onA->sequence(), 1u);
    EXPECT_EQ(probesOn("lan:ac", a).size(), 1u) << "no Bluetooth link for the Bluetooth probe";

    std::unique_ptr<MeshIdentity> next = test::run(MeshIdentity::create());
    a->setIdentity(*next);
    time.advance(std::chrono::seconds(30));
    test::settle();
    EXPECT_NE(onA->token(), first);
    // Had the old count gone on, this would be above 1; the new token starts its own.
    EXPECT_EQ(onA->sequence(), 1u);
    EXPECT_TRUE(onA->timedOut());

    time.advance(std::chrono::hours(8));
    test::settle();
    // No call ends the session; the clock alone both expires and closes it.
    EXPECT_TRUE(onA->expired());
    EXPECT_TRUE(onA->closed());
}

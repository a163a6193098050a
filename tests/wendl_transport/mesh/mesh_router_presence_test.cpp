// Presences and leaves as a relay in the middle of a line sees them: the route, hop and peer
// tables they feed, their bounds and rate claims, departures and the retirement of an alias.

#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "support/async_test_support.h"
#include "support/mesh_frames.h"
#include "support/mesh_line_fixture.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

class MeshRouterPresenceTest : public test::MeshLineTest {
protected:
    void SetUp() override
    {
        MeshLineTest::SetUp();
        // A link's first announcement goes out before the far side registered it.
        for (Node *node : {&a, &b, &c}) {
            test::run((*node)->announce());
        }
        test::settle();
    }

    QString nextId() { return MeshLineTest::nextId("presence"); }

    QByteArray presence(const MeshIdentity &signer, const QString &id, std::int64_t hops,
                        std::int64_t remainingMs = 90'000, bool highPath = false)
    {
        test::MeshOuter outer;
        outer.hops = hops;
        outer.remainingMs = remainingMs;
        if (highPath) {
            outer.extra["highPath"] = true;
        }
        const Json fields = {{"addresses", Json::array({"10.0.0.7", 5, "10.0.0.8"})}};
        return test::meshFrame(signer, test::meshBody(signer, "presence", id, fields, 90'000,
                                                      test::meshProfileOf(signer).toJson()),
                               outer);
    }

    QByteArray leave(const MeshIdentity &signer, const QString &id)
    {
        return test::meshFrame(signer, test::meshBody(signer, "leave", id, Json::object(), 90'000));
    }

    std::optional<std::int64_t> hopsOver(Node &node, const MeshIdentity &peer, const QString &link)
    {
        const auto &table = state(node)._routeHops;
        const auto it = table.find(peer.id());
        if (it == table.end() || !it->second.contains(link)) {
            return std::nullopt;
        }
        return it->second.at(link);
    }
};

} // namespace

TEST_F(MeshRouterPresenceTest, PresencesGiveTheFarEndARouteThroughTheRelay)
{
    EXPECT_EQ(c->routeHops(a.identity->id()), 2);
    EXPECT_EQ(c->routeHops(b.identity->id()), 1);
    const MeshRouterDiagnostics diagnostics = c->diagnostics();
    EXPECT_EQ(diagnostics.neighbours, 1);
    EXPECT_EQ(diagnostics.relayedPeers, 1);
    EXPECT_EQ(diagnostics.maximumRouteHops, 2);
    // The announced addresses: text items only.
    EXPECT_EQ(state(c)._peers.at(a.identity->id()).addresses, QStringList());
    receive(b, "lan:1", presence(*x, nextId(), 0));
    EXPECT_EQ(state(b)._peers.at(x->id()).addresses, QStringList({"10.0.0.7", "10.0.0.8"}));
}

TEST_F(MeshRouterPresenceTest, EachLinkKeepsItsOwnHopCountAndOnlyNewerOrFewerChangeIt)
{
    const QString id = nextId();
    receive(b, "lan:1", presence(*x, id, 2));
    receive(b, "lan:2", presence(*x, id, 0));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 3);
    EXPECT_EQ(hopsOver(b, *x, "lan:2"), 1);
    EXPECT_TRUE(b->directLinkIds(x->id()).contains("lan:2"));
    EXPECT_FALSE(b->directLinkIds(x->id()).contains("lan:1"));

    receive(b, "lan:1", presence(*x, id, 4));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 3) << "more hops never raise a count";
    receive(b, "lan:1", presence(*x, id, 1));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 2);

    // A newer presence over lan:1 sets its count; an older one changes neither time nor count.
    time.advance(std::chrono::seconds(5));
    receive(b, "lan:1", presence(*x, nextId(), 3));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 4);
    const Timestamp learned = state(b)._peers.at(x->id()).seen;
    receive(b, "lan:1", presence(*x, nextId(), 0, 60'000));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 4);
    EXPECT_EQ(state(b)._routes.at(x->id()).at("lan:1"), learned);
    EXPECT_EQ(state(b)._peers.at(x->id()).seen, learned);
}

TEST_F(MeshRouterPresenceTest, ADuplicateBringingAHighPathIsFloodedOnceMore)
{
    const QString id = nextId();
    receive(b, "lan:1", presence(*x, id, 1));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 1);
    EXPECT_FALSE(b->hasHighBandwidthRoute(x->id()));
    receive(b, "lan:1", presence(*x, id, 1, 90'000, true));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 2);
    EXPECT_TRUE(b->hasHighBandwidthRoute(x->id()));
    receive(b, "lan:1", presence(*x, id, 1, 90'000, true));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 2);
}

TEST_F(MeshRouterPresenceTest, ACopyThatCameAShorterWayIsFloodedOnWithItsFewerHops)
{
    // The first copy came the long way but can still go on: a shorter one goes on again, one
    // with as many hops or more does not.
    const QString id = nextId();
    receive(b, "lan:1", presence(*x, id, 4));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 1);
    receive(b, "lan:1", presence(*x, id, 2));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 2);
    receive(b, "lan:1", presence(*x, id, 2));
    receive(b, "lan:1", presence(*x, id, 3));
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 2);

    // The first copy was exhausted and went nowhere; the shorter one does.
    const QString exhausted = nextId();
    receive(b, "lan:1", presence(*x, exhausted, 6));
    EXPECT_EQ(test::writesOf(hub, "lan:2", exhausted, b.router.get()), 0);
    receive(b, "lan:1", presence(*x, exhausted, 1));
    EXPECT_EQ(test::writesOf(hub, "lan:2", exhausted, b.router.get()), 1);
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 2);
}

TEST_F(MeshRouterPresenceTest, TheStoredAndFloodedPresenceCarryTheNextHopCount)
{
    // The first copy, a shorter one and a high-path duplicate: each one kept or passed on holds
    // its own hop count plus one, and the copy written on still checks out.
    const QString id = nextId();
    auto storedHops = [&] { return state(b)._presenceFrames.at(x->id()).hops; };
    receive(b, "lan:1", presence(*x, id, 3));
    EXPECT_EQ(storedHops(), 4);
    receive(b, "lan:1", presence(*x, id, 1));
    EXPECT_EQ(storedHops(), 2);
    receive(b, "lan:1", presence(*x, id, 2));
    EXPECT_EQ(storedHops(), 2) << "a longer duplicate is dropped";
    receive(b, "lan:1", presence(*x, id, 0, 90'000, true));
    EXPECT_EQ(storedHops(), 1);

    const std::vector<Json> written = test::framesOfKind(hub, "lan:2", "presence", b.router.get());
    std::vector<Json> relayed;
    for (const Json &frame : written) {
        if (json::textField(MeshWire::body(frame), "id") == id) {
            relayed.push_back(frame);
        }
    }
    ASSERT_EQ(relayed.size(), 3u);
    EXPECT_EQ(relayed[0]["hops"], 4);
    EXPECT_EQ(relayed[1]["hops"], 2);
    EXPECT_EQ(relayed[2]["hops"], 1);
    for (const Json &frame : relayed) {
        EXPECT_TRUE(MeshWire::verifyNow(frame, x->publicKeys()));
    }
}

// A frame that only views a link's buffer, and one with a large spare capacity, are kept as
// copies of their own size: the buffer changing after the receive leaves the kept one whole.
TEST_F(MeshRouterPresenceTest, AKeptPresenceOwnsItsBytesAtTheirSize)
{
    const auto kept = [&]() -> const QByteArray & { return state(b)._presenceFrames.at(x->id()).frame; };
    const QByteArray viewed = presence(*x, nextId(), 1);
    QByteArray buffer(viewed.constData(), viewed.size());
    receive(b, "lan:1", QByteArray::fromRawData(buffer.constData(), buffer.size()));
    buffer.fill('\0');
    EXPECT_EQ(kept(), viewed);

    const QByteArray roomy = presence(*x, nextId(), 1);
    QByteArray large = roomy;
    large.reserve(64 * 1024);
    receive(b, "lan:1", large);
    EXPECT_EQ(kept(), roomy);
    EXPECT_LE(kept().capacity(), kept().size() + 256);
}

TEST_F(MeshRouterPresenceTest, ACopyThatCheckedOutLetsNoTwinWithAnotherBodyOrSignatureIn)
{
    // B takes a presence over lan:1; over lan:2 come the same body with another signature of X's
    // and another body with the signature of the first, each refused, then the genuine copy.
    const QString id = nextId();
    auto envelope = [&](const char *address) {
        const Json fields = {{"addresses", Json::array({address})}};
        return test::meshEnvelope(*x, test::meshBody(*x, "presence", id, fields, 90'000,
                                                     test::meshProfileOf(*x).toJson()));
    };
    const Json genuine = envelope("10.0.0.7");
    const Json other = envelope("10.0.0.8");
    receive(b, "lan:1", MeshWire::encode(genuine));
    ASSERT_EQ(hopsOver(b, *x, "lan:1"), 1);

    Json otherSignature = genuine;
    otherSignature["signature"] = other["signature"];
    Json otherBody = other;
    otherBody["signature"] = genuine["signature"];
    for (const Json *forged : {&otherSignature, &otherBody}) {
        receive(b, "lan:2", MeshWire::encode(*forged));
        EXPECT_EQ(hopsOver(b, *x, "lan:2"), std::nullopt);
        EXPECT_FALSE(b->directLinkIds(x->id()).contains("lan:2"));
    }
    EXPECT_EQ(state(b)._peers.at(x->id()).addresses, QStringList({"10.0.0.7"}));

    receive(b, "lan:2", MeshWire::encode(genuine));
    EXPECT_EQ(hopsOver(b, *x, "lan:2"), 1);
    EXPECT_TRUE(b->directLinkIds(x->id()).contains("lan:2"));
}

TEST_F(MeshRouterPresenceTest, AFullPeerTableLearnsNoNewPeerButKeepsKnownOnes)
{
    receive(b, "lan:1", presence(*a.identity, nextId(), 0));
    RouterState &s = state(b);
    for (int i = 0; s._peers.size() < 256; ++i) {
        const QString fake = QStringLiteral("fake-%1").arg(i);
        s._peers.insert_or_assign(fake, MeshPeer{});
        s._routes[fake].insert_or_assign("lan:1", time.now());
    }
    ASSERT_EQ(s._routes.size(), 256u);

    const QString stranger = nextId();
    receive(b, "lan:1", presence(*x, stranger, 0));
    EXPECT_FALSE(s._peers.contains(x->id()));
    EXPECT_FALSE(s._routes.contains(x->id()));
    EXPECT_EQ(test::writesOf(hub, "lan:2", stranger), 0);

    time.advance(std::chrono::seconds(1));
    const QString known = nextId();
    receive(b, "lan:1", presence(*a.identity, known, 0));
    EXPECT_EQ(s._peers.at(a.identity->id()).seen, time.now());
    EXPECT_EQ(test::writesOf(hub, "lan:2", known, b.router.get()), 1);
}

TEST_F(MeshRouterPresenceTest, ALeaveForgetsTheAliasForADayAndGreetsNewLinksOnce)
{
    receive(b, "lan:1", presence(*x, nextId(), 0));
    ASSERT_TRUE(b->hasRoute(x->id()));
    const QString leaveId = QStringLiteral("leave-1");
    receive(b, "lan:1", leave(*x, leaveId));
    RouterState &s = state(b);
    EXPECT_TRUE(b->isDeparted(x->id()));
    EXPECT_FALSE(s._peers.contains(x->id()));
    EXPECT_FALSE(s._routes.contains(x->id()));
    EXPECT_FALSE(s._routeHops.contains(x->id()));
    EXPECT_FALSE(s._directLinks.contains(x->id()));
    EXPECT_FALSE(s._presenceFrames.contains(x->id()));
    EXPECT_FALSE(s._peerAreaVoice.contains(x->id()));
    EXPECT_EQ(test::writesOf(hub, "lan:2", leaveId, b.router.get()), 1);
    EXPECT_EQ(test::framesOfKind(hub, "lan:2", "leave", b.router.get())[0]["hops"], 1);

    receive(b, "lan:1", presence(*x, nextId(), 0));
    EXPECT_FALSE(s._peers.contains(x->id()));

    // A new neighbour gets the stored leave at its greeting and once more at its first direct
    // presence, and not again at later ones.
    Node d{time};
    test::run(hub.connect(*b, *d, QStringLiteral("lan:3")));
    test::settle();
    EXPECT_EQ(test::writesOf(hub, "lan:3", leaveId, b.router.get()), 2);
    EXPECT_TRUE(d->isDeparted(x->id()));
    test::run(d->announce());
    test::settle();
    EXPECT_EQ(test::writesOf(hub, "lan:3", leaveId, b.router.get()), 2);

    // Once its lifetime is used up, a leave is no longer handed on; the departure still holds.
    time.advance(std::chrono::seconds(91));
    Node e{time};
    test::run(hub.connect(*b, *e, QStringLiteral("lan:4")));
    test::settle();
    EXPECT_EQ(test::writesOf(hub, "lan:4", leaveId), 0);
    EXPECT_TRUE(b->isDeparted(x->id()));

    time.advance(std::chrono::hours(24));
    EXPECT_FALSE(b->isDeparted(x->id()));
    receive(b, "lan:1", presence(*x, nextId(), 0));
    EXPECT_TRUE(s._peers.contains(x->id()));
}

// The upkeep once looked the leave's deadline up by its alias instead of its packet id, so every
// stored leave went at the first tick and no later neighbour got it.
TEST_F(MeshRouterPresenceTest, AStoredLeaveOutlivesTheUpkeepUntilItsPacketDeadline)
{
    const QString leaveId = QStringLiteral("leave-1");
    receive(b, "lan:1", leave(*x, leaveId));
    test::run(b->tick());
    EXPECT_TRUE(state(b)._leaveFrames.contains(x->id()));
    Node d{time};
    test::run(hub.connect(*b, *d, QStringLiteral("lan:3")));
    test::settle();
    EXPECT_GE(test::writesOf(hub, "lan:3", leaveId, b.router.get()), 1);

    time.advance(std::chrono::seconds(91));
    test::run(b->tick());
    EXPECT_FALSE(state(b)._leaveFrames.contains(x->id()));
    EXPECT_TRUE(b->isDeparted(x->id()));
}

TEST_F(MeshRouterPresenceTest, RetiringAnAliasFloodsOneLeaveWhoseEchoesAreIgnored)
{
    std::unique_ptr<MeshIdentity> alias = test::run(MeshIdentity::create());
    a.aliases.push_back(alias.get());
    test::run(a->retireAlias(*alias));
    test::settle();
    const std::vector<Json> leaves = test::framesOfKind(hub, "lan:1", "leave", a.router.get());
    ASSERT_EQ(leaves.size(), 1u);
    const QString id = *json::textField(test::bodyOfFrame(leaves[0]), "id");
    EXPECT_TRUE(a->isDeparted(alias->id()));
    EXPECT_TRUE(b->isDeparted(alias->id()));
    EXPECT_TRUE(c->isDeparted(alias->id()));

    receive(a, "lan:1", MeshWire::encode(leaves[0]));
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, a.router.get()), 1);
}

TEST_F(MeshRouterPresenceTest, TheNinthLeaveOnALinkWithinAMinuteDrops)
{
    for (int i = 1; i <= 9; ++i) {
        receive(b, "lan:1", leave(*x, QStringLiteral("leave-%1").arg(i)));
    }
    EXPECT_EQ(test::framesOfKind(hub, "lan:2", "leave", b.router.get()).size(), 8u);
    EXPECT_FALSE(state(b)._seen.contains("leave-9"));
    time.advance(std::chrono::seconds(60));
    receive(b, "lan:1", leave(*x, "leave-9"));
    EXPECT_EQ(test::framesOfKind(hub, "lan:2", "leave", b.router.get()).size(), 9u);
}

TEST_F(MeshRouterPresenceTest, NewPresenceIdsPastALinksClaimsLeaveNoTrace)
{
    // The link's claims so far (its presences) and the rest of the minute's 1024.
    int claims = 0;
    while (Access::claimRate(*b, "presence:lan:1", 1024)) {
        ++claims;
    }
    EXPECT_LT(claims, 1024);
    const QString refused = nextId();
    receive(b, "lan:1", presence(*x, refused, 0));
    RouterState &s = state(b);
    EXPECT_FALSE(s._seen.contains(refused));
    EXPECT_FALSE(s._routes.contains(x->id()));
    EXPECT_FALSE(s._peers.contains(x->id()));
    EXPECT_TRUE(s._packedInventoryLinks.contains("lan:1")) << "the refused copy did not touch it";

    const QString other = nextId();
    receive(b, "lan:2", presence(*x, other, 0));
    EXPECT_TRUE(s._seen.contains(other));
    EXPECT_TRUE(s._peers.contains(x->id()));
    // A copy of an id already seen needs no claim.
    receive(b, "lan:1", presence(*x, other, 2));
    EXPECT_EQ(hopsOver(b, *x, "lan:1"), 3);
}

TEST_F(MeshRouterPresenceTest, PeersAgeOutWithTheirRowsOnceTheRouteLifetimeHasPassed)
{
    RouterState &s = state(b);
    std::unique_ptr<MeshIdentity> y = test::run(MeshIdentity::create());
    auto rowsOf = [&s](const QString &id) {
        return std::vector<bool>{s._peers.contains(id),        s._routes.contains(id),
                                 s._routeHops.contains(id),    s._directLinks.contains(id),
                                 s._presenceFrames.contains(id), s._peerAreaVoice.contains(id)};
    };
    const std::vector<bool> all(6, true);
    const std::vector<bool> none(6, false);

    receive(b, "lan:1", presence(*x, nextId(), 0));
    receive(b, "lan:1", presence(*y, nextId(), 0));
    time.advance(std::chrono::seconds(40));
    receive(b, "lan:1", presence(*x, nextId(), 0));
    ASSERT_EQ(rowsOf(x->id()), all);
    ASSERT_EQ(rowsOf(y->id()), all);

    // Exactly the lifetime after it was seen a peer stays; a moment later it goes.
    time.advance(std::chrono::seconds(50));
    test::run(b->tick());
    EXPECT_EQ(rowsOf(y->id()), all);
    time.advance(std::chrono::milliseconds(1));
    test::run(b->tick());
    EXPECT_EQ(rowsOf(y->id()), none);
    EXPECT_EQ(rowsOf(x->id()), all) << "seen again since";

    time.advance(std::chrono::seconds(40));
    test::run(b->tick());
    EXPECT_EQ(rowsOf(x->id()), none);

    // Seen again after it went, it is learned anew and ages out again.
    receive(b, "lan:1", presence(*y, nextId(), 0));
    EXPECT_EQ(rowsOf(y->id()), all);
    time.advance(std::chrono::seconds(91));
    test::run(b->tick());
    EXPECT_EQ(rowsOf(y->id()), none);
}

TEST_F(MeshRouterPresenceTest, RoutesOfASenderTheFullPeerTableTurnedAwayGoAtTheNextUpkeep)
{
    RouterState &s = state(b);
    MeshPeer fake;
    fake.seen = time.now();
    for (int i = 0; s._peers.size() < 256; ++i) {
        s._peers.insert_or_assign(QStringLiteral("fake-%1").arg(i), fake);
    }
    receive(b, "lan:1", presence(*x, nextId(), 0));
    EXPECT_FALSE(s._peers.contains(x->id()));
    ASSERT_TRUE(s._routes.contains(x->id())) << "the route table still had room";
    EXPECT_TRUE(s._directLinks.contains(x->id()));

    test::run(b->tick());
    EXPECT_FALSE(s._routes.contains(x->id()));
    EXPECT_FALSE(s._routeHops.contains(x->id()));
    EXPECT_FALSE(s._directLinks.contains(x->id()));
    EXPECT_EQ(s._peers.size(), 256u);
}

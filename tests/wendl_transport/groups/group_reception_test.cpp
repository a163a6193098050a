/*
 * Feeds signed packets to the group engine and judges it mostly by the exact error message, since
 * that message tells which check stopped a packet. The fixture stores two groups, starts the
 * engine on them and builds packets signed by bea, which a test then spoils in one respect or
 * hands over through another sender. The tests cover size, tunnel, blocking, ID, rate, frame and
 * permission checks; the last two look at the outgoing queue and the rows stored for it. The
 * harness holds the clock, the block list and the permission answer, which tests change between
 * packets.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The local member "me" in group g1 of owner "owner" with member "bea"; packets are built by bea.
struct ReceptionTest : ::testing::Test {
    GroupPerson owner = groupPerson(QStringLiteral("owner"));
    GroupPerson bea = groupPerson(QStringLiteral("bea"));
    GroupEngineHarness h{groupPerson(QStringLiteral("me"))};

    // The groups go into the harness memory before start, so that the engine finds them there when
    // it loads.
    void SetUp() override
    {
        PrivateGroup record = signedGroup(owner, manifestObject(QStringLiteral("g1"), QStringLiteral("Crew"), owner,
                                                                {&owner, &bea, &h.local}));
        // Only g1 is accepted. g2 has the same people but keeps its default, which lets a test
        // reach the refusal for a group still waiting for a decision.
        record.accepted = true;
        putGroup(h.memory.held, record);
        PrivateGroup pending = signedGroup(owner, manifestObject(QStringLiteral("g2"), QStringLiteral("Crew"), owner,
                                                                 {&owner, &bea, &h.local}));
        putGroup(h.memory.held, pending);
        h.start();
    }

    // The defaults fit g1 at epoch 1, so a test overrides just the field it wants refused. There
    // is no creation time or lifetime here; tests that depend on expiry add both.
    Json body(const QString &kind, const QString &id = QStringLiteral("p1"), const QString &group = QStringLiteral("g1"))
    {
        return Json{{"id", json::fromString(id)}, {"kind", json::fromString(kind)}, {"group", json::fromString(group)},
                    {"epoch", 1}, {"author", "bea"}, {"target", "me"}};
    }
    // The signature is bea's whoever delivers the packet, so passing another sender to
    // expectReceive makes that sender a relay.
    Json packet(const QString &kind, const QString &id = QStringLiteral("p1"), const QString &group = QStringLiteral("g1"))
    {
        return signedPacket(bea, body(kind, id, group));
    }
    // A null sender means bea. Acceptance is reported as a failure too, so a packet that slips
    // through cannot pass unnoticed, and an exception other than WendlError leaves this method and
    // fails the test.
    void expectReceive(const Json &sent, const char *message, const GroupPerson *sender = nullptr)
    {
        try {
            h.receive(sender ? *sender : bea, sent);
            ADD_FAILURE() << "accepted; expected " << message;
        } catch (const WendlError &error) {
            EXPECT_EQ(error.message().toStdString(), message);
        }
    }
};

} // namespace

TEST_F(ReceptionTest, SizeIsCheckedBeforeDecoding)
{
    // The unknown group gives a packet of allowed size a later error to stop at, which shows that
    // it was decoded.
    Json sent = packet(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("nowhere"));
    // The empty pad is added before measuring so that its name and quotes are part of the base.
    // Each x then adds exactly one byte: with a base of 500 the pad would be the maximum less 500.
    sent["pad"] = "";
    const qsizetype base = json::write(sent).size();
    sent["pad"] = std::string(std::size_t(PrivateGroupEngine::maxPacketBytes - base), 'x');
    ASSERT_EQ(json::write(sent).size(), PrivateGroupEngine::maxPacketBytes);
    expectReceive(sent, "Unknown group");
    // These bytes are not valid JSON, so the size message can only come from a check made before
    // decoding. They go straight to the engine because the harness call takes a Json value.
    expectError([&] { run(h.engine->receive(bea.profile, QByteArray(PrivateGroupEngine::maxPacketBytes + 1, '{'))); },
                QStringLiteral("Group packet too large"));
}

TEST_F(ReceptionTest, TheTunnelCarriesOnlyTextPartsFromTheirAuthor)
{
    const auto open = [] { return true; };
    // The author delivers this one, so its kind alone is at fault; in the next case the kind is
    // right and the sender is not the author.
    expectError([&] { h.receive(bea, packet(QStringLiteral("invite")), open); },
                QStringLiteral("Non-text group tunnel parcel"));
    expectError([&] { h.receive(owner, packet(QStringLiteral("post")), open); },
                QStringLiteral("Non-text group tunnel parcel"));
    // A callback answering false ends the admission with its own exception type and an empty
    // message, which keeps a cancellation apart from a refusal.
    expectError<GroupAdmissionCancelled>([&] { h.receive(bea, packet(QStringLiteral("post")), [] { return false; }); },
                                         QString());
    // A receipt from its author passes the tunnel checks and reaches its kind's handling.
    expectError([&] { h.receive(bea, packet(QStringLiteral("receipt")), open); }, QStringLiteral("Invalid group receipt"));
}

TEST_F(ReceptionTest, BlockedPeersAndBadIdsAreRefused)
{
    h.blocked.insert(QStringLiteral("bea"));
    expectReceive(packet(QStringLiteral("post")), "Blocked group member");
    h.blocked.clear();
    // With bea unblocked again, blocking the local member named as target is enough for the same
    // refusal.
    h.blocked.insert(QStringLiteral("me"));
    expectReceive(packet(QStringLiteral("post")), "Blocked group member");
    h.blocked.clear();

    // 256 characters is the longest ID let through, so this packet gets as far as the group
    // lookup, while 257 stops at the ID. The bar is refused as well; it separates the parts of
    // stored keys such as "receipt|p1".
    expectReceive(packet(QStringLiteral("post"), QString(256, u'i'), QStringLiteral("none")), "Unknown group");
    expectReceive(packet(QStringLiteral("post"), QString(257, u'i')), "Invalid packet ID");
    expectReceive(packet(QStringLiteral("post"), QStringLiteral("a|b")), "Invalid packet ID");
    expectReceive(packet(QStringLiteral("post"), QString()), "Invalid packet ID");
}

TEST_F(ReceptionTest, TheRateCountsEveryPacketOfASenderForSixtySeconds)
{
    // Refused packets use up the allowance too: these 120 fail on their group, and the next one
    // fails on the rate.
    for (int i = 0; i < 120; ++i) {
        expectReceive(packet(QStringLiteral("post"), QStringLiteral("p%1").arg(i), QStringLiteral("none")), "Unknown group");
    }
    expectReceive(packet(QStringLiteral("post"), QStringLiteral("p120"), QStringLiteral("none")),
                  "Member receive rate exceeded");
    // The count belongs to the sender, not the author: this packet is also written by bea, but the
    // owner delivers it.
    expectReceive(packet(QStringLiteral("post"), QStringLiteral("o1"), QStringLiteral("none")), "Unknown group", &owner);
    // The clock has stood still so far, so the 120 packets share one moment. At 59999 ms they
    // still count, and at 60000 ms they no longer do.
    h.nowMs += 59999;
    expectReceive(packet(QStringLiteral("post"), QStringLiteral("p121"), QStringLiteral("none")),
                  "Member receive rate exceeded");
    h.nowMs += 1;
    expectReceive(packet(QStringLiteral("post"), QStringLiteral("p122"), QStringLiteral("none")), "Unknown group");
}

TEST_F(ReceptionTest, GroupFramesMustMatchTheEpochTheRelayAndTheAuthor)
{
    Json otherEpoch = body(QStringLiteral("post"));
    otherEpoch["epoch"] = 2;
    expectReceive(signedPacket(bea, otherEpoch), "Unauthorized group frame");

    // A relay whose profile carries other keys than its manifest entry.
    GroupPerson impostor = groupPerson(QStringLiteral("owner"));
    expectReceive(packet(QStringLiteral("post")), "Unauthorized group frame", &impostor);

    // The author's signature must verify over the body text.
    Json forged = packet(QStringLiteral("post"));
    // The owner signs the unchanged body and also relays it, so the relay is in order and only the
    // author's signature is wrong.
    forged["signature"] = json::fromString(signText(owner, json::toQString(forged["body"])));
    expectReceive(forged, "Unauthorized group frame", &owner);

    // Here dan is no member in the manifest, though the relay is one.
    Json byStranger = body(QStringLiteral("post"));
    byStranger["author"] = "dan";
    expectReceive(signedPacket(bea, byStranger), "Unauthorized group frame");

    // Relayed by the owner with bea's valid signature, it reaches the kind's handling.
    expectReceive(packet(QStringLiteral("post")), "Unbound group message", &owner);
    expectReceive(packet(QStringLiteral("poll")), "Unknown group frame", &owner);
}

TEST_F(ReceptionTest, PermissionAcceptanceAndRepeatsAreCheckedInOrder)
{
    h.permitted = false;
    expectReceive(packet(QStringLiteral("post")), "Group contact authorization required");
    // A close passes the permission and goes on to its own handling.
    expectReceive(packet(QStringLiteral("close")), "Only owner can close a group");
    h.permitted = true;

    expectReceive(packet(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("g2")), "Group has not been accepted");
    // A join is let past the acceptance check that stopped the post, and fails later because the
    // local member does not own g2.
    expectReceive(packet(QStringLiteral("join"), QStringLiteral("p1"), QStringLiteral("g2")),
                  "Group decision must reach its owner");
    // Were a refused ID remembered, a later valid delivery of the same packet would pass for a
    // repeat.
    EXPECT_TRUE(h.engine->seen().empty()) << "nothing of a refused packet is kept";
}

TEST_F(ReceptionTest, ARepeatQueuesTheStoredReceiptAgain)
{
    const Json receipt = signedPacket(h.local, Json{{"id", "r1"}, {"kind", "receipt"}, {"group", "g1"}, {"epoch", 1},
                                                    {"author", "me"}, {"target", "bea"}, {"parcel", "p1"},
                                                    {"createdAt", "2027-01-15T08:00:00.000000Z"}, {"lifetimeMs", 86400000}});
    // The key holds group, epoch and packet ID, and the value is the expiry in milliseconds as
    // text. Both rows end one second ahead, so they are still live when the engine starts again.
    h.memory.held[QStringLiteral("seen|g1:1:p1")] = QString::number(h.nowMs + 1000);
    h.memory.held[QStringLiteral("receipt|p1")] =
        json::writeString(Json{{"packet", receipt}, {"expires", h.nowMs + 1000}});
    h.start();
    ASSERT_TRUE(h.errors.isEmpty()) << h.errors.join(u'\n').toStdString();
    ASSERT_TRUE(h.engine->queue().empty());
    // The same bare post is refused as unbound when it is new, so returning without an error shows
    // that the repeat was recognised before its kind was handled.
    h.receive(bea, packet(QStringLiteral("post")));
    ASSERT_TRUE(h.engine->queue().contains(QStringLiteral("r1")));
    const Json &entry = *h.engine->queue().at(QStringLiteral("r1"));
    EXPECT_EQ(entry.at("_localPriority"), "control");
    // The expiry is counted from now; the stored row's own end, 1000 ms ahead, is not carried
    // over.
    EXPECT_EQ(entry.at("expires"), h.nowMs + 86400000) << "our own packet lives its full lifetime";
    EXPECT_TRUE(h.memory.held.contains(QStringLiteral("queue|r1")));
}

TEST_F(ReceptionTest, QueuingIgnoresRepeatsAndBoundsARelayedPacketByItsCreation)
{
    run(h.engine->_change([&]() -> QCoro::Task<> {
        Json relayed = body(QStringLiteral("post"), QStringLiteral("q0"));
        // Created one day ago with a lifetime of one day, the packet ends exactly now, so the
        // expected expiry is now plus the clock allowance.
        const Timestamp created = Timestamp::fromMillis(h.nowMs - 86400000);
        relayed["createdAt"] = json::fromString(created.toIsoUtc());
        relayed["lifetimeMs"] = 86400000;
        h.engine->_enqueue(signedPacket(bea, relayed), QStringLiteral("g1"));
        h.engine->_enqueue(signedPacket(bea, relayed), QStringLiteral("g1"));
        Json unreadable = body(QStringLiteral("post"), QStringLiteral("q1"));
        // A creation time that cannot be read leaves only the lifetime to count from now, hence
        // now plus 1000.
        unreadable["createdAt"] = "yesterday";
        unreadable["lifetimeMs"] = 1000;
        h.engine->_enqueue(signedPacket(bea, unreadable), QStringLiteral("g1"));
        // Counting starts at 2 because q0 and q1 already hold two places. Had the repeated q0
        // taken a place of its own, the queue would fill before this loop ended.
        for (int i = 2; i < PrivateGroupEngine::maxQueue; ++i) {
            h.engine->_enqueue(packet(QStringLiteral("post"), QStringLiteral("q%1").arg(i)), QStringLiteral("g1"));
        }
        expectError<StateError>(
            [&] { h.engine->_enqueue(packet(QStringLiteral("post"), QStringLiteral("full")), QStringLiteral("g1")); },
            QStringLiteral("Group queue full"));
        co_return;
    }));
    EXPECT_EQ(h.engine->queue().size(), std::size_t(PrivateGroupEngine::maxQueue));
    EXPECT_EQ(h.engine->queue().at(QStringLiteral("q0"))->at("expires"), h.nowMs + PrivateGroupEngine::clockAllowanceMs);
    EXPECT_EQ(h.engine->queue().at(QStringLiteral("q1"))->at("expires"), h.nowMs + 1000);

    // Expired entries go at the next purge, and with them their stored rows.
    h.nowMs += PrivateGroupEngine::clockAllowanceMs;
    // The clock now equals the expiry of q0, so an entry goes at its expiry and not one
    // millisecond later. q2 names no lifetime and is still kept.
    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_purge();
        co_return;
    }));
    EXPECT_FALSE(h.engine->queue().contains(QStringLiteral("q0")));
    EXPECT_FALSE(h.memory.held.contains(QStringLiteral("queue|q1")));
    EXPECT_TRUE(h.memory.held.contains(QStringLiteral("queue|q2")));
}

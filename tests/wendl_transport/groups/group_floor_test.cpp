/*
 * Sends talkie floor signals through a small mesh of group engines and checks who receives, relays
 * or drops them. Some tests let an engine send and then settle the mesh; others sign a packet by
 * hand and feed it to one engine, which allows hop counts and fields that a normal send would not
 * give. Results are read from a node's transients, meaning what it handed to neighbours, and from
 * its floors, meaning what it accepted. Time moves only when a test sets the mesh clock.
 */
#include "support/group_fixture.h"

#include "codec/binary_codec.h"
#include "core/labels.h"
#include "sealing/sealed_payload.h"
#include "talkie/talkie_floor.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

const TalkieFloorSignal kSpeaking(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), true);

// The owner and p1, p2, all linked and joined.
struct FloorTest : ::testing::Test {
    // Index 0 is the owner, 1 is p1 and 2 is p2; the helpers below rely on this order.
    GroupMesh mesh;
    QString id;

    void SetUp() override { id = joinedGroup(mesh, 2); }
    PrivateGroupEngine &engine(int i) { return *mesh[i].engine; }
    // The engine asks `current` whether the signal is still wanted; the default keeps saying yes.
    void send(int from, std::function<bool()> current = [] { return true; })
    {
        run(engine(from).sendTalkieFloor(id, kSpeaking, std::move(current)));
    }
    // The floor packet `from` sent last, as an object.
    Json lastFloorPacket(int from) { return json::parse(mesh[from].transients.back().second); }
    // `packet` from `sender` to p2's engine.
    void deliver(int at, int sender, const Json &packet)
    {
        // `at` picks the receiving engine. `sender` is the neighbour handing the packet over,
        // which may differ from the author named in the body.
        run(engine(at).receive(mesh[sender].local.profile, json::write(packet)));
    }
    // A floor packet of the owner's for `target`, signed after `edit` changed its body.
    Json floorPacket(int target, std::int64_t hops, std::function<void(Json &)> edit = {})
    {
        const PrivateGroup &group = *engine(0).groups().at(id);
        const QString packetId = SocialProfileControl::newToken();
        Json body = Json::object();
        body["kind"] = "talkieFloor";
        body["group"] = json::fromString(id);
        body["epoch"] = group.epoch();
        body["id"] = json::fromString(packetId);
        body["author"] = "owner";
        body["target"] = json::fromString(mesh[target].local.profile.id);
        const QByteArray frame = BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(kSpeaking.toJson()));
        // The seal is bound to group, epoch and packet id. It is made before `edit` runs, so an
        // edit to one of those would leave the seal on the old values.
        const QString context = id + u':' + QString::number(group.epoch()) + u':' + packetId;
        body["sealed"] = SealedPayload::sealNow(*mesh[target].local.profile.identity, frame,
                                                QByteArray(labels::groupTalkieFloor.data()) + context.toUtf8(),
                                                labels::groupMedia, SealedPayload::groupLimit);
        // The tests step off these values by one: a hop limit of 14 or a lifetime of 20001 is
        // dropped.
        body["hopLimit"] = 15;
        body["createdAt"] = json::fromString(Timestamp::fromMillis(mesh.nowMs).toIsoUtc());
        body["lifetimeMs"] = 20000;
        // Runs before signing, so an edited body still carries a matching signature and must be
        // refused for its content.
        if (edit) {
            edit(body);
        }
        Json packet = signedPacket(mesh[0].local, body);
        // The hop count sits outside the signed body, so a relay can raise it without breaking the
        // signature.
        packet["hops"] = hops;
        return packet;
    }
};

TEST_F(FloorTest, EachJoinedMemberGetsItsOwnSealedPacketThroughEveryNeighbour)
{
    send(0);
    // Two members, each packet handed to both neighbours.
    ASSERT_EQ(mesh[0].transients.size(), 4u);
    // Copies of one packet share an id, so the four hand-overs hold two ids, one per member.
    QSet<QString> ids;
    for (const auto &[peer, bytes] : mesh[0].transients) {
        ids.insert(json::textField(groupPacketBody(json::parse(bytes)), "id").value_or(QString()));
    }
    EXPECT_EQ(ids.size(), 2);
    mesh.settle();
    ASSERT_EQ(mesh[1].floors.size(), 1u);
    EXPECT_EQ(mesh[1].floors[0].authorId, QStringLiteral("owner"));
    EXPECT_EQ(mesh[1].floors[0].signal, kSpeaking);
    EXPECT_EQ(mesh[2].floors.size(), 1u) << "the copy relayed by p1 is a repeat";
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
    // Floor signals must not enter the owner's queue, where other group packets may wait.
    for (const auto &[packetId, entry] : engine(0).queue()) {
        EXPECT_NE(json::textField(groupPacketBody(entry->at("packet")), "kind"), QStringLiteral("talkieFloor"));
    }

    // A signal whose caller stopped sends nothing.
    mesh[0].transients.clear();
    send(0, [] { return false; });
    EXPECT_TRUE(mesh[0].transients.empty());
}

TEST_F(FloorTest, HopsLifetimeAndLimitAreChecked)
{
    // Delivered at hop 14, but not passed on.
    deliver(1, 2, floorPacket(1, 14));
    // Passing it on would raise the count to 15, which is the hop limit.
    EXPECT_EQ(mesh[1].floors.size(), 1u);
    EXPECT_TRUE(mesh[1].transients.empty());
    // Not for p1 at hop 13: passed on to the owner, not back to p2.
    deliver(1, 2, floorPacket(2, 13));
    ASSERT_EQ(mesh[1].transients.size(), 1u);
    EXPECT_EQ(mesh[1].transients[0].first, QStringLiteral("owner"));
    // The relay adds one to the count, 13 to 14, before handing the packet on.
    EXPECT_EQ(json::parse(mesh[1].transients[0].second)["hops"], 14);

    // Each of these packets has a fresh id, so none is dropped as a repeat. The count stays at 1
    // from the first delivery.
    deliver(1, 2, floorPacket(1, 15));
    deliver(1, 2, floorPacket(1, 0, [](Json &b) { b["lifetimeMs"] = 20001; }));
    deliver(1, 2, floorPacket(1, 0, [](Json &b) { b["hopLimit"] = 14; }));
    EXPECT_EQ(mesh[1].floors.size(), 1u);
}

TEST_F(FloorTest, RepeatsRatesAndChangesDropFrames)
{
    const Json packet = floorPacket(1, 0);
    deliver(1, 0, packet);
    // The same id arriving through another neighbour is still a repeat.
    deliver(1, 2, packet);
    EXPECT_EQ(mesh[1].floors.size(), 1u);
    // Once the lifetime of 20000 ms has passed the id is no longer remembered, so the same packet
    // counts again.
    mesh.setNow(mesh.nowMs + 20000);
    deliver(1, 2, packet);
    EXPECT_EQ(mesh[1].floors.size(), 2u);

    // 120 frames a minute from one neighbour.
    mesh.setNow(mesh.nowMs + 60000);
    // The minute added above clears earlier frames from the rate window. Of 121 fresh packets the
    // last is dropped, which gives 2 + 120.
    for (int i = 0; i < 121; ++i) {
        deliver(1, 0, floorPacket(1, 0));
    }
    EXPECT_EQ(mesh[1].floors.size(), 2u + 120u);

    // A re-pairing of the relay while the frame is checked drops it.
    mesh.setNow(mesh.nowMs + 60000);
    int reads = 0;
    // Returns 0 on the first read for p2 and 1 on the next, so the pairing revision changes
    // between two reads of one delivery.
    mesh[1].revisionOf = [&](const QString &peer) -> std::int64_t { return peer == u"p2" ? reads++ : 0; };
    deliver(1, 2, floorPacket(1, 0));
    EXPECT_EQ(mesh[1].floors.size(), 2u + 120u);
    mesh[1].revisionOf = {};
    // With the hook gone a new packet from the same relay passes, so neither the rate limit nor
    // the relay itself caused the drop.
    deliver(1, 2, floorPacket(1, 0));
    EXPECT_EQ(mesh[1].floors.size(), 3u + 120u);
}

TEST_F(FloorTest, OnlyUsableGroupsAndJoinedMembersCount)
{
    // A pending group sends nothing.
    GroupMesh invited;
    // Needs its own mesh, since the fixture's members have already joined. Here p1 is invited and
    // never accepts.
    invited.add(QStringLiteral("owner"));
    invited.add(QStringLiteral("p1"));
    invited.link(0, 1);
    const QString pending = run(invited[0].engine->create(QStringLiteral("Crew"), {invited[1].local.profile}))->id();
    invited.settle();
    run(invited[1].engine->sendTalkieFloor(pending, kSpeaking, [] { return true; }));
    EXPECT_TRUE(invited[1].transients.empty());

    // p2 leaves: the owner's newer manifest drops frames of p2's.
    run(engine(2).leave(id));
    mesh.settle();
    // Taken after the leave has spread, so the comparison covers the next packet alone.
    const std::size_t before = mesh[1].floors.size();
    deliver(1, 0, floorPacket(1, 0, [](Json &b) { b["author"] = "p2"; }));
    EXPECT_EQ(mesh[1].floors.size(), before);
    // The member that left cannot send to the group either.
    run(engine(2).sendTalkieFloor(id, kSpeaking, [] { return true; }));
    EXPECT_TRUE(mesh[2].transients.empty());
}

} // namespace

/*
 * Tests how a private group engine's outgoing queue decides which peer gets which packet, in what
 * order and how often. Most tests queue signed packets in one change, choose who is reachable, run
 * a flush, and then compare what the harness recorded as sent with the queue entries and their
 * stored copies. The harness `h` holds the shared state: clock, storage, reachable and blocked
 * peers, and switches that hold or fail a send or a write. Stored data has to be in place before
 * `h.start()`, so tests that add to storage start the engine again. Gtest builds a new fixture for
 * each test, so nothing carries over between them.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "groups/group_attachment.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// "me" in g1 (owner "owner", members bea and cal, all accepted) and in g2, which is still pending.
struct QueueTest : ::testing::Test {
    GroupPerson owner = groupPerson(QStringLiteral("owner"));
    GroupPerson bea = groupPerson(QStringLiteral("bea"));
    GroupPerson cal = groupPerson(QStringLiteral("cal"));
    // Not a member of g1, only invited to it, and not among the peers that SetUp makes reachable.
    GroupPerson dan = groupPerson(QStringLiteral("dan"));
    GroupEngineHarness h{groupPerson(QStringLiteral("me"))};

    void SetUp() override
    {
        // Both groups are signed by the owner and written to storage before the engine starts.
        // Only this one is marked accepted; the g2 record below leaves the flag alone and so stays
        // pending.
        PrivateGroup record = signedGroup(owner, manifestObject(QStringLiteral("g1"), QStringLiteral("Crew"), owner,
                                                                {&owner, &bea, &cal, &h.local}));
        record.accepted = true;
        record.invited = {dan.profile};
        // m1 is plain text and m2 below carries an attachment. Posts refer to them by id in their
        // "message" field, and the tunnel test depends on that difference. Both expire 86400000
        // ms, one day, after the harness clock.
        record.messages.push_back(std::make_shared<Json>(
            groupMessage(QStringLiteral("m1"), QStringLiteral("me"), h.nowMs, h.nowMs + 86400000)));
        Json withFile = groupMessage(QStringLiteral("m2"), QStringLiteral("me"), h.nowMs, h.nowMs + 86400000);
        withFile["attachment"] =
            GroupAttachment::make(QStringLiteral("map.png"), 10, QString(64, u'a'), std::nullopt, false).toJson();
        record.messages.push_back(std::make_shared<Json>(withFile));
        putGroup(h.memory.held, record);
        putGroup(h.memory.held, signedGroup(owner, manifestObject(QStringLiteral("g2"), QStringLiteral("Crew"), owner,
                                                                  {&owner, &bea, &h.local})));
        h.start();
        // A record set aside at loading would let the tests that expect nothing to be sent pass
        // for the wrong reason, so setup stops here if there is one.
        ASSERT_TRUE(h.engine->quarantine().empty());
        h.reachable = {owner.profile, bea.profile, cal.profile};
    }

    // Builds the unsigned part that packets have in common. The epoch is fixed at 1, tests add
    // "target" or "message" where they matter, and `queue` does the signing.
    Json body(const QString &kind, const QString &id, const QString &author, const QString &group = QStringLiteral("g1"))
    {
        return Json{{"id", json::fromString(id)}, {"kind", json::fromString(kind)}, {"group", json::fromString(group)},
                    {"epoch", 1}, {"author", json::fromString(author)}};
    }
    // Queues packets signed by `author` (or by me), in order, in one change.
    void queue(std::vector<Json> bodies, std::optional<QString> recipient = {}, std::optional<Json> profile = {})
    {
        // The lambda captures the arguments by reference, which holds because `run` waits for the
        // change to finish before `queue` returns.
        run(h.engine->_change([&]() -> QCoro::Task<> {
            for (Json &one : bodies) {
                // The group id is copied out first because the next line moves the packet away.
                const QString group = json::toQString(one.at("group"));
                h.engine->_enqueue(h.engine->_signed(std::move(one)), group, std::nullopt, recipient, profile);
            }
            // There is nothing to await, but without a coroutine keyword in its body the lambda
            // would not be a coroutine and could not return a Task this way.
            co_return;
        }));
    }
    void flush() { run(h.engine->flush()); }
    // What `peerId` was sent of the packets whose ids begin with `prefix`.
    QStringList sentOf(const QString &peerId, const QString &prefix)
    {
        // Without a second argument `sentTo` leaves out what went through the text tunnel.
        // Filtering keeps the order of sending, so the result can be compared with a list.
        QStringList ids = h.sentTo(peerId);
        ids.removeIf([&](const QString &id) { return !id.startsWith(prefix); });
        return ids;
    }
};

} // namespace

TEST_F(QueueTest, AFlushGivesEveryReachableMemberEachPacketOnceInQueueOrder)
{
    Json post = body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me"));
    // The target does not limit who is sent the post: owner and cal get p1 as well. Limiting a
    // packet to one peer is done with the recipient argument of `queue`.
    post["target"] = "bea";
    post["message"] = "m1";
    queue({post, body(QStringLiteral("receipt"), QStringLiteral("r1"), QStringLiteral("me")),
           body(QStringLiteral("post"), QStringLiteral("p2"), QStringLiteral("me"))});
    flush();
    for (const GroupPerson *peer : {&owner, &bea, &cal}) {
        SCOPED_TRACE(peer->profile.id.toStdString());
        // The receipt goes in the control pump, the posts in the message pump, oldest first.
        EXPECT_EQ(sentOf(peer->profile.id, QStringLiteral("p")), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
        // Receipts and posts are compared separately because they travel in different pumps, and
        // the test makes no claim about the order between the two.
        EXPECT_EQ(sentOf(peer->profile.id, QStringLiteral("r")), QStringList{QStringLiteral("r1")});
    }
    for (const GroupEngineHarness::Sent &one : h.sent) {
        EXPECT_EQ(one.priority, one.id == u"r1" ? TransmissionPriority::control : TransmissionPriority::message);
    }
    // An entry keeps an object of peer ids under "sent", with true for each peer that has had the
    // packet. A size of 3 shows that nobody besides owner, bea and cal was marked.
    const Json &marked = h.engine->queue().at(QStringLiteral("p1"))->at("sent");
    EXPECT_EQ(marked.size(), 3u);
    for (const char *peer : {"owner", "bea", "cal"}) {
        EXPECT_EQ(marked.value(peer, false), true) << peer;
    }
    // The mark has to be in the stored copy as well as in memory, since storage is what an engine
    // starts from.
    EXPECT_TRUE(json::parse(h.memory.held.at(QStringLiteral("queue|p1"))).at("sent").contains("cal"));

    h.sent.clear();
    flush();
    EXPECT_TRUE(h.sent.empty()) << "a peer that had a packet does not get it again";
}

TEST_F(QueueTest, EachPacketGoesOnlyToThePeersItIsFor)
{
    // Shares cal's id but is made by a separate call and has its own keys. It takes the real cal's
    // place in the reachable list, so a match by id alone would show up as a send.
    GroupPerson impostor = groupPerson(QStringLiteral("cal"));
    GroupPerson removed = groupPerson(QStringLiteral("eve"));
    h.reachable = {owner.profile, bea.profile, impostor.profile, dan.profile, removed.profile};
    queue({body(QStringLiteral("post"), QStringLiteral("only-bea"), QStringLiteral("me"))}, QStringLiteral("bea"));
    // Eve is neither a member of g1 nor invited to it, so her profile is queued along with the
    // packet to say who the recipient is.
    queue({body(QStringLiteral("membership"), QStringLiteral("remove-eve"), QStringLiteral("me"))}, QStringLiteral("eve"),
          removed.profile.toJson());
    // No profile is needed here, because dan's is in the group's invited list.
    queue({body(QStringLiteral("invite"), QStringLiteral("invite-dan"), QStringLiteral("me"))}, QStringLiteral("dan"));
    // Without a recipient the packet is for members only, so dan and eve must not get it although
    // both are reachable.
    queue({body(QStringLiteral("post"), QStringLiteral("any"), QStringLiteral("me"))});
    flush();
    EXPECT_EQ(h.sentTo(QStringLiteral("owner")), QStringList{QStringLiteral("any")});
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), (QStringList{QStringLiteral("only-bea"), QStringLiteral("any")}));
    EXPECT_TRUE(h.sentTo(QStringLiteral("cal")).isEmpty()) << "a member's id with other keys gets nothing";
    EXPECT_EQ(h.sentTo(QStringLiteral("dan")), QStringList{QStringLiteral("invite-dan")});
    EXPECT_EQ(h.sentTo(QStringLiteral("eve")), QStringList{QStringLiteral("remove-eve")});
}

TEST_F(QueueTest, AGroupNotPermittedOrNotAcceptedSendsOnlyOurOwnFarewells)
{
    struct Case {
        const char *name;
        const char *group;
        bool permitted;
    };
    for (const Case &c : {Case{"not permitted", "g1", false}, Case{"pending", "g2", true}}) {
        SCOPED_TRACE(c.name);
        // Set in both rounds, because the first one leaves it false and g2 has to fail for being
        // pending, not for lack of permission.
        h.permitted = c.permitted;
        h.sent.clear();
        const QString group = QLatin1String(c.group);
        // The three packets differ in one respect at a time: a post of ours, a leave by bea, and a
        // leave of ours. Only the last may go out, so both the kind and the author count.
        queue({body(QStringLiteral("post"), group + QStringLiteral("-post"), QStringLiteral("me"), group),
               body(QStringLiteral("leave"), group + QStringLiteral("-theirs"), QStringLiteral("bea"), group),
               body(QStringLiteral("leave"), group + QStringLiteral("-mine"), QStringLiteral("me"), group)});
        flush();
        // The g1 packets held back in the first round are still queued when permission returns in
        // the second. Selecting ids by group prefix keeps them out of the g2 check.
        EXPECT_EQ(sentOf(QStringLiteral("owner"), group), QStringList{group + QStringLiteral("-mine")});
    }
}

TEST_F(QueueTest, BlockedPeersAndBlockedAuthorsGetNothing)
{
    queue({body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me"))});
    // Blocked after the packet was queued, so the flush itself has to look at the block; a check
    // made only while queueing would miss it.
    h.blocked.insert(QStringLiteral("bea"));
    flush();
    EXPECT_TRUE(h.sentTo(QStringLiteral("bea")).isEmpty());
    EXPECT_EQ(h.sentTo(QStringLiteral("owner")), QStringList{QStringLiteral("p1")});
}

TEST_F(QueueTest, TheTextTunnelTakesOwnTextPartsToTheirTarget)
{
    h.tunnels = {QStringLiteral("bea")};
    // Only bea: a receipt every member has had leaves the queue.
    h.reachable = {bea.profile};
    Json receipt = body(QStringLiteral("receipt"), QStringLiteral("r1"), QStringLiteral("me"));
    receipt["target"] = "bea";
    Json text = body(QStringLiteral("post"), QStringLiteral("text"), QStringLiteral("me"));
    // The post names bea as target and m1 as message, so it is text addressed to the peer at the
    // far end of the tunnel. The file post below differs only in naming m2, which has an
    // attachment.
    text["target"] = "bea";
    text["message"] = "m1";
    Json file = body(QStringLiteral("post"), QStringLiteral("file"), QStringLiteral("me"));
    file["target"] = "bea";
    file["message"] = "m2";
    queue({receipt, text, file});
    flush();
    // Passing true asks for the sends that used the tunnel.
    EXPECT_EQ(h.sentTo(QStringLiteral("bea"), true), (QStringList{QStringLiteral("r1"), QStringLiteral("text")}));
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), QStringList{QStringLiteral("file")})
        << "a post with a file never takes the tunnel";
    // A receipt counts as delivered once the tunnel has taken it, but a post does not: the tunnel
    // taking it is no proof of arrival, so it stays unmarked.
    EXPECT_TRUE(h.engine->queue().at(QStringLiteral("r1"))->at("sent").contains("bea"));
    EXPECT_FALSE(h.engine->queue().at(QStringLiteral("text"))->at("sent").contains("bea"));

    h.sent.clear();
    flush();
    EXPECT_EQ(h.sentTo(QStringLiteral("bea"), true), QStringList{QStringLiteral("text")})
        << "a tunnelled post is offered again until its receipt";
}

TEST_F(QueueTest, AFailedSendIsOfferedAgainAtTheNextFlush)
{
    queue({body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me")),
           body(QStringLiteral("post"), QStringLiteral("p2"), QStringLiteral("me"))});
    // The harness records an attempt before it fails, which is why bea's list below still shows
    // both ids.
    h.failing = {QStringLiteral("bea")};
    flush();
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}))
        << "the pump goes on after a failure";
    // A failed send must leave no mark, or the next flush would pass bea over and she would never
    // get p1.
    EXPECT_FALSE(h.engine->queue().at(QStringLiteral("p1"))->at("sent").contains("bea"));
    h.failing.clear();
    h.sent.clear();
    flush();
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
    // Owner had both packets in the first flush, so the retry concerns bea alone.
    EXPECT_TRUE(h.sentTo(QStringLiteral("owner")).isEmpty());
}

TEST_F(QueueTest, FlushesStartedTogetherShareTheirPumps)
{
    h.reachable = {bea.profile};
    queue({body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me"))});
    // Sends now wait until this completer is completed, which keeps the pump for bea in the middle
    // of p1.
    h.held.emplace();
    const Future<void> first = share(h.engine->flush());
    const Future<void> second = share(h.engine->flush());
    settle();
    // Two flushes but one send: the second joined the running pump. Had it started its own, p1
    // would have gone out twice, as it is not marked until its send ends.
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());

    // A session loss waits for the running pump, then flushes again.
    const Future<void> resumed = share(h.engine->resumeAfterSessionLoss(QStringLiteral("bea")));
    // This change runs to its end while p1 is still being sent, so a send must not hold up the
    // change chain. p2 is then there for the pumps to pick up.
    queue({body(QStringLiteral("post"), QStringLiteral("p2"), QStringLiteral("me"))});
    settle();
    EXPECT_FALSE(resumed.isReady());
    // Taking the completer out of the harness first leaves it empty, so that p2 is not held in its
    // turn. Only then is the waiting send of p1 released.
    Completer<void> release = *std::exchange(h.held, std::nullopt);
    release.complete();
    run(first);
    run(second);
    run(resumed);
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
}

TEST_F(QueueTest, PumpsWaitingBehindAHeldChangeEndOnceItIsReleased)
{
    // Regression: pumps waiting for the change chain handed it on to each other, each took the
    // next one's turn for a queued change, and they went round for ever.
    h.reachable = {bea.profile, cal.profile};
    queue({body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me"))});
    // The order matters: the flush is started first and the change that blocks the chain is queued
    // after it, so pumps and change are waiting on one another's turns.
    const Future<void> flushed = share(h.engine->flush());
    Completer<void> release;
    const Future<void> held = share(h.engine->_change([release]() -> QCoro::Task<> { co_await release.future(); }));
    settle();
    ASSERT_TRUE(h.sent.empty()) << "the pumps wait for the held change";
    const int readsBefore = h.reachableReads;
    // A ceiling far above the 40 reads accepted below, for the case that the pumps do not come to
    // rest.
    h.reachableReadLimit = readsBefore + 1000;
    release.complete();
    settle();
    EXPECT_TRUE(held.isReady());
    EXPECT_TRUE(flushed.isReady());
    // Four pumps (a membership pump and a message pump per peer), two of them sending p1: about a
    // dozen reads.
    EXPECT_LT(h.reachableReads - readsBefore, 40) << "the pumps went round " << h.reachableReads - readsBefore;
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), QStringList{QStringLiteral("p1")});
    EXPECT_EQ(h.sentTo(QStringLiteral("cal")), QStringList{QStringLiteral("p1")});
}

TEST_F(QueueTest, AClosedEngineSendsNothing)
{
    queue({body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("me"))});
    // Both calls after the close must still finish, since `run` waits for them; they just send
    // nothing.
    run(h.engine->close());
    flush();
    run(h.engine->resumeAfterSessionLoss(QStringLiteral("bea")));
    EXPECT_TRUE(h.sent.empty());
}

TEST_F(QueueTest, AReceptionWakesTheQueue)
{
    // A repeated post that we already answered: the stored receipt is queued again and sent.
    const Json receipt = h.engine->_signed(Json{{"id", "r1"}, {"kind", "receipt"}, {"group", "g1"}, {"epoch", 1},
                                                {"author", "me"}, {"target", "bea"}, {"parcel", "p1"}});
    // The key is made of group, epoch and packet id, and so matches the post that bea sends below.
    // This entry marks the post as already seen.
    h.memory.held[QStringLiteral("seen|g1:1:p1")] = QString::number(h.nowMs + 1000);
    // The receipt is stored under the id of the post it answers, p1, and not under its own id r1.
    h.memory.held[QStringLiteral("receipt|p1")] = json::writeString(Json{{"packet", receipt}, {"expires", h.nowMs + 1000}});
    h.start();
    Json post = body(QStringLiteral("post"), QStringLiteral("p1"), QStringLiteral("bea"));
    post["target"] = "me";
    // There is no flush in this test: receiving the repeated post has to start the sending by
    // itself.
    h.receive(bea, signedPacket(bea, post));
    settle();
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), QStringList{QStringLiteral("r1")});
    EXPECT_TRUE(h.errors.isEmpty()) << h.errors.join(u'\n').toStdString();
}

TEST_F(QueueTest, ARelayHandsAPacketToItsTargetFirstAndDropsItsCopyOnceHanded)
{
    auto addressed = [&](const char *kind, const char *id, const char *author, const char *target) {
        Json one = body(QLatin1String(kind), QLatin1String(id), QLatin1String(author));
        one["target"] = target;
        return one;
    };
    // The owner and cal each get one packet of ours and one of another author addressed to them.
    // p-older has no target and is queued first, so serving the target first visibly changes the
    // order.
    queue({body(QStringLiteral("post"), QStringLiteral("p-older"), QStringLiteral("me")),
           addressed("post", "p-own", "me", "cal"), addressed("post", "p-relay", "bea", "cal"),
           addressed("receipt", "r-own", "me", "owner"), addressed("receipt", "r-relay", "cal", "owner")});
    h.reachable = {cal.profile};
    flush();
    EXPECT_EQ(sentOf(QStringLiteral("cal"), QStringLiteral("p-")),
              (QStringList{QStringLiteral("p-own"), QStringLiteral("p-relay"), QStringLiteral("p-older")}))
        << "packets for cal first, then the rest oldest first";
    EXPECT_FALSE(h.engine->queue().contains(QStringLiteral("p-relay"))) << "handed to its target";
    // The stored copy has to go too, or the relayed packet would be back after a restart.
    EXPECT_FALSE(h.memory.held.contains(QStringLiteral("queue|p-relay")));
    EXPECT_TRUE(h.engine->queue().contains(QStringLiteral("r-relay"))) << "not yet at its target";
    EXPECT_TRUE(h.engine->queue().contains(QStringLiteral("p-own"))) << "our own post waits for its receipt";

    h.reachable = {owner.profile, cal.profile};
    flush();
    EXPECT_EQ(sentOf(QStringLiteral("owner"), QStringLiteral("p-")),
              (QStringList{QStringLiteral("p-older"), QStringLiteral("p-own")}))
        << "a relayed packet already at its target is not spread further";
    // Both receipts are addressed to the owner, so they keep their queue order between them.
    EXPECT_EQ(sentOf(QStringLiteral("owner"), QStringLiteral("r-")),
              (QStringList{QStringLiteral("r-own"), QStringLiteral("r-relay")}));
    EXPECT_FALSE(h.engine->queue().contains(QStringLiteral("r-relay")));
    // Reaching the target ends only a relayed packet. Bea, who is never reachable here, has still
    // to have this one.
    EXPECT_TRUE(h.engine->queue().contains(QStringLiteral("r-own"))) << "our own receipt lives on";
}

TEST_F(QueueTest, RelayedPacketsHandedToTheirTargetsGiveTheirPlacesBackToOurOwn)
{
    // A full relay share beside our own invitations up to the limit, as a busy owner holds after
    // a round of posts; every relayed packet is meant for cal.
    std::vector<Json> relayed;
    for (int i = 0; i < PrivateGroupEngine::maxRelayed; ++i) {
        Json one = body(QStringLiteral("post"), QStringLiteral("relay-%1").arg(i), QStringLiteral("bea"));
        one["target"] = "cal";
        relayed.push_back(one);
    }
    queue(relayed);
    std::vector<Json> invites;
    // Counting on from `maxRelayed` makes relayed packets and invitations together exactly
    // `maxQueue`, so the next packet is one too many.
    for (int i = PrivateGroupEngine::maxRelayed; i < PrivateGroupEngine::maxQueue; ++i) {
        invites.push_back(body(QStringLiteral("invite"), QStringLiteral("invite-%1").arg(i), QStringLiteral("me")));
    }
    // Dan is never reachable in this test, so the invitations keep their places and only relayed
    // packets can make room.
    queue(invites, QStringLiteral("dan"));
    // Called twice with the same packet: refused while the queue is full, and accepted once cal
    // has taken the relayed ones.
    auto invite = [&] {
        queue({body(QStringLiteral("invite"), QStringLiteral("invite-next"), QStringLiteral("me"))},
              QStringLiteral("dan"));
    };
    expectError<StateError>(invite, QStringLiteral("Group queue full"));

    // cal takes what its reception admits in each window.
    h.reachable = {cal.profile};
    // Each flush sends as much as one rate window allows, and moving the clock on opens the next.
    // Eight windows have to be enough for all `maxRelayed` packets.
    for (int window = 0; window < 8; ++window) {
        flush();
        h.nowMs += PrivateGroupEngine::rateWindowMs;
    }
    EXPECT_EQ(h.sentTo(QStringLiteral("cal")).size(), qsizetype(PrivateGroupEngine::maxRelayed));
    // Only the invitations are left: each relayed packet was dropped when it reached cal, its
    // target.
    EXPECT_EQ(h.engine->queue().size(), std::size_t(PrivateGroupEngine::maxQueue - PrivateGroupEngine::maxRelayed));
    invite();
    EXPECT_TRUE(h.engine->queue().contains(QStringLiteral("invite-next")));
}

TEST_F(QueueTest, APumpTurnLooksOnlyAtWhatItsPeerHasStillToHave)
{
    // Before, every turn of every pump walked the whole queue: about 20,000 looks here.
    std::vector<Json> posts;
    QStringList ids;
    for (int i = 0; i < 80; ++i) {
        ids.append(QStringLiteral("p%1").arg(i, 2, 10, QChar(u'0')));
        posts.push_back(body(QStringLiteral("post"), ids.back(), QStringLiteral("me")));
    }
    queue(posts);
    // The counter runs on for the life of the engine, so only the difference across the flush is
    // compared.
    const std::uint64_t before = h.engine->pumpVisits();
    flush();
    for (const GroupPerson *peer : {&owner, &bea, &cal}) {
        EXPECT_EQ(h.sentTo(peer->profile.id), ids) << peer->profile.id.toStdString();
    }
    const std::uint64_t visits = h.engine->pumpVisits() - before;
    // 80 posts to 3 peers are 240 sends, which allows 480 looks. The bound grows with what is sent
    // and not with queue length times turns.
    EXPECT_LE(visits, 2 * h.sent.size()) << visits << " looks for " << h.sent.size() << " sends";
}

TEST_F(QueueTest, PacketsEqualInQueueOrderGoByTheirPlaceInTheQueue)
{
    // Stored entries may share an order; they keep the place they were read in, here not that of
    // their keys.
    auto stored = [&](const QString &id, const QString &group, std::int64_t order) {
        // Writes an entry in the form the engine stores: signed packet, no single recipient, and
        // nobody marked as having had it. The local order is given by hand, which queueing through
        // the engine would not allow.
        h.memory.held[QStringLiteral("queue|") + id] = json::writeString(
            Json{{"_localQueueOrder", order}, {"_localPriority", "message"},
                 {"packet", h.engine->_signed(body(QStringLiteral("post"), id, QStringLiteral("me"), group))},
                 {"group", json::fromString(group)}, {"recipient", nullptr}, {"expires", h.nowMs + 1000},
                 {"sent", Json::object()}});
    };
    stored(QStringLiteral("z"), QStringLiteral("g1"), 5);
    stored(QStringLiteral("a"), QStringLiteral("g1"), 5);
    stored(QStringLiteral("m"), QStringLiteral("g1"), 4);
    // Starting again makes the engine read the three entries; the quarantine check below shows
    // that none was set aside.
    h.start();
    ASSERT_TRUE(h.engine->quarantine().empty());
    h.reachable = {bea.profile};
    flush();
    // m goes first because its order 4 is lower, although it was stored last. z and a share order
    // 5, and z was stored before a; sorting by key would have put a first.
    EXPECT_EQ(h.sentTo(QStringLiteral("bea")), (QStringList{QStringLiteral("m"), QStringLiteral("z"), QStringLiteral("a")}));
}

TEST_F(QueueTest, ASendWhoseMarkIsRolledBackIsOfferedAgain)
{
    struct Case {
        const char *name;
        const char *author;
        // Our own packet is marked sent; another author's, handed to its target, is dropped.
        bool dropped;
    };
    for (const Case &c : {Case{"marked", "me", false}, Case{"handed", "bea", true}}) {
        SCOPED_TRACE(c.name);
        h.sent.clear();
        const QString first = QLatin1String(c.name) + QStringLiteral("-1");
        const QString second = QLatin1String(c.name) + QStringLiteral("-2");
        Json one = body(QStringLiteral("post"), first, QLatin1String(c.author));
        // Being addressed to cal puts this packet ahead of the second one, so the failing write
        // falls on it. It also lets bea's packet be dropped on delivery.
        one["target"] = "cal";
        queue({one, body(QStringLiteral("post"), second, QStringLiteral("me"))});
        h.reachable = {cal.profile};
        // Set only after `queue`, whose own change writes to storage and would otherwise use up
        // the failure.
        h.memory.failNext = true; // the change after the first send
        flush();
        // The failed write does not stop the pump: the second packet still goes out and is marked.
        EXPECT_EQ(h.sentTo(QStringLiteral("cal")), (QStringList{first, second}));
        ASSERT_TRUE(h.engine->queue().contains(first));
        // The packet did leave, but with the change undone the entry must look as it did before
        // the send. Sending twice is accepted here; losing track of the packet is not.
        EXPECT_FALSE(h.engine->queue().at(first)->at("sent").contains("cal"));

        h.sent.clear();
        flush();
        EXPECT_EQ(h.sentTo(QStringLiteral("cal")), QStringList{first}) << "the rolled back send, and only it";
        // With the write succeeding this time, our own packet stays in the queue, marked, while
        // bea's is gone.
        EXPECT_EQ(h.engine->queue().contains(first), !c.dropped);
        h.sent.clear();
        flush();
        EXPECT_TRUE(h.sent.empty());
    }
}

TEST_F(QueueTest, APumpLooksOnlyAtTheGroupsItsPeerIsInAsTheyAreNow)
{
    // g3 is a group without cal; its posts are older than g1's.
    const auto g3 = [&](std::vector<const GroupPerson *> members) {
        return signedGroup(owner, manifestObject(QStringLiteral("g3"), QStringLiteral("Trip"), owner, members));
    };
    PrivateGroup record = g3({&owner, &bea, &h.local});
    record.accepted = true;
    putGroup(h.memory.held, record);
    h.start();
    ASSERT_TRUE(h.engine->quarantine().empty());
    std::vector<Json> posts;
    QStringList g3Ids;
    QStringList g1Ids;
    // The 60 g3 posts are queued ahead of the 20 for g1, so a pump that walked the queue from its
    // start would meet all of them before finding anything for cal.
    for (int i = 0; i < 60; ++i) {
        g3Ids.append(QStringLiteral("g3-%1").arg(i, 2, 10, QChar(u'0')));
        posts.push_back(body(QStringLiteral("post"), g3Ids.back(), QStringLiteral("me"), QStringLiteral("g3")));
    }
    for (int i = 0; i < 20; ++i) {
        g1Ids.append(QStringLiteral("g1-%1").arg(i, 2, 10, QChar(u'0')));
        posts.push_back(body(QStringLiteral("post"), g1Ids.back(), QStringLiteral("me")));
    }
    queue(posts);
    h.reachable = {cal.profile};
    std::uint64_t before = h.engine->pumpVisits();
    flush();
    EXPECT_EQ(h.sentTo(QStringLiteral("cal")), g1Ids);
    // Before, each of cal's turns looked at every g3 post ahead of the g1 post it sent: 1,260 looks.
    EXPECT_LE(h.engine->pumpVisits() - before, std::uint64_t(g1Ids.size()));

    // cal joins g3 in a change that is undone, then in one that is kept.
    const PrivateGroup withCal = g3({&owner, &bea, &cal, &h.local});
    // Manifest and signature are replaced together, because the signature was made for the
    // manifest that includes cal. The rest of the record, with its accepted flag, stays as it is.
    const auto addCal = [&] {
        run(h.engine->_change([&]() -> QCoro::Task<> {
            PrivateGroup *edited = h.engine->_editGroup(QStringLiteral("g3"));
            edited->manifest = withCal.manifest;
            edited->signature = withCal.signature;
            co_return;
        }));
    };
    h.sent.clear();
    // The write fails, so the change throws and cal's membership is undone. What the pumps know of
    // each peer's groups has to go back with it, or the flush below would send cal the g3 posts.
    h.memory.failNext = true;
    EXPECT_ANY_THROW(addCal());
    flush();
    EXPECT_TRUE(h.sent.empty());
    addCal();
    before = h.engine->pumpVisits();
    flush();
    // Cal gets all 60, oldest first, although they were queued before cal was in the group.
    EXPECT_EQ(h.sentTo(QStringLiteral("cal")), g3Ids);
    // At most 60 looks for 60 sends, so the 20 g1 posts that cal already has cost none.
    EXPECT_LE(h.engine->pumpVisits() - before, std::uint64_t(g3Ids.size()));
}

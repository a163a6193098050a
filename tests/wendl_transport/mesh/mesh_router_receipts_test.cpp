// Receipts, their replay, custody receipts and relay deposits on a line A - B - C, where B keeps
// A's packet for C because its writes toward C are lost.

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"
#include "support/mesh_line_fixture.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

// Builds signed receipts, custody receipts and relayed packets by hand and hands them to a router
// as if they had come over a link. Most tests begin with stranded(), which leaves a packet of A's
// waiting in B's queue, and then check B's or A's state and what the hub saw written.
class MeshRouterReceiptsTest : public test::MeshLineTest {
protected:
    // A sends to C while B's writes toward C are lost; answers the packet id and the data frame A
    // wrote toward B.
    std::pair<QString, Json> stranded(MeshSendOptions options = {}, std::optional<Future<void>> *sending = nullptr)
    {
        // The loss stays on after this call returns. It affects what B writes toward C, so frames
        // that a test feeds to B as coming from C still arrive.
        hub.knobs("lan:2", *b).drop = true;
        options.recipientProfile = c.profile();
        // The send is shared so that it can be handed to the caller and finished later.
        Future<void> send = share(a->send(c.identity->id(), "hello", nullptr, options));
        test::settle();
        // A send that waits for its receipt cannot finish while the packet is stranded. Running it
        // here would not end, so such a caller takes the future and checks it once the receipt is
        // through.
        if (sending) {
            *sending = send;
        } else {
            test::run(send);
        }
        const std::vector<Json> data = test::framesOfKind(hub, "lan:1", "data", a.router.get());
        EXPECT_FALSE(data.empty());
        // The id is read from the body of the last data frame, since send does not return it.
        return {*json::textField(test::bodyOfFrame(data.back()), "id"), data.back()};
    }

    QByteArray receipt(const MeshIdentity &signer, const QString &id, const QString &ack, const QString &to,
                       std::int64_t hops = 0)
    {
        // The hops go into the outer part of the frame. Copies of one receipt can therefore differ
        // in hops and still carry the same id.
        test::MeshOuter outer;
        outer.hops = hops;
        return test::meshFrame(signer,
                               test::meshBody(signer, "receipt", id,
                                              {{"ack", json::fromString(ack)}, {"to", json::fromString(to)}}, 60'000,
                                              test::meshProfileOf(signer).toJson()),
                               outer);
    }

    // C's receipt `id` for A's `packet`, reaching B with `hops` already used.
    void receiptFromC(const QString &id, const QString &packet, std::int64_t hops)
    {
        receive(b, "lan:2", receipt(*c.identity, id, packet, a.identity->id(), hops));
        test::settle();
    }

    static QString proofOf(const Json &frame)
    {
        // The proof is the SHA-256 of the decoded canonical body, again in base64. It ties a
        // custody receipt to the exact bytes of the packet and not just to its id.
        return base64Encode(crypto::sha256(*base64Decode(*json::textField(frame, "_canonicalBody"))));
    }

    QByteArray custody(const MeshIdentity &signer, const QString &ack, const QString &to, const QString &proof,
                       std::int64_t hops = 0)
    {
        // A valid custody receipt has used no hops, as it comes straight from the neighbour that
        // took the packet. The parameter is there for the test of the opposite.
        test::MeshOuter outer;
        outer.hops = hops;
        return test::meshFrame(signer,
                               test::meshBody(signer, "custodyReceipt", nextId(),
                                              {{"ack", json::fromString(ack)}, {"to", json::fromString(to)},
                                               {"proof", json::fromString(proof)}},
                                              60'000),
                               outer);
    }

    QByteArray relayed(const MeshIdentity &signer, const QString &id, std::int64_t lifetimeMs = 120'000)
    {
        // Addressed to C, so B has to keep it for somebody else. The default life of 120,000 ms is
        // long enough to need a deposit, which a packet of 60,000 ms does not.
        return test::meshFrame(signer, test::meshBody(signer, "data", id,
                                                      {{"to", json::fromString(c.identity->id())}}, lifetimeMs,
                                                      test::meshProfileOf(signer).toJson()));
    }
};

} // namespace

TEST_F(MeshRouterReceiptsTest, OnlyTheRecipientsReceiptToTheAuthorClearsAQueuedPacket)
{
    std::optional<Future<void>> sending;
    MeshSendOptions options;
    // Keeps the send open until A itself has accepted the receipt. Its completion at the end shows
    // that the receipt went all the way back.
    options.waitForReceipt = true;
    const auto [packet, frame] = stranded(options, &sending);
    ASSERT_TRUE(state(b)._queue.contains(packet));
    const QString author = a.identity->id();

    struct Case {
        const char *name;
        const MeshIdentity *signer;
        QString to;
        bool clears;
    };
    // The case that clears must come last, because the two before it need the packet still in B's
    // queue.
    const std::vector<Case> cases{
        {"not from the recipient", x.get(), author, false},
        {"not to the author", c.identity.get(), x->id(), false},
        {"from the recipient to the author", c.identity.get(), author, true},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const QString id = nextId();
        receive(b, "lan:2", receipt(*entry.signer, id, packet, entry.to));
        EXPECT_EQ(state(b)._queue.contains(packet), !entry.clears);
        EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 1) << "flooded on either way";
    }
    // B keeps the receipt for replay but drops the packet from memory and from the store, so the
    // packet does not return with a later load.
    EXPECT_TRUE(state(b)._forwardedReceipts.contains(packet));
    EXPECT_TRUE(b.queue.records().empty());
    ASSERT_TRUE(sending->isReady());
    EXPECT_FALSE(sending->hasError());
    EXPECT_FALSE(state(a)._queue.contains(packet));
    EXPECT_FALSE(state(a)._forwardedReceipts.contains(packet)) << "the author keeps no replay";
}

TEST_F(MeshRouterReceiptsTest, AReceiptThatCameAShorterWayIsFloodedOnWithItsFewerHops)
{
    const QString packet = stranded().first;
    ASSERT_TRUE(state(b)._queue.contains(packet));
    const QString id = nextId();
    // All copies carry the same receipt id, so they differ in nothing but the hops used.
    const auto copy = [&](std::int64_t hops) { receiptFromC(id, packet, hops); };
    // The long way used the hops up: the receipt clears B's copy but goes no further.
    copy(6);
    EXPECT_FALSE(state(b)._queue.contains(packet));
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 0);
    // The short way's copy goes on to A, once.
    copy(0);
    copy(0);
    copy(3);
    // Of the three copies only the first is written. The second has no fewer hops than the one
    // already sent, and the third has more.
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 1);
}

TEST_F(MeshRouterReceiptsTest, AShorterReceiptFollowsTheLongerOneStillWaitingOnALink)
{
    const QString packet = stranded().first;
    const QString id = nextId();
    const auto copy = [&](std::int64_t hops) { receiptFromC(id, packet, hops); };
    // The long way's copy waits on a busy link when the short way's arrives. A relay keeps no
    // receipt to send again: sharing the waiting write would lose the fewer hops for good.
    hub.knobs("lan:1", *b).blocking = MeshLinkHub::Blocking::untilReleased;
    // The copy with 4 hops occupies the blocked link, so the one with 1 hop has to wait behind it.
    // One write is recorded until the release.
    copy(4);
    copy(1);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 1);
    // Blocking is switched off before the release, so that the second write is not held up in its
    // turn.
    hub.knobs("lan:1", *b).blocking = MeshLinkHub::Blocking::none;
    hub.release("lan:1");
    test::settle();
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 2);
}

TEST_F(MeshRouterReceiptsTest, ARelayReplaysAForwardedReceiptOnceASecondUntilTheEarlierDeadline)
{
    const auto [packet, frame] = stranded();
    const QString id = nextId();
    receive(b, "lan:2", receipt(*c.identity, id, packet, a.identity->id()));
    ASSERT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 1);

    // This is A's own data frame again, as A would send it when no receipt had reached it. B no
    // longer holds the packet and answers from the receipt it kept.
    const QByteArray retry = MeshWire::encode(frame);
    receive(b, "lan:1", retry);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 2);
    EXPECT_EQ(test::writesOf(hub, "lan:2", id, b.router.get()), 0) << "only toward the retrying link";
    time.advance(std::chrono::milliseconds(500));
    receive(b, "lan:1", retry);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 2);
    // 500 + 600 = 1,100 ms since the last replay, so the pause of one second is over. At 500 ms it
    // was not.
    time.advance(std::chrono::milliseconds(600));
    receive(b, "lan:1", retry);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 3);

    // The receipt was made with a life of 60,000 ms, and 61.1 s have now passed. The retry gets no
    // answer, and the kept entry is gone.
    time.advance(std::chrono::seconds(60));
    receive(b, "lan:1", retry);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, b.router.get()), 3);
    EXPECT_FALSE(state(b)._forwardedReceipts.contains(packet));
}

TEST_F(MeshRouterReceiptsTest, CopiesWithinASecondShareOneReceipt)
{
    MeshSendOptions options;
    options.recipientProfile = c.profile();
    // Nothing is lost toward C in this test, so the packet is delivered and C answers with its
    // first receipt.
    test::run(a->send(c.identity->id(), "hello", nullptr, options));
    test::settle();
    ASSERT_EQ(c.deliveries.size(), 1u);
    const Json data = test::framesOfKind(hub, "lan:2", "data", b.router.get()).back();
    auto receipts = [&] { return test::framesOfKind(hub, "lan:2", "receipt", c.router.get()); };
    ASSERT_EQ(receipts().size(), 1u);

    time.advance(std::chrono::milliseconds(500));
    receive(c, "lan:2", MeshWire::encode(data));
    EXPECT_EQ(receipts().size(), 1u);
    // 1.5 s after the first receipt the copy is answered again, with a new receipt under a new id.
    // A relay that has already seen the old id would not pass that one on as new.
    time.advance(std::chrono::milliseconds(1000));
    receive(c, "lan:2", MeshWire::encode(data));
    ASSERT_EQ(receipts().size(), 2u);
    EXPECT_NE(test::bodyOfFrame(receipts()[0])["id"], test::bodyOfFrame(receipts()[1])["id"]);
    EXPECT_EQ(c.deliveries.size(), 1u) << "delivered once";
}

TEST_F(MeshRouterReceiptsTest, CustodyFromTheFirstRelayReachesTheAuthorWithItsReference)
{
    MeshSendOptions options;
    // The reference stays with A and comes back in the custody notice, so the caller can match the
    // notice to its own message.
    options.localReference = QStringLiteral("msg-7");
    const auto [packet, frame] = stranded(options);
    ASSERT_EQ(a.custody.size(), 1u);
    EXPECT_EQ(a.custody[0].packetId, packet);
    EXPECT_EQ(a.custody[0].localReference, QStringLiteral("msg-7"));
    EXPECT_EQ(a.custody[0].count, 1);
    const std::vector<Json> answers = test::framesOfKind(hub, "lan:1", "custodyReceipt", b.router.get());
    ASSERT_EQ(answers.size(), 1u);
    const QString custodyId = *json::textField(test::bodyOfFrame(answers[0]), "id");
    // A custody receipt ends at the author. Its id is not entered among the seen ids or the
    // deadlines.
    EXPECT_FALSE(state(a)._seen.contains(custodyId));
    EXPECT_FALSE(state(a)._deadlines.contains(custodyId));
    EXPECT_TRUE(state(a)._queue.at(packet).contains("_accepted"));
    EXPECT_TRUE(a.queue.records().at(packet).contains("_accepted")) << "kept in the store";

    // A retried copy within the second brings no second answer; a later one does.
    receive(b, "lan:1", MeshWire::encode(frame));
    EXPECT_EQ(test::framesOfKind(hub, "lan:1", "custodyReceipt", b.router.get()).size(), 1u);
    // Exactly one second is enough for another answer. It comes from the same custodian, so A's
    // count stays at 1.
    time.advance(std::chrono::seconds(1));
    receive(b, "lan:1", MeshWire::encode(frame));
    EXPECT_EQ(test::framesOfKind(hub, "lan:1", "custodyReceipt", b.router.get()).size(), 2u);
    EXPECT_EQ(a.custody.back().count, 1) << "the same custodian counts once";
}

TEST_F(MeshRouterReceiptsTest, CustodyThatFailsAnyCheckIsIgnored)
{
    MeshSendOptions options;
    options.localReference = QStringLiteral("msg-8");
    const auto [packet, frame] = stranded(options);
    ASSERT_EQ(a.custody.size(), 1u);
    // A needs a second link. B's custody is already noted behind "lan:1", so on that link a
    // further identity would be refused whatever else its receipt says.
    test::MeshMemoryNode d{time};
    test::run(hub.connect(*a, *d, QStringLiteral("lan:3")));
    test::settle();
    const QString author = a.identity->id();
    // Taken from the frame in A's own queue, which is what A has to compare the proof with.
    const QString proof = proofOf(state(a)._queue.at(packet));
    std::unique_ptr<MeshIdentity> y = test::run(MeshIdentity::create());

    struct Case {
        const char *name;
        QByteArray bytes;
        QString link;
    };
    // Each row spoils one condition of the receipt that is accepted after the loop. The last row
    // is right in itself but arrives over the link behind which B already holds custody.
    const std::vector<Case> cases{
        {"from the recipient", custody(*c.identity, packet, author, proof), "lan:3"},
        {"from the author", custody(*a.identity, packet, author, proof), "lan:3"},
        {"with a wrong proof", custody(*x, packet, author, base64Encode(QByteArray(32, 'p'))), "lan:3"},
        {"not to the author", custody(*x, packet, c.identity->id(), proof), "lan:3"},
        {"with hops 1", custody(*x, packet, author, proof, 1), "lan:3"},
        {"a second identity behind the custodial link", custody(*y, packet, author, proof), "lan:1"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        receive(a, entry.link, entry.bytes);
        // The one entry is B's, from stranded().
        EXPECT_EQ(state(a)._queue.at(packet)["_accepted"].size(), 1u);
    }
    // The same signer and the same link as in several refused rows, now with nothing wrong. It
    // counts, so those refusals left nothing behind that stands in its way.
    receive(a, "lan:3", custody(*x, packet, author, proof));
    EXPECT_EQ(state(a)._queue.at(packet)["_accepted"].size(), 2u);
    EXPECT_EQ(a.custody.back().count, 2);
}

TEST_F(MeshRouterReceiptsTest, The513thCustodianIsNotRecorded)
{
    MeshSendOptions options;
    options.localReference = QStringLiteral("msg-9");
    const auto [packet, frame] = stranded(options);
    Json &kept = state(a)._queue.at(packet);
    // B's entry is already there, so one made-up custodian fewer than the limit is added.
    for (int i = 0; kept["_accepted"].size() < MeshRouter::maxCustodians; ++i) {
        kept["_accepted"][QStringLiteral("custodian-%1").arg(i).toStdString()] = json::fromString(QString::number(i));
    }
    test::MeshMemoryNode d{time};
    test::run(hub.connect(*a, *d, QStringLiteral("lan:3")));
    test::settle();
    const std::size_t notices = a.custody.size();
    // Such a receipt is accepted in the test before this one. Here the full list is the one thing
    // against it, and A sends no notice for a custodian it did not record.
    receive(a, "lan:3", custody(*x, packet, a.identity->id(), proofOf(kept)));
    EXPECT_EQ(state(a)._queue.at(packet)["_accepted"].size(), MeshRouter::maxCustodians);
    EXPECT_FALSE(state(a)._queue.at(packet)["_accepted"].contains(x->id().toStdString()));
    EXPECT_EQ(a.custody.size(), notices);
}

TEST_F(MeshRouterReceiptsTest, RelayDepositsBoundStrangersAndContacts)
{
    // Makes A a contact of B, so A gets the contact quota while x stays a stranger.
    b.contacts.insert(a.identity->id(), QStringLiteral("contact-a"));
    // Uses up one sender's quota and then offers one packet more. That last one goes through
    // Access::receive directly, so that the error reaches the test.
    auto fill = [&](const MeshIdentity &sender, int admitted) {
        for (int i = 0; i < admitted; ++i) {
            receive(b, "lan:1", relayed(sender, nextId()));
        }
        const QString refused = nextId();
        test::expectError<StateError>(
            [&] { test::run(Access::receive(*b, "lan:1", relayed(sender, refused))); }, "Relay sender quota full");
        // A refused id must not count as seen, or the same packet would be taken for a repeat once
        // there is room.
        EXPECT_FALSE(state(b)._seen.contains(refused));
    };
    fill(*x, MeshRouter::strangerDeposits);
    fill(*a.identity, MeshRouter::contactDeposits);

    // A short-lived packet needs no deposit.
    const QString brief = nextId();
    // x's quota is full at this point, so a packet that needed a deposit would be refused.
    receive(b, "lan:1", relayed(*x, brief, 60'000));
    EXPECT_TRUE(state(b)._queue.contains(brief));

    std::vector<std::unique_ptr<MeshIdentity>> strangers;
    // Strangers also share a total. A's contact deposits lie in the same map, so they are added to
    // the target. Newcomers each fill their own quota until the total is reached.
    while (state(b)._relayDeposits.size() < MeshRouter::maxStrangerDeposits + MeshRouter::contactDeposits) {
        strangers.push_back(test::run(MeshIdentity::create()));
        for (int i = 0; i < MeshRouter::strangerDeposits; ++i) {
            receive(b, "lan:1", relayed(*strangers.back(), nextId()));
        }
    }
    // This sender has made no deposit yet, so it is the shared total that refuses it and not a
    // quota of its own.
    std::unique_ptr<MeshIdentity> late = test::run(MeshIdentity::create());
    test::expectError<StateError>([&] { test::run(Access::receive(*b, "lan:1", relayed(*late, nextId()))); },
                                  "Relay sender quota full");
}

TEST_F(MeshRouterReceiptsTest, NewReceiptIdsPastALinksClaimsLeaveNoTrace)
{
    const auto [packet, frame] = stranded();
    // Spends the claims of "lan:2" by hand instead of sending 512 receipts.
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(Access::claimRate(*b, "receipt:lan:2", 512));
    }
    const QString refused = nextId();
    receive(b, "lan:2", receipt(*c.identity, refused, packet, a.identity->id()));
    // The receipt is valid but gets no further than the link's limit: its id is not marked, the
    // packet stays queued, and nothing is passed on.
    EXPECT_FALSE(state(b)._seen.contains(refused));
    EXPECT_TRUE(state(b)._queue.contains(packet));
    EXPECT_EQ(test::writesOf(hub, "lan:1", refused), 0);

    test::MeshMemoryNode d{time};
    // Claims are counted by link, since the link's name is part of the key. The same signer gets
    // through over a new link and clears the packet.
    test::run(hub.connect(*b, *d, QStringLiteral("lan:3")));
    test::settle();
    const QString other = nextId();
    receive(b, "lan:3", receipt(*c.identity, other, packet, a.identity->id()));
    EXPECT_FALSE(state(b)._queue.contains(packet));
}

TEST_F(MeshRouterReceiptsTest, TheUpkeepDropsEachForwardedReceiptOnceItsReplayEnds)
{
    RouterState &s = state(b);
    const Timestamp start = time.now();
    // Enters a forwarded receipt in the three places the upkeep has to keep in step: the receipt
    // itself, the queue of ends and the time of the last replay.
    const auto forward = [&](const QString &id, std::int64_t seconds) {
        const Timestamp until = start.plusMicros(seconds * 1'000'000);
        // Removing first lets a repeated id take the new end. The earlier entry in the queue of
        // ends stays there, so "again" is listed at 2 s and at 20 s.
        s._forwardedReceipts.remove(id);
        s._forwardedReceipts.put(id, MeshForwardedReceipt{Json::object(), "origin", "recipient", until});
        s._forwardedReceiptsDue.push(until, id);
        s._replayedReceipts.insert_or_assign(id, start);
    };
    forward("early", 2);
    forward("late", 10);
    forward("again", 2);
    forward("again", 20); // forwarded once more: its first end no longer holds
    forward("gone", 3);
    // The receipt is gone but its end at 3 s is still queued. The upkeep must get past an end that
    // has no receipt.
    s._forwardedReceipts.remove("gone");

    struct Step {
        std::int64_t at;
        std::vector<QString> kept;
    };
    // At 5 s "early" has gone, while "again" outlives its old end of 2 s. At 10 s "late" goes
    // exactly at its end, and by 25 s the second end of "again" has passed too.
    const std::vector<Step> steps{
        {1, {"early", "late", "again"}},
        {5, {"late", "again"}},
        {10, {"again"}},
        {25, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        // The steps count from the start and advance takes a difference, so going from step 1 to
        // step 5 moves the clock by 4 s.
        time.advance(Micros(start.plusMicros(step.at * 1'000'000).micros() - time.now().micros()));
        test::run(b->tick());
        EXPECT_EQ(s._forwardedReceipts.size(), step.kept.size());
        for (const QString &id : step.kept) {
            EXPECT_TRUE(s._forwardedReceipts.contains(id)) << id.toStdString();
            EXPECT_TRUE(s._replayedReceipts.contains(id)) << id.toStdString();
        }
    }
    // The note of the last replay goes together with the receipt, so the map does not keep ids
    // that can no longer be replayed.
    EXPECT_FALSE(s._replayedReceipts.contains("early"));
}

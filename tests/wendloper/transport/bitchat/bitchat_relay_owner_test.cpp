/*
 * Drives a relay owner on a manual clock and checks which frames it passes on, to which links,
 * after what delay and at what cost in claims. The fixture builds a generation over a fake air and
 * collects the relay owners that the scope's maker hook hands out. Frames enter through the
 * generation or go straight into the owner; a frame that is taken becomes a pending job, and its
 * copies are written once the clock is advanced. Results are read from the bytes the air recorded,
 * the host's claim list and the owner's own counters.
 */
#include "transport/bitchat/bitchat_relay_owner.h"

#include "testing/fake_bitchat_generation_scope.h"
#include "testing/fake_bitchat_relay_host.h"
#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_fragments.h"
#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/real_work.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace wendloper;
using wendl::BitchatFrame;
using wendl::test::Person;

namespace {

using namespace std::chrono_literals;

constexpr int kFragmentType = 32;

// Lays out a 13-byte header before the data: stream id (8), index (2, high byte first), total (2),
// inner type (1). Index 1 of 3 with inner type 2 gives the id, then 00 01 00 03 02, then
// `dataBytes` copies of '1'. For large indexes the fill character wraps, so pieces are told apart
// by the index field and not by their data.
QByteArray fragmentPayload(QByteArrayView stream, int index, int total, int inner, qsizetype dataBytes)
{
    QByteArray out = stream.toByteArray();
    out.append(char(index >> 8)).append(char(index)).append(char(total >> 8)).append(char(total)).append(char(inner));
    return out + QByteArray(dataBytes, char('0' + index));
}

QByteArray streamId(int n)
{
    // The last two bytes are overwritten with n, high byte first, so 500 ends in 01 f4 and ids
    // stay distinct for n from 0 to 65535.
    QByteArray id = QByteArray::fromHex("f0e1d2c3b4a50000");
    id[6] = char(n >> 8);
    id[7] = char(n);
    return id;
}

struct RelayOwnerTest : ::testing::Test {
    wendl::ManualTimeSource time;
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    std::shared_ptr<FakeBitchatRelayHost> host = std::make_shared<FakeBitchatRelayHost>(time);
    Person me = Person::make();
    Person ann = Person::make();
    // A sender that no test here announces, so frames under this id exercise the path without
    // known keys.
    const QByteArray stranger = QByteArray::fromHex("5151515151515151");
    std::shared_ptr<DiscoveryGeneration> generation;
    // Strong references in order of creation. They keep a retired owner inspectable after the
    // generation has moved on to a new one.
    std::vector<std::shared_ptr<BitchatRelayOwner>> owners;

    void SetUp() override
    {
        scope->relaying = true;
        scope->relayMaker = [this](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                   BitchatGenerationRadioPtr radio) -> BitchatRelayPtr {
            // shared_from_this needs the generation to be held by a shared_ptr already, so the
            // hook must not run from its constructor.
            auto owner = std::make_shared<BitchatRelayOwner>(made.shared_from_this(), std::move(room),
                                                             std::move(radio), host);
            owners.push_back(owner);
            return owner;
        };
    }
    void TearDown() override
    {
        settle();
        // Null when a test ends before make(). Otherwise the close future is held across settle(),
        // so closing finishes while the clock, air and host still exist.
        if (generation) {
            wendl::Future<void> closed = generation->close();
            settle();
            generation.reset();
        }
    }
    static void settle() { EXPECT_TRUE(wendl::test::settleRealWork()); }

    void make(std::initializer_list<const char *> central, std::initializer_list<const char *> peripheral = {})
    {
        // Room for a padded frame in one piece unless a test says otherwise.
        for (const auto &list : {central, peripheral}) {
            for (const char *device : list) {
                // Set before any link opens. A test that wants a smaller packet overwrites the
                // entry after make().
                air->packet[QString::fromLatin1(device)] = 512;
            }
        }
        generation = DiscoveryGeneration::create(scope, air, nullptr, me.persona, me.snapshot);
        for (const char *device : central) {
            generation->open(QString::fromLatin1(device), BleRole::central);
        }
        for (const char *device : peripheral) {
            generation->open(QString::fromLatin1(device), BleRole::peripheral);
        }
        settle();
    }
    // The newest owner, or null before the first one is made. After a retirement this is still the
    // retired owner until another frame brings a replacement, so tests that compare the two keep
    // their own pointer.
    std::shared_ptr<BitchatRelayOwner> owner() const { return owners.empty() ? nullptr : owners.back(); }
    BitchatLinkPtr link(const char *device, BleRole role = BleRole::central) const
    {
        return generation->links().at(DiscoveryGeneration::linkKey(QString::fromLatin1(device), role));
    }
    void deliver(const char *device, const BitchatFrame &frame)
    {
        // The frame takes the generation's whole receive path, signature check included, and
        // arrives in the central role, so `device` should be one opened as central.
        generation->receive({QString::fromLatin1(device), BleRole::central, frame.byteArray()});
        settle();
    }
    // Straight into the owner, as the generation hands a frame over.
    void hand(const char *device, const BitchatFrame &frame)
    {
        // Needs an existing owner and link. The clock stands still here, so a relay that is taken
        // stays in jobs() until advance() is called.
        wendl::test::run(owner()->receive(frame, link(device), generation->readyLinks()));
    }
    void advance(wendl::Micros delta)
    {
        // Settling first lets work under way set its timers before the clock jumps; settling again
        // lets whatever came due finish writing.
        settle();
        time.advance(delta);
        settle();
    }
    // What was written to a device that we did not author: the relayed copies.
    std::vector<BitchatFrame> relayedTo(const QString &device) const
    {
        std::vector<BitchatFrame> out;
        for (const QByteArray &bytes : air->sentTo(device)) {
            const auto frame = BitchatFrame::tryDecode(bytes);
            // A relayed copy keeps its original sender, so comparing with our own peer id drops
            // our announcements. Bytes that do not decode are skipped.
            if (frame && frame->sender() != QByteArrayView(me.snapshot->peerId())) {
                out.push_back(*frame);
            }
        }
        return out;
    }
    std::size_t relayedTotal() const
    {
        std::size_t total = 0;
        for (const auto &[device, queue] : air->queues) {
            total += relayedTo(device).size();
        }
        return total;
    }
    // Ann's keys reach the cache through her announcement, which is relayed too.
    void annAnnounces(const char *device = "a")
    {
        deliver(device, ann.frame(1, ann.announcement()));
        // One second lets the announcement's relay go out, so it is already among the other links'
        // writes. Tests that count later messages must filter by type.
        advance(1s);
    }
    BitchatFrame unsignedFrame(int n, int type = 17) const
    {
        // The payload is n in decimal and the other fields are fixed, so a different n gives a
        // different dedup key and the same n repeats the same frame.
        return BitchatFrame::v1(QByteArray::number(n), stranger, std::uint64_t(wendl::test::now), 7, type);
    }
};

TEST(BitchatRelayOwnerKeys, FanOutGrowsWithTheBitLengthOfTheLinkCount)
{
    // Above zero the values follow the bit length of n - 1, plus one: 5 gives 4 (100 in binary),
    // so 3 + 1 = 4, and 8 gives 7 (111), again 4. The rows sit on both sides of each power of two,
    // where the result steps.
    const std::pair<int, int> table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},  {4, 3},  {5, 4},
                                         {8, 4}, {9, 5}, {16, 5}, {17, 6}, {32, 6}, {33, 7}};
    for (const auto &[n, k] : table) {
        EXPECT_EQ(BitchatRelayOwner::fanOut(n), k) << n;
    }
}

TEST(BitchatRelayOwnerKeys, DedupKeyNamesSenderTimeTypeAndPayloadHash)
{
    const QByteArray sender = QByteArray::fromHex("0102030405060708");
    // The TTL of 7 has no place in the expected key, so a copy that has lost hops on another path
    // still counts as the same frame.
    const BitchatFrame frame = BitchatFrame::v1("abc", sender, 1'700'000'000'123ULL, 7, 2);
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(BitchatRelayOwner::dedupKey(frame), QStringLiteral("0102030405060708-1700000000123-2-ba7816bf"));
}

TEST_F(RelayOwnerTest, RelaysOnceToTheOtherLinkAfterTheDelay)
{
    make({"a", "b"});
    ASSERT_TRUE(owner());
    const BitchatFrame announcement = ann.frame(1, ann.announcement());
    deliver("a", announcement);
    // The two steps bracket the delay: nothing may be written at 9 ms, and the copy must be out by
    // 40 ms.
    advance(9ms);
    EXPECT_TRUE(relayedTo(QStringLiteral("b")).empty());
    advance(31ms);
    std::vector<BitchatFrame> relayed = relayedTo(QStringLiteral("b"));
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].ttl(), 6);
    QByteArray expected = announcement.byteArray();
    // Byte 2 of the frame holds the TTL. Everything else must match byte for byte.
    expected[2] = char(6);
    EXPECT_EQ(relayed[0].byteArray(), expected);
    EXPECT_TRUE(relayedTo(QStringLiteral("a")).empty());
    // The claim is named after the link the frame came in on, not the one it is relayed to.
    EXPECT_EQ(host->claims, std::vector<QString>{QStringLiteral("relay:central:a")});

    // Again from either side within 300 s: not taken.
    deliver("a", announcement);
    deliver("b", announcement);
    advance(1s);
    EXPECT_EQ(relayedTotal(), 1u);

    // A signed message of the now known sender goes the same way; one that fails its check does not.
    const BitchatFrame message = ann.frame(2, "hello");
    deliver("b", message);
    deliver("b", ann.frame(2, "forged", wendl::test::now, false));
    advance(1s);
    relayed = relayedTo(QStringLiteral("a"));
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].type(), 2);
    EXPECT_EQ(relayed[0].ttl(), 6);
    EXPECT_TRUE(owner()->jobs().empty());
}

TEST_F(RelayOwnerTest, PicksFourOfFiveCentralTargetsForAMessageAndAllForAnAnnouncement)
{
    make({"a", "b", "c", "d", "e", "f"});
    annAnnounces();
    std::size_t afterAnnouncement = 0;
    for (const char *device : {"b", "c", "d", "e", "f"}) {
        afterAnnouncement += relayedTo(QString::fromLatin1(device)).size();
    }
    EXPECT_EQ(afterAnnouncement, 5u);
    EXPECT_TRUE(relayedTo(QStringLiteral("a")).empty());

    const BitchatFrame message = ann.frame(2, "to four");
    // The source link drops out, which leaves five candidates, and fanOut(5) is 4.
    deliver("a", message);
    advance(1s);
    std::set<QString> reached;
    for (const char *device : {"a", "b", "c", "d", "e", "f"}) {
        for (const BitchatFrame &frame : relayedTo(QString::fromLatin1(device))) {
            if (frame.type() == 2) {
                // With six links the copy leaves with TTL 4, where a message between two links in
                // the test above leaves with 6.
                EXPECT_EQ(frame.ttl(), 4);
                // A failed insert means that one device was written the same message twice.
                EXPECT_TRUE(reached.insert(QString::fromLatin1(device)).second) << device;
            }
        }
    }
    EXPECT_EQ(reached.size(), 4u);
    EXPECT_FALSE(reached.count(QStringLiteral("a")));

    // The choice depends only on the frame and the device ids.
    BitchatLinks targets;
    // Listed in reverse, so equal sets also show that the order of the candidates does not matter.
    // The source "a" is left out because _select is given targets and is not told where the frame
    // came from.
    for (const char *device : {"f", "e", "d", "c", "b"}) {
        targets.push_back(link(device));
    }
    const QString key = *BitchatRelayOwner::dedupKey(message);
    std::set<QString> again;
    for (const BitchatLinkPtr &target : BitchatRelayOwner::_select(targets, message, key)) {
        again.insert(target->device());
    }
    EXPECT_EQ(again, reached);
}

TEST_F(RelayOwnerTest, KeepsThePicksOfEachRoleApart)
{
    make({"a", "b", "c", "d"}, {"p", "q"});
    const BitchatFrame frame = unsignedFrame(1);
    BitchatLinks targets = generation->readyLinks();
    // Picking from all six links at once would keep fanOut(6) = 4. Five picks show that each role
    // is counted alone: 3 of 4 and 2 of 2.
    const BitchatLinks picks = BitchatRelayOwner::_select(targets, frame, *BitchatRelayOwner::dedupKey(frame));
    // Four central links keep 3, two peripheral keep both, centrals first.
    ASSERT_EQ(picks.size(), 5u);
    for (std::size_t i = 0; i < picks.size(); ++i) {
        EXPECT_EQ(picks[i]->role(), i < 3 ? BleRole::central : BleRole::peripheral);
    }
}

TEST_F(RelayOwnerTest, ACopyFromAnotherNeighbourCancelsThePendingRelayOnlyWithMoreThanTwoLinks)
{
    make({"a", "b", "c"});
    const BitchatFrame first = unsignedFrame(1);
    deliver("a", first);
    // The clock has not moved since the first copy, so its relay is still pending when this one
    // arrives and cancels it. Even "c", which has seen neither copy, gets nothing.
    deliver("b", first);
    advance(1s);
    EXPECT_EQ(relayedTotal(), 0u);
    EXPECT_TRUE(owner()->jobs().empty());

    // With two usable links the second copy is ignored and the first relay goes ahead.
    generation->disconnected(QStringLiteral("c"), BleRole::central);
    // The disconnect must be worked off before the next frame, or three links could still be
    // counted.
    settle();
    const BitchatFrame second = unsignedFrame(2);
    deliver("a", second);
    deliver("b", second);
    advance(1s);
    EXPECT_EQ(relayedTo(QStringLiteral("b")).size(), 1u);
    EXPECT_TRUE(relayedTo(QStringLiteral("a")).empty());
}

TEST_F(RelayOwnerTest, AFragmentStreamCostsOneClaimAndItsRepeatsOneEach)
{
    make({"a", "b"});
    std::vector<BitchatFrame> stream;
    for (int index = 0; index < 3; ++index) {
        stream.push_back(
            BitchatFrame::v1(fragmentPayload(streamId(1), index, 3, 2, 64), stranger, 1, 7, kFragmentType));
    }
    for (const BitchatFrame &fragment : stream) {
        hand("a", fragment);
    }
    // The first fragment opens the flow and pays the claim; the two fresh ones after it are free.
    EXPECT_EQ(host->claims.size(), 1u);
    EXPECT_EQ(owner()->flowBytes(), 0) << "a complete stream frees its budget";
    for (const BitchatFrame &fragment : stream) {
        hand("a", fragment);
    }
    // 1 for the first pass plus 3 for the repeats, since the completed flow no longer covers them.
    EXPECT_EQ(host->claims.size(), 4u);
    advance(1s);
    // Fragments are not deduplicated: each was relayed, unchanged but for the TTL.
    const std::vector<BitchatFrame> relayed = relayedTo(QStringLiteral("b"));
    ASSERT_EQ(relayed.size(), 6u);
    EXPECT_EQ(relayed[0].payloadSection(), stream[0].payloadSection());
    EXPECT_EQ(relayed[0].ttl(), 6);
}

TEST_F(RelayOwnerTest, RefusesThe129thFlowAndAStreamThatChangesItsShape)
{
    make({"a", "b"});
    for (int n = 0; n < 128; ++n) {
        // One piece of three leaves each stream incomplete, so its flow stays open and counts
        // toward the limit.
        hand("a", BitchatFrame::v1(fragmentPayload(streamId(n), 0, 3, 2, 64), stranger, 1, 7, kFragmentType));
    }
    EXPECT_EQ(owner()->flowCount(), 128u);
    EXPECT_EQ(owner()->jobs().size(), 128u);
    hand("a", BitchatFrame::v1(fragmentPayload(streamId(500), 0, 3, 2, 64), stranger, 1, 7, kFragmentType));
    EXPECT_EQ(owner()->flowCount(), 128u);
    EXPECT_EQ(owner()->jobs().size(), 128u);
    // The refused flow cost no claim either, so the limit is checked before the host is asked.
    EXPECT_EQ(host->claims.size(), 128u);
    // Empties the job list, so the check at the end speaks for the two misshapen fragments alone.
    advance(1s);

    // A stream that names another total or inner type than its flow is refused.
    hand("a", BitchatFrame::v1(fragmentPayload(streamId(0), 1, 4, 2, 64), stranger, 1, 7, kFragmentType));
    hand("a", BitchatFrame::v1(fragmentPayload(streamId(0), 1, 3, 17, 64), stranger, 1, 7, kFragmentType));
    EXPECT_TRUE(owner()->jobs().empty());
}

TEST_F(RelayOwnerTest, FreshFragmentsAreFreeOnlyWithin4MiBOfFragmentData)
{
    make({"a", "b"});
    // More pieces than the budget can hold, so the stream cannot complete and free its bytes
    // during the test.
    constexpr int total = 10'000;
    constexpr qsizetype data = 469;
    // With 4 MiB this is 4,194,304 / 469 = 8943 pieces, or 4,194,267 bytes. The 37 bytes left are
    // too few for another piece.
    const int fit = int(BitchatRelayOwner::maxFlowBytes / data);
    const auto piece = [&](int index) {
        return BitchatFrame::v1(fragmentPayload(streamId(1), index, total, 2, data), stranger, 1, 7, kFragmentType);
    };
    for (int index = 0; index < fit; ++index) {
        hand("a", piece(index));
        if (index % 500 == 499) {
            // Below 512 pending jobs: let the relays go out.
            advance(30ms);
        }
    }
    // The budget counts the 469 data bytes of each piece without the 13-byte fragment header.
    EXPECT_EQ(owner()->flowBytes(), fit * data);
    EXPECT_EQ(host->claims.size(), 1u);
    // Sends the relays still pending, so an empty job list afterwards can be put down to the
    // refused piece.
    advance(30ms);
    hand("a", piece(fit));
    EXPECT_TRUE(owner()->jobs().empty()) << "one more would pass 4 MiB";
    EXPECT_EQ(host->claims.size(), 1u);
    // A repeat is no fresh data: it costs a claim and is relayed.
    hand("a", piece(0));
    EXPECT_EQ(host->claims.size(), 2u);
    EXPECT_EQ(owner()->jobs().size(), 1u);
    EXPECT_EQ(owner()->flowBytes(), fit * data);
}

TEST_F(RelayOwnerTest, TrimsSeenToTheNewest750AndKeepsRefusedFramesSeen)
{
    make({"a", "b"});
    std::vector<BitchatFrame> frames;
    for (int n = 0; n < 1001; ++n) {
        frames.push_back(unsignedFrame(n));
        hand("a", frames.back());
    }
    EXPECT_EQ(owner()->seenCount(), 750u);
    // 1001 frames less the newest 750 leaves 0 to 250 forgotten, so 250 and 251 are the two sides
    // of the cut.
    EXPECT_FALSE(owner()->hasSeen(*BitchatRelayOwner::dedupKey(frames[250])));
    EXPECT_TRUE(owner()->hasSeen(*BitchatRelayOwner::dedupKey(frames[251])));
    EXPECT_TRUE(owner()->hasSeen(*BitchatRelayOwner::dedupKey(frames[1000])));
    // Frames beyond 511 pending jobs were seen but not relayed.
    EXPECT_EQ(owner()->jobs().size(), 512u);
    // The clock stands still during the loop, so no job leaves: frames 0 to 511 fill the list, and
    // later ones are marked seen without a claim being asked.
    EXPECT_EQ(host->claims.size(), 512u);
    advance(1s);
    EXPECT_EQ(relayedTotal(), 512u);

    // A seen frame that was refused is not taken again within 300 s ...
    hand("a", frames[900]);
    host->grantClaims = false;
    const BitchatFrame unclaimed = unsignedFrame(5000);
    hand("a", unclaimed);
    host->grantClaims = true;
    // Refused although claims are granted again, because the frame was marked seen before its
    // claim failed.
    hand("a", unclaimed);
    EXPECT_TRUE(owner()->jobs().empty());
    // ... but is afterwards.
    time.advance(301s);
    hand("a", frames[900]);
    EXPECT_EQ(owner()->jobs().size(), 1u);
    // The entries older than 300 s are gone; the one left is frame 900, just recorded anew.
    EXPECT_EQ(owner()->seenCount(), 1u);
}

TEST_F(RelayOwnerTest, CutsAnOversizedRelayUnderOneFragmentIdAndDropsAnOversizedFragment)
{
    make({"a", "b", "c"});
    // Lowered after the links were opened, so this relies on the packet size being read when a
    // relay is written. "a" can keep 512, being the source.
    air->packet[QStringLiteral("b")] = 128;
    air->packet[QStringLiteral("c")] = 128;
    const BitchatFrame big = BitchatFrame::v1(QByteArray(300, 'x'), stranger, std::uint64_t(wendl::test::now), 7, 17);
    hand("a", big);
    advance(1s);
    std::set<QByteArray> ids;
    for (const char *device : {"b", "c"}) {
        const std::vector<BitchatFrame> pieces = relayedTo(QString::fromLatin1(device));
        ASSERT_GE(pieces.size(), 3u) << device;
        for (const BitchatFrame &piece : pieces) {
            EXPECT_LE(piece.bytes().size(), 128);
            const auto fragment = wendl::BitchatFragment::tryDecode(piece);
            ASSERT_TRUE(fragment);
            EXPECT_EQ(fragment->innerType(), 17);
            ids.insert(fragment->streamId().toByteArray());
        }
    }
    // Both links get pieces of one stream, so a node that hears some from "b" and some from "c"
    // can still join them.
    EXPECT_EQ(ids.size(), 1u);

    air->sent.clear();
    // 200 data bytes and the 13-byte fragment header already pass the 128-byte packet. A fragment
    // is not cut again, so it is dropped.
    hand("a", BitchatFrame::v1(fragmentPayload(streamId(9), 0, 2, 2, 200), stranger, 1, 7, kFragmentType));
    advance(1s);
    EXPECT_EQ(relayedTotal(), 0u);
}

TEST_F(RelayOwnerTest, PowerSaverRetiresTheOwnerAndItsPendingJobsAreNeverWritten)
{
    make({"a", "b"});
    // Held separately because owner() returns the newest owner, which will be a different one
    // later in the test.
    const std::shared_ptr<BitchatRelayOwner> first = owner();
    deliver("a", unsignedFrame(1));
    ASSERT_EQ(first->jobs().size(), 1u);
    host->setAllowed(false);
    scope->relaying = false;
    // This frame makes the generation notice the change: the old owner is retired, and with the
    // scope not relaying no new one is made.
    deliver("a", unsignedFrame(2));
    EXPECT_TRUE(first->isRetired());
    EXPECT_EQ(owners.size(), 1u);
    advance(1s);
    EXPECT_EQ(relayedTotal(), 0u);

    host->setAllowed(true);
    scope->relaying = true;
    deliver("a", unsignedFrame(3));
    ASSERT_EQ(owners.size(), 2u);
    advance(1s);
    // Just the third frame arrives; the job of the first owner does not come back when relaying is
    // allowed again.
    EXPECT_EQ(relayedTo(QStringLiteral("b")).size(), 1u);

    // A new token alone, as after a switch away and back, leaves the owner stale.
    host->epoch = std::make_shared<int>(1);
    // The host still allows relaying here, so being current also depends on the token the owner
    // was made under.
    EXPECT_FALSE(owner()->current());
}

TEST_F(RelayOwnerTest, AClockRunningBackwardsRetiresTheOwnerAndANewOneTakesOver)
{
    make({"a", "b"});
    host->protocolAt = time.now();
    deliver("a", unsignedFrame(1));
    const std::shared_ptr<BitchatRelayOwner> first = owner();
    // One second before the time the first owner has already worked with.
    host->protocolAt = time.now().plusMicros(-1'000'000);
    deliver("a", unsignedFrame(2));
    EXPECT_TRUE(first->isRetired());
    // The second frame was spent on retiring the first owner; this one brings the replacement,
    // which accepts the earlier time as its start.
    deliver("a", unsignedFrame(3));
    ASSERT_EQ(owners.size(), 2u);
    advance(1s);
    // The first owner's job went with it; the new owner relays.
    const std::vector<BitchatFrame> relayed = relayedTo(QStringLiteral("b"));
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].payloadSection(), unsignedFrame(3).payloadSection());
}

} // namespace

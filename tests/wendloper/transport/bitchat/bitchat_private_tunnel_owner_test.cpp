/*
 * Tests the owner of private tunnel routes against fake radio air and a fake transport host,
 * mostly inside a real discovery generation. An announcement carrying a recognised tag makes a
 * route from contact to peer id. Inbound frames from that peer are captured as an arrival, claimed
 * with the host and handed over, while outbound writes borrow a writer that asks a sealer for the
 * bytes. Two clocks matter: the scope's protocol time ages routes and arrivals, and the host's
 * wall time is compared with frame times and stamps outgoing slots. The last test checks the
 * packet sealer's route rules without a generation.
 */
#include "transport/bitchat/bitchat_private_tunnel_owner.h"

#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_private_tunnel_packet.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/real_work.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace wendloper;
using wendl::BitchatFrame;
using wendl::test::Person;

namespace {

using namespace std::chrono_literals;

// The transport as the tunnel owner sees it: contacts recognised by tag, recorded claims that can be
// refused, the frames it was handed, and a wall clock of its own.
struct FakeTunnelHost final : BitchatPrivateTunnelHost {
    std::map<QByteArray, BitchatTunnelContact> contacts;
    bool grant = true;
    bool take = true;
    std::vector<std::pair<QString, QString>> claims;
    // Frames are recorded even when take is false, so the size of this list counts hand-overs, not
    // acceptances. The same goes for claims and grant.
    std::vector<QByteArray> handed;
    // The currency test passed with each handed frame, kept so that a test can call it again after
    // time has moved.
    std::vector<std::function<bool()>> currencies;
    std::int64_t wall = wendl::test::now;

    std::optional<BitchatTunnelContact> recognize(const QByteArray &, const QByteArray &tag) override
    {
        // Lookup is by tag alone and the first argument is ignored, so one contact can be
        // announced under several peer ids.
        const auto found = contacts.find(tag);
        return found == contacts.end() ? std::nullopt : std::optional(found->second);
    }
    bool claimIngress(const QString &sourceId, const QString &linkKey) override
    {
        claims.emplace_back(sourceId, linkKey);
        return grant;
    }
    QCoro::Task<bool> receive(QByteArray frame, BitchatTunnelContact, std::function<bool()> current) override
    {
        handed.push_back(frame);
        currencies.push_back(current);
        co_return take;
    }
    std::int64_t wallClockMs() override { return wall; }
};

// Eight bytes with n in the last two, high byte first, so tags differ for n up to 65,535. For n =
// 300 the tag ends in 01 2c.
QByteArray tagOf(int n)
{
    QByteArray tag(8, '\x7a');
    tag[6] = char(n >> 8);
    tag[7] = char(n);
    return tag;
}

// Uses the same two-byte layout as the tags: peer 1 is a0b0c0d000000001 and peer 300 is
// a0b0c0d00000012c, the hex form in which routes report their sender key.
QByteArray peerOf(int n)
{
    QByteArray id = QByteArray::fromHex("a0b0c0d000000000");
    id[6] = char(n >> 8);
    id[7] = char(n);
    return id;
}

QString contactOf(int n)
{
    return QStringLiteral("contact-%1").arg(n);
}

struct PrivateTunnelOwnerTest : ::testing::Test {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    std::shared_ptr<FakeTunnelHost> host = std::make_shared<FakeTunnelHost>();
    Person me = Person::make();
    std::shared_ptr<DiscoveryGeneration> generation;
    std::vector<std::shared_ptr<BitchatPrivateTunnelOwner>> owners;
    // Whether each contact is still borrowed. The contacts' predicates read this map at call time,
    // so setting an entry to false makes an existing route lapse without a new announcement.
    std::map<QString, bool> borrowed;

    void SetUp() override
    {
        // Must be set before the generation is created, because the generation calls it to obtain
        // its tunnel owner. Without it owners stays empty and owner() would call back() on an
        // empty vector.
        scope->privateTunnelOwnerMaker = [this](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                                BitchatGenerationRadioPtr radio) -> BitchatPrivateTunnelPtr {
            // shared_from_this needs a generation already held by a shared_ptr, so this callback
            // cannot run from the generation's constructor.
            auto owner = std::make_shared<BitchatPrivateTunnelOwner>(made.shared_from_this(), std::move(room),
                                                                     std::move(radio), host);
            owners.push_back(owner);
            return owner;
        };
        // Contacts 0 to 299 are known: more than the 256 routes the capacity test fills, yet fewer
        // than the number 999 used as an unrecognised tag.
        for (int n = 0; n < 300; ++n) {
            addContact(n);
        }
        for (const char *device : {"a", "b"}) {
            air->packet[QString::fromLatin1(device)] = 512;
        }
        generation = DiscoveryGeneration::create(scope, air, nullptr, me.persona, me.snapshot);
        generation->open(QStringLiteral("a"), BleRole::central);
        generation->open(QStringLiteral("b"), BleRole::central);
        settle();
    }
    void TearDown() override
    {
        // Work still queued by the test runs before the close begins, and the second settle lets
        // the close itself finish before the generation is released. The future stays in a local
        // until then.
        settle();
        if (generation) {
            wendl::Future<void> closed = generation->close();
            settle();
            generation.reset();
        }
    }
    static void settle() { EXPECT_TRUE(wendl::test::settleRealWork()); }

    void addContact(int n)
    {
        const QString id = contactOf(n);
        borrowed[id] = true;
        wendl::PeerProfile profile;
        profile.id = id;
        // The predicate captures the id by value but reaches the map through the fixture, so the
        // fixture must outlive the contacts.
        host->contacts[tagOf(n)] = BitchatTunnelContact{[this, id] { return borrowed[id]; }, profile};
    }
    std::shared_ptr<BitchatPrivateTunnelOwner> owner() const { return owners.back(); }
    BitchatLinkPtr link(const char *device = "a") const
    {
        // at() throws for a device that SetUp did not open as central, so a wrong name fails at
        // once instead of giving a null link.
        return generation->links().at(DiscoveryGeneration::linkKey(QString::fromLatin1(device), BleRole::central));
    }
    // Moves protocol time and leaves host->wall alone, so a test can age a route or arrival
    // without changing how a frame's timestamp is judged. A negative delta sets the clock back.
    void advance(wendl::Micros delta) { scope->at = scope->at.plusMicros(delta.count()); }
    std::int64_t nowMs() const { return scope->at.millis(); }

    // Builds an already classified public event, so remember() can be tested without signing and
    // ingress. A leave has an empty payload and no announcement, and its tag argument is unused;
    // the owner can match it by sender alone.
    wendl::BitchatPublicEvent event(wendl::BitchatPublicKind kind, const QByteArray &sender, std::int64_t at,
                                    std::optional<QByteArray> tag)
    {
        const auto announcement = wendl::BitchatAnnouncement::local(QStringLiteral("Bea"), QByteArray(32, '\x11'),
                                                                    tag, QByteArray(32, '\x22'));
        const bool leave = kind == wendl::BitchatPublicKind::leave;
        const BitchatFrame frame = BitchatFrame::v1(leave ? QByteArray() : announcement.encode(), sender,
                                                    std::uint64_t(at), 7, leave ? 3 : 1);
        wendl::BitchatPublicEvent out{
            std::make_shared<wendl::BitchatPublicScope>(generation->channel(), [] { return true; }, false), frame,
            kind, std::nullopt, std::nullopt, std::nullopt};
        if (!leave) {
            out.announcement = announcement;
        }
        return out;
    }
    // Contact n announced as peer p.
    void announce(int n, int p, std::int64_t at = wendl::test::now, const char *device = "a")
    {
        owner()->remember(event(wendl::BitchatPublicKind::announce, peerOf(p), at, tagOf(n)), link(device));
    }
    // With no explicit recipient the frame is addressed to the local peer, as an acceptable one
    // must be. The remaining arguments vary one property at a time for the refusal cases.
    BitchatFrame tunnelFrame(int p, qsizetype payloadBytes, std::int64_t at = wendl::test::now,
                             std::optional<QByteArray> to = std::nullopt)
    {
        BitchatFrame::Options options;
        options.recipient = to ? *to : me.snapshot->peerId();
        return BitchatFrame::v1(QByteArray(payloadBytes, '\x5c'), peerOf(p), std::uint64_t(at), 7, 17, options);
    }
    // The frame captured as it arrives on `device` and received: whether the tunnel took it.
    bool arrive(const BitchatFrame &frame, const char *device = "a")
    {
        // A null arrival means the frame was refused at capture. A non-null one can still fail in
        // receive, and both come out as false here.
        const BitchatPrivateArrivalPtr arrival = owner()->captureArrival(frame, link(device));
        return arrival && wendl::test::run(arrival->receive(frame));
    }
    std::optional<BitchatTunnelWriter> egress(int n) { return owner()->borrowEgress(contactOf(n)); }
};

// Changes one byte of the encoded frame and decodes it again. The result is dereferenced
// unchecked, so the changed bytes must still form a decodable frame.
BitchatFrame withByte(const BitchatFrame &frame, qsizetype at, char value)
{
    QByteArray bytes = frame.byteArray();
    bytes[at] = value;
    return *BitchatFrame::tryDecode(bytes);
}

TEST_F(PrivateTunnelOwnerTest, ARoutedSendersFrameIsClaimedAndHandedOverOnlyWhenItIsATunnelFrame)
{
    announce(1, 1);
    ASSERT_TRUE(owner()->route(contactOf(1)));
    EXPECT_EQ(owner()->route(contactOf(1))->senderKey, QStringLiteral("a0b0c0d000000001"));

    const BitchatFrame good = tunnelFrame(1, 64);
    // The route was learned on a, but the frame arrives on b. It is accepted, and the claim names
    // b: the claim follows the link of arrival, not the link of the route.
    EXPECT_TRUE(arrive(good, "b"));
    ASSERT_EQ(host->handed.size(), 1u);
    EXPECT_EQ(host->handed[0], good.byteArray());
    EXPECT_EQ(host->claims, (std::vector<std::pair<QString, QString>>{
                                {QStringLiteral("a0b0c0d000000001"), QStringLiteral("bitchat:private:central:b")}}));
    // Cleared so that the empty lists checked after the loop speak for the refused frames alone.
    host->claims.clear();
    host->handed.clear();

    // Signed (0x03) or with another flag (0x11), a payload of 63 or 16,449 bytes, a frame to someone
    // else, a broadcast or a sender without a route: not a tunnel frame, nothing claimed.
    const std::vector<std::pair<const char *, BitchatFrame>> refused = {
        {"signed", withByte(good, 11, '\x03')},
        {"rsr flag", withByte(good, 11, '\x11')},
        {"63 bytes", tunnelFrame(1, 63)},
        {"16449 bytes", tunnelFrame(1, 16'449)},
        {"other recipient", tunnelFrame(1, 64, wendl::test::now, peerOf(9))},
        {"broadcast", tunnelFrame(1, 64, wendl::test::now, QByteArray(8, '\xff'))},
        {"no route", tunnelFrame(2, 64)},
    };
    for (const auto &[name, frame] : refused) {
        EXPECT_FALSE(arrive(frame)) << name;
    }
    EXPECT_TRUE(host->claims.empty());
    EXPECT_TRUE(host->handed.empty());

    // 16,448 bytes is the largest payload taken.
    EXPECT_TRUE(arrive(tunnelFrame(1, 16'448)));
    // A refused claim or a packet the transport does not take leaves the frame to the generation.
    host->grant = false;
    EXPECT_FALSE(arrive(good));
    // The one entry is the 16,448-byte frame. The refused claim stopped the next frame before it
    // reached the host's receive.
    EXPECT_EQ(host->handed.size(), 1u);
    host->grant = true;
    // Now the claim succeeds and the host does see the frame, but its false answer is passed back
    // as the result of the arrival.
    host->take = false;
    EXPECT_FALSE(arrive(good));
}

TEST_F(PrivateTunnelOwnerTest, TheFramesTimeMayBeUpTo120SecondsFromTheWallClockAtCapture)
{
    announce(1, 1);
    // Both limits are inclusive and in milliseconds: an offset of 120,000 passes in either
    // direction and one more millisecond fails.
    const std::pair<std::int64_t, bool> table[] = {
        {120'000, true}, {-120'000, true}, {120'001, false}, {-120'001, false}};
    for (const auto &[offset, taken] : table) {
        EXPECT_EQ(arrive(tunnelFrame(1, 64, wendl::test::now + offset)), taken) << offset;
    }
    // The wall clock read is the one of the capture, not of the later receive.
    const BitchatFrame frame = tunnelFrame(1, 64);
    const BitchatPrivateArrivalPtr arrival = owner()->captureArrival(frame, link());
    // A 200-second jump exceeds the 120-second limit, so receive would fail if it read the wall
    // clock again. Protocol time stands still, so the arrival itself has not aged.
    host->wall += 200'000;
    EXPECT_TRUE(wendl::test::run(arrival->receive(frame)));
}

TEST_F(PrivateTunnelOwnerTest, OwnSenderToOwnIdIsRefused)
{
    // A route under the local peer id itself, as a reflected announcement would make it.
    owner()->remember(event(wendl::BitchatPublicKind::announce, me.snapshot->peerId(), wendl::test::now, tagOf(1)),
                      link());
    // Proves that a route exists, so the refusal below cannot come from a missing one. The frame's
    // size and recipient are acceptable too, which leaves the sender as the reason.
    ASSERT_TRUE(owner()->route(contactOf(1)));
    BitchatFrame::Options options;
    options.recipient = me.snapshot->peerId();
    const BitchatFrame own =
        BitchatFrame::v1(QByteArray(64, 'x'), me.snapshot->peerId(), std::uint64_t(wendl::test::now), 7, 17, options);
    EXPECT_FALSE(arrive(own));
    EXPECT_TRUE(host->claims.empty());
}

TEST_F(PrivateTunnelOwnerTest, AnArrivalLapsesAfter120SecondsAndWithItsRoute)
{
    announce(1, 1);
    const BitchatFrame frame = tunnelFrame(1, 64);
    const BitchatPrivateArrivalPtr late = owner()->captureArrival(frame, link());
    const BitchatPrivateArrivalPtr kept = owner()->captureArrival(frame, link());
    const BitchatPrivateArrivalPtr unborrowed = owner()->captureArrival(frame, link());
    // All the captures were made at the same protocol time. At 119 seconds an arrival still works;
    // at exactly 120 it has lapsed, although the route, which lasts 300 seconds, is still within
    // its age.
    advance(119s);
    EXPECT_TRUE(wendl::test::run(kept->receive(frame)));
    // The transport's currency test follows the arrival.
    ASSERT_EQ(host->currencies.size(), 1u);
    EXPECT_TRUE(host->currencies[0]());
    advance(1s);
    // The predicate was handed over while true and turns false later, so the host has to call it
    // again when it matters instead of keeping the first answer.
    EXPECT_FALSE(host->currencies[0]());
    EXPECT_FALSE(wendl::test::run(late->receive(frame)));
    borrowed[contactOf(1)] = false;
    EXPECT_FALSE(wendl::test::run(unborrowed->receive(frame)));
    EXPECT_EQ(host->handed.size(), 1u);
}

TEST_F(PrivateTunnelOwnerTest, RoutesFollowTheirAnnouncements)
{
    // Unrecognised tags and announcements without a tag make no route.
    announce(999, 1);
    owner()->remember(event(wendl::BitchatPublicKind::announce, peerOf(1), wendl::test::now, std::nullopt), link());
    EXPECT_EQ(owner()->routeCount(), 0u);

    announce(1, 1, wendl::test::now);
    // Kept for the pointer comparison below, which shows that stale announcements leave the very
    // same route object in place.
    const BitchatTunnelRoutePtr first = owner()->route(contactOf(1));
    ASSERT_TRUE(first);
    // The same peer id announcing another contact is ignored.
    announce(2, 1, wendl::test::now + 10);
    // Peer 1 already serves contact 1, so the claim for contact 2 is dropped even though its
    // timestamp is 10 ms newer.
    EXPECT_FALSE(owner()->route(contactOf(2)));
    // An older or equally old announcement does not refresh; a newer one moves the route.
    announce(1, 3, wendl::test::now, "b");
    announce(1, 3, wendl::test::now - 1, "b");
    EXPECT_EQ(owner()->route(contactOf(1)), first);
    announce(1, 3, wendl::test::now + 1, "b");
    const BitchatTunnelRoutePtr moved = owner()->route(contactOf(1));
    EXPECT_EQ(moved->senderKey, QStringLiteral("a0b0c0d000000003"));
    EXPECT_EQ(moved->link, link("b"));
    // After the move the old peer id has no route, so peer 1 is refused while peer 3 is accepted.
    // Peer 3's frame comes in on a although its route points at b.
    EXPECT_FALSE(arrive(tunnelFrame(1, 64)));
    EXPECT_TRUE(arrive(tunnelFrame(3, 64)));

    // A leave from the routed peer id removes the route at once.
    owner()->remember(event(wendl::BitchatPublicKind::leave, peerOf(3), wendl::test::now + 2, std::nullopt), link());
    // The leave came in on a while the route's link was b, and it carried no tag: the peer id
    // decides which route goes.
    EXPECT_FALSE(owner()->route(contactOf(1)));
    EXPECT_FALSE(egress(1));

    // Retiring forgets every route and takes nothing more.
    announce(1, 1, wendl::test::now + 5);
    // The announcement just before this is newer than the leave, so there is a route for retire to
    // clear. The later one, at +6 ms, shows that retirement is lasting and not just a one-time
    // clearing.
    owner()->retire();
    EXPECT_EQ(owner()->routeCount(), 0u);
    announce(1, 1, wendl::test::now + 6);
    EXPECT_EQ(owner()->routeCount(), 0u);
}

TEST_F(PrivateTunnelOwnerTest, With256RoutesOnlyRoutedContactsAreRemembered)
{
    // Each contact gets its own peer id, since a peer id already in use for one contact is ignored
    // for another.
    for (int n = 0; n < 256; ++n) {
        announce(n, n);
    }
    ASSERT_EQ(owner()->routeCount(), 256u);
    announce(256, 256);
    EXPECT_FALSE(owner()->route(contactOf(256)));
    // Contact 7 already holds a route, so moving it to peer 300 replaces an entry and needs no
    // free place. The time must be newer than the first announcement or the move would be ignored.
    announce(7, 300, wendl::test::now + 1);
    EXPECT_EQ(owner()->route(contactOf(7))->senderKey, QStringLiteral("a0b0c0d00000012c"));
    EXPECT_EQ(owner()->routeCount(), 256u);
    // Once a route lapses there is room again.
    borrowed[contactOf(0)] = false;
    // The same announcement that was turned away at capacity now succeeds: lapsed routes are
    // dropped before the limit is applied, and the earlier refusal left no trace that would make
    // this one stale.
    announce(256, 256);
    EXPECT_TRUE(owner()->route(contactOf(256)));
    EXPECT_FALSE(owner()->route(contactOf(0)));
}

TEST_F(PrivateTunnelOwnerTest, ARouteLapses300SecondsAfterItsLastAnnouncementAndAClockSetBackRetires)
{
    announce(1, 1);
    announce(2, 2);
    advance(299s);
    EXPECT_TRUE(egress(1));
    // Refreshes contact 2 at 299 seconds of protocol time. Its timestamp is just 1 ms newer, so
    // the new lifetime runs from when the announcement was remembered, not from the time written
    // in it.
    announce(2, 2, wendl::test::now + 1);
    // Contact 1 is now exactly 300 seconds old and lapses, while contact 2 is 1 second old and
    // stays.
    advance(1s);
    EXPECT_FALSE(egress(1));
    EXPECT_FALSE(owner()->route(contactOf(1)));
    EXPECT_TRUE(egress(2));

    // A protocol time before the last pruning retires the owner.
    advance(-10s);
    // The clock now reads 290 seconds, behind the pruning done at 300. Contact 2's route had not
    // expired, yet it goes too, because the whole owner retires.
    EXPECT_FALSE(egress(2));
    EXPECT_TRUE(owner()->isRetired());
    EXPECT_EQ(owner()->routeCount(), 0u);
}

TEST_F(PrivateTunnelOwnerTest, AnArrivalCapturedOnTheLastFragmentServesTheReassembledFrame)
{
    // Through the generation: the real ingress captures each fragment and the reassembled frame is
    // received through the last one's capture.
    Person bea = Person::make();
    const auto announcement = wendl::BitchatAnnouncement::local(QStringLiteral("Bea"), bea.snapshot->noisePublicKey(),
                                                                tagOf(4), bea.snapshot->signingPublicKey());
    // The announcement goes through real ingress here, so it uses Bea's own keys and frame instead
    // of the filler keys of event().
    generation->receive({QStringLiteral("a"), BleRole::central, bea.frame(1, announcement.encode()).byteArray()});
    settle();
    ASSERT_TRUE(owner()->route(contactOf(4)));

    BitchatFrame::Options options;
    options.recipient = me.snapshot->peerId();
    const BitchatFrame whole =
        BitchatFrame::v1(QByteArray(1200, '\x42'), bea.snapshot->peerId(), std::uint64_t(wendl::test::now), 7, 17, options);
    const std::optional<QList<BitchatFrame>> pieces =
        wendl::BitchatFragments::split(whole, 185, QByteArray::fromHex("0102030405060708"));
    ASSERT_TRUE(pieces);
    // More than two pieces guarantees at least one that is neither first nor last.
    ASSERT_GT(pieces->size(), 2);
    for (const BitchatFrame &piece : *pieces) {
        // Settling after each piece finishes its processing before the next arrives, so the last
        // piece in the list is also the one that completes the frame.
        generation->receive({QStringLiteral("a"), BleRole::central, piece.byteArray()});
        settle();
    }
    ASSERT_EQ(host->handed.size(), 1u);
    EXPECT_EQ(host->handed[0], whole.byteArray());
}

TEST_F(PrivateTunnelOwnerTest, EgressWritesTheSealedFrameToTheRoutedPeerWithACounterOfItsOwn)
{
    announce(1, 1);
    std::vector<BitchatTunnelSlot> slots;
    // The sealer stands in for encryption: it fills the payload with the slot's counter, so the
    // order of the frames can be read back from the air.
    const BitchatTunnelSealer sealer = [&](BitchatTunnelSlot slot) -> QCoro::Task<QByteArray> {
        slots.push_back(slot);
        BitchatFrame::Options options;
        options.recipient = slot.route;
        co_return BitchatFrame::v1(QByteArray(80, char(slot.counter)), slot.senderId, std::uint64_t(slot.timeMs), 7,
                                   17, options)
            .byteArray();
    };
    const std::optional<BitchatTunnelWriter> writer = egress(1);
    ASSERT_TRUE(writer);
    // The wall clock moves after the writer was borrowed. The slots must show the +5 ms, which
    // proves that the time is read for each write and not at borrowing.
    host->wall = wendl::test::now + 5;
    wendl::test::run((*writer)(wendl::TransmissionPriority::message, [] { return true; }, sealer));
    wendl::test::run((*writer)(wendl::TransmissionPriority::message, [] { return true; }, sealer));
    settle();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].counter, 0u);
    // Both calls use the same borrowed writer, and the counter carries on from one to the next
    // instead of starting again at 0.
    EXPECT_EQ(slots[1].counter, 1u);
    EXPECT_EQ(slots[0].senderId, me.snapshot->peerId());
    EXPECT_EQ(slots[0].route, peerOf(1));
    EXPECT_EQ(slots[0].timeMs, wendl::test::now + 5);
    // Both owned links carry both frames.
    for (const char *device : {"a", "b"}) {
        std::vector<std::uint64_t> counters;
        for (const QByteArray &bytes : air->sentTo(QString::fromLatin1(device))) {
            const auto frame = BitchatFrame::tryDecode(bytes);
            // The air holds other traffic of the generation as well, so frames that do not decode
            // or are not of the tunnel type are skipped.
            if (frame && frame->type() == 17) {
                EXPECT_EQ(frame->recipient()->toByteArray(), peerOf(1));
                counters.push_back(std::uint8_t(frame->payloadSection()[0]));
            }
        }
        EXPECT_EQ(counters, (std::vector<std::uint64_t>{0, 1})) << device;
    }
    EXPECT_EQ(generation->jobs().pending(), 0);
}

TEST_F(PrivateTunnelOwnerTest, EgressIsRetiredWhenTheRouteOrGuardFailsAroundTheSealer)
{
    announce(1, 1);
    const std::optional<BitchatTunnelWriter> writer = egress(1);
    ASSERT_TRUE(writer);
    const auto sends = [&] {
        std::size_t count = 0;
        for (const auto &one : air->sent) {
            const auto frame = BitchatFrame::tryDecode(one.bytes);
            count += frame && frame->type() == 17 ? 1 : 0;
        }
        return count;
    };
    const auto expectRetired = [](QCoro::Task<> task) {
        try {
            wendl::test::run(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const wendl::StateError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Private tunnel route retired"));
        }
    };
    int sealed = 0;
    wendl::Completer<void> gate;
    // Parks at the gate after counting its entry, which lets the test change the route while
    // sealing is under way. It captures sealed and gate by reference, so both must outlive the
    // suspended call.
    const BitchatTunnelSealer waiting = [&](BitchatTunnelSlot slot) -> QCoro::Task<QByteArray> {
        ++sealed;
        wendl::Future<void> opened = gate.future();
        co_await opened;
        BitchatFrame::Options options;
        options.recipient = slot.route;
        co_return BitchatFrame::v1(QByteArray(80, 'x'), slot.senderId, std::uint64_t(slot.timeMs), 7, 17, options)
            .byteArray();
    };

    // A guard false before sealing: nothing sealed.
    expectRetired((*writer)(wendl::TransmissionPriority::message, [] { return false; }, waiting));
    EXPECT_EQ(sealed, 0);

    // The route lapses while the sealer runs; the call is one of the generation's jobs meanwhile.
    wendl::Future<void> call =
        wendl::share((*writer)(wendl::TransmissionPriority::message, [] { return true; }, waiting));
    // Runs the shared call up to the closed gate. The counts below confirm that it is inside the
    // sealer before the route is made to lapse.
    settle();
    EXPECT_EQ(sealed, 1);
    EXPECT_EQ(generation->jobs().pending(), 1);
    // The route must lapse before the gate opens. In the other order the writer could finish with
    // a live route and the check after sealing would not be tested.
    advance(300s);
    gate.complete();
    settle();
    ASSERT_TRUE(call.isReady());
    ASSERT_TRUE(call.hasError());
    EXPECT_EQ(wendl::describeException(call.error()), QStringLiteral("StateError: Private tunnel route retired"));
    EXPECT_EQ(generation->jobs().pending(), 0);
    // The sealer did produce a frame, but the writer drops it once the route is found retired, so
    // no tunnel frame goes out on either device.
    EXPECT_EQ(sends(), 0u);
}

TEST(PrivateTunnelPacketSeal, RefusesABadRouteBeforeSealing)
{
    const std::unique_ptr<wendl::MeshIdentity> own = wendl::test::run(wendl::MeshIdentity::create());
    const QByteArray sender = peerOf(1);
    // Each row breaks one rule: the recipient must differ from the sender, must not be the
    // broadcast id and must be 8 bytes long, and the counter must stay below 4,294,967,295, which
    // is 2^32 - 1.
    const struct {
        const char *name;
        std::uint64_t counter;
        QByteArray recipient;
    } table[] = {
        {"sender as recipient", 0, sender},
        {"broadcast recipient", 0, QByteArray(8, '\xff')},
        {"counter past the cipher's last nonce", 4'294'967'295ULL, peerOf(2)},
        {"short recipient", 0, QByteArray(7, '\x01')},
    };
    for (const auto &row : table) {
        try {
            wendl::test::run(wendl::BitchatPrivateTunnelPacket::seal(row.counter, row.recipient, *own, QByteArray("hi"), {}, {},
                                                                     sender, std::uint64_t(wendl::test::now), {}));
            // Reached only if seal did not throw. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << row.name;
        } catch (const wendl::FormatError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid private tunnel route")) << row.name;
        }
    }
}

} // namespace

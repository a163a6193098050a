// Transient frames: the transient send, the admission checks of talk-floor, transient and
// area-voice frames, the one-shot id tables, the per-link budget and the floor rate.

#include "features/social/social_profile_control.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/area_voice_ingress.h"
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

// Drives router B of a line of mesh nodes, where B reaches A over lan:1 and C over lan:2, and
// checks which short-lived frames it admits, hands up or passes on. Most tests forge a frame
// signed by the outside identity X, inject it into B on a chosen link, then count B's writes to
// lan:2 for that frame id. Others send through A or call the router's internals directly. The
// clock is the fixture's, so limits and expiry move only when a test advances it, and every
// injected frame needs its own id unless a duplicate is what is being tested.
class MeshRouterTransientTest : public test::MeshLineTest {
protected:
    QString nextId() { return MeshLineTest::nextId("transient"); }
    int forwarded(const QString &id) { return test::writesOf(hub, "lan:2", id, b.router.get()); }

    // A transient frame from X for C; `fields` replace the defaults.
    QByteArray transient(const QString &id, Json fields = Json::object(), std::int64_t lifetimeMs = 20'000,
                         std::optional<Json> profile = std::nullopt)
    {
        Json body = {{"to", json::fromString(c.identity->id())}, {"pad", ""}};
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            body[it.key()] = it.value();
        }
        // The lifetime and profile go into the body that X builds, so a test can break one of them
        // and leave the rest of the frame well formed.
        return test::meshFrame(*x, test::meshBody(*x, "transientData", id, body, lifetimeMs, profile));
    }

    // A transient frame of exactly `size` bytes.
    QByteArray transientOfSize(qsizetype size, const QString &id)
    {
        // The padding is corrected by the remaining difference until the encoded size matches,
        // because a longer pad may also change the encoding around it. If the unpadded frame were
        // 900 bytes and 23,000 were wanted, round two would try a pad of 22,100. The requested
        // size must not be below that of the unpadded frame, since a negative pad is no valid
        // string length.
        qsizetype pad = 0;
        for (int round = 0; round < 8; ++round) {
            const QByteArray bytes = transient(id, {{"pad", std::string(pad, 'p')}});
            if (bytes.size() == size) {
                return bytes;
            }
            pad += size - bytes.size();
        }
        ADD_FAILURE() << "no frame of " << size << " bytes";
        return {};
    }

    QByteArray floor(const QString &id, std::int64_t hops = 0, Json payload = Json(), std::int64_t lifetimeMs = 20'000,
                     std::optional<Json> profile = std::nullopt)
    {
        // A null payload stands for a valid signal with a new token, so a test that wants a
        // malformed payload has to pass a non-null one.
        if (payload.is_null()) {
            payload = TalkieFloorSignal(SocialProfileControl::newToken(), true).toJson();
        }
        test::MeshOuter outer;
        outer.hops = hops;
        const Json fields = {{"payload", payload}, {"reach", 1}, {"voiceFastReach", 7}};
        return test::meshFrame(*x, test::meshBody(*x, "talkieFloor", id, fields, lifetimeMs, profile), outer);
    }
};

} // namespace

TEST_F(MeshRouterTransientTest, ATransientPacketReachesItsRecipientOnceWithoutQueueOrReceipt)
{
    test::run(a->sendTransient(c.identity->id(), "floor", {}, nullptr, c.profile()));
    test::settle();
    ASSERT_EQ(c.deliveries.size(), 1u);
    EXPECT_EQ(c.deliveries[0].payload, "floor");
    EXPECT_EQ(c.deliveries[0].peer.profile.name, "Wendloper");
    EXPECT_TRUE(c->ownsReceivedRecipient(c.deliveries[0].peer));
    EXPECT_TRUE(b.deliveries.empty());
    EXPECT_TRUE(state(a)._queue.empty());
    EXPECT_TRUE(state(b)._queue.empty());
    EXPECT_TRUE(test::framesOfKind(hub, "lan:2", "receipt").empty());

    // Takes the very frame B wrote to C, so replaying it gives C an id it has already delivered;
    // the delivery count must stay at one.
    const Json frame = test::framesOfKind(hub, "lan:2", "transientData", b.router.get()).at(0);
    const QString id = *json::textField(test::bodyOfFrame(frame), "id");
    receive(c, "lan:2", MeshWire::encode(frame));
    EXPECT_EQ(c.deliveries.size(), 1u);
    // Replays A's original frame to B on the link it first came by. The count stays at 1 because B
    // remembers the id, not because the route is missing.
    receive(b, "lan:1", MeshWire::encode(test::framesOfKind(hub, "lan:1", "transientData").at(0)));
    EXPECT_EQ(forwarded(id), 1) << "a second copy is not forwarded";
}

TEST_F(MeshRouterTransientTest, TransientSendingChecksTheBindingAndItsCurrencyTest)
{
    // Each profile starts as C's valid one and breaks a single part: no keys, B's id, or B's keys
    // under C's id. The recipient argument stays C's id, so the mismatch alone must raise the
    // error.
    PeerProfile noIdentity = c.profile();
    noIdentity.identity.reset();
    PeerProfile otherId = c.profile();
    otherId.id = b.identity->id();
    PeerProfile otherKeys = c.profile();
    otherKeys.identity = b.identity->publicKeys();
    for (const PeerProfile &profile : {noIdentity, otherId, otherKeys}) {
        test::expectError<ArgumentError>(
            [&] { test::run(a->sendTransient(c.identity->id(), "x", {}, nullptr, profile)); },
            "Unbound transient recipient");
    }

    int asked = 0;
    // The callback is true on the first call and false on every later one. A send that asked only
    // once would still write the frame, so this proves the check is repeated before anything
    // reaches lan:1.
    test::run(a->sendTransient(c.identity->id(), "x", [&] { return ++asked == 1; }, nullptr, c.profile()));
    test::settle();
    EXPECT_GE(asked, 2);
    EXPECT_TRUE(test::framesOfKind(hub, "lan:1", "transientData").empty());
    // An abandoned send must not leave its id occupying a place in the bounded admission table.
    EXPECT_TRUE(state(a)._transientAdmissions.empty());
}

TEST_F(MeshRouterTransientTest, FramesOutsideTheTransientFormDrop)
{
    // Two profiles that must both be refused in a transient frame: X's full one, and a three-key
    // one carrying the name "Bo".
    Json fourKeys = test::meshProfileOf(*x).toJson();
    Json named = Json::object();
    named["id"] = json::fromString(x->id());
    named["name"] = "Bo";
    named["identity"] = x->publicKeys();
    struct Case {
        const char *name;
        std::function<QByteArray(const QString &id)> make;
        bool admitted;
    };
    // The two admitted rows are the controls: each refused transient or floor row differs from its
    // control in one respect, such as a lifetime of 20,001 ms instead of 20,000.
    const std::vector<Case> cases{
        {"a plain transient frame", [&](const QString &id) { return transient(id); }, true},
        {"20,001 ms", [&](const QString &id) { return transient(id, {}, 20'001); }, false},
        {"a full profile", [&](const QString &id) { return transient(id, {}, 20'000, fourKeys); }, false},
        {"another name", [&](const QString &id) { return transient(id, {}, 20'000, named); }, false},
        {"wanting custody", [&](const QString &id) { return transient(id, {{"wantCustody", true}}); }, false},
        {"bulk", [&](const QString &id) { return transient(id, {{"bulk", true}}); }, false},
        {"large", [&](const QString &id) { return transient(id, {{"large", true}}); }, false},
        {"a floor signal", [&](const QString &id) { return floor(id); }, true},
        {"a floor signal of 20,001 ms", [&](const QString &id) { return floor(id, 0, Json(), 20'001); }, false},
        {"a floor signal with a full profile",
         [&](const QString &id) { return floor(id, 0, Json(), 20'000, fourKeys); }, false},
        {"area voice on a link without fast voice",
         [&](const QString &id) {
             return test::meshFrame(*x, test::meshBody(*x, "areaVoiceData", id,
                                                       {{"to", json::fromString(c.identity->id())}, {"large", true}},
                                                       20'000));
         },
         false},
    };
    // Only the outgoing link is marked for fast voice. The valid floor signal needs that to travel
    // on to C, while the area voice row still arrives over lan:1, which has no mark, and is
    // dropped there.
    state(b)._fastVoiceLinks.insert_or_assign("lan:2", time.now());
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const QString id = nextId();
        receive(b, "lan:1", entry.make(id));
        EXPECT_EQ(forwarded(id), entry.admitted ? 1 : 0);
    }
    // Of the three floor rows only the valid one may reach B's own handler; refusal has to stop
    // local delivery as well as forwarding.
    EXPECT_EQ(b.floorSignals.size(), 1u);
}

TEST_F(MeshRouterTransientTest, EachLinkAdmitsAtMost120FramesAnd94208BytesAMinute)
{
    for (int i = 0; i < 120; ++i) {
        receive(b, "lan:1", transient(nextId()));
    }
    const QString refused = nextId();
    receive(b, "lan:1", transient(refused));
    EXPECT_EQ(forwarded(refused), 0);
    // The budget is kept per link, so a frame entering by lan:2 still passes to lan:1 while lan:1
    // itself is used up.
    receive(b, "lan:2", transient(QStringLiteral("other-link")));
    EXPECT_EQ(test::writesOf(hub, "lan:1", "other-link", b.router.get()), 1);

    // After a minute lan:1 has its allowance back, and the few frames that follow stay far below
    // 120, so only bytes can refuse them.
    time.advance(std::chrono::seconds(60));
    for (int i = 0; i < 4; ++i) {
        receive(b, "lan:1", transientOfSize(23'000, nextId()));
    }
    // Four frames use 92,000 bytes and leave 2,208. A frame of 2,209 is refused, and one of 2,208
    // then fits exactly, which also shows that a refused frame is not charged to the budget.
    const qsizetype left = 94'208 - 4 * 23'000;
    const QString over = nextId();
    receive(b, "lan:1", transientOfSize(left + 1, over));
    EXPECT_EQ(forwarded(over), 0);
    const QString exact = nextId();
    receive(b, "lan:1", transientOfSize(left, exact));
    EXPECT_EQ(forwarded(exact), 1);
}

TEST_F(MeshRouterTransientTest, A513thLiveTransientIdWaitsForOneToExpire)
{
    // The table is filled directly because 512 frames over one link would meet the 120-frame limit
    // first. Entry 0 expires after 5 seconds and the others after 60.
    for (int i = 0; i < 512; ++i) {
        state(b)._transientAdmissions.insert_or_assign(QStringLiteral("live-%1").arg(i),
                                                       time.now().plusMicros(i == 0 ? 5'000'000 : 60'000'000));
    }
    const QString id = nextId();
    receive(b, "lan:1", transient(id));
    EXPECT_EQ(forwarded(id), 0);
    // At exactly 5 seconds entry 0 counts as expired, which frees one place for the next id.
    time.advance(std::chrono::seconds(5));
    const QString later = nextId();
    receive(b, "lan:1", transient(later));
    EXPECT_EQ(forwarded(later), 1);
}

TEST_F(MeshRouterTransientTest, FloorSignalsAreRateLimitedPerSenderAndChecked)
{
    // Nine signals are far below the link's frame limit, so the ninth is held back by the floor
    // rate.
    for (int i = 0; i < 9; ++i) {
        receive(b, "lan:1", floor(nextId()));
    }
    EXPECT_EQ(b.floorSignals.size(), 8u);
    EXPECT_EQ(b.floorSignals[0].author.id, x->id());

    // Moves past the rate limit so that the malformed signal gets as far as the payload check. Its
    // token stays valid and only the state is wrong.
    time.advance(std::chrono::seconds(60));
    Json malformed = TalkieFloorSignal(SocialProfileControl::newToken(), true).toJson();
    malformed["state"] = "on";
    test::expectError<FormatError>([&] { test::run(Access::receive(*b, "lan:1", floor(nextId(), 0, malformed))); },
                                   "Invalid speaking intent");
}

TEST_F(MeshRouterTransientTest, FloorSignalsGoOneHopAnywhereAndFurtherOnlyOverHighLinks)
{
    test::MeshMemoryNode d{time};
    test::run(hub.connect(*b, *d, QStringLiteral("ble:low"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    test::settle();
    // Hop 0 is accepted on the low-bandwidth link and hop 1 is not, while hop 1 is accepted on
    // lan:1, which makes two signals.
    receive(b, "ble:low", floor(nextId(), 0));
    receive(b, "ble:low", floor(nextId(), 1));
    receive(b, "lan:1", floor(nextId(), 1));
    EXPECT_EQ(b.floorSignals.size(), 2u);

    auto envelope = [&](std::int64_t hops) {
        test::MeshOuter outer;
        outer.hops = hops;
        const Json fields = {{"payload", TalkieFloorSignal(SocialProfileControl::newToken(), true).toJson()},
                             {"reach", 1},
                             {"voiceFastReach", 7}};
        return test::meshEnvelope(*x, test::meshBody(*x, "talkieFloor", nextId(), fields, 20'000), outer);
    };
    // Gives lan:2 a current fast-voice mark and leaves lan:1 without one, so the two can be
    // compared as outgoing links.
    state(b)._fastVoiceLinks.insert_or_assign("lan:2", time.now());
    struct Case {
        std::int64_t hops;
        const char *link;
        // True asks about a frame arriving by the link, false about one leaving by it.
        bool incoming;
        bool allowed;
    };
    // At hop 1 lan:1 may bring a signal in but not carry it out, as leaving needs the fast-voice
    // mark that lan:2 has. At hop 7, equal to the frame's voiceFastReach, even lan:2 is refused.
    const std::vector<Case> cases{
        {0, "ble:low", false, true}, {1, "ble:low", false, false}, {1, "ble:low", true, false},
        {1, "lan:1", true, true},    {1, "lan:1", false, false},   {1, "lan:2", false, true},
        {7, "lan:2", true, false},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(testing::Message() << entry.hops << " " << entry.link << " " << entry.incoming);
        EXPECT_EQ(Access::floorLinkAllowed(*b, envelope(entry.hops), entry.link, entry.incoming), entry.allowed);
    }
}

TEST_F(MeshRouterTransientTest, AreaVoiceDataArrivesWithItsIngressOverAFreshFastLink)
{
    b.areaVoice = true;
    MeshDataFrameOptions options;
    options.publicFast = true;
    options.publicVoice = true;
    options.large = true;
    // A encrypts the frame for B without sending it, so the test can set the outer hop count and
    // remaining time itself and choose when B receives it.
    auto [id, frame] = test::run(Access::encryptedDataFrame(*a, b.identity->id(), b.profile(), "voice", options,
                                                            std::chrono::seconds(20)));
    frame["hops"] = 0;
    frame["remainingMs"] = 20'000;
    receive(b, "lan:1", MeshWire::encode(frame));
    EXPECT_TRUE(b.deliveries.empty()) << "lan:1 announced no fast voice";

    state(b)._fastVoiceLinks.insert_or_assign("lan:1", time.now());
    // A second frame is built instead of replaying the first, so the earlier refusal cannot affect
    // this result; the new mark on lan:1 is what changes.
    auto [fresh, again] = test::run(Access::encryptedDataFrame(*a, b.identity->id(), b.profile(), "voice", options,
                                                               std::chrono::seconds(20)));
    again["hops"] = 0;
    again["remainingMs"] = 20'000;
    receive(b, "lan:1", MeshWire::encode(again));
    ASSERT_EQ(b.deliveries.size(), 1u);
    ASSERT_TRUE(b.deliveries[0].peer.areaVoiceIngress);
    EXPECT_EQ(b.deliveries[0].peer.areaVoiceIngress->linkId, "lan:1");
    // The ingress must carry the link's current generation as well as its id, which ties the voice
    // data to this particular connection of lan:1.
    EXPECT_EQ(b.deliveries[0].peer.areaVoiceIngress->generation, state(b)._linkGenerations.at("lan:1"));
}

// Area voice and talk-floor routes: the links handed out for voice controls, sending and fast
// forwarding on them, the public floor signal and publishing a recorded clip once, over routers
// that learn each other from their own presences on the hub.

#include "mesh/area/area_voice_control.h"
#include "features/social/social_profile_control.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/area_voice_ingress.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"
#include "support/mesh_line_fixture.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

constexpr Micros seconds(std::int64_t value)
{
    return std::chrono::seconds(value);
}

// Both tokens are drawn afresh on each call, so a delivered payload can be matched to the one
// control that was sent.
AreaVoiceControl query(std::function<bool()> current = {})
{
    AreaVoiceControl::Options options;
    options.current = std::move(current);
    return AreaVoiceControl(AreaVoiceAction::query, SocialProfileControl::newToken(),
                            SocialProfileControl::newToken(), std::move(options));
}

QString idOfFrame(const Json &frame)
{
    return json::textField(test::bodyOfFrame(frame), "id").value_or(QString());
}

// Equal as maps, whatever the key order.
bool sameMap(const Json &a, const Json &b)
{
    // The default nlohmann::json sorts object keys, so dumping both sides and parsing them into it
    // removes the insertion order at every depth; the order inside arrays still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The comparable part of an AreaVoiceLink. The defaulted equality covers all three fields, so a
// test can compare a whole list, its order included.
struct Listed {
    QString peer;
    QString link;
    bool fast;
    bool operator==(const Listed &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Listed;
// otherwise a failed comparison prints raw bytes.
void PrintTo(const Listed &entry, std::ostream *os)
{
    *os << entry.peer.left(6).toStdString() << "@" << entry.link.toStdString() << (entry.fast ? " fast" : "");
}

// The line a - b - c over high links "lan:1" and "lan:2", every node with area voice on and
// known to the others from its presence.
class MeshRouterVoiceTest : public test::MeshLineTest {
protected:
    QString aId, bId, cId;

    void SetUp() override
    {
        a.areaVoice = b.areaVoice = c.areaVoice = true;
        MeshLineTest::SetUp();
        aId = a.identity->id();
        bId = b.identity->id();
        cId = c.identity->id();
        announceAll();
    }
    // Fresh presences of every node, one second after the last ones.
    void announceAll()
    {
        time.advance(seconds(1));
        for (Node *n : {&a, &b, &c}) {
            test::run((*n)->announce());
        }
        test::settle();
    }
    std::vector<Listed> listed(Node &n)
    {
        std::vector<Listed> out;
        for (const AreaVoiceLink &link : n->areaVoiceLinks()) {
            out.push_back({link.peerId, link.linkId, link.fast});
        }
        return out;
    }
    std::optional<AreaVoiceLink> linkTo(Node &n, const QString &peer)
    {
        // Takes the first entry for the peer. A peer can be listed more than once, as b is over
        // "ble:1" and "lan:1", so the router's order then decides which link comes back; a peer
        // that is not listed gives nullopt.
        for (AreaVoiceLink &link : n->areaVoiceLinks()) {
            if (link.peerId == peer) {
                return std::move(link);
            }
        }
        return std::nullopt;
    }
    std::vector<Json> voiceFrames(const QString &link, Node &from)
    {
        return test::framesOfKind(hub, link, "areaVoiceData", from.router.get());
    }
};

} // namespace

TEST_F(MeshRouterVoiceTest, LinksAreListedOnceAndFollowTheAnnouncements)
{
    test::run(hub.connect(*a, *b, "ble:1", MeshLinkMedium::bluetooth, LinkBandwidth::low));
    announceAll();
    ASSERT_EQ(a->areaVoiceLinkIds(bId), (QSet<QString>{"ble:1", "lan:1"}));
    // b's presence on the Bluetooth link stops saying "supportsAreaVoice".
    state(a)._areaVoicePeersByLink["ble:1"].erase(bId);
    EXPECT_EQ(a->areaVoiceLinkIds(bId), QSet<QString>{"lan:1"});
    // b is direct and fast on lan:1: listed once as the ordinary link; c only over the fast path.
    EXPECT_EQ(listed(a), (std::vector<Listed>{{bId, "lan:1", true}, {cId, "lan:1", true}}));
    EXPECT_EQ(Access::voiceFastRoutes(*a, cId), std::vector<QString>{"lan:1"});

    // This one handle is kept through the changes below. Its current() looks at the router each
    // time it is asked: false while area voice is off or c is not fast, true again after new
    // presences, with no new handle needed.
    const std::optional<AreaVoiceLink> toC = linkTo(a, cId);
    ASSERT_TRUE(toC && toC->current());
    a.areaVoice = false;
    EXPECT_TRUE(listed(a).empty());
    EXPECT_FALSE(toC->current());
    a.areaVoice = true;

    // A peer that stops announcing fast voice loses its fast routes at once.
    state(a)._peerAreaVoice[cId].fast = false;
    EXPECT_TRUE(Access::voiceFastRoutes(*a, cId).empty());
    EXPECT_FALSE(toC->current());
    announceAll();
    EXPECT_TRUE(toC->current());
    // The new presences bring back both entries removed by hand above. c still has no "ble:1"
    // entry: it is not direct there, and a low link gives no fast route.
    EXPECT_EQ(listed(a), (std::vector<Listed>{{bId, "ble:1", false}, {bId, "lan:1", true}, {cId, "lan:1", true}}));

    // Routes and direct links end 90 s after the presences that made them.
    time.advance(seconds(89));
    EXPECT_EQ(listed(a).size(), 3U);
    // The limit itself counts as expired: at 89 + 1 = 90 s after the presences, all three entries
    // are gone together.
    time.advance(seconds(1));
    EXPECT_TRUE(listed(a).empty());
    EXPECT_TRUE(Access::voiceFastRoutes(*a, cId).empty());
}

TEST_F(MeshRouterVoiceTest, ControlsTravelOverOrdinaryAndFastLinksAndAreAnsweredOnTheirWay)
{
    std::optional<AreaVoiceLink> toB = linkTo(a, bId);
    ASSERT_TRUE(toB);
    const AreaVoiceControl direct = query();
    test::run(toB->send(direct));
    test::settle();
    ASSERT_EQ(b.deliveries.size(), 1U);
    EXPECT_EQ(b.deliveries[0].payload, direct.encode());
    ASSERT_TRUE(b.deliveries[0].peer.directLinkId);
    const std::optional<AreaVoiceLink> answerA = b->areaVoiceIngress(b.deliveries[0].peer);
    ASSERT_TRUE(answerA);
    EXPECT_EQ(answerA->peerId, aId);
    EXPECT_EQ(answerA->linkId, "lan:1");

    // The fast control to c is sealed for c and forwarded by b along its one fast route.
    std::optional<AreaVoiceLink> toC = linkTo(a, cId);
    ASSERT_TRUE(toC && toC->fast);
    const AreaVoiceControl far = query();
    test::run(toC->send(far));
    test::settle();
    // The direct control to b also left a on "lan:1", yet one frame is found, so only the fast
    // control travels as "areaVoiceData".
    ASSERT_EQ(voiceFrames("lan:1", a).size(), 1U);
    const Json body = test::bodyOfFrame(voiceFrames("lan:1", a).front());
    EXPECT_TRUE(json::isTrue(body, "large"));
    EXPECT_EQ(json::textField(body, "to"), cId);
    ASSERT_EQ(voiceFrames("lan:2", b).size(), 1U);
    EXPECT_EQ(voiceFrames("lan:2", b).front()["hops"], 1);
    ASSERT_EQ(c.deliveries.size(), 1U);
    EXPECT_EQ(c.deliveries[0].payload, far.encode());
    const std::optional<AreaVoiceLink> answerFar = c->areaVoiceIngress(c.deliveries[0].peer);
    ASSERT_TRUE(answerFar);
    EXPECT_TRUE(answerFar->fast);
    EXPECT_EQ(answerFar->peerId, aId);
    // c answers the author a, not the forwarder b, though the link it must write on is the one it
    // shares with b.
    EXPECT_EQ(answerFar->linkId, "lan:2");

    // A control that is no longer wanted is refused before anything is sealed.
    const std::size_t before = hub.writtenOn("lan:1", a.router.get()).size();
    test::expectError<StateError>([&] { test::run(toB->send(query([] { return false; }))); },
                                  "Public voice direct link unavailable");
    test::expectError<StateError>([&] { test::run(toC->send(query([] { return false; }))); },
                                  "Public fast route unavailable");
    EXPECT_EQ(hub.writtenOn("lan:1", a.router.get()).size(), before);

    // Links handed out before lan:1 was replaced refuse.
    hub.disconnect("lan:1");
    // The replacement has the same id, and new presences make the routes valid again, so the
    // refusals below come from the handles themselves: a handle belongs to the connection it was
    // made for, not to the link's name.
    test::run(hub.connect(*a, *b, "lan:1"));
    announceAll();
    EXPECT_FALSE(toB->current());
    test::expectError<StateError>([&] { test::run(toB->send(query())); }, "Public voice link retired");
    test::expectError<StateError>([&] { test::run(toC->send(query())); }, "Public fast route unavailable");
    EXPECT_TRUE(linkTo(a, bId)->current());
}

TEST_F(MeshRouterVoiceTest, AFastForwardTakesTheShortestRouteButNeverTheIncomingLink)
{
    test::run(hub.connect(*b, *c, "lan:3"));
    announceAll();
    ASSERT_EQ(Access::voiceFastRoutes(*b, cId), (std::vector<QString>{"lan:2", "lan:3"}));
    // The hop counts are set by hand so that "lan:2", first in the route list, is the longer way:
    // 3 hops against 1. Taking the first route would therefore fail the test.
    state(b)._routeHops[cId]["lan:2"] = 3;
    state(b)._routeHops[cId]["lan:3"] = 1;
    std::optional<AreaVoiceLink> toC = linkTo(a, cId);
    ASSERT_TRUE(toC);
    test::run(toC->send(query()));
    test::settle();
    EXPECT_EQ(voiceFrames("lan:3", b).size(), 1U);
    EXPECT_TRUE(voiceFrames("lan:2", b).empty());
    EXPECT_EQ(c.deliveries.size(), 1U);

    // The same kind of frame coming in on lan:3 goes out on lan:2, the only other route.
    hub.knobs("lan:1", *a).drop = true;
    // The hub records the dropped frame without delivering it, so b has not seen this id when the
    // frame is handed to it on "lan:3".
    test::run(toC->send(query()));
    test::settle();
    const Json held = voiceFrames("lan:1", a).back();
    receive(b, "lan:3", MeshWire::encode(held));
    // The count is still the one frame from the first send. "lan:3" is shorter, 1 hop against 3,
    // but the frame came in there, so the longer "lan:2" is taken.
    EXPECT_EQ(voiceFrames("lan:3", b).size(), 1U);
    ASSERT_EQ(voiceFrames("lan:2", b).size(), 1U);
    EXPECT_EQ(idOfFrame(voiceFrames("lan:2", b).front()), idOfFrame(held));
}

TEST_F(MeshRouterVoiceTest, AFastWriteThatTimesOutDropsItsLink)
{
    std::optional<AreaVoiceLink> toC = linkTo(a, cId);
    ASSERT_TRUE(toC);
    hub.knobs("lan:1", *a).blocking = MeshLinkHub::Blocking::forever;
    Future<void> sent = share(toC->send(query()));
    test::settle();
    ASSERT_FALSE(sent.isReady());
    time.advance(MeshRouter::defaultSendTimeout);
    test::settle();
    ASSERT_TRUE(sent.isReady());
    test::expectError<TimeoutError>([&] { sent.result(); }, "Public fast dispatch timed out");
    // A stuck write costs the whole link, not just this send: the router removes it and reports it
    // once as unresponsive.
    EXPECT_FALSE(a->hasLink("lan:1"));
    EXPECT_EQ(a.unresponsive, std::vector<QString>{"lan:1"});
}

TEST_F(MeshRouterVoiceTest, FloorSignalsLeaveOnAnyLinkAndGoFurtherOnlyOverFastHighLinks)
{
    Node d{time};
    Node e{time};
    test::run(hub.connect(*d, *a, "ble:0", MeshLinkMedium::bluetooth, LinkBandwidth::low));
    test::run(hub.connect(*c, *e, "ble:3", MeshLinkMedium::bluetooth, LinkBandwidth::low));
    announceAll();
    const TalkieFloorSignal signal(SocialProfileControl::newToken(), true);
    PeerProfile speaker;
    speaker.name = QStringLiteral("Ann");
    test::run(d->sendTalkieFloor(signal, [] { return true; }, speaker, *d.identity));
    test::settle();

    const std::vector<Json> sent = test::framesOfKind(hub, "ble:0", "talkieFloor", d.router.get());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["hops"], 0);
    const Json body = test::bodyOfFrame(sent[0]);
    const Json profile = {{"id", d.identity->id().toStdString()},
                          {"name", "Ann"},
                          {"identity", d.identity->publicKeys()}};
    // Comparing the whole body catches a field that was added as well as one that is missing. The
    // id is copied from the frame, because the sending call takes none.
    const Json expected = {{"version", 4},           {"kind", "talkieFloor"},
                           {"id", body.at("id")},    {"profile", profile},
                           {"payload", signal.toJson()}, {"reach", 1},
                           {"voiceFastReach", 7},    {"lifetimeMs", 20'000}};
    EXPECT_TRUE(sameMap(body, expected)) << body.dump();

    for (Node *n : {&a, &b, &c}) {
        ASSERT_EQ(n->floorSignals.size(), 1U);
        EXPECT_EQ(n->floorSignals[0].signal, signal);
        EXPECT_EQ(n->floorSignals[0].author.name, "Ann");
    }
    // c got the signal but does not write it on over the low link to e. d's own first write did
    // use a low link, so the limit applies to forwarding, not to the author.
    EXPECT_TRUE(test::framesOfKind(hub, "ble:3", "talkieFloor", c.router.get()).empty());
    EXPECT_TRUE(e.floorSignals.empty());
}

TEST_F(MeshRouterVoiceTest, AFloorSignalThatEndsWhileQueuedIsWrittenNowhereElse)
{
    // lan:1 holds all the control writes it takes, so the signal waits there.
    hub.knobs("lan:1", *b).blocking = MeshLinkHub::Blocking::untilReleased;
    // Control writes may fill a link up to maxLinkWrites less the number behind their priority;
    // the loop takes exactly those places, and each filler must be accepted.
    for (int i = 0; i < MeshRouter::maxLinkWrites - int(TransmissionPriority::control); ++i) {
        ASSERT_TRUE(Access::writeLink(*b, "lan:1", QStringLiteral("filler-%1").arg(i), "x",
                                      TransmissionPriority::control));
    }
    bool valid = true;
    PeerProfile speaker;
    speaker.name = QStringLiteral("Bo");
    // The predicate reads "valid" by reference, so clearing the flag later reaches a signal that
    // is already queued.
    test::run(b->sendTalkieFloor(TalkieFloorSignal(SocialProfileControl::newToken(), true),
                                 [&valid] { return valid; }, speaker, *b.identity));
    test::settle();
    const std::vector<Json> out = test::framesOfKind(hub, "lan:2", "talkieFloor", b.router.get());
    ASSERT_EQ(out.size(), 1U);
    // The flag must fall before the link is released; the other way round, the signal could still
    // be written while valid.
    valid = false;
    hub.knobs("lan:1", *b).blocking = MeshLinkHub::Blocking::none;
    hub.release("lan:1");
    test::settle();
    // The id comes from the copy written on "lan:2". Validity is asked again when the turn on
    // "lan:1" comes, so nothing is written there.
    EXPECT_EQ(test::writesOf(hub, "lan:1", idOfFrame(out[0]), b.router.get()), 0);
    EXPECT_TRUE(a.floorSignals.empty());
}

TEST_F(MeshRouterVoiceTest, AVoicePostIsPublishedOnceUnderItsId)
{
    const AreaVoiceDescriptor clip = AreaVoiceDescriptor::fromClip(*test::aacVectorClip(QStringLiteral("mono_16000.m4a")));
    std::vector<std::pair<QString, QString>> stored;
    MeshPersistVoice store = [&stored](QString id, QString text) -> QCoro::Task<> {
        stored.emplace_back(std::move(id), std::move(text));
        co_return;
    };
    bool admitted = true;
    auto admission = [&admitted] { return admitted; };
    auto publish = [&](const QString &id, const QString &text, const AreaVoiceDescriptor &descriptor) {
        AreaPost post = test::run(a->publishVoiceOnce(id, text, admission, store, descriptor));
        test::settle();
        return post;
    };

    const QString id = SocialProfileControl::newToken();
    const AreaPost first = publish(id, QStringLiteral(" listen "), clip);
    EXPECT_EQ(first.id(), id);
    EXPECT_EQ(first.voice(), clip);
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].first, id);
    EXPECT_EQ(test::writesOf(hub, "lan:1", id, a.router.get()), 1);
    EXPECT_TRUE(b->publicHistory().size() == 1);

    // Space around the text does not make it different: " listen " and "listen" count as one
    // content, so the first post comes back and the store is not called again.
    const AreaPost again = publish(id, QStringLiteral("listen"), clip);
    EXPECT_EQ(again.id(), id);
    EXPECT_EQ(again.text(), first.text());
    EXPECT_EQ(stored.size(), 1U) << "no second post";

    // An id is bound to its text and its clip alike; changing either is refused rather than
    // overwriting the post.
    test::expectError<StateError>([&] { publish(id, QStringLiteral("other"), clip); },
                                  "Public voice identifier has different content");
    test::expectError<StateError>(
        [&] { publish(id, QStringLiteral("listen"), AreaVoiceDescriptor::fromClip(*test::aacVectorClip(QStringLiteral("mono_44100.m4a")))); },
        "Public voice identifier has different content");
    const QString gone = SocialProfileControl::newToken();
    // Marking an id as seen with no post behind it stands for a post that has since left the
    // history. It is refused rather than published a second time.
    state(a)._seen.insert_or_assign(gone, time.now());
    test::expectError<StateError>([&] { publish(gone, QStringLiteral("listen"), clip); },
                                  "Public voice no longer retained");
    admitted = false;
    test::expectError<StateError>([&] { publish(SocialProfileControl::newToken(), QStringLiteral("x"), clip); },
                                  "Public voice admission retired");
    // Admission is still withdrawn here, yet the format error is what comes out, so the id is
    // checked first.
    test::expectError<FormatError>([&] { publish(QStringLiteral("not a token"), QStringLiteral("x"), clip); },
                                   "Invalid inventory ID");
    EXPECT_EQ(stored.size(), 1U);
}

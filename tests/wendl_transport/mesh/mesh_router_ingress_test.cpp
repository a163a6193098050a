// Public ingress and the public tunnel: received posts, updates and flags over links and through
// the tunnel, their rate claims, the offers made to the tunnel egress, SOS copies and the ration
// of outside traffic.

#include "mesh/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/mesh_frames.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"
#include "support/mesh_tunnel_packet.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;
using Node = test::MeshMemoryNode;

namespace {

// Gives the length as Micros, so that count() can be passed straight to plusMicros:
// seconds(3600).count() is 3,600,000,000.
constexpr Micros seconds(std::int64_t value)
{
    return std::chrono::seconds(value);
}


// The defaults describe an ordinary post that has not travelled yet; a test names only the fields
// it changes.
struct PostSpec {
    bool alert = false;
    bool sos = false;
    AreaReach reach = AreaReach::surroundings;
    std::int64_t hops = 0;
};

// Builds a post frame as it would arrive from a neighbour. An SOS is marked as an alert too, so
// {.sos = true} sets both flags. The hop count goes into the outer envelope and not into the
// author's body.
Json postEnvelope(const MeshIdentity &author, const QString &id, PostSpec spec = {})
{
    AreaPostContent content;
    content.id = id;
    content.authorId = author.id();
    content.authorName = QStringLiteral("Cy");
    content.identity = author.publicKeys();
    content.text = QStringLiteral("hello");
    content.alert = spec.alert || spec.sos;
    content.sos = spec.sos;
    content.reach = spec.reach;
    test::MeshOuter outer;
    outer.hops = spec.hops;
    return test::meshEnvelope(author, AreaPost::originalBody(content), outer);
}

// The update body is derived from the original post, so a test must first read that post back from
// a node that holds it. The update's own id is created inside updateBody; tests get it with idOf.
Json updateEnvelope(const MeshIdentity &author, const AreaPost &original, AuthorUpdateStatus status, Timestamp now,
                    std::int64_t hops = 0)
{
    test::MeshOuter outer;
    outer.hops = hops;
    return test::meshEnvelope(author, AreaPost::updateBody(original, QStringLiteral("news"), status, now), outer);
}

// The id is read from the body inside the frame. A body without one gives an empty string instead
// of an error.
QString idOf(const Json &frame)
{
    return json::textField(test::bodyOfFrame(frame), "id").value_or(QString());
}

// Runs a task whose steps yield to the manual clock (the flag proof of work) to its end.
template<typename T>
T drive(ManualTimeSource &time, QCoro::Task<T> task)
{
    // The task is started once and then pumped: settle() runs what is ready, and advancing by zero
    // releases steps that are due now. Manual time therefore stands still while a proof of work is
    // mined, and rate windows measured in the same test are not shifted by it.
    Future<T> future = share(std::move(task));
    while (!future.isReady()) {
        test::settle();
        time.advance(Micros(0));
    }
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

// All nodes of a test share one manual clock and one hub. Members are destroyed in reverse order,
// so the nodes go before the hub and the clock they use; keep `time` first and `nodes` last.
class MeshRouterIngressTest : public ::testing::Test {
protected:
    ManualTimeSource time;
    MeshLinkHub hub{time};
    std::unique_ptr<MeshIdentity> x = test::run(MeshIdentity::create());
    std::vector<std::unique_ptr<Node>> nodes;

    // The vector holds pointers, so a returned reference stays valid when later calls make the
    // vector grow.
    Node &node()
    {
        nodes.push_back(std::make_unique<Node>(time));
        return *nodes.back();
    }
    RouterState &state(Node &n) { return Access::state(*n); }
    // Settling after the connection lets the work it starts finish, so a test begins with a quiet
    // link.
    void connect(Node &from, Node &to, const QString &link)
    {
        test::run(hub.connect(*from, *to, link));
        test::settle();
    }
    // Hands encoded bytes to one node as if they had come over `link`. No neighbour writes them,
    // so counts of hub writes show only what the nodes did in answer.
    void receive(Node &n, const QString &link, const Json &envelope)
    {
        test::run(Access::receive(*n, link, MeshWire::encode(envelope)));
        test::settle();
    }
    std::shared_ptr<test::FixedTunnelPacket> packet(QByteArray bytes)
    {
        return std::make_shared<test::FixedTunnelPacket>(std::move(bytes), time.now().plusMicros(seconds(3600).count()));
    }
    // Waits for the arrival to finish. A test that needs an arrival stopped halfway must call
    // receivePublicTunnel itself and keep the future.
    void tunnelIn(Node &n, const QString &source, std::shared_ptr<const MeshPublicTunnelPacket> arriving)
    {
        test::run(n->receivePublicTunnel(source, std::move(arriving)));
        test::settle();
    }
    // Keeps `envelope` as a received post without going through the ingress.
    bool keep(Node &n, const Json &envelope)
    {
        const QString id = idOf(envelope);
        // The ingress would record this deadline, and it is bypassed here, so the deadline is set
        // by hand before the post is retained.
        state(n)._deadlines.insert_or_assign(id, time.now().plusMicros(seconds(3600).count()));
        MeshPublicRetainOptions options;
        options.received = true;
        return test::run(Access::retainPublic(*n, id, envelope, std::move(options)));
    }
    // The nonce is mined for this pair of post and flagger, so it cannot be reused for another
    // post or another flagger. Each call makes a new flag id, even for the same pair.
    Json flagEnvelope(const MeshIdentity &flagger, const QString &postId, std::int64_t reach = 3)
    {
        const std::int64_t nonce = drive(time, AreaFlag::mine(postId, flagger.id(), time));
        const Json fields = {{"ack", postId.toStdString()}, {"nonce", nonce}, {"reach", reach}};
        return test::meshEnvelope(
            flagger, test::meshBody(flagger, QStringLiteral("areaFlag"), SocialProfileControl::newToken(), fields));
    }
    // Looks in the update journal, which is separate from the store that holds the posts.
    static bool holdsUpdate(Node &n, const QString &id) { return Access::areaUpdates(*n).frames().contains(id); }
};

// A node B with a neighbour A on "lan:1" and a neighbour C on "lan:2".
class MeshIngressLimitsTest : public MeshRouterIngressTest {
protected:
    // The base class is constructed first, so node() can already fill `nodes` when these
    // references are initialised.
    Node &a = node();
    Node &b = node();
    Node &c = node();

    void SetUp() override
    {
        connect(a, b, QStringLiteral("lan:1"));
        connect(b, c, QStringLiteral("lan:2"));
    }
    void fromA(const Json &envelope) { receive(b, QStringLiteral("lan:1"), envelope); }
    // Counts only what B itself wrote towards C, so one means relayed once and zero means held
    // back.
    int relayed(const QString &id) { return test::writesOf(hub, QStringLiteral("lan:2"), id, b.router.get()); }
    bool seen(const QString &id) { return state(b)._seen.contains(id); }
};

} // namespace

TEST_F(MeshRouterIngressTest, APostCrossesTheLineAndTheTunnelWithinItsReach)
{
    Node &a = node();
    Node &b = node();
    Node &c = node();
    Node &d = node();
    Node &e = node();
    Node &t = node();
    Node &u = node();
    // A to E form one line, while T and U are a pair of their own. No link joins the two groups;
    // the test carries B's offers over to T by hand, which plays the part of the tunnel.
    connect(a, b, "lan:1");
    connect(b, c, "lan:2");
    connect(c, d, "lan:3");
    connect(d, e, "lan:4");
    connect(t, u, "lan:5");
    b.tunnel = true;
    t.tunnel = true;

    const AreaPost post = test::run(a->publish(QStringLiteral("hello"), false));
    test::settle();
    // Each node stores the frame with one hop more than the node before it: 1 at B, 2 at C, 3 at
    // D.
    for (auto [n, hops] : {std::pair<Node *, int>{&b, 1}, {&c, 2}, {&d, 3}}) {
        ASSERT_TRUE(state(*n)._publicFrames.contains(post.id()));
        EXPECT_EQ(state(*n)._publicFrames.at(post.id())["hops"], hops);
        EXPECT_EQ(n->areaPosts.size(), 1U);
    }
    // D holds the post at 3 hops, which is the limit, so it writes nothing on lan:4 and E never
    // learns of the post.
    EXPECT_FALSE(state(e)._seen.contains(post.id()));
    EXPECT_EQ(test::writesOf(hub, "lan:4", post.id()), 0);

    ASSERT_EQ(b.offers.size(), 1U);
    const MeshPublicTunnelOffer offer = b.offers.front();
    EXPECT_EQ(offer.id, post.id());
    // The limit is 3 and B holds the frame at 1 hop, so 2 remain for the far side.
    EXPECT_EQ(offer.remainingHops, 2);
    EXPECT_TRUE(offer.relayed);
    EXPECT_FALSE(offer.sos);
    const std::optional<QByteArray> carried = offer.currentBytes();
    ASSERT_TRUE(carried);
    EXPECT_EQ(MeshWire::decode(*carried)["hopLimit"], 3);

    tunnelIn(t, QStringLiteral("b"), packet(*carried));
    ASSERT_TRUE(state(t)._publicFrames.contains(post.id()));
    EXPECT_TRUE(json::isTrue(state(t)._publicFrames.at(post.id()), "_localBitchatOrigin"));
    EXPECT_EQ(t.areaPosts.size(), 1U);
    // Coming out of the tunnel does not end the journey: T still relays the post over its own
    // link, and U retains it.
    EXPECT_EQ(test::writesOf(hub, "lan:5", post.id(), t.router.get()), 1);
    EXPECT_TRUE(state(u)._publicFrames.contains(post.id()));
    EXPECT_TRUE(t.offers.empty()) << "a frame out of the tunnel is never offered back";

    // A flag raised at C and a resolving update from A reach every holder of the post.
    drive(time, c->flagPublic(post.id()));
    test::settle();
    time.advance(seconds(1));
    const AreaPost update =
        test::run(a->publishUpdate(post.id(), QStringLiteral("done"), std::nullopt, AuthorUpdateStatus::resolved));
    test::settle();
    // The three offers are the post, the flag and the update. The post at index 0 was carried over
    // above, so the loop starts at 1.
    ASSERT_EQ(b.offers.size(), 3U);
    for (std::size_t i = 1; i < 3; ++i) {
        tunnelIn(t, QStringLiteral("b"), packet(b.offers[i].currentBytes().value()));
    }
    // These are the six nodes that hold the post. The resolving update ends it at each of them, on
    // both sides of the tunnel, while E, which has no post, keeps neither the flag nor the update.
    for (Node *n : {&a, &b, &c, &d, &t, &u}) {
        EXPECT_EQ((*n)->areaFlags().size(), 1U);
        EXPECT_TRUE(holdsUpdate(*n, update.id()));
        EXPECT_TRUE((*n)->publicHistory().front().ended());
    }
    EXPECT_TRUE(e->areaFlags().empty());
    EXPECT_FALSE(holdsUpdate(e, update.id()));
    EXPECT_TRUE(t.offers.empty());
}

TEST_F(MeshRouterIngressTest, ARepeatedAlertGetsTheStoredCustodyOncePerSecondButNotThroughTheTunnel)
{
    Node &a = node();
    Node &b = node();
    Node &c = node();
    connect(a, b, "lan:1");
    connect(b, c, "lan:2");
    const AreaPost alert = test::run(a->publish(QStringLiteral("fire"), true));
    test::settle();
    // The frame A wrote is kept so that exactly the same alert can be delivered to B again below.
    const std::vector<Json> sent = test::framesOfKind(hub, "lan:1", "public", a.router.get());
    ASSERT_EQ(sent.size(), 1U);
    // Counts the custody receipts B has written back to A. It reads the hub at each call, so the
    // numbers are running totals.
    auto custodyAnswers = [&] { return test::framesOfKind(hub, "lan:1", "custodyReceipt", b.router.get()).size(); };
    ASSERT_EQ(custodyAnswers(), 1U);
    EXPECT_EQ(a.custody.size(), 1U);

    receive(b, "lan:1", sent.front());
    EXPECT_EQ(custodyAnswers(), 1U) << "one stored receipt per second";
    time.advance(seconds(1));
    // Two copies arrive after the pause, but the first uses up the new second, so the total goes
    // from 1 to 2 and not to 3.
    receive(b, "lan:1", sent.front());
    receive(b, "lan:1", sent.front());
    EXPECT_EQ(custodyAnswers(), 2U);
    // However often the alert comes in, B relays it to C only once.
    EXPECT_EQ(test::writesOf(hub, "lan:2", alert.id(), b.router.get()), 1);

    // The pause is over again before the tunnel copy arrives. The unchanged total of 2 is
    // therefore due to the path it took and not to the limit of one per second.
    time.advance(seconds(1));
    tunnelIn(b, QStringLiteral("far"), packet(MeshWire::encode(sent.front())));
    EXPECT_EQ(custodyAnswers(), 2U);
    EXPECT_EQ(test::writesOf(hub, "lan:2", alert.id(), b.router.get()), 1);
}

TEST_F(MeshIngressLimitsTest, PostRatesDropBeforeAnythingIsStored)
{
    std::vector<QString> alerts;
    // Four alerts of one author arrive within the same minute. Three are stored; the fourth is
    // neither stored nor marked as seen nor relayed.
    for (int i = 0; i < 4; ++i) {
        alerts.push_back(SocialProfileControl::newToken());
        fromA(postEnvelope(*x, alerts.back(), {.alert = true}));
    }
    EXPECT_EQ(b.posts.records().size(), 3U);
    EXPECT_FALSE(seen(alerts[3]));
    EXPECT_EQ(relayed(alerts[3]), 0);

    // 3 frames of this link are claimed; 21 more pass, the 25th drops.
    std::vector<QString> posts;
    for (int i = 0; i < 22; ++i) {
        // A new author for each post keeps any limit per author out of play, so only the count for
        // the link can stop one.
        const std::unique_ptr<MeshIdentity> author = test::run(MeshIdentity::create());
        posts.push_back(SocialProfileControl::newToken());
        fromA(postEnvelope(*author, posts.back()));
    }
    // The fourth alert used up no claim of the link: 3 alerts and 21 posts make 24, and the next
    // one drops.
    EXPECT_EQ(b.posts.records().size(), 3U + 21U);
    EXPECT_FALSE(seen(posts.back()));
    EXPECT_EQ(b.areaPosts.size(), 24U);
    // A minute later the claims have run out, and a post over the same link is stored again.
    time.advance(seconds(60));
    fromA(postEnvelope(*x, SocialProfileControl::newToken()));
    EXPECT_EQ(b.posts.records().size(), 25U);
}

TEST_F(MeshIngressLimitsTest, UpdateAndFlagRatesAndRefusalsLeaveNoTrace)
{
    const QString first = SocialProfileControl::newToken();
    const QString second = SocialProfileControl::newToken();
    fromA(postEnvelope(*x, first));
    fromA(postEnvelope(*x, second));
    // The updates are built from the posts as B retained them, so they refer to something B really
    // holds.
    const AreaPost original = Access::originalPublicPost(*b, first).value();
    const AreaPost other = Access::originalPublicPost(*b, second).value();
    // Three updates go to the first post and two to the second, all by one author. The fifth drops
    // although its own post has had only one, so this rate counts across posts.
    std::vector<Json> updates;
    for (int i = 0; i < 3; ++i) {
        updates.push_back(updateEnvelope(*x, original, AuthorUpdateStatus::info, time.now()));
    }
    updates.push_back(updateEnvelope(*x, other, AuthorUpdateStatus::info, time.now()));
    updates.push_back(updateEnvelope(*x, other, AuthorUpdateStatus::info, time.now()));
    for (const Json &update : updates) {
        fromA(update);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(holdsUpdate(b, idOf(updates[i])));
        EXPECT_EQ(relayed(idOf(updates[i])), 1);
    }
    EXPECT_FALSE(holdsUpdate(b, idOf(updates[4])));
    EXPECT_FALSE(seen(idOf(updates[4])));

    // A fourth update of one original is refused by the journal: not seen, not relayed.
    time.advance(seconds(60));
    // Even a resolving update is refused once the original has its three.
    const Json refused = updateEnvelope(*x, original, AuthorUpdateStatus::resolved, time.now());
    fromA(refused);
    EXPECT_FALSE(holdsUpdate(b, idOf(refused)));
    EXPECT_FALSE(seen(idOf(refused)));
    EXPECT_EQ(relayed(idOf(refused)), 0);

    // Flags: one without a retained post is refused; 8 of one link pass, the 9th drops.
    const Json orphan = flagEnvelope(*x, SocialProfileControl::newToken());
    // The refused flag still uses up one of the link's eight claims. Seven more pass, which makes
    // flags[7] the ninth.
    fromA(orphan);
    EXPECT_FALSE(seen(idOf(orphan)));
    EXPECT_EQ(relayed(idOf(orphan)), 0);
    std::vector<Json> flags;
    for (int i = 0; i < 8; ++i) {
        // Each flag comes from a new flagger, so none is refused as a second flag on the same
        // post. Mining does not move the clock, so all of them fall within one minute.
        const std::unique_ptr<MeshIdentity> flagger = test::run(MeshIdentity::create());
        flags.push_back(flagEnvelope(*flagger, i % 2 ? first : second));
        fromA(flags.back());
    }
    EXPECT_EQ(b->areaFlags().size(), 7U);
    EXPECT_EQ(relayed(idOf(flags[6])), 1);
    EXPECT_FALSE(seen(idOf(flags[7])));
}

TEST_F(MeshIngressLimitsTest, AnOrdinaryPostIsDroppedWhileTheAreaHoldsOnlyLiveAlerts)
{
    for (std::size_t i = 0; i < MeshRouter::maxPublicPosts; ++i) {
        // The posts are kept directly, because by way of the ingress the fourth alert of this
        // author would already be dropped.
        ASSERT_TRUE(keep(b, postEnvelope(*x, SocialProfileControl::newToken(), {.alert = true})));
    }
    const QString id = SocialProfileControl::newToken();
    fromA(postEnvelope(*x, id));
    EXPECT_FALSE(seen(id));
    EXPECT_TRUE(b.areaPosts.empty());
    EXPECT_EQ(relayed(id), 0);
    // The count has not changed, so no live alert was given up to make room for the ordinary post.
    EXPECT_EQ(b.posts.records().size(), MeshRouter::maxPublicPosts);
}

TEST_F(MeshIngressLimitsTest, OnlyPlainPublicFramesAreTunnelKinds)
{
    const Json post = {{"kind", "public"}, {"id", "p"}, {"reach", 3}};
    const Json flag = {{"kind", "areaFlag"}, {"id", "f"}, {"reach", 3}};
    EXPECT_TRUE(Access::publicTunnelKind(post));
    EXPECT_TRUE(Access::publicTunnelKind(flag));
    struct Case {
        const char *key;
        Json value;
        bool passes;
    };
    // A key with a real value keeps the frame out of the tunnel, while null or false counts as if
    // the key were absent. Each case starts from a fresh copy of the plain post, so one key is
    // tested at a time.
    const Case cases[] = {{"areaVoice", Json::object(), false}, {"voiceFastReach", 7, false},
                          {"bulk", true, false},          {"large", true, false},
                          {"directOnly", true, false},    {"areaVoice", nullptr, true},
                          {"bulk", false, true}};
    for (const Case &entry : cases) {
        Json body = post;
        body[entry.key] = entry.value;
        EXPECT_EQ(Access::publicTunnelKind(body), entry.passes) << entry.key;
    }
    // This frame has none of the excluded keys; its kind alone keeps it out.
    EXPECT_FALSE(Access::publicTunnelKind({{"kind", "data"}, {"id", "d"}}));

    // A voice post is kept and relayed but never offered.
    b.tunnel = true;
    AreaPostContent content;
    content.id = SocialProfileControl::newToken();
    content.authorId = x->id();
    content.authorName = QStringLiteral("Cy");
    content.identity = x->publicKeys();
    content.text = QStringLiteral("listen");
    content.reach = AreaReach::close;
    // The voice descriptor is the one thing that sets this post apart. The tunnel is open, so the
    // missing offer is due to the voice.
    content.voice = AreaVoiceDescriptor::fromClip(*test::aacVectorClip(QStringLiteral("mono_16000.m4a")));
    fromA(test::meshEnvelope(*x, AreaPost::originalBody(content)));
    EXPECT_TRUE(seen(content.id));
    EXPECT_TRUE(b.offers.empty());
}

TEST_F(MeshRouterIngressTest, TheTunnelHopLimitFollowsReachHopsAndLinkCount)
{
    Node &b = node();
    for (int i = 0; i < 6; ++i) {
        // Each link gets a neighbour of its own, since the hop limit depends on how many links B
        // has.
        connect(b, node(), QStringLiteral("lan:%1").arg(i));
    }
    b.tunnel = true;
    const QString far = SocialProfileControl::newToken();
    const QString near = SocialProfileControl::newToken();
    // It arrives with 4 hops and is stored with 5. Nothing is left of the limit of 5, so B keeps
    // the post but does not offer it.
    receive(b, "lan:0", postEnvelope(*x, far, {.alert = true, .hops = 4}));
    const std::unique_ptr<MeshIdentity> y = test::run(MeshIdentity::create());
    // It arrives with 1 hop and is stored with 2, which leaves 5 - 2 = 3 hops for the tunnel.
    receive(b, "lan:0", postEnvelope(*y, near, {.alert = true, .hops = 1}));
    ASSERT_TRUE(state(b)._publicFrames.contains(far));
    ASSERT_EQ(b.offers.size(), 1U) << "with 6 links, hops 5 reach the limit of 5";
    EXPECT_EQ(b.offers.front().id, near);
    EXPECT_EQ(b.offers.front().remainingHops, 3);
    const Json carried = MeshWire::decode(b.offers.front().currentBytes().value());
    EXPECT_EQ(carried["hopLimit"], 5);
    EXPECT_EQ(carried["hops"], 2);
}

TEST_F(MeshRouterIngressTest, ClearingTheHistoryRetiresOffersAndHoldsTheTunnelShut)
{
    Node &a = node();
    Node &b = node();
    connect(a, b, "lan:1");
    a.tunnel = true;
    const AreaPost own = test::run(a->publish(QStringLiteral("mine"), false));
    test::settle();
    ASSERT_EQ(a.offers.size(), 1U);
    // The post is A's own, so the offer does not count as relayed, unlike one for a post that came
    // in over a link.
    EXPECT_FALSE(a.offers.front().relayed);
    EXPECT_TRUE(a.offers.front().currentBytes());

    // A tunnel arrival is in progress when the clearing starts: the clearing waits for it, and
    // while it runs no arrival and no egress capture starts.
    Completer<void> hold;
    // The node's area post step now waits for this future, so an arrival can be stopped in the
    // middle.
    a.holdAreaPost = hold.future();
    const QString arriving = SocialProfileControl::newToken();
    // The arrival is shared and not run to its end, since it cannot finish before `hold`
    // completes.
    Future<void> arrival =
        share(a->receivePublicTunnel(QStringLiteral("far"), packet(MeshWire::encode(postEnvelope(*x, arriving)))));
    test::settle();
    ASSERT_FALSE(arrival.isReady());
    Future<void> clearing = share(a->clearPublicHistory());
    test::settle();
    EXPECT_FALSE(clearing.isReady());
    EXPECT_FALSE(Access::capturesEgress(*a));
    // This arrival ends at once instead of waiting for the clearing, and it leaves no deadline
    // behind.
    const QString refused = SocialProfileControl::newToken();
    tunnelIn(a, QStringLiteral("far"), packet(MeshWire::encode(postEnvelope(*x, refused))));
    EXPECT_FALSE(state(a)._deadlines.contains(refused));
    // Releasing the first arrival lets it finish, and only then does the clearing go on. The empty
    // frame map shows that the post which was in progress is cleared as well.
    hold.complete();
    a.holdAreaPost.reset();
    test::settle();
    ASSERT_TRUE(clearing.isReady());
    EXPECT_FALSE(clearing.hasError());
    EXPECT_TRUE(arrival.isReady());
    EXPECT_TRUE(state(a)._publicFrames.empty());

    // The earlier offer stays stale even when the same frame is held again.
    EXPECT_FALSE(a.offers.front().currentBytes());
    EXPECT_TRUE(Access::capturesEgress(*a));
    // B still holds A's post, so its copy is put back into A. The offer stays stale all the same:
    // finding a frame under the same id is not enough to revive it.
    const Json again = Access::cachedFrame(*b, own.id()).value();
    state(a)._publicFrames.insert_or_assign(own.id(), again);
    EXPECT_FALSE(a.offers.front().currentBytes());
}

TEST_F(MeshIngressLimitsTest, AnSosOffersItsCopyUntilItIsResolved)
{
    b.tunnel = true;
    const QString id = SocialProfileControl::newToken();
    fromA(postEnvelope(*x, id, {.sos = true}));
    ASSERT_EQ(b.offers.size(), 1U);
    // A copy is kept, so that this first offer can be asked again after later offers have been
    // added.
    const MeshPublicTunnelOffer sos = b.offers.front();
    EXPECT_TRUE(sos.sos);
    ASSERT_TRUE(sos.currentSos());
    EXPECT_EQ(sos.currentSos()->id(), id);

    const AreaPost original = Access::originalPublicPost(*b, id).value();
    // An info update does not end the SOS: it is offered with a copy of its own, and the original
    // still answers.
    const Json info = updateEnvelope(*x, original, AuthorUpdateStatus::info, time.now());
    fromA(info);
    ASSERT_EQ(b.offers.size(), 2U);
    EXPECT_EQ(b.offers[1].currentSos().value().id(), idOf(info));
    EXPECT_TRUE(sos.currentSos());

    time.advance(seconds(1));
    const Json resolved = updateEnvelope(*x, original, AuthorUpdateStatus::resolved, time.now());
    fromA(resolved);
    ASSERT_EQ(b.offers.size(), 3U);
    // The resolving update retires the copies of the original and of the info update. Its own copy
    // stays available, so the news of the end can still go out.
    EXPECT_FALSE(sos.currentSos());
    EXPECT_FALSE(b.offers[1].currentSos()) << "an info update after the end";
    EXPECT_EQ(b.offers[2].currentSos().value().id(), idOf(resolved));
    EXPECT_FALSE(sos.claimSosCopy());
    EXPECT_TRUE(b.offers[2].claimSosCopy());
    EXPECT_FALSE(b.offers[2].claimSosCopy()) << "one copy per id";

    // A post that is no SOS answers none and refuses the claim.
    fromA(postEnvelope(*x, SocialProfileControl::newToken()));
    ASSERT_EQ(b.offers.size(), 4U);
    EXPECT_FALSE(b.offers[3].sos);
    EXPECT_FALSE(b.offers[3].currentSos());
    EXPECT_FALSE(b.offers[3].claimSosCopy());
}

TEST_F(MeshIngressLimitsTest, SosCopyClaimsAreRationedPerAuthorAndInAll)
{
    b.tunnel = true;
    // Keeps the post and offers it by hand, so that the ingress rates do not cut the posts short
    // before the limit on copy claims is reached.
    auto offerSos = [&](const MeshIdentity &author) {
        const Json frame = postEnvelope(author, SocialProfileControl::newToken(), {.sos = true});
        EXPECT_TRUE(keep(b, frame));
        Access::offerPublicTunnel(*b, Access::cachedFrame(*b, idOf(frame)).value());
        test::settle();
        return b.offers.back();
    };
    // One author gets three claims; the fourth is refused although its post is a different one.
    std::vector<bool> ofOne;
    for (int i = 0; i < 4; ++i) {
        ofOne.push_back(offerSos(*x).claimSosCopy());
    }
    EXPECT_EQ(ofOne, (std::vector<bool>{true, true, true, false}));

    // 3 claims so far; 21 more authors pass, the 25th claim of the minute is refused.
    std::vector<bool> ofAll;
    for (int i = 0; i < 22; ++i) {
        // New authors have unused claims of their own, so only the total can refuse them. The
        // refused fourth claim did not count: 3 + 21 = 24 pass, and the 25th fails.
        const std::unique_ptr<MeshIdentity> author = test::run(MeshIdentity::create());
        ofAll.push_back(offerSos(*author).claimSosCopy());
    }
    EXPECT_EQ(std::count(ofAll.begin(), ofAll.end(), true), 21);
    EXPECT_FALSE(ofAll.back());
    // The record of claims must not outgrow the posts that are held, or it would keep growing with
    // the traffic.
    EXPECT_LE(state(b)._sosCopyClaims.size(), state(b)._publicFrames.size());
}

TEST_F(MeshRouterIngressTest, OutsideIngressIsRationedPerSourceAndPerLink)
{
    Node &a = node();
    int authored = 0;
    for (int i = 0; i < 25; ++i) {
        // One source with a new link each time, so only the limit per source applies: 24 of 25
        // pass. Each true adds one to the sum.
        authored += a->claimExternalPublicIngress(QStringLiteral("src"), true, QStringLiteral("link-%1").arg(i));
    }
    EXPECT_EQ(authored, 24);
    int announced = 0;
    for (int i = 0; i < 121; ++i) {
        // Here the source changes and the link stays the same, so the limit per link decides: 120
        // of 121 pass.
        announced += a->claimExternalPublicIngress(QStringLiteral("peer-%1").arg(i), false, QStringLiteral("k"));
    }
    EXPECT_EQ(announced, 120);
    // An empty source or an empty link is refused outright. The other name in each of these two
    // calls is a new one, so no used-up ration can be the cause.
    EXPECT_FALSE(a->claimExternalPublicIngress(QString(), false, QStringLiteral("k2")));
    EXPECT_FALSE(a->claimExternalPublicIngress(QStringLiteral("s"), false, QString()));
    time.advance(seconds(60));
    // Both the source and the link had used up their rations, and after a minute both are accepted
    // again.
    EXPECT_TRUE(a->claimExternalPublicIngress(QStringLiteral("src"), true, QStringLiteral("k")));
}

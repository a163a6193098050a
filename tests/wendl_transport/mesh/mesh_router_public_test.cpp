// Public posts: publishing, retention and eviction, the link rule, clearing, outside
// publications, the audience estimate and author updates, over memory stores and the link hub.

#include "mesh/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;
using Node = test::MeshMemoryNode;

namespace {

constexpr Micros seconds(std::int64_t value)
{
    // The result is in Micros, so it can go to time.advance as it is or through count() into
    // plusMicros: seconds(60).count() is 60,000,000.
    return std::chrono::seconds(value);
}

// The frame carries its body as JSON text. This parses that text into a separate value, so a test
// can change the result without touching the frame it came from.
Json bodyOf(const Json &frame)
{
    return json::parse(json::toQString(frame.at("body")));
}

// A public post by `author` as it would arrive from a neighbour.
Json postEnvelope(const MeshIdentity &author, const QString &id, bool alert = false, std::int64_t hops = 0,
                  AreaReach reach = AreaReach::surroundings)
{
    AreaPostContent content;
    content.id = id;
    content.authorId = author.id();
    content.authorName = QStringLiteral("Cy");
    // The author's public keys travel inside the post, along with its id and name.
    content.identity = author.publicKeys();
    content.text = QStringLiteral("hello");
    content.alert = alert;
    content.reach = reach;
    test::MeshOuter outer;
    // Hops belong to the outer part of the frame, beside the body. Tests therefore read them as
    // frame["hops"], while reach and lifetime are read from the parsed body.
    outer.hops = hops;
    return test::meshEnvelope(author, AreaPost::originalBody(content), outer);
}

// A store whose writes fail while `failing` is set.
class FailingStore final : public FeatureBackedMeshStore {
public:
    // Set from the start, so the first write through this store fails unless a test clears the
    // flag.
    bool failing = true;
    QCoro::Task<QStringList> load() override { co_return QStringList(); }
    QCoro::Task<> put(QString, QString) override
    {
        // The error is raised inside the coroutine, so it reaches the caller through the awaited
        // task.
        if (failing) {
            raise<StateError>("Disk full");
        }
        co_return;
    }
    QCoro::Task<> remove(QString) override { co_return; }
    QCoro::Task<> clear() override { co_return; }
    // Unlike put, this raises nothing: it answers false while failing and true otherwise. The
    // guard is not called, so a refusal by a guard cannot come from this store.
    QCoro::Task<bool> putGuarded(QString, QString, Guard, QSet<QString>) override { co_return !failing; }
};

// Two routers, a and b, share one manual clock and are joined by the link "lan:1" before each
// test. Most tests drive a, then read its state, its memory stores and the frames the hub
// recorded. The clock is declared first because the nodes and the hub take it when they are
// constructed.
class MeshRouterPublicTest : public ::testing::Test {
protected:
    ManualTimeSource time;
    Node a{time};
    Node b{time};
    MeshLinkHub hub{time};
    // An identity with no node behind it. It signs the posts that are to look as if they came from
    // a stranger.
    std::unique_ptr<MeshIdentity> x = test::run(MeshIdentity::create());
    std::vector<AreaPost> shown;

    void SetUp() override
    {
        // The link must exist before a test publishes, since publicWrites counts what a wrote on
        // it.
        test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
        test::settle();
    }

    RouterState &state(Node &node) { return Access::state(*node); }

    AreaPost publish(QString text, bool alert = false, MeshPublishOptions options = {})
    {
        // Settling after the run lets the writes that follow a publication reach the hub before a
        // test counts them. A refused publication throws here, which is what the expectError calls
        // wait for.
        AreaPost post = test::run(a->publish(std::move(text), alert, std::move(options)));
        test::settle();
        return post;
    }

    // Reads the copy held in memory, not the stored record. at() throws when the post is not
    // retained, so a missing post fails the test instead of yielding an empty body.
    Json retainedBody(Node &node, const QString &id) { return bodyOf(state(node)._publicFrames.at(id)); }

    // The count covers the whole test so far. To show that a step wrote nothing, take the count
    // before it and compare afterwards.
    std::size_t publicWrites() { return test::framesOfKind(hub, QStringLiteral("lan:1"), "public", a.router.get()).size(); }

    // Retains a received frame as the public ingress does.
    bool admit(Node &node, const Json &envelope, Micros lifetime = seconds(3600))
    {
        const QString id = json::textField(bodyOf(envelope), "id").value();
        // The deadline is entered under the post's own id first, because the call to retainPublic
        // below passes none. With the default lifetime it lies 3600 s ahead of the manual clock.
        state(node)._deadlines.insert_or_assign(id, time.now().plusMicros(lifetime.count()));
        MeshPublicRetainOptions options;
        options.received = true;
        return test::run(Access::retainPublic(*node, id, envelope, std::move(options)));
    }

    // Both arguments are totals and not increases: a store already holding 128 posts must be
    // checked with 128.
    void expectNothingNew(std::size_t records, std::size_t writes)
    {
        EXPECT_EQ(a.posts.records().size(), records);
        EXPECT_EQ(publicWrites(), writes);
    }
};

// The creation time is given separately from the clock, so a test can make an SOS that is already
// hours old. The alias is the id of the identity that has to sign it.
MeshPublishOptions sos(const QString &id, Timestamp created, QString alias, QString name = QStringLiteral("Ann"))
{
    MeshPublishOptions options;
    options.sos = true;
    options.sosId = id;
    options.sosAlias = std::move(alias);
    options.sosName = std::move(name);
    options.sosCreated = created;
    return options;
}

} // namespace

TEST_F(MeshRouterPublicTest, PausesAreSeparateAndAlertsFollowTheirOwnRules)
{
    MeshPublishOptions express;
    express.express = 3;
    const AreaPost first = publish(QStringLiteral("  first  "), false, express);
    EXPECT_EQ(first.text(), QStringLiteral("first"));
    EXPECT_EQ(retainedBody(a, first.id())["express"], 3);
    EXPECT_EQ(state(a)._seen.count(first.id()), 1U);
    EXPECT_EQ(publicWrites(), 1U);

    // At 14 s an ordinary post is still too early, yet the alert below goes out at the same
    // instant. The two kinds therefore wait on separate pauses.
    time.advance(seconds(14));
    test::expectError<StateError>([&] { publish(QStringLiteral("second")); }, QStringLiteral("Public rate limit"));
    const AreaPost alert = publish(QStringLiteral("fire"), true, express);
    const Json body = retainedBody(a, alert.id());
    // The alert was given the same express option as the first post, but its body has no such
    // field. It gets the reach 7, a request for custody and a life of six hours: 21,600,000 ms,
    // which is the 21,600,000,000 µs added to the clock below.
    EXPECT_EQ(body["reach"], 7);
    EXPECT_EQ(body["wantCustody"], true);
    EXPECT_EQ(body["lifetimeMs"], 21'600'000);
    EXPECT_FALSE(body.contains("express"));
    EXPECT_EQ(state(a)._publicDeadlines.at(alert.id()), time.now().plusMicros(21'600'000'000));
    // The frame keeps "hops" 0 and is stored with its deadline.
    EXPECT_EQ(state(a)._publicFrames.at(alert.id())["hops"], 0);
    // The deadline is written into the stored record as well, under a key of its own, beside the
    // frame's fields.
    EXPECT_TRUE(json::parse(a.posts.records().at(alert.id())).contains("_localDeadline"));
}

TEST_F(MeshRouterPublicTest, DurableSosKeepsWhatIsLeftAndRepeatsOnlyItsOwnContent)
{
    const QString alias = a.identity->id();
    const QString id = SocialProfileControl::newToken();
    // An SOS lives 21,600 s from its creation, not from its publication. This one was created
    // 7,200 s ago, so 14,400 s are left, which the body gives as 14,400,000 ms.
    const AreaPost post = publish(QStringLiteral("help"), true, sos(id, time.now().plusMicros(-seconds(7200).count()), alias));
    EXPECT_EQ(retainedBody(a, id)["lifetimeMs"], 14'400'000);
    EXPECT_EQ(post.profile().name, QStringLiteral("Ann"));

    const std::size_t writes = publicWrites();
    // The same id with the same content answers the retained post. It is not refused for coming
    // too soon, and nothing is written to the link again.
    const AreaPost again = publish(QStringLiteral("help"), true, sos(id, time.now().plusMicros(-seconds(7200).count()), alias));
    EXPECT_EQ(again.id(), id);
    EXPECT_EQ(publicWrites(), writes);
    test::expectError<StateError>(
        [&] { publish(QStringLiteral("other"), true, sos(id, time.now(), alias)); },
        QStringLiteral("SOS identifier has different content"));

    // Taking out the frame and its deadline by hand imitates a post that has left retention while
    // its id is still known. Repeating it must then fail: publishing it anew would bring back an
    // SOS that had already gone.
    state(a)._publicFrames.erase(id);
    state(a)._publicDeadlines.erase(id);
    time.advance(seconds(121));
    test::expectError<StateError>([&] { publish(QStringLiteral("help"), true, sos(id, time.now(), alias)); },
                                  QStringLiteral("SOS no longer retained"));
    test::expectError<StateError>(
        [&] {
            // Created exactly 21,600 s ago, this SOS has 21,600 - 21,600 = 0 s left. The boundary
            // itself counts as expired, even for an id not used before.
            publish(QStringLiteral("help"), true,
                    sos(SocialProfileControl::newToken(), time.now().plusMicros(-seconds(21'600).count()), alias));
        },
        QStringLiteral("Public SOS expired"));
}

TEST_F(MeshRouterPublicTest, RefusedPublicationsLeaveNothingAndDoNotBlockTheChain)
{
    const QString alias = a.identity->id();
    // The number of seen ids is taken before the refusals, so that a refused publication which
    // still marked its id would show up below.
    const std::size_t seen = state(a)._seen.size();
    MeshPublishOptions aid;
    // The aid itself is valid. It is refused first because the post is an alert, and the same
    // options are accepted at the end of the test with alert false.
    aid.aid = MutualAid{AidType::need, AidCategory::water};
    MeshPublishOptions badSos = sos(QStringLiteral("short"), time.now(), alias);
    // Well formed in all but the signer: x's id is not one that a can sign for.
    MeshPublishOptions strangerSos = sos(SocialProfileControl::newToken(), time.now(), x->id());
    test::expectError<ArgumentError>([&] { publish(QStringLiteral("t"), true, aid); },
                                     QStringLiteral("Aid requires an ordinary post without location"));
    test::expectError<ArgumentError>([&] { publish(QStringLiteral("t"), true, badSos); },
                                     QStringLiteral("Invalid durable public SOS"));
    test::expectError<StateError>([&] { publish(QStringLiteral("t"), true, strangerSos); },
                                  QStringLiteral("SOS signing identity unavailable"));
    // This callback would succeed without storing anything, so the refusal comes from the missing
    // scope and audio admission and not from a failed write.
    MeshPersistVoice persist = [](QString, QString) -> QCoro::Task<> { co_return; };
    test::expectError<ArgumentError>(
        [&] { test::run(Access::publishVoice(*a, QStringLiteral("t"), persist, std::nullopt, QStringLiteral("v"))); },
        QStringLiteral("Public voice requires direct scope and atomic audio admission"));
    EXPECT_TRUE(state(a)._publicFrames.empty());
    EXPECT_EQ(state(a)._seen.size(), seen);
    expectNothingNew(0, 0);
    // An empty _publicSerial means that no failed publication is left at the end of the chain for
    // the next one to wait on.
    EXPECT_FALSE(state(a)._publicSerial);

    // The next publication in the chain runs, with the aid it may carry.
    const AreaPost post = publish(QStringLiteral("water?"), false, aid);
    EXPECT_TRUE(post.aid().has_value());
    EXPECT_FALSE(state(a)._publicSerial);
}

TEST_F(MeshRouterPublicTest, RetentionEvictsOrdinaryPostsBeforeUnexpiredAlerts)
{
    // The alert goes in before the ordinary posts, so plain eviction by age would take it first.
    // One alert and 128 ordinary posts make 129 for 128 places, and the one that has to go is the
    // oldest ordinary post.
    const QString firstAlert = SocialProfileControl::newToken();
    ASSERT_TRUE(admit(a, postEnvelope(*x, firstAlert, true)));
    std::vector<QString> ordinary;
    for (int i = 0; i < 128; ++i) {
        ordinary.push_back(SocialProfileControl::newToken());
        ASSERT_TRUE(admit(a, postEnvelope(*x, ordinary.back())));
    }
    EXPECT_EQ(state(a)._publicFrames.size(), 128U);
    EXPECT_TRUE(state(a)._publicFrames.contains(firstAlert));
    EXPECT_FALSE(state(a)._publicFrames.contains(ordinary.front()));
    // Eviction covers the store too. Otherwise the records would outgrow the 128 frames held in
    // memory.
    EXPECT_FALSE(a.posts.records().contains(ordinary.front()));
    EXPECT_EQ(a.posts.records().size(), 128U);

    // An expired alert goes before a live ordinary post.
    state(a)._publicDeadlines.at(firstAlert) = time.now();
    // The alert's deadline now equals the clock, which already counts as expired. It makes room
    // for this post, and ordinary[1], by now the oldest ordinary post, stays.
    ASSERT_TRUE(admit(a, postEnvelope(*x, SocialProfileControl::newToken())));
    EXPECT_FALSE(state(a)._publicFrames.contains(firstAlert));
    EXPECT_TRUE(state(a)._publicFrames.contains(ordinary[1]));
}

TEST_F(MeshRouterPublicTest, AFullAreaOfAlertsRefusesAnOrdinaryPostWithoutTrace)
{
    // Unexpired alerts take all 128 places, so an ordinary post finds nothing it may push out.
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(admit(a, postEnvelope(*x, SocialProfileControl::newToken(), true)));
    }
    // Both counts are taken after the filling. The refused publication must bring them back to
    // these values, including whatever it entered for its own id on the way.
    const std::size_t deadlines = state(a)._deadlines.size();
    const std::size_t seen = state(a)._seen.size();
    test::expectError<StateError>([&] { publish(QStringLiteral("late")); }, QStringLiteral("Public area full"));
    EXPECT_EQ(state(a)._publicFrames.size(), 128U);
    EXPECT_EQ(state(a)._deadlines.size(), deadlines);
    // No own post is noted, so the refusal starts no pause for the author's next attempt.
    EXPECT_FALSE(state(a)._lastOwnPost);
    EXPECT_EQ(state(a)._seen.size(), seen);
    // The 128 records are the alerts. Nothing was written to the link, since admit retains posts
    // without sending them.
    expectNothingNew(128, 0);
}

TEST_F(MeshRouterPublicTest, AFailedStoreWriteMovesNoClockAndKeepsNoDeadline)
{
    FailingStore store;
    // From here on the router writes public posts to this store and no longer to the one in
    // a.posts.
    Access::setPublicStore(*a, &store);
    const std::size_t deadlines = state(a)._deadlines.size();
    test::expectError<StateError>([&] { publish(QStringLiteral("lost")); }, QStringLiteral("Disk full"));
    // The write fails after the publication has begun, so a deadline entered for the new id has to
    // be taken back.
    EXPECT_EQ(state(a)._deadlines.size(), deadlines);
    EXPECT_TRUE(state(a)._publicFrames.empty());
    EXPECT_FALSE(state(a)._lastOwnPost);
    // The clock has not moved since the failure. That the next post passes at once shows that the
    // failed one started no pause.
    store.failing = false;
    publish(QStringLiteral("kept"));
    EXPECT_EQ(state(a)._publicFrames.size(), 1U);

    // A guarded write the guard refuses changes nothing either.
    const QString id = SocialProfileControl::newToken();
    state(a)._deadlines.insert_or_assign(id, time.now().plusMicros(seconds(60).count()));
    MeshPublicRetainOptions tunnel;
    tunnel.received = true;
    // The store would answer true at this point, as failing is off and it ignores guards. The
    // refusal must therefore come from the router's own check of ingress.
    tunnel.ingress = [] { return false; };
    EXPECT_FALSE(test::run(Access::retainPublic(*a, id, postEnvelope(*x, id), tunnel)));
    EXPECT_FALSE(state(a)._publicFrames.contains(id));
    // The mark that a retention is under way must be gone after a refusal as well as after a
    // success.
    EXPECT_FALSE(state(a)._publicRetaining.contains(id));
}

TEST_F(MeshRouterPublicTest, AReceivedFrameIsKeptOneHopFurtherAndGoesNoFurtherThanItsReach)
{
    const QString id = SocialProfileControl::newToken();
    // Two hops are already used on arrival. The copy is kept with 2 + 1 = 3, in memory and in the
    // store alike, so a copy loaded later does not gain a hop.
    const Json envelope = postEnvelope(*x, id, false, 2);
    EXPECT_TRUE(Access::publicLinkAllowed(*b, envelope, QStringLiteral("lan:1"), true));
    ASSERT_TRUE(admit(b, envelope));
    EXPECT_EQ(state(b)._publicFrames.at(id)["hops"], 3);
    EXPECT_EQ(json::parse(b.posts.records().at(id))["hops"], 3);
    // Accepting a frame and passing it on are separate questions. With 3 hops used, a post with
    // the surroundings reach is still kept, but there is no wire form of it for the link.
    EXPECT_FALSE(Access::wireForLink(*b, state(b)._publicFrames.at(id), QStringLiteral("lan:1")));

    // A reach outside 1, 3 and 7 is never admitted.
    Json body = bodyOf(envelope);
    body["reach"] = 5;
    // The frame is built again from the changed body, so what is refused is the reach of 5 and not
    // a mismatch between body and frame.
    EXPECT_FALSE(Access::publicLinkAllowed(*b, test::meshEnvelope(*x, body), QStringLiteral("lan:1"), true));
}

TEST_F(MeshRouterPublicTest, VoicePostsPassBeyondTheirReachOnlyOverFastLinks)
{
    Node c{time};
    // A second link on the same router, with low bandwidth, gives the slow case to set against
    // "lan:1".
    test::run(hub.connect(*a, *c, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    const Json voice = {{"version", 1},
                        {"fileSize", 100},
                        {"fileHash", std::string(64, '0')},
                        {"voiceBlocks", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    // The post itself reaches no further than close, but voiceFastReach allows 7. With 2 hops used
    // it is past the first and within the second, so the kind of link decides.
    Json body = test::bodyOfFrame(postEnvelope(*x, QStringLiteral("v1"), false, 0, AreaReach::close));
    body["areaVoice"] = voice;
    body["voiceFastReach"] = 7;
    test::MeshOuter outer;
    outer.hops = 2;
    const Json frame = test::meshEnvelope(*x, body, outer);
    EXPECT_TRUE(Access::publicLinkAllowed(*a, frame, QStringLiteral("lan:1"), true));
    EXPECT_FALSE(Access::publicLinkAllowed(*a, frame, QStringLiteral("ble:1"), true));
    // With false as the last argument the answer depends on _fastVoiceLinks. Without an entry the
    // link is refused, a fresh entry allows it, and an entry that is 90 s old no longer counts.
    state(a)._fastVoiceLinks.clear();
    EXPECT_FALSE(Access::publicLinkAllowed(*a, frame, QStringLiteral("lan:1"), false));
    state(a)._fastVoiceLinks.insert_or_assign(QStringLiteral("lan:1"), time.now());
    EXPECT_TRUE(Access::publicLinkAllowed(*a, frame, QStringLiteral("lan:1"), false));
    time.advance(seconds(90));
    EXPECT_FALSE(Access::publicLinkAllowed(*a, frame, QStringLiteral("lan:1"), false));

    // The frame was allowed on this link with the same arguments above. A null in place of a
    // boolean alert is enough to have it refused.
    body["alert"] = Json();
    EXPECT_FALSE(Access::publicLinkAllowed(*a, test::meshEnvelope(*x, body, outer), QStringLiteral("lan:1"), true));
}

TEST_F(MeshRouterPublicTest, ManyLinksCutThePublicHopLimit)
{
    // Nodes are held by pointer because the hub is given their routers by reference: when the
    // vector grows, the nodes stay where they are.
    std::vector<std::unique_ptr<Node>> others;
    auto connectUpTo = [&](int links) {
        // The loop counts the router's writers, and b's link is among them. Reaching 5 links
        // therefore adds four nodes, named "lan:x1" to "lan:x4".
        while (int(state(a)._writers.size()) < links) {
            others.push_back(std::make_unique<Node>(time));
            test::run(hub.connect(*a, **others.back(), QStringLiteral("lan:x%1").arg(others.size())));
        }
        test::settle();
    };
    // Floods a new alert that has used the given hops and answers the frames written because of
    // it. The hub's record keeps growing, so the new frames are those from position `before`
    // onward.
    auto flooded = [&](std::int64_t hops) {
        const QString id = SocialProfileControl::newToken();
        Json frame = postEnvelope(*x, id, true, hops);
        state(a)._deadlines.insert_or_assign(id, time.now().plusMicros(seconds(60).count()));
        const std::size_t before = hub.written().size();
        test::run(Access::flood(*a, frame));
        test::settle();
        std::vector<Json> out;
        for (std::size_t i = before; i < hub.written().size(); ++i) {
            out.push_back(hub.written()[i].frame);
        }
        return out;
    };
    connectUpTo(5);
    // With five links a frame that has used 5 hops still goes out, once on each link. A sixth link
    // lowers the limit to 5: the same 5 hops now send nothing, while 4 hops reach all six links,
    // with the lower limit written into the frame.
    EXPECT_EQ(flooded(5).size(), 5U);
    connectUpTo(6);
    EXPECT_TRUE(flooded(5).empty());
    const std::vector<Json> reduced = flooded(4);
    ASSERT_EQ(reduced.size(), 6U);
    EXPECT_EQ(reduced.front()["hopLimit"], 5);
}

TEST_F(MeshRouterPublicTest, ClearingForgetsPostsFlagsUpdatesAndInventoriesButKeepsThemSeen)
{
    const AreaPost post = publish(QStringLiteral("mine"));
    test::runDue(a->flagPublic(post.id()), time);
    // An info update 10 s after the post would still be refused by the author's pause, as
    // UpdatePausesAndRatesFollowTheAuthor shows. After 20 s it passes.
    time.advance(seconds(20));
    const AreaPost update = test::run(a->publishUpdate(post.id(), QStringLiteral("more"), std::nullopt,
                                                       AuthorUpdateStatus::info));
    // What the link knows of this post and of a flag on it is entered by hand, so that clearing
    // has something to remove in both maps.
    state(a)._publicInventories[QStringLiteral("lan:1")].insert(post.id());
    state(a)._knownFlagsByLink[QStringLiteral("lan:1")].insert_or_assign(QStringLiteral("f"), post.id());
    EXPECT_EQ(a->publicHistory().size(), 1);
    EXPECT_EQ(a->publicHistory().front().updates().size(), 1);

    const std::uint64_t generation = state(a)._tunnelGeneration;
    test::run(a->clearPublicHistory());
    // The generation has to change, so work that noted the old value can tell that the history was
    // cleared in between.
    EXPECT_NE(state(a)._tunnelGeneration, generation);
    EXPECT_EQ(state(a)._tunnelBusy, 0);
    EXPECT_TRUE(a->publicHistory().isEmpty());
    EXPECT_TRUE(a->areaFlags().empty());
    EXPECT_TRUE(Access::areaUpdates(*a).ids().isEmpty());
    EXPECT_TRUE(a.posts.records().empty());
    EXPECT_TRUE(a.flags.records().empty());
    EXPECT_TRUE(a.updates.records().empty());
    EXPECT_TRUE(state(a)._publicInventories.empty());
    EXPECT_TRUE(state(a)._knownFlagsByLink.empty());

    // A cleared id offered again is not requested.
    const std::size_t before = hub.written().size();
    // The neighbour offers both the post and its update. Were either unknown, the router would
    // have to ask for it, which would show as one more write.
    test::run(Access::receivePublicControl(*a, QStringLiteral("lan:1"),
                                           {{"kind", "areaInventory"},
                                            {"ids", Json::array({post.id().toStdString(), update.id().toStdString()})}}));
    test::settle();
    EXPECT_EQ(hub.written().size(), before);
}

TEST_F(MeshRouterPublicTest, OutsidePublicationsSpendABudgetThatRefillsAndReturnsOnFailure)
{
    int published = 0;
    auto allowed = [] { return true; };
    auto publication = [&published]() -> QCoro::Task<> {
        ++published;
        co_return;
    };
    auto failing = []() -> QCoro::Task<> {
        raise<StateError>("Room closed");
        co_return;
    };
    // Five publications at the same instant use up the whole budget.
    for (int i = 0; i < 5; ++i) {
        test::run(a->publishExternalPublic(allowed, publication));
    }
    // After 2.4 s there is still too little for another one. The further 100 ms bring the total to
    // 2.5 s, and then one fits.
    time.advance(std::chrono::milliseconds(2'400));
    test::expectError<StateError>([&] { test::run(a->publishExternalPublic(allowed, publication)); },
                                  QStringLiteral("Public rate limit"));
    time.advance(std::chrono::milliseconds(100));
    // This one gets past the rate limit and fails in its own body, so the error that comes out is
    // the room's and not the limit's.
    test::expectError<StateError>([&] { test::run(a->publishExternalPublic(allowed, failing)); },
                                  QStringLiteral("Room closed"));
    // The failed one gave its 60 s back.
    test::run(a->publishExternalPublic(allowed, publication));
    // Five at the start and one after the failure. Neither the publication refused by the limit
    // nor the failing one adds to the count.
    EXPECT_EQ(published, 6);

    // The permission check answers false, so the publication is dropped before its body runs. A
    // disposed router, below, refuses with the same error although the check says yes.
    test::expectError<StateError>([&] { test::run(a->publishExternalPublic([] { return false; }, publication)); },
                                  QStringLiteral("External public publication retired"));
    test::run(a->dispose());
    test::expectError<StateError>([&] { test::run(a->publishExternalPublic(allowed, publication)); },
                                  QStringLiteral("External public publication retired"));
    EXPECT_EQ(published, 6);
}

TEST_F(MeshRouterPublicTest, AudienceCountsRoutedVisiblePeersWithinTheReach)
{
    const Timestamp heard = time.now();
    std::vector<std::unique_ptr<MeshIdentity>> peers;
    // Each call makes a new identity and enters it as a peer behind "lan:1", at the given hops and
    // heard just now. The id is returned so that a test can change the peer's route afterwards.
    auto seed = [&](std::int64_t hops, bool visible = true) {
        peers.push_back(test::run(MeshIdentity::create()));
        PeerProfile profile = test::meshProfileOf(*peers.back());
        profile.visible = visible;
        Access::seedPeer(*a, profile, QStringLiteral("lan:1"), hops, heard);
        return peers.back()->id();
    };
    // b, the hub's neighbour, counts everywhere.
    const int base = a->estimatedAudience(AreaReach::close);
    const int neighbours = a->relayStatistics().neighbours;
    seed(0);
    seed(0, false);
    seed(2);
    const QString unknown = seed(0);
    // A peer whose hop count is unknown cannot be placed within a nearer reach.
    state(a)._routeHops.erase(unknown);
    // Close counts the visible peer at 0 hops. Surroundings adds the one at 2 hops, and zone also
    // adds the peer without a hop count. The hidden peer is left out of all three.
    EXPECT_EQ(a->estimatedAudience(AreaReach::close), base + 1);
    EXPECT_EQ(a->estimatedAudience(AreaReach::surroundings), base + 2);
    EXPECT_EQ(a->estimatedAudience(AreaReach::zone), base + 3);
    const MeshRelayStatistics statistics = a->relayStatistics();
    EXPECT_EQ(statistics.capacity, 512);
    // Hidden peers are neighbours all the same.
    EXPECT_EQ(statistics.neighbours, neighbours + 2);
    EXPECT_EQ(statistics.queued, 0);
}

TEST_F(MeshRouterPublicTest, UpdatesCarryCustodyOnEndingsAndStopAfterAFalseAlarm)
{
    const QString id = SocialProfileControl::newToken();
    publish(QStringLiteral("help"), true, sos(id, time.now(), a.identity->id()));
    time.advance(seconds(121));
    const AreaPost info = test::run(a->publishUpdate(id, QStringLiteral("coming"), std::nullopt, AuthorUpdateStatus::info));
    // An update that merely informs asks for no custody. The one that ends the matter does, as the
    // next checks show.
    EXPECT_FALSE(bodyOf(Access::areaUpdates(*a).frames().at(info.id())).contains("wantCustody"));
    const AreaPost resolved =
        test::run(a->publishUpdate(id, QStringLiteral("safe"), std::nullopt, AuthorUpdateStatus::resolved));
    const Json held = bodyOf(Access::areaUpdates(*a).frames().at(resolved.id()));
    EXPECT_EQ(held["wantCustody"], true);
    EXPECT_EQ(held["sos"], true);
    // An update lives no longer than its original. The SOS is 121 s old, so 21,600,000 - 121,000 =
    // 21,479,000 ms remain, and both deadlines fall at the same instant.
    EXPECT_EQ(held["lifetimeMs"], 21'600'000 - 121'000);
    EXPECT_EQ(state(a)._deadlines.at(resolved.id()), state(a)._publicDeadlines.at(id));
    EXPECT_EQ(a->publicHistory().front().updates().size(), 2);

    const AreaPost post = publish(QStringLiteral("lost cat"));
    time.advance(seconds(20));
    test::run(a->publishUpdate(post.id(), QStringLiteral("oops"), std::nullopt, AuthorUpdateStatus::falseAlarm));
    // A false alarm closes the post for good: each status is tried, the endings included, and is
    // refused.
    for (const AuthorUpdateStatus status : authorUpdateStatuses) {
        test::expectError<StateError>(
            [&] { test::run(a->publishUpdate(post.id(), QStringLiteral("x"), std::nullopt, status)); },
            QStringLiteral("Public update unavailable"));
    }
}

TEST_F(MeshRouterPublicTest, RepeatedUpdateIdsReturnTheHeldUpdateOrFail)
{
    const AreaPost post = publish(QStringLiteral("road closed"));
    time.advance(seconds(30));
    const QString id = SocialProfileControl::newToken();
    const AreaPost first = test::run(a->publishUpdate(post.id(), QStringLiteral("open"), id, AuthorUpdateStatus::resolved));
    test::settle();
    const std::size_t writes = publicWrites();
    // The text is trimmed before it is compared, so " open " equals the held "open". The call
    // answers the held update and sends nothing.
    const AreaPost again = test::run(a->publishUpdate(post.id(), QStringLiteral(" open "), id, AuthorUpdateStatus::resolved));
    EXPECT_EQ(again.id(), first.id());
    test::settle();
    EXPECT_EQ(publicWrites(), writes);
    test::expectError<StateError>(
        [&] { test::run(a->publishUpdate(post.id(), QStringLiteral("shut"), id, AuthorUpdateStatus::resolved)); },
        QStringLiteral("Public update id has different content"));
    // An id chosen by the caller must have the proper form. This is an argument error, unlike the
    // state errors for a reused id or for an original that is not held.
    test::expectError<ArgumentError>(
        [&] { test::run(a->publishUpdate(post.id(), QStringLiteral("x"), QStringLiteral("bad"), AuthorUpdateStatus::info)); },
        QStringLiteral("Invalid public update id"));
    test::expectError<StateError>(
        [&] { test::run(a->publishUpdate(QStringLiteral("gone"), QStringLiteral("x"), std::nullopt, AuthorUpdateStatus::info)); },
        QStringLiteral("Original public message unavailable"));
}

TEST_F(MeshRouterPublicTest, UpdatePausesAndRatesFollowTheAuthor)
{
    const AreaPost post = publish(QStringLiteral("market"));
    time.advance(seconds(10));
    test::expectError<StateError>(
        [&] { test::run(a->publishUpdate(post.id(), QStringLiteral("later"), std::nullopt, AuthorUpdateStatus::info)); },
        QStringLiteral("Public rate limit"));
    // The clock still stands at 10 s, where the info update was refused. An update that ends the
    // matter does not wait for that pause.
    test::run(a->publishUpdate(post.id(), QStringLiteral("closed"), std::nullopt, AuthorUpdateStatus::resolved));

    std::vector<QString> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(SocialProfileControl::newToken());
        // The posts are signed by a's own identity, which lets a update them. Admitting them as
        // received avoids the pause that publishing them would start.
        ASSERT_TRUE(admit(a, postEnvelope(*a.identity, others.back())));
    }
    // With "closed" above, these three make four endings within a minute. The fifth is refused,
    // and after 60 s the same one is accepted.
    for (int i = 0; i < 3; ++i) {
        test::run(a->publishUpdate(others[i], QStringLiteral("end"), std::nullopt, AuthorUpdateStatus::resolved));
    }
    test::expectError<StateError>(
        [&] { test::run(a->publishUpdate(others[3], QStringLiteral("end"), std::nullopt, AuthorUpdateStatus::resolved)); },
        QStringLiteral("Public rate limit"));
    time.advance(seconds(60));
    test::run(a->publishUpdate(others[3], QStringLiteral("end"), std::nullopt, AuthorUpdateStatus::resolved));
}

TEST_F(MeshRouterPublicTest, ARetiredAliasSignsItsUpdatesOnlyWhileHeld)
{
    std::unique_ptr<MeshIdentity> alias = test::run(MeshIdentity::create());
    // The node gets a plain pointer and the test keeps ownership, so the alias must live for as
    // long as it is listed.
    a.aliases.push_back(alias.get());
    const QString id = SocialProfileControl::newToken();
    publish(QStringLiteral("help"), true, sos(id, time.now(), alias->id()));
    time.advance(seconds(121));
    const AreaPost update = test::run(a->publishUpdate(id, QStringLiteral("ok"), std::nullopt, AuthorUpdateStatus::info));
    // The update is signed by the identity that signed the original, not by the node's current
    // one, and it carries the alias's profile.
    EXPECT_EQ(update.profile().id, alias->id());
    const Json frame = Access::areaUpdates(*a).frames().at(update.id());
    EXPECT_TRUE(MeshWire::verifyNow(frame, alias->publicKeys()));

    // Without the alias there is no key left to sign with. The SOS is still retained, but even an
    // update that would end it fails.
    a.aliases.clear();
    test::expectError<StateError>(
        [&] { test::run(a->publishUpdate(id, QStringLiteral("ok"), std::nullopt, AuthorUpdateStatus::resolved)); },
        QStringLiteral("Original signing identity unavailable"));
}

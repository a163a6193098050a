// The public inventory exchange between routers on the hub, area flags, and restoring the public
// area at start.

#include "codec/inventory_ids.h"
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

// Both ends know the link by this one name, so the same constant serves for delivering to either
// router and for reading what either wrote.
const QString lanLink = QStringLiteral("lan:1");

constexpr Micros seconds(std::int64_t value)
{
    return std::chrono::seconds(value);
}

// The body travels as JSON text inside the frame, so it has to be parsed a second time. A frame
// without a body throws at at().
Json bodyOf(const Json &frame)
{
    return json::parse(json::toQString(frame.at("body")));
}

QString idOf(const Json &frame)
{
    return json::textField(bodyOf(frame), "id").value_or(QString());
}

Json idList(const QStringList &ids)
{
    Json list = Json::array();
    for (const QString &id : ids) {
        list.push_back(json::fromString(id));
    }
    return list;
}

// Reads the ids of an inventory or of a request in either form. The packed list is used when there
// is one, otherwise the plain array, whose order is kept.
QStringList offeredIds(const Json &body)
{
    if (const Json *packed = json::field(body, "packedIds")) {
        return InventoryIds::unpack(*packed);
    }
    QStringList ids;
    for (const Json &id : body.at("ids")) {
        ids.append(json::toQString(id));
    }
    return ids;
}

// Two nodes share one clock and start unconnected, so a test can fill them first and then watch
// what the new link brings about. The hub is declared after the nodes and is therefore destroyed
// before them.
class MeshRouterInventoryTest : public ::testing::Test {
protected:
    ManualTimeSource time;
    Node a{time};
    Node b{time};
    MeshLinkHub hub{time};
    std::unique_ptr<MeshIdentity> x = test::run(MeshIdentity::create());

    RouterState &state(Node &node) { return Access::state(*node); }

    Json postEnvelope(const MeshIdentity &author, const QString &id, bool alert = false, std::int64_t hops = 0)
    {
        AreaPostContent content;
        content.id = id;
        content.authorId = author.id();
        content.authorName = QStringLiteral("Cy");
        content.identity = author.publicKeys();
        content.text = QStringLiteral("hello");
        content.alert = alert;
        test::MeshOuter outer;
        outer.hops = hops;
        return test::meshEnvelope(author, AreaPost::originalBody(content), outer);
    }

    // Retains a post without the ingress, so no rate limits how many a test can store. The
    // deadline that the ingress would record is written first by hand.
    bool admit(Node &node, const Json &envelope)
    {
        const QString id = idOf(envelope);
        state(node)._deadlines.insert_or_assign(id, time.now().plusMicros(seconds(3600).count()));
        MeshPublicRetainOptions options;
        options.received = true;
        return test::run(Access::retainPublic(*node, id, envelope, std::move(options)));
    }

    // Each of these posts has `x` as its author, which admitUpdate relies on, because it signs its
    // updates as `x` too.
    QString admitPost(Node &node, bool alert = false)
    {
        const QString id = SocialProfileControl::newToken();
        EXPECT_TRUE(admit(node, postEnvelope(*x, id, alert)));
        return id;
    }

    // A flag by `flagger` on `postId` as it would arrive, with its valid proof of work.
    Json flagEnvelope(const MeshIdentity &flagger, const QString &postId, std::int64_t hops = 0,
                      std::int64_t reach = 3, std::optional<Json> profile = std::nullopt)
    {
        // Mining yields to the manual clock, so the task is run by runDue, which is given that
        // clock. The nonce belongs to this post and this flagger.
        const std::int64_t nonce = test::runDue(AreaFlag::mine(postId, flagger.id(), time), time);
        const Json fields = {{"ack", postId.toStdString()}, {"nonce", nonce}, {"reach", reach}};
        test::MeshOuter outer;
        outer.hops = hops;
        // A given profile takes the place of the usual one inside an otherwise complete flag, so a
        // test can spoil just that part.
        return test::meshEnvelope(
            flagger, test::meshBody(flagger, QStringLiteral("areaFlag"), SocialProfileControl::newToken(), fields,
                                    600'000, profile),
            outer);
    }

    // Offers the flag to the retaining step directly, with the profile taken from its own body and
    // lanLink as its source. Without a `current` guard the admission is unconditional; with one it
    // can be cancelled while it runs.
    bool admitFlag(Node &node, const Json &frame, Micros lifetime = seconds(600), MeshCurrent current = {})
    {
        const Json profile = bodyOf(frame).at("profile");
        return test::run(Access::retainFlag(*node, frame, PeerProfile::fromJson(profile), lanLink,
                                            time.now().plusMicros(lifetime.count()), std::move(current)));
    }

    // An author update by `x` of its retained post `postId`.
    QString admitUpdate(Node &node, const QString &postId, AuthorUpdateStatus status)
    {
        const AreaPost original = Access::originalPublicPost(*node, postId).value();
        const Json body = AreaPost::updateBody(original, QStringLiteral("news"), status, time.now());
        const Json frame = test::meshEnvelope(*x, body);
        // The journal is given the original's deadline along with the update, so the post must
        // already be retained on this node.
        const AreaUpdateAdmission admission =
            test::run(Access::areaUpdates(*node).retain(frame, original.localDeadline()));
        EXPECT_TRUE(admission.accepted);
        // As the public ingress keeps it.
        const QString id = idOf(frame);
        // The journal works out its own relay deadline for an accepted update, and that one is
        // recorded here, not the deadline of the post.
        state(node)._deadlines.insert_or_assign(id, Access::areaUpdates(*node).relayDeadline(id).value());
        return id;
    }

    // Lists the frames of one kind that this router wrote on the link, in the order of writing;
    // several tests depend on that order.
    std::vector<Json> written(Node &from, const char *kind)
    {
        return test::framesOfKind(hub, lanLink, kind, from.router.get());
    }

    // Passes a bare body to the control step, without an envelope and without going through
    // receive(). Settling afterwards lets the requests or frames it causes reach the hub.
    void control(Node &node, Json body)
    {
        test::run(Access::receivePublicControl(*node, lanLink, std::move(body)));
        test::settle();
    }
};

} // namespace

TEST_F(MeshRouterInventoryTest, AGreetedLinkIsOfferedAlertsFirstAndServedEachIdOnce)
{
    std::vector<QString> alerts;
    std::vector<QString> others;
    // The alerts are scattered among the rest at i = 2, 8, 14, 20 and 26, so finding them first in
    // the inventory cannot be due to the order of arrival.
    for (int i = 0; i < 30; ++i) {
        (i % 6 == 2 ? alerts : others).push_back(admitPost(a, i % 6 == 2));
    }
    ASSERT_EQ(alerts.size(), 5U);
    // Flags: ten on offered posts, one on a post that is not offered, one that used up its reach.
    std::vector<std::unique_ptr<MeshIdentity>> flaggers;
    for (int i = 0; i < 12; ++i) {
        flaggers.push_back(test::run(MeshIdentity::create()));
    }
    for (int i = 0; i < 10; ++i) {
        // others.back() is the newest ordinary post, which is certain to be among those offered.
        ASSERT_TRUE(admitFlag(a, flagEnvelope(*flaggers[i], others.back())));
    }
    // An inventory holds 24 posts: 5 alerts and the 19 newest of the 25 others. others.front() is
    // the oldest and falls outside, so this flag must not be offered.
    ASSERT_TRUE(admitFlag(a, flagEnvelope(*flaggers[10], others.front())));
    // Three hops with a reach of 3 leave none for the next node, so this flag stays with A.
    ASSERT_TRUE(admitFlag(a, flagEnvelope(*flaggers[11], others.back(), 3)));
    // Updates: terminal ones come first.
    std::vector<QString> infos;
    std::vector<QString> endings;
    // The ten updates go to ten different posts, others[24] down to others[20] for the infos and
    // others[19] down to others[15] for the endings. No post comes near its own limit of updates.
    for (int i = 0; i < 5; ++i) {
        infos.push_back(admitUpdate(a, others[29 - 5 - i], AuthorUpdateStatus::info));
        endings.push_back(admitUpdate(a, others[29 - 10 - i], AuthorUpdateStatus::resolved));
    }
    // b holds two of the posts already.
    ASSERT_TRUE(admit(b, Access::cachedFrame(*a, others[23]).value()));
    ASSERT_TRUE(admit(b, Access::cachedFrame(*a, alerts[0]).value()));

    test::run(hub.connect(*a, *b, lanLink));
    test::run(a->announce());
    test::run(b->announce());
    test::settle();

    const std::vector<Json> inventories = written(a, "areaInventory");
    // One inventory each for posts, flags and updates, in this order.
    ASSERT_EQ(inventories.size(), 3U);
    QStringList expected;
    // Alerts come first and newest first, then the 19 newest ordinary posts, 24 in all.
    for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
        expected.append(*it);
    }
    for (int i = 0; i < 19; ++i) {
        expected.append(others[others.size() - 1 - i]);
    }
    const Json posts = bodyOf(inventories[0]);
    EXPECT_TRUE(posts.contains("packedIds"));
    EXPECT_EQ(offeredIds(posts), expected);
    const Json flags = bodyOf(inventories[1]);
    // Ten flags could be offered, but one inventory carries at most eight. Each entry maps a flag
    // id to the post it belongs to, so the receiver can tell whether it has that post.
    EXPECT_EQ(flags.at("flagPosts").size(), 8U);
    for (const auto &[flag, post] : flags.at("flagPosts").items()) {
        EXPECT_EQ(post, others.back().toStdString());
    }
    const QStringList updates = offeredIds(bodyOf(inventories[2]));
    // Eight of the ten updates fit. The five endings take the first places, newest first, and
    // leave three for the infos.
    ASSERT_EQ(updates.size(), 8);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(updates[i], endings[4 - i]);
    }

    // b asks for what it lacks; a serves the posts alerts first, then the updates.
    const std::vector<Json> requests = written(b, "areaRequest");
    // The third asks for the offered flags once their post has arrived and is retained.
    ASSERT_EQ(requests.size(), 3U);
    // B asks for the 24 offered posts less the two it was given before the link existed, in the
    // order of the offer.
    QStringList lacking = expected;
    lacking.removeAll(others[23]);
    lacking.removeAll(alerts[0]);
    EXPECT_EQ(offeredIds(bodyOf(requests[0])), lacking);
    EXPECT_EQ(offeredIds(bodyOf(requests[1])), updates);
    QStringList offeredFlags;
    for (const auto &[flag, post] : flags.at("flagPosts").items()) {
        offeredFlags.append(QString::fromStdString(flag));
    }
    QStringList askedFlags = offeredIds(bodyOf(requests[2]));
    // Both lists are sorted before the comparison, since only the set of flags matters here and
    // not their order.
    offeredFlags.sort();
    askedFlags.sort();
    EXPECT_EQ(askedFlags, offeredFlags);
    EXPECT_EQ(written(a, "areaFlag").size(), 8U);
    const std::vector<Json> served = written(a, "public");
    // Of the 24 offered posts B lacks 22. The 8 updates are sent under the kind "public" as well,
    // so they are counted together and told apart by id below.
    ASSERT_EQ(served.size(), 22U + 8U);
    // The two requests are served side by side, each in its own order: alerts first.
    QStringList servedPosts;
    QStringList servedUpdates;
    for (const Json &frame : served) {
        (updates.contains(idOf(frame)) ? servedUpdates : servedPosts).append(idOf(frame));
    }
    EXPECT_EQ(servedPosts, lacking);
    EXPECT_EQ(servedUpdates, updates);

    // The same request again is served no more.
    test::run(Access::receive(*a, lanLink, MeshWire::encode(requests[0])));
    test::settle();
    EXPECT_EQ(written(a, "public").size(), served.size());
}

TEST_F(MeshRouterInventoryTest, IncomingControlIsCheckedWholeAndAskedOnlyForWhatIsMissing)
{
    test::run(hub.connect(*a, *b, lanLink));
    test::settle();
    QStringList fresh;
    for (int i = 0; i < 25; ++i) {
        fresh.append(SocialProfileControl::newToken());
    }
    // With 25 ids the list is one longer than the 24 of a full post inventory. It is dropped
    // whole; A does not ask for the first 24.
    control(a, {{"kind", "areaInventory"}, {"ids", idList(fresh)}});
    EXPECT_TRUE(written(a, "areaRequest").empty());

    const QString known = admitPost(a);
    // Inside a list of allowed length a bad entry is only skipped. The id of 129 characters and
    // the post A already has are left out, and the other two are asked for in their order.
    control(a, {{"kind", "areaInventory"}, {"ids", idList({fresh[0], QString(129, 'x'), known, fresh[1]})}});
    ASSERT_EQ(written(a, "areaRequest").size(), 1U);
    EXPECT_EQ(offeredIds(bodyOf(written(a, "areaRequest").back())), QStringList({fresh[0], fresh[1]}));

    // Relayed control counts for nothing.
    test::run(Access::receivePublicControl(*a, lanLink, {{"kind", "areaInventory"}, {"ids", idList({fresh[2]})}}, 1));
    test::settle();
    EXPECT_EQ(written(a, "areaRequest").size(), 1U);

    // An update entry with an empty post id causes no request.
    control(a, {{"kind", "areaInventory"}, {"ids", idList({fresh[3]})}, {"updatePosts", {{fresh[3].toStdString(), ""}}}});
    EXPECT_EQ(written(a, "areaRequest").size(), 1U);
    // A flag entry without a post id is remembered for the link, but nothing is asked for: the
    // number of requests is still 1 at the next check.
    control(a, {{"kind", "areaInventory"}, {"ids", idList({fresh[3]})}, {"flagPosts", {{fresh[3].toStdString(), ""}}}});
    EXPECT_TRUE(state(a)._knownFlagsByLink.at(lanLink).contains(fresh[3]));
    // A packed inventory that does not unpack is dropped.
    control(a, {{"kind", "areaInventory"}, {"packedIds", "!"}});
    EXPECT_EQ(written(a, "areaRequest").size(), 1U);

    // A link never offered anything is not served.
    control(a, {{"kind", "areaRequest"}, {"ids", idList({known})}});
    EXPECT_TRUE(written(a, "public").empty());
}

TEST_F(MeshRouterInventoryTest, ARequestIsServedAtMostEightFlagsAndTheRestStayOffered)
{
    test::run(hub.connect(*a, *b, lanLink));
    test::settle();
    const QString post = admitPost(a);
    QStringList flags;
    for (int i = 0; i < 10; ++i) {
        std::unique_ptr<MeshIdentity> flagger = test::run(MeshIdentity::create());
        const Json frame = flagEnvelope(*flagger, post);
        ASSERT_TRUE(admitFlag(a, frame));
        flags.append(idOf(frame));
    }
    // The link's offers are written by hand in place of a greeting: ten flags and one post, eleven
    // ids.
    TextSet &offered = state(a)._publicInventories[lanLink];
    for (const QString &id : flags) {
        offered.insert(id);
    }
    offered.insert(post);
    QStringList request = flags;
    request.append(post);
    control(a, {{"kind", "areaRequest"}, {"ids", idList(request)}});
    // The limit of eight applies to the flags of one request; the post is served beside them and
    // does not take one of the eight places.
    const std::vector<Json> served = written(a, "areaFlag");
    ASSERT_EQ(served.size(), 8U);
    EXPECT_EQ(written(a, "public").size(), 1U);
    for (int i = 0; i < 8; ++i) {
        // The flags go out in the order in which they were requested.
        EXPECT_EQ(idOf(served[i]), flags[i]);
    }
    // Nine of the eleven offers are used up. The two flags that did not fit stay offered, so
    // asking again can still fetch them.
    EXPECT_EQ(state(a)._publicInventories.at(lanLink).size(), 2U);
    // The same request now brings the last two flags, ten in total, and the post is not sent a
    // second time.
    control(a, {{"kind", "areaRequest"}, {"ids", idList(request)}});
    EXPECT_EQ(written(a, "areaFlag").size(), 10U);
    EXPECT_EQ(written(a, "public").size(), 1U);
}

TEST_F(MeshRouterInventoryTest, AFlagOfferedBeforeItsPostIsRequestedOnceThePostIsHere)
{
    test::run(hub.connect(*a, *b, lanLink));
    test::settle();
    const QString post = SocialProfileControl::newToken();
    const QString flag = SocialProfileControl::newToken();
    // The post is unknown here, so the flag is not asked for yet; the router only remembers which
    // post it waits for.
    control(a, {{"kind", "areaInventory"}, {"ids", idList({flag})}, {"flagPosts", {{flag.toStdString(), post.toStdString()}}}});
    EXPECT_TRUE(written(a, "areaRequest").empty());
    // admit() does not pass through the ingress, so the step that asks for waiting flags is called
    // by hand below.
    ASSERT_TRUE(admit(a, postEnvelope(*x, post)));
    test::run(Access::requestKnownFlags(*a, lanLink));
    // The second call must add nothing, because the flag has already been asked for on this link.
    test::run(Access::requestKnownFlags(*a, lanLink));
    test::settle();
    ASSERT_EQ(written(a, "areaRequest").size(), 1U);
    EXPECT_EQ(offeredIds(bodyOf(written(a, "areaRequest").front())), QStringList({flag}));
}

TEST_F(MeshRouterInventoryTest, TheNinthControlFramePerLinkWithinAMinuteDrops)
{
    test::run(hub.connect(*a, *b, lanLink));
    test::settle();
    for (int i = 0; i < 9; ++i) {
        const Json fields = {{"ids", idList({SocialProfileControl::newToken()})}};
        // Here whole signed frames go through receive(). Each has a new id and offers a new one,
        // so none can be dropped as a repeat, and eight requests for nine inventories show the
        // limit itself.
        const QByteArray bytes = test::meshFrame(
            *x, test::meshBody(*x, QStringLiteral("areaInventory"), SocialProfileControl::newToken(), fields));
        test::run(Access::receive(*a, lanLink, bytes));
        test::settle();
    }
    EXPECT_EQ(written(a, "areaRequest").size(), 8U);
}

TEST_F(MeshRouterInventoryTest, OwnFlagsAreSentOnceAndRateLimited)
{
    test::run(hub.connect(*a, *b, lanLink));
    test::settle();
    std::vector<QString> posts;
    for (int i = 0; i < 5; ++i) {
        posts.push_back(admitPost(a));
    }
    test::runDue(a->flagPublic(posts[0]), time);
    // Flagging the same post again is no error, but it sends no second flag and uses up no claim,
    // as the three further flags below show.
    test::runDue(a->flagPublic(posts[0]), time);
    test::settle();
    ASSERT_EQ(written(a, "areaFlag").size(), 1U);
    const Json body = bodyOf(written(a, "areaFlag").front());
    // The flag carries this fixed name in place of the user's own; a received flag with a person's
    // name is refused, as another test checks.
    EXPECT_EQ(body.at("profile").at("name"), "Wendloper");
    EXPECT_EQ(body.at("reach"), 3);
    EXPECT_EQ(a->areaFlags().front().source, AreaFlag::localSource);
    // Together with posts[0] this makes four flags. The fifth throws, and the list stays at four.
    for (int i = 1; i < 4; ++i) {
        test::runDue(a->flagPublic(posts[i]), time);
    }
    test::expectError<StateError>([&] { test::runDue(a->flagPublic(posts[4]), time); }, QStringLiteral("Flag rate limit"));
    EXPECT_EQ(a->areaFlags().size(), 4U);
    // Unknown posts are not flagged, without an error.
    test::run(a->flagPublic(QStringLiteral("unknown")));
}

TEST_F(MeshRouterInventoryTest, ReceivedFlagsFailingAnyCheckAreRefused)
{
    const QString post = admitPost(a);
    // Both profiles start from one that would pass. One gets a different name and the other a key
    // too many, so each breaks a single rule.
    Json person = bodyOf(flagEnvelope(*x, post)).at("profile");
    person["name"] = "Ann";
    Json fourKeys = bodyOf(flagEnvelope(*x, post)).at("profile");
    fourKeys["age"] = 30;
    struct Case {
        const char *what;
        Json frame;
    };
    // A flag must carry the reach of its post, so 7 is wrong on an ordinary post with reach 3, and
    // 4 hops are more than that reach allows. The last case names a post this node does not hold.
    const Case cases[] = {
        {"a person's name", flagEnvelope(*x, post, 0, 3, person)},
        {"four profile keys", flagEnvelope(*x, post, 0, 3, fourKeys)},
        {"another reach", flagEnvelope(*x, post, 0, 7)},
        {"hops above the reach", flagEnvelope(*x, post, 4)},
        {"no retained post", flagEnvelope(*x, SocialProfileControl::newToken())},
    };
    for (const Case &entry : cases) {
        EXPECT_FALSE(admitFlag(a, entry.frame)) << entry.what;
    }
    EXPECT_TRUE(a->areaFlags().empty());
    // A refusal must leave nothing in the store either, or the flag could come back at the next
    // start.
    EXPECT_TRUE(a.flags.records().empty());

    // The deadline is cut to the post's.
    ASSERT_TRUE(admitFlag(a, flagEnvelope(*x, post, 3), seconds(7200)));
    EXPECT_EQ(a->areaFlags().front().localDeadline, state(a)._publicDeadlines.at(post));
    EXPECT_EQ(a->areaFlags().front().source, lanLink);
    // One flag per post and flagger.
    EXPECT_FALSE(admitFlag(a, flagEnvelope(*x, post)));
}

TEST_F(MeshRouterInventoryTest, FullFlagsDropTheOldestAndGuardedAdmissionsChangeNothingWhenCancelled)
{
    const QString post = admitPost(a);
    const Json filler = flagEnvelope(*x, post);
    // The router is filled to its 512 flags by hand. Flag, frame and stored record have to be put
    // in together, because the checks below compare the memory with the store. The frames may all
    // be the same, as only ids and order count here.
    for (int i = 0; i < 512; ++i) {
        const QString id = QStringLiteral("f%1").arg(i);
        AreaFlag held;
        held.id = id;
        held.flaggedPost = post;
        held.source = lanLink;
        held.localDeadline = time.now().plusMicros(seconds(600).count());
        state(a)._areaFlags.insert_or_assign(id, held);
        state(a)._flagFrames.insert_or_assign(id, filler);
        test::run(a.flags.put(id, QStringLiteral("{}")));
    }
    std::unique_ptr<MeshIdentity> flagger = test::run(MeshIdentity::create());
    const Json guarded = flagEnvelope(*flagger, post);
    int asked = 0;
    // Holds when asked before the write and turns false inside the store.
    MeshCurrent turning = [&asked] { return ++asked == 1; };
    EXPECT_FALSE(admitFlag(a, guarded, seconds(600), turning));
    // After the cancelled admission nothing may have moved: the oldest flag f0 is still there, the
    // store has its 512 records, and no claim is left for the flagger.
    EXPECT_EQ(a->areaFlags().size(), 512U);
    EXPECT_EQ(a.flags.records().size(), 512U);
    EXPECT_TRUE(state(a)._areaFlags.contains(QStringLiteral("f0")));
    EXPECT_TRUE(state(a)._flagClaims.empty());

    // The same frame passes without the guard, which a claim left over from the first attempt
    // would prevent. Now f0 has to go, from the memory and from the store, and the count stays at
    // 512.
    ASSERT_TRUE(admitFlag(a, guarded));
    EXPECT_EQ(a->areaFlags().size(), 512U);
    EXPECT_FALSE(state(a)._areaFlags.contains(QStringLiteral("f0")));
    EXPECT_FALSE(a.flags.records().contains(QStringLiteral("f0")));
    EXPECT_TRUE(a.flags.records().contains(idOf(guarded)));
}

TEST_F(MeshRouterInventoryTest, OneFlagAdmittedTwiceAtOnceIsKeptOnce)
{
    const QString post = admitPost(a);
    const Json frame = flagEnvelope(*x, post);
    const PeerProfile flagger = PeerProfile::fromJson(bodyOf(frame).at("profile"));
    const Timestamp deadline = time.now().plusMicros(seconds(600).count());
    // Both admissions are started before either is awaited, so the second begins while the first
    // may still be writing.
    const Future<bool> first = share(Access::retainFlag(*a, frame, flagger, QStringLiteral("lan:1"), deadline));
    const Future<bool> second = share(Access::retainFlag(*a, frame, flagger, QStringLiteral("lan:2"), deadline));
    // Exactly one of the two succeeds; which of them is left open.
    EXPECT_NE(test::run(first), test::run(second));
    EXPECT_EQ(a->areaFlags().size(), 1U);
}

TEST_F(MeshRouterInventoryTest, StartRestoresPostsUpdatesAndFlagsAndRemovesWhatFailsItsChecks)
{
    // What a first router kept.
    const QString kept = admitPost(a, true);
    const QString second = admitPost(a);
    const QString stretched = admitPost(a);
    AreaPostContent content;
    content.id = SocialProfileControl::newToken();
    // This author id does not belong to the identity that signs the post. admit() stores it all
    // the same, so the check at the start has to find it.
    content.authorId = QStringLiteral("someone");
    content.authorName = QStringLiteral("Cy");
    content.identity = x->publicKeys();
    content.text = QStringLiteral("fake");
    ASSERT_TRUE(admit(a, test::meshEnvelope(*x, AreaPost::originalBody(content))));
    const QString update = admitUpdate(a, second, AuthorUpdateStatus::info);
    // The post is an alert, and its flag needs a reach of 7 where one on an ordinary post needs 3.
    const Json flag = flagEnvelope(*x, kept, 0, 7);
    ASSERT_TRUE(admitFlag(a, flag));
    const Json forged = flagEnvelope(*x, second);
    ASSERT_TRUE(admitFlag(a, forged));

    Node c{time};
    // The records are copied into the stores of a second node, some of them altered on the way, as
    // if that node had been shut down with them.
    for (const auto &[id, text] : a.posts.records()) {
        Json record = json::parse(text);
        if (id == stretched) {
            // This deadline lies 20,000 seconds ahead, far beyond the 3600 the post was given, and
            // the post is removed at the start.
            record["_localDeadline"] = json::fromString(time.now().plusMicros(seconds(20'000).count()).toIsoUtc());
        }
        if (id == kept) {
            // Two recorded acceptances must come back as a custody count of 2.
            record["_accepted"] = {{"r1", true}, {"r2", true}};
        }
        test::run(c.posts.put(id, json::writeString(record)));
    }
    // The update moved to the post store, as an older version kept it there.
    test::run(c.posts.put(update, a.updates.records().begin()->second));
    for (const auto &[id, text] : a.flags.records()) {
        Json record = json::parse(text);
        if (id == idOf(forged)) {
            // The replaced signature no longer matches the flag, so the restore has to remove it
            // while the other flag stays.
            record["signature"] = json::fromString(QString(88, 'A'));
        }
        test::run(c.flags.put(id, json::writeString(record)));
    }
    const QString flagText = c.flags.records().at(idOf(flag));

    test::run(c->start());
    test::settle();
    // Only the alert and the second post return. The stretched post and the one with the foreign
    // author id are gone from the store too, so they are not read again at the next start.
    ASSERT_EQ(c.areaPosts.size(), 2U);
    EXPECT_EQ(c.areaPosts[0].id(), kept);
    EXPECT_EQ(c.areaPosts[1].id(), second);
    // The update is attached to its post again although it was found among the posts, and its
    // record has moved to the update store.
    EXPECT_EQ(c.areaPosts[1].updates().size(), 1);
    EXPECT_EQ(c.posts.records().size(), 2U);
    EXPECT_FALSE(c.posts.records().contains(update));
    EXPECT_TRUE(c.updates.records().contains(update));
    // The update is marked as seen again, so a copy that arrives later is recognised.
    EXPECT_TRUE(state(c)._seen.contains(update));
    ASSERT_EQ(c.custody.size(), 1U);
    EXPECT_EQ(c.custody.front().packetId, kept);
    EXPECT_EQ(c.custody.front().count, 2);

    ASSERT_EQ(c->areaFlags().size(), 1U);
    EXPECT_EQ(c->areaFlags().front().source, AreaFlag::restoredSource);
    EXPECT_EQ(c.flags.records().size(), 1U);
    // A flag that passes its checks keeps its stored text unchanged.
    EXPECT_EQ(c.flags.records().at(idOf(flag)), flagText);
    EXPECT_TRUE(state(c)._seen.contains(idOf(flag)));
    test::run(c->dispose());
}

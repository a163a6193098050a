// The public area across whole nodes: A–B and B–C joined, no A–C link. Posts, alerts, custody,
// private replies, the gates of one node, the area voice endpoint and the talk floor ports.
#include "wendloper/transport/hub/mesh_lab.h"


#include "codec/binary_codec.h"
#include "features/social/social_profile_control.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_bitchat_runtime.h"
#include "testing/transport_service_test_access.h"
#include "transport/area/area_board.h"
#include "transport/routes/envelope_routes.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::AreaPost;
using wendl::AuthorUpdateStatus;

using TestVoiceEndpoint = RecordingAreaVoice;

// The map must stay one that tryParse accepts, because the result is dereferenced at once: a
// refused map would not show up as a plain test failure.
wendl::AreaVoiceDescriptor testVoiceDescriptor()
{
    return *wendl::AreaVoiceDescriptor::tryParse({{"version", 1}, {"fileSize", 1}, {"fileHash", std::string(64, 'a')},
                                                  {"voiceBlocks", QByteArray(32, '\0').toBase64().toStdString()}});
}

// The StateError text a synchronous call raises, or empty.
QString raisedBy(const std::function<void()> &call)
{
    // Whatever the call returns is dropped, so this suits calls that refuse synchronously. A
    // coroutine keeps its exception in the task until it is awaited, and such a refusal would read
    // as empty here.
    try {
        call();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

// Returns the count and not a yes or no, so that a post listed twice shows as 2 instead of passing
// for present.
int countWithId(const QList<AreaPost> &posts, const QString &id)
{
    return int(std::count_if(posts.begin(), posts.end(), [&](const AreaPost &post) { return post.id() == id; }));
}

// A live flag of `post` by `flagger` that arrived on `source`.
wendl::AreaFlag liveFlag(TransportService &service, const QString &post, const QString &flagger, const QString &source)
{
    // The id joins flagger and source, so one flagger over two links makes two separate flags:
    // "f1" on "lan:l0" and on "lan:l1" give "f1lan:l0" and "f1lan:l1". The deadline is taken from
    // the service's own area clock, one hour ahead, so the flag stays live while a test advances
    // by seconds.
    wendl::AreaFlag made;
    made.id = flagger + source;
    made.flaggedPost = post;
    made.source = source;
    made.flagger.id = flagger;
    made.localDeadline = service.areaNow().plusMicros(std::chrono::hours(1).count());
    return made;
}

// The helpers share one convention: nullopt means the task ended without a refusal, and any other
// value is the refusal text, which the tests compare word for word. The int parameters are node
// positions such as a, b and c.
class AreaLab : public MeshLab {
public:
    // These tests attach endpoints of their own in place of the area voice service.
    AreaLab() { areaVoice = false; }

    // Publishes through the area port; the refusal text, or the post in `out`.
    std::optional<QString> publish(int at, const QString &text, std::optional<AreaPost> &out,
                                   AreaPublishOptions options = {})
    {
        pump(wendl::MeshRouter::postPause); // past the router's pause between own posts
        // The lambda captures nothing; service, text, options and out come in as parameters, which
        // live in the coroutine frame, so the task never depends on the closure object. The
        // assignment follows the co_await, so a refusal leaves `out` as it was.
        return finish([](TransportService &service, QString text, AreaPublishOptions options,
                         std::optional<AreaPost> &out) -> QCoro::Task<> {
            out = co_await service.area().publish(text, std::nullopt, wendl::AreaReach::surroundings, options);
        }(node(at).service(), text, std::move(options), out));
    }

    // Unlike publish, this does not pump a pause first. A test that updates soon after another
    // post of the same node has to pump for itself.
    std::optional<QString> update(int at, const QString &postId, AuthorUpdateStatus status)
    {
        return finish(node(at).service().publishAreaUpdate(postId, QStringLiteral("news"), status, std::nullopt));
    }

    // Each call uses the same sosId, so a test can look the post up with heldAt or update it
    // without getting anything back from here. Alias and time both come from the service that
    // posts.
    std::optional<QString> sos(int at)
    {
        TransportService &service = node(at).service();
        return finish(service.publishSos(QStringLiteral("Help"), service.publicSosAlias(), service.areaNow(),
                                         sosId, QStringLiteral("Ada"),
                                         wendl::SharedLocation(525200000, 134050000, 10)));
    }

    // Whether the reply started a pairing request.
    bool requestReply(int at, const AreaPost &post)
    {
        // A refusal that raises fails the test here, so a false result means only that no request
        // was started. EXPECT is needed because the ASSERT macros return without a value and do
        // not compile in a function that returns bool.
        bool started = false;
        EXPECT_EQ(finish([](TransportService &service, AreaPost post, bool &out) -> QCoro::Task<> {
                      out = co_await service.area().requestReply(post);
                  }(node(at).service(), post, started)),
                  std::nullopt);
        return started;
    }

    // Exactly one is required: a post shown twice counts as not visible, and a runUntil on this
    // would then time out.
    bool visibleAt(int at, const QString &id)
    {
        return countWithId(node(at).service().area().visiblePosts(), id) == 1;
    }

    // Looks through areaPosts, not visiblePosts, so it also finds posts that are muted, hidden, or
    // past their deadline but not yet removed. The result is a copy; call again to see a later
    // update or end.
    std::optional<AreaPost> heldAt(int at, const QString &id)
    {
        for (const AreaPost &post : node(at).service().areaPosts()) {
            if (post.id() == id) {
                return post;
            }
        }
        return std::nullopt;
    }

    // A post signed by nobody this lab knows, with its deadline `lifetime` ahead.
    AreaPost stranger(const QString &id, bool alert, wendl::Micros lifetime = std::chrono::hours(1))
    {
        // Made once per test and kept, so all stranger posts of a test have the same author, and
        // muting or blocking that author touches them all.
        if (!strangerIdentity) {
            strangerIdentity = wendl::test::run(wendl::MeshIdentity::create());
        }
        const wendl::AreaPostContent content{.id = id, .authorId = strangerIdentity->id(), .authorName = "Eve",
                                             .identity = strangerIdentity->publicKeys(), .text = "post",
                                             .alert = alert};
        // The deadline counts from node a's clock, so these posts are meant to be received there.
        // With a lifetime of ten seconds the post expires as soon as that clock has moved by ten.
        const wendl::Timestamp now = node(a).service().areaNow();
        return AreaPost::parse(AreaPost::originalBody(content), now, now.plusMicros(lifetime.count()));
    }

    // Communication turns off and on again, so that the transport replays the router's history.
    void allowAgain(int at)
    {
        // The pump between the two writes gives the node time to act on the off state. Written
        // back to back, the change could pass unnoticed and no replay would follow.
        node(at).login.allowed = false;
        pump(std::chrono::seconds(1));
        node(at).login.allowed = true;
        pump(std::chrono::seconds(1));
    }

    std::unique_ptr<wendl::MeshIdentity> strangerIdentity;
    // Fixed for the whole test, so the SOS can be sought and updated under an id that is known
    // beforehand.
    const QString sosId = wendl::SocialProfileControl::newToken();
};

class AreaLine : public AreaLab {
public:
    void SetUp() override { addLine(3); }
};

TEST_F(AreaLine, APostReachesCThroughBOnceAndACopyReplacesItInPlace)
{
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Soup at the corner"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, post->id()); }, std::chrono::seconds(30)));
    // Leaves time for a second copy to come in, since the wait above ends with the first one. The
    // count then runs over the held posts, so a hidden duplicate would show as well.
    pump(std::chrono::seconds(5));
    EXPECT_EQ(countWithId(node(c).service().areaPosts(), post->id()), 1);

    // A second, newer post makes the order observable. With a single post in the list, replacing
    // in place could not be told from removing and appending.
    std::optional<AreaPost> other;
    ASSERT_EQ(publish(b, QStringLiteral("Bread"), other), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, other->id()); }, std::chrono::seconds(30)));
    const QList<AreaPost> before = node(c).service().areaPosts();
    // The second argument of receive tells a fresh receipt (true) from a replay (false). This is
    // the path an arriving copy takes, entered directly.
    EXPECT_EQ(finish(TransportServiceTestAccess::area(node(c).service()).receive(*heldAt(c, post->id()), true)), std::nullopt);
    const QList<AreaPost> after = node(c).service().areaPosts();
    // Must be an ASSERT: the loop below indexes `before` by the size of `after`.
    ASSERT_EQ(after.size(), before.size());
    for (qsizetype i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id(), before[i].id());
    }
}

TEST_F(AreaLine, AnAlertNotifiesOnceNotWhenReplayedAndItsEndNotifiesEvenReplayed)
{
    std::optional<AreaPost> alert;
    ASSERT_EQ(publish(a, QStringLiteral("Fire on the square"), alert, AreaPublishOptions{std::nullopt, true}),
              std::nullopt);
    // Waiting for a size of exactly 1 ties the later checks to one notice; the end of the alert
    // will come as a further entry for the same id.
    ASSERT_TRUE(runUntil([&] { return node(c).areaAlerts.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(node(c).areaAlerts.front().id(), alert->id());
    EXPECT_TRUE(node(a).areaAlerts.empty()); // an own alert raises nothing

    // The router hands its history over as it starts, and the history is replayed when
    // communication is allowed again: neither raises the alert once more.
    restart(c);
    ASSERT_TRUE(runUntil([&] { return heldAt(c, alert->id()).has_value(); }, std::chrono::seconds(30)));
    allowAgain(c);
    pump(std::chrono::seconds(5));
    // C had one entry before the restart, so an empty list shows two things: the recorder starts
    // anew with the node, and neither the handover nor the replay added to it. The five seconds
    // before give a late notice time to appear.
    EXPECT_TRUE(node(c).areaAlerts.empty());

    ASSERT_EQ(update(a, alert->id(), AuthorUpdateStatus::resolved), std::nullopt);
    // Checks the last entry for ended() and not just for presence, so that a repeated notice of
    // the live alert could not satisfy the wait.
    ASSERT_TRUE(runUntil([&] { return !node(c).areaAlerts.empty() && node(c).areaAlerts.back().ended(); },
                         std::chrono::seconds(30)));

    // The replay of an ended alert still reaches the controller, which withdraws its notice.
    restart(c);
    ASSERT_TRUE(runUntil([&] { return heldAt(c, alert->id()).has_value(); }, std::chrono::seconds(30)));
    // Holding the ended alert after the start raises nothing by itself. The notice has to come
    // from the replay that allowAgain causes, so the list must be empty before that call.
    EXPECT_TRUE(node(c).areaAlerts.empty());
    allowAgain(c);
    ASSERT_TRUE(runUntil([&] { return !node(c).areaAlerts.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(node(c).areaAlerts.front().id(), alert->id());
    EXPECT_TRUE(node(c).areaAlerts.front().ended());
}

TEST_F(AreaLine, TheAuthorsCustodyTakesTheCountBReportsAndKeepsItAcrossARestart)
{
    // Alerts ask for custody.
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Road closed"), post, AreaPublishOptions{std::nullopt, true}), std::nullopt);
    // Reads the counts anew at each call, so the same lambda serves before and after the restart
    // of A. A post without a report yields 0.
    const auto custody = [&] { return node(a).service().areaRelayCounts().value(post->id()); };
    ASSERT_TRUE(runUntil([&] { return custody() == 1; }, std::chrono::seconds(30)));
    // The count is checked again only once C has the post. Before that, a count of 1 could simply
    // mean that C had not taken it yet.
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, post->id()); }, std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_EQ(custody(), 1); // C took it from B, not from A

    restart(a);
    ASSERT_TRUE(runUntil([&] { return heldAt(a, post->id()).has_value(); }, std::chrono::seconds(30)));
    // Read as soon as A holds the post again, so the count must come back with the post and not
    // wait for a new report from B.
    EXPECT_EQ(custody(), 1);
}

TEST_F(AreaLine, TheAudienceCountsRoutedPeersWithinTheReach)
{
    // Waiting for 2 first shows that C has routes to both A and B. The 1 for the close reach below
    // is then the effect of the reach (B alone, one hop away) and not of a route still missing.
    ASSERT_TRUE(runUntil([&] { return node(c).service().area().estimatedAudience(wendl::AreaReach::surroundings) == 2; },
                         std::chrono::seconds(30)));
    EXPECT_EQ(node(c).service().area().estimatedAudience(wendl::AreaReach::close), 1);
}

TEST_F(AreaLine, BlockingTheAliasOfAContactBlocksBothIdsResetsThePairingAndDropsThePosts)
{
    ASSERT_TRUE(meshPair(c, a));
    const QString aId = node(a).contactIdOfSelf();
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Garden open"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, post->id()); }, std::chrono::seconds(30)));
    TransportService &atC = node(c).service();
    // The alias signs the public post, while aId is the id C knows from the pairing. The two
    // ASSERTs that follow check the mapping between them and the consent beforehand; without them
    // the EXPECT_FALSE on the consent could pass for the wrong reason.
    const QString alias = post->profile().id;
    ASSERT_EQ(atC.areaAuthorId(alias), aId);
    ASSERT_TRUE(atC.hasConversationConsent(aId));

    // Only the alias is passed in. The block on aId, the lost consent and the dropped post all
    // have to follow from the mapping that areaAuthorId showed.
    ASSERT_EQ(finish(atC.area().blockAuthor(alias)), std::nullopt);
    EXPECT_TRUE(node(c).blacklist.isBlacklisted(alias));
    EXPECT_TRUE(node(c).blacklist.isBlacklisted(aId));
    EXPECT_FALSE(atC.hasConversationConsent(aId));
    EXPECT_FALSE(heldAt(c, post->id()).has_value());
}

TEST_F(AreaLine, AVoicePostReachesCsStreamOnceAndNeitherACopyNorAReplayAddsToIt)
{
    // The returned Detach is dropped, so these endpoints are never detached during the test.
    for (int at : {a, b, c}) {
        node(at).service().area().attachVoice(node(at).areaVoiceRecorder.endpoint());
    }
    // The author has to acknowledge the public notice before it may publish a voice post; without
    // this the call below is refused.
    ASSERT_EQ(finish(node(a).policy().acknowledgePublicNotice()), std::nullopt);
    std::vector<QString> streamed;
    node(c).service().area().newVoicePosts().listen([&](const AreaPost &post) { streamed.push_back(post.id()); });

    const QString voiceId = wendl::SocialProfileControl::newToken();
    std::optional<AreaPost> post;
    ASSERT_EQ(finish([](TransportService &service, QString voiceId, std::optional<AreaPost> &out) -> QCoro::Task<> {
                  // The first callback is a task with nothing to do. The second says whether the
                  // recording still serves its purpose; returning false would refuse the
                  // publication.
                  out = co_await service.area().publishVoiceOnce(
                      voiceId, QStringLiteral("Listen"), testVoiceDescriptor(),
                      [](QString, QString) -> QCoro::Task<> { co_return; }, [] { return true; });
              }(node(a).service(), voiceId, post)),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return streamed.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(streamed.front(), post->id());
    pump(std::chrono::seconds(5));
    // Taken as a copy before the list is emptied below. Looking it up afterwards would dereference
    // an empty optional.
    const AreaPost held = *heldAt(c, post->id());
    ASSERT_EQ(finish(TransportServiceTestAccess::area(node(c).service()).receive(held, true)), std::nullopt); // a copy
    EXPECT_EQ(streamed.size(), 1u);

    // Taken afresh: replayed it adds nothing, received it does.
    TransportService &s = node(c).service();
    // Empties the list behind the service's back, so the next receive meets a post it does not
    // hold. The post is the same in both rounds, and only the second argument decides: the stream
    // stays at 1 after the replay and goes to 2 after the receipt.
    s.area().bindablePosts().setValue(QList<AreaPost>());
    ASSERT_EQ(finish(TransportServiceTestAccess::area(node(c).service()).receive(held, false)), std::nullopt);
    EXPECT_EQ(streamed.size(), 1u);
    // Emptied once more, so that the last receipt cannot be taken for a copy of what the replay
    // brought in.
    s.area().bindablePosts().setValue(QList<AreaPost>());
    ASSERT_EQ(finish(TransportServiceTestAccess::area(node(c).service()).receive(held, true)), std::nullopt);
    EXPECT_EQ(streamed.size(), 2u);
}

TEST_F(AreaLine, AVoiceControlFromBReachesCsTransferOnBsLinkUnlessRefused)
{
    for (int at : {b, c}) {
        node(at).service().area().attachVoice(node(at).areaVoiceRecorder.endpoint());
    }
    const QString cAlias = node(c).alias();
    std::optional<wendl::AreaVoiceLink> toC;
    // The links are polled because B offers one to C only after the two have learned of each
    // other. The lambda also stores the link, so a passed ASSERT guarantees that toC holds a value
    // for the send below.
    ASSERT_TRUE(runUntil(
        [&] {
            for (const wendl::AreaVoiceLink &link : node(b).service().area().voiceLinks()) {
                if (link.peerId == cAlias) {
                    toC = link;
                }
            }
            return toC.has_value();
        },
        std::chrono::seconds(30)));
    const wendl::AreaVoiceControl query(wendl::AreaVoiceAction::query, wendl::SocialProfileControl::newToken(),
                                        wendl::SocialProfileControl::newToken());
    // Cleared so that the query is the only delivery recorded. The front element is reused below
    // as the raw frame, and the ASSERT on a size of 1 makes sure that it is the right one.
    node(c).spy().clear();
    ASSERT_EQ(finish(toC->send(query)), std::nullopt);
    std::vector<RecordingAreaVoiceTransfer::Received> &received = node(c).areaVoiceRecorder.transfer->received;
    ASSERT_TRUE(runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.front().link.peerId, node(b).alias());
    // The receiver must see the link as its own end names it, together with B's alias as the peer.
    // An answer sent over this link would otherwise go astray.
    EXPECT_EQ(received.front().link.linkId, hubLinkId(b, c));
    EXPECT_EQ(received.front().control.nonce(), query.nonce());
    EXPECT_EQ(received.front().control.postId(), query.postId());

    // The same frame from the same peer again, under each refusal: dropped without an error.
    ASSERT_EQ(node(c).spy().deliveries().size(), 1u);
    // Copied out of the spy, so the frame stays usable whatever the spy records afterwards.
    const wendl::MeshRouterSpy::Delivery delivery = node(c).spy().deliveries().front();
    TransportService &atC = node(c).service();
    // Hands the frame straight to the receiving route, without the link and without B. An empty
    // result means the frame was taken or quietly dropped; only the size of `received` tells
    // which.
    const auto again = [&] { return finish(TransportServiceTestAccess::envelopeRoutes(atC)._onMeshData(delivery.peer, delivery.payload)); };
    // Each refusal is lifted before the next is set, so every drop has a single cause: first the
    // blocked peer, then the disabled endpoint, then the restriction.
    ASSERT_EQ(finish(node(c).blacklist.add(node(b).alias())), std::nullopt);
    EXPECT_EQ(again(), std::nullopt);
    ASSERT_EQ(finish(node(c).blacklist.remove(node(b).alias())), std::nullopt);
    node(c).areaVoiceRecorder.enabled = false;
    EXPECT_EQ(again(), std::nullopt);
    node(c).areaVoiceRecorder.enabled = true;
    ASSERT_EQ(finish(node(c).contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_EQ(again(), std::nullopt);
    ASSERT_EQ(finish(node(c).contactAccess.setRestricted(false)), std::nullopt);
    // A well-formed binary frame whose map holds a kind but neither post id nor nonce. It has to
    // be dropped as quietly as a refused one, since an error here would surface from data a peer
    // chose.
    const QByteArray malformed = wendl::BinaryCodec::frame(
        wendl::BinaryFrameType::application, wendl::BinaryCodec::encodeMap({{"kind", "areaVoicerequest"}}));
    EXPECT_EQ(finish(TransportServiceTestAccess::envelopeRoutes(atC)._onMeshData(delivery.peer, malformed)), std::nullopt);
    // One check covers the three refusals and the malformed frame. The same frame is accepted
    // right after, which shows that it was still good and that the earlier drops were not a matter
    // of repetition.
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(again(), std::nullopt); // allowed again: taken
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(AreaLine, CRepliesPrivatelyToAsAidNeedThroughBAndThenChats)
{
    std::optional<AreaPost> need;
    // The first option is the kind of aid, the second the alert flag. The need is posted as aid
    // without being an alert; the plain post below has neither and serves as the counterexample
    // for canReplyTo.
    ASSERT_EQ(publish(a, QStringLiteral("Need water"), need,
                      AreaPublishOptions{wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::other}, false}),
              std::nullopt);
    std::optional<AreaPost> plain;
    ASSERT_EQ(publish(a, QStringLiteral("Hello"), plain), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, need->id()) && visibleAt(c, plain->id()); },
                         std::chrono::seconds(30)));
    TransportService &atC = node(c).service();
    // A copy as C received it. The checks below pass this same object all along, so a change in
    // their answers comes from the state of the service and not from the post.
    const AreaPost held = *heldAt(c, need->id());
    EXPECT_TRUE(atC.area().canReplyTo(held));
    EXPECT_FALSE(atC.area().canReplyTo(*heldAt(c, plain->id())));
    EXPECT_FALSE(node(a).service().area().canReplyTo(*need)); // its own
    // Empty until a pairing exists. After A accepts, the same call yields A's contact id, which is
    // how the public post leads to a private chat.
    EXPECT_FALSE(atC.area().conversationId(held).has_value());

    ASSERT_TRUE(requestReply(c, held));
    EXPECT_TRUE(atC.area().replyPending(held));
    // The second request ends without an error and reports false; requestReply would fail the test
    // if it raised.
    EXPECT_FALSE(requestReply(c, held)); // one pairing at a time

    // A knows C only by its public alias at this point, so the request is looked up under that
    // alias and not under a contact id.
    ASSERT_TRUE(runUntil([&] { return node(a).request(node(c).alias()).has_value(); }, std::chrono::seconds(30)));
    PeerConnectionRequest request = *node(a).request(node(c).alias());
    ASSERT_EQ(finish(request.accept()), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    ASSERT_TRUE(runUntil([&] { return atC.area().conversationId(held) == aId; }, std::chrono::seconds(30)));

    ASSERT_EQ(finish(node(c).send(aId, QStringLiteral("reply-1"), QStringLiteral("I have some"), false)),
              std::nullopt);
    // Exactly one receipt is wanted, so a message delivered twice would not pass.
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(a).received, QStringLiteral("reply-1")) == 1; },
                         std::chrono::seconds(30)));
}

TEST_F(AreaLine, NoPrivateReplyToAHiddenOrAnEndedAidPost)
{
    std::optional<AreaPost> need;
    ASSERT_EQ(publish(a, QStringLiteral("Need a ride"), need,
                      AreaPublishOptions{wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::other}, false}),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, need->id()); }, std::chrono::seconds(30)));
    TransportService &atC = node(c).service();
    // Replying must work at first. The refusals below are then owed to the report and to the end
    // of the post, each on its own.
    ASSERT_TRUE(atC.area().canReplyTo(*heldAt(c, need->id())));

    CommunityPolicyService &policy = node(c).policy();
    ASSERT_EQ(finish(policy.agree()), std::nullopt);
    // The report hides the post at C only, and the post stays held there. Lifting the hiding
    // brings the reply back, so the refusal was neither a removal nor a lasting mark.
    ASSERT_EQ(finish(policy.report(ReportedContent{need->id(), need->text(), need->profile()}, QStringLiteral("area"))),
              std::nullopt);
    EXPECT_FALSE(atC.area().canReplyTo(*heldAt(c, need->id())));
    ASSERT_EQ(finish(policy.unhide(need->id())), std::nullopt);
    ASSERT_TRUE(atC.area().canReplyTo(*heldAt(c, need->id())));

    ASSERT_EQ(update(a, need->id(), AuthorUpdateStatus::resolved), std::nullopt);
    // The lookup is dereferenced in the predicate, which needs the post to stay held while it is
    // being replaced. An ended post is kept and marked, not removed.
    ASSERT_TRUE(runUntil([&] { return heldAt(c, need->id())->ended(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(atC.area().canReplyTo(*heldAt(c, need->id())));
    EXPECT_FALSE(requestReply(c, *heldAt(c, need->id())));
}

TEST_F(AreaLine, AnotherNodesPostTakesNoUpdateAndBlockingItsAuthorRemovesIt)
{
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Lost cat"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(b, post->id()); }, std::chrono::seconds(30)));
    // B holds the post and could name its id, but only the author may update it. The refusal has
    // the same text as an update stopped by another gate.
    EXPECT_EQ(update(b, post->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));

    ASSERT_EQ(finish(node(b).service().area().blockAuthor(post->profile().id)), std::nullopt);
    // Blocking removes what is already held and also stops later copies. The direct receive below
    // ends without an error, so a blocked author's post is ignored, not refused.
    EXPECT_FALSE(heldAt(b, post->id()).has_value());
    EXPECT_TRUE(node(b).blacklist.isBlacklisted(post->profile().id));
    // Blocked: the next copy is not taken.
    EXPECT_EQ(finish(TransportServiceTestAccess::area(node(b).service()).receive(*post, true)), std::nullopt);
    EXPECT_FALSE(heldAt(b, post->id()).has_value());
}

// One node without links of its own. Posts of others are put in through the receive path with test
// access, which keeps routing out of these tests.
class AreaNode : public AreaLab {
public:
    void SetUp() override { add(); }
    TransportService &service() { return node(a).service(); }
    // An ASSERT failing in a helper leaves only the helper, not the test, so the checks after a
    // failed switch would still run.
    void restrict(bool restricted) { ASSERT_EQ(finish(node(a).contactAccess.setRestricted(restricted)), std::nullopt); }
};

TEST_F(AreaNode, TheRestrictionShowsOnlyAlertsAndLetsOnlyEndsAndSosOut)
{
    std::optional<AreaPost> ordinary;
    ASSERT_EQ(publish(a, QStringLiteral("Picnic"), ordinary), std::nullopt);
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("s-alert"), true), true)), std::nullopt);
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("s-plain"), false), true)), std::nullopt);
    // Three before the restriction: the own "Picnic", s-alert and s-plain. Afterwards only s-alert
    // remains, so the node's own ordinary post is hidden from view as well.
    EXPECT_EQ(service().area().visiblePosts().size(), 3);

    restrict(true);
    const QList<AreaPost> visible = service().area().visiblePosts();
    ASSERT_EQ(visible.size(), 1);
    EXPECT_EQ(visible.front().id(), QStringLiteral("s-alert"));
    std::optional<AreaPost> refused;
    EXPECT_EQ(publish(a, QStringLiteral("More"), refused), QStringLiteral("Public posting unavailable"));
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));
    // A false alarm ends the post. It passes although an info update of the very same post was
    // refused just before, so the status decides and not the post.
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::falseAlarm), std::nullopt);
    EXPECT_EQ(sos(a), std::nullopt);
}

TEST_F(AreaNode, UndiscoverableRefusesAnInfoUpdateOfAnOrdinaryPostNotOfAnSos)
{
    std::optional<AreaPost> ordinary;
    ASSERT_EQ(publish(a, QStringLiteral("Picnic"), ordinary), std::nullopt);
    ASSERT_EQ(sos(a), std::nullopt);
    // The SOS has to be held before it can be updated, hence the wait before the node is made
    // undiscoverable.
    ASSERT_TRUE(runUntil([&] { return heldAt(a, sosId).has_value(); }));
    node(a).login.visible = false;
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));
    // Lets the router's pause between own alerts pass, so the update of the SOS is judged by the
    // discoverability gate and not by its distance from the SOS itself.
    pump(wendl::MeshRouter::alertPause);
    EXPECT_EQ(update(a, sosId, AuthorUpdateStatus::info), std::nullopt);
    std::optional<AreaPost> refused;
    EXPECT_EQ(publish(a, QStringLiteral("More"), refused), QStringLiteral("Public posting unavailable"));

    // Being undiscoverable leaves an SOS possible, but with communication switched off nothing
    // goes out, and this refusal has its own text.
    node(a).login.allowed = false;
    EXPECT_EQ(sos(a), QStringLiteral("Emergency posting unavailable"));
}

TEST_F(AreaNode, TheHistoryKeeps128PostsDroppingOrdinaryOnesFirstThenTheOldestAlert)
{
    for (int i = 0; i < 128; ++i) {
        // Fills the history exactly, from p0 to p127. The flag i != 5 makes p5 the one ordinary
        // post among alerts; since it is not the oldest, its removal cannot be put down to age.
        ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("p%1").arg(i), i != 5), true)), std::nullopt);
    }
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("p128"), true), true)), std::nullopt);
    // 129 posts were offered and 128 are held. With p5 gone, every alert including the older p0
    // must have survived this step; p0 goes only when p129 finds nothing but alerts.
    EXPECT_EQ(service().areaPosts().size(), 128);
    EXPECT_FALSE(heldAt(a, QStringLiteral("p5")).has_value()); // the one ordinary post went
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("p129"), true), true)), std::nullopt);
    EXPECT_EQ(service().areaPosts().size(), 128);
    EXPECT_FALSE(heldAt(a, QStringLiteral("p0")).has_value()); // all alerts: the oldest went
    EXPECT_TRUE(heldAt(a, QStringLiteral("p129")).has_value());
}

TEST_F(AreaNode, APostAtItsDeadlineIsHiddenAndGoesAtTheNextReceipt)
{
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("short"), false, std::chrono::seconds(10)), true)),
              std::nullopt);
    EXPECT_TRUE(visibleAt(a, QStringLiteral("short")));
    // Moves the clock exactly to the deadline, not past it: a post is already expired when now
    // equals its deadline.
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(visibleAt(a, QStringLiteral("short")));
    // Reading filters expired posts but does not delete them. The list is pruned by the next
    // receive, so a caller that goes through areaPosts may still meet a post past its deadline.
    EXPECT_TRUE(heldAt(a, QStringLiteral("short")).has_value());
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(stranger(QStringLiteral("next"), false), true)), std::nullopt);
    EXPECT_FALSE(heldAt(a, QStringLiteral("short")).has_value());
}

TEST_F(AreaNode, AMutedAuthorsAlertIsKeptButNeitherShownNorNotified)
{
    const AreaPost alert = stranger(QStringLiteral("muted-alert"), true);
    // Muted before the alert arrives, so that the notice itself is put to the test. Unlike a
    // block, which keeps the post out altogether, muting lets it into the held posts and only
    // withholds view and notice.
    ASSERT_EQ(finish(node(a).policy().mute(alert.profile().id, true)), std::nullopt);
    ASSERT_EQ(finish(TransportServiceTestAccess::area(service()).receive(alert, true)), std::nullopt);
    EXPECT_TRUE(heldAt(a, alert.id()).has_value());
    EXPECT_FALSE(visibleAt(a, alert.id()));
    EXPECT_TRUE(node(a).areaAlerts.empty());
}

TEST_F(AreaNode, ClearingTheHistoryRunsInsideTheEndpointsGuardOrDirectly)
{
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Picnic"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heldAt(a, post->id()).has_value(); }));
    TestVoiceEndpoint voice;
    // The service goes on using the endpoint while it is attached, so `voice` has to outlive the
    // attachment; detach() is called well before the end of its scope.
    const Detach detach = service().area().attachVoice(voice.endpoint());
    ASSERT_EQ(finish(service().clearAreaHistory()), std::nullopt);
    EXPECT_EQ(voice.guardedRuns, 1);
    EXPECT_TRUE(service().areaPosts().isEmpty());
    // Clearing has to reach three places: the held posts, the relay counts and the router's public
    // history. A post left in the router's history could come back with the next replay.
    EXPECT_TRUE(service().areaRelayCounts().isEmpty());
    EXPECT_TRUE(TransportServiceTestAccess::meshRouter(service()).publicHistory().isEmpty());

    detach();
    ASSERT_EQ(publish(a, QStringLiteral("Again"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heldAt(a, post->id()).has_value(); }));
    ASSERT_EQ(finish(service().clearAreaHistory()), std::nullopt);
    // Still 1, although the history was emptied a second time: with no endpoint attached the
    // clearing ran without the guard.
    EXPECT_EQ(voice.guardedRuns, 1);
    EXPECT_TRUE(service().areaPosts().isEmpty());
}

TEST_F(AreaNode, ShutdownClosesTheAttachedTransferAndTheVoicePostStream)
{
    const Detach detach = service().area().attachVoice(node(a).areaVoiceRecorder.endpoint());
    ASSERT_TRUE(service().area().newVoicePosts().isOpen());
    ASSERT_EQ(finish(service().shutdown()), std::nullopt);
    // Exactly one close: the shutdown must neither forget the transfer nor close it twice.
    EXPECT_EQ(node(a).areaVoiceRecorder.transfer->closes, 1);
    EXPECT_FALSE(service().area().newVoicePosts().isOpen());
    // Closed: a change of the endpoint no longer reaches the disposed router.
    node(a).areaVoiceRecorder.enabled = false;
    // The predicate never holds, so this runs pending work up to its limit and the expectation
    // itself cannot fail. What it exercises is the effect of the change above, which would run
    // into the disposed router if it were still active.
    EXPECT_FALSE(workUntil([] { return false; }, 200));
    // Detaching after the shutdown has to remain possible, since the owner of an endpoint may let
    // go of it later than the service closes.
    detach();
}

TEST_F(AreaNode, AreaVoiceAttachesOnceAndReannouncesOncePerChange)
{
    wendl::RouterState &router = wendl::MeshRouterTestAccess::state(TransportServiceTestAccess::meshRouter(service()));
    // Compares instants for equality, so the clock must stand still between a step and the
    // announcement it provokes. Once step() has moved the clock by a millisecond, an older
    // announcement no longer counts.
    const auto announcedNow = [&] { return router._lastAnnouncement == clock.now(); };
    // Each step on its own instant, so that an announcement shows as the time of the last one.
    const auto step = [&] { clock.advance(std::chrono::milliseconds(1)); };

    TestVoiceEndpoint first;
    step();
    Detach detach = service().area().attachVoice(first.endpoint());
    EXPECT_TRUE(workUntil(announcedNow)); // the first evaluation counts
    // The refused endpoint must not displace the first one; the next step shows that changes of
    // `first` are still announced.
    EXPECT_EQ(raisedBy([&] { service().area().attachVoice(TestVoiceEndpoint().endpoint()); }),
              QStringLiteral("Public voice already attached"));

    step();
    first.enabled = false;
    EXPECT_TRUE(workUntil(announcedNow));
    step();
    first.enabled = false; // no change: no announcement
    EXPECT_FALSE(workUntil(announcedNow, 200));
    // Needs no step of its own. Nothing was announced at this instant, as the check before showed,
    // so an announcement now can only come from this change.
    first.enabled = true;
    EXPECT_TRUE(workUntil(announcedNow));

    // Keeps a second handle to the same attachment, to be called after another endpoint has taken
    // its place.
    const Detach stale = detach;
    detach();
    step();
    first.enabled = false; // detached: the effect is gone
    EXPECT_FALSE(workUntil(announcedNow, 200));
    TestVoiceEndpoint second;
    Detach next = service().area().attachVoice(second.endpoint());
    // A handle releases only the attachment it was made for. If it cleared whatever is attached, a
    // late detach by an old owner would silently cut off the new one; the refusal below shows that
    // `second` still holds the place.
    stale(); // the first endpoint's detach leaves the second attached
    EXPECT_EQ(raisedBy([&] { service().area().attachVoice(TestVoiceEndpoint().endpoint()); }),
              QStringLiteral("Public voice already attached"));
    next();
    EXPECT_EQ(raisedBy([&] { next = service().area().attachVoice(TestVoiceEndpoint().endpoint()); }), QString());
    next();
}

TEST_F(AreaNode, PublishingAVoicePostNeedsTheNoticeDiscoverabilityAnEnabledEndpointAndItsPurpose)
{
    TestVoiceEndpoint voice;
    const Detach detach = service().area().attachVoice(voice.endpoint());
    const wendl::AreaVoiceDescriptor descriptor = testVoiceDescriptor();
    const QString voiceId = wendl::SocialProfileControl::newToken();
    // The same voiceId is used for every attempt, and the last one succeeds, so a refused
    // publication does not use the id up.
    auto publishVoice = [&](bool purpose) {
        return finish(service().area().publishVoiceOnce(
            voiceId, QStringLiteral("Listen"), descriptor,
            [](QString, QString) -> QCoro::Task<> { co_return; }, [purpose] { return purpose; }));
    };
    // All gates answer with this one text, so the result cannot tell which of them refused. Each
    // attempt therefore breaks a single condition and restores it before the next, until all four
    // hold.
    const QString refused = QStringLiteral("Public voice publication unavailable");
    EXPECT_EQ(publishVoice(true), refused); // the notice was not acknowledged
    ASSERT_EQ(finish(node(a).policy().acknowledgePublicNotice()), std::nullopt);
    EXPECT_EQ(publishVoice(false), refused);
    voice.enabled = false;
    EXPECT_EQ(publishVoice(true), refused);
    voice.enabled = true;
    node(a).login.visible = false;
    EXPECT_EQ(publishVoice(true), refused);
    node(a).login.visible = true;
    EXPECT_EQ(publishVoice(true), std::nullopt);
    detach();
}

TEST_F(AreaNode, FlagsCountDistinctFlaggersOverDistinctActiveLinksAgainstTheirShare)
{
    wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(service());
    // The two senders do nothing: the links exist only to be counted as active ones, and no flag
    // travels over them.
    const auto addLink = [&](int i) {
        return finish(router.addLink(
            QStringLiteral("lan:l%1").arg(i), [](QByteArray) -> QCoro::Task<> { co_return; },
            wendl::MeshLinkMedium::localNetwork,
            [](QByteArray, wendl::TransmissionPriority) -> QCoro::Task<> { co_return; }));
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(addLink(i), std::nullopt);
    }
    const AreaPost post = stranger(QStringLiteral("flagged"), false);
    const auto flag = [&](const QString &flagger, int link) {
        return liveFlag(service(), post.id(), flagger, QStringLiteral("lan:l%1").arg(link));
    };
    TransportService &s = node(a).service();
    const QList<wendl::AreaFlag> three{flag(QStringLiteral("f1"), 0), flag(QStringLiteral("f2"), 1),
                                       flag(QStringLiteral("f3"), 2)};
    TransportServiceTestAccess::area(s).setFlags(three);
    // The share lies between the two cases tried here: 3 of 10 links (30 percent) flag the post, 3
    // of 11 (about 27 percent) do not.
    EXPECT_TRUE(service().area().isFlagged(post)); // 3 of 10 links
    // setFlags replaces the whole list. Three links carry flags here, but f1 stands behind two of
    // them, which leaves two distinct flaggers.
    TransportServiceTestAccess::area(s).setFlags(QList<wendl::AreaFlag>{flag(QStringLiteral("f1"), 0), flag(QStringLiteral("f1"), 1),
                                                    flag(QStringLiteral("f2"), 2)});
    EXPECT_FALSE(service().area().isFlagged(post)); // one flagger over two links counts once

    TransportServiceTestAccess::area(s).setFlags(three);
    // Flags are weighed when the question is asked, not when they arrive: blocking f3 leaves two
    // that count, and removing the block restores the third without the list being set again.
    ASSERT_EQ(finish(node(a).blacklist.add(QStringLiteral("f3"))), std::nullopt);
    EXPECT_FALSE(service().area().isFlagged(post)); // a blocked flagger does not count
    ASSERT_EQ(finish(node(a).blacklist.remove(QStringLiteral("f3"))), std::nullopt);
    EXPECT_TRUE(service().area().isFlagged(post));
    // The flags stay the same and only the number of active links grows, so a post can lose its
    // flagged state merely because more peers connect.
    ASSERT_EQ(addLink(10), std::nullopt);
    EXPECT_FALSE(service().area().isFlagged(post)); // 3 of 11 links
}

TEST_F(AreaNode, TunnelledFlagsCountOverTheBoundRuntimesIngressLinks)
{
    const AreaPost post = stranger(QStringLiteral("tunnelled"), false);
    QList<wendl::AreaFlag> flags;
    for (int i = 0; i < 3; ++i) {
        flags.append(liveFlag(service(), post.id(), QStringLiteral("f%1").arg(i), QStringLiteral("bitchat:t%1").arg(i)));
    }
    TransportServiceTestAccess::area(node(a).service()).setFlags(flags);
    EXPECT_FALSE(service().area().isFlagged(post)); // no runtime: the tunnel links are none of the router's

    auto runtime = std::make_shared<FakeBitchatRuntime>(service(), QByteArray(8, '\x01'), QByteArray(32, '\x02'));
    runtime->publicIngressLinks = {QStringLiteral("bitchat:t0"), QStringLiteral("bitchat:t1"),
                                   QStringLiteral("bitchat:t2")};
    // Until the runtime is bound, its ingress links do not count for the service, and the three
    // flags above come to nothing. Once it is bound, three flaggers stand on three known links.
    runtime->bind();
    EXPECT_TRUE(service().area().isFlagged(post));
    // Changed without binding again, so the links are read from the runtime at each question. Two
    // flags over the two remaining links are a full share and still not enough: the minimum
    // applies besides the share.
    runtime->publicIngressLinks.remove(QStringLiteral("bitchat:t2"));
    EXPECT_FALSE(service().area().isFlagged(post)); // two links are under the minimum of three
    runtime->release();
}

// Records a port's observations for the life of the test, and feeds the admitted ones to a
// floor of the port's bounds, as a talkie controller does.
struct FloorRecorder {
    // The time source is held by reference and must outlive the recorder, because the floor asks
    // it for the elapsed time later on.
    FloorRecorder(const TalkieFloorPort &port, const wendl::TimeSource &time)
        : floor(port.maxSpeakers, [&time] { return time.elapsed(); })
    {
        // `accepts` is copied into the listener, so the listener does not need the port object for
        // it. `this` is captured too, so the recorder has to stay where it was built.
        port.observations.listen(&context, [this, accepts = port.accepts](
                                               const wendl::TalkieFloorObservation &observation) {
            // Recorded before the admission check, so a test can tell a signal that never arrived
            // from one that arrived and was not admitted to the floor.
            seen.push_back(observation);
            if (accepts(observation.peerId)) {
                floor.receive(observation.peerId, observation.signal);
            }
        });
    }
    QObject context;
    std::vector<wendl::TalkieFloorObservation> seen;
    wendl::TalkieFloor floor;
};

class FloorPair : public AreaLab {
public:
    void SetUp() override
    {
        add();
        add();
        hubLink(a, b);
    }
    // An empty result means only that the call did not raise. A signal that was held back ends the
    // same way, so the tests have to look at the receiving side to learn whether anything went
    // out.
    std::optional<QString> send(TalkieFloorPort &port, bool holds, std::function<bool()> wanted = [] { return true; })
    {
        return finish(port.send(wendl::TalkieFloorSignal(speaker, holds), std::move(wanted)));
    }
    // The clip the next signal names.
    QString speaker = QString(24, u'S');
};

TEST_F(FloorPair, APrivateHoldAndReleaseReachBsPortWhichAdmitsOnlyAWhileAllowed)
{
    ASSERT_TRUE(meshPair(a, b));
    const QString aId = node(a).contactIdOfSelf();
    const QString bId = node(b).contactIdOfSelf();
    // Each end opens its port under the contact id of the other: A's port names B, and B's port
    // names A.
    TalkieFloorPort toB = node(a).service().privateTalkieFloor(bId);
    const TalkieFloorPort atB = node(b).service().privateTalkieFloor(aId);
    FloorRecorder heard(atB, clock);

    // The raw deliveries are compared as well as the observations. A frame that was sent and then
    // ignored by B's port would leave `seen` empty too, but it would raise this count.
    const std::size_t before = node(b).spy().deliveries().size();
    ASSERT_EQ(send(toB, true, [] { return false; }), std::nullopt); // no longer wanted: nothing goes
    pump(std::chrono::seconds(2));
    EXPECT_EQ(node(b).spy().deliveries().size(), before);
    EXPECT_TRUE(heard.seen.empty());

    ASSERT_EQ(send(toB, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 1; }));
    EXPECT_EQ(heard.seen.back().peerId, aId);
    EXPECT_TRUE(heard.seen.back().signal.state());
    EXPECT_EQ(heard.floor.speakers(), QStringList{aId});
    ASSERT_EQ(send(toB, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 2; }));
    EXPECT_FALSE(heard.seen.back().signal.state());
    EXPECT_TRUE(heard.floor.speakers().isEmpty());

    EXPECT_TRUE(atB.accepts(aId));
    // B's own id is refused on the port it keeps for A, so the port admits the one contact it was
    // opened for.
    EXPECT_FALSE(atB.accepts(bId));
    ASSERT_EQ(finish(node(b).policy().mute(aId, true)), std::nullopt);
    EXPECT_FALSE(atB.accepts(aId));
    // The mute is lifted before the block is set, so the last refusal can only come from the
    // blacklist.
    ASSERT_EQ(finish(node(b).policy().mute(aId, false)), std::nullopt);
    ASSERT_EQ(finish(node(b).blacklist.add(aId)), std::nullopt);
    EXPECT_FALSE(atB.accepts(aId));
}

TEST_F(FloorPair, APublicReleaseGoesUnderTheHoldingAliasAndAHoldNeedsThePublishingRight)
{
    TestVoiceEndpoint voiceA;
    TestVoiceEndpoint voiceB;
    const Detach detachA = node(a).service().area().attachVoice(voiceA.endpoint());
    const Detach detachB = node(b).service().area().attachVoice(voiceB.endpoint());
    TalkieFloorPort fromA = node(a).service().area().publicFloor();
    const TalkieFloorPort atB = node(b).service().area().publicFloor();
    FloorRecorder heard(atB, clock);

    // Without the notice a hold is not sent; the release of that hold is.
    ASSERT_EQ(send(fromA, true), std::nullopt);
    pump(std::chrono::seconds(2));
    EXPECT_TRUE(heard.seen.empty());
    ASSERT_EQ(send(fromA, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 1; }));
    EXPECT_FALSE(heard.seen.back().signal.state());
    // A release without a hold sends nothing.
    ASSERT_EQ(send(fromA, false), std::nullopt);
    pump(std::chrono::seconds(2));
    EXPECT_EQ(heard.seen.size(), 1u);

    ASSERT_EQ(finish(node(a).policy().acknowledgePublicNotice()), std::nullopt);
    // Noted before the rotation. The release below has to carry this alias, although the node
    // already goes by another one by then.
    const QString holder = node(a).alias();
    speaker = QString(24, u'T'); // a new recording
    ASSERT_EQ(send(fromA, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 2; }));
    EXPECT_EQ(heard.seen.back().peerId, holder);
    EXPECT_EQ(heard.floor.speakers(), QStringList{holder});

    wendl::Future<bool> rotated = TransportServiceTestAccess::discovery(node(a).service()).rotate(true);
    ASSERT_TRUE(runUntil([&] { return rotated.isReady(); }));
    // Makes sure that the alias really changed; otherwise the release under the old alias would
    // prove nothing.
    ASSERT_NE(TransportServiceTestAccess::discovery(node(a).service()).current().id(), holder);
    ASSERT_EQ(send(fromA, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 3; }));
    // B's floor keeps speakers by peer id. Released under the new alias, the old one would stay on
    // the floor as if it were still speaking; under the holding alias the list becomes empty.
    EXPECT_EQ(heard.seen.back().peerId, holder);
    EXPECT_FALSE(heard.seen.back().signal.state());
    EXPECT_TRUE(heard.floor.speakers().isEmpty());

    // Not discoverable: the hold stays home, its release goes.
    node(a).login.visible = false;
    speaker = QString(24, u'U');
    ASSERT_EQ(send(fromA, true), std::nullopt);
    pump(std::chrono::seconds(2));
    // Still three: release without notice, hold under the first alias, release after the rotation.
    // The fourth, once the node is undiscoverable, is a release again, so a listener can always be
    // told that a hold is over.
    EXPECT_EQ(heard.seen.size(), 3u);
    ASSERT_EQ(send(fromA, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 4; }));
    EXPECT_FALSE(heard.seen.back().signal.state());

    ASSERT_EQ(finish(node(b).policy().mute(holder, true)), std::nullopt);
    EXPECT_FALSE(atB.accepts(holder));
    detachA();
    detachB();
}

TEST_F(FloorPair, OneLiveFlagOfAVerifiedContactFlagsAPost)
{
    ASSERT_TRUE(meshPair(a, b));
    const QString bId = node(b).contactIdOfSelf();
    TransportService &service = node(a).service();
    const QString postId = QStringLiteral("post-1");
    wendl::AreaPost post = stranger(postId, false);
    // The flag names B's public alias and comes over a link the router does not have, so it adds
    // nothing to the count by links. Only the rule for verified contacts can make it matter.
    TransportServiceTestAccess::area(service).setFlags(QList<wendl::AreaFlag>{liveFlag(service, postId, node(b).alias(), QStringLiteral("lan:gone"))});
    EXPECT_FALSE(service.area().isFlagged(post)); // a contact, not verified: one flag is not enough

    // Sets the verified fingerprint to the one already known, which makes B a verified contact.
    // The flag list is untouched; the answer changes because the contact's standing is read at
    // each question.
    restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
    EXPECT_TRUE(service.area().isFlagged(post));
    // The flag carries the alias while the block is on the contact id, so the two have to be
    // matched before the flag can be dropped.
    ASSERT_EQ(finish(node(a).blacklist.add(bId)), std::nullopt);
    EXPECT_FALSE(service.area().isFlagged(post)); // blocked, the flag is no candidate
}

TEST_F(FloorPair, TheMonitorRuleWantsAVerifiedUnchangedContactOutsideTheRestriction)
{
    ASSERT_TRUE(meshPair(a, b));
    const QString bId = node(b).contactIdOfSelf();
    TransportService &service = node(a).service();
    ContactStanding &contacts = node(a).contacts();
    // Shows that the pairing works and that the ordinary private floor is open, so the refusals
    // below belong to the stricter monitor rule alone.
    ASSERT_TRUE(service.privateTalkieFloor(bId).accepts(bId));
    const QString known = contacts.knownFingerprint(bId);
    ASSERT_FALSE(known.isEmpty());
    // A monitor port built now is allowed exactly when the rule holds.
    const auto monitorAllowed = [&] { return service.babyMonitorPort(bId, QString(24, u'M')).allowed(); };
    EXPECT_FALSE(monitorAllowed()); // unverified

    restoreVerifiedFingerprint(contacts, bId, known);
    EXPECT_TRUE(monitorAllowed());
    // The contact is still marked as verified, but with another fingerprint than the known one.
    // Having been verified once is not enough; the two values must agree.
    restoreVerifiedFingerprint(contacts, bId, QStringLiteral("another fingerprint"));
    EXPECT_FALSE(monitorAllowed()); // the known identity is not the verified one
    // Put right again before the restriction is set, so that the last refusal has the restriction
    // as its only cause.
    restoreVerifiedFingerprint(contacts, bId, known);
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_FALSE(monitorAllowed());
}

} // namespace
} // namespace wendloper::test

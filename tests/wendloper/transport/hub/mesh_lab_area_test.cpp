// The public area across whole nodes: A–B and B–C joined, no A–C link. Posts, alerts, custody,
// private replies, the gates of one node, the area voice endpoint and the talk floor ports.
#include "wendloper/transport/hub/mesh_lab.h"

#include "transport/hub/transport_service_state.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::AreaPost;
using wendl::AuthorUpdateStatus;

// A transfer that records every control it is handed, and its close.
class RecordingTransfer final : public AreaVoiceTransfer {
public:
    QCoro::Task<> receive(wendl::AreaVoiceLink link, wendl::AreaVoiceControl control) override
    {
        received.emplace_back(std::move(link), std::move(control));
        co_return;
    }
    QCoro::Task<> close() override
    {
        ++closes;
        co_return;
    }
    std::vector<std::pair<wendl::AreaVoiceLink, wendl::AreaVoiceControl>> received;
    int closes = 0;
};

// An area voice endpoint whose guarded run counts its runs.
struct TestVoiceEndpoint {
    std::shared_ptr<RecordingTransfer> transfer = std::make_shared<RecordingTransfer>();
    // A property, so that the transport's effect follows it.
    QProperty<bool> enabled{true};
    int guardedRuns = 0;

    std::shared_ptr<AreaVoiceEndpoint> endpoint()
    {
        auto record = std::make_shared<AreaVoiceEndpoint>();
        record->transfer = [this] { return std::static_pointer_cast<AreaVoiceTransfer>(transfer); };
        record->enabled = [this] { return enabled.value(); };
        record->guardedRun = [this](AreaVoiceEndpoint::Step step) -> QCoro::Task<> {
            ++guardedRuns;
            co_await step();
        };
        return record;
    }
};

wendl::AreaVoiceDescriptor testVoiceDescriptor()
{
    return *wendl::AreaVoiceDescriptor::tryParse({{"version", 1}, {"fileSize", 1}, {"fileHash", std::string(64, 'a')},
                                                  {"voiceBlocks", QByteArray(32, '\0').toBase64().toStdString()}});
}

// The StateError text a synchronous call raises, or empty.
QString raisedBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

int countWithId(const QList<AreaPost> &posts, const QString &id)
{
    return int(std::count_if(posts.begin(), posts.end(), [&](const AreaPost &post) { return post.id() == id; }));
}

class AreaLab : public MeshLab {
public:
    // These tests attach endpoints of their own in place of the area voice service.
    AreaLab() { areaVoice = false; }

    // Publishes through the area port; the refusal text, or the post in `out`.
    std::optional<QString> publish(int at, const QString &text, std::optional<AreaPost> &out,
                                   AreaPublishOptions options = {})
    {
        pump(wendl::MeshRouter::postPause); // past the router's pause between own posts
        return finish([](TransportService &service, QString text, AreaPublishOptions options,
                         std::optional<AreaPost> &out) -> QCoro::Task<> {
            out = co_await service.publishArea(text, std::nullopt, wendl::AreaReach::surroundings, options);
        }(node(at).service(), text, std::move(options), out));
    }

    std::optional<QString> update(int at, const QString &postId, AuthorUpdateStatus status)
    {
        return finish(node(at).service().publishAreaUpdate(postId, QStringLiteral("news"), status, std::nullopt));
    }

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
        bool started = false;
        EXPECT_EQ(finish([](TransportService &service, AreaPost post, bool &out) -> QCoro::Task<> {
                      out = co_await service.requestAreaReply(post);
                  }(node(at).service(), post, started)),
                  std::nullopt);
        return started;
    }

    bool visibleAt(int at, const QString &id)
    {
        return countWithId(node(at).service().visibleAreaPosts(), id) == 1;
    }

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
        if (!strangerIdentity) {
            strangerIdentity = wendl::test::run(wendl::MeshIdentity::create());
        }
        const wendl::AreaPostContent content{.id = id, .authorId = strangerIdentity->id(), .authorName = "Eve",
                                             .identity = strangerIdentity->publicKeys(), .text = "post",
                                             .alert = alert};
        const wendl::Timestamp now = node(a).service().areaNow();
        return AreaPost::parse(AreaPost::originalBody(content), now, now.plusMicros(lifetime.count()));
    }

    std::unique_ptr<wendl::MeshIdentity> strangerIdentity;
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
    pump(std::chrono::seconds(5));
    EXPECT_EQ(countWithId(node(c).service().areaPosts(), post->id()), 1);

    std::optional<AreaPost> other;
    ASSERT_EQ(publish(b, QStringLiteral("Bread"), other), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, other->id()); }, std::chrono::seconds(30)));
    const QList<AreaPost> before = node(c).service().areaPosts();
    EXPECT_EQ(finish(node(c).service()._receiveArea(*heldAt(c, post->id()))), std::nullopt);
    const QList<AreaPost> after = node(c).service().areaPosts();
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
    ASSERT_TRUE(runUntil([&] { return node(c).areaAlerts.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(node(c).areaAlerts.front().id(), alert->id());
    EXPECT_TRUE(node(a).areaAlerts.empty()); // an own alert raises nothing

    restart(c);
    ASSERT_TRUE(runUntil([&] { return heldAt(c, alert->id()).has_value(); }, std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_TRUE(node(c).areaAlerts.empty());

    ASSERT_EQ(update(a, alert->id(), AuthorUpdateStatus::resolved), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return !node(c).areaAlerts.empty() && node(c).areaAlerts.back().ended(); },
                         std::chrono::seconds(30)));
}

TEST_F(AreaLine, CRepliesPrivatelyToAsAidNeedThroughBAndThenChats)
{
    std::optional<AreaPost> need;
    ASSERT_EQ(publish(a, QStringLiteral("Need water"), need,
                      AreaPublishOptions{wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::other}, false}),
              std::nullopt);
    std::optional<AreaPost> plain;
    ASSERT_EQ(publish(a, QStringLiteral("Hello"), plain), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(c, need->id()) && visibleAt(c, plain->id()); },
                         std::chrono::seconds(30)));
    TransportService &atC = node(c).service();
    const AreaPost held = *heldAt(c, need->id());
    EXPECT_TRUE(atC.canReplyToAreaPost(held));
    EXPECT_FALSE(atC.canReplyToAreaPost(*heldAt(c, plain->id())));
    EXPECT_FALSE(node(a).service().canReplyToAreaPost(*need)); // its own
    EXPECT_FALSE(atC.areaConversationId(held).has_value());

    ASSERT_TRUE(requestReply(c, held));
    EXPECT_TRUE(atC.areaReplyPending(held));
    EXPECT_FALSE(requestReply(c, held)); // one pairing at a time

    ASSERT_TRUE(runUntil([&] { return node(a).request(node(c).alias()).has_value(); }, std::chrono::seconds(30)));
    PeerConnectionRequest request = *node(a).request(node(c).alias());
    ASSERT_EQ(finish(request.accept()), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    ASSERT_TRUE(runUntil([&] { return atC.areaConversationId(held) == aId; }, std::chrono::seconds(30)));

    ASSERT_EQ(finish(node(c).send(aId, QStringLiteral("reply-1"), QStringLiteral("I have some"), false)),
              std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(a).received, QStringLiteral("reply-1")) == 1; },
                         std::chrono::seconds(30)));
}

TEST_F(AreaLine, AnotherNodesPostTakesNoUpdateAndBlockingItsAuthorRemovesIt)
{
    std::optional<AreaPost> post;
    ASSERT_EQ(publish(a, QStringLiteral("Lost cat"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return visibleAt(b, post->id()); }, std::chrono::seconds(30)));
    EXPECT_EQ(update(b, post->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));

    ASSERT_EQ(finish(node(b).service().blockAreaAuthor(post->profile().id)), std::nullopt);
    EXPECT_FALSE(heldAt(b, post->id()).has_value());
    EXPECT_TRUE(node(b).blacklist.isBlacklisted(post->profile().id));
    // Blocked: the next copy is not taken.
    EXPECT_EQ(finish(node(b).service()._receiveArea(*post)), std::nullopt);
    EXPECT_FALSE(heldAt(b, post->id()).has_value());
}

class AreaNode : public AreaLab {
public:
    void SetUp() override { add(); }
    TransportService &service() { return node(a).service(); }
    void restrict(bool restricted) { ASSERT_EQ(finish(node(a).contactAccess.setRestricted(restricted)), std::nullopt); }
};

TEST_F(AreaNode, TheRestrictionShowsOnlyAlertsAndLetsOnlyEndsAndSosOut)
{
    std::optional<AreaPost> ordinary;
    ASSERT_EQ(publish(a, QStringLiteral("Picnic"), ordinary), std::nullopt);
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("s-alert"), true))), std::nullopt);
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("s-plain"), false))), std::nullopt);
    EXPECT_EQ(service().visibleAreaPosts().size(), 3);

    restrict(true);
    const QList<AreaPost> visible = service().visibleAreaPosts();
    ASSERT_EQ(visible.size(), 1);
    EXPECT_EQ(visible.front().id(), QStringLiteral("s-alert"));
    std::optional<AreaPost> refused;
    EXPECT_EQ(publish(a, QStringLiteral("More"), refused), QStringLiteral("Public posting unavailable"));
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::falseAlarm), std::nullopt);
    EXPECT_EQ(sos(a), std::nullopt);
}

TEST_F(AreaNode, UndiscoverableRefusesAnInfoUpdateOfAnOrdinaryPostNotOfAnSos)
{
    std::optional<AreaPost> ordinary;
    ASSERT_EQ(publish(a, QStringLiteral("Picnic"), ordinary), std::nullopt);
    ASSERT_EQ(sos(a), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heldAt(a, sosId).has_value(); }));
    node(a).login.visible = false;
    EXPECT_EQ(update(a, ordinary->id(), AuthorUpdateStatus::info), QStringLiteral("Public update unavailable"));
    pump(wendl::MeshRouter::alertPause);
    EXPECT_EQ(update(a, sosId, AuthorUpdateStatus::info), std::nullopt);
    std::optional<AreaPost> refused;
    EXPECT_EQ(publish(a, QStringLiteral("More"), refused), QStringLiteral("Public posting unavailable"));

    node(a).login.allowed = false;
    EXPECT_EQ(sos(a), QStringLiteral("Emergency posting unavailable"));
}

TEST_F(AreaNode, TheHistoryKeeps128PostsDroppingOrdinaryOnesFirstThenTheOldestAlert)
{
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("p%1").arg(i), i != 5))), std::nullopt);
    }
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("p128"), true))), std::nullopt);
    EXPECT_EQ(service().areaPosts().size(), 128);
    EXPECT_FALSE(heldAt(a, QStringLiteral("p5")).has_value()); // the one ordinary post went
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("p129"), true))), std::nullopt);
    EXPECT_EQ(service().areaPosts().size(), 128);
    EXPECT_FALSE(heldAt(a, QStringLiteral("p0")).has_value()); // all alerts: the oldest went
    EXPECT_TRUE(heldAt(a, QStringLiteral("p129")).has_value());
}

TEST_F(AreaNode, APostAtItsDeadlineIsHiddenAndGoesAtTheNextReceipt)
{
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("short"), false, std::chrono::seconds(10)))),
              std::nullopt);
    EXPECT_TRUE(visibleAt(a, QStringLiteral("short")));
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(visibleAt(a, QStringLiteral("short")));
    EXPECT_TRUE(heldAt(a, QStringLiteral("short")).has_value());
    ASSERT_EQ(finish(service()._receiveArea(stranger(QStringLiteral("next"), false))), std::nullopt);
    EXPECT_FALSE(heldAt(a, QStringLiteral("short")).has_value());
}

TEST_F(AreaNode, AMutedAuthorsAlertIsKeptButNeitherShownNorNotified)
{
    const AreaPost alert = stranger(QStringLiteral("muted-alert"), true);
    ASSERT_EQ(finish(node(a).policy().mute(alert.profile().id, true)), std::nullopt);
    ASSERT_EQ(finish(service()._receiveArea(alert)), std::nullopt);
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
    const Detach detach = service().attachAreaVoice(voice.endpoint());
    ASSERT_EQ(finish(service().clearAreaHistory()), std::nullopt);
    EXPECT_EQ(voice.guardedRuns, 1);
    EXPECT_TRUE(service().areaPosts().isEmpty());
    EXPECT_TRUE(service().areaRelayCounts().isEmpty());
    EXPECT_TRUE(service()._meshRouter().publicHistory().isEmpty());

    detach();
    ASSERT_EQ(publish(a, QStringLiteral("Again"), post), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heldAt(a, post->id()).has_value(); }));
    ASSERT_EQ(finish(service().clearAreaHistory()), std::nullopt);
    EXPECT_EQ(voice.guardedRuns, 1);
    EXPECT_TRUE(service().areaPosts().isEmpty());
}

TEST_F(AreaNode, AreaVoiceAttachesOnceAndReannouncesOncePerChange)
{
    wendl::RouterState &router = wendl::MeshRouterTestAccess::state(service()._meshRouter());
    const auto announcedNow = [&] { return router._lastAnnouncement == clock.now(); };
    // Each step on its own instant, so that an announcement shows as the time of the last one.
    const auto step = [&] { clock.advance(std::chrono::milliseconds(1)); };

    TestVoiceEndpoint first;
    step();
    Detach detach = service().attachAreaVoice(first.endpoint());
    EXPECT_TRUE(workUntil(announcedNow)); // the first evaluation counts
    EXPECT_EQ(raisedBy([&] { service().attachAreaVoice(TestVoiceEndpoint().endpoint()); }),
              QStringLiteral("Public voice already attached"));

    step();
    first.enabled = false;
    EXPECT_TRUE(workUntil(announcedNow));
    step();
    first.enabled = false; // no change: no announcement
    EXPECT_FALSE(workUntil(announcedNow, 200));
    first.enabled = true;
    EXPECT_TRUE(workUntil(announcedNow));

    const Detach stale = detach;
    detach();
    step();
    first.enabled = false; // detached: the effect is gone
    EXPECT_FALSE(workUntil(announcedNow, 200));
    TestVoiceEndpoint second;
    Detach next = service().attachAreaVoice(second.endpoint());
    stale(); // the first endpoint's detach leaves the second attached
    EXPECT_EQ(raisedBy([&] { service().attachAreaVoice(TestVoiceEndpoint().endpoint()); }),
              QStringLiteral("Public voice already attached"));
    next();
    EXPECT_EQ(raisedBy([&] { next = service().attachAreaVoice(TestVoiceEndpoint().endpoint()); }), QString());
    next();
}

TEST_F(AreaNode, PublishingAVoicePostNeedsTheNoticeDiscoverabilityAnEnabledEndpointAndItsPurpose)
{
    TestVoiceEndpoint voice;
    const Detach detach = service().attachAreaVoice(voice.endpoint());
    const wendl::AreaVoiceDescriptor descriptor = testVoiceDescriptor();
    const QString voiceId = wendl::SocialProfileControl::newToken();
    auto publishVoice = [&](bool purpose) {
        return finish(service().publishAreaVoiceOnce(
            voiceId, QStringLiteral("Listen"), descriptor,
            [](QString, QString) -> QCoro::Task<> { co_return; }, [purpose] { return purpose; }));
    };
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
    wendl::MeshRouter &router = service()._meshRouter();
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
        wendl::AreaFlag made;
        made.id = flagger + QString::number(link);
        made.flaggedPost = post.id();
        made.source = QStringLiteral("lan:l%1").arg(link);
        made.flagger.id = flagger;
        made.localDeadline = service().areaNow().plusMicros(std::chrono::hours(1).count());
        return made;
    };
    TransportServiceState &s = node(a).transportState();
    const QList<wendl::AreaFlag> three{flag(QStringLiteral("f1"), 0), flag(QStringLiteral("f2"), 1),
                                       flag(QStringLiteral("f3"), 2)};
    s.areaFlags = three;
    EXPECT_TRUE(service().isAreaFlagged(post)); // 3 of 10 links
    s.areaFlags = QList<wendl::AreaFlag>{flag(QStringLiteral("f1"), 0), flag(QStringLiteral("f1"), 1),
                                         flag(QStringLiteral("f2"), 2)};
    EXPECT_FALSE(service().isAreaFlagged(post)); // one flagger over two links counts once

    s.areaFlags = three;
    ASSERT_EQ(finish(node(a).blacklist.add(QStringLiteral("f3"))), std::nullopt);
    EXPECT_FALSE(service().isAreaFlagged(post)); // a blocked flagger does not count
    ASSERT_EQ(finish(node(a).blacklist.remove(QStringLiteral("f3"))), std::nullopt);
    EXPECT_TRUE(service().isAreaFlagged(post));
    ASSERT_EQ(addLink(10), std::nullopt);
    EXPECT_FALSE(service().isAreaFlagged(post)); // 3 of 11 links
}

// Records a port's observations for the life of the test.
struct FloorRecorder {
    explicit FloorRecorder(const TalkieFloorPort &port)
    {
        port.observations.listen(&context, [this](const wendl::TalkieFloorObservation &observation) {
            seen.push_back(observation);
        });
    }
    QObject context;
    std::vector<wendl::TalkieFloorObservation> seen;
};

class FloorPair : public AreaLab {
public:
    void SetUp() override
    {
        add();
        add();
        hubLink(a, b);
    }
    std::optional<QString> send(TalkieFloorPort &port, bool holds, std::function<bool()> wanted = [] { return true; })
    {
        return finish(port.send(wendl::TalkieFloorSignal(speaker, holds), std::move(wanted)));
    }
    const QString speaker = QString(24, u'S');
};

TEST_F(FloorPair, APrivateHoldAndReleaseReachBsPortWhichAdmitsOnlyAWhileAllowed)
{
    ASSERT_TRUE(meshPair(a, b));
    const QString aId = node(a).contactIdOfSelf();
    const QString bId = node(b).contactIdOfSelf();
    TalkieFloorPort toB = node(a).service().privateTalkieFloor(bId);
    const TalkieFloorPort atB = node(b).service().privateTalkieFloor(aId);
    FloorRecorder heard(atB);

    const std::size_t before = node(b).spy().deliveries().size();
    ASSERT_EQ(send(toB, true, [] { return false; }), std::nullopt); // no longer wanted: nothing goes
    pump(std::chrono::seconds(2));
    EXPECT_EQ(node(b).spy().deliveries().size(), before);
    EXPECT_TRUE(heard.seen.empty());

    ASSERT_EQ(send(toB, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 1; }));
    EXPECT_EQ(heard.seen.back().peerId, aId);
    EXPECT_TRUE(heard.seen.back().signal.state());
    ASSERT_EQ(send(toB, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 2; }));
    EXPECT_FALSE(heard.seen.back().signal.state());

    EXPECT_TRUE(atB.accepts(aId));
    EXPECT_FALSE(atB.accepts(bId));
    ASSERT_EQ(finish(node(b).policy().mute(aId, true)), std::nullopt);
    EXPECT_FALSE(atB.accepts(aId));
    ASSERT_EQ(finish(node(b).policy().mute(aId, false)), std::nullopt);
    ASSERT_EQ(finish(node(b).blacklist.add(aId)), std::nullopt);
    EXPECT_FALSE(atB.accepts(aId));
}

TEST_F(FloorPair, APublicReleaseGoesUnderTheHoldingAliasAndAHoldNeedsThePublishingRight)
{
    TestVoiceEndpoint voiceA;
    TestVoiceEndpoint voiceB;
    const Detach detachA = node(a).service().attachAreaVoice(voiceA.endpoint());
    const Detach detachB = node(b).service().attachAreaVoice(voiceB.endpoint());
    TalkieFloorPort fromA = node(a).service().publicTalkieFloor();
    const TalkieFloorPort atB = node(b).service().publicTalkieFloor();
    FloorRecorder heard(atB);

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
    const QString holder = node(a).alias();
    ASSERT_EQ(send(fromA, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 2; }));
    EXPECT_EQ(heard.seen.back().peerId, holder);
    EXPECT_TRUE(atB.accepts(holder));

    wendl::Future<bool> rotated = node(a).transportState()._discoveryIdentity->rotate(true);
    ASSERT_TRUE(runUntil([&] { return rotated.isReady(); }));
    ASSERT_NE(node(a).transportState()._discoveryIdentity->current().id(), holder);
    ASSERT_EQ(send(fromA, false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return heard.seen.size() == 3; }));
    EXPECT_EQ(heard.seen.back().peerId, holder);
    EXPECT_FALSE(heard.seen.back().signal.state());

    ASSERT_EQ(finish(node(b).policy().mute(holder, true)), std::nullopt);
    EXPECT_FALSE(atB.accepts(holder));
    detachA();
    detachB();
}

TEST_F(FloorPair, TheMonitorRuleWantsAVerifiedUnchangedContactOutsideTheRestriction)
{
    ASSERT_TRUE(meshPair(a, b));
    const QString bId = node(b).contactIdOfSelf();
    TransportService &service = node(a).service();
    TransportServiceState &s = node(a).transportState();
    ASSERT_TRUE(service._floorContactAllowed(bId));
    const QString known = s.knownIdentities.value().value(bId);
    ASSERT_FALSE(known.isEmpty());
    EXPECT_FALSE(service._monitorContactAllowed(bId)); // unverified

    QMap<QString, QString> verified = s.verifiedIdentities.value();
    verified.insert(bId, known);
    s.verifiedIdentities = verified;
    EXPECT_TRUE(service._monitorContactAllowed(bId));
    verified.insert(bId, QStringLiteral("another fingerprint"));
    s.verifiedIdentities = verified;
    EXPECT_FALSE(service._monitorContactAllowed(bId)); // the known identity is not the verified one
    verified.insert(bId, known);
    s.verifiedIdentities = verified;
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_FALSE(service._monitorContactAllowed(bId));
}

} // namespace
} // namespace wendloper::test

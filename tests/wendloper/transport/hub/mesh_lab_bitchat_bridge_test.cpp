// The Bitchat public bridge on one whole node: the rate claims of outside public frames, public
// tunnel packets into the router, publications under the router's outside budget, and SOS copy
// leases that follow the hidden, muted and block lists.

#include "wendloper/transport/hub/mesh_lab.h"

#include "testing/fake_bitchat_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/bitchat/bitchat_sos_copy_lease.h"

#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/mesh_frames.h"
#include "support/mesh_tunnel_packet.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::AreaPost;

// Drives the public bridge of a single node through a fake runtime, with a stranger's identity as
// the source of outside posts. Rate claims go through the room, while tunnel packets and SOS
// leases go through the runtime port, which serves only the runtime that is bound. Publications go
// through the service, which checks its budget and whether the user may be seen. The tests flip
// the login, contact and policy settings between calls and expect the next call to follow them, so
// the order of the steps matters.
class BitchatBridge : public MeshLab {
public:
    void SetUp() override
    {
        add();
        // The fake is built on the node's service but owns the bridge only once bind has run; the
        // tests make a second one without binding it to see it refused.
        runtime = std::make_shared<FakeBitchatRuntime>(service(), QByteArray(8, '\xa1'), QByteArray(32, 'A'));
        runtime->bind();
        // The stranger is never paired with the node, so its posts come from outside the contacts.
        stranger = wendl::test::run(wendl::MeshIdentity::create());
    }

    TransportService &service() { return node(a).service(); }
    // The public bridge, as the public room sees it.
    BitchatRoomTransport &room() { return service().bitchatRuntimePort().room(); }
    void restrict(bool restricted) { ASSERT_EQ(finish(node(a).contactAccess.setRestricted(restricted)), std::nullopt); }

    // The stranger's post `id`, as the router reads it.
    AreaPost strangerPost(const QString &id, bool sos)
    {
        // One flag sets both fields, so an SOS post made here is an alert as well.
        const wendl::AreaPostContent content{.id = id, .authorId = stranger->id(), .authorName = "Eve",
                                             .identity = stranger->publicKeys(), .text = "help", .alert = sos,
                                             .sos = sos};
        const wendl::Timestamp now = service().areaNow();
        return AreaPost::parse(AreaPost::originalBody(content), now, now.plusMicros(std::chrono::hours(1).count()));
    }
    // The stranger's post `id` as a public tunnel packet.
    std::shared_ptr<wendl::test::FixedTunnelPacket> tunnelPacket(const QString &id)
    {
        wendl::AreaPostContent content{.id = id, .authorId = stranger->id(), .authorName = "Eve",
                                       .identity = stranger->publicKeys(), .text = "hello"};
        // strangerPost parses a post directly; here the body is wrapped in a mesh envelope and
        // encoded, so the router has to read it from the wire form.
        const wendl::Json envelope = wendl::test::meshEnvelope(*stranger, AreaPost::originalBody(content), {});
        return std::make_shared<wendl::test::FixedTunnelPacket>(
            wendl::MeshWire::encode(envelope), service().areaNow().plusMicros(std::chrono::minutes(5).count()));
    }
    bool heard(const QString &id)
    {
        // The node's own list of area posts shows whether a packet got through, since the tests
        // don't look at the result of receivePublicTunnel.
        const QList<AreaPost> posts = service().areaPosts();
        return std::any_of(posts.begin(), posts.end(), [&](const AreaPost &post) { return post.id() == id; });
    }
    // The failure text of one publication, or "ok".
    QString publish(std::function<bool()> live = [] { return true; })
    {
        // `publication` is passed as an lvalue and stays alive here until finish has run the task.
        // It always gives true, so a failure text comes from the service's checks and not from the
        // work itself.
        std::function<QCoro::Task<bool>()> publication = []() -> QCoro::Task<bool> { co_return true; };
        return finish(service().publishBitchatPublic<bool>(std::move(live), publication)).value_or(QStringLiteral("ok"));
    }

    std::shared_ptr<FakeBitchatRuntime> runtime;
    std::unique_ptr<wendl::MeshIdentity> stranger;
};

TEST_F(BitchatBridge, ClaimsFollowTheRoutersOutsideRatesAndNoneWhileContactsAreRestricted)
{
    // A source's counted events: 24 in a minute, each over a link of its own.
    for (int i = 0; i < 24; ++i) {
        // Each claim names a new link, so no link gets near a limit of its own and only the
        // source's count grows.
        ASSERT_TRUE(room().claimBitchatPublicIngress(QStringLiteral("src"), true, QStringLiteral("l%1").arg(i)));
    }
    // The 25th claim is refused although its link is new, so the source's limit is what stops it.
    EXPECT_FALSE(room().claimBitchatPublicIngress(QStringLiteral("src"), true, QStringLiteral("fresh")));
    // A link's uncounted events: 120.
    for (int i = 0; i < 120; ++i) {
        // Here it is the other way round: each claim names a new source, and the one link takes
        // all 120.
        ASSERT_TRUE(room().claimBitchatPublicIngress(QStringLiteral("s%1").arg(i), false, QStringLiteral("link")));
    }
    EXPECT_FALSE(room().claimBitchatPublicIngress(QStringLiteral("other"), false, QStringLiteral("link")));

    restrict(true);
    // Source and link are both unused, so no rate can be the cause and the refusal comes from the
    // restriction.
    EXPECT_FALSE(room().claimBitchatPublicIngress(QStringLiteral("new"), false, QStringLiteral("new-link")));
    EXPECT_FALSE(room().claimBitchatPublicIngress(QStringLiteral("new"), true, QStringLiteral("new-link")));
    restrict(false);
    node(a).login.allowed = false;
    EXPECT_FALSE(room().claimBitchatPublicIngress(QStringLiteral("new"), false, QStringLiteral("new-link")));
    node(a).login.allowed = true;
    // The same claim passes once both settings are back, so the refusals above did not last.
    EXPECT_TRUE(room().claimBitchatPublicIngress(QStringLiteral("new"), false, QStringLiteral("new-link")));
}

TEST_F(BitchatBridge, OnlyTheBoundOwnersTunnelPacketsReachTheRouter)
{
    auto other = std::make_shared<FakeBitchatRuntime>(service(), QByteArray(8, '\x02'), QByteArray(32, 'O'));
    // This runtime was never bound, so its packet is dropped. Each packet in this test has a post
    // id of its own, so one that was heard can't stand in for another.
    finish(service().bitchatRuntimePort().receivePublicTunnel(other, QStringLiteral("far"), tunnelPacket(QStringLiteral("p-other"))));
    // A dropped packet gives no event to wait for, so the test gives the post one second to appear
    // and expects that it doesn't.
    EXPECT_FALSE(runUntil([&] { return heard(QStringLiteral("p-other")); }, std::chrono::seconds(1)));

    // The discoverable setting does not stop what comes in.
    node(a).login.visible = false;
    finish(service().bitchatRuntimePort().receivePublicTunnel(runtime, QStringLiteral("far"), tunnelPacket(QStringLiteral("p-owner"))));
    EXPECT_TRUE(runUntil([&] { return heard(QStringLiteral("p-owner")); }));

    // Once the runtime let go, its packets are dropped too.
    runtime->release();
    finish(service().bitchatRuntimePort().receivePublicTunnel(runtime, QStringLiteral("far"), tunnelPacket(QStringLiteral("p-late"))));
    EXPECT_FALSE(runUntil([&] { return heard(QStringLiteral("p-late")); }, std::chrono::seconds(1)));
    runtime->bind();
}

TEST_F(BitchatBridge, PublishingRunsWithinTheRoutersBudgetAndOnlyWhileTheUserMayBeSeen)
{
    // Five minutes of budget at one minute a publication.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(publish(), QStringLiteral("ok")) << i;
    }
    // Five publications of one minute each use up the five minutes, so the sixth is refused.
    EXPECT_EQ(publish(), QStringLiteral("Public rate limit"));
    // Budget comes back with time, and after two minutes there is enough for at least one more
    // publication.
    pump(std::chrono::minutes(2));
    ASSERT_EQ(publish(), QStringLiteral("ok"));

    node(a).login.visible = false;
    // The text differs from the rate limit's, which shows that the refusal comes from the user's
    // visibility and not from the budget.
    EXPECT_EQ(publish(), QStringLiteral("External public publication retired"));
    node(a).login.visible = true;
    restrict(true);
    EXPECT_EQ(publish(), QStringLiteral("External public publication retired"));
    restrict(false);
    // The caller's own condition can also end a publication, with the same text as the node's
    // settings.
    EXPECT_EQ(publish([] { return false; }), QStringLiteral("External public publication retired"));
}

TEST_F(BitchatBridge, AnSosLeaseEndsForGoodOnceItsPostIsHiddenOrItsAuthorMutedOrBlocked)
{
    CommunityPolicyService &policy = node(a).policy();
    ASSERT_EQ(finish(policy.agree()), std::nullopt);

    const AreaPost hidden = strangerPost(QStringLiteral("sos-hidden"), true);
    const std::shared_ptr<BitchatSosCopyLease> lease = service().bitchatRuntimePort().borrowSosCopy(runtime, hidden);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->current());
    // The report hides the post on this node, and the lease that was already handed out must
    // notice it.
    ASSERT_EQ(finish(policy.report(ReportedContent{hidden.id(), hidden.text(), hidden.profile()},
                                      QStringLiteral("area"))),
              std::nullopt);
    EXPECT_FALSE(lease->current());
    ASSERT_EQ(finish(policy.unhide(hidden.id())), std::nullopt);
    // Showing the post again doesn't revive the old lease. A holder has to borrow anew, and the
    // next line shows that this works.
    EXPECT_FALSE(lease->current());
    EXPECT_TRUE(service().bitchatRuntimePort().borrowSosCopy(runtime, hidden));

    const AreaPost muted = strangerPost(QStringLiteral("sos-muted"), true);
    const std::shared_ptr<BitchatSosCopyLease> mutedLease = service().bitchatRuntimePort().borrowSosCopy(runtime, muted);
    ASSERT_TRUE(mutedLease);
    // The mute goes by the author's id and not by the post's, so it ends the lease on a post that
    // was not itself hidden.
    ASSERT_EQ(finish(policy.mute(muted.profile().id, true)), std::nullopt);
    EXPECT_FALSE(mutedLease->current());
    EXPECT_FALSE(service().bitchatRuntimePort().borrowSosCopy(runtime, muted));
    // The mute has to be lifted first, as no lease is given for a muted author and the block below
    // needs a current one to end.
    ASSERT_EQ(finish(policy.mute(muted.profile().id, false)), std::nullopt);

    const std::shared_ptr<BitchatSosCopyLease> blockedLease = service().bitchatRuntimePort().borrowSosCopy(runtime, muted);
    ASSERT_TRUE(blockedLease);
    ASSERT_EQ(finish(node(a).blacklist.add(muted.profile().id)), std::nullopt);
    EXPECT_FALSE(blockedLease->current());

    // Another runtime, or the user hidden from strangers, gets none.
    auto other = std::make_shared<FakeBitchatRuntime>(service(), QByteArray(8, '\x02'), QByteArray(32, 'O'));
    const AreaPost fresh = strangerPost(QStringLiteral("sos-fresh"), true);
    EXPECT_FALSE(service().bitchatRuntimePort().borrowSosCopy(other, fresh));
    node(a).login.visible = false;
    EXPECT_FALSE(service().bitchatRuntimePort().borrowSosCopy(runtime, fresh));
}

} // namespace
} // namespace wendloper::test

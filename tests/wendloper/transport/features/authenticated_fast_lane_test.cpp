// Two authenticated fast lanes over one in-memory link on a manual clock: admission of the
// expected peer only, data with receipts, revocation, time-outs and closing.

#include "transport/features/authenticated_fast_lane.h"

#include "core/async.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/secure_session_harness.h"
#include "testing/memory_fast_lane_link.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::test::SessionIdentities;

struct LaneSide {
    SessionIdentities ids;
    bool allowed = true;
    std::vector<QByteArray> received;
    int closedNotices = 0;
    std::shared_ptr<AuthenticatedFastLane> lane;
    std::exception_ptr error;
    bool done = false;

    explicit LaneSide(const QString &name) : ids(name) {}
};

class LanePair : public ::testing::Test {
protected:
    wendl::ManualTimeSource time;
    LaneSide a{QStringLiteral("Ada")};
    LaneSide b{QStringLiteral("Bo")};
    std::pair<std::shared_ptr<MemoryFastLaneLink>, std::shared_ptr<MemoryFastLaneLink>> links =
        MemoryFastLaneLink::pair();

    AuthenticatedFastLane::Setup setupFor(LaneSide &self, const LaneSide &peer)
    {
        const bool initiator = &self == &a;
        AuthenticatedFastLane::Setup setup = ownLaneSetup(self.ids, time);
        setup.access = [&self] { return self.allowed; };
        setup.initiator = initiator;
        setup.link = initiator ? links.first : links.second;
        setup.peerId = peer.ids.privateProfile.id;
        setup.fingerprint = peer.ids.privateIdentity->id();
        setup.peerDiscovery = peer.ids.publicProfile;
        setup.onData = [&self](QByteArray bytes) -> QCoro::Task<> {
            self.received.push_back(std::move(bytes));
            co_return;
        };
        setup.onClosed = [&self] { ++self.closedNotices; };
        return setup;
    }

    static QCoro::Task<> openInto(LaneSide *side, AuthenticatedFastLane::Setup setup)
    {
        try {
            side->lane = co_await AuthenticatedFastLane::open(std::move(setup));
        } catch (...) {
            side->error = std::current_exception();
        }
        side->done = true;
    }

    void open(LaneSide &side, AuthenticatedFastLane::Setup setup)
    {
        wendl::runDetached(openInto(&side, std::move(setup)), QStringLiteral("open"));
    }

    void openBoth()
    {
        open(a, setupFor(a, b));
        open(b, setupFor(b, a));
        pump();
    }

    // Runs what is due now, without moving the clock.
    void pump()
    {
        for (int round = 0; round < 200; ++round) {
            wendl::test::settle();
            time.advance(0us);
        }
    }

    void advance(wendl::Micros total)
    {
        for (wendl::Micros passed = 0us; passed < total; passed += 500ms) {
            time.advance(500ms);
            pump();
        }
    }

    static QString errorOf(const LaneSide &side) { return wendl::test::errorText(side.error); }
};

TEST_F(LanePair, ExpectedPeerConnectsAndDataCrossesBothWaysWithReceipts)
{
    openBoth();
    ASSERT_TRUE(a.done && b.done);
    ASSERT_TRUE(a.lane && b.lane) << errorOf(a).toStdString() << errorOf(b).toStdString();
    EXPECT_TRUE(a.lane->connected());
    EXPECT_TRUE(b.lane->connected());

    bool receipt = false;
    wendl::runDetached(
        [](std::shared_ptr<AuthenticatedFastLane> lane, bool *done) -> QCoro::Task<> {
            co_await lane->send(QByteArray("to bo"), true, wendl::TransmissionPriority::message);
            *done = true;
        }(a.lane, &receipt),
        QStringLiteral("send"));
    wendl::runDetached(b.lane->send(QByteArray("to ada"), false, wendl::TransmissionPriority::media),
                       QStringLiteral("send"));
    pump();
    EXPECT_TRUE(receipt);
    EXPECT_EQ(b.received, std::vector<QByteArray>{QByteArray("to bo")});
    EXPECT_EQ(a.received, std::vector<QByteArray>{QByteArray("to ada")});

    // Two closes are one: both finish, the session closes once and the notice comes once.
    int closes = 0;
    const auto closeInto = [](std::shared_ptr<AuthenticatedFastLane> lane, int *count) -> QCoro::Task<> {
        co_await lane->close();
        ++*count;
    };
    wendl::runDetached(closeInto(a.lane, &closes), QStringLiteral("close"));
    wendl::runDetached(closeInto(a.lane, &closes), QStringLiteral("close"));
    pump();
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(a.closedNotices, 1);
    EXPECT_EQ(b.closedNotices, 1);
    EXPECT_FALSE(a.lane->connected());
    EXPECT_TRUE(links.first->link().isClosed());
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(a.lane->send(QByteArray("late"), false, wendl::TransmissionPriority::message)); },
        QStringLiteral("Fast link closed"));
}

TEST_F(LanePair, RefusesAnyoneButTheNegotiatedPeer)
{
    const SessionIdentities stranger(QStringLiteral("Cy"));
    struct Case {
        const char *name;
        std::function<void(AuthenticatedFastLane::Setup &)> change;
        const char *error;
    };
    const std::vector<Case> cases{
        // The handshake itself succeeds; the identity that follows is another's.
        {"another private fingerprint",
         [&](AuthenticatedFastLane::Setup &s) { s.fingerprint = stranger.privateIdentity->id(); },
         "StateError: Fast authentication failed"},
        {"the right discovery id with another key",
         [&](AuthenticatedFastLane::Setup &s) { s.peerDiscovery.identity = stranger.publicIdentity->publicKeys(); },
         "StateError: Unexpected fast peer"},
        {"another discovery profile",
         [&](AuthenticatedFastLane::Setup &s) { s.peerDiscovery = stranger.publicProfile; },
         "StateError: Unexpected fast peer"},
    };
    for (const Case &c : cases) {
        links = MemoryFastLaneLink::pair();
        a.lane.reset();
        a.error = nullptr;
        b.lane.reset();
        b.error = nullptr;
        a.done = b.done = false;
        AuthenticatedFastLane::Setup setup = setupFor(a, b);
        c.change(setup);
        open(a, std::move(setup));
        open(b, setupFor(b, a));
        pump();
        ASSERT_TRUE(a.done) << c.name;
        EXPECT_FALSE(a.lane) << c.name;
        EXPECT_EQ(errorOf(a), QString::fromLatin1(c.error)) << c.name;
        EXPECT_TRUE(links.first->link().isClosed()) << c.name;
        EXPECT_TRUE(b.done && !b.lane) << c.name;
    }
}

TEST_F(LanePair, PeerClosingBeforeItConnectsFailsAuthentication)
{
    b.allowed = false;
    openBoth();
    ASSERT_TRUE(a.done);
    EXPECT_EQ(errorOf(a), QStringLiteral("StateError: Fast authentication failed"));
    EXPECT_EQ(errorOf(b), QStringLiteral("StateError: Unexpected fast peer"));
}

TEST_F(LanePair, NoConnectionWithinEightSecondsTimesOutAndClosesTheLink)
{
    open(a, setupFor(a, b));
    advance(7500ms);
    EXPECT_FALSE(a.done);
    advance(500ms);
    ASSERT_TRUE(a.done);
    EXPECT_EQ(errorOf(a), QStringLiteral("TimeoutError: Fast authentication timed out"));
    EXPECT_TRUE(links.first->link().isClosed());
}

TEST_F(LanePair, RevokedPeerGetsNothingEitherWay)
{
    openBoth();
    ASSERT_TRUE(a.lane && b.lane);
    a.allowed = false;
    EXPECT_FALSE(a.lane->connected());
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(a.lane->send(QByteArray("x"), false, wendl::TransmissionPriority::message)); },
        QStringLiteral("Fast link closed"));
    wendl::runDetached(b.lane->send(QByteArray("to ada"), false, wendl::TransmissionPriority::message),
                       QStringLiteral("send"));
    pump();
    EXPECT_TRUE(a.received.empty());
    EXPECT_TRUE(b.received.empty());
}

TEST_F(LanePair, SilentLaneClosesItselfAfterThirtySeconds)
{
    openBoth();
    ASSERT_TRUE(a.lane && b.lane);
    links.first->link().setFilter(1, [](QByteArray) { return std::optional<QByteArray>(); });
    advance(29s);
    EXPECT_EQ(a.closedNotices, 0);
    EXPECT_TRUE(a.lane->connected());
    advance(1500ms);
    EXPECT_EQ(a.closedNotices, 1);
    EXPECT_FALSE(a.lane->connected());
}

} // namespace
} // namespace wendloper

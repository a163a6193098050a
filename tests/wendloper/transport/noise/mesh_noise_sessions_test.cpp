#include "testing/fake_mesh_noise_sessions_port.h"
#include "testing/transport_trio.h"
#include "transport/noise/mesh_noise_sessions.h"

#include "service/core/logging_service.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "session/session_incoming.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace wendloper;
using namespace std::chrono_literals;
using test::TransportTrio;
using wendl::test::run;

namespace {

const QString kPeer = QStringLiteral("peer-c");

// The private mesh sessions alone, over a fake port, on a clock of their own: moving it a day fires
// no other part's timers. Sessions come from in-memory pairs with clocks of their own.
struct MeshNoiseSessionsTest : ::testing::Test {
    wendl::ManualTimeSource time;
    wendl::ProtocolClock protocol{time};
    // The protocol clock; a row may read the platform's wall clock instead, which can be set back.
    std::function<wendl::Timestamp()> now = [this] { return protocol.now(); };
    TransportDependencies dependencies;
    TransportPlatform platform = [this] {
        TransportPlatform made;
        made.time = &time;
        return made;
    }();
    Logger logger{QStringLiteral("MeshNoiseSessions")};
    SetByInitialize<wendl::MeshRouter> mesh;
    SetByInitialize<wendl::LanTransport> lan;
    SetByInitialize<wendl::DiscoveryIdentity> discovery;
    SetByInitialize<wendl::MeshIdentity> identity;
    FakeMeshNoiseSessionsPort port;
    std::shared_ptr<MeshNoiseSessions> sessions;
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> pairs;

    void SetUp() override { make(); }
    void TearDown() override
    {
        if (sessions->holds(kPeer)) {
            run(sessions->_closeMeshPrivate(kPeer, QStringLiteral("Transport shutdown")));
        }
        wendl::test::settle();
    }

    void make()
    {
        TransportContext context{
            .dependencies = dependencies,
            .platform = platform,
            .log = [this]() -> const Logger & { return logger; },
            .now = [this] { return now(); },
            .mesh = mesh,
            .lan = lan,
            .discoveryIdentity = discovery,
            .identity = identity,
            .closed = [] { return false; },
            .blocked = [](const QString &) { return false; },
            .hasConversationConsent = [](const QString &) { return true; },
            .accessRevision = [](const QString &) { return std::int64_t(0); },
            .owner = nullptr,
        };
        sessions = std::make_shared<MeshNoiseSessions>(std::move(context), port);
        sessions->initialize();
    }
    // A connected session adopted as the peer's private session, now.
    wendl::SecureSession *adopt()
    {
        pairs.push_back(std::make_unique<wendl::test::SessionPairHarness>());
        wendl::test::SessionPairHarness &pair = *pairs.back();
        TransportTrio::connectPair(pair);
        run(sessions->_adoptMeshNoise(kPeer, pair.sa.get(), QString(32, QLatin1Char('t')),
                                      std::make_shared<wendl::SessionIncoming>()));
        return pair.sa.get();
    }
    // The peer reachable over a fast lane, its endpoint its mesh alias, and a pairing with it under way.
    void reachable()
    {
        const QString alias = pairs.empty() ? QString() : pairs.back()->b.ids.publicProfile.id;
        port.lanes.insert(kPeer);
        port.endpoints.insert(kPeer, QStringLiteral("mesh:") + alias);
        port.pairing.insert(alias);
    }
};

TEST_F(MeshNoiseSessionsTest, SessionsAreRenewedFromNineTenthsOfADayAndClosedFromADayOrAFutureStart)
{
    struct Row {
        const char *name;
        std::int64_t ageSeconds;
        bool secureReady;
        const char *outcome; // "kept", "renewing" or "closed"
    };
    const std::vector<Row> rows = {
        {"just under the renewal age", 77'759, true, "kept"},
        {"at the renewal age", 77'760, true, "renewing"},
        {"at the renewal age, peer not reachable", 77'760, false, "kept"},
        {"a day old", 86'400, true, "closed"},
        {"a day old, peer not reachable", 86'400, false, "closed"},
        {"started in the future", -1, true, "closed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        port = FakeMeshNoiseSessionsPort();
        // A start in the future needs a clock that can be set back: the platform's wall clock.
        now = row.ageSeconds < 0 ? std::function<wendl::Timestamp()>([this] { return time.now(); })
                                 : std::function<wendl::Timestamp()>([this] { return protocol.now(); });
        make();
        wendl::SecureSession *session = adopt();
        if (row.secureReady) {
            reachable();
        }
        ASSERT_EQ(sessions->isSecureReady(kPeer), row.secureReady);
        if (row.ageSeconds < 0) {
            time.setWallClock(time.now().plusMicros(-1'000'000));
        } else {
            time.advance(std::chrono::seconds(row.ageSeconds));
        }

        run(sessions->_maintainSessions());
        const QString outcome = QString::fromLatin1(row.outcome);
        if (outcome == QStringLiteral("closed")) {
            EXPECT_EQ(session->state(), wendl::SessionState::closed);
            EXPECT_EQ(session->closeReason(), QStringLiteral("Noise session expired"));
            EXPECT_FALSE(sessions->holds(kPeer));
        } else {
            EXPECT_EQ(session->state(), wendl::SessionState::connected);
            EXPECT_EQ(sessions->record(kPeer).session, session);
        }
        EXPECT_EQ(sessions->opening(kPeer), outcome == QStringLiteral("renewing"));
        EXPECT_EQ(port.requested.size(), outcome == QStringLiteral("renewing") ? 1 : 0);
        // Let a renewal run out before the next row.
        time.advance(11s);
        wendl::test::settle();
        EXPECT_FALSE(sessions->opening(kPeer));
        if (sessions->holds(kPeer)) {
            run(sessions->_closeMeshPrivate(kPeer, QStringLiteral("Transport shutdown")));
        }
    }
}

TEST_F(MeshNoiseSessionsTest, ARenewalEndsWithTheFreshSessionInPlaceOfTheOldOne)
{
    wendl::SecureSession *old = adopt();
    reachable();
    time.advance(MeshNoiseSessions::kNoiseRenewalAge);
    run(sessions->_maintainSessions());
    ASSERT_TRUE(sessions->opening(kPeer));

    // The pairing the renewal asked for ends with a fresh session, adopted as pairing adopts it.
    wendl::SecureSession *fresh = adopt();
    time.advance(100ms);
    wendl::test::settle();
    EXPECT_EQ(sessions->record(kPeer).session, fresh);
    EXPECT_EQ(fresh->state(), wendl::SessionState::connected);
    EXPECT_EQ(old->state(), wendl::SessionState::closed);
    EXPECT_EQ(old->closeReason(), QStringLiteral("Fresh Noise session"));
    EXPECT_FALSE(sessions->opening(kPeer));
}

TEST_F(MeshNoiseSessionsTest, SessionsAreCheckedAtMostOncePerMinute)
{
    wendl::SecureSession *session = adopt();
    run(sessions->_maintainSessions());
    time.advance(24h - 59s);
    run(sessions->_maintainSessions());
    EXPECT_EQ(session->state(), wendl::SessionState::connected);

    // A day old now, but the last check was 59 s ago.
    time.advance(59s);
    run(sessions->_maintainSessions());
    EXPECT_EQ(session->state(), wendl::SessionState::connected);

    // A system clock set back moves no protocol time, so the minute still runs from the last check.
    time.setWallClock(time.now().plusMicros(-3'600'000'000));
    run(sessions->_maintainSessions());
    EXPECT_EQ(session->state(), wendl::SessionState::connected);

    time.advance(1s);
    run(sessions->_maintainSessions());
    EXPECT_EQ(session->closeReason(), QStringLiteral("Noise session expired"));
}

TEST_F(MeshNoiseSessionsTest, AReceiptToAnExpiredSessionClosesItWithoutWaiting)
{
    wendl::SecureSession *expired = adopt();
    reachable();
    time.advance(24h);

    const wendl::Future<void> receipt = wendl::share(sessions->_prepareMeshSend(kPeer, true));
    wendl::test::settle();
    ASSERT_TRUE(receipt.isReady()) << "no clock time passed";
    EXPECT_FALSE(receipt.hasError());
    EXPECT_EQ(expired->state(), wendl::SessionState::closed);
    EXPECT_EQ(expired->closeReason(), QStringLiteral("Noise session expired"));
    EXPECT_FALSE(sessions->holds(kPeer));
    EXPECT_EQ(sessions->openingCount(), 0);
    EXPECT_TRUE(port.requested.isEmpty());

    // Any other send waits for a fresh session to open.
    const wendl::Future<void> text = wendl::share(sessions->_prepareMeshSend(kPeer, false));
    wendl::test::settle();
    EXPECT_FALSE(text.isReady());
    EXPECT_EQ(sessions->openingCount(), 1);
    time.advance(MeshNoiseSessions::kMeshNoiseWait);
    wendl::test::settle();
    EXPECT_TRUE(text.isReady());
    // The opening runs out at its next poll.
    time.advance(100ms);
    wendl::test::settle();
    EXPECT_EQ(sessions->openingCount(), 0);
}

} // namespace

#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/peer_connection_request.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "session/secure_session.h"
#include "session/secure_session_p.h"
#include "support/async_test_support.h"
#include "support/printers.h"
#include "support/real_work.h"

#include "core/async.h"

#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <algorithm>

namespace wendloper::test {
namespace {

using wendl::BinaryFrameType;

// A, B and C on the link hub, A–B and B–C, so that A reaches C only through B; A and C paired.
class RoutedLab : public MeshLab {
public:
    void SetUp() override
    {
        // The clock moves only once the real work (workers, socket bytes, posted events) is over.
        wendl::test::waitForRealWork(clock);
        // No LAN host is found: C is reached through B alone.
        lanDiscovery = false;
        addLine(3);
        ASSERT_TRUE(meshPair(a, c));
        cId = node(c).contactIdOfSelf();
        aId = node(a).contactIdOfSelf();
    }

    wendl::SecureSession *noise(int at, const QString &peer)
    {
        return TransportServiceTestAccess::meshNoise(node(at).service()).record(peer).session.data();
    }

    QString cId;
    QString aId;
};

TEST_F(RoutedLab, AChatWaitingForItsReceiptCrossesBOnceAsADatagram)
{
    const std::int64_t relayedBefore = node(b).relayed();
    node(c).spy().clear();
    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("m-1"), QStringLiteral("hello"), true)), std::nullopt);
    pump(std::chrono::seconds(2));

    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-1")), 1);
    ASSERT_EQ(node(c).spy().deliveries().size(), 1u);
    EXPECT_EQ(node(c).spy().deliveries().front().frameType(), BinaryFrameType::secureDatagram);
    EXPECT_GT(node(b).relayed(), relayedBefore);
    EXPECT_TRUE(node(b).received.empty());
    EXPECT_TRUE(node(b).spy().deliveries().empty());
    EXPECT_EQ(node(c).received.front().from, aId);
    EXPECT_EQ(node(c).received.front().text, QStringLiteral("hello"));
    EXPECT_TRUE(runUntil([&] { return !node(a).receipts.empty(); }));
    EXPECT_EQ(node(a).receipts, std::vector<QString>{QStringLiteral("m-1")});
}

TEST_F(RoutedLab, AChatToASessionCLostIsAnsweredOnceAndArrivesOnce)
{
    // C restarts: its session goes without a word.
    QPointer<wendl::SecureSession> atA = noise(a, cId);
    ASSERT_TRUE(atA && noise(c, aId));
    restart(c);
    ASSERT_FALSE(noise(c, aId));
    node(a).spy().clear();
    QString closedWith;
    QObject::connect(atA, &wendl::SecureSession::states, atA, [&](wendl::SessionState state) {
        if (state == wendl::SessionState::closed) {
            closedWith = atA->closeReason().value_or(QString());
        }
    });

    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("m-2"), QStringLiteral("again"), false)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(c).received, QStringLiteral("m-2")) == 1; },
                         std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-2")), 1);
    // Every copy C could not open is refused for the same reason, and answered with one notice:
    // one sealed packet reaches A before the two pair again.
    ASSERT_FALSE(node(c).dataErrors().empty());
    for (const QString &error : node(c).dataErrors()) {
        EXPECT_EQ(error, QStringLiteral("No matching Noise session"));
    }
    int notices = 0;
    for (const wendl::MeshRouterSpy::Delivery &delivery : node(a).spy().deliveries()) {
        if (delivery.frameType() == BinaryFrameType::meshSession) {
            break;
        }
        notices += delivery.frameType() == BinaryFrameType::privateSealed ? 1 : 0;
    }
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(closedWith, QStringLiteral("Peer lost its Noise session"));
}

TEST_F(RoutedLab, BlockingCWhileTheChatIsSealedRevokesTheSend)
{
    wendl::SecureSession *session = noise(a, cId);
    ASSERT_TRUE(session);
    // An earlier write holds the session's write chain, so the seal waits behind it.
    wendl::Completer<void> gate;
    std::function<QCoro::Task<void>()> hold = [gate]() -> QCoro::Task<void> { co_await gate.future(); };
    wendl::Future<void> held = session->stateForTesting().writes.run<void>(hold);
    wendl::Future<void> sending =
        wendl::share(node(a).send(cId, QStringLiteral("m-3"), QStringLiteral("blocked"), false));
    pump(std::chrono::milliseconds(100));
    ASSERT_FALSE(sending.isReady());
    ASSERT_FALSE(finish(node(a).blacklist.add(cId)));
    gate.complete();
    ASSERT_TRUE(runUntil([&] { return sending.isReady(); }));
    ASSERT_TRUE(sending.hasError());
    EXPECT_EQ(wendl::exceptionMessage(sending.error()), QStringLiteral("Conversation revoked during send"));
    pump(std::chrono::seconds(2));
    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-3")), 0);
}

// A blocks B after their pairing; B comes back under a new alias and asks over the mesh again. A
// knows it by its recognition tag and ends the pairing without showing a request.
TEST_F(MeshLab, ABlockedPeerAskingAgainOverTheMeshUnderANewAliasIsShownNoRequest)
{
    addLine(2);
    ASSERT_TRUE(meshPair(b, a));
    const QString bId = node(b).contactIdOfSelf();
    const QString alias = node(b).alias();
    ASSERT_FALSE(finish(node(a).blacklist.add(bId)));
    restart(b);
    ASSERT_NE(node(b).alias(), alias);
    const int sessions = node(a).service().meshNoiseSessions();

    ASSERT_EQ(finish(node(b).service().requestPeer(node(a).alias())), std::nullopt);
    pump(std::chrono::seconds(10));
    EXPECT_FALSE(node(a).request(node(b).alias()).has_value());
    EXPECT_TRUE(node(a).service().bindableConnectionRequests().value().isEmpty());
    EXPECT_EQ(node(a).service().meshNoiseSessions(), sessions);
}

// A step on a worker whose result starts a second one: the clock stays still until both ended,
// however slowly the workers run.
TEST_F(MeshLab, TheClockWaitsForAWorkerStepStartedByAnother)
{
    waitForWorkers = true;
    const wendl::Timestamp before = clock.now();
    bool done = false;
    const auto slowStep = [] { QThread::msleep(30); };
    [[maybe_unused]] const QFuture<void> first = QtConcurrent::run(slowStep).then(qApp, [&] {
        [[maybe_unused]] const QFuture<void> second =
            QtConcurrent::run(slowStep).then(qApp, [&done] { done = true; });
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(clock.now(), before);
}

TEST_F(RoutedLab, ANodeRestartsAsItselfOrAsSomeoneElse)
{
    const QString key = node(c).signingKey();
    const QMap<QString, QString> known = node(c).contacts().knownIdentities();
    hub->disconnect(QStringLiteral("hub:bc"));
    const QString fingerprint = node(c).fingerprint();
    restart(c);
    EXPECT_EQ(node(c).contactIdOfSelf(), cId);
    EXPECT_EQ(node(c).fingerprint(), fingerprint);
    EXPECT_EQ(node(c).signingKey(), key);
    EXPECT_EQ(node(c).contacts().knownIdentities(), known);

    restart(c, true);
    EXPECT_NE(node(c).fingerprint(), fingerprint);
    EXPECT_NE(node(c).signingKey(), key);
}

TEST_F(RoutedLab, AfterCRestartsAsItselfAndBReconnectsAChatArrivesOnce)
{
    // C has never written to A: the consent its pairing gave must outlive the restart.
    hub->disconnect(QStringLiteral("hub:bc"));
    restart(c);
    hubLink(b, c);
    EXPECT_TRUE(node(c).service().hasConversationConsent(aId));
    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("m-4"), QStringLiteral("back"), false)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(c).received, QStringLiteral("m-4")) == 1; },
                         std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-4")), 1);
    for (const QString &error : node(c).dataErrors()) {
        EXPECT_EQ(error, QStringLiteral("No matching Noise session"));
    }
}

// A's session for C died with C's restart; the receipt wait bound to it must not turn the chat that
// still reaches C into a failure at A.
TEST_F(RoutedLab, AfterCRestartsAChatWaitingForItsReceiptEndsDelivered)
{
    hub->disconnect(QStringLiteral("hub:bc"));
    restart(c);
    hubLink(b, c);
    ASSERT_TRUE(noise(a, cId)); // A still holds the session C lost

    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("m-5"), QStringLiteral("waited"), true),
                     std::chrono::seconds(120)),
              std::nullopt);
    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-5")), 1);
    EXPECT_TRUE(runUntil([&] { return !node(a).receipts.empty(); }, std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_EQ(receivedCount(node(c).received, QStringLiteral("m-5")), 1);
    EXPECT_EQ(node(a).receipts, std::vector<QString>{QStringLiteral("m-5")});
}

TEST_F(RoutedLab, ThreePairedNodesAtRestFireNoTimerMoreThanOnceASecond)
{
    time.resetFirings();
    for (int second = 0; second < 3600; ++second) {
        clock.advance(std::chrono::seconds(1));
        wendl::test::settle();
    }
    EXPECT_LE(time.mostFiringsOfOneTimer(), 3600);
    // A timer that re-arms itself counts as a new one each time: on average, too, no timer
    // fires more than once a second.
    EXPECT_LE(time.firings(), 3600 * std::int64_t(clock.pendingTimers()));
    EXPECT_GT(time.firings(), 0);
}

} // namespace
} // namespace wendloper::test

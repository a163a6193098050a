// A to C through B on the router link hub: what C's messaging receives of a chat, with and
// without an adopted private Noise session, and what B's dispatch sees of it.

#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/noise/mesh_noise_sessions.h"

#include "testing/messaging_pair.h"

#include "platform/database_platform.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::TransportTrio;
using wendl::BinaryFrameType;
using wendl::test::run;

// C's messaging is a full device with its own database, so a test can check both the frames that
// C's router delivered and the messages that came out of them.
class ReceivePathTest : public ::testing::Test {
public:
    void SetUp() override
    {
        messagingC = std::make_unique<MessagingDevice>(trio.id(TransportTrio::c), folder.path(), trio.time);
        messagingC->open(run(initializeDatabasePlatform()));
        // C's service asks for its messaging through this hook, set once the device is open. It
        // reads messagingC at each call and so relies on the fixture outliving the calls.
        trio.stack(TransportTrio::c).messages = [this] { return &messagingC->messages(); };
        // With this endpoint in place A waits for a private session before it sends; the test of
        // sealed chats removes it again.
        trio.mapMeshEndpoint(TransportTrio::a, TransportTrio::c);
    }

    // The device is closed, and the closing awaited, while the folder and the clock it uses still
    // exist.
    void TearDown() override { run(messagingC->close()); }

    // A chat of A as its messaging would send it.
    ApplicationEnvelope chatFromA(const QString &text)
    {
        Message message(trio.time.now(), trio.id(TransportTrio::a), QStringLiteral("Ada"), true,
                        trio.id(TransportTrio::c), QStringLiteral("Cy"));
        message.message = text;
        message.uniqueId.clear();
        message.normalize();
        return ApplicationEnvelope(ApplicationType::chat, message.toJson());
    }

    void sendToC(const QString &text)
    {
        // Sharing the task gives a future that can be examined without awaiting it. The send
        // advances while the clock is pumped, so awaiting it directly would leave nobody to move
        // the clock.
        wendl::Future<void> sent = wendl::share(
            trio.service(TransportTrio::a).sendEnvelope(trio.id(TransportTrio::c), chatFromA(text), {}));
        trio.pump(std::chrono::seconds(3));
        // A failed ASSERT leaves this helper but not the test, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(sent.isReady());
        ASSERT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
    }

    std::vector<std::optional<BinaryFrameType>> reachedC()
    {
        std::vector<std::optional<BinaryFrameType>> types;
        for (const wendl::MeshRouterSpy::Delivery &delivery : trio.spy(TransportTrio::c).deliveries()) {
            types.push_back(delivery.frameType());
        }
        return types;
    }

    // Members are destroyed in reverse order, so the messaging device goes before the folder and
    // the clock it was built with.
    TransportTrio trio;
    wendl::test::TempDir folder;
    std::unique_ptr<MessagingDevice> messagingC;
};

TEST_F(ReceivePathTest, WithASessionAChatArrivesOnceAsADatagram)
{
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    ASSERT_NO_FATAL_FAILURE(sendToC(QStringLiteral("over noise")));
    // Comparing the whole list checks the number as well as the type: a repeated delivery or an
    // extra sealed copy would fail here.
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::secureDatagram}));
    ASSERT_EQ(messagingC->incoming.size(), 1u);
    EXPECT_EQ(messagingC->incoming[0].message, QStringLiteral("over noise"));
    EXPECT_EQ(messagingC->incoming[0].fromDeviceId, trio.id(TransportTrio::a));
    // B passes the frame on but is not its recipient, so its own data handler sees nothing.
    EXPECT_TRUE(trio.spy(TransportTrio::b).deliveries().empty());
}

TEST_F(ReceivePathTest, WithoutASessionAChatArrivesOnceSealed)
{
    // Without a mesh endpoint for C, A has no private session to wait for.
    trio.stack(TransportTrio::a).connections.endpoints.clear();
    ASSERT_NO_FATAL_FAILURE(sendToC(QStringLiteral("sealed")));
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed}));
    ASSERT_EQ(messagingC->incoming.size(), 1u);
    EXPECT_EQ(messagingC->incoming[0].message, QStringLiteral("sealed"));
    EXPECT_TRUE(trio.spy(TransportTrio::b).deliveries().empty());
}

TEST_F(ReceivePathTest, ADatagramOfALostSessionBringsTheSenderANoticeThatClosesItsSession)
{
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    // Fetched now, because A has dropped the session by the end of the test and its close reason
    // is still needed then.
    wendl::SecureSession *senderSession = trio.noiseSession(TransportTrio::a);
    // C holds another session now; A still seals for the old one.
    wendl::test::SessionPairHarness other;
    ASSERT_NO_FATAL_FAILURE(TransportTrio::connectPair(other));
    // Replaces the session on C's side alone, so A's next datagram belongs to a session that C no
    // longer has.
    run(TransportServiceTestAccess::meshNoise(trio.service(TransportTrio::c))
            ._adoptMeshNoise(trio.id(TransportTrio::a), other.sb.get(), QString(32, u'N'), nullptr));
    // The send still ends without error: its empty options ask for no receipt, so A learns of the
    // loss through C's notice and not through this result.
    ASSERT_NO_FATAL_FAILURE(sendToC(QStringLiteral("lost")));
    // More time for C's notice to travel back through B and for A to act on it.
    trio.pump(std::chrono::seconds(3));
    EXPECT_TRUE(messagingC->incoming.empty());
    EXPECT_EQ(trio.service(TransportTrio::a).meshNoiseSessions(), 0);
    ASSERT_TRUE(senderSession->closeReason());
    EXPECT_EQ(*senderSession->closeReason(), QStringLiteral("Peer lost its Noise session"));
}

} // namespace
} // namespace wendloper

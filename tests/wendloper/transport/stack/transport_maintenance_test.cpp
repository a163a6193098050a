// Connection maintenance on three real stacks (A and C contacts, B between them): the drain,
// private session expiry and renewal, discovery rotation and its guard, the closed gate, message
// resumption, and which announced addresses a pass may dial.

#include "testing/transport_service_test_access.h"
#include "testing/mesh_stranger.h"
#include "testing/pairing_frames.h"
#include "testing/transport_trio.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/stack/transport_stack.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"

#include "testing/fake_bitchat_tunnel_owner.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "testing/messaging_pair.h"
#include "transport/local/reconnect_addresses.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "platform/database_platform.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"
#include "support/secure_session_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::TransportTrio;
using wendl::test::run;
using wendl::test::settle;
using namespace std::chrono_literals;

// Counted in microseconds, the unit plusMicros takes. The closed gate test negates it to put a
// departure one second in the past.
constexpr std::int64_t kSecond = 1'000'000;

// A message that waits for one connected and ready device of a stack: every third reconnection
// round resumes it, so the probe shows which passes ran to their end.
class PendingMessageProbe {
public:
    // The same text serves as both ids in sendMessage and as the key in the fake connection map,
    // so the queued message and the connected device match.
    static inline const QString kDevice = QStringLiteral("kept-device");

    // The stack must outlive the probe: the constructor installs an accessor that captures this,
    // and the destructor writes to the stack again to remove it.
    PendingMessageProbe(TransportTestStack &stack, const QString &selfId, wendl::ManualTimeSource &time)
        : stack_(stack), messaging(selfId, folder.path(), time)
    {
        messaging.open(run(initializeDatabasePlatform()));
        stack_.messages = [this] { return &messaging.messages(); };
        queue();
        // An endpoint alone is not enough for a resumption; the device must be in the ready set as
        // well, which the unready-device case further down relies on.
        stack_.connections.endpoints[kDevice] = QStringLiteral("lan:") + kDevice;
        stack_.connections.ready.insert(kDevice);
    }
    ~PendingMessageProbe()
    {
        // The accessor goes first, so the stack can no longer reach the messages while they are
        // being closed or after the probe is gone.
        stack_.messages = nullptr;
        run(messaging.close());
    }
    // One more message that waits for the device.
    void queue()
    {
        // The device is unreachable only while the message is sent, so sendMessage accepts it but
        // it stays waiting. Afterwards the transport is put back in order, which leaves the next
        // resumption as the step that sends it.
        messaging.transport.sealed = false;
        messaging.transport.unreachable.insert(kDevice);
        EXPECT_TRUE(run(messaging.messages().sendMessage(QStringLiteral("later"), kDevice, kDevice)));
        messaging.transport.sealed = true;
        messaging.transport.unreachable.clear();
        messaging.transport.link = nullptr;
    }
    // Counts chat messages that reached the probe's own transport, not passes: with one message
    // queued it stays 0 until the third round and is then 1.
    qsizetype resumed() { return messaging.transport.sentOfType(QStringLiteral("chat")).size(); }

private:
    TransportTestStack &stack_;
    // Must stay declared before messaging. Members are built in declaration order, and messaging
    // needs folder.path(); on destruction messaging goes first, while its folder still exists.
    wendl::test::TempDir folder;

public:
    MessagingDevice messaging;
};

// ---- the addresses a pass may dial ------------------------------------------------------------

TEST(ReconnectAddressesTest, KeepsOnlyPrivateNonLoopbackWebSocketLiterals)
{
    struct Row {
        const char *address;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"ws://192.168.1.5:45821/wendl/v1", true},
        {"ws://10.0.0.7:1/wendl/v1", true},
        {"ws://172.31.255.254:65535/wendl/v1", true},
        {"ws://169.254.3.4:45821/wendl/v1", true},
        {"ws://[fd12:3456::1]:45821/wendl/v1", true},
        // Loopback, public and unparsable hosts.
        {"ws://127.0.0.1:1", false},
        {"ws://127.0.0.1:1/wendl/v1", false},
        {"ws://127.8.9.10:45821/wendl/v1", false},
        {"ws://[::1]:45821/wendl/v1", false},
        {"ws://[::ffff:127.0.0.1]:45821/wendl/v1", false},
        {"ws://8.8.8.8:45821/wendl/v1", false},
        {"ws://172.32.0.1:45821/wendl/v1", false},
        {"ws://0.0.0.0:45821/wendl/v1", false},
        {"ws://[fe80::1]:45821/wendl/v1", false},
        {"ws://[fd12::1%25eth0]:45821/wendl/v1", false},
        {"ws://printer.local:45821/wendl/v1", false},
        {"ws://192.168.1.256:45821/wendl/v1", false},
        {"ws://192.168.001.5:45821/wendl/v1", false},
        {"ws://012.0.0.1:45821/wendl/v1", false},
        // User info, query, fragment, other paths and schemes.
        {"ws://user@192.168.1.5:45821/wendl/v1", false},
        {"ws://user:secret@192.168.1.5:45821/wendl/v1", false},
        {"ws://192.168.1.5:45821/wendl/v1?next=8.8.8.8", false},
        {"ws://192.168.1.5:45821/wendl/v1#x", false},
        {"ws://192.168.1.5:45821/wendl/v1/", false},
        {"ws://192.168.1.5:45821/other", false},
        {"wss://192.168.1.5:45821/wendl/v1", false},
        {"http://192.168.1.5:45821/wendl/v1", false},
        {"192.168.1.5:45821", false},
        {" ws://192.168.1.5:45821/wendl/v1", false},
        // Ports.
        {"ws://192.168.1.5/wendl/v1", false},
        {"ws://192.168.1.5:/wendl/v1", false},
        {"ws://192.168.1.5:0/wendl/v1", false},
        {"ws://192.168.1.5:045821/wendl/v1", false},
        {"ws://192.168.1.5:65536/wendl/v1", false},
        {"ws://192.168.1.5:99999/wendl/v1", false},
        {"ws://192.168.1.5:-1/wendl/v1", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address);
        const QString address = QString::fromLatin1(row.address);
        // Each address is passed alone, so the limit on the number of addresses cannot affect a
        // row. A kept address must come back unchanged, character for character.
        EXPECT_EQ(reconnectAddresses({address}), row.kept ? QStringList{address} : QStringList{});
    }
}

TEST(ReconnectAddressesTest, KeepsTheFirstEightUsableInOrder)
{
    QStringList announced;
    QStringList expected;
    for (int i = 1; i <= 12; ++i) {
        const QString usable = QStringLiteral("ws://192.168.1.%1:45821/wendl/v1").arg(i);
        announced << QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(i) << usable;
        if (expected.size() < kMaxReconnectAddresses) {
            expected << usable;
        }
    }
    EXPECT_EQ(reconnectAddresses(announced), expected);
}

// ---- one stack with groups ---------------------------------------------------------------------

TEST(MaintenanceGroupsTest, APassFlushesTheGroupQueuesAndAFailedFlushOnlyWarns)
{
    TransportTestPlatform platform;
    // Only observes the engine, which the stack owns. It is declared before the stack because the
    // factory captures it by reference.
    FakeGroupEngine *engine = nullptr;
    std::unique_ptr<TransportTestStack> stack =
        run(TransportTestStack::create(platform, [&engine](GroupEngineValues values) {
            auto made = std::make_unique<FakeGroupEngine>(std::move(values));
            engine = made.get();
            return made;
        }));
    run(stack->service->initialize());
    ASSERT_TRUE(stack->service->groupsAvailable());
    // Declared after the stack so that it is destroyed first, as its destructor still writes to
    // the stack.
    PendingMessageProbe probe(*stack, stack->service->meshIdentity().id(), platform.clock());

    run(stack->service->maintainConnections());
    settle();
    EXPECT_EQ(engine->flushes, 1);

    // The fake keeps counting flushes when it fails, so a count of 2 shows that the second pass
    // did attempt the flush, and the single log entry shows that only that attempt warned.
    engine->flushError = QStringLiteral("Group queue busy");
    run(stack->service->maintainConnections());
    settle();
    EXPECT_EQ(engine->flushes, 2);
    EXPECT_EQ(stack->logEntries.filter(QStringLiteral("Group queue flush failed: Group queue busy")).size(), 1);
    // Both passes ran past the flush to the reconnection round: the third one resumes.
    EXPECT_EQ(probe.resumed(), 0);
    run(stack->service->maintainConnections());
    settle();
    // The resumption gets a second of clock time before its message is counted.
    platform.clock().advance(1s);
    EXPECT_EQ(probe.resumed(), 1);
    // Shut down while the probe is alive, because the stack's message accessor still points into
    // it.
    run(stack->service->shutdown());
}

// ---- passes on three stacks ---------------------------------------------------------------------

class MaintenanceTest : public ::testing::Test {
public:
    TransportService &a() { return trio.service(TransportTrio::a); }
    TransportStack &stackA() { return TransportServiceTestAccess::stack(a()); }
    LocalSessions &localA() { return trio.local(TransportTrio::a); }
    QString cId() { return trio.id(TransportTrio::c); }

    // One pass of A. No peer in these tests announces an address, so a pass dials nothing.
    void pass()
    {
        // This guards the promise that nothing is dialled. A fatal assertion in a helper only
        // leaves the helper, so callers wrap pass() in ASSERT_NO_FATAL_FAILURE to stop the test
        // too.
        ASSERT_TRUE(stackA()._meshReconnectOffers().empty());
        run(a().maintainConnections());
        settle();
    }
    // Moves A's clock past the rotation spacing without pumping the links.
    void skip(wendl::Micros by)
    {
        // Callers pass minRotationInterval plus one second, just over the spacing, so that the
        // next pass finds a rotation due.
        trio.time.advance(by);
        settle();
    }

    TransportTrio trio;
};

// Requests that arrive during a running pass are merged: the first call starts pass one, and the
// three later calls together ask for a single pass two. The count is therefore 2, not 4.
TEST_F(MaintenanceTest, ThreeRequestsDuringAPassGiveExactlyOneMorePass)
{
    // The Bitchat step runs once after every pass of the drain.
    auto owner = std::make_shared<FakeBitchatTunnelOwner>();
    int passes = 0;
    a().bitchatRuntimePort().bind(owner, {}, [&] { ++passes; }, {}, {}, {});
    // A due rotation stores the identity secret, which holds the first pass until the store answers.
    skip(wendl::DiscoveryIdentity::minRotationInterval + 1s);
    const wendl::Future<void> first = wendl::share(a().maintainConnections());
    // The test means nothing without this: had the first pass already ended, the later calls would
    // start drains of their own instead of being merged.
    ASSERT_FALSE(first.isReady()) << "the first pass is still running";
    const wendl::Future<void> second = wendl::share(a().maintainConnections());
    const wendl::Future<void> third = wendl::share(a().maintainConnections());
    const wendl::Future<void> fourth = wendl::share(a().maintainConnections());
    // All four futures must complete, including those whose requests were merged into one pass.
    run(first);
    run(second);
    run(third);
    run(fourth);
    EXPECT_EQ(passes, 2);
    // A request left over by mistake would start its pass here and raise the count to 3.
    settle();
    EXPECT_EQ(passes, 2) << "no further pass is left requested";

    // The drain has ended; the next request starts a fresh one.
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(passes, 3);
    // The bound callback refers to the local counter, while the trio belongs to the fixture and
    // outlives this function, so it is released before returning.
    a().bitchatRuntimePort().release(owner);
}

TEST_F(MaintenanceTest, APassStoresTheIdentitySecretAgainAfterAFailedWrite)
{
    FakeSecureStore &store = trio.stack(TransportTrio::a).platform.secureStore;
    // A due rotation stores the identity secret, and that write fails.
    store.failWrites = true;
    skip(wendl::DiscoveryIdentity::minRotationInterval + 1s);
    ASSERT_NO_FATAL_FAILURE(pass());
    // The failed write does not make the pass fail; pass() returns normally and only this flag
    // tells that the secret is not stored.
    ASSERT_FALSE(a().identityPersisted());
    store.failWrites = false;
    // Emptied so that the entry found at the end can only come from the second pass, not from an
    // earlier successful write.
    store.entries.clear();
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_TRUE(a().identityPersisted());
    EXPECT_TRUE(store.entries.contains(QStringLiteral("wendl_mesh_identity")));
}

TEST_F(MaintenanceTest, TheBitchatStepRunsAfterEveryPassWhileItsOwnerIsBound)
{
    auto owner = std::make_shared<FakeBitchatTunnelOwner>();
    int steps = 0;
    // Captured by reference, so the step can be made to fail later without binding the owner
    // again.
    bool fail = false;
    a().bitchatRuntimePort().bind(owner, {}, [&] {
        ++steps;
        if (fail) {
            // Raised after the increment, so a failing step still counts as one that ran.
            wendl::raise<wendl::StateError>("Bitchat link busy");
        }
    }, {}, {}, {});
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(steps, 1);

    // A failing step is logged and the drain still succeeds.
    fail = true;
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(trio.stack(TransportTrio::a).logEntries.filter(QStringLiteral("Bitchat link busy")).size() == 1);

    // After the release the pass itself still runs, but the count stays at 2.
    a().bitchatRuntimePort().release(owner);
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(steps, 2);
}

TEST_F(MaintenanceTest, NoRotationWhileAMeshPairingIsUnderWayAndOneOnceItEnds)
{
    const QString before = trio.alias(TransportTrio::a);
    skip(wendl::DiscoveryIdentity::minRotationInterval + 1s);

    // A's invite to a device B relays for waits for its answer.
    const test::MeshStranger invited = test::MeshStranger::below(before);
    // Announcing over the link to B makes the stranger known to A's router as a device reached
    // through B, which the request below needs.
    invited.announceTo(trio.router(TransportTrio::a), TransportTrio::kLinkAB);
    ASSERT_TRUE(run(a().requestMeshPeer(invited.alias(), {})));
    // This open invitation is the one thing that holds the rotation back; the spacing has already
    // passed.
    ASSERT_TRUE(TransportServiceTestAccess::pairingBroker(a()).invited(invited.alias()));
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(trio.alias(TransportTrio::a), before);
    EXPECT_EQ(trio.router(TransportTrio::a).identity().id(), before);

    // Ends the pairing without an answer from the device. The clock is not moved, so the rotation
    // that was held back is still due and happens in the very next pass.
    TransportServiceTestAccess::pairingBroker(a())._removeRequest(invited.alias());
    ASSERT_NO_FATAL_FAILURE(pass());
    const QString after = trio.alias(TransportTrio::a);
    EXPECT_NE(after, before);
    // The router and the bindable property must both follow the rotation. If one kept the old
    // alias, A would be known under two names at once.
    EXPECT_EQ(trio.router(TransportTrio::a).identity().id(), after);
    EXPECT_EQ(a().bindableCurrentAlias().value(), after);

    // B hears the old alias leave and the new one announce itself.
    trio.pump(2s);
    wendl::MeshRouter &b = trio.router(TransportTrio::b);
    EXPECT_TRUE(b.isDeparted(before));
    bool announced = false;
    for (const wendl::MeshPeer &peer : b.peers()) {
        announced = announced || peer.profile.id == after;
    }
    EXPECT_TRUE(announced);
}

TEST_F(MaintenanceTest, WhatHoldsTheDiscoveryIdentity)
{
    const QString own = trio.alias(TransportTrio::a);
    // The lower alias begins a pairing: A begins one on the invite of a device above it, and
    // invites a device below it.
    const test::MeshStranger inviting = test::MeshStranger::above(own);
    const test::MeshStranger invited = test::MeshStranger::below(own);
    for (const test::MeshStranger *each : {&inviting, &invited}) {
        each->announceTo(trio.router(TransportTrio::a), TransportTrio::kLinkAB);
    }
    PairingBroker &pairing = TransportServiceTestAccess::pairingBroker(a());
    // One harness for each direct pairing row. They live outside the loop because the attached
    // sessions belong to them and must last until the row has closed them.
    wendl::test::SessionPairHarness plain;
    wendl::test::SessionPairHarness requested;
    wendl::test::SessionPairHarness atCode;
    struct Row {
        const char *name;
        // A fatal assertion inside one of these functions ends only that function; the loop still
        // goes on to check and tidy up the row.
        std::function<void()> arrange;
        bool blocks;
    };
    const std::vector<Row> rows = {
        {"nothing under way", [] {}, false},
        {"in-person addition",
         [&] { a().hosting()._beginInPersonAddition(nullptr); },
         true},
        {"a pairing session across the mesh",
         [&] {
             run(pairing._receivePairing(inviting.peer(), test::pairingInvite(), nullptr));
             ASSERT_TRUE(pairing.pairingSession(inviting.alias()));
         },
         true},
        {"an invitation waiting for its peer",
         [&] {
             ASSERT_TRUE(run(a().requestMeshPeer(invited.alias(), {})));
             ASSERT_TRUE(pairing.invited(invited.alias()));
         },
         true},
        {"a direct pairing before the code, not asked for",
         [&] { localA()._attach(&plain.make(0), QStringLiteral("lan:0")); }, false},
        {"a direct pairing the user asked for",
         [&] {
             // The same session as in the row before except for requestedByUser, so that flag
             // alone turns the result from false to true.
             wendl::SecureSession &session =
                 requested.make(0, [](wendl::SecureSessionSetup &setup) { setup.requestedByUser = true; });
             localA()._attach(&session, QStringLiteral("lan:0"));
         },
         true},
        {"a direct pairing at the code comparison",
         [&] {
             atCode.make(0);
             atCode.make(1);
             // Both ends have to start, since the code comes out of their exchange. The futures
             // are not waited for: the pairing is meant to stay open at the comparison.
             const wendl::Future<void> startA = wendl::share(atCode.sa->start());
             const wendl::Future<void> startB = wendl::share(atCode.sb->start());
             settle();
             ASSERT_TRUE(atCode.sa->verificationCode());
             localA()._attach(atCode.sa.get(), QStringLiteral("lan:0"));
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        // Rows without a direct session find nothing under this key and skip the check.
        if (const SessionPtr session = localA().sessions().value(QStringLiteral("lan:0"))) {
            // All three direct rows are in the pairing state, though only two of them block, so
            // the state alone does not decide.
            ASSERT_EQ(session->state(), wendl::SessionState::pairing);
        }
        EXPECT_EQ(stackA()._blocksDiscoveryRotation(), row.blocks);
        // The clean-up is the same for every row, whatever it arranged, so these calls also run
        // when there is no addition or request to end.
        a().hosting().endInPersonAddition(std::nullopt);
        pairing._removeRequest(inviting.alias());
        pairing._removeRequest(invited.alias());
        for (const SessionPtr &session : localA().sessions()) {
            session->close(QStringLiteral("Row over"));
        }
        settle();
        // The direct rows reuse the key lan:0, so a session left behind would be taken for the
        // next row's own.
        ASSERT_TRUE(localA().sessions().isEmpty());
    }
}

TEST_F(MaintenanceTest, WithTheGateClosedAPassDoesNothing)
{
    PendingMessageProbe probe(trio.stack(TransportTrio::a), trio.id(TransportTrio::a), trio.time);
    const QString alias = trio.alias(TransportTrio::a);
    skip(wendl::DiscoveryIdentity::minRotationInterval + 1s);
    // A departure that has run out: the router's tick forgets it.
    wendl::RouterState &router = wendl::MeshRouterTestAccess::state(trio.router(TransportTrio::a));
    const QString gone = QStringLiteral("departed-alias");
    // One second before the current time, so the departure has already run out when the first pass
    // starts.
    router._departures[gone] = a().areaNow().plusMicros(-kSecond);
    trio.stack(TransportTrio::a).login.allowed = false;

    ASSERT_NO_FATAL_FAILURE(pass());
    // Two jobs are due, the rotation and the forgetting of the departure, and the closed gate must
    // hold back both.
    EXPECT_EQ(trio.alias(TransportTrio::a), alias);
    EXPECT_EQ(router._departures.count(gone), 1u);

    trio.stack(TransportTrio::a).login.allowed = true;
    ASSERT_NO_FATAL_FAILURE(pass());
    // The clock has not moved since the closed pass, so the work it skipped was only put off and
    // is done by the first open one.
    EXPECT_NE(trio.alias(TransportTrio::a), alias);
    EXPECT_EQ(router._departures.count(gone), 0u);
    // The closed pass counted no reconnection round: only the third open one resumes.
    ASSERT_NO_FATAL_FAILURE(pass());
    trio.pump(1s);
    // This is the second open pass but the fourth-from-last chance to miscount: had the closed
    // pass counted as a round, this would be round three and the message would already be sent.
    EXPECT_EQ(probe.resumed(), 0);
    ASSERT_NO_FATAL_FAILURE(pass());
    trio.pump(1s);
    EXPECT_EQ(probe.resumed(), 1);
}

// A real day on the shared clock, so the whole mesh runs through it (long).
TEST_F(MaintenanceTest, ADayOldPrivateSessionOutlivesTheClosedGateAndExpiresOnceItOpens)
{
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    wendl::SecureSession *session = trio.noiseSession(TransportTrio::a);
    trio.stack(TransportTrio::a).login.allowed = false;
    skip(24h);
    ASSERT_NO_FATAL_FAILURE(pass());
    // Reaching the age does not close a session by itself; a pass has to find it, and with the
    // gate closed none looks.
    EXPECT_EQ(session->state(), wendl::SessionState::connected);

    trio.stack(TransportTrio::a).login.allowed = true;
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(session->state(), wendl::SessionState::closed);
    EXPECT_EQ(session->closeReason(), QStringLiteral("Noise session expired"));
}

TEST_F(MaintenanceTest, EveryThirdPassResumesPendingMessagesExceptForDisconnectedOrBlockedDevices)
{
    wendl::test::TempDir folder;
    MessagingDevice messaging(trio.id(TransportTrio::a), folder.path(), trio.time);
    messaging.open(run(initializeDatabasePlatform()));
    // Captures a local by reference, so the accessor has to be cleared before this function
    // returns.
    trio.stack(TransportTrio::a).messages = [&messaging] { return &messaging.messages(); };

    // Each of the other three devices differs from kept-device in one respect: its contact is
    // declined, it is on the blacklist, or it has an endpoint without being ready.
    const QStringList devices = {QStringLiteral("kept-device"), QStringLiteral("declined-device"),
                                 QStringLiteral("blocked-device"), QStringLiteral("unready-device")};
    messaging.transport.sealed = false;
    for (const QString &device : devices) {
        messaging.transport.unreachable.insert(device);
        ASSERT_TRUE(run(messaging.messages().sendMessage(QStringLiteral("later"), device, device)));
    }
    messaging.transport.sealed = true;
    messaging.transport.unreachable.clear();
    messaging.transport.link = nullptr;
    FakeConnectionMap &connections = trio.stack(TransportTrio::a).connections;
    for (const QString &device : devices) {
        connections.endpoints[device] = QStringLiteral("lan:") + device;
        if (device != QStringLiteral("unready-device")) {
            connections.ready.insert(device);
        }
    }
    trio.contacts(TransportTrio::a).decline(QStringLiteral("declined-device"));
    trio.stack(TransportTrio::a).blacklist.blocked = QStringList{QStringLiteral("blocked-device")};

    // Lists the receivers in sending order and keeps repeats, so comparing with a one-entry list
    // also rules out a second send to the same device.
    const auto resumedTo = [&] {
        QStringList peers;
        for (const FakeMessagingTransport::Sent &sent : messaging.transport.sentOfType(QStringLiteral("chat"))) {
            peers << sent.peerId;
        }
        return peers;
    };
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_TRUE(resumedTo().isEmpty());
    ASSERT_NO_FATAL_FAILURE(pass());
    trio.pump(1s);
    EXPECT_EQ(resumedTo(), QStringList{QStringLiteral("kept-device")});

    // The finished resumption leaves no device marked: the next third pass resumes it again.
    messaging.transport.sealed = false;
    messaging.transport.unreachable.insert(QStringLiteral("kept-device"));
    // A new message is needed because the first has been sent. Passes four to six then make up the
    // next round of three.
    ASSERT_TRUE(run(messaging.messages().sendMessage(QStringLiteral("later again"), QStringLiteral("kept-device"),
                                                     QStringLiteral("kept-device"))));
    messaging.transport.sealed = true;
    messaging.transport.unreachable.clear();
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(pass());
    }
    trio.pump(1s);
    // One send from each round. If the device were still marked as being resumed, the second
    // message would stay queued and the count would be 1.
    EXPECT_EQ(resumedTo().count(QStringLiteral("kept-device")), 2);

    // Cleared before closing, so the stack, which outlives this function, keeps no way to the
    // local messages.
    trio.stack(TransportTrio::a).messages = nullptr;
    run(messaging.close());
}

TEST_F(MaintenanceTest, ARecognisedMeshPeerIsOfferedOnlyTheAddressesItMayDial)
{
    // Only the second and fifth entries may be dialled; the others are loopback, public, or carry
    // user info.
    const QStringList announced = {
        QStringLiteral("ws://127.0.0.1:45821/wendl/v1"), QStringLiteral("ws://192.168.1.5:45821/wendl/v1"),
        QStringLiteral("ws://8.8.8.8:45821/wendl/v1"), QStringLiteral("ws://user@10.0.0.8:45821/wendl/v1"),
        QStringLiteral("ws://10.0.0.7:45822/wendl/v1")};
    // C is A's contact; B is a stranger announcing the same addresses.
    for (TransportTrio::Node node : {TransportTrio::b, TransportTrio::c}) {
        TransportServiceTestAccess::stack(trio.service(node)).bindableLocalAddresses().setValue(announced);
    }
    trio.announceAll();

    // Only the offers are read here: no pass runs while peers announce addresses.
    const std::vector<MeshReconnectOffer> offers = stackA()._meshReconnectOffers();
    // B announces the same list but is no contact of A, so it yields no offer. The size is
    // asserted before the entry is read.
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].contactId, cId());
    EXPECT_EQ(offers[0].firstAddress, QStringLiteral("ws://192.168.1.5:45821/wendl/v1"));
    // The usable addresses keep their announced order: the first is held apart and the rest follow
    // here, without the ones that were dropped.
    EXPECT_EQ(offers[0].furtherAddresses, QStringList{QStringLiteral("ws://10.0.0.7:45822/wendl/v1")});
    EXPECT_EQ(offers[0].aliasId, trio.alias(TransportTrio::c));

    // Announcing nothing usable is offering nothing.
    TransportServiceTestAccess::stack(trio.service(TransportTrio::c))
        .bindableLocalAddresses()
        .setValue(QStringList{QStringLiteral("ws://127.0.0.1:45821/wendl/v1")});
    trio.announceAll();
    // A contact without a usable address gives no offer at all, rather than one with an empty
    // first address.
    EXPECT_TRUE(stackA()._meshReconnectOffers().empty());
}

} // namespace
} // namespace wendloper

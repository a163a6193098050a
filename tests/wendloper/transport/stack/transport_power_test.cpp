// Power schedules, relay performance, pairing progress and the self test,
// over a real transport stack on the in-memory platform.
#include "testing/mesh_stranger.h"
#include "support/mesh_link_hub.h"
#include "testing/pairing_frames.h"
#include "testing/fake_ble_plugin.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/local/local_sessions.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/stack/transport_stack.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"

#include "mesh/mesh_self_test.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::test::run;
using wendl::test::settle;

// Only the battery band, the power mode and the scan power vary between tests; the other arguments
// stay fixed, so a changed answer comes from one of these three.
PowerSchedule scheduleOf(BatteryBand band, RuntimePowerMode mode, BleScanPower scan = BleScanPower::balanced)
{
    return PowerSchedule(band, mode, scan, 10s, 0s, true, 30s);
}

// created() stops before initialize(), so that a test can reach the service early; initialized()
// goes on to the working state. The platform is declared before stack_ and therefore outlives it.
class TransportPowerTest : public ::testing::Test {
public:
    void TearDown() override
    {
        if (stack_) {
            run(stack_->service->shutdown());
        }
    }

    // Whatever the test puts on the platform, such as blePlugin, is set before this call.
    TransportTestStack &created()
    {
        stack_ = run(TransportTestStack::create(platform));
        return *stack_;
    }
    TransportTestStack &initialized()
    {
        created();
        run(stack_->service->initialize());
        return *stack_;
    }

    TransportService &service() { return *stack_->service; }
    TransportStack &transportStack() { return TransportServiceTestAccess::stack(*stack_->service); }
    LocalSessions &local() { return TransportServiceTestAccess::localSessions(*stack_->service); }

    // Moves the radio's clock in small steps until `done` holds.
    bool driveUntil(const std::function<bool()> &done)
    {
        // At 1 ms a step, 20,000 steps cap the drive at 20 simulated seconds. settle() lets the
        // work woken by a step run before the condition is asked again, and the final call to
        // done() tells success from running out of steps.
        for (int step = 0; step < 20'000 && !done(); ++step) {
            platform.clock().advance(1ms);
            settle();
        }
        return done();
    }

    TransportTestPlatform platform;
    std::unique_ptr<TransportTestStack> stack_;
};

TEST_F(TransportPowerTest, BitchatRelayIsAllowedOnlyWithoutASavingScheduleAndWhileOpen)
{
    struct Case {
        const char *name;
        std::optional<std::pair<BatteryBand, RuntimePowerMode>> schedule;
        bool allowed;
    };
    using Band = BatteryBand;
    using Mode = RuntimePowerMode;
    // Either side is enough to refuse: a low battery refuses even in performance mode, and the
    // powerSaver mode refuses even with a normal battery. An unknown band counts like a normal
    // one.
    const Case cases[] = {
        {"no schedule", std::nullopt, true},
        {"low battery", std::pair{Band::low, Mode::performance}, false},
        {"critical battery", std::pair{Band::critical, Mode::balanced}, false},
        {"power saver", std::pair{Band::normal, Mode::powerSaver}, false},
        {"ultra low power", std::pair{Band::unknown, Mode::ultraLowPower}, false},
        {"performance, normal", std::pair{Band::normal, Mode::performance}, true},
        {"performance, unknown", std::pair{Band::unknown, Mode::performance}, true},
        {"balanced, normal", std::pair{Band::normal, Mode::balanced}, true},
        {"balanced, unknown", std::pair{Band::unknown, Mode::balanced}, true},
    };
    // The one case without a schedule comes first: a schedule, once set, is only replaced.
    initialized();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.schedule) {
            service().setPowerSchedule(scheduleOf(c.schedule->first, c.schedule->second));
        }
        EXPECT_EQ(service().bitchatRelayAllowed(), c.allowed);
    }

    service().setPowerSchedule(scheduleOf(Band::normal, Mode::performance));
    // The close is started but not awaited, so the first check sees the service on its way down
    // and the second one sees it closed.
    wendl::Future<void> closing = wendl::share(service().onClose());
    EXPECT_FALSE(service().bitchatRelayAllowed()) << "shutting down";
    run(wendl::toTask(closing));
    EXPECT_FALSE(service().bitchatRelayAllowed()) << "closed";
}

// The token and the epoch are compared by identity, not content: a new object tells holders that
// the relay answer has changed, and the same object tells them that what they decided earlier
// still holds.
TEST_F(TransportPowerTest, TheScheduleTokenChangesOnlyWhenTheRelayAnswerDoes)
{
    initialized();
    struct Step {
        BatteryBand band;
        RuntimePowerMode mode;
        bool replaced;
    };
    // The answers run true, false, false, true, starting from true without a schedule. Only the
    // second and fourth steps change the answer, so only they replace the token, although every
    // step installs a different schedule.
    const Step steps[] = {
        {BatteryBand::normal, RuntimePowerMode::performance, false}, // true before (no schedule), true after
        {BatteryBand::low, RuntimePowerMode::performance, true},
        {BatteryBand::critical, RuntimePowerMode::balanced, false},
        {BatteryBand::unknown, RuntimePowerMode::balanced, true},
    };
    for (const Step &step : steps) {
        // Holding the old pointers keeps their objects alive during the call, so a new token can't
        // land on the old address and compare as unchanged.
        const std::shared_ptr<int> before = transportStack().powerScheduleToken();
        const std::shared_ptr<const void> epoch = service().bitchatRelayEpoch();
        service().setPowerSchedule(scheduleOf(step.band, step.mode));
        EXPECT_EQ(transportStack().powerScheduleToken() != before, step.replaced);
        EXPECT_EQ(service().bitchatRelayEpoch() != epoch, step.replaced);
        EXPECT_EQ(service().bitchatRuntimePort().relayEpoch(), service().bitchatRelayEpoch());
    }

    const std::shared_ptr<int> kept = transportStack().powerScheduleToken();
    run(service().onClose());
    // Before the close this schedule would have turned the answer from true to false and replaced
    // the token. The band still reads unknown, as the last step of the table left it.
    service().setPowerSchedule(scheduleOf(BatteryBand::low, RuntimePowerMode::powerSaver));
    EXPECT_EQ(transportStack().powerScheduleToken(), kept) << "nothing happens once closed";
    EXPECT_EQ(transportStack().powerSchedule()->band(), BatteryBand::unknown);
}

TEST_F(TransportPowerTest, AnEarlyScheduleAndRelayPerformanceReachTheRadio)
{
    platform::FakeBleAir air{platform.clock(), 5};
    platform::FakeBlePlugin plugin{air, QStringLiteral("AA:BB:CC:00:00:05")};
    platform.blePlugin = &plugin;
    created();
    // Given between created() and initialize(), the schedule has to be kept until the radio is
    // there. The lowPower scan mode seen below shows that it was.
    service().setPowerSchedule(scheduleOf(BatteryBand::normal, RuntimePowerMode::powerSaver, BleScanPower::lowPower));
    run(service().initialize());
    ASSERT_TRUE(transportStack().ble());
    run(stack_->preferences.setBool(QStringLiteral("ble_permission_explained"), true));
    wendl::Future<void> starting = wendl::share(service().startBluetooth());
    ASSERT_TRUE(driveUntil([&] { return starting.isReady() && plugin.scanning(); }));
    EXPECT_EQ(plugin.scanMode, platform::BleScanMode::lowPower);

    // Relay performance outranks the schedule's scan power while it is on. Switching it off brings
    // back the schedule's lowPower, not the balanced default of scheduleOf().
    service().setRelayPerformance(true);
    ASSERT_TRUE(driveUntil([&] { return plugin.scanMode == platform::BleScanMode::lowLatency; }));

    service().setRelayPerformance(false);
    ASSERT_TRUE(driveUntil([&] { return plugin.scanMode == platform::BleScanMode::lowPower; }));
    // air and plugin are locals and die before TearDown() runs, so the stack that uses them
    // through the platform is shut down and destroyed here, while they still exist.
    run(service().shutdown());
    stack_.reset();
}

// Four kinds of pairing are begun and ended in turn: an invite sent, an automatic dial, a direct
// session and an invite received. The answer must fall back to false after each, or an earlier one
// could hide that a later one isn't counted.
TEST_F(TransportPowerTest, PairingInProgressFollowsEveryPendingPairing)
{
    initialized();
    EXPECT_FALSE(service().pairingInProgress());

    // An invite to a device the mesh knows, waiting for its answer (the lower alias begins, so a
    // device below this one's alias is invited).
    PairingBroker &pairing = TransportServiceTestAccess::pairingBroker(service());
    const QString own = service().publicDiscoveryId();
    const test::MeshStranger invited = test::MeshStranger::below(own);
    // The invited stranger has no link of its own. Its announcement comes in under the neighbour's
    // link id, and that is how the router learns of the alias before the request is made.
    wendl::test::MeshMemoryNode neighbour(platform.time);
    wendl::MeshLinkHub hub(platform.time);
    run(hub.connect(TransportServiceTestAccess::meshRouter(service()), *neighbour, QStringLiteral("hub:neighbour")));
    invited.announceTo(TransportServiceTestAccess::meshRouter(service()), QStringLiteral("hub:neighbour"));
    ASSERT_TRUE(run(service().requestMeshPeer(invited.alias(), {})));
    ASSERT_TRUE(pairing.invited(invited.alias()));
    EXPECT_TRUE(service().pairingInProgress());
    pairing._removeRequest(invited.alias());
    EXPECT_FALSE(service().pairingInProgress());

    {
        // An automatic connection under way until the listener hangs up on it.
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        // The kernel completes the TCP connection as soon as the listener's queue takes it, but
        // nobody speaks on it, so the dial stays pending until abort() drops it. These are real
        // sockets, hence waits in the event loop instead of steps of the simulated clock.
        const wendl::Future<void> dial = wendl::share(TransportServiceTestAccess::peerDirectory(service())._connectAutomatically(
            QStringLiteral("contact"), QStringLiteral("127.0.0.1:%1").arg(listener.serverPort()), {}, QStringLiteral("alias")));
        EXPECT_TRUE(service().pairingInProgress());
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return listener.hasPendingConnections(); }, 10000, 5));
        listener.nextPendingConnection()->abort();
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return dial.isReady(); }, 10000, 5));
        EXPECT_FALSE(service().pairingInProgress());
    }

    wendl::test::SessionPairHarness direct;
    direct.make(0);
    direct.make(1);
    wendl::Future<void> directA = wendl::share(direct.sa->start());
    wendl::Future<void> directB = wendl::share(direct.sb->start());
    settle();
    ASSERT_EQ(direct.sa->state(), wendl::SessionState::pairing);
    // The session is attached while it is in the pairing state and counts from then on. Closing it
    // is enough to end the count; no consent has been given on either side.
    local()._attach(direct.sa.get(), QStringLiteral("lan:0"));
    EXPECT_TRUE(service().pairingInProgress());
    direct.sa->close(QStringLiteral("Pairing abandoned"));
    settle();
    EXPECT_FALSE(service().pairingInProgress());

    wendl::test::SessionPairHarness pair;
    pair.make(0);
    pair.make(1);
    wendl::Future<void> startA = wendl::share(pair.sa->start());
    wendl::Future<void> startB = wendl::share(pair.sb->start());
    settle();
    ASSERT_EQ(pair.sa->state(), wendl::SessionState::pairing);

    // A mesh pairing session begun on a device's invite.
    const test::MeshStranger inviting = test::MeshStranger::above(own);
    // This is the mirror of the first case: the alias lies above this device's own, and the invite
    // comes in instead of going out. Handling it opens a pairing session at once, which counts
    // until its request is removed.
    run(pairing._receivePairing(inviting.peer(), test::pairingInvite(), nullptr));
    ASSERT_TRUE(pairing.pairingSession(inviting.alias()));
    EXPECT_TRUE(service().pairingInProgress());
    pairing._removeRequest(inviting.alias());
    settle();
    EXPECT_FALSE(service().pairingInProgress());
}

TEST_F(TransportPowerTest, SelfTestProbesBluetoothOnlyAfterAPassingCheckAndOnlyWhilePermitted)
{
    platform::FakeBleAir air{platform.clock(), 6};
    platform::FakeBlePlugin plugin{air, QStringLiteral("AA:BB:CC:00:00:06")};
    platform.blePlugin = &plugin;
    initialized();
    // The media are a bit mask. It holds only the local network until a Bluetooth check has
    // passed, and then the Bluetooth bit is added to it.
    const int lan = wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::localNetwork);
    const int both = lan | wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::bluetooth);
    EXPECT_EQ(service().selfTestMedia(), lan);

    const BluetoothSelfTestCheck passed = run(service().selfTestBluetoothCheck());
    EXPECT_EQ(passed.availability, BleAvailability::ready);
    EXPECT_TRUE(passed.supported);
    EXPECT_EQ(service().selfTestMedia(), both);

    // A session runs rounds only while the page permits and communication is allowed.
    bool permitted = true;
    std::shared_ptr<wendl::MeshSelfTestSession> session = service().openSelfTest([&permitted] { return permitted; });
    ASSERT_TRUE(session);
    // The page permits but communication doesn't, so start() completes without running a round and
    // the sequence stays at 0.
    stack_->login.allowed = false;
    EXPECT_FALSE(transportStack()._selfTestAllowed([] { return true; }));
    run(session->start());
    EXPECT_EQ(session->sequence(), 0u);
    run(session->close());

    stack_->login.allowed = true;
    // Now the other way round: communication is allowed and the page refuses. Only when both agree
    // does start() run a round, which takes the sequence to 1.
    permitted = false;
    EXPECT_FALSE(transportStack()._selfTestAllowed([&permitted] { return permitted; }));
    permitted = true;
    session = service().openSelfTest([&permitted] { return permitted; });
    run(session->start());
    EXPECT_EQ(session->sequence(), 1u);
    run(session->close());

    // A failing check: passed on unless Bluetooth is unavailable, which answers (none, false).
    plugin.failAvailabilityQuery = true;
    // The same failing query has two outcomes. With the status at starting the error reaches the
    // caller; with unavailable it becomes an empty result, and the Bluetooth bit leaves the media
    // again.
    service().bindableBleStatus().setValue(BleStatus::starting);
    EXPECT_ANY_THROW(run(service().selfTestBluetoothCheck()));
    service().bindableBleStatus().setValue(BleStatus::unavailable);
    const BluetoothSelfTestCheck failed = run(service().selfTestBluetoothCheck());
    EXPECT_EQ(failed.availability, std::nullopt);
    EXPECT_FALSE(failed.supported);
    EXPECT_EQ(service().selfTestMedia(), lan);
    run(service().shutdown());
    stack_.reset();
}

TEST_F(TransportPowerTest, WithoutARadioTheBluetoothCheckAnswersNothing)
{
    // No plugin has been put on the platform. The check still completes without an error, and the
    // media stay at the local network alone.
    initialized();
    const BluetoothSelfTestCheck check = run(service().selfTestBluetoothCheck());
    EXPECT_EQ(check.availability, std::nullopt);
    EXPECT_FALSE(check.supported);
    EXPECT_EQ(service().selfTestMedia(), wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::localNetwork));
}

TEST_F(TransportPowerTest, TheLocalNetworkIsVisibleOnlyWithAResolvedServiceOfTheOwnType)
{
    initialized();
    struct Case {
        const char *name;
        QString type;
        QStringList addresses;
        bool visible;
    };
    // Each refused row changes one thing in the first: it lacks an address, or it has another
    // service type.
    const Case cases[] = {
        {"resolved, own type", QStringLiteral("_wendloper._tcp"), {QStringLiteral("192.168.1.7")}, true},
        {"unresolved", QStringLiteral("_wendloper._tcp"), {}, false},
        {"another type", QStringLiteral("_http._tcp"), {QStringLiteral("192.168.1.7")}, false},
    };
    EXPECT_FALSE(service().selfTestLanVisible());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Services found earlier are forgotten first; otherwise the visible one from the first row
        // would still answer for the rows after it.
        TransportServiceTestAccess::peerDirectory(service()).forgetLanServices();
        LanFoundService found;
        found.instanceName = QStringLiteral("peer");
        found.serviceType = c.type;
        found.port = 45821;
        found.addresses = c.addresses;
        found.attributes.insert(QStringLiteral("id"), QStringLiteral("peer-alias"));
        TransportServiceTestAccess::peerDirectory(service())._foundService(found);
        EXPECT_EQ(service().selfTestLanVisible(), c.visible);
    }
}

} // namespace
} // namespace wendloper

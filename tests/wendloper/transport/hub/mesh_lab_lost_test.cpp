// Lost mode between two whole nodes over a LAN session: A holds its lost session over its own SOS
// sender, transport and native engine; B, whom A granted, receives the alert as an incoming SOS.

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_lost_participation.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_lost_session.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_point_acquisition.h"
#include "service/messaging/message_history_guards.h"
#include "service/messaging/message_repository.h"
#include "service/safety/location_source.h"
#include "service/storage/feature_store.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_location_source.h"
#include "transport/ble/power_schedule.h"

#include "mesh/mesh_router.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using host::ChannelMap;

// Opens a lost-mode session on node A and checks what its alert becomes on node B. The fixture
// pairs the two nodes, stores a finding grant for B in A's database and puts A's native finding
// host on a fake engine. A session is then opened from leases captured from those grants, with
// inputs() tying it to A's sender, history guards, finding service and position source. Teardown
// runs the other way round: the session is closed before the grants, the bridge and the messenger
// it works through.
const QString accountA = QString(64, u'a');
const QString lostText = QStringLiteral("I don't know where I am. Please help me find my way.");

class LostLab : public MeshLab {
public:
    void SetUp() override
    {
        add();
        add();
        ASSERT_TRUE(lanPair(a, b));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        // Runs in both directions, A's entry for B and B's entry for A. Each node is given back
        // the fingerprint it already knows for its contact, not an invented one.
        for (const auto &[at, contact] : {std::pair{a, bId}, std::pair{b, aId}}) {
            ContactStanding &contacts = node(at).contacts();
            restoreVerifiedFingerprint(contacts, contact, contacts.knownFingerprint(contact));
        }
        TransportService &service = node(a).service();
        // The repository lives on A's own database, and its checks ask A's live service on every
        // call instead of keeping a value from setup.
        grants = std::make_shared<FindingPermissionRepository>(
            accountA, FeatureStore(node(a).database()),
            FindingGrantChecks{[] { return true; },
                               [&service](const QString &peer) {
                                   // The five parts travel as one string list, so two snapshots
                                   // are equal only when all five agree. A new verification
                                   // revision alone is enough to make an earlier snapshot differ.
                                   const AccessRevision access = service.findingAccessRevision(peer);
                                   return QVariant(QStringList{access.account, QString::number(access.peerRevision),
                                                               access.identityId,
                                                               QString::number(access.accessGeneration),
                                                               QString::number(access.verificationRevision)});
                               },
                               [&service](const QString &peer) { return service.finding().findingStandingFingerprint(peer); }});
        ASSERT_EQ(finish(wendl::toTask(grants->ready())), std::nullopt);
        // B is the only contact that gets a grant; the refusal test depends on nobody else having
        // one.
        ASSERT_EQ(finish(grants->_setAllowed(bId, true, [] { return true; })), std::nullopt);

        engine.setClockMs(10'000);
        // Coordinates are degrees times ten million: 525'200'000 is 52.52 and 134'050'000 is
        // 13.405, which the first test expects back with seven decimals.
        engine.setFix(ChannelMap{{"latitudeE7", std::int64_t{525'200'000}},
                                 {"longitudeE7", std::int64_t{134'050'000}},
                                 {"accuracyMeters", 10}});
        // The bridge is built over these channels, so the engine is attached before the bridge
        // initialises.
        platform::attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            accountA, [this](std::exception_ptr error) { reports.push_back(wendl::exceptionMessage(error)); },
            [] { return true; }, *channels, true, time);
        ASSERT_EQ(finish(bridge->initialize()), std::nullopt);
        positions.allowed = true;
    }
    void TearDown() override
    {
        // A test may have closed its session already or never have opened one; only a session that
        // is still open needs closing here.
        if (session && !session->closed()) {
            finish(wendl::toTask(session->close()));
        }
        session.reset();
        grants->close();
        bridge.reset();
        platform::detachHostMessenger(*channels, engine);
    }

    // The callbacks keep `this` and a reference to A's service, so a session made from these
    // inputs must not outlive the fixture or node A. Leases are passed on unchecked, which lets a
    // test hand in a null one.
    FindingLostSessionInputs inputs(QList<std::shared_ptr<FindingPermissionLease>> leases)
    {
        TransportService &service = node(a).service();
        FindingLostSessionInputs in;
        in.account = accountA;
        in.localId = aId;
        in.leases = std::move(leases);
        // Only the alert text carries the "SOS" line; the point text is the bare sentence.
        in.alertText = QStringLiteral("SOS\n") + lostText;
        in.pointText = lostText;
        in.knownContacts = [&service] { return service.knownContacts(); };
        in.findingForeground = [&service] { return service.finding().findingForeground(); };
        in.sender = &node(a).sos();
        in.historyGuards = &node(a).repository().historyGuards();
        in.time = &time;
        in.runtimeLive = [] { return true; };
        in.actionGate = [] { return true; };
        // A factory: each call builds a new acquisition around the `live` check its caller
        // supplies.
        in.ownLocation = [this, &service](std::function<bool()> live) {
            FindingPointAcquisitionInputs point;
            point.account = accountA;
            point.time = &time;
            // Both conditions are asked anew each time, so the gate shuts as soon as finding
            // leaves the foreground or the caller's own check fails.
            point.ownerGate = [&service, live] { return service.finding().findingForeground() && live(); };
            point.captureGate = [this] { return bridge->canCapturePoint(); };
            point.nativeRefresh = [this] { return bridge->refresh(); };
            // The two arguments change places here: the acquisition passes the work first, while
            // the bridge takes the stop callback first.
            point.reserve = [this](std::shared_ptr<FindingPointCaptureWork> work, std::function<QCoro::Task<>()> stop) {
                return bridge->reservePointCapture(std::move(stop), std::move(work));
            };
            // Read when the factory runs, not when inputs() does, so a test chooses its source by
            // setting the pointer before it opens the session.
            point.positions = source;
            point.reporter = [this](std::exception_ptr error) { reports.push_back(wendl::exceptionMessage(error)); };
            return FindingPointAcquisition::open(std::move(point));
        };
        in.participation = findingLostParticipationFactory(
            *bridge, service.finding(),
            platform::FindingLostPresentation{QStringLiteral("I am lost"), lostText, QStringLiteral("Stop"), false});
        in.reporter = [this](std::exception_ptr error) { reports.push_back(wendl::exceptionMessage(error)); };
        return in;
    }

    // Looks the message up in the node's own database; an absent row comes back as an empty
    // optional. finish() reports only errors, so the coroutine writes the row through `out`. It
    // takes parameters instead of captures because parameters live in the coroutine's frame.
    std::optional<Message> row(int at, const QString &uniqueId)
    {
        std::optional<Message> found;
        EXPECT_EQ(finish([](TestNode &node, QString id, std::optional<Message> &out) -> QCoro::Task<> {
                      out = co_await node.database().getPrivateMessageByUniqueId(id);
                  }(node(at), uniqueId, found)),
                  std::nullopt);
        return found;
    }

    // Opens lost mode for B and waits for the alert to reach B's messaging.
    std::optional<Message> alertAtB()
    {
        session = FindingLostSession::open(inputs({grants->capture(bId)}));
        // A start that failed also counts as ready, hence the separate error check. Ten seconds
        // leave room for the countdown, which takes at least five.
        if (!runUntil([&] { return session->starting().isReady(); }, std::chrono::seconds(10)) ||
            session->starting().hasError()) {
            ADD_FAILURE() << "no alert";
            return std::nullopt;
        }
        // With one lease the first job is B's, and its id is the unique id under which B stores
        // the message.
        const QString toB = session->batch()->jobs().front().id();
        if (!runUntil([&] { return receivedCount(node(b).received, toB) == 1; }, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the alert did not reach B";
            return std::nullopt;
        }
        return row(b, toB);
    }

    QString aId;
    QString bId;
    std::shared_ptr<FindingPermissionRepository> grants;
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    FakeLocationSource positions;
    // Points at the fake unless a test sets its own source.
    AuthorizedLocationSource *source = &positions;
    std::shared_ptr<FindingLostSession> session;
    std::vector<QString> reports;
};

TEST_F(LostLab, BReceivesTheAlertWithAsPositionAndKeepsItAfterTheStop)
{
    TransportService &service = node(a).service();
    const wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(service);
    // Fixes the ordinary announcement interval at 60 seconds, so that the 30 seconds seen in lost
    // mode and the return to 60 can be put down to the session.
    service.setRelayPerformance(false);
    service.setPowerSchedule(PowerSchedule::resolve(false, true, PowerSchedule::Inputs{80, false}));
    ASSERT_EQ(router.announcementInterval(), std::chrono::seconds(60));

    // Taken before the session opens, on the lab's clock; 5'000'000 microseconds are the five
    // seconds of countdown.
    const wendl::Timestamp opened = time.now();
    const std::optional<Message> atB = alertAtB();
    ASSERT_TRUE(atB);
    EXPECT_GE(time.now().micros() - opened.micros(), 5'000'000) << "the alert waits for the countdown";
    EXPECT_TRUE(atB->sos);
    ASSERT_TRUE(atB->location);
    EXPECT_EQ(atB->location->coordinates(), QStringLiteral("52.5200000, 13.4050000"));
    // The position is added as a geo URI on its own line, where u=10 is the uncertainty in metres
    // taken from the fix's accuracy.
    EXPECT_EQ(atB->message, QStringLiteral("SOS\n") + lostText + QStringLiteral("\ngeo:52.5200000,13.4050000;u=10"));
    EXPECT_EQ(atB->fromDeviceId, aId);
    EXPECT_TRUE(engine.lostShown());
    // The participation keeps A announcing itself at the finding interval.
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(30));

    // A stops: the indication is fenced and closed, B's SOS stays.
    session->retire();
    ASSERT_EQ(finish(wendl::toTask(session->close())), std::nullopt);
    EXPECT_TRUE(session->closed());
    const std::vector<std::string> methods = engine.methods();
    // Other calls may follow the fence, so it is searched for, whereas closeLost has to be the
    // very last call.
    EXPECT_NE(std::find(methods.begin(), methods.end(), "fenceLost"), methods.end());
    EXPECT_EQ(methods.back(), "closeLost");
    EXPECT_FALSE(engine.lostShown());
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(60));
    // Gives anything A might still send after the stop time to arrive before B's row is read
    // again.
    pump(std::chrono::seconds(5));
    const std::optional<Message> kept = row(b, atB->uniqueId);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->sos);
    // The streamed text is evaluated only when the expectation fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
}

TEST_F(LostLab, OnTheDesktopsSourceTheAlertGoesWithoutAPosition)
{
    DeviceLocationSource desktop;
    // Set before alertAtB() builds the inputs. The alert must still go out, only without the geo
    // line.
    source = &desktop;
    const std::optional<Message> atB = alertAtB();
    ASSERT_TRUE(atB);
    EXPECT_TRUE(atB->sos);
    EXPECT_FALSE(atB->location);
    EXPECT_EQ(atB->message, QStringLiteral("SOS\n") + lostText);
    // The engine holds a fix from setup, so this shows that the session did not fetch a position
    // past the chosen source.
    for (const auto &call : engine.calls()) {
        EXPECT_NE(call.method, "capturePoint");
    }
}

TEST_F(LostLab, AContactANeverGrantedIsRefused)
{
    const QString stranger = QString(64, u'e');
    EXPECT_EQ(grants->capture(stranger), nullptr);
    const qsizetype before = node(a).sos().batches().size();
    // Drops the calls made during setup, so the loop below judges only what the refused attempts
    // caused.
    engine.clearCalls();
    EXPECT_THROW(FindingLostSession::open(inputs({grants->capture(stranger)})), FeatureAdmissionCancelled);
    // One null lease refuses the whole session; it does not start for B alone.
    EXPECT_THROW(FindingLostSession::open(inputs({grants->capture(bId), grants->capture(stranger)})),
                 FeatureAdmissionCancelled);
    // Six seconds outlast the five-second countdown, so a session that had started in spite of the
    // exception would have added a batch by now.
    pump(std::chrono::seconds(6));
    EXPECT_EQ(node(a).sos().batches().size(), before);
    // Nothing but state refreshes reached the engine.
    for (const auto &call : engine.calls()) {
        EXPECT_EQ(call.method, "state");
    }
    EXPECT_FALSE(engine.lostShown());
}

} // namespace
} // namespace wendloper::test

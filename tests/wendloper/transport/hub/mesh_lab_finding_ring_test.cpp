// A ring between two whole nodes over a LAN session on loopback: A's outbox and sender over its
// transport's ports, B's grants, journal, receiver and native bridge over its own in-memory engine,
// whose tone plays on the suite's private sound server. Each side keeps its records in its node's
// own SQLite file.

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_ring_receiver.h"
#include "service/finding/finding_ring_sender.h"
#include "service/storage/feature_store.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_finding_ring_tone.h"
#include "transport/local/local_sessions.h"

#include "features/finding/finding_control.h"
#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;
using wendl::FindingControl;
using wendl::FindingMethod;

// Takes a ring from A's outbox to a tone at B and back. A stored entry is sent over the contact
// port, B's handler passes it to the receiver, which reserves the ring on the native bridge, and
// the bridge drives the fake engine and its tone. The acknowledgement returns to A's handler,
// settles the outbox entry and wakes the sender again. The tests judge the result by the
// acknowledgement, the engine's calls and the sound itself. The nodes must be paired and online
// before the two halves are built, and the halves are detached before they are destroyed.
const QString ringingAccount = QString(64, u'a');
const QString ringAccount = QString(64, u'b');

QString textOf(std::exception_ptr error)
{
    return wendl::exceptionMessage(error);
}

// What the grant stores of a node ask of its transport.
FindingGrantChecks grantChecks(TransportService &service)
{
    // The second check flattens the peer's access state into one list, so a change in any of its
    // five fields gives a different value. The callbacks hold the service by reference, so it must
    // outlive the store that uses them.
    return {[] { return true; },
            [&service](const QString &peer) {
                const AccessRevision access = service.findingAccessRevision(peer);
                return QVariant(QStringList{access.account, QString::number(access.peerRevision), access.identityId,
                                            QString::number(access.accessGeneration),
                                            QString::number(access.verificationRevision)});
            },
            [&service](const QString &peer) { return service.finding().findingStandingFingerprint(peer); }};
}

// The side that rings: the outbox and its sender, and the receiver of the acknowledgements.
struct Ringer {
    // The members are initialised in declaration order: the outbox must exist before the sender
    // that is given it. The callbacks capture this object's address, so it must stay where it was
    // built; the fixture keeps it behind a pointer.
    Ringer(TestNode &node, wendl::TimeSource &time)
        : service(node.service()),
          outbox(std::make_shared<FindingRingOutbox>(
              [] { return true; }, node.database(),
              [this](const QString &peer) { return service.finding().findingStandingFingerprint(peer); },
              [&time] { return time.now(); }, ringingAccount)),
          sender(std::make_shared<FindingRingSender>(
              [this](const QString &peer) -> std::optional<FindingContactPort> {
                  // The port is looked up at the time of the call, so a contact that was out of
                  // reach can be found again later.
                  return service.finding().findingContactPort(peer);
              },
              [](const QueuedFindingRing &) { return true; },
              [this](std::exception_ptr error) { reports.append(textOf(error)); }, outbox, time))
    {
        detach = service.finding().attachFindingReceiver([this](FindingContactPort port, FindingControl control) -> QCoro::Task<> {
            if (control.method() != FindingMethod::ringAck) {
                co_return;
            }
            // Noted before the control is moved away, and before the outbox has dealt with it, so
            // a recorded acknowledgement does not yet mean a settled entry.
            acks.push_back(control);
            co_await outbox->acknowledge(std::move(port), std::move(control));
            // Wakes the sender once the outbox has taken in the answer, so it works from the
            // updated entries.
            sender->resume();
        });
    }

    TransportService &service;
    std::shared_ptr<FindingRingOutbox> outbox;
    std::shared_ptr<FindingRingSender> sender;
    std::vector<FindingControl> acks;
    QStringList reports;
    AsyncDetach detach;
};

// The side that rings out loud: grants, journal, receiver and bridge over the node's own engine,
// attached for the ring methods only.
struct Ringing {
    // The messenger is attached to the channels before the bridge is built on them, the receiver
    // comes after the bridge it reserves rings on, and the handler is attached last, when
    // everything it reaches exists.
    Ringing(TestNode &node, wendl::TimeSource &time)
        : service(node.service()),
          grants(std::make_shared<FindingPermissionRepository>(ringAccount, FeatureStore(node.database()),
                                                               grantChecks(node.service()))),
          journal(std::make_shared<FindingRingJournal>([] { return true; }, node.database(), ringAccount))
    {
        engine.setClockMs(10'000);
        platform::attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            ringAccount, [this](std::exception_ptr error) { reports.append(textOf(error)); }, [] { return true; },
            *channels, true, time);
        receiver = std::make_shared<FindingRingReceiver>(
            [this](const FindingRingJournal::Work &work, FindingRingReceiver::EndCallback end) {
                // The receiver's end callback travels with the reservation, so the bridge can
                // report that the ring is over. The callback after it does nothing here.
                return bridge->reserveRing({QStringLiteral("Ringing"), QStringLiteral("A contact rings you"),
                                            QStringLiteral("Stop"), QStringLiteral("Revoke"), false},
                                           std::move(end), []() -> QCoro::Task<> { co_return; }, work);
            },
            journal, [this] { return bridge->available(); },
            [this](std::exception_ptr error) { reports.append(textOf(error)); }, grants, [] { return true; });
        detach = service.finding().attachFindingReceiver([this](FindingContactPort port, FindingControl control) -> QCoro::Task<> {
            if (control.method() != FindingMethod::ring && control.method() != FindingMethod::ringStop) {
                co_return;
            }
            // A failure in the receiver is kept as text, so a test that times out can print it.
            try {
                co_await receiver->receive(std::move(port), std::move(control));
            } catch (...) {
                reports.append(textOf(std::current_exception()));
            }
        });
    }
    // The body runs before the members are destroyed, so the channels and the engine still exist
    // while they are parted.
    ~Ringing() { platform::detachHostMessenger(*channels, engine); }

    TransportService &service;
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    // Declared after the engine because it is built from it; it is also destroyed before it.
    FakeFindingRingTone tone{engine};
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingPermissionRepository> grants;
    std::shared_ptr<FindingRingJournal> journal;
    std::shared_ptr<FindingRingReceiver> receiver;
    QStringList reports;
    AsyncDetach detach;
};

class RingLab : public MeshLab {
public:
    // One server for the process: the multimedia backend keeps its connection to the first.
    static void SetUpTestSuite()
    {
        static wendl::test::PrivateAudioServer shared;
        server = &shared;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server->failure().isEmpty()) << server->failure().toStdString();
        // Contacts find each other again only by the addresses they met at.
        lanDiscovery = false;
        keepLanPort = true;
        add();
        add();
        // B is the joining side, in the same direction as the later reconnect.
        ASSERT_TRUE(lanPair(b, a));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        // Both directions are needed: A's contacts get the fingerprint they know for B, and B's
        // the one they know for A.
        for (const auto &[at, contact] : {std::pair{a, bId}, std::pair{b, aId}}) {
            ContactStanding &contacts = node(at).contacts();
            restoreVerifiedFingerprint(contacts, contact, contacts.knownFingerprint(contact));
        }
        // Readiness is kept per node, so one end can be ready before the other.
        ASSERT_TRUE(runUntil([&] { return online(a, b) && online(b, a); }));
        ringer = std::make_unique<Ringer>(node(a), time);
        ringing = std::make_unique<Ringing>(node(b), time);
        ASSERT_EQ(finish(ringing->bridge->initialize()), std::nullopt);
        ASSERT_TRUE(ringing->bridge->available());
        // Drops whatever calls initialisation made, so the tests can compare the engine's call
        // list exactly.
        ringing->engine.clearCalls();
        ASSERT_EQ(finish(wendl::toTask(ringing->grants->ready())), std::nullopt);
        ASSERT_EQ(finish(wendl::toTask(ringer->outbox->ready())), std::nullopt);
    }
    void TearDown() override
    {
        // Either half is null if SetUp stopped early. The exchange empties the member, so the
        // detach can't run twice, and it finishes before the object its handler points to is
        // destroyed.
        if (ringer && ringer->detach) {
            EXPECT_EQ(finish(std::exchange(ringer->detach, {})()), std::nullopt);
            ringer->sender->close();
        }
        if (ringing && ringing->detach) {
            EXPECT_EQ(finish(std::exchange(ringing->detach, {})()), std::nullopt);
        }
        ringing.reset();
        ringer.reset();
    }

    // Whether anything plays into B's output: the sound server's streams into its sinks.
    static bool sinkInputs()
    {
        // The short listing has one line per stream, so blank output means nothing is playing.
        QByteArray listed;
        server->runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                                  QStringLiteral("sink-inputs")},
                        &listed);
        return !listed.trimmed().isEmpty();
    }
    bool online(int at, int other) { return node(at).connections().isReady(node(other).contactIdOfSelf()); }
    // Runs a task while the lab keeps pumping. A timeout and a thrown error both come back as no
    // value, so callers check the result and not the cause.
    template<typename T>
    std::optional<T> value(QCoro::Task<T> task)
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }) || future.hasError()) {
            return std::nullopt;
        }
        return future.result();
    }
    // Null when the change failed or timed out. Withdrawing also returns a grant record, so a
    // non-null result does not mean that A is allowed.
    FindingPermissionRepository::Grant allowA(bool allowed = true)
    {
        return value(ringing->grants->_setAllowed(aId, allowed, [] { return true; })).value_or(nullptr);
    }
    // Sends the grant exactly as it was handed in, even if B has changed it since. The entry is
    // stored first and the sender woken after, so there is something to send.
    FindingRingOutbox::Entry ring(const FindingPermissionRepository::Grant &grant)
    {
        const std::optional<FindingRingOutbox::Entry> entry = value(ringer->outbox->ring(
            node(a).service().finding().findingContactPort(bId), grant->grant(), grant->revision(), [] { return true; }));
        ringer->sender->resume();
        return entry.value_or(nullptr);
    }
    FindingRingOutbox::Entry stop(const FindingRingOutbox::Entry &original)
    {
        const std::optional<FindingRingOutbox::Entry> entry =
            value(ringer->outbox->stop(original, node(a).service().finding().findingContactPort(bId), [] { return true; }));
        ringer->sender->resume();
        return entry.value_or(nullptr);
    }
    // The acknowledgement A received for the control, if any.
    std::optional<bool> ackOf(const FindingControl &control) const
    {
        // Id and sequence must both match. No value means no answer yet, while false means B
        // answered and refused.
        for (const FindingControl &ack : ringer->acks) {
            if (ack.id() == control.id() && ack.sequence() == control.sequence()) {
                return ack.state();
            }
        }
        return std::nullopt;
    }
    bool answered(const FindingRingOutbox::Entry &entry) const
    {
        // Both halves count: the acknowledgement is noted before the outbox has processed it, so
        // the first test alone could pass too early.
        return ackOf(entry->control()).has_value() && ringer->outbox->pending().isEmpty();
    }
    std::string failures() const
    {
        // A's reports come first, then B's: x and y at A with none at B give "x|y / ".
        return (QStringList{ringer->reports.join(u'|'), ringing->reports.join(u'|')}.join(QStringLiteral(" / ")))
            .toStdString();
    }

    static wendl::test::PrivateAudioServer *server;
    wendl::test::TempDir dir;
    QString aId;
    QString bId;
    std::unique_ptr<Ringer> ringer;
    std::unique_ptr<Ringing> ringing;
};
wendl::test::PrivateAudioServer *RingLab::server = nullptr;

TEST_F(RingLab, ARingIsHeardAtBAcknowledgedAndStoppedFromA)
{
    const FindingPermissionRepository::Grant grant = allowA();
    ASSERT_TRUE(grant);
    // Set up before the ring, so the recording includes the quiet start that the level check
    // needs.
    wendl::test::AudioOutputMonitor monitor(*server, dir.file(QStringLiteral("ring.wav")));
    EXPECT_FALSE(ringing->tone.playing());
    EXPECT_FALSE(sinkInputs());

    const FindingRingOutbox::Entry ringed = ring(grant);
    ASSERT_TRUE(ringed);
    ASSERT_TRUE(runUntil([&] { return answered(ringed); }, 60s)) << failures();
    // Compares an optional with a bool, so a missing answer fails just as a refusal does.
    EXPECT_EQ(ackOf(ringed->control()), true);
    EXPECT_EQ(ringing->engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing"}));
    // The tone plays in real time while the lab's clock stands still.
    ASSERT_TRUE(workUntil([&] { return ringing->tone.played() >= 2500ms; }));
    EXPECT_TRUE(ringing->tone.playing());

    const FindingRingOutbox::Entry stopped = stop(ringed);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->control().method(), FindingMethod::ringStop);
    ASSERT_TRUE(runUntil([&] { return answered(stopped); }, 60s)) << failures();
    EXPECT_EQ(ackOf(stopped->control()), true);
    EXPECT_FALSE(ringing->tone.playing());
    // The sound server may drop its stream a little after the tone reports that it stopped, hence
    // a wait and not a single look.
    EXPECT_TRUE(workUntil([&] { return !sinkInputs(); }));
    // The whole list is compared, so a second sounding or a missing close would fail here.
    EXPECT_EQ(ringing->engine.methods(),
              (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    // After a stop neither the receiver nor the journal may still hold the ring as work in
    // progress.
    EXPECT_TRUE(ringing->receiver->operations().empty());
    EXPECT_TRUE(ringing->journal->activeWorks().isEmpty());

    monitor.stop();
    EXPECT_GT(monitor.rmsDbfs(), -15.0);
    EXPECT_NEAR(monitor.peakFrequency(), 440.0, 30.0);
    // The level climbs over about a second and holds.
    const std::optional<double> faint = monitor.firstCrossing(-30.0);
    const std::optional<double> loud = monitor.firstCrossing(-12.0);
    ASSERT_TRUE(faint && loud);
    // Crossings at 0.5 s and 1.2 s are 0.7 s apart and pass; a tone that starts at full level
    // crosses both marks almost together and fails.
    EXPECT_GT(*loud - *faint, 0.4);
    EXPECT_LT(*loud - *faint, 1.0);
    EXPECT_TRUE(ringer->reports.isEmpty() && ringing->reports.isEmpty()) << failures();
}

TEST_F(RingLab, ARingSentWhileBIsOutOfReachArrivesWhenTheLanSessionReturns)
{
    const FindingPermissionRepository::Grant grant = allowA();
    ASSERT_TRUE(grant);
    LocalSessions &sessions = TransportServiceTestAccess::localSessions(node(a).service());
    // Closing A's sessions is enough to cut the link, but B notices in its own time, so both ends
    // are awaited.
    for (const auto &open : sessions.sessions()) {
        if (open) {
            open->close();
        }
    }
    ASSERT_TRUE(runUntil([&] { return !online(a, b) && !online(b, a); }));

    // With no session the ring is still accepted: the outbox stores it and keeps it pending.
    const FindingRingOutbox::Entry ringed = ring(grant);
    ASSERT_TRUE(ringed);
    // The first send and a resend meet no way to B; nothing rings there.
    pump(35s);
    EXPECT_TRUE(ringing->engine.calls().empty());
    EXPECT_FALSE(ringer->outbox->pending().isEmpty());
    // B joins A's address again, as from its connection panel.
    ASSERT_TRUE(lanConnect(b, a));
    ASSERT_TRUE(runUntil([&] { return online(a, b) && online(b, a); }, 60s));
    // Nothing is rung again here; the entry stored while B was away is the one that gets answered.
    ASSERT_TRUE(runUntil([&] { return answered(ringed); }, 90s)) << failures();
    EXPECT_EQ(ackOf(ringed->control()), true);
    // One prepare and one sound show that the repeated sends led to a single ring.
    EXPECT_EQ(ringing->engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing"}));
    ASSERT_TRUE(workUntil([&] { return ringing->tone.playing(); }));
}

TEST_F(RingLab, ARingWithoutAStandingGrantIsAnsweredFalseAndStaysSilent)
{
    const FindingPermissionRepository::Grant grant = allowA();
    ASSERT_TRUE(grant);
    // The grant taken before this withdrawal is the one used below, so A rings with a permission
    // that B no longer honours.
    ASSERT_TRUE(allowA(false));
    const FindingRingOutbox::Entry ringed = ring(grant);
    ASSERT_TRUE(ringed);
    ASSERT_TRUE(runUntil([&] { return answered(ringed); }, 60s)) << failures();
    // A refusal is an answer too: it clears the outbox entry, so the ring is not left pending.
    EXPECT_EQ(ackOf(ringed->control()), false);
    // The ring is turned down before it reaches the engine, so not even a prepare call is seen.
    EXPECT_TRUE(ringing->engine.calls().empty());
    EXPECT_FALSE(ringing->tone.playing());
    EXPECT_EQ(ringing->tone.played(), 0ms);
    EXPECT_FALSE(sinkInputs());
}

} // namespace
} // namespace wendloper::test

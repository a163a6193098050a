// Monitor sessions between two lab nodes over their real monitor ports.

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "transport/local/local_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "codec/binary_codec.h"
#include "session/committed_channel.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "monitor/baby_monitor_control.h"
#include "session/secure_session.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QObject>

using namespace wendloper;
using namespace wendloper::test;
using wendl::BabyMonitorControl;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorMethod;
using wendl::BabyMonitorSignal;
using wendl::BabyMonitorStage;

namespace {

// One side of a session: its port and the control that runs over it.
struct MonitorSide {
    BabyMonitorPort port;
    // Empty until side() builds it. Members are destroyed in reverse order, so context goes before
    // the control that the listen callback uses, and the control goes before the port.
    std::unique_ptr<BabyMonitorControl> control;
    QObject context;
    // Read through a pointer when the control asks, so a test may set it after side() has
    // returned. Until then the control sees no battery level.
    std::optional<std::int64_t> battery;
};

class MonitorLab : public MeshLab {
public:
    // Makes the two nodes but no link between them. A test first calls lanPair, then verifyBoth,
    // and only then asks for ports, because the contact ids are empty before verifyBoth.
    void SetUp() override
    {
        add();
        add();
    }

    // Takes the fingerprint that each node already knows for the other and stores it as the
    // verified one, in place of a comparison by the users. It needs the pairing to have happened,
    // since that known fingerprint is its input.
    void verifyBoth()
    {
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
        restoreVerifiedFingerprint(node(b).contacts(), aId, node(b).contacts().knownFingerprint(aId));
    }

    // Builds one end of the shared session on node `at`. The closures keep the raw pointer `s`,
    // which stays valid when the unique_ptr is moved to the caller because the struct itself is on
    // the heap; the returned object must outlive any call into them.
    std::unique_ptr<MonitorSide> side(int at, const QString &peer, wendl::BabyMonitorRole role, std::int64_t bits)
    {
        auto made = std::make_unique<MonitorSide>();
        MonitorSide *s = made.get();
        s->port = node(at).monitorPort(peer, session);
        const auto send = s->port.send;
        // Designated initialisers have to follow the declaration order of Options, so a new field
        // must go in at its declared place. `allowed` and `localRoute` come straight from the
        // port, which lets a change in the node reach the control's own checks.
        s->control = std::make_unique<BabyMonitorControl>(BabyMonitorControl::Options{
            .allowed = s->port.allowed,
            .battery = [s] { return s->battery; },
            .capabilities = bits,
            .foreground = [] { return true; },
            .localRoute = s->port.localRoute,
            .now = [this] { return clock.elapsed(); },
            .peer = peer,
            .role = role,
            .send = [send](BabyMonitorSignal signal, std::function<bool()> check) {
                return send(std::move(signal), std::move(check));
            },
            .session = session,
        });
        // Registered after the control exists, because the callback dereferences it without a
        // check. The sender handed to receive() is the peer this side was made for.
        s->port.listen(&s->context, [s, peer](const BabyMonitorSignal &signal) { s->control->receive(peer, signal); });
        return made;
    }

    const int a = 0;
    const int b = 1;
    QString aId;
    QString bId;
    // GoogleTest builds a new fixture object for each test, so a test has its own token, while
    // both sides within it share the same one.
    const QString session = wendl::SocialProfileControl::newToken();
};

TEST_F(MonitorLab, ASessionRunsOverTheRealPortsUntilTheContactIsBlockedOrTheLanSessionCloses)
{
    ASSERT_TRUE(lanPair(b, a));
    verifyBoth();
    // A malformed session id is refused when the port is made, before there is anything to send
    // with.
    wendl::test::expectError([&] { node(a).service().babyMonitorPort(bId, QStringLiteral("short")); },
                             QStringLiteral("Invalid inventory ID"));

    const auto monitor = side(a, bId, wendl::BabyMonitorRole::monitor, 6);
    const auto listener = side(b, aId, wendl::BabyMonitorRole::listener, 1);
    // The two levels differ so that the later check can tell them apart: the monitor must end up
    // with 90 and the listener with 55, never its own value.
    monitor->battery = 55;
    listener->battery = 90;
    ASSERT_TRUE(monitor->port.allowed());
    ASSERT_TRUE(monitor->port.localRoute());
    ASSERT_TRUE(listener->port.localRoute());

    // Another session's port of the same contact hears nothing and sends nothing of this one.
    BabyMonitorPort other = node(b).service().babyMonitorPort(aId, wendl::SocialProfileControl::newToken());
    QObject otherContext;
    int otherHeard = 0;
    other.listen(&otherContext, [&](const BabyMonitorSignal &) { ++otherHeard; });
    // The signal carries `session` while this port was made for a fresh token, so send throws even
    // though the check passed with it returns true.
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { wendl::test::run(other.send(BabyMonitorSignal(BabyMonitorMethod::join, 0, session), [] { return true; })); },
        QStringLiteral("Monitor signal has another purpose"));

    // The handshake has a fixed order: the listener asks, the monitor becomes ready, and then the
    // monitor starts and confirms its capture. There is no recording here, so the test confirms it
    // itself. Waiting for `ready` matters because the request has to cross the link first.
    ASSERT_TRUE(listener->control->requestLocally());
    ASSERT_TRUE(runUntil([&] { return monitor->control->stage() == BabyMonitorStage::ready; }));
    ASSERT_TRUE(monitor->control->startLocally());
    ASSERT_TRUE(monitor->control->confirmedLocalCapture());
    ASSERT_TRUE(runUntil([&] { return listener->control->stage() == BabyMonitorStage::active; }));
    EXPECT_EQ(listener->control->delivery(), wendl::BabyMonitorDelivery::liveAudio);
    EXPECT_FALSE(node(b).monitorSignals.empty()); // the node's own record of its port

    // Sends back to back, as a start sends its held candidates: each is sealed and queued before
    // it returns, so none stays in flight and the cap of 16 is never reached.
    const QString candidate =
        QStringLiteral("candidate:1 1 udp 100 192.168.1.20 51234 typ host generation 0 network-id 1");
    // Twenty sends exceed the cap of 16 by four. The loop never runs the clock between them, so if
    // sends stayed in flight the count would already be 1 at i = 0.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(monitor->control->candidate(candidate, std::nullopt, 0)) << i;
        EXPECT_EQ(monitor->control->inFlight(), 0) << i;
    }
    EXPECT_EQ(monitor->control->stage(), BabyMonitorStage::active);

    // A payload that fails to parse reaches no port and is not refused; the session goes on.
    const std::optional<QString> endpoint = node(b).connections().getEndpointId(aId);
    ASSERT_TRUE(endpoint);
    // B's raw channel to A is used so that the packet skips B's port and control, which would
    // build a well-formed signal.
    const std::shared_ptr<wendl::CommittedChannel> channel =
        TransportServiceTestAccess::localSessions(node(b).service()).committedChannel(*endpoint);
    ASSERT_TRUE(channel);
    // Starts from a valid signal of this very session and spoils one field, so that the parse
    // fails for that field and not for a wrong type or session.
    wendl::Json bad = BabyMonitorSignal(BabyMonitorMethod::noise, 70, session).toJson();
    bad["packedIds"] = "x";
    wendl::Json map = wendl::Json::object();
    map["type"] = "babyMonitor";
    map["payload"] = bad;
    const EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(node(a).service());
    // Read before the send, so the comparison is with the state after the earlier traffic and does
    // not assume zero.
    const std::int64_t refused = routes.refusedDirectPackets(QStringLiteral("babyMonitor"));
    const int inFlight = monitor->control->inFlight();
    ASSERT_EQ(finish(channel->send(wendl::BinaryCodec::frame(wendl::BinaryFrameType::application,
                                                             wendl::BinaryCodec::encodeMap(map)),
                                   true, wendl::TransmissionPriority::message)),
              std::nullopt);
    EXPECT_EQ(routes.refusedDirectPackets(QStringLiteral("babyMonitor")), refused);
    EXPECT_EQ(monitor->control->stage(), BabyMonitorStage::active);
    EXPECT_EQ(monitor->control->inFlight(), inFlight);

    monitor->control->tick();
    listener->control->tick();
    ASSERT_TRUE(runUntil([&] { return monitor->control->remoteBattery() && listener->control->remoteBattery(); }));
    EXPECT_EQ(monitor->control->remoteBattery(), 90);
    EXPECT_EQ(listener->control->remoteBattery(), 55);
    // Checked after the handshake, the candidates and the battery exchange, so it covers all of
    // that traffic and not just a quiet start.
    EXPECT_EQ(otherHeard, 0);

    // Blocking B ends A's port for good, and its notifier says so; A's session ends at its next
    // refresh.
    int monitorChanges = 0;
    int listenerChanges = 0;
    monitor->port.changes(&monitor->context, [&] { ++monitorChanges; });
    listener->port.changes(&listener->context, [&] { ++listenerChanges; });
    ASSERT_EQ(finish(node(a).blacklist.add(bId)), std::nullopt);
    EXPECT_GT(monitorChanges, 0);
    EXPECT_FALSE(monitor->port.allowed());
    EXPECT_FALSE(monitor->port.localRoute());
    // The check handed to send returns true, so the refusal comes from the port itself.
    wendl::test::expectError<wendl::StateError>(
        [&] {
            wendl::test::run(monitor->port.send(BabyMonitorSignal(BabyMonitorMethod::noise, 99, session),
                                                [] { return true; }));
        },
        QStringLiteral("Monitor contact unavailable"));
    monitor->control->refresh();
    EXPECT_EQ(monitor->control->end(), BabyMonitorEnd::revoked);
    // Taking the block back separates a port that has ended from one that merely reads the
    // blacklist: the latter would be allowed again here.
    ASSERT_EQ(finish(node(a).blacklist.remove(bId)), std::nullopt);
    EXPECT_FALSE(monitor->port.allowed());

    // The listener's LAN session goes: its route with it, and its live audio ends routeLost.
    LocalSessions &sessions = TransportServiceTestAccess::localSessions(node(b).service());
    for (const SessionPtr &open : sessions.sessions()) {
        if (open) {
            open->close();
        }
    }
    // The route is polled because the loss may show only after the clock has run. The control is
    // then refreshed by hand, and its reason is routeLost, unlike the monitor's revoked.
    ASSERT_TRUE(runUntil([&] { return !listener->port.localRoute(); }));
    EXPECT_GT(listenerChanges, 0);
    listener->control->refresh();
    EXPECT_EQ(listener->control->end(), BabyMonitorEnd::routeLost);
}

} // namespace

namespace {

// The cases run in order on one port and are not undone, so each starts from what the earlier ones
// left. A new case must still change something at its place in the list.
TEST_F(MonitorLab, TheChangeNotifierFiresForEveryInputOfTheChecks)
{
    ASSERT_TRUE(lanPair(b, a));
    verifyBoth();
    TestNode &at = node(a);
    BabyMonitorPort port = at.monitorPort(bId, session);
    QObject context;
    int changes = 0;
    port.changes(&context, [&] { ++changes; });
    ASSERT_TRUE(port.allowed());
    ASSERT_TRUE(port.localRoute());

    struct Case {
        const char *name;
        std::function<void()> change;
    };
    // An ASSERT inside one of these lambdas returns from that lambda only. The failure is
    // recorded, but the loop goes on to the count check and the next case.
    const std::vector<Case> cases = {
        {"LAN session closed",
         [&] {
             for (const SessionPtr &open : at.localSessions().sessions()) {
                 if (open) {
                     open->close();
                 }
             }
             // Waits until the peer list is empty, so that the notification has had time to arrive
             // before the loop compares the counts.
             ASSERT_TRUE(runUntil([&] { return at.localSessions().bindableConnectedLanPeers().value().isEmpty(); }));
         }},
        {"verification withdrawn", [&] { restoreVerifiedFingerprint(at.contacts(), bId, std::nullopt); }},
        {"known identity replaced", [&] { restoreKnownFingerprint(at.contacts(), bId, QString(64, u'f')); }},
        {"recognition", [&] { at.contacts().setRecognitionEntry(bId, false); }},
        {"consent ended", [&] { at.contacts().endConversationConsent(bId); }},
        {"access revision", [&] { at.contacts().bumpAccessRevision(bId); }},
        {"verification revision", [&] { at.contacts().bumpVerificationRevision(bId); }},
        {"contact access", [&] { ASSERT_EQ(finish(at.contactAccess.setRestricted(true)), std::nullopt); }},
        {"blocked", [&] { ASSERT_EQ(finish(at.blacklist.add(bId)), std::nullopt); }},
        {"communication", [&] { at.login.allowed = false; }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh snapshot for each case. One change may notify several times, so the test asks
        // for more than before and not for exactly one.
        const int before = changes;
        item.change();
        EXPECT_GT(changes, before);
    }
    EXPECT_FALSE(port.allowed());
    EXPECT_FALSE(port.localRoute());
}

} // namespace

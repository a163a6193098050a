/*
 * Exercises how the transport service tracks, starts, limits and forgets nearby endpoints, first
 * against a fake facility and then between two linked stacks. In the single-stack tests a call
 * such as prepare or start goes into the service, settle lets the resulting work run, and the test
 * reads the service's state and what the fake recorded as sent or disconnected. The paired tests
 * link two bridges, so one side's payloads and disconnects reach the other, and a secure session
 * can form, ask its users, bind and close. The last fixture puts the device service, payload
 * manager and connection manager on top of the same bridges. Time moves by hand on a test clock,
 * and each service is initialised before use and shut down before its stack is destroyed.
 */
#include "controller/transport_nearby_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "testing/fake_nearby_bridge.h"
#include "testing/fake_nearby_service.h"
#include "transport/local/local_sessions.h"
#include "testing/attached_sociable.h"
#include "testing/fake_sociable_endpoint.h"
#include "testing/messaging_pair.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/sociable/wave_requests.h"
#include "transport/local/device_service.h"
#include "transport/local/nearby_connection_manager.h"
#include "transport/local/nearby_discovery_name.h"
#include "transport/local/payload_manager.h"

#include "platform/database_platform.h"
#include "identity/discovery_identity.h"
#include "session/nearby_session_channel.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/secure_session_harness.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// endpointOf(1) is "ep-1", the bare id the service and the facility use; the session table holds
// the same endpoint as "radio:ep-1".
QString endpointOf(int n)
{
    return QStringLiteral("ep-%1").arg(n);
}

// A different device for each number, so preparing several endpoints does not run into the rule of
// one endpoint per device.
QString deviceOf(int n)
{
    return QStringLiteral("device-%1").arg(n);
}

// One initialised transport stack with or without the nearby facility.
class TransportNearbyTest : public ::testing::Test {
protected:
    // Each test starts with the facility present; a test that wants it absent shuts this stack
    // down, drops it and calls build(false).
    void SetUp() override { build(true); }

    // Picks the facility before the stack is created from the platform. Assigning the new stack
    // destroys any stack still held, so the caller shuts the old service down first.
    void build(bool withFacility)
    {
        platform.nearby = withFacility ? &nearby : nullptr;
        stack = run(TransportTestStack::create(platform));
        run(stack->service->initialize());
    }

    // Runs while the fake, the platform and the attached session pairs still exist, as members are
    // destroyed later. A test may have shut the service down itself, so shutdown has to bear a
    // second call.
    void TearDown() override
    {
        if (stack) {
            run(stack->service->shutdown());
        }
    }

    TransportService &service() { return *stack->service; }
    LocalSessions &local() { return TransportServiceTestAccess::localSessions(service()); }

    // Returns whether the service took the endpoint. For 1 it passes "ep-1", "device-1" and the
    // name "Name||@device-1".
    bool prepare(int n)
    {
        return service().prepareNearbySession(endpointOf(n), deviceOf(n), QStringLiteral("Name||@") + deviceOf(n));
    }

    // A connected session stands under the endpoint's "radio:" key, as the attach step leaves it.
    void connectEndpoint(int n)
    {
        // The session comes from a separate harness pair that talks to itself, so no payload
        // crosses the fake facility and startNearbySession is not involved.
        auto pair = std::make_unique<wendl::test::SessionPairHarness>();
        wendl::test::SessionPairHarness &held = *pair;
        pair->make(0);
        pair->make(1);
        // Both sides are started before settle, and later both consent before the next one,
        // because a handshake needs its two ends to make progress together.
        wendl::Future<void> startA = wendl::share(held.sa->start());
        wendl::Future<void> startB = wendl::share(held.sb->start());
        settle();
        wendl::Future<void> consentA = wendl::share(held.sa->consent());
        wendl::Future<void> consentB = wendl::share(held.sb->consent());
        settle();
        // A fatal assertion leaves just this helper, so a pair that failed to connect is never
        // attached.
        ASSERT_EQ(held.sa->state(), wendl::SessionState::connected);
        local()._attach(held.sa.get(), QStringLiteral("radio:") + endpointOf(n));
        // The transport was handed a plain pointer to the session, so the pair is kept until the
        // fixture goes. Moving the unique_ptr does not move the harness, and that pointer stays
        // valid.
        pairs.push_back(std::move(pair));
    }

    // Declared ahead of the platform and the stack, and so destroyed after them: the platform
    // keeps a plain pointer to this fake.
    FakeNearbyService nearby;
    TransportTestPlatform platform;
    std::unique_ptr<TransportTestStack> stack;
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> pairs;
};

TEST_F(TransportNearbyTest, WithoutTheFacilitySendsAndClosesFailNearbyRequiresAndroid)
{
    // SetUp has already built a stack with the facility, so it is shut down and destroyed before
    // the one without it takes its place.
    run(stack->service->shutdown());
    stack.reset();
    build(false);
    // Preparing succeeds even without the facility; the error shows up when something has to be
    // sent or closed.
    ASSERT_TRUE(prepare(1));
    // The session's hello cannot go out: its handshake fails with the facility's error, and
    // forgetting the endpoint ignores the failing release of its channel.
    run(service().startNearbySession(endpointOf(1), true));
    settle();
    // Exactly one matching entry: the handshake failure is logged, and the release that fails
    // after it does not repeat this message.
    EXPECT_EQ(stack->logEntries
                  .filter(QStringLiteral("Nearby handshake failed: UnsupportedError: Nearby requires Android"))
                  .size(),
              1);
    EXPECT_FALSE(service().hasNearbySession(endpointOf(1)));
    ASSERT_TRUE(prepare(2));
    // This endpoint was never started, so the removal alone has to close the channel. The close
    // fails for want of a facility, yet the endpoint must still be forgotten.
    service().removeNearbyEndpoint(endpointOf(2));
    settle();
    EXPECT_FALSE(service().hasNearbySession(endpointOf(2)));
}

TEST_F(TransportNearbyTest, APreparedEndpointIsTrackedAndItsChannelSpeaksToTheFacility)
{
    ASSERT_TRUE(prepare(1));
    EXPECT_TRUE(service().hasNearbySession(endpointOf(1)));
    EXPECT_EQ(service().getRadioDeviceId(endpointOf(1)), deviceOf(1));
    // A session started over the endpoint writes through its channel to the facility.
    const wendl::Future<void> starting = wendl::share(service().startNearbySession(endpointOf(1), true));
    // The start is shared and not awaited, since the test supplies no answer to the hello; settle
    // is enough for the first payload to reach the fake.
    settle();
    const std::vector<QByteArray> sent = nearby.sentTo(endpointOf(1));
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].startsWith("NSC1"));
    // Forgetting the endpoint closes its channel, which disconnects it.
    service().removeNearbyEndpoint(endpointOf(1));
    settle();
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{endpointOf(1)}));
}

// Two limits apply, four pending endpoints and eight in all, and the steps below reach each of
// them while the other still has room.
TEST_F(TransportNearbyTest, ANinthEndpointAndAFifthPendingOneAreRefused)
{
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(prepare(n)) << n;
    }
    EXPECT_FALSE(prepare(4)); // four pending, fewer than eight in all
    // A connected session under its endpoint's key takes that endpoint out of the pending count
    // but not out of the total: now none are pending and four are tracked.
    for (int n = 0; n < 4; ++n) {
        connectEndpoint(n);
    }
    // Four connected and four pending make eight, which reaches both limits at once.
    for (int n = 4; n < 8; ++n) {
        ASSERT_TRUE(prepare(n)) << n;
    }
    // Stops before endpoint 7, which stays pending. With one pending and eight in all, the next
    // refusal can come from the total alone.
    for (int n = 4; n < 7; ++n) {
        connectEndpoint(n);
    }
    for (int n = 0; n < 8; ++n) {
        EXPECT_TRUE(service().hasNearbySession(endpointOf(n))) << n;
    }
    EXPECT_FALSE(prepare(8)); // one pending, but eight in all
    // Forgetting a connected endpoint leaves seven, one of them pending, so the same endpoint that
    // was just refused now fits.
    service().removeNearbyEndpoint(endpointOf(0));
    EXPECT_TRUE(prepare(8));
}

TEST_F(TransportNearbyTest, OneEndpointPerDeviceAndOneChannelPerEndpoint)
{
    ASSERT_TRUE(prepare(1));
    // The same device under a second endpoint is refused, and so is, on the next line, a second
    // preparation of the same endpoint for another device.
    EXPECT_FALSE(service().prepareNearbySession(QStringLiteral("ep-other"), deviceOf(1), QString()));
    EXPECT_FALSE(service().prepareNearbySession(endpointOf(1), deviceOf(2), QString()));
    // The refused attempts must not overwrite the device recorded by the first one.
    EXPECT_EQ(service().getRadioDeviceId(endpointOf(1)), deviceOf(1));
}

TEST_F(TransportNearbyTest, BlockedDeclinedAndGatedPeersAreRefusedUnlessASociableEndpointDecides)
{
    // Device 1 is blocked and device 2 declined, while device 3 stays free of both and serves as
    // the control for the gates that follow.
    run(stack->blacklist.add(deviceOf(1)));
    TransportServiceTestAccess::contactStanding(service()).decline(deviceOf(2));
    EXPECT_FALSE(service().nearbyPeerAllowed(deviceOf(1)));
    EXPECT_FALSE(service().nearbyPeerAllowed(deviceOf(2)));
    EXPECT_TRUE(service().nearbyPeerAllowed(deviceOf(3)));
    EXPECT_FALSE(prepare(1));
    EXPECT_FALSE(prepare(2));

    run(stack->contactAccess.setRestricted(true));
    EXPECT_FALSE(service().nearbyPeerAllowed(deviceOf(3))); // not an authorised contact
    // Lifted again so that the later refusal of device 3 can be put down to the login and not to
    // this restriction.
    run(stack->contactAccess.setRestricted(false));

    {
        // The attachment lasts for this block. While it does, preparing the blocked device 1
        // succeeds, though the same call was refused above.
        const AttachedSociable attached(service());
        EXPECT_TRUE(prepare(1)); // the pairing sees the block later
    }

    // With the attachment gone and the restriction lifted, a login that does not allow it is what
    // turns device 3 away.
    stack->login.allowed = false;
    EXPECT_FALSE(service().nearbyPeerAllowed(deviceOf(3)));
    EXPECT_FALSE(prepare(3));
}

TEST_F(TransportNearbyTest, AnEndpointNotEstablishedWithin20SecondsIsRemoved)
{
    ASSERT_TRUE(prepare(1));
    // Stops one millisecond short of the limit, where the endpoint must still stand; the single
    // millisecond added below then lands exactly on it and removes the endpoint.
    platform.clock().advance(TransportService::kNearbySetupTimeout - std::chrono::milliseconds(1));
    settle();
    EXPECT_TRUE(service().hasNearbySession(endpointOf(1)));
    platform.clock().advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_FALSE(service().hasNearbySession(endpointOf(1)));
    EXPECT_FALSE(service().getRadioDeviceId(endpointOf(1)));
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{endpointOf(1)}));
    // The timer went with the endpoint: nothing is disconnected a second time.
    platform.clock().advance(TransportService::kNearbySetupTimeout);
    settle();
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{endpointOf(1)}));
}

TEST_F(TransportNearbyTest, AMalformedPayloadRemovesItsEndpointAndAGoodOneDoesNot)
{
    ASSERT_TRUE(prepare(1));
    ASSERT_TRUE(prepare(2));
    // Real fragments of a small frame, so the payload given to endpoint 2 is well formed. It is
    // accepted although no session was started there.
    const QList<QByteArray> fragments = wendl::NearbySessionChannel::fragmentsOf(0, QByteArray("frame"));
    service().receiveNearbySession(endpointOf(2), fragments[0]);
    // Has the right opening bytes but not the length, so the prefix alone does not make a payload
    // acceptable.
    service().receiveNearbySession(endpointOf(1), QByteArray("NSC1 but far too short"));
    service().receiveNearbySession(QStringLiteral("ep-unknown"), QByteArray("ignored"));
    settle();
    EXPECT_FALSE(service().hasNearbySession(endpointOf(1)));
    EXPECT_FALSE(service().getRadioDeviceId(endpointOf(1)));
    EXPECT_TRUE(service().hasNearbySession(endpointOf(2)));
    // The exact list also proves that the payload from the unknown endpoint was dropped without a
    // disconnect, and that endpoint 2 was left alone.
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{endpointOf(1)}));
}

TEST_F(TransportNearbyTest, StartingNeedsAPreparedEndpointAndCancelsTheSetUpTimer)
{
    run(service().startNearbySession(endpointOf(1), true)); // never prepared
    EXPECT_TRUE(nearby.sentTo(endpointOf(1)).empty());

    ASSERT_TRUE(prepare(1));
    const wendl::Future<void> starting = wendl::share(service().startNearbySession(endpointOf(1), true));
    settle();
    // The started session wrote its hello through the channel to the endpoint.
    const std::vector<QByteArray> sent = nearby.sentTo(endpointOf(1));
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].startsWith("NSC1"));
    // Started, the endpoint now lives as long as its session, not its set-up timer.
    EXPECT_TRUE(service().hasNearbySession(endpointOf(1)));
}

TEST_F(TransportNearbyTest, AFailingSociableSetupRemovesTheEndpoint)
{
    ASSERT_TRUE(prepare(1));
    // Held in an optional so that the test can end the attachment at a chosen moment, before the
    // fixture's own shutdown.
    std::optional<AttachedSociable> attached(std::in_place, service());
    // Set before the start, as the refusal has to be in force when the service asks the sociable
    // endpoint to set up.
    attached->endpoint->refuses = true;
    const wendl::Future<void> starting = wendl::share(service().startNearbySession(endpointOf(1), false));
    settle();
    // A refused set-up finishes the start instead of leaving its caller waiting.
    EXPECT_TRUE(starting.isReady());
    attached.reset();
    settle();
    EXPECT_FALSE(service().hasNearbySession(endpointOf(1)));
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{endpointOf(1)}));
}

TEST_F(TransportNearbyTest, ShutdownForgetsEveryEndpointDisconnectsItAndPreparesNoMore)
{
    ASSERT_TRUE(prepare(1));
    ASSERT_TRUE(prepare(2));
    run(service().shutdown());
    settle();
    for (int n : {1, 2}) {
        EXPECT_FALSE(service().hasNearbySession(endpointOf(n))) << n;
        EXPECT_FALSE(service().getRadioDeviceId(endpointOf(n))) << n;
    }
    // No set-up timer outlives shutdown to disconnect an endpoint again.
    platform.clock().advance(TransportService::kNearbySetupTimeout);
    settle();
    // Sorted in a copy because the test does not depend on the order in which shutdown disconnects
    // the two endpoints.
    std::vector<QString> disconnected = nearby.disconnected;
    std::sort(disconnected.begin(), disconnected.end());
    EXPECT_EQ(disconnected, (std::vector<QString>{endpointOf(1), endpointOf(2)}));

    // A connection the facility initiates after shutdown is refused and leaves nothing behind.
    EXPECT_FALSE(prepare(3));
    EXPECT_FALSE(service().hasNearbySession(endpointOf(3)));
    EXPECT_FALSE(service().getRadioDeviceId(endpointOf(3)));
    platform.clock().advance(TransportService::kNearbySetupTimeout);
    settle();
    // Still the two from shutdown: the refused endpoint armed no timer that could disconnect it
    // later.
    EXPECT_EQ(nearby.disconnected.size(), 2u);
}

// Two stacks whose facilities carry each other's payloads and disconnects: A's endpoint "ep-b" is B,
// B's "ep-a" is A. An endpoint announces the peer's current alias as its device id.
class NearbyPairTest : public ::testing::Test {
protected:
    // The service takes the bare id and the session table, router and broker take the "radio:"
    // form, which is why both spellings are kept for each peer.
    static inline const QString kEndpointB = QStringLiteral("ep-b");
    static inline const QString kEndpointA = QStringLiteral("ep-a");
    static inline const QString kRadioB = QStringLiteral("radio:ep-b");
    static inline const QString kRadioA = QStringLiteral("radio:ep-a");

    NearbyPairTest()
    {
        // B reads A's time, so one advance of A's clock moves both stacks. It is set before the
        // stacks are made from their platforms.
        platformB.sharedTime = &platformA.time;
        platformA.nearby = &bridgeA;
        platformB.nearby = &bridgeB;
        a = make(platformA, "Ada");
        b = make(platformB, "Bo");
        FakeNearbyBridge::link(bridgeA, bridgeB);
        // The id under which the other side sees this bridge: what A sends arrives at B as coming
        // from "ep-a".
        bridgeA.endpointId = kEndpointA;
        bridgeB.endpointId = kEndpointB;
        // Until the nearby layer accepts, what arrives goes straight to the stack's transport.
        for (const auto &[bridge, stack] : {std::pair{&bridgeA, a.get()}, std::pair{&bridgeB, b.get()}}) {
            // The bridges are declared before the stacks and so outlive them. The QPointer turns
            // null with the service, which makes a late callback do nothing.
            const QPointer<TransportService> target(stack->service.get());
            bridge->onUnacceptedPayload = [target](const QString &from, const QByteArray &bytes) {
                if (target) {
                    target->receiveNearbySession(from, bytes);
                }
            };
            bridge->onLost = [target](const QString &from) {
                if (target) {
                    target->removeNearbyEndpoint(from);
                }
            };
        }
    }

    // Both services stop before messaging closes, because B's stack reaches the messaging device
    // through a callback while its service runs.
    ~NearbyPairTest() override
    {
        run(a->service->shutdown());
        run(b->service->shutdown());
        if (messaging) {
            run(messaging->close());
        }
    }

    // A stack whose contact id is its private identity's id.
    static std::unique_ptr<TransportTestStack> make(TransportTestPlatform &platform, const char *name)
    {
        std::unique_ptr<TransportTestStack> stack = run(TransportTestStack::create(platform));
        run(stack->service->initialize());
        // The mesh identity is read once the service is initialised. Its id becomes the login's
        // id, the value that bindings and peer profiles are compared with here.
        stack->login.id = stack->service->meshIdentity().id();
        stack->login.name = QString::fromLatin1(name);
        return stack;
    }

    // The id announced to strangers; it differs from the contact id, which a peer learns through
    // pairing.
    static QString alias(const TransportTestStack &stack) { return stack.service->publicDiscoveryId(); }
    static QString id(const TransportTestStack &stack) { return stack.login.id; }
    static LocalSessions &sessionsOf(const TransportTestStack &stack)
    {
        return TransportServiceTestAccess::localSessions(*stack.service);
    }
    // Takes the "radio:" form of the endpoint and gives null when no session stands there, since
    // the lookup falls back to an empty pointer.
    static wendl::SecureSession *session(const TransportTestStack &stack, const QString &endpoint)
    {
        return sessionsOf(stack).sessions().value(endpoint).data();
    }
    static std::optional<PeerConnectionRequest> requestAt(const TransportTestStack &stack, const QString &endpoint)
    {
        return TransportServiceTestAccess::pairingBroker(*stack.service).requestOf(endpoint);
    }
    // True once all parts agree: the session is connected, the router has a link, the connection
    // map leads from the peer's contact id to this endpoint, and no binding is still running. The
    // null check comes first because the rest needs a session.
    static bool bound(const TransportTestStack &stack, const TransportTestStack &peer, const QString &endpoint)
    {
        wendl::SecureSession *local = session(stack, endpoint);
        return local && local->state() == wendl::SessionState::connected &&
               TransportServiceTestAccess::meshRouter(*stack.service).hasLink(endpoint) &&
               stack.connections.getEndpointId(id(peer)) == std::optional<QString>(endpoint) &&
               !sessionsOf(stack).directBindingRunning(local);
    }

    // Both connections are established: A initiated, each side expects the given device.
    void connect(const QString &expectedByA, const QString &expectedByB)
    {
        // Both endpoints are prepared before either starts. A's hello may reach B at once, and a
        // payload for an unprepared endpoint is dropped.
        ASSERT_TRUE(a->service->prepareNearbySession(kEndpointB, expectedByA, QString()));
        ASSERT_TRUE(b->service->prepareNearbySession(kEndpointA, expectedByB, QString()));
        // The starts are kept, not awaited: between strangers the session stops at the code until
        // both users accept, which happens after this helper returns.
        starts.push_back(wendl::share(a->service->startNearbySession(kEndpointB, true)));
        starts.push_back(wendl::share(b->service->startNearbySession(kEndpointA, false)));
        // Must come before settle. A session refused during the handshake is closed and freed
        // there, and its reason could no longer be read.
        noteCloseReason(*a, kRadioB);
        noteCloseReason(*b, kRadioA);
        settle();
    }

    // Keeps the close reason of the endpoint's session, which is freed once closed.
    void noteCloseReason(const TransportTestStack &stack, const QString &endpoint)
    {
        wendl::SecureSession *local = session(stack, endpoint);
        ASSERT_TRUE(local);
        started.insert(endpoint, local);
        // Qualified because the fixture has a connect of its own. The session is also the context
        // object, so the connection ends when the session is freed.
        QObject::connect(local, &wendl::SecureSession::states, local, [this, local, endpoint](wendl::SessionState now) {
            if (now == wendl::SessionState::closed) {
                // A close without a reason still adds an entry with an empty string, so an empty
                // map means that no watched session closed.
                closeReasons.insert(endpoint, local->closeReason().value_or(QString()));
            }
        });
    }

    // Strangers pair over the two endpoints: both users accept the request they see.
    void pairStrangers()
    {
        // A fatal assertion inside connect returns from connect alone; the wrapper makes it stop
        // this helper too.
        ASSERT_NO_FATAL_FAILURE(connect(alias(*b), alias(*a)));
        std::optional<PeerConnectionRequest> atA = requestAt(*a, kRadioB);
        std::optional<PeerConnectionRequest> atB = requestAt(*b, kRadioA);
        // Both requests are fetched before either is accepted, so that one side's answer cannot
        // change what the other side is shown.
        ASSERT_TRUE(atA && atB);
        run(atA->accept());
        run(atB->accept());
        settle();
        ASSERT_TRUE(bound(*a, *b, kRadioB) && bound(*b, *a, kRadioA));
    }

    FakeNearbyBridge bridgeA;
    FakeNearbyBridge bridgeB;
    TransportTestPlatform platformA;
    TransportTestPlatform platformB;
    std::unique_ptr<TransportTestStack> a;
    std::unique_ptr<TransportTestStack> b;
    std::vector<wendl::Future<void>> starts;
    QHash<QString, QString> closeReasons;
    // The session each endpoint started with, null once freed.
    QHash<QString, SessionPtr> started;
    // Declared before the messaging device that works in this folder, so the folder is removed
    // after it.
    wendl::test::TempDir folder;
    std::unique_ptr<MessagingDevice> messaging;
};

TEST_F(NearbyPairTest, TheSecureSessionHandshakeRunsOverBothChannels)
{
    // Just B gets a messaging device, as the chat below goes from A to B. It shares A's time like
    // the rest of the pair.
    messaging = std::make_unique<MessagingDevice>(id(*b), folder.path(), platformA.time);
    messaging->open(run(initializeDatabasePlatform()));
    b->messages = [this] { return &messaging->messages(); };

    ASSERT_NO_FATAL_FAILURE(connect(alias(*b), alias(*a)));
    wendl::SecureSession *sessionA = session(*a, kRadioB);
    wendl::SecureSession *sessionB = session(*b, kRadioA);
    ASSERT_TRUE(sessionA && sessionB);
    // Strangers reach the code: hellos and Noise went both ways through fragments.
    EXPECT_EQ(sessionA->state(), wendl::SessionState::pairing);
    EXPECT_EQ(sessionB->state(), wendl::SessionState::pairing);
    ASSERT_TRUE(sessionA->verificationCode());
    EXPECT_EQ(sessionA->verificationCode(), sessionB->verificationCode());
    // More than one payload each way: the exchange took several messages in both directions.
    EXPECT_GT(bridgeA.payloads, 1);
    EXPECT_GT(bridgeB.payloads, 1);

    // Both users see the same code for a stranger and accept.
    std::optional<PeerConnectionRequest> atA = requestAt(*a, kRadioB);
    std::optional<PeerConnectionRequest> atB = requestAt(*b, kRadioA);
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->code(), *sessionA->verificationCode());
    EXPECT_EQ(atB->code(), atA->code());
    // Before acceptance the request names the peer by its announced alias; the contact id appears
    // in the profile after both have accepted.
    EXPECT_EQ(atA->peerId(), alias(*b));
    EXPECT_EQ(atB->peerId(), alias(*a));
    EXPECT_TRUE(atA->anonymous());
    EXPECT_FALSE(atA->requiresCodeComparison());
    EXPECT_FALSE(atA->waiting());
    run(atA->accept());
    run(atB->accept());
    settle();

    // The same checks run from each side, with the peer and the endpoint key swapped.
    for (const auto &[self, peer, endpoint] :
         {std::tuple{a.get(), b.get(), kRadioB}, std::tuple{b.get(), a.get(), kRadioA}}) {
        SCOPED_TRACE(endpoint.toStdString());
        EXPECT_TRUE(bound(*self, *peer, endpoint));
        EXPECT_EQ(session(*self, endpoint)->peerProfile().id, id(*peer));
        EXPECT_TRUE(self->service->hasKnownIdentity(id(*peer)));
        EXPECT_TRUE(self->service->hasConversationConsent(id(*peer)));
        // The endpoint now names the contact instead of the announced alias.
        EXPECT_EQ(self->service->getRadioDeviceId(endpoint.mid(6)), id(*peer));
        EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(*self->service).requestsByPeer().isEmpty());
        EXPECT_FALSE(sessionsOf(*self).ingressAdmitted(session(*self, endpoint)));
    }
    EXPECT_TRUE(closeReasons.isEmpty());
    // Starting ended the set-up timers: the bound endpoints outlive them.
    platformA.time.advance(TransportService::kNearbySetupTimeout);
    // A single advance covers both sides, since B shares A's time.
    settle();
    EXPECT_TRUE(a->service->hasNearbySession(kEndpointB));
    EXPECT_TRUE(b->service->hasNearbySession(kEndpointA));

    // A chat crosses the bound nearby session and its receipt comes back.
    Message message(platformA.time.now(), id(*a), a->login.name, true, id(*b), b->login.name);
    message.message = QStringLiteral("over the air");
    message.uniqueId.clear();
    message.normalize();
    ApplicationEnvelope envelope(ApplicationType::chat, message.toJson());
    MessagingTransport::EnvelopeOptions options;
    // Makes the send complete with the receipt, so the finished, error-free future below shows
    // that B's answer came back and not just that the bytes left.
    options.waitForReceipt = true;
    // The count is compared after the send to prove that the chat travelled over the nearby
    // bridge.
    const int payloadsBefore = bridgeA.payloads;
    const wendl::Future<void> sent = wendl::share(a->service->sendEnvelope(id(*b), envelope, options));
    settle();
    ASSERT_TRUE(sent.isReady());
    ASSERT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
    EXPECT_GT(bridgeA.payloads, payloadsBefore);
    ASSERT_EQ(messaging->incoming.size(), 1u);
    EXPECT_EQ(messaging->incoming[0].message, QStringLiteral("over the air"));
    EXPECT_EQ(messaging->incoming[0].fromDeviceId, id(*a));

    // A refused fragment takes B's endpoint away; its session ends with the channel's stream.
    b->service->receiveNearbySession(kEndpointA, QByteArray(5, 'x'));
    settle();
    EXPECT_FALSE(b->service->hasNearbySession(kEndpointA));
    EXPECT_FALSE(sessionsOf(*b).sessions().contains(kRadioA));
    // Objects released with deleteLater go when their DeferredDelete event is delivered. Sending
    // those events here makes the null check independent of an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(started.value(kRadioA).isNull()) << "the closed session is freed";
    // A loses the endpoint with it.
    EXPECT_FALSE(a->service->hasNearbySession(kEndpointB));
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(*a->service).hasLink(kRadioB));
}

TEST_F(NearbyPairTest, ContactsWhoseEndpointsAnnounceTheirContactIdsReconnectWithoutAsking)
{
    ASSERT_NO_FATAL_FAILURE(pairStrangers());
    session(*a, kRadioB)->close(QStringLiteral("Disconnected"));
    settle();
    // Closing A's session must clear the endpoint on both sides, or the second connect below could
    // not prepare the same ids again.
    ASSERT_FALSE(a->service->hasNearbySession(kEndpointB));
    ASSERT_FALSE(b->service->hasNearbySession(kEndpointA));
    // Each side has written to the other, so each recognises the other from now on.
    run(wendl::toTask(TransportServiceTestAccess::discovery(*a->service).recordOutbound(id(*b), a->service->areaNow())));
    run(wendl::toTask(TransportServiceTestAccess::discovery(*b->service).recordOutbound(id(*a), b->service->areaNow())));
    // Drops the reasons of the deliberate close, so the final check speaks about the second
    // connection alone.
    closeReasons.clear();

    // This time the endpoints carry contact ids and not aliases, which lets each side match the
    // other with the contact it already knows.
    ASSERT_NO_FATAL_FAILURE(connect(id(*b), id(*a)));
    for (const auto &[self, peer, endpoint] :
         {std::tuple{a.get(), b.get(), kRadioB}, std::tuple{b.get(), a.get(), kRadioA}}) {
        SCOPED_TRACE(endpoint.toStdString());
        EXPECT_TRUE(bound(*self, *peer, endpoint));
        // Automatic on both ends with no request listed: the sessions went through without either
        // user being asked.
        EXPECT_TRUE(session(*self, endpoint)->automatic());
        EXPECT_TRUE(session(*self, endpoint)->peerAutomatic());
        EXPECT_TRUE(self->service->bindableConnectionRequests().value().isEmpty());
    }
    EXPECT_TRUE(closeReasons.isEmpty());
}

TEST_F(NearbyPairTest, APeerWithAnotherIdentityThanTheEndpointAnnouncedIsRefusedAtTheCode)
{
    // The third stack exists to supply a genuine alias that belongs to neither A nor B. It shares
    // the clock, and its service is stopped once the alias has been read.
    TransportTestPlatform platformC;
    platformC.sharedTime = &platformA.time;
    std::unique_ptr<TransportTestStack> c = make(platformC, "Cy");
    const QString aliasC = alias(*c);
    run(c->service->shutdown());

    // A's endpoint announced C, but B answers on it.
    ASSERT_NO_FATAL_FAILURE(connect(aliasC, alias(*a)));
    EXPECT_FALSE(sessionsOf(*a).sessions().contains(kRadioB));
    EXPECT_FALSE(a->service->hasNearbySession(kEndpointB));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(started.value(kRadioB).isNull()) << "the refused session is freed";
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(*a->service).requestsByPeer().isEmpty());
    EXPECT_TRUE(a->service->bindableConnectionRequests().value().isEmpty());
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(*a->service).hasLink(kRadioB));
    EXPECT_FALSE(a->service->hasKnownIdentity(id(*b)));
    // A is the side that sees the mismatch and gives the reason. B learns of it as a disconnect
    // carried by the bridge, hence the different reason below.
    EXPECT_EQ(closeReasons.value(kRadioB), QStringLiteral("Identity changed or blocked"));
    // B loses the endpoint with it; its session ends and binds nothing.
    EXPECT_EQ(closeReasons.value(kRadioA), QStringLiteral("Nearby disconnected"));
    EXPECT_FALSE(b->service->hasNearbySession(kEndpointA));
    EXPECT_FALSE(sessionsOf(*b).sessions().contains(kRadioA));
    EXPECT_FALSE(b->service->hasKnownIdentity(id(*a)));
}

// The nearby layer of each stack over the bridge: device service, payload manager and connection
// manager, reading the stack's own transport, connection map and login.
class NearbyLayerPairTest : public NearbyPairTest {
protected:
    struct Layer {
        // The callbacks made here capture this, so a layer has to stay where it was constructed.
        // The stack and the bridge must outlive its use.
        Layer(TransportTestStack &stack, FakeNearbyBridge &bridge)
            : sessions([service = stack.service.get()] { return service; }, stack.login)
        {
            const Logger log = stack.logging.createLogger(QStringLiteral("Nearby"));
            devices = run(DeviceService::create(DeviceService::Collaborators{
                nullptr, {}, [this] { return sessions.meshIdentityId(); }, &bridge, {}, stack.platform.clock(), log}));
            // The manager receives this object through a callback and looks it up when needed,
            // whereas the device service is passed by reference and must exist already.
            payloads = std::make_unique<PayloadManager>(
                PayloadManager::Collaborators{sessions, stack.connections, {}, log});
            manager = std::make_unique<NearbyConnectionManager>(NearbyConnectionManager::Collaborators{
                *devices, stack.login, stack.connections, list, stack.platform.clock(), log, sessions, stack.blacklist,
                lostTimers, nullptr, [this] { return payloads.get(); }});
            // From here on the facility's events go to the manager. The endpoint name set next
            // carries the login's nickname and device id, which the other layer reads on
            // discovery.
            bridge.events = manager->eventHandlers();
            bridge.endpointName = nearbyDiscoveryName(stack.login.nickname(), stack.login.deviceId());
        }

        // The manager refers to the members above it; being declared last, it is destroyed before
        // them.
        TransportNearbySessions sessions;
        std::unique_ptr<DeviceService> devices;
        QProperty<QList<Device>> list;
        std::map<QString, std::unique_ptr<wendl::Timer>> lostTimers;
        std::unique_ptr<PayloadManager> payloads;
        std::unique_ptr<NearbyConnectionManager> manager;
    };

    // Ids of the listed devices whose connected flag equals the argument, in list order.
    static QStringList listed(const Layer &layer, bool connected)
    {
        QStringList ids;
        for (const Device &device : layer.list.value()) {
            if (device.isConnected == connected) {
                ids.append(device.id);
            }
        }
        return ids;
    }
};

TEST_F(NearbyLayerPairTest, ContactsFindConnectAndDisconnectThroughTheirNearbyLayers)
{
    // Contacts from an earlier meeting, whose endpoint names carry their contact ids.
    ASSERT_NO_FATAL_FAILURE(pairStrangers());
    session(*a, kRadioB)->close(QStringLiteral("Disconnected"));
    settle();
    run(wendl::toTask(TransportServiceTestAccess::discovery(*a->service).recordOutbound(id(*b), a->service->areaNow())));
    run(wendl::toTask(TransportServiceTestAccess::discovery(*b->service).recordOutbound(id(*a), b->service->areaNow())));
    ASSERT_FALSE(a->service->hasNearbySession(kEndpointB));
    closeReasons.clear();

    // Set on both stacks before the layers are built on their connection maps.
    a->connections.announces = true;
    b->connections.announces = true;
    Layer layerA(*a, bridgeA);
    Layer layerB(*b, bridgeB);
    // Called on A alone, yet the checks below expect each layer to list the other, still
    // unconnected, under its contact id.
    bridgeA.discover();
    settle();
    EXPECT_EQ(listed(layerA, false), QStringList{id(*b)});
    EXPECT_EQ(listed(layerB, false), QStringList{id(*a)});

    // A asks and B does nothing by hand; B's layer has to accept through its own handlers for both
    // bridges to report acceptance.
    run(layerA.manager->requestDevice(kEndpointB, {}, {}, {}));
    settle();
    EXPECT_TRUE(bridgeA.isAccepted());
    EXPECT_TRUE(bridgeB.isAccepted());
    for (const auto &[self, peer, endpoint, layer] :
         {std::tuple{a.get(), b.get(), kRadioB, &layerA}, std::tuple{b.get(), a.get(), kRadioA, &layerB}}) {
        SCOPED_TRACE(endpoint.toStdString());
        EXPECT_TRUE(bound(*self, *peer, endpoint));
        EXPECT_TRUE(session(*self, endpoint)->automatic());
        EXPECT_EQ(listed(*layer, true), QStringList{id(*peer)});
        EXPECT_EQ(layer->list.value()[0].endpointId, endpoint.mid(6));
    }
    EXPECT_TRUE(closeReasons.isEmpty());
    EXPECT_TRUE(bridgeA.rejected.empty() && bridgeB.rejected.empty());

    // A's radio loses B: both layers forget the other, and so do both connection services.
    bridgeA.events.onDisconnected(kEndpointB);
    // The event was raised on A's side alone. That B's list, connection map and session are
    // cleared as well shows the loss reaching the peer.
    settle();
    EXPECT_TRUE(layerA.list.value().isEmpty());
    EXPECT_TRUE(layerB.list.value().isEmpty());
    EXPECT_EQ(a->connections.getEndpointId(id(*b)), std::nullopt);
    EXPECT_EQ(b->connections.getEndpointId(id(*a)), std::nullopt);
    EXPECT_FALSE(a->service->hasNearbySession(kEndpointB));
    EXPECT_FALSE(b->service->hasNearbySession(kEndpointA));
    // The device services are disposed while the managers and bridges they work with still exist,
    // before the layers leave scope.
    run(layerA.devices->dispose());
    run(layerB.devices->dispose());
}

} // namespace
} // namespace wendloper

// Finding between two whole nodes: controls through the attached receiver, the three delivery
// roads of a contact's port, and the presence leases with the announcement interval they set.

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "app/graph/finding_feedback_native.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_queries.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_search_receiver.h"
#include "testing/fake_finding_engine.h"
#include "service/finding/finding_presence_lease.h"
#include "service/finding/finding_remote_permissions.h"
#include "transport/ble/ble_finding_leases.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/power_schedule.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_receiver_binding.h"
#include "transport/routes/envelope_routes.h"
#include "transport/stack/transport_stack.h"
#include "model/application_envelope.h"

#include "features/finding/finding_control.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::FindingControl;
using wendl::FindingMethod;

// Pads the number to 21 digits behind "fnd", so token(1) is "fnd" followed by twenty zeros and a
// 1, 24 characters in all. The same number gives the same text, which lets a test rebuild a
// control and compare it.
QString token(int n)
{
    return QStringLiteral("fnd%1").arg(n, 21, 10, QLatin1Char('0'));
}

// A valid control of the method (ring, ringStop, query, probe or probeReply).
FindingControl control(FindingMethod method)
{
    // Both ids are fixed, so two calls with the same method give equal controls. Tests rely on
    // this to compare what arrived with a freshly built control; a random id here would break
    // those comparisons.
    const QString operation = token(1);
    const QString grant = token(2);
    switch (method) {
    // A query takes 0 where the other methods take 4, and it names no grant, because it is what
    // asks for one.
    case FindingMethod::query:
        return FindingControl(operation, method, 0);
    case FindingMethod::probe:
    case FindingMethod::probeReply:
        return FindingControl(operation, method, 4, {.sequence = 7, .grant = grant, .challenge = token(3)});
    case FindingMethod::ring:
        return FindingControl(operation, method, 4, {.sequence = 1, .grant = grant});
    // ringStop lands here, and so does any method without a case of its own. It gets a grant but
    // neither sequence nor challenge, so a method that needs those must have its own case above.
    default:
        return FindingControl(operation, method, 4, {.grant = grant});
    }
}

// What one node's attached receiver was handed.
struct Received {
    // The port is kept along with the control because tests ask it again later: allowed() is a
    // function that can change its answer after the packet was handed over.
    FindingContactPort port;
    FindingControl control;
};

// Fixture with two nodes, a and b, that are linked, paired and mutually verified before a test
// body starts. A test stores the function returned by an attach in detachA or detachB, and
// TearDown runs whatever is still stored there.
class FindingLab : public MeshLab {
public:
    // The two nodes meet over the simulated radio instead of a hub link.
    virtual bool overRadio() const { return false; }
    void SetUp() override
    {
        lanDiscovery = false;
        add(overRadio());
        add(overRadio());
        if (overRadio()) {
            // Asks the router of one node for a route to the other's alias. It is asked in both
            // directions below, since one node may know the way before the other does.
            const auto linked = [this](int at, int to) {
                return TransportServiceTestAccess::meshRouter(node(at).service()).hasRoute(node(to).alias());
            };
            // Radio nodes have to discover each other before they can pair, so pairing waits up to
            // 90 s for routes both ways. The hub branch makes its link directly and needs no such
            // wait.
            ASSERT_TRUE(runUntil([&] { return linked(a, b) && linked(b, a); }, std::chrono::seconds(90)));
        } else {
            hubLink(a, b);
        }
        ASSERT_TRUE(meshPair(a, b));
        // Each id is the one the other side uses: aId is what B calls A, so it is passed to B's
        // service, and bId to A's.
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        // Verification is one-sided, so each node pins the other. It comes after pairing because
        // verify() copies the fingerprint that the node already knows for the contact.
        verify(a, bId);
        verify(b, aId);
    }
    void TearDown() override
    {
        // A test that detaches by itself empties the member first with std::exchange, so the check
        // below skips it and no receiver is detached twice.
        for (AsyncDetach *detach : {&detachA, &detachB}) {
            if (*detach) {
                EXPECT_EQ(finish((*detach)()), std::nullopt);
            }
        }
    }

    // What the grant stores of a node ask of its transport, for the account `owner`.
    FindingGrantChecks grantChecks(int at)
    {
        TransportService &service = node(at).service();
        // The checks are, in order, an ownership test that holds throughout, the access revision
        // and the standing fingerprint. The standing one is used because it does not depend on
        // conversation consent, unlike findingFingerprint. The lambdas hold the service by
        // reference, so they must not be called after that service is gone.
        return {[] { return true; },
                [&service](const QString &peer) {
                    const AccessRevision access = service.findingAccessRevision(peer);
                    // The five parts are flattened into one list of strings so that a single
                    // QVariant comparison covers them all. If just one moves, say the peer
                    // revision from 3 to 4, the whole value differs.
                    return QVariant(QStringList{access.account, QString::number(access.peerRevision), access.identityId,
                                                QString::number(access.accessGeneration),
                                                QString::number(access.verificationRevision)});
                },
                [&service](const QString &peer) { return service.finding().findingStandingFingerprint(peer); }};
    }
    void verify(int at, const QString &contact)
    {
        ContactStanding &contacts = node(at).contacts();
        // Pins exactly the identity the node knows. The two have to agree: once the pin differs
        // from the known identity, the standing fingerprint is gone, as the last part of the
        // standing fingerprint test shows.
        restoreVerifiedFingerprint(contacts, contact, contacts.knownFingerprint(contact));
    }
    // A verified contact of the node whose pin is its known identity, without conversation
    // consent and without any public profile.
    QString unconsentedContact(int at)
    {
        // The id is 64 times "c" and the fingerprint 64 times "d". Both are constants, so a second
        // call on the same node restores the same contact instead of making another; tests compare
        // against the "d" string directly.
        const QString id = QString(64, u'c');
        restoreKnownFingerprint(node(at).contacts(), id, QString(64, u'd'));
        restoreVerifiedFingerprint(node(at).contacts(), id, QString(64, u'd'));
        EXPECT_FALSE(node(at).service().hasConversationConsent(id));
        return id;
    }
    // Attaches a receiver that records what it is handed.
    AsyncDetach attach(int at, std::vector<Received> &into)
    {
        // The receiver keeps a reference to the vector, so the vector must live until the returned
        // function has been called and awaited. Attaching throws a StateError while another
        // receiver holds the slot.
        return node(at).service().finding().attachFindingReceiver(
            [&into](FindingContactPort port, FindingControl received) -> QCoro::Task<> {
                into.push_back(Received{std::move(port), std::move(received)});
                co_return;
            });
    }
    // Sends the control from `from` to `to` sealed over the mesh as a durable send would, but by
    // the router's plain route, or over one direct link whose id starts with `directPrefix`.
    std::optional<QString> sendRaw(int from, int to, const FindingControl &sent,
                                   std::optional<QString> directPrefix = std::nullopt)
    {
        // Going below the contact's port lets a test put a control on a road the port would not
        // choose, such as a probe over the mesh. The result is empty on success and otherwise a
        // text, either one of the two below or the router's own.
        TransportService &service = node(from).service();
        TransportStack &stack = TransportServiceTestAccess::stack(service);
        const QString contact = node(to).contactIdOfSelf();
        // Without a current public profile for the contact there is neither a wire id nor a
        // profile to give the router, so this returns before anything is sealed.
        const std::optional<wendl::PeerProfile> wire = stack.discoveryIdentity()->currentPublicProfile(contact);
        if (!wire) {
            return QStringLiteral("no wire profile");
        }
        const wendl::MeshIdentity *identity =
            stack.discoveryIdentity()->recipient(stack.discoveryIdentity()->current().id());
        // The envelope carries the type beside the control's JSON, the same pair of "type" and
        // "payload" that tests hand straight to _receiveApplicationData when they skip the
        // network.
        const QByteArray packet = ApplicationEnvelope(ApplicationType::finding, sent.toJson()).encode();
        wendl::Future<QByteArray> sealed = wendl::share(
            TransportServiceTestAccess::envelopeRoutes(service)._sealMeshApplication(contact, packet, identity));
        // Readiness is tested first, because hasError() and the later result() mean something only
        // on a finished future. A timeout and a sealing error end in the same text.
        if (!runUntil([&] { return sealed.isReady(); }) || sealed.hasError()) {
            return QStringLiteral("not sealed");
        }
        wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(service);
        // Without a prefix the router picks the route itself. An empty prefix would not be the
        // same: it takes the direct road and accepts any link, because every id starts with the
        // empty string.
        if (!directPrefix) {
            wendl::MeshSendOptions options;
            options.recipientProfile = *wire;
            return finish(router.send(wire->id, sealed.result(), identity, std::move(options)));
        }
        // The filter owns its own copy of the prefix and so does not depend on the optional
        // parameter. With "ble:" it lets Bluetooth links through and rejects a hub link.
        const QString prefix = *directPrefix;
        return finish(router.sendDirect(
            wire->id, sealed.result(), [prefix](const QString &linkId) { return linkId.startsWith(prefix); }, identity,
            std::chrono::seconds(20), *wire));
    }

    QString aId;
    QString bId;
    std::vector<Received> atA;
    std::vector<Received> atB;
    AsyncDetach detachA;
    AsyncDetach detachB;
};

TEST_F(FindingLab, ARingFromBReachesAsReceiverOnceWithBsPort)
{
    // The receiver is attached before B sends; a packet that arrives with nobody attached is
    // counted and not handed over later.
    detachA = attach(a, atA);
    FindingContactPort toA = node(b).service().finding().findingContactPort(aId);
    EXPECT_EQ(toA.fingerprint, node(b).contacts().verifiedFingerprint(aId));
    ASSERT_TRUE(toA.allowed());
    // The second argument is the sender's own check that the control is still wanted. It holds
    // here; when it answers false the send is refused with "Finding contact retired".
    ASSERT_EQ(finish(toA.send(control(FindingMethod::ring), [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !atA.empty(); }));
    // The wait above ends at the first arrival. Five more seconds give a duplicate time to show
    // up, without which the count of one would prove little.
    pump(std::chrono::seconds(5));

    ASSERT_EQ(atA.size(), 1u);
    const Received &got = atA.front();
    EXPECT_EQ(got.control, control(FindingMethod::ring));
    EXPECT_EQ(got.port.peer, bId);
    EXPECT_EQ(got.port.fingerprint, node(a).contacts().verifiedFingerprint(bId));
    EXPECT_EQ(got.port.fingerprint.size(), 64);
    EXPECT_TRUE(got.port.allowed());
    // A ring may come over any route, so its port is tied to no link. A probe's port does carry
    // the link it came on.
    EXPECT_EQ(got.port.ingress, nullptr);
    EXPECT_EQ(node(a).service().finding().findingFingerprint(bId), got.port.fingerprint);
}

TEST_F(FindingLab, AsGrantSentThroughItsPortLandsInBsCacheUnderAsVerifiedFingerprint)
{
    // Each store works for its own account, 64 times "a" here and 64 times "b" for the cache, on
    // its own node's database. The grant can therefore reach B only through the transport.
    const auto grants = std::make_shared<FindingPermissionRepository>(QString(64, u'a'), FeatureStore(node(a).database()),
                                                                      grantChecks(a));
    // In this test atB is B's transport service and hides the fixture's vector of the same name.
    TransportService &atB = node(b).service();
    const auto cache = std::make_shared<FindingRemotePermissions>(
        QString(64, u'b'), FeatureStore(node(b).database()), grantChecks(b), [&atB] { return atB.knownContactIds(); });
    // The cache is ready before the receiver is attached, so no grant can reach it earlier than
    // that.
    ASSERT_EQ(finish(wendl::toTask(cache->ready())), std::nullopt);
    std::vector<QString> failures;
    detachB = atB.finding().attachFindingReceiver([&](FindingContactPort port, FindingControl received) -> QCoro::Task<> {
        // An exception from the cache is kept as text. The wait further down also ends on a
        // failure, so a refused grant is reported with its reason and not as a bare timeout.
        try {
            co_await cache->receive(std::move(port), std::move(received));
        } catch (...) {
            failures.push_back(wendl::exceptionMessage(std::current_exception()));
        }
    });

    // Allowing the peer also queues one announcement of the grant. Nothing sends it by itself
    // here: the test takes it from the pending list, sends it through the port and marks it
    // afterwards.
    ASSERT_EQ(finish(grants->_setAllowed(bId, true, [] { return true; })), std::nullopt);
    const QList<FindingPermissionRepository::Grant> pending = grants->pendingAnnouncements();
    ASSERT_EQ(pending.size(), 1);
    FindingContactPort toB = node(a).service().finding().findingContactPort(bId);
    ASSERT_EQ(finish(toB.send(pending.front()->control(), [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return cache->forPeer(aId) != nullptr || !failures.empty(); }));
    // GoogleTest evaluates the streamed text only when the expectation fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front().toStdString();

    const FindingRemotePermissions::Grant received = cache->forPeer(aId);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->control(), pending.front()->control());
    // The cached grant is bound to the fingerprint that B itself verified for A, the same one B's
    // port for A carries.
    EXPECT_EQ(received->fingerprint(), node(b).contacts().verifiedFingerprint(aId));
    EXPECT_TRUE(cache->capture(aId));
    // finish() reports only an error, and here the bool matters, so the future is awaited by hand.
    // Marking takes the very grant that was pending; true means it was marked, and the list is
    // empty afterwards.
    const wendl::Future<bool> marked = wendl::share(grants->markAnnounced(pending.front()));
    ASSERT_TRUE(runUntil([&] { return marked.isReady(); }));
    EXPECT_TRUE(marked.result());
    EXPECT_TRUE(grants->pendingAnnouncements().isEmpty());
}

TEST_F(FindingLab, AProbeArrivesOnlyOverADirectBluetoothLinkAndWithItsIngress)
{
    detachA = attach(a, atA);
    // Over the mesh route: refused at A, never handed on; the ring after it is.
    EXPECT_EQ(sendRaw(b, a, control(FindingMethod::probe)), std::nullopt);
    // Both sends succeed as seen from B, because the probe is refused on arrival at A. The ring
    // serves as a marker: once it is in and two more seconds have passed, an accepted probe would
    // have shown up as a second entry.
    EXPECT_EQ(sendRaw(b, a, control(FindingMethod::ring)), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !atA.empty(); }));
    pump(std::chrono::seconds(2));
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA.front().control.method(), FindingMethod::ring);

    // Handed on without any ingress, the dispatch names the refusal.
    EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(node(a).service());
    // Called directly because the refusal text stays at the receiving node; the sender in the step
    // above saw plain success. No ingress is passed, which is the case of a packet that came over
    // the mesh.
    wendl::Future<void> refused = wendl::share(routes._receiveApplicationData(
        bId, wendl::Json{{"type", "finding"}, {"payload", control(FindingMethod::probeReply).toJson()}}));
    ASSERT_TRUE(runUntil([&] { return refused.isReady(); }));
    ASSERT_TRUE(refused.hasError());
    EXPECT_EQ(wendl::exceptionMessage(refused.error()), QStringLiteral("Direct finding ingress unavailable"));
    EXPECT_EQ(atA.size(), 1u);

    // Over a Bluetooth link it arrives with the ingress it came on, and its port follows that link.
    bleLink(a, b);
    EXPECT_EQ(sendRaw(b, a, control(FindingMethod::probe), QStringLiteral("ble:")), std::nullopt);
    // Two entries are the ring from the first step and this probe. Had one of the refused controls
    // been handed on, the count would already have been off.
    ASSERT_TRUE(runUntil([&] { return atA.size() == 2; }));
    const Received &probe = atA.back();
    EXPECT_EQ(probe.control.method(), FindingMethod::probe);
    ASSERT_NE(probe.port.ingress, nullptr);
    EXPECT_TRUE(probe.port.allowed());
    cutLinks();
    // The same port object answered true before the cut. allowed() looks at the link when asked,
    // so a holder must ask again before each use and not keep an old answer.
    EXPECT_FALSE(probe.port.allowed());
}

TEST_F(FindingLab, BlockedUnconsentedAndStrangeSendersNeverReachTheReceiver)
{
    detachA = attach(a, atA);
    EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(node(a).service());
    // Returns the refusal text, or a null string when the control was accepted. It feeds the route
    // directly, so the sender id can be one that no real node in the lab has.
    const auto dispatch = [&](const QString &from) {
        wendl::Future<void> done = wendl::share(routes._receiveApplicationData(
            from, wendl::Json{{"type", "finding"}, {"payload", control(FindingMethod::ring).toJson()}}));
        EXPECT_TRUE(runUntil([&] { return done.isReady(); }));
        return done.hasError() ? wendl::exceptionMessage(done.error()) : QString();
    };
    // Three different reasons give the same text: an id the node has no contact for, a verified
    // contact without consent, and below a paired and verified contact that is blocked.
    EXPECT_EQ(dispatch(QString(64, u'f')), QStringLiteral("Unapproved application peer"));
    EXPECT_EQ(dispatch(unconsentedContact(a)), QStringLiteral("Unapproved application peer"));
    ASSERT_EQ(finish(node(a).blacklist.add(bId)), std::nullopt);
    EXPECT_EQ(dispatch(bId), QStringLiteral("Unapproved application peer"));
    EXPECT_TRUE(atA.empty());
    ASSERT_EQ(finish(node(a).blacklist.remove(bId)), std::nullopt);
    // The same sender passes as soon as the block is lifted, which shows that the block alone kept
    // it out and that pairing and verification were left untouched.
    EXPECT_EQ(dispatch(bId), QString());
    EXPECT_EQ(atA.size(), 1u);
}

TEST_F(FindingLab, OneReceiverAtATimeAndAfterTheDetachPacketsAreCountedAsUnattached)
{
    detachA = attach(a, atA);
    std::vector<Received> second;
    // The refusal is thrown by the attach call itself and not through a future, so a plain try is
    // enough and no detach function comes back for the second receiver.
    try {
        attach(a, second);
        ADD_FAILURE() << "a second receiver attached";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Finding receiver already owned or unavailable"));
    }
    // The member is emptied before the detach runs, so TearDown finds nothing to detach a second
    // time.
    EXPECT_EQ(finish(std::exchange(detachA, {})()), std::nullopt);

    const FeaturePorts &ports = TransportServiceTestAccess::featurePorts(node(a).service());
    // The counter is read before sending and compared as a difference, so the test does not depend
    // on its starting value. Exactly one more means the ring did arrive and was dropped for want
    // of a receiver.
    const std::int64_t before = ports.unattachedCount(FeatureKind::finding);
    EXPECT_EQ(sendRaw(b, a, control(FindingMethod::ring)), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return ports.unattachedCount(FeatureKind::finding) == before + 1; }));
    EXPECT_TRUE(atA.empty());

    // The slot is free again.
    detachA = attach(a, atA);
}

TEST_F(FindingLab, AReceiveThatOutlivesItsBindingFailsAndTheDetachWaitsForIt)
{
    // Holds the receiver in the middle of its work until release.complete(), which makes the order
    // of receive, detach and completion certain.
    wendl::Completer<void> release;
    int calls = 0;
    detachA = node(a).service().finding().attachFindingReceiver(
        [&](FindingContactPort, FindingControl) -> QCoro::Task<> {
            ++calls;
            const wendl::Future<void> released = release.future();
            co_await released;
        });
    EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(node(a).service());
    wendl::Future<void> receiving = wendl::share(routes._receiveApplicationData(
        bId, wendl::Json{{"type", "finding"}, {"payload", control(FindingMethod::ring).toJson()}}));
    // The receiver must already be running when the detach starts; otherwise there would be no
    // receive for the detach to wait for.
    ASSERT_TRUE(workUntil([&] { return calls == 1; }));

    wendl::Future<void> detaching = wendl::share(std::exchange(detachA, {})());
    pump(std::chrono::seconds(1));
    EXPECT_FALSE(detaching.isReady()); // the close waits for the running receive
    release.complete();
    ASSERT_TRUE(runUntil([&] { return receiving.isReady() && detaching.isReady(); }));
    // The receiver itself ended normally, yet the receive fails, because its binding was closed in
    // the meantime. The detach, by contrast, ends without an error.
    ASSERT_TRUE(receiving.hasError());
    EXPECT_EQ(wendl::exceptionMessage(receiving.error()), QStringLiteral("Finding receive retired before completion"));
    EXPECT_FALSE(detaching.hasError());

    // A port that no longer holds is refused before the receiver runs.
    const std::shared_ptr<FindingReceiverBinding> binding = std::make_shared<FindingReceiverBinding>(
        [&calls](FindingContactPort, FindingControl) -> QCoro::Task<> {
            ++calls;
            co_return;
        });
    FindingContactPort retired = node(a).service().finding().findingContactPort(bId);
    // Only this copy of the port is changed. The node's own view of the contact still allows it,
    // so the refusal can come from nothing but the port's answer.
    retired.allowed = [] { return false; };
    wendl::Future<void> refused = wendl::share(binding->receive(retired, control(FindingMethod::ring)));
    // No pumping comes before this: the binding refuses before its first suspension, so the future
    // is finished as soon as receive() returns.
    ASSERT_TRUE(refused.isReady() && refused.hasError());
    EXPECT_EQ(wendl::exceptionMessage(refused.error()), QStringLiteral("Finding receiver retired"));
    // Both receivers count in the same variable. It stays at 1 from the first half of the test, so
    // the second receiver did not run.
    EXPECT_EQ(calls, 1);
}

TEST_F(FindingLab, ARingWaitsInTheRouterUntilBReturnsAndATransientQueryDoesNot)
{
    detachB = attach(b, atB);
    FindingContactPort toB = node(a).service().finding().findingContactPort(bId);
    // The port is made while the link stands and used after it is cut. Both sends below still
    // report success, so success means that the router took the control and not that B has it.
    cutLinks();
    ASSERT_EQ(finish(toB.send(control(FindingMethod::query), [] { return true; })), std::nullopt);
    ASSERT_EQ(finish(toB.send(control(FindingMethod::ring), [] { return true; })), std::nullopt);
    // During these ten minutes without a link the ring has to be kept and the query has to be
    // given up. Only after the new link does the difference show.
    pump(std::chrono::minutes(10));
    EXPECT_TRUE(atB.empty());

    hubLink(a, b);
    ASSERT_TRUE(runUntil([&] { return !atB.empty(); }, std::chrono::seconds(60)));
    // Lets a query that had been kept by mistake arrive after the ring, before the count is taken.
    pump(std::chrono::seconds(10));
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB.front().control.method(), FindingMethod::ring);
}

TEST_F(FindingLab, APortRetiresForGoodWhenTheContactIsBlockedAndAProbeFindsNoBluetoothLink)
{
    FindingContactPort toB = node(a).service().finding().findingContactPort(bId);
    // Over the hub link alone no link passes the direct filter.
    EXPECT_EQ(finish(toB.send(control(FindingMethod::probe), [] { return true; })), QStringLiteral("No direct route"));
    // The caller's check fails while the port itself is still allowed. The text is the same as for
    // a blocked contact, so a caller cannot tell the two apart by it.
    EXPECT_EQ(finish(toB.send(control(FindingMethod::ring), [] { return false; })),
              QStringLiteral("Finding contact retired"));

    ASSERT_EQ(finish(node(a).blacklist.add(bId)), std::nullopt);
    EXPECT_EQ(finish(toB.send(control(FindingMethod::ring), [] { return true; })),
              QStringLiteral("Finding contact retired"));
    EXPECT_EQ(node(a).service().finding().findingFingerprint(bId), std::nullopt);
    ASSERT_EQ(finish(node(a).blacklist.remove(bId)), std::nullopt);
    // Unblocking does not bring the old port back. Code that keeps a port across a block has to
    // ask for a new one even though the contact is fine again.
    EXPECT_FALSE(toB.allowed());
    EXPECT_TRUE(node(a).service().finding().findingContactPort(bId).allowed()); // a new port is needed
}

TEST_F(FindingLab, AVerifiedContactWithoutAPublicProfileHasNoRoute)
{
    const QString cId = unconsentedContact(a);
    // Consent is counted on the protocol clock in microseconds: 3,600,000,000 is 3,600 s, or one
    // hour from now. With consent in place the port is allowed, and the public profile is the one
    // thing still lacking.
    node(a).contacts().setConsentUntil(cId, node(a).service().protocolNow().plusMicros(3'600'000'000));
    FindingContactPort toC = node(a).service().finding().findingContactPort(cId);
    ASSERT_TRUE(toC.allowed());
    EXPECT_EQ(toC.fingerprint, QString(64, u'd'));
    // The queue length is compared before and after, because a ring to a contact without a link is
    // kept for later. A contact without a profile has to fail at once and leave nothing behind.
    const std::int64_t queued = node(a).service().diagnostics().queued;
    EXPECT_EQ(finish(toC.send(control(FindingMethod::ring), [] { return true; })),
              QStringLiteral("Finding route unavailable"));
    EXPECT_EQ(node(a).service().diagnostics().queued, queued);
}

TEST_F(FindingLab, PresenceLeasesHoldTheFindingIntervalUpToOneThousand)
{
    TransportService &service = node(a).service();
    const wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(service);
    // In the background on a good battery the schedule announces every 60 s, finding every 30 s.
    const PowerSchedule background = PowerSchedule::resolve(false, true, PowerSchedule::Inputs{80, false});
    // The rest of the test tells an open lease by the step from 60 s to 30 s, so these two values
    // are preconditions and stop the test if they change.
    ASSERT_EQ(background.announcementInterval(), std::chrono::seconds(60));
    ASSERT_EQ(background.findingAnnouncementInterval(), std::chrono::seconds(30));
    // With relay performance on, the interval is 30 s even without a lease, as checked further
    // down, and opening one would change nothing visible.
    service.setRelayPerformance(false);
    service.setPowerSchedule(background);
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(60));

    // Backs the check of the first lease only. Turning it off later ends that one lease while the
    // other 999 stay valid.
    bool live = true;
    std::vector<std::shared_ptr<FindingPresenceLease>> leases;
    leases.push_back(service.finding().openFindingPresence([&live] { return live; }));
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(30));
    // Starts at 1 because one lease is already open: 1 + 999 makes exactly 1000, and the next one
    // is refused.
    for (int i = 1; i < 1000; ++i) {
        leases.push_back(service.finding().openFindingPresence([] { return true; }));
    }
    // Gives the error text, or "opened" when nothing was thrown. A full table and a failing check
    // share one text, so the calls below are arranged to leave one possible reason at a time.
    const auto refusal = [&service](std::function<bool()> check) {
        try {
            service.finding().openFindingPresence(std::move(check));
            return QStringLiteral("opened");
        } catch (const wendl::StateError &error) {
            return error.message();
        }
    };
    EXPECT_EQ(refusal([] { return true; }), QStringLiteral("Finding presence unavailable"));
    live = false; // the first lease's session ended: the next refresh closes it, making room
    service.finding().refreshFindingPresence();
    EXPECT_TRUE(leases.front()->isClosed());
    // 999 leases are open now, so there is room and the refusal is due to the check alone. The
    // next line then opens one, which shows that the refused call did not use up the free place.
    EXPECT_EQ(refusal([] { return false; }), QStringLiteral("Finding presence unavailable"));
    leases.push_back(service.finding().openFindingPresence([] { return true; }));

    // The first lease was closed by the refresh and is closed again here, so a second close() has
    // to do no harm. The interval is back at 60 s once the whole list is closed.
    for (const std::shared_ptr<FindingPresenceLease> &lease : leases) {
        lease->close();
    }
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(60));

    // Relaying on mains power announces every 30 s without any lease.
    service.setRelayPerformance(true);
    EXPECT_EQ(router.announcementInterval(), std::chrono::seconds(30));

    // A node that stops closes the leases it gave out.
    const std::shared_ptr<FindingPresenceLease> held = service.finding().openFindingPresence([] { return true; });
    // The lease object outlives the service that gave it out, because the test shares its
    // ownership. From here on only the lease is asked, not the service reference taken at the top.
    restart(a);
    EXPECT_TRUE(held->isClosed());
    EXPECT_FALSE(held->current());
}

TEST_F(FindingLab, StandingFingerprintsFollowTheSelectedRestrictionNotConsent)
{
    TransportService &service = node(a).service();
    const QString cId = unconsentedContact(a);
    EXPECT_EQ(service.finding().findingStandingFingerprint(cId), QString(64, u'd')); // consent is not required here
    // The same contact at the same moment gives both answers: its standing is enough for a grant
    // store, but without consent there is no fingerprint to open a port with.
    EXPECT_EQ(service.finding().findingFingerprint(cId), std::nullopt);
    const QString pin = node(a).contacts().verifiedFingerprint(bId);
    EXPECT_EQ(service.finding().findingStandingFingerprint(bId), pin);
    // With the restriction on, a verified contact still has no standing until it is authorised in
    // person. It is turned off again so that the last step tests the pin alone.
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_EQ(service.finding().findingStandingFingerprint(bId), std::nullopt); // not authorised in person
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(false)), std::nullopt);
    // Replaces only the pin by 64 times "e" and leaves the known identity as pairing set it. The
    // mismatch withdraws the standing although a verified fingerprint exists.
    restoreVerifiedFingerprint(node(a).contacts(), bId, QString(64, u'e'));
    EXPECT_EQ(service.finding().findingStandingFingerprint(bId), std::nullopt); // the pin is not the known identity
}

TEST_F(FindingLab, RolesAndScansUpToOneThousandOnARunningRadioOnly)
{
    const auto refusal = [](const std::function<void()> &open) {
        try {
            open();
            return QStringLiteral("opened");
        } catch (const wendl::StateError &error) {
            return error.message();
        }
    };
    // Read before the node is added, so it is the new node's index: with a and b as 0 and 1 it
    // becomes 2. The two nodes of the fixture were added without a radio here, hence the third
    // one.
    const int at = size();
    TransportService &service = add(true).service();
    // Leases are refused unless the radio runs, and it starts some time after the node is added.
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::stack(service).ble()->isStarted(); }));
    const QString cId = unconsentedContact(at);
    node(at).contacts().setConsentUntil(cId, service.protocolNow().plusMicros(3'600'000'000));
    const FindingContactPort toC = service.finding().findingContactPort(cId);
    ASSERT_TRUE(toC.allowed());
    // Tried while no role is open, so the failing check is the only possible reason. A full table
    // has a different text, "Finding roles full".
    EXPECT_EQ(refusal([&] { service.finding().openFindingRole(toC, false, [] { return false; }); }),
              QStringLiteral("Finding role unavailable"));
    std::vector<std::shared_ptr<BleFindingRoleLease>> roles;
    std::vector<std::shared_ptr<BleFindingScanLease>> scans;
    // Roles and scans are opened in turn up to 1000 each, 2000 together, which shows that the two
    // limits are counted separately.
    for (int i = 0; i < 1000; ++i) {
        roles.push_back(service.finding().openFindingRole(toC, false, [] { return true; }));
        scans.push_back(service.finding().openFindingScan([] { return true; }));
    }
    EXPECT_EQ(refusal([&] { service.finding().openFindingRole(toC, false, [] { return true; }); }),
              QStringLiteral("Finding roles full"));
    EXPECT_EQ(refusal([&] { service.finding().openFindingScan([] { return true; }); }), QStringLiteral("Finding scans full"));

    // A paused radio closes them all and opens none.
    BleMeshTransport &ble = *TransportServiceTestAccess::stack(service).ble();
    ASSERT_EQ(finish(ble.pause()), std::nullopt);
    EXPECT_TRUE(roles.front()->isClosed());
    EXPECT_TRUE(scans.back()->isClosed());
    // The pause has closed the open leases, so a place is free. The text is now "unavailable" and
    // not "full", which names the paused radio as the reason.
    EXPECT_EQ(refusal([&] { service.finding().openFindingRole(toC, false, [] { return true; }); }),
              QStringLiteral("Finding role unavailable"));
    EXPECT_EQ(refusal([&] { service.finding().openFindingScan([] { return true; }); }),
              QStringLiteral("Finding scan unavailable"));
}

// Runs the same setup with nodes that find each other over the simulated radio. SetUp asks
// overRadio() after construction, so this override takes effect there.
class RadioFindingLab : public FindingLab {
public:
    bool overRadio() const override { return true; }
    // Sets the strength for both directions of each pair and skips a radio with itself. With two
    // radios that is two settings, so both ends hear the same level whichever becomes the central
    // side.
    void setRssi(int rssi)
    {
        for (platform::FakeBlePlugin *observer : air.nodes()) {
            for (platform::FakeBlePlugin *device : air.nodes()) {
                if (observer != device) {
                    air.setRssi(observer->address(), device->address(), rssi);
                }
            }
        }
    }
};

TEST_F(RadioFindingLab, ProbesOverTheRadioGivePortsWhoseSignalLeasesFollowTheAir)
{
    detachA = attach(a, atA);
    detachB = attach(b, atB);
    // Each side probes the other; a probe leaves only over the Bluetooth link, and its ingress
    // stays current for the probe's 20 s, so a search probes again and leases anew.
    const auto probeBoth = [&] {
        // Each side sends one probe, so the sum grows by two: from 0 to 2 in the first round, from
        // 2 to 4 in the next. Counting both together needs no assumption about which arrives
        // first.
        const std::size_t before = atA.size() + atB.size();
        EXPECT_EQ(finish(node(b).service().finding().findingContactPort(aId).send(control(FindingMethod::probe),
                                                                        [] { return true; })),
                  std::nullopt);
        EXPECT_EQ(finish(node(a).service().finding().findingContactPort(bId).send(control(FindingMethod::probe),
                                                                        [] { return true; })),
                  std::nullopt);
        return runUntil([&] { return atA.size() + atB.size() == before + 2; }, std::chrono::seconds(30));
    };
    // Set before the first probe, so that the signal starts in the cold band and the list of bands
    // has a known beginning.
    setRssi(-80);
    ASSERT_TRUE(probeBoth());
    ASSERT_NE(atA.back().port.ingress, nullptr);
    ASSERT_NE(atB.back().port.ingress, nullptr);

    // Only the central side of the link leases its signal.
    std::shared_ptr<BleFindingSignalLease> lease;
    int central = -1;
    // Which side became central is not fixed, so both are asked. The other side gets a null
    // pointer; the expectation inside fails if both are given a lease.
    for (int at : {a, b}) {
        const FindingContactPort &port = (at == a ? atA : atB).back().port;
        if (std::shared_ptr<BleFindingSignalLease> made =
                node(at).service().finding().captureFindingSignal(port, [] { return true; })) {
            EXPECT_EQ(lease, nullptr);
            lease = made;
            central = at;
        }
    }
    ASSERT_NE(lease, nullptr);
    TransportService &seeker = node(central).service();
    // Leases are taken from probes that the central side received, since a lease needs the ingress
    // in such a probe's port.
    std::vector<Received> &probes = central == a ? atA : atB;
    // A search keeps the radio scanning, so every advertisement is heard.
    const std::shared_ptr<BleFindingScanLease> scan = seeker.finding().openFindingScan([] { return true; });
    ASSERT_NE(scan, nullptr);
    std::vector<wendl::FindingSignalBand> bands;
    QObject context;
    // The lambda holds the lease variable by reference and so reads whichever lease is current
    // after each new capture. The context object is declared after the bands and the lease, so it
    // goes first and ends the connection while they still exist.
    QObject::connect(static_cast<BleMeshTransport *>(seeker.finding().findingSignalChanges()), &BleMeshTransport::changed,
                     &context, [&] {
                         const std::optional<wendl::FindingSignalReading> reading =
                             lease ? lease->reading() : std::nullopt;
                         // Records a band only when it differs from the last one. A signal that
                         // fell back from warm to cold would add a further entry and fail the
                         // comparison at the end.
                         if (reading && (bands.empty() || bands.back() != reading->band)) {
                             bands.push_back(reading->band);
                         }
                     });
    // Seven levels from -80 to -50 in steps of 5, with 5 s at each, make about 35 s. That is
    // longer than the 20 s of one probe's ingress, hence the fresh probe and lease at each level
    // after the first.
    for (int rssi = -80; rssi <= -50; rssi += 5) {
        setRssi(rssi);
        if (rssi > -80) {
            ASSERT_TRUE(probeBoth());
            // Keeps the former lease alive past the assignment, so that it can still be asked
            // whether the new capture closed it.
            const std::shared_ptr<BleFindingSignalLease> older = lease;
            lease = seeker.finding().captureFindingSignal(probes.back().port, [] { return true; });
            ASSERT_NE(lease, nullptr);
            EXPECT_TRUE(older->isClosed()); // one lease per link
        }
        pump(std::chrono::seconds(5));
        ASSERT_FALSE(lease->isClosed());
    }
    EXPECT_EQ(bands, (std::vector{wendl::FindingSignalBand::cold, wendl::FindingSignalBand::warm,
                                  wendl::FindingSignalBand::hot}));

    // Out of range the link drops and the lease closes.
    const std::vector<platform::FakeBlePlugin *> radios = air.nodes();
    air.setInRange(radios[0]->address(), radios[1]->address(), false);
    ASSERT_TRUE(runUntil([&] { return lease->isClosed(); }));
    EXPECT_EQ(lease->reading(), std::nullopt);
}

// The seeker's signal capture over the transport's lease.
class SignalHold final : public FindingSignalHold {
public:
    // The lease must not be null, because the methods use it unchecked. The caller makes a hold
    // only when the capture gave a lease and returns an empty pointer otherwise.
    explicit SignalHold(std::shared_ptr<BleFindingSignalLease> lease) : lease_(std::move(lease)) {}
    std::optional<wendl::FindingSignalReading> reading() override { return lease_->reading(); }
    bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) override { return lease_->renew(ingress); }
    void close() override { lease_->close(); }

private:
    std::shared_ptr<BleFindingSignalLease> lease_;
};

TEST_F(RadioFindingLab, ASearchFromQueryToStopFollowsTheAirWithTheTargetsIndication)
{
    // A is the seeker and B the target throughout. Both sides send their errors to the one list of
    // reports, which has to be empty after the complete search.
    TransportService &seeker = node(a).service();
    TransportService &target = node(b).service();
    std::vector<QString> reports;
    const auto reporter = [&reports](std::exception_ptr error) { reports.push_back(wendl::exceptionMessage(error)); };

    // B grants A; its receiver shows the search through its native bridge.
    const auto grants = std::make_shared<FindingPermissionRepository>(QString(64, u'b'), FeatureStore(node(b).database()),
                                                                      grantChecks(b));
    ASSERT_EQ(finish(wendl::toTask(grants->ready())), std::nullopt);
    ASSERT_EQ(finish(grants->_setAllowed(aId, true, [] { return true; })), std::nullopt);
    const auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    engine.setClockMs(10'000);
    attachHostMessenger(channels, engine);
    auto bridge = std::make_unique<platform::FindingNativeHost>(QString(64, u'b'), reporter, [] { return true; },
                                                                *channels, true, time);
    ASSERT_EQ(finish(bridge->initialize()), std::nullopt);
    // Drops the calls made during initialization, so that the first recorded call can be expected
    // to be "prepareSearch".
    engine.clearCalls();
    int rolesClosed = 0;
    // From here on atB means the receiver's collaborators and hides the fixture's vector; the same
    // goes for atA further down. What arrives is collected in heardAtA and heardAtB instead.
    FindingSearchReceiver::Collaborators atB;
    atB.repository = grants;
    atB.ownership = [] { return true; };
    atB.now = [&target] { return target.protocolNow(); };
    atB.accessRevision = grantChecks(b).accessRevision;
    atB.searchAvailable = [&bridge] { return bridge->canSearch(); };
    atB.reserveNative = [&bridge](FindingSearchReceiver::WorkPtr work, FindingSearchReceiver::EndCallback end) {
        return bridge->reserveSearch({QStringLiteral("Found"), QStringLiteral("A looks for you"), QStringLiteral("Stop"),
                                      QStringLiteral("Revoke"), false},
                                     std::move(end), []() -> QCoro::Task<> { co_return; }, std::move(work));
    };
    // The target opens its role with false and the seeker opens its own with true. The role stays
    // valid as long as the work it serves is current.
    atB.openRole = [&target, &rolesClosed](const FindingContactPort &port, const FindingSearchReceiver::WorkPtr &work) {
        const std::shared_ptr<BleFindingRoleLease> role =
            target.finding().openFindingRole(port, false, [work] { return work->current(); });
        return FindingSearchReceiver::RoleClose([role, &rolesClosed] {
            // Counts each call of the closer, even if there was no role to close. The expected
            // total of 1 therefore shows that the receiver closes exactly once per search.
            ++rolesClosed;
            if (role) {
                role->close();
            }
        });
    };
    atB.report = reporter;
    const auto receiver = std::make_shared<FindingSearchReceiver>(std::move(atB));
    // Joins the two halves on B's side: the responder answers a query, and for a granted one it
    // has the receiver issue the ticket that the later search must present.
    const auto responder = std::make_shared<FindingPermissionResponder>(
        [&receiver](const FindingContactPort &port, const FindingControl &query, const FindingSearchReceiver::Grant &grant) {
            return receiver->issueTicket(port, query, grant);
        },
        [&target] { return target.protocolNow(); }, reporter, grants);
    // The methods each side heard, in order.
    std::vector<FindingMethod> heardAtA;
    std::vector<FindingMethod> heardAtB;
    detachB = target.finding().attachFindingReceiver([&](FindingContactPort port, FindingControl received) -> QCoro::Task<> {
        heardAtB.push_back(received.method());
        try {
            // Queries go to the responder and everything else, such as search, probe and stop, to
            // the receiver. A query sent to the wrong one would get no answer with a ticket.
            if (received.method() == FindingMethod::query) {
                co_await responder->receive(std::move(port), std::move(received));
            } else {
                co_await receiver->receive(std::move(port), std::move(received));
            }
        } catch (...) {
            reports.push_back(wendl::exceptionMessage(std::current_exception()));
        }
    });

    // A asks and searches.
    const auto queries = std::make_shared<FindingPermissionQueries>(
        grantChecks(a).accessRevision, [] { return true; }, [&seeker] { return seeker.protocolNow(); }, reporter);
    FindingSearchClient::Collaborators atA;
    atA.accessRevision = grantChecks(a).accessRevision;
    atA.profileCurrent = [] { return true; };
    atA.captureSignal = [&seeker](const FindingContactPort &port, std::function<bool()> authorized) {
        const std::shared_ptr<BleFindingSignalLease> lease = seeker.finding().captureFindingSignal(port, std::move(authorized));
        // An empty pointer tells the client that this side of the link has no signal to offer, as
        // is the case on the side that is not central.
        return lease ? std::make_shared<SignalHold>(lease) : std::shared_ptr<SignalHold>();
    };
    atA.now = [&seeker] { return seeker.protocolNow(); };
    atA.timers = &time;
    atA.report = reporter;
    atA.openRole = [&seeker](const FindingContactPort &port, std::function<bool()> valid) {
        const std::shared_ptr<BleFindingRoleLease> role = seeker.finding().openFindingRole(port, true, std::move(valid));
        return FindingSearchClient::Closer([role] {
            if (role) {
                role->close();
            }
        });
    };
    atA.openScan = [&seeker](std::function<bool()> valid) {
        const std::shared_ptr<BleFindingScanLease> scan = seeker.finding().openFindingScan(std::move(valid));
        return FindingSearchClient::Closer([scan] {
            if (scan) {
                scan->close();
            }
        });
    };
    atA.account = QString(64, u'a');
    atA.signalChanges = seeker.finding().findingSignalChanges();
    const auto client = std::make_shared<FindingSearchClient>(std::move(atA));
    detachA = seeker.finding().attachFindingReceiver([&](FindingContactPort port, FindingControl received) -> QCoro::Task<> {
        heardAtA.push_back(received.method());
        // A status answers a question asked through the queries object; acknowledgements and probe
        // replies belong to the running search of the client.
        if (received.method() == FindingMethod::status) {
            queries->receive(port, received);
        } else {
            client->receive(port, received);
        }
        co_return;
    });

    setRssi(-80);
    const auto question = queries->start(seeker.finding().findingContactPort(bId), [] { return true; });
    ASSERT_TRUE(runUntil([&] { return question->answer().has_value(); }, std::chrono::seconds(30)));
    // Copied out of the question because its grant and revision are used again at the end, for a
    // search with a made-up ticket.
    const FindingControl status = *question->answer();
    // A missing state counts as a refusal here. In the denied case further down the default is
    // reversed, so a missing state fails either check.
    ASSERT_TRUE(status.state().value_or(false));
    ASSERT_TRUE(status.challenge());
    // Grant, revision and challenge all come from B's answer. The challenge is the ticket, so a
    // search cannot start before a question was answered with yes.
    const auto session = client->start(seeker.finding().findingContactPort(bId), [] { return true; }, *status.grant(),
                                       status.revision(), *status.challenge());
    // The acknowledged number is negative until B has confirmed the search, so zero already counts
    // as confirmed.
    ASSERT_TRUE(runUntil([&] { return session->acknowledged() >= 0; }, std::chrono::seconds(30)));
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.calls().front().method, "prepareSearch");
    EXPECT_EQ(*engine.calls().front().arguments.find("body"), host::ChannelValue("A looks for you"));
    // The reading comes later than the acknowledgement, because it first needs a probe over the
    // radio link.
    ASSERT_TRUE(runUntil([&] { return session->reading().has_value(); }, std::chrono::seconds(30)));

    // A's feedback follows the reading through its own bridge.
    const auto channelsA = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engineA;
    engineA.setClockMs(10'000);
    attachHostMessenger(channelsA, engineA);
    auto bridgeA = std::make_unique<platform::FindingNativeHost>(QString(64, u'a'), reporter, [] { return true; },
                                                                 *channelsA, true, time);
    ASSERT_EQ(finish(bridgeA->initialize()), std::nullopt);
    const auto feedback = std::make_shared<FindingFeedbackController>(
        [&bridgeA] { return bridgeA->canFeedback(); }, client, nativeFindingFeedback(*bridgeA),
        [&seeker] { return seeker.protocolNow(); }, reporter, [&bridgeA] { return bridgeA->refresh(); });
    const auto selection = feedback->start(session, true, true);

    std::vector<wendl::FindingSignalBand> bands;
    // Each change of the link's reading reaches the client, whose notices show the trend.
    bool strengthening = false;
    QObject context;
    QObject::connect(client.get(), &FindingSearchClient::changed, &context, [&] {
        const std::optional<wendl::FindingSignalReading> reading = session->reading();
        // Once true it stays true: the trend is a passing state, and the test asks only whether it
        // was seen at some time during the approach.
        strengthening = strengthening || (reading && reading->trend == wendl::FindingSignalTrend::strengthening);
    });
    for (int rssi = -80; rssi <= -50; rssi += 5) {
        setRssi(rssi);
        // Looks once a second, 35 times over the seven levels. The test itself sends no probe
        // here, so the session has to stay current through the client's own renewals and probes.
        for (int step = 0; step < 5; ++step) {
            pump(std::chrono::seconds(1));
            ASSERT_TRUE(session->current()) << rssi;
            const std::optional<wendl::FindingSignalReading> reading = session->reading();
            ASSERT_TRUE(reading) << rssi;
            if (bands.empty() || bands.back() != reading->band) {
                bands.push_back(reading->band);
            }
        }
    }
    EXPECT_EQ(bands, (std::vector{wendl::FindingSignalBand::cold, wendl::FindingSignalBand::warm,
                                  wendl::FindingSignalBand::hot}));
    EXPECT_TRUE(strengthening);
    // The engine hears each band as it changes (an update without band only while no reading is
    // usable).
    std::vector<std::int64_t> feedbackBands;
    // Leaves out updates without a band and joins repeats, so that 0, 0, none, 1, 1, 2 becomes 0,
    // 1, 2. A return to a lower band would remain visible.
    for (const std::optional<std::int64_t> &band : engineA.feedbackBands()) {
        if (band && (feedbackBands.empty() || feedbackBands.back() != *band)) {
            feedbackBands.push_back(*band);
        }
    }
    ASSERT_FALSE(engineA.feedbackBands().empty());
    EXPECT_EQ(engineA.feedbackBands().front(), 0);
    EXPECT_EQ(feedbackBands, (std::vector<std::int64_t>{0, 1, 2}));
    const auto heard = [](const std::vector<FindingMethod> &methods, FindingMethod method) {
        return std::count(methods.begin(), methods.end(), method);
    };
    // One question; the search and its renewals each acknowledged; the reading from probes over the
    // air, each answered by the target.
    EXPECT_EQ(heard(heardAtB, FindingMethod::query), 1);
    EXPECT_EQ(heard(heardAtA, FindingMethod::status), 1);
    // (A renewal or a probe may still be on its way back.)
    EXPECT_GE(heard(heardAtA, FindingMethod::searchAck), 1);
    EXPECT_LE(heard(heardAtA, FindingMethod::searchAck), heard(heardAtB, FindingMethod::search));
    EXPECT_GE(heard(heardAtA, FindingMethod::probeReply), 1);
    EXPECT_LE(heard(heardAtA, FindingMethod::probeReply), heard(heardAtB, FindingMethod::probe));
    ASSERT_EQ(finish(feedback->stop(selection)), std::nullopt);
    EXPECT_EQ(engineA.methods().back(), "closeFeedback");

    client->stop(session);
    // The stop has to travel to B first, so the wait is for B's receiver to have no operation left
    // before the engine's calls are looked at.
    ASSERT_TRUE(runUntil([&] { return receiver->operations() == 0; }, std::chrono::seconds(30)));
    std::vector<std::string> ends;
    // Keeps only the two closing calls, in their order. The search must be fenced before it is
    // closed, and each may happen just once.
    for (const auto &call : engine.calls()) {
        if (call.method == "fenceSearch" || call.method == "closeSearch") {
            ends.push_back(call.method);
        }
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"fenceSearch", "closeSearch"}));
    EXPECT_EQ(rolesClosed, 1);
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();

    // A grant B never gave: the answer is false and a made-up search id never reaches the engine.
    ASSERT_EQ(finish(grants->_setAllowed(aId, false, [] { return true; })), std::nullopt);
    // The permission given at the start was withdrawn just before, so this new question goes
    // through the same way as the first and differs only in its answer.
    const auto denied = queries->start(seeker.finding().findingContactPort(bId), [] { return true; });
    ASSERT_TRUE(runUntil([&] { return denied->answer().has_value(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(denied->answer()->state().value_or(true));
    const std::size_t calls = engine.calls().size();
    // Uses the grant and revision from the earlier answer, but token(9) was not issued by the
    // receiver. The search ends as denied, and the call count taken above shows that the engine
    // was not asked.
    const auto refused = client->start(seeker.finding().findingContactPort(bId), [] { return true; }, *status.grant(),
                                       status.revision(), token(9));
    ASSERT_TRUE(runUntil([&] { return refused->reason().has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(refused->reason(), FindingSeekerEnd::denied);
    EXPECT_EQ(engine.calls().size(), calls);

    // The receiver is closed and given a second to finish before the bridge goes, because its
    // collaborators call the bridge by reference.
    receiver->close();
    receiver->maintain();
    pump(std::chrono::seconds(1));
    // Each bridge is destroyed while its channels and engine are still connected, and only then is
    // the messenger detached.
    bridge.reset();
    detachHostMessenger(*channels, engine);
    bridgeA.reset();
    detachHostMessenger(*channelsA, engineA);
}

} // namespace
} // namespace wendloper::test

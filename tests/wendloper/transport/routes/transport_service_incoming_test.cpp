// Incoming mesh data, the private payload, application dispatch, group frames and the loss
// protocol of private Noise sessions.

#include "wendloper/transport/hub/contact_stacks_fixture.h"
#include "transport/area/area_board.h"
#include "transport/groups/group_links.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"

#include "testing/fake_sociable_endpoint.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"

#include "support/mesh_link_hub.h"
#include "testing/transport_service_test_access.h"

namespace wendloper::contact_stacks {
namespace {

using IncomingTest = ContactStacksTest;

// Each case calls _onMeshData directly with a peer and a frame of its own, and failureOf turns the
// outcome into text. An empty expected error means that the frame is dropped without a failure, as
// with the area voice kind that does not decode.
TEST_F(IncomingTest, FramesThatAreNeitherPublicNorPrivateOfAContactAreRefused)
{
    TransportTestStack &stranger = addStranger(QStringLiteral("stranger"));
    wendl::MeshPeer fromStranger;
    fromStranger.profile = stranger.service->social().publicProfile();
    struct Case {
        const char *name;
        wendl::MeshPeer peer;
        QByteArray frame;
        const char *error;
    };
    // Being a contact does not help an unsealed application frame: the "chat" packet of fromA()
    // gets the same refusal as the stranger's. Only bytes without a valid binary header fail
    // earlier, before consent is considered.
    const std::vector<Case> cases = {
        {"unknown public type", fromStranger, applicationFrame({{"type", "chat"}, {"payload", {{"a", 1}}}}),
         "Sender has no conversation consent"},
        {"unknown public type from a contact", fromA(), applicationFrame({{"type", "chat"}, {"payload", 1}}),
         "Sender has no conversation consent"},
        {"area voice kind that does not decode", fromStranger, applicationFrame({{"kind", "areaVoiceOffer"}}), ""},
        {"session control frame",
         fromA(), wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl, QByteArray("x")),
         "Sender has no conversation consent"},
        {"datagram of a stranger", fromStranger, datagramFrame(kToken), "Sender has no conversation consent"},
        {"not a frame", fromA(), QByteArray("hello"), "Invalid binary header"},
    };
    for (const Case &c2 : cases) {
        SCOPED_TRACE(c2.name);
        EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._onMeshData(c2.peer, c2.frame)), QString::fromLatin1(c2.error));
    }
    // The datagram case above carries kToken, which would earn a loss notice if a contact had sent
    // it, so the count of zero shows that consent is checked before any notice is queued.
    EXPECT_EQ(c->service->diagnostics().queued, 0); // no loss notice to a stranger

    // The same datagram from a contact would otherwise end in "No matching Noise session", so this
    // answer shows that eligibility is judged before the session lookup.
    c->login.allowed = false;
    EXPECT_EQ(receiveAtC(datagramFrame(kToken)), QStringLiteral("Eligibility required"));
}

TEST_F(IncomingTest, StaleDatagramsEarnOneLossNoticePerTokenAndAtMostTenPerPeer)
{
    // Reads the queue length anew at each call. Queued notices stay counted during this test, so
    // the number acts as a running total from 1 up to 10.
    const auto notices = [this] { return c->service->diagnostics().queued; };
    EXPECT_EQ(receiveAtC(datagramFrame(kToken)), QStringLiteral("No matching Noise session"));
    settle();
    EXPECT_EQ(notices(), 1);
    EXPECT_EQ(receiveAtC(datagramFrame(kToken)), QStringLiteral("No matching Noise session"));
    // This token has 31 characters, one fewer than the 32 of the tokens in the loop below. It is
    // refused with the same error but earns no notice.
    EXPECT_EQ(receiveAtC(datagramFrame(QString(31, u'S'))), QStringLiteral("No matching Noise session"));
    settle();
    EXPECT_EQ(notices(), 1); // the same token within 60 s, and a token of another length

    // Builds ten tokens of 32 characters, from "aaa…x" to "jjj…x". The notice for kToken is
    // already queued, so the first nine raise the count from 1 to 10 and the tenth meets the limit
    // for this peer.
    for (int i = 0; i < 10; ++i) {
        receiveAtC(datagramFrame(QString(31, QChar(u'a' + i)) + u'x'));
    }
    settle();
    EXPECT_EQ(notices(), 10); // 11 distinct tokens, 10 notices
}

TEST_F(IncomingTest, ASealedChatOfAContactReachesMessagingOnce)
{
    EXPECT_EQ(receiveAtC(sealedFromA(applicationFrame(chatFromA(QStringLiteral("hello"))))), QString());
    // ASSERT stops the test here, because the next lines index element 0 and would read past the
    // end of an empty list.
    ASSERT_EQ(messaging->b.incoming.size(), 1u);
    EXPECT_EQ(messaging->b.incoming[0].message, QStringLiteral("hello"));
    EXPECT_EQ(messaging->b.incoming[0].fromDeviceId, QStringLiteral("a"));
}

TEST_F(IncomingTest, ADatagramOfTheContactsSessionReachesMessagingOnce)
{
    // The harness supplies both ends of one Noise session. The sb end seals as A would, while the
    // sa end is the one that C receives with.
    wendl::test::SessionPairHarness pair;
    // A fatal assertion inside a helper only returns from that helper. The wrapper ends the test
    // as well, so nothing below runs without an installed session.
    ASSERT_NO_FATAL_FAILURE(installSession(pair, kToken));
    const QByteArray chat = applicationFrame(chatFromA(QStringLiteral("over noise")));
    const QByteArray datagram = run(pair.sb->sealDatagram(chat, kToken));
    EXPECT_EQ(receiveAtC(datagram), QString());
    EXPECT_EQ(receiveAtC(datagram), QString()); // a replay is dropped by the session
    ASSERT_EQ(messaging->b.incoming.size(), 1u);
    EXPECT_EQ(messaging->b.incoming[0].message, QStringLiteral("over noise"));
    // The replay is not mistaken for a datagram of a lost session, so no loss notice is queued for
    // it.
    EXPECT_EQ(c->service->diagnostics().queued, 0);
}

TEST_F(IncomingTest, BlockedSendersAreRefusedInEveryMode)
{
    c->blacklist.blocked = QStringList{QStringLiteral("a")};
    const QByteArray invite = wendl::BinaryCodec::frame(
        wendl::BinaryFrameType::meshSession, wendl::BinaryCodec::encodeMap({{"type", "invite"}}));
    // The block check covers both ways in: a sealed chat, and a session frame that arrives
    // unsealed.
    EXPECT_EQ(receiveAtC(sealedFromA(applicationFrame(chatFromA(QStringLiteral("hi"))))),
              QStringLiteral("Sender blocked"));
    EXPECT_EQ(receiveAtC(invite), QStringLiteral("Sender blocked"));

    // With a sociable endpoint attached the declined filter is skipped, never the block check.
    auto social = std::make_shared<FakeSocialProfileEndpoint>();
    c->service->social().attachSocialProfile(social);
    auto sociable = std::make_shared<FakeSociableEndpoint>();
    sociable->network = social->photoNetwork();
    // attachSociable returns the function that ends the attachment. It has to be run before the
    // decline case below, since the declined filter is skipped for as long as the endpoint is
    // attached.
    const AsyncDetach detach = c->service->social().attachSociable(sociable);
    EXPECT_EQ(receiveAtC(invite), QStringLiteral("Sender blocked"));
    run(detach());

    // The block is lifted first, otherwise "Sender blocked" would answer before the declined
    // filter could be seen to act.
    c->blacklist.blocked = QStringList();
    TransportServiceTestAccess::contactStanding(*c->service).decline(QStringLiteral("a"));
    EXPECT_EQ(receiveAtC(invite), QString()); // declined: dropped without an error
    EXPECT_TRUE(messaging->b.incoming.empty());
}

TEST_F(IncomingTest, AMatchingLossNoticeClosesTheSessionAndResumesMessagingOnce)
{
    // A message of C to A waits, unsent.
    messaging->b.transport.mode = FakeMessagingTransport::SendMode::fail;
    // The send fails, so the message stays pending. Waiting for the deliveries before the mode is
    // switched back keeps this first attempt from running in deliver mode and succeeding early.
    run(messaging->b.messages().sendMessage(QStringLiteral("pending"), QStringLiteral("a"), QStringLiteral("A")));
    messaging->waitForDeliveries();
    messaging->b.transport.mode = FakeMessagingTransport::SendMode::deliver;
    // Counts only chat and text packets addressed to "a", so other traffic sent on resuming does
    // not disturb the comparison.
    const auto textsToA = [this] {
        int count = 0;
        for (const FakeMessagingTransport::Sent &sent : messaging->b.transport.sent) {
            count += sent.peerId == QLatin1String("a") && (sent.type() == "chat" || sent.type() == "text");
        }
        return count;
    };
    // The later checks compare against this baseline, so it does not matter whether the failed
    // attempt was itself recorded as sent.
    const int before = textsToA();

    wendl::test::SessionPairHarness pair;
    ASSERT_NO_FATAL_FAILURE(installSession(pair, kToken));
    // The foreign token has 32 characters, so it is turned down for its value and not for its
    // length. The session must survive it.
    EXPECT_EQ(receiveAtC(sealedFromA(MeshNoiseSessions::_noiseLossNotice(QString(32, u'X')))), QString());
    EXPECT_EQ(c->service->meshNoiseSessions(), 1); // another token changes nothing

    // The notice names the token of the installed session. That closes the session at C, and
    // messaging then retries what is pending for A, which accounts for the one extra text below.
    EXPECT_EQ(receiveAtC(sealedFromA(MeshNoiseSessions::_noiseLossNotice(kToken))), QString());
    settle();
    messaging->waitForDeliveries();
    EXPECT_EQ(c->service->meshNoiseSessions(), 0);
    // closeReason() is empty while the session is open, so it has to be checked before it is
    // dereferenced.
    ASSERT_TRUE(pair.sa->closeReason());
    EXPECT_EQ(*pair.sa->closeReason(), QStringLiteral("Peer lost its Noise session"));
    EXPECT_EQ(textsToA(), before + 1);
    // Comparing the whole list proves that groups were resumed exactly once, and for "a" only.
    EXPECT_EQ(groups->resumed, std::vector<QString>{QStringLiteral("a")});

    // The same notice again finds no session: nothing more is resumed.
    EXPECT_EQ(receiveAtC(sealedFromA(MeshNoiseSessions::_noiseLossNotice(kToken))), QString());
    messaging->waitForDeliveries();
    EXPECT_EQ(textsToA(), before + 1);
}

TEST_F(IncomingTest, PrivatePayloadsAreApplicationPacketsOrGroupFrames)
{
    struct Case {
        const char *name;
        QByteArray payload;
        const char *error;
    };
    // The cases follow the order of the checks. A payload that is a binary frame must be of the
    // application type, and other bytes must be text with the group prefix. "GROUP:{}" passes the
    // format check and fails on group support, while the groupMedia packet is well formed and
    // fails only at dispatch.
    const std::vector<Case> cases = {
        {"binary frame of another type",
         wendl::BinaryCodec::frame(wendl::BinaryFrameType::secureDatagram,
                                   wendl::BinaryCodec::encodeMap(wendl::Json::object())),
         "Invalid private mesh application data"},
        {"text that is no group frame", QByteArray("hello"), "Invalid private mesh application format"},
        {"bytes that are no text", QByteArray("\xff\xfe", 2), "Invalid private mesh application format"},
        {"group frame without announced group support", QByteArray("GROUP:{}"),
         "Unsupported or unconsented feature sender"},
        {"group media without a link", applicationFrame({{"type", "groupMedia"}, {"payload", "x"}}),
         "Group media unavailable on this link"},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(receiveAtC(sealedFromA(item.payload)), QString::fromLatin1(item.error));
    }

    // With the first flag set, the kind of frame that was refused in the cases above is now
    // accepted from "a".
    TransportServiceTestAccess::groupLinks(*c->service).recordCapabilities(QStringLiteral("a"), true, false);
    EXPECT_EQ(receiveAtC(sealedFromA(QByteArray("GROUP:{\"post\":1}"))), QString());
    ASSERT_EQ(groups->received.size(), 1u);
    // The "GROUP:" prefix is stripped on the way: groups receive only {"post":1}, together with
    // the sender's id.
    EXPECT_EQ(groups->received[0], std::make_pair(QStringLiteral("a"), QByteArray("{\"post\":1}")));
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveFeature(a->service->social().profile(), QStringLiteral("POST:{}"))),
              QStringLiteral("Unknown private feature"));

    // A contact whose consent is gone is refused once its payload is open.
    c->blacklist.blocked = QStringList{QStringLiteral("a")};
    // The call skips the outer route, which would answer "Sender blocked" before opening anything.
    // This reaches the second consent check, which matters when consent ends while a payload is
    // being opened.
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receivePrivateMesh(a->service->social().profile(), QByteArray("GROUP:{}"), nullptr)),
              QStringLiteral("Conversation revoked"));
}

TEST_F(IncomingTest, DispatchAdmitsOnlyConsentingPeersAndObservesFloorsOfKnownContacts)
{
    // The packet is one that A would send, but the peer id passed beside it decides, so "stranger"
    // is refused whatever the content says.
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(QStringLiteral("stranger"), chatFromA(QStringLiteral("x")))),
              QStringLiteral("Unapproved application peer"));

    std::vector<wendl::TalkieFloorObservation> seen;
    // Declared after the vector, so it is destroyed first. That cuts the connection before the
    // list captured by the lambda goes away.
    QObject context;
    QObject::connect(&TransportServiceTestAccess::area(*c->service).floors(), &TalkieFloorStream::observed, &context,
                     [&seen](const wendl::TalkieFloorObservation &observation) { seen.push_back(observation); });
    const wendl::TalkieFloorSignal signal(QString(24, u'T'), true);
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(
                  QStringLiteral("a"), {{"type", "talkieFloor"}, {"payload", signal.toJson()}})),
              QString());
    settle();
    ASSERT_EQ(seen.size(), 1u);
    // The scope is made from the sender: peer "a" gives "private:a".
    EXPECT_EQ(seen[0].scope, QStringLiteral("private:a"));
    EXPECT_EQ(seen[0].peerId, QStringLiteral("a"));
}

TEST_F(IncomingTest, PacketsOfUnattachedFeaturesAreCountedAndTheFirstOfEachKindLogged)
{
    struct Case {
        const char *type;
        FeatureKind kind;
        const char *error;
    };
    // Two packet types, profile and profilePhoto, share the socialProfile kind. The last two rows
    // report an error to the sender's side of the call, yet they count as unattached like the
    // silent ones.
    const std::vector<Case> cases = {
        {"finding", FeatureKind::finding, ""},
        {"babyMonitor", FeatureKind::babyMonitor, ""},
        {"profile", FeatureKind::socialProfile, ""},
        {"profilePhoto", FeatureKind::socialProfile, ""},
        {"groupMedia", FeatureKind::groupMedia, "Group media unavailable on this link"},
        {"moment", FeatureKind::contactMoments, "Original moment receipt unavailable"},
    };
    const FeaturePorts &ports = TransportServiceTestAccess::featurePorts(*c->service);
    for (const Case &item : cases) {
        SCOPED_TRACE(item.type);
        // Taken for each case, because the profilePhoto row starts with a count of 2 left by the
        // profile row.
        const std::int64_t before = ports.unattachedCount(item.kind);
        const QByteArray packet = applicationFrame({{"type", item.type}, {"payload", wendl::Json::object()}});
        EXPECT_EQ(receiveAtC(sealedFromA(packet)), QString::fromLatin1(item.error));
        EXPECT_EQ(receiveAtC(sealedFromA(packet)), QString::fromLatin1(item.error));
        EXPECT_EQ(ports.unattachedCount(item.kind), before + 2);
    }
    // One debug line per kind, however many packets of it were dropped.
    for (const FeatureKind kind : {FeatureKind::finding, FeatureKind::babyMonitor, FeatureKind::socialProfile,
                                   FeatureKind::groupMedia, FeatureKind::contactMoments}) {
        const QString line = QStringLiteral("Dropped a %1 packet: no receiver attached").arg(featureKindName(kind));
        const auto logged = std::count_if(c->logEntries.begin(), c->logEntries.end(),
                                          [&line](const QString &entry) { return entry.contains(line); });
        EXPECT_EQ(logged, 1) << featureKindName(kind).toStdString();
    }
    // Two types with two packets each make 4, although the log holds a single line for the kind.
    EXPECT_EQ(ports.unattachedCount(FeatureKind::socialProfile), 4);
    EXPECT_EQ(ports.unattachedCount(FeatureKind::areaVoice), 0);
}

TEST_F(IncomingTest, MonitorPacketsCountAsUnattachedOnlyWhileNoMonitorPortOrListenerLives)
{
    const FeaturePorts &ports = TransportServiceTestAccess::featurePorts(*c->service);
    const QByteArray packet = applicationFrame({{"type", "babyMonitor"}, {"payload", wendl::Json::object()}});
    // Tells whether one packet moved the counter. The packet returns no error in either case, so
    // the counter is the only visible difference.
    const auto unattachedAfterOne = [&] {
        const std::int64_t before = ports.unattachedCount(FeatureKind::babyMonitor);
        EXPECT_EQ(receiveAtC(sealedFromA(packet)), QString());
        return ports.unattachedCount(FeatureKind::babyMonitor) != before;
    };
    // Held by pointer so that the test can end its life at a chosen moment. The packet's payload
    // is empty and names neither port's token, so what counts is that some port lives, not that
    // one matches.
    auto port = std::make_unique<BabyMonitorPort>(c->service->babyMonitorPort(QStringLiteral("a"), QString(24, u'M')));
    BabyMonitorPort other = c->service->babyMonitorPort(QStringLiteral("a"), QString(24, u'N'));
    EXPECT_FALSE(unattachedAfterOne());
    other = BabyMonitorPort{};
    EXPECT_FALSE(unattachedAfterOne()); // one port still lives

    // The listener is tied to this object and not to the port, so each of the two can be ended
    // separately.
    auto context = std::make_unique<QObject>();
    port->listen(context.get(), [](const wendl::BabyMonitorSignal &) {});
    port.reset();
    EXPECT_FALSE(unattachedAfterOne()); // its listener still lives
    // Destroying the context removes the listener. Now neither a port nor a listener is left, and
    // the next packet counts as unattached.
    context.reset();
    EXPECT_TRUE(unattachedAfterOne());

    // A port built again attaches again.
    const BabyMonitorPort again = c->service->babyMonitorPort(QStringLiteral("a"), QString(24, u'M'));
    EXPECT_FALSE(unattachedAfterOne());
}

TEST_F(IncomingTest, DatagramsRacingTheirPairingWaitBoundedInNumberAndTime)
{
    // A device C does not know asks C to pair across a link: C's session reaches the request that
    // waits for C's answer, and datagrams under its id wait for the pairing.
    TransportTestStack &stranger = addStranger(QStringLiteral("stranger"));
    wendl::MeshRouter &routerC = TransportServiceTestAccess::meshRouter(*c->service);
    wendl::MeshRouter &routerS = TransportServiceTestAccess::meshRouter(*stranger.service);
    wendl::MeshLinkHub hub(platform.time);
    run(hub.connect(routerS, routerC, QStringLiteral("hub:sc")));
    // Advances the shared clock in steps of 10 ms and settles after each, so that work done in one
    // step can set timers that fall due in a later one. One second takes 100 steps.
    const auto pump = [this](wendl::Micros total) {
        for (wendl::Micros moved{0}; moved < total; moved += std::chrono::milliseconds(10)) {
            platform.time.advance(std::chrono::milliseconds(10));
            settle();
        }
    };
    // Both routers announce themselves and get a second to exchange this before the stranger sends
    // its request to C.
    run(routerS.announce());
    run(routerC.announce());
    pump(std::chrono::seconds(1));
    PairingBroker &pairing = TransportServiceTestAccess::pairingBroker(*c->service);
    const QString alias = stranger.service->publicDiscoveryId();
    wendl::MeshPeer fromStranger;
    fromStranger.profile = stranger.service->social().publicProfile();
    // Brings C to the point where its session is in the pairing state and a waiter exists for the
    // answer. It uses ASSERT, so callers wrap it to stop the test when it fails.
    const auto asked = [&] {
        run(stranger.service->requestPeer(c->service->publicDiscoveryId()));
        pump(std::chrono::seconds(2));
        const SessionPtr session = pairing.pairingSession(alias);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->state(), wendl::SessionState::pairing);
        ASSERT_TRUE(pairing.pairingWaiter(alias).has_value());
    };
    ASSERT_NO_FATAL_FAILURE(asked());
    QString token = pairing.pairingToken(alias);
    ASSERT_FALSE(token.isEmpty());

    EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(*c->service);
    // The futures are kept so that all 24 receptions stay open side by side and can be examined
    // later.
    std::vector<wendl::Future<void>> waiting;
    for (int i = 0; i < 24; ++i) {
        waiting.push_back(wendl::share(routes._onMeshData(fromStranger, datagramFrame(token))));
    }
    settle();
    EXPECT_EQ(routes.meshDataInFlight(), 24);
    // With 24 receptions in flight the next one is refused at once. It neither waits nor pushes
    // out an earlier one.
    EXPECT_EQ(failureOf(routes._onMeshData(fromStranger, datagramFrame(token))), QStringLiteral("Private receive queue full"));
    for (const wendl::Future<void> &wait : waiting) {
        EXPECT_FALSE(wait.isReady());
    }

    // The pairing ends: the datagrams go on, and a stranger's are refused.
    pairing._removeRequest(alias);
    settle();
    for (const wendl::Future<void> &wait : waiting) {
        ASSERT_TRUE(wait.isReady());
        EXPECT_EQ(failureOf(wendl::toTask(wait)), QStringLiteral("Sender has no conversation consent"));
    }
    // Each finished wait must give its place back, otherwise the limit of 24 would stay used up
    // for later frames.
    EXPECT_EQ(routes.meshDataInFlight(), 0);

    // A pairing that never finishes holds a datagram for 20 s at most (asked again once the
    // device has ended its side too and C's cool-down on it has passed).
    TransportServiceTestAccess::pairingBroker(*stranger.service)._removeRequest(c->service->publicDiscoveryId());
    pump(PairingBroker::kPairingCooldown);
    ASSERT_NO_FATAL_FAILURE(asked());
    // The token is read again because this is a new pairing, and the datagram has to carry the
    // token of the pairing it waits for.
    token = pairing.pairingToken(alias);
    wendl::Future<void> held = wendl::share(routes._onMeshData(fromStranger, datagramFrame(token)));
    settle();
    // At 19 s the datagram is still held. One more second reaches the 20 s limit, and the wait
    // ends with a timeout instead of a consent refusal.
    platform.time.advance(std::chrono::seconds(19));
    settle();
    EXPECT_FALSE(held.isReady());
    platform.time.advance(std::chrono::seconds(1));
    settle();
    ASSERT_TRUE(held.isReady());
    EXPECT_EQ(failureOf(wendl::toTask(held)), QStringLiteral("Operation timed out"));
    EXPECT_EQ(routes.meshDataInFlight(), 0);
    hub.disconnect(QStringLiteral("hub:sc"));
}

} // namespace
} // namespace wendloper::contact_stacks

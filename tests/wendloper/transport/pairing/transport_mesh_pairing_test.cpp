#include "testing/attached_sociable.h"
#include "testing/mesh_stranger.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/sociable_session_setup.h"
#include "transport/sociable/wave_requests.h"
#include "transport/social/social_links.h"

#include "platform/application_state.h"
#include "service/shell/app_ui.h"
#include "service/social/sociable_endpoint.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "session/noise_session_policy.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"
#include "support/secure_session_harness.h"

#include <QRegularExpression>

#include <functional>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::MeshStranger;
using test::TransportTrio;
using wendl::BinaryFrameType;
using wendl::test::run;
using wendl::test::settle;

using Node = TransportTrio::Node;

ApplicationEnvelope chat()
{
    return ApplicationEnvelope(ApplicationType::chat, wendl::Json{{"uniqueId", "m-1"}, {"text", "hi"}});
}

wendl::Json invite(bool verificationOnly = false)
{
    return wendl::Json{{"type", "invite"}, {"verificationOnly", verificationOnly}};
}

QByteArray commitBytes()
{
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl,
                                     wendl::BinaryCodec::encodeMap(wendl::Json{{"type", "commit"}}));
}

wendl::Json frameMessage(const QString &session, const QByteArray &data, bool verificationOnly = false)
{
    return wendl::Json{{"type", "frame"},
                       {"session", session.toStdString()},
                       {"data", wendl::json::fromBytes(data)},
                       {"verificationOnly", verificationOnly}};
}

// A stranger the mesh delivered a packet from.
struct Stranger {
    std::unique_ptr<wendl::MeshIdentity> identity = run(wendl::MeshIdentity::create());

    wendl::MeshPeer peer() const
    {
        wendl::MeshPeer peer;
        peer.profile.id = identity->id();
        peer.profile.name = QStringLiteral("Stranger");
        peer.profile.identity = identity->publicKeys();
        return peer;
    }
};

struct FakeMessenger final : AppMessenger {
    std::vector<SnackBar> shown;
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
};

class MeshPairingTest : public ::testing::Test {
public:
    explicit MeshPairingTest(TransportTrio::Start start = TransportTrio::Start::strangers) : trio(start, &ui)
    {
        appState.setResumed(true);
        ui.attachMessenger(&messenger);
    }

    TransportService &service(Node node) { return trio.service(node); }
    ContactStanding &contacts(Node node) { return trio.contacts(node); }
    // The node of A and C whose alias sorts first: it begins every session between them.
    Node lower() { return trio.alias(TransportTrio::a) < trio.alias(TransportTrio::c) ? TransportTrio::a : TransportTrio::c; }
    Node higher() { return lower() == TransportTrio::a ? TransportTrio::c : TransportTrio::a; }
    Node other(Node node) { return node == TransportTrio::a ? TransportTrio::c : TransportTrio::a; }
    // How the router hands `to` a packet `from` sent under its current alias.
    wendl::MeshPeer peerOf(Node from)
    {
        wendl::MeshPeer peer;
        peer.profile = service(from).social().publicProfile();
        return peer;
    }
    void receive(Node at, const wendl::MeshPeer &from, const wendl::Json &message)
    {
        run(pairing(at)._receivePairing(from, message, nullptr));
        settle();
    }
    // Runs a pairing request and moves the clock until it answered.
    bool request(QCoro::Task<bool> task)
    {
        wendl::Future<bool> answer = wendl::share(std::move(task));
        for (int i = 0; i < 300 && !answer.isReady(); ++i) {
            trio.pump(std::chrono::milliseconds(10));
        }
        return answer.isReady() && !answer.hasError() && answer.result();
    }
    QList<PeerConnectionRequest> requests(Node node) { return service(node).bindableConnectionRequests().value(); }
    // Whether a commit from `from` under the session id opens a session at `at`: admitted, whatever
    // its handshake does next.
    bool opens(Node at, const wendl::MeshPeer &from, const QString &session)
    {
        const int before = service(at).meshHandshakeStarts();
        receive(at, from, frameMessage(session, commitBytes()));
        return service(at).meshHandshakeStarts() > before;
    }
    PairingBroker &pairing(Node node) { return TransportServiceTestAccess::pairingBroker(service(node)); }
    // A asks for C and C accepts: a completed pairing across B.
    void pairAAndC()
    {
        run(service(TransportTrio::a).requestPeer(trio.alias(TransportTrio::c)));
        trio.pump(std::chrono::seconds(2));
        ASSERT_EQ(requests(TransportTrio::c).size(), 1);
        run(PeerConnectionRequest(requests(TransportTrio::c).front()).accept());
        trio.pump(std::chrono::seconds(2));
        ASSERT_EQ(service(TransportTrio::a).meshNoiseSessions(), 1);
    }
    // Rotates the node's alias until `done` holds, at least once.
    void rotateUntil(Node node, const std::function<bool()> &done)
    {
        do {
            const wendl::Future<bool> rotated = TransportServiceTestAccess::discovery(service(node)).rotate(true);
            trio.pump(std::chrono::milliseconds(10));
            ASSERT_TRUE(rotated.isReady() && !rotated.hasError() && rotated.result());
        } while (!done());
    }
    // What the sessions write from now on never arrives.
    void cutLinks()
    {
        for (Node node : {TransportTrio::a, TransportTrio::b, TransportTrio::c}) {
            for (const QString &link : {TransportTrio::kLinkAB, TransportTrio::kLinkBC}) {
                trio.hub().knobs(link, trio.router(node)).drop = true;
            }
        }
    }

    ApplicationState appState;
    AppUi ui{appState};
    FakeMessenger messenger;
    TransportTrio trio;
};

// A and C as contacts; tests that hand frames in themselves cut the links, so that what the
// sessions write never arrives.
class MeshPairingContactsTest : public MeshPairingTest {
public:
    MeshPairingContactsTest() : MeshPairingTest(TransportTrio::Start::contacts) {}

    void isolate() { cutLinks(); }
};

// A and C pair through B.

TEST_F(MeshPairingTest, AAndCPairThroughBAndTheirChatCrossesBAsADatagram)
{
    const QString cAlias = trio.alias(TransportTrio::c);
    ASSERT_TRUE(service(TransportTrio::a).canRequestPeer(cAlias));
    EXPECT_EQ(service(TransportTrio::a).meshHandshakeStarts(), 0);
    run(service(TransportTrio::a).requestPeer(cAlias));
    trio.pump(std::chrono::seconds(2));

    ASSERT_EQ(requests(TransportTrio::a).size(), 1);
    ASSERT_EQ(requests(TransportTrio::c).size(), 1);
    const PeerConnectionRequest atA = requests(TransportTrio::a).front();
    const PeerConnectionRequest atC = requests(TransportTrio::c).front();
    EXPECT_EQ(atA.code().size(), 6);
    EXPECT_EQ(atA.code(), atC.code());
    EXPECT_TRUE(atA.outgoing());
    EXPECT_TRUE(atA.waiting()); // asked for by the user: accepted at once
    EXPECT_FALSE(atC.waiting());
    EXPECT_FALSE(atC.requiresCodeComparison());
    EXPECT_EQ(pairing(TransportTrio::a).pairingToken(cAlias),
              pairing(TransportTrio::c).pairingToken(trio.alias(TransportTrio::a)));

    run(PeerConnectionRequest(atC).accept());
    trio.pump(std::chrono::seconds(2));

    const wendl::Timestamp now = service(TransportTrio::a).areaNow();
    for (Node node : {TransportTrio::a, TransportTrio::c}) {
        SCOPED_TRACE(int(node));
        const QString peerId = trio.id(other(node));
        const QString fingerprint = QString::fromLatin1(
            wendl::crypto::sha256(service(other(node)).meshIdentity().signingPublicKey()).toHex());
        EXPECT_EQ(contacts(node).knownFingerprint(peerId), fingerprint);
        ASSERT_TRUE(contacts(node).consentUntil(peerId).has_value());
        const std::int64_t left = contacts(node).consentUntil(peerId)->micros() - now.micros();
        EXPECT_LE(left, TransportService::kConsentLifetime.count());
        EXPECT_GT(left, TransportService::kConsentLifetime.count() - 5'000'000);
        EXPECT_EQ(service(node).meshNoiseSessions(), 1);
        EXPECT_EQ(service(node).meshHandshakeStarts(), 1); // the initiator's and the responder's admission
        EXPECT_TRUE(requests(node).isEmpty());
        EXPECT_TRUE(pairing(node).pairingSessions().isEmpty());
    }
    EXPECT_EQ(service(TransportTrio::b).meshHandshakeStarts(), 0);

    trio.spy(TransportTrio::c).clear();
    wendl::Future<void> sent =
        wendl::share(service(TransportTrio::a).sendEnvelope(trio.id(TransportTrio::c), chat(), {}));
    trio.pump(std::chrono::seconds(2));
    ASSERT_TRUE(sent.isReady());
    EXPECT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
    ASSERT_EQ(trio.spy(TransportTrio::c).deliveries().size(), 1u);
    EXPECT_EQ(trio.spy(TransportTrio::c).deliveries().front().frameType(), BinaryFrameType::secureDatagram);
    EXPECT_TRUE(trio.spy(TransportTrio::b).deliveries().empty()); // B only relays
}

TEST_F(MeshPairingTest, AVerificationAfterPairingNeedsTheCodeAndMarksBothSidesVerified)
{
    const QString cAlias = trio.alias(TransportTrio::c);
    run(service(TransportTrio::a).requestPeer(cAlias));
    trio.pump(std::chrono::seconds(2));
    ASSERT_EQ(requests(TransportTrio::c).size(), 1);
    const QString pairingId = pairing(TransportTrio::a).pairingToken(cAlias);
    run(PeerConnectionRequest(requests(TransportTrio::c).front()).accept());
    trio.pump(std::chrono::seconds(2));
    ASSERT_EQ(service(TransportTrio::a).meshNoiseSessions(), 1);
    const QString cId = trio.id(TransportTrio::c);
    ASSERT_FALSE(service(TransportTrio::a).hasVerifiedIdentity(cId));

    wendl::Future<void> asked = wendl::share(service(TransportTrio::a).requestVerification(cId));
    trio.pump(std::chrono::seconds(2));
    ASSERT_TRUE(asked.isReady());
    ASSERT_FALSE(asked.hasError()) << wendl::exceptionMessage(asked.error()).toStdString();
    EXPECT_TRUE(pairing(TransportTrio::a).verificationRequests().contains(cId));
    ASSERT_EQ(requests(TransportTrio::a).size(), 1);
    ASSERT_EQ(requests(TransportTrio::c).size(), 1);
    PeerConnectionRequest atA = requests(TransportTrio::a).front();
    PeerConnectionRequest atC = requests(TransportTrio::c).front();
    EXPECT_TRUE(atA.requiresCodeComparison());
    EXPECT_TRUE(atC.requiresCodeComparison());
    EXPECT_EQ(atA.code(), atC.code());
    // Each session has its own id: 24 random bytes as 32 characters of base64url.
    const QString verificationId = pairing(TransportTrio::a).pairingToken(cAlias);
    const QRegularExpression sessionIdForm(QStringLiteral("^[A-Za-z0-9_-]{32}$"));
    EXPECT_TRUE(sessionIdForm.match(pairingId).hasMatch()) << pairingId.toStdString();
    EXPECT_TRUE(sessionIdForm.match(verificationId).hasMatch()) << verificationId.toStdString();
    EXPECT_NE(pairingId, verificationId);

    const wendl::Future<void> confirmedA = wendl::share(atA.confirmVerification());
    const wendl::Future<void> confirmedC = wendl::share(atC.confirmVerification());
    trio.pump(std::chrono::seconds(2));
    ASSERT_TRUE(confirmedA.isReady() && confirmedC.isReady());
    for (Node node : {TransportTrio::a, TransportTrio::c}) {
        SCOPED_TRACE(int(node));
        const QString peerId = trio.id(other(node));
        EXPECT_TRUE(service(node).hasVerifiedIdentity(peerId));
        EXPECT_TRUE(contacts(node).verifiedIdentities().contains(peerId));
        EXPECT_TRUE(trio.stack(node).trustedPeers.isTrusted(peerId));
        EXPECT_TRUE(requests(node).isEmpty());
        // The verification rode beside the conversation's session, which stays.
        EXPECT_EQ(service(node).meshNoiseSessions(), 1);
    }
    EXPECT_FALSE(pairing(TransportTrio::a).verificationRequests().contains(cId));
}

TEST_F(MeshPairingTest, TwoSidesAskingAtOnceEndWithOneSession)
{
    // Each side's request leaves before the other's arrives.
    for (Node node : {TransportTrio::a, TransportTrio::b, TransportTrio::c}) {
        for (const QString &link : {TransportTrio::kLinkAB, TransportTrio::kLinkBC}) {
            trio.hub().knobs(link, trio.router(node)).latency = std::chrono::milliseconds(50);
        }
    }
    const wendl::Future<void> fromA = wendl::share(service(TransportTrio::a).requestPeer(trio.alias(TransportTrio::c)));
    const wendl::Future<void> fromC = wendl::share(service(TransportTrio::c).requestPeer(trio.alias(TransportTrio::a)));
    // Both asked, so both accept at once and the pairing connects without a tap.
    trio.pump(std::chrono::seconds(3));
    for (Node node : {TransportTrio::a, TransportTrio::c}) {
        SCOPED_TRACE(int(node));
        EXPECT_EQ(service(node).meshNoiseSessions(), 1);
        EXPECT_TRUE(requests(node).isEmpty());
        EXPECT_TRUE(pairing(node).invitedPeers().isEmpty());
        // One session each, under one id.
        EXPECT_EQ(service(node).meshHandshakeStarts(), 1);
        const QString token = TransportServiceTestAccess::meshNoise(service(node)).record(trio.id(other(node))).token;
        EXPECT_FALSE(token.isEmpty());
        EXPECT_EQ(token, TransportServiceTestAccess::meshNoise(service(other(node))).record(trio.id(node)).token);
    }
}

TEST_F(MeshPairingTest, FramesBCorruptsAreDroppedAndBothHandshakesTimeOut)
{
    std::vector<QString> reasons[3];
    QObject watcher;
    const auto watchSessions = [&] {
        for (Node node : {TransportTrio::a, TransportTrio::c}) {
            for (const SessionPtr &session : pairing(node).pairingSessions()) {
                if (session && !session->property("watched").toBool()) {
                    session->setProperty("watched", true);
                    QObject::connect(session, &wendl::SecureSession::states, &watcher,
                                     [&reasons, node, raw = session.data()](wendl::SessionState now) {
                                         if (now == wendl::SessionState::closed) {
                                             reasons[node].push_back(raw->closeReason().value_or(QString()));
                                         }
                                     });
                }
            }
        }
    };
    // Once both sides run the session, every data frame B forwards to C has a byte flipped (a
    // single lost frame would let the next one reach C out of order and close it at once).
    int dropped = 0;
    bool corrupted = false;
    wendl::MeshRouter &routerC = trio.router(TransportTrio::c);
    trio.hub().setReceiver(routerC, [&](QString link, QByteArray bytes) -> QCoro::Task<> {
        watchSessions();
        bool data = false;
        try {
            const wendl::Json decoded = wendl::MeshWire::decode(bytes);
            data = decoded.is_object() && decoded.contains("body") &&
                   wendl::json::textField(wendl::json::parse(wendl::json::toQString(decoded.at("body"))), "kind") ==
                       QStringLiteral("data");
        } catch (const wendl::WendlError &) {
        }
        if (corrupted && data) {
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        } else if (data && !pairing(TransportTrio::a).pairingSessions().isEmpty() &&
                   !pairing(TransportTrio::c).pairingSessions().isEmpty()) {
            corrupted = true;
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
            dropped = int(trio.spy(TransportTrio::c).deliveries().size());
        }
        return wendl::MeshRouterTestAccess::receive(routerC, std::move(link), std::move(bytes));
    });
    const wendl::Future<void> asked = wendl::share(service(TransportTrio::a).requestPeer(trio.alias(TransportTrio::c)));
    for (int i = 0; i < 100; ++i) {
        trio.pump(std::chrono::milliseconds(10));
        watchSessions();
    }
    ASSERT_TRUE(corrupted);
    EXPECT_EQ(int(trio.spy(TransportTrio::c).deliveries().size()), dropped); // C's router dropped it
    trio.pump(std::chrono::seconds(10)); // 11 s after the start
    EXPECT_EQ(reasons[lower()], std::vector<QString>{QStringLiteral("Handshake timed out")});
    EXPECT_TRUE(reasons[higher()].empty());
    trio.pump(std::chrono::seconds(10)); // 21 s
    EXPECT_EQ(reasons[higher()], std::vector<QString>{QStringLiteral("Handshake timed out")});
    for (Node node : {TransportTrio::a, TransportTrio::c}) {
        EXPECT_TRUE(contacts(node).knownIdentities().isEmpty());
        EXPECT_EQ(service(node).meshNoiseSessions(), 0);
        EXPECT_TRUE(pairing(node).pairingSessions().isEmpty());
    }
}

// Bounds a stranger cannot push past.

TEST_F(MeshPairingTest, AFifthPairingIsRefusedWithoutSendingAnything)
{
    PairingBroker &p = pairing(TransportTrio::a);
    // Two invites to devices B relays for, waiting for their answers, and a session begun on a
    // third one's invite.
    const QString own = trio.alias(TransportTrio::a);
    const MeshStranger invited[] = {MeshStranger::below(own), MeshStranger::below(own)};
    for (const MeshStranger &each : invited) {
        each.announceTo(trio.router(TransportTrio::a), TransportTrio::kLinkAB);
        ASSERT_TRUE(request(service(TransportTrio::a).requestMeshPeer(each.alias(), {})));
        ASSERT_TRUE(p.invited(each.alias()));
    }
    const MeshStranger inviting = MeshStranger::above(own);
    inviting.announceTo(trio.router(TransportTrio::a), TransportTrio::kLinkAB);
    receive(TransportTrio::a, inviting.peer(), invite());
    ASSERT_TRUE(p.pairingSession(inviting.alias()));
    // A LAN session being set up with a sociable endpoint attached holds the fourth slot.
    const AttachedSociable attached(service(TransportTrio::a));
    const std::shared_ptr<wendl::SociableSessionSetup> settingUp =
        TransportServiceTestAccess::waveRequests(service(TransportTrio::a))._createSociableSession();
    ASSERT_TRUE(settingUp);
    ASSERT_EQ(p._pendingPairingCount(), 4);
    const std::size_t written = trio.hub().written().size();
    EXPECT_FALSE(request(service(TransportTrio::a).requestMeshPeer(trio.alias(TransportTrio::c), {})));
    EXPECT_EQ(trio.hub().written().size(), written);
    EXPECT_FALSE(p.outgoing(trio.alias(TransportTrio::c)));
    settingUp->release();
}

TEST_F(MeshPairingTest, InvitesAndCommitsFromThreeHundredAliasesStayWithinTheirBounds)
{
    TransportService &c = service(TransportTrio::c);
    PairingBroker &p = pairing(TransportTrio::c);
    int maxPending = 0;
    // The ids whose commit opened a session, which its bad handshake ended at once.
    std::vector<QString> retired;
    for (int i = 0; i < 150; ++i) {
        const Stranger inviting;
        const Stranger committing;
        run(p._receivePairing(inviting.peer(), invite(), nullptr));
        settle();
        const int starts = c.meshHandshakeStarts();
        const QString session = QStringLiteral("session-%1").arg(i);
        run(p._receivePairing(committing.peer(), frameMessage(session, commitBytes()), nullptr));
        settle();
        if (c.meshHandshakeStarts() > starts) {
            retired.push_back(session);
        }
        maxPending = std::max(maxPending, TransportServiceTestAccess::pairingBroker(c)._pendingPairingCount());
        if (i % 12 == 11) {
            trio.time.advance(std::chrono::seconds(61)); // claims, handshakes and requests run out
            settle();
        }
    }
    EXPECT_LE(maxPending, kMaxPendingPairings);
    EXPECT_GT(maxPending, 0);
    // Commits were taken, and the newest id taken stays retired. The bounds of the retired ids and
    // of the cool-downs are filled exactly by their own tests below.
    ASSERT_FALSE(retired.empty());
    EXPECT_FALSE(opens(TransportTrio::c, Stranger().peer(), retired.back()));
}

TEST_F(MeshPairingTest, TheCoolDownsKeepTheNewest256)
{
    // C's alias sorts high, so that most aliases sort below it.
    ASSERT_NO_FATAL_FAILURE(rotateUntil(TransportTrio::c, [&] { return trio.alias(TransportTrio::c) >= QStringLiteral("c"); }));
    const QString own = trio.alias(TransportTrio::c);
    const Stranger first;
    ASSERT_TRUE(opens(TransportTrio::c, first.peer(), QStringLiteral("first-1")));
    EXPECT_FALSE(opens(TransportTrio::c, first.peer(), QStringLiteral("first-2"))); // cooling down
    // Invites from aliases below C's open nothing but cool down, up to the bound.
    for (int i = 1; i < PairingBroker::kMaxPairingCooldowns; ++i) {
        receive(TransportTrio::c, MeshStranger::below(own).peer(), invite());
    }
    EXPECT_FALSE(opens(TransportTrio::c, first.peer(), QStringLiteral("first-3")));
    // One more drops the oldest, the first, whose next commit opens a session within its 30 s.
    receive(TransportTrio::c, MeshStranger::below(own).peer(), invite());
    EXPECT_TRUE(opens(TransportTrio::c, first.peer(), QStringLiteral("first-4")));
    EXPECT_TRUE(pairing(TransportTrio::c).pairingSessions().isEmpty());
}

TEST_F(MeshPairingTest, FramesOutsideTheirBoundsOrWithARetiredSessionIdAreIgnored)
{
    PairingBroker &p = pairing(TransportTrio::c);
    const struct {
        const char *name;
        wendl::Json message;
    } cases[] = {
        {"retired session id", frameMessage(QStringLiteral("retired"), commitBytes())},
        {"65-character session id", frameMessage(QString(65, u'x'), commitBytes())},
        {"12001 bytes of data", frameMessage(QStringLiteral("big"), commitBytes() + QByteArray(12001 - commitBytes().size(), '\0'))},
        {"no commit", frameMessage(QStringLiteral("plain"), wendl::BinaryCodec::frame(BinaryFrameType::noiseHandshake, "x"))},
        {"unknown kind", wendl::Json{{"type", "other"}, {"verificationOnly", false}}},
    };
    // A commit under "retired" begins a session that its bad handshake ends at once, retiring the id.
    ASSERT_TRUE(opens(TransportTrio::c, Stranger().peer(), QStringLiteral("retired")));
    int probe = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const Stranger stranger;
        receive(TransportTrio::c, stranger.peer(), row.message);
        EXPECT_TRUE(p.pairingSessions().isEmpty());
        // Ignored without a cool-down: the stranger's next commit opens a session.
        EXPECT_TRUE(opens(TransportTrio::c, stranger.peer(), QStringLiteral("probe-%1").arg(++probe)));
    }
    // The same commit with a fresh id opens a session, which the bad commit ends at once: its
    // sender cools down and its id is retired.
    const Stranger stranger;
    EXPECT_TRUE(opens(TransportTrio::c, stranger.peer(), QStringLiteral("fresh")));
    EXPECT_FALSE(opens(TransportTrio::c, stranger.peer(), QStringLiteral("fresh-again")));
    EXPECT_FALSE(opens(TransportTrio::c, Stranger().peer(), QStringLiteral("fresh")));
}

TEST_F(MeshPairingTest, TheRetiredSessionIdsKeepTheNewest128AndARetiredIdOpensNothing)
{
    TransportService &c = service(TransportTrio::c);
    PairingBroker &p = pairing(TransportTrio::c);
    const int bound = PairingBroker::kMaxRetiredPairingTokens;
    // Every commit opens a session that its bad handshake ends at once, retiring its id.
    for (int i = 0; i < bound + 10; ++i) {
        const Stranger stranger;
        receive(TransportTrio::c, stranger.peer(), frameMessage(QStringLiteral("session-%1").arg(i), commitBytes()));
        ASSERT_TRUE(p.pairingSessions().isEmpty());
        if (i % 12 == 11) {
            trio.time.advance(std::chrono::seconds(61)); // the Noise claims run out
            settle();
        }
    }
    // A replayed commit under a retired id is ignored: no session, and nothing retired anew.
    const Stranger replaying;
    receive(TransportTrio::c, replaying.peer(), frameMessage(QStringLiteral("session-50"), commitBytes()));
    EXPECT_TRUE(p.pairingSessions().isEmpty());
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(c)._pendingPairingCount(), 0);

    // The newest 128 ids stay retired, from the oldest kept to the last: a commit under one opens
    // nothing, whoever sends it.
    EXPECT_FALSE(opens(TransportTrio::c, Stranger().peer(), QStringLiteral("session-10")));
    EXPECT_FALSE(opens(TransportTrio::c, Stranger().peer(), QStringLiteral("session-%1").arg(bound + 9)));
    // The replaying stranger is not cooling down.
    EXPECT_TRUE(opens(TransportTrio::c, replaying.peer(), QStringLiteral("after-replay")));
    // The one before the oldest kept made room, so its id opens a session again.
    EXPECT_TRUE(opens(TransportTrio::c, Stranger().peer(), QStringLiteral("session-9")));
}

TEST_F(MeshPairingTest, AnUnansweredInviteEndsAfterTenSecondsAndAnUnansweredSessionAfterTwoMinutes)
{
    // The higher alias invites; the invite gets lost on the way.
    trio.hub().knobs(TransportTrio::kLinkAB, trio.router(TransportTrio::a)).drop = true;
    trio.hub().knobs(TransportTrio::kLinkBC, trio.router(TransportTrio::c)).drop = true;
    const Node inviter = higher();
    ASSERT_TRUE(request(service(inviter).requestMeshPeer(trio.alias(other(inviter)), {})));
    PairingBroker &p = pairing(inviter);
    EXPECT_EQ(p.invitedPeers().size(), 1);
    trio.time.advance(std::chrono::milliseconds(9'900));
    settle();
    EXPECT_EQ(p.invitedPeers().size(), 1);
    trio.time.advance(std::chrono::milliseconds(200));
    settle();
    EXPECT_TRUE(p.invitedPeers().isEmpty());
    EXPECT_FALSE(p.outgoing(trio.alias(other(inviter))));
    trio.hub().knobs(TransportTrio::kLinkAB, trio.router(TransportTrio::a)).drop = false;
    trio.hub().knobs(TransportTrio::kLinkBC, trio.router(TransportTrio::c)).drop = false;

    // The lower alias begins; nobody answers the request on the other side.
    const Node starter = lower();
    ASSERT_TRUE(request(service(starter).requestMeshPeer(trio.alias(other(starter)), {})));
    trio.pump(std::chrono::seconds(2));
    ASSERT_EQ(requests(other(starter)).size(), 1);
    trio.time.advance(std::chrono::seconds(117));
    settle();
    EXPECT_EQ(pairing(starter).pairingSessions().size(), 1);
    trio.time.advance(std::chrono::seconds(2));
    settle();
    EXPECT_TRUE(pairing(starter).pairingSessions().isEmpty());
    EXPECT_TRUE(requests(starter).isEmpty());
}

TEST_F(MeshPairingTest, TheTwoHundredFiftySeventhMeshContactIsRefused)
{
    MeshNoiseSessions &s = TransportServiceTestAccess::meshNoise(service(TransportTrio::c));
    PairingBroker &p = pairing(TransportTrio::c);
    // C holds a private session with as many contacts as it may.
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> contacts;
    for (int i = 0; i < PairingBroker::kMaxMeshNoiseContacts; ++i) {
        contacts.push_back(std::make_unique<wendl::test::SessionPairHarness>());
        ASSERT_NO_FATAL_FAILURE(TransportTrio::connectPair(*contacts.back()));
        run(s._adoptMeshNoise(QStringLiteral("contact-%1").arg(i), contacts.back()->sb.get(), QString(32, u't'), nullptr));
    }
    std::vector<QString> reasons;
    QObject watcher;
    run(service(TransportTrio::a).requestPeer(trio.alias(TransportTrio::c)));
    for (int i = 0; i < 200 && p.pairingSessions().isEmpty(); ++i) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(p.pairingSessions().size(), 1);
    QObject::connect(p.pairingSessions().first(), &wendl::SecureSession::states, &watcher,
                     [&reasons, raw = p.pairingSessions().first().data()](wendl::SessionState now) {
                         if (now == wendl::SessionState::closed) {
                             reasons.push_back(raw->closeReason().value_or(QString()));
                         }
                     });
    trio.pump(std::chrono::seconds(2));
    ASSERT_EQ(requests(TransportTrio::c).size(), 1);
    run(PeerConnectionRequest(requests(TransportTrio::c).front()).accept());
    trio.pump(std::chrono::seconds(2));
    EXPECT_EQ(reasons, std::vector<QString>{QStringLiteral("Pairing capacity reached")});
    EXPECT_EQ(s.count(), PairingBroker::kMaxMeshNoiseContacts);
    EXPECT_FALSE(s.holds(trio.id(TransportTrio::a)));
    for (const QString &contact : s.contacts()) {
        run(s._closeMeshPrivate(contact, QStringLiteral("Session ended")));
    }
}

// Cool-downs and deferral between contacts.

TEST_F(MeshPairingTest, ASecondInviteWithinThirtySecondsIsIgnoredUnlessAnAliasRotated)
{
    // A and C paired across B, under the aliases they still use.
    ASSERT_NO_FATAL_FAILURE(pairAAndC());
    cutLinks();
    const Node receiver = lower();
    const Node sender = higher();
    PairingBroker &p = pairing(receiver);
    const QString senderAlias = trio.alias(sender);

    receive(receiver, peerOf(sender), invite());
    ASSERT_EQ(p.pairingSessions().size(), 1);
    TransportServiceTestAccess::pairingBroker(service(receiver))._removeRequest(senderAlias);
    settle();
    receive(receiver, peerOf(sender), invite());
    EXPECT_TRUE(p.pairingSessions().isEmpty()); // cooling down

    // The receiver's alias rotates, to one that still sorts first so that it begins.
    ASSERT_NO_FATAL_FAILURE(rotateUntil(receiver, [&] { return trio.alias(receiver) < senderAlias; }));
    receive(receiver, peerOf(sender), invite());
    EXPECT_EQ(p.pairingSessions().size(), 1); // a rotated alias pairs at once
}

TEST_F(MeshPairingContactsTest, AVerificationInviteDuringAConversationPairingWaitsForItsEnd)
{
    isolate();
    const Node receiver = lower();
    const Node sender = higher();
    PairingBroker &p = pairing(receiver);
    const QString senderAlias = trio.alias(sender);
    receive(receiver, peerOf(sender), invite());
    ASSERT_EQ(p.pairingSessions().size(), 1);
    const SessionPtr conversation = p.pairingSessions().first();

    receive(receiver, peerOf(sender), invite(true));
    receive(receiver, peerOf(sender), frameMessage(QStringLiteral("later"), commitBytes(), true));
    EXPECT_EQ(p.pairingSessions().first(), conversation);

    // The held invite, not the later commit, is taken up: this side begins the verification.
    TransportServiceTestAccess::pairingBroker(service(receiver))._removeRequest(senderAlias);
    settle();
    ASSERT_EQ(p.pairingSessions().size(), 1);
    const SessionPtr verification = p.pairingSessions().first();
    EXPECT_NE(verification, conversation);
    EXPECT_TRUE(verification->verificationOnly());
    EXPECT_TRUE(verification->initiator());

    // Taken up once: ending the verification brings nothing back.
    TransportServiceTestAccess::pairingBroker(service(receiver))._removeRequest(senderAlias);
    settle();
    EXPECT_TRUE(p.pairingSessions().isEmpty());
}

TEST_F(MeshPairingContactsTest, ASessionClosedForAnUpdateShowsConnectionOptionsOnce)
{
    isolate();
    const Node receiver = lower();
    PairingBroker &p = pairing(receiver);
    receive(receiver, peerOf(higher()), invite());
    ASSERT_EQ(p.pairingSessions().size(), 1);
    p.pairingSessions().first()->close(QStringLiteral("Update required: incompatible protocol"));
    trio.pump(std::chrono::milliseconds(100));
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown.front().title, QStringLiteral("Connection options"));
    EXPECT_EQ(messenger.shown.front().text, QStringLiteral("Update both apps to compatible versions to connect."));
    EXPECT_TRUE(p.pairingSessions().isEmpty());
    trio.pump(std::chrono::milliseconds(100));
    EXPECT_EQ(messenger.shown.size(), 1u);
}

// Requests and peer operations.

struct Counted {
    int runs = 0;
    int failures = 0;
    wendl::Completer<void> release;

    PeerConnectionRequest::Action waiting()
    {
        return [this]() -> QCoro::Task<> { return waitFor(this); };
    }
    PeerConnectionRequest::Action failingOnce()
    {
        return [this]() -> QCoro::Task<> { return failOnce(this); };
    }
    static QCoro::Task<> waitFor(Counted *self)
    {
        ++self->runs;
        const wendl::Future<void> released = self->release.future();
        co_await released;
    }
    static QCoro::Task<> failOnce(Counted *self)
    {
        if (++self->runs == 1) {
            wendl::raise<wendl::StateError>("Session closed");
        }
        co_return;
    }
};

PeerConnectionRequest requestWith(PeerConnectionRequest::Action accept, PeerConnectionRequest::Action reject,
                                  PeerConnectionRequest::Action confirm, bool requiresCode)
{
    const PeerConnectionRequest::Action none = []() -> QCoro::Task<> { co_return; };
    return PeerConnectionRequest(std::move(accept), false, none, QStringLiteral("123456"), QStringLiteral("p"), false,
                                 false, QStringLiteral("P"), false, false, std::move(reject), none, requiresCode,
                                 std::move(confirm), false);
}

TEST(PeerConnectionRequestTest, AcceptTappedTwiceRunsOnce)
{
    Counted accept;
    Counted other;
    PeerConnectionRequest request = requestWith(accept.waiting(), other.waiting(), other.waiting(), false);
    const wendl::Future<void> first = wendl::share(request.accept());
    const wendl::Future<void> second = wendl::share(request.accept());
    settle();
    EXPECT_EQ(accept.runs, 1);
    EXPECT_TRUE(request.waiting());
    EXPECT_TRUE(request.busy());
    accept.release.complete();
    settle();
    EXPECT_FALSE(request.busy());
    EXPECT_TRUE(request.waiting());
    EXPECT_FALSE(request.failed());
}

TEST(PeerConnectionRequestTest, AFailedRejectCanBeRetried)
{
    Counted reject;
    Counted other;
    PeerConnectionRequest request = requestWith(other.waiting(), reject.failingOnce(), other.waiting(), false);
    run(request.reject());
    EXPECT_TRUE(request.failed());
    EXPECT_FALSE(request.waiting());
    run(request.reject());
    EXPECT_EQ(reject.runs, 2);
    EXPECT_FALSE(request.failed());
    EXPECT_TRUE(request.waiting());
}

TEST(PeerConnectionRequestTest, ConfirmingAPlainConsentRequestFailsWithoutRunningTheAction)
{
    Counted confirm;
    Counted other;
    PeerConnectionRequest plain = requestWith(other.waiting(), other.waiting(), confirm.waiting(), false);
    run(plain.confirmVerification());
    EXPECT_TRUE(plain.failed());
    EXPECT_EQ(confirm.runs, 0);
}

TEST_F(MeshPairingContactsTest, DisconnectingAMeshEndpointDeclinesThePersonUntilAllowedAgain)
{
    trio.mapMeshEndpoint(TransportTrio::a, TransportTrio::c);
    const QString cId = trio.id(TransportTrio::c);
    ContactStanding &s = contacts(TransportTrio::a);
    PairingBroker &p = pairing(TransportTrio::a);
    run(service(TransportTrio::a).disconnect(QStringLiteral("mesh:") + trio.alias(TransportTrio::c)));
    EXPECT_TRUE(s.declined(cId));
    EXPECT_FALSE(TransportServiceTestAccess::pairingBroker(service(TransportTrio::a))._recognized(service(TransportTrio::c).social().publicProfile()));
    EXPECT_FALSE(trio.stack(TransportTrio::a).connections.getEndpointId(cId));

    service(TransportTrio::a).allowRequestedPeer(cId);
    EXPECT_FALSE(s.declined(cId));
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(service(TransportTrio::a))._recognized(service(TransportTrio::c).social().publicProfile()));
    EXPECT_TRUE(p.takeRequestAllowance(cId));
}

TEST_F(MeshPairingTest, RequestAllowancesKeepTheNewestWithinTheirBoundAndAreTakenOnce)
{
    TransportService &a = service(TransportTrio::a);
    PairingBroker &p = pairing(TransportTrio::a);
    const auto device = [](int i) { return QStringLiteral("device-%1").arg(i); };
    for (int i = 0; i <= PairingBroker::kMaxRequestAllowances; ++i) {
        a.allowRequestedPeer(device(i));
    }
    EXPECT_FALSE(p.takeRequestAllowance(device(0))); // the oldest made room
    // Renewing counts as the newest: the next one drops device-2, not device-1.
    a.allowRequestedPeer(device(1));
    a.allowRequestedPeer(QStringLiteral("one more"));
    EXPECT_FALSE(p.takeRequestAllowance(device(2)));

    EXPECT_TRUE(p.takeRequestAllowance(device(1)));
    EXPECT_FALSE(p.takeRequestAllowance(device(1)));
    EXPECT_TRUE(p.takeRequestAllowance(device(4)));
    EXPECT_TRUE(p.takeRequestAllowance(device(PairingBroker::kMaxRequestAllowances)));
    trio.time.advance(PairingBroker::kRequestAllowance + std::chrono::seconds(1));
    EXPECT_FALSE(p.takeRequestAllowance(device(3))); // expired
    EXPECT_FALSE(p.takeRequestAllowance(device(3)));
}

// Lets the window of A's handshake admissions pass, a second at a time.
void waitOutHandshakeWindow(TransportTrio &trio)
{
    const wendl::Micros step = std::chrono::seconds(1);
    for (wendl::Micros moved{0}; moved <= wendl::NoiseSessionPolicy::window; moved += step) {
        trio.time.advance(step);
        settle();
    }
}

// A device with a stack of its own pairs with A over a link of its own, then leaves; A's private
// session with it is closed, so that A's private sessions stay below their bound. Every so many
// pairings the window of A's handshake admissions passes first.
void pairWithAnotherDevice(TransportTrio &trio, AppUi &ui, int index)
{
    if (index % (wendl::NoiseSessionPolicy::maxClaims - 2) == 0) {
        waitOutHandshakeWindow(trio);
    }
    TransportTestPlatform platform;
    platform.sharedTime = &trio.time;
    platform.dialogHost = &ui;
    std::unique_ptr<TransportTestStack> stack = run(TransportTestStack::create(platform));
    TransportService &device = *stack->service;
    run(device.initialize());
    stack->login.id = device.meshIdentity().id();
    stack->login.name = QStringLiteral("Dee");
    TransportService &a = trio.service(TransportTrio::a);
    const QString link = QStringLiteral("hub:device-%1").arg(index);
    run(trio.hub().connect(trio.router(TransportTrio::a), TransportServiceTestAccess::meshRouter(device), link));
    run(trio.router(TransportTrio::a).announce());
    run(TransportServiceTestAccess::meshRouter(device).announce());
    const auto known = [&] {
        return a.canRequestPeer(device.publicDiscoveryId()) && device.canRequestPeer(a.publicDiscoveryId());
    };
    for (int i = 0; i < 300 && !known(); ++i) {
        trio.pump(std::chrono::milliseconds(10));
    }

    const QString deviceId = device.meshIdentity().id();
    run(a.requestPeer(device.publicDiscoveryId()));
    for (int i = 0; i < 300 && device.bindableConnectionRequests().value().isEmpty(); ++i) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(device.bindableConnectionRequests().value().size(), 1);
    run(PeerConnectionRequest(device.bindableConnectionRequests().value().front()).accept());
    MeshNoiseSessions &noise = TransportServiceTestAccess::meshNoise(a);
    for (int i = 0; i < 300 && !noise.holds(deviceId); ++i) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(noise.holds(deviceId));
    run(noise._closeMeshPrivate(deviceId, QStringLiteral("Session ended")));
    trio.hub().disconnect(link);
    run(device.shutdown());
}

// The table of completed pairings lets a contact whose alias rotated pair again during its
// cool-down. It keeps the newest kMaxPairedAliases: C's pairing, the oldest, still counts with
// the table full and no longer once one more pairing completes.
TEST_F(MeshPairingTest, PairedAliasesKeepTheNewestWithinTheirBound)
{
    ASSERT_NO_FATAL_FAILURE(pairAAndC());
    cutLinks();
    for (int i = 1; i < PairingBroker::kMaxPairedAliases; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(pairWithAnotherDevice(trio, ui, i));
    }
    waitOutHandshakeWindow(trio);
    PairingBroker &p = pairing(TransportTrio::a);
    QString cAlias = trio.alias(TransportTrio::c);
    const auto retry = [&](const QString &session) {
        p._removeRequest(cAlias);
        settle();
        return opens(TransportTrio::a, peerOf(TransportTrio::c), session);
    };

    ASSERT_TRUE(opens(TransportTrio::a, peerOf(TransportTrio::c), QStringLiteral("session-1")));
    EXPECT_FALSE(retry(QStringLiteral("session-2"))); // cooling down, under the aliases of the pairing
    ASSERT_NO_FATAL_FAILURE(rotateUntil(TransportTrio::c, [] { return true; }));
    EXPECT_TRUE(retry(QStringLiteral("session-3"))); // C's alias rotated since its pairing

    p._removeRequest(cAlias);
    cAlias = trio.alias(TransportTrio::c);
    p._removeRequest(cAlias);
    settle();
    ASSERT_NO_FATAL_FAILURE(pairWithAnotherDevice(trio, ui, PairingBroker::kMaxPairedAliases));
    EXPECT_FALSE(retry(QStringLiteral("session-4"))); // C's pairing made room: its cool-down holds
}

TEST_F(MeshPairingTest, RequestPeerWithAnUnknownIdDoesNothing)
{
    EXPECT_FALSE(service(TransportTrio::a).canRequestPeer(QStringLiteral("nobody")));
    const std::size_t written = trio.hub().written().size();
    run(service(TransportTrio::a).requestPeer(QStringLiteral("nobody")));
    EXPECT_EQ(trio.hub().written().size(), written);
}

} // namespace
} // namespace wendloper

/*
 * Sends envelopes and raw bytes from A to C, with B relaying between them, and checks which way
 * each one takes: a sealed packet, a Noise datagram or a fast lane. A send is started as a task
 * and moves on while the test pumps the clock, until it is done, has failed or has used up its
 * time. The result is then read at both ends, as frames written by A and as frame types delivered
 * at C. Whether A holds a Noise session decides between datagram and sealed packet, so tests adopt
 * or close one at chosen moments. Others block C, withdraw consent or drop frames to bring about
 * refusals, timeouts and repeats.
 */
#include "testing/pairing_frames.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "sealing/private_sealed_packet.h"
#include "session/secure_session_p.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::TransportTrio;
using wendl::BinaryFrameType;
using wendl::test::run;
using wendl::test::settle;

// The id goes into the JSON text as it stands, so it must not hold characters that JSON would need
// escaped.
QString chat(const QString &uniqueId = QStringLiteral("m-1"))
{
    return QStringLiteral(R"({"type":"chat","payload":{"uniqueId":"%1","text":"hi"}})").arg(uniqueId);
}

// The body is itself JSON kept as a string inside the outer JSON, hence the escaped quotes. For
// "post" the inner text reads {"kind":"post"}.
QString groupFrame(const char *kind)
{
    return QStringLiteral(R"(GROUP:{"groupId":"g","body":"{\"kind\":\"%1\"}"})").arg(QLatin1String(kind));
}

// What a started operation came to: "pending", "done", or its error text.
struct Outcome {
    wendl::Future<void> future;

    // Can be asked at any time and as often as needed. "pending" is a snapshot and not an end, so
    // the same outcome may read "done" after more pumping.
    QString text() const
    {
        if (!future.isReady()) {
            return QStringLiteral("pending");
        }
        return future.hasError() ? wendl::exceptionMessage(future.error()) : QStringLiteral("done");
    }
};

// Rows of a table reach into the fixture, so its helpers are public.
class TransportSendTest : public ::testing::Test {
public:
    explicit TransportSendTest(TransportTrio::Lanes lanes = TransportTrio::Lanes::none)
        : trio(TransportTrio::Start::contacts, nullptr, lanes)
    {
    }

    TransportService &a() { return trio.service(TransportTrio::a); }
    QString cId() { return trio.id(TransportTrio::c); }

    // Sharing keeps the result in a future, so a test can start several sends, leave them running
    // and look at each one later.
    Outcome start(QCoro::Task<> task) { return Outcome{wendl::share(std::move(task))}; }
    // Moves the clock until the operation ends, for at most `limit`.
    QString finish(const Outcome &outcome, wendl::Micros limit = std::chrono::seconds(3))
    {
        // Readiness is checked before each step, so a send that has already ended costs no time
        // and a limit of 0 just reads the state. The default of 3 s allows 300 steps of 10 ms.
        // After "pending" the function can be called again to go on waiting for the same send.
        const wendl::Micros step = std::chrono::milliseconds(10);
        for (wendl::Micros moved{0}; !outcome.future.isReady() && moved < limit; moved += step) {
            trio.pump(step);
        }
        return outcome.text();
    }
    QString send(const QString &peer, const QString &envelope, MessagingTransport::EnvelopeOptions options = {})
    {
        return finish(start(sendText(peer, envelope, options)));
    }
    // An envelope text as messaging or the group engine hands it over.
    QCoro::Task<> sendText(const QString &peer, const QString &text, MessagingTransport::EnvelopeOptions options = {})
    {
        // Tried first, because text with the GROUP: prefix is not JSON and would fail in the
        // parser below. Whatever is not a group frame has to be a JSON envelope.
        if (std::optional<GroupFrame> frame = GroupFrame::parse(text)) {
            return a().sendEnvelope(peer, std::move(*frame), options);
        }
        return a().sendEnvelope(peer, ApplicationEnvelope::fromMap(wendl::json::parse(text)), options);
    }

    // The frame types C's router handed its data handler, in order, pairing frames left out.
    std::vector<std::optional<BinaryFrameType>> reachedC()
    {
        std::vector<std::optional<BinaryFrameType>> types;
        for (const wendl::MeshRouterSpy::Delivery &delivery : trio.spy(TransportTrio::c).deliveries()) {
            // Pairing runs alongside the sends and would put extra entries into lists that the
            // tests compare exactly.
            if (delivery.frameType() != BinaryFrameType::meshSession) {
                types.push_back(delivery.frameType());
            }
        }
        return types;
    }

    // C takes a commit from A that ends at once, so C cools down on A's pairing frames for 30 s
    // and A's invite or commit in that time stays unanswered.
    void pairingUnanswered()
    {
        TransportService &c = trio.service(TransportTrio::c);
        // The commit carries A's public profile, so C holds the cool-down against A. It is handed
        // straight to C's broker, which means that no link carries it and A's frame counts do not
        // change.
        wendl::MeshPeer fromA;
        fromA.profile = a().social().publicProfile();
        const int starts = c.meshHandshakeStarts();
        run(TransportServiceTestAccess::pairingBroker(c)._receivePairing(fromA, test::pairingCommit(QStringLiteral("cool-down")),
                                                                        nullptr));
        settle();
        // One more start and no session left over prove that C took the commit and was finished
        // with it at once. Without this, C might still answer A and a session would open in the
        // middle of a test.
        ASSERT_EQ(c.meshHandshakeStarts(), starts + 1);
        ASSERT_TRUE(TransportServiceTestAccess::pairingBroker(c).pairingSessions().isEmpty());
    }

    // Opens a signed sealed packet C received, as C would.
    QByteArray openAtC(const wendl::MeshRouterSpy::Delivery &delivery)
    {
        TransportService &c = trio.service(TransportTrio::c);
        // Gives the opening step the sender's stored profile. An unknown id yields nothing, so a
        // packet from somebody who is not C's contact has no profile to be checked against.
        const auto contacts = [&c](const QString &id) -> std::optional<wendl::PeerProfile> {
            for (const wendl::PeerProfile &contact : c.knownContacts()) {
                if (contact.id == id) {
                    return contact;
                }
            }
            return std::nullopt;
        };
        return wendl::PrivateSealedPacket::openNow(contacts, c.meshIdentity(), delivery.payload, cId(),
                                                   delivery.peer.profile.id)
            .payload;
    }

    TransportTrio trio;
};

// A and C with real fast lanes over the in-memory medium.
class TransportSendLaneTest : public TransportSendTest {
public:
    TransportSendLaneTest() : TransportSendTest(TransportTrio::Lanes::memory) {}

    // The frames `node` wrote on the lane opened last.
    std::size_t laneFrames(TransportTrio::Node node)
    {
        // Each end counts the frames of its own side. The count runs from the opening of the lane
        // and includes the frames of that opening, so tests take a baseline first.
        const std::shared_ptr<MemoryFastLaneLink> &end = trio.laneLink(node);
        return end->link().written(end->side()).size();
    }
};

// A to C through B.

TEST_F(TransportSendTest, AChatLeavesAsASealedPacketWithoutASessionAndAsADatagramWithOne)
{
    EXPECT_EQ(send(cId(), chat(QStringLiteral("m-1"))), QStringLiteral("done"));
    ASSERT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed}));
    EXPECT_TRUE(trio.spy(TransportTrio::b).deliveries().empty()); // B only relays
    const QByteArray opened = openAtC(trio.spy(TransportTrio::c).deliveries().front());
    // The sealed packet wraps a binary application frame, whereas a group frame is sealed as plain
    // text, as a later test shows.
    EXPECT_EQ(wendl::BinaryCodec::parse(opened).type, BinaryFrameType::application);

    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    EXPECT_EQ(send(cId(), chat(QStringLiteral("m-2"))), QStringLiteral("done"));
    // The list keeps growing over the test: the sealed packet is the first chat, the datagram the
    // second.
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed,
                                                                        BinaryFrameType::secureDatagram}));
}

TEST_F(TransportSendTest, BlockingTheContactWhileSealingAwaitsSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    // An earlier write holds the session's write chain, so the datagram seal waits behind it.
    wendl::Completer<void> gate;
    // The coroutine reads the gate from its lambda object, so the lambda is kept in a named
    // variable that lives until the test ends.
    std::function<QCoro::Task<void>()> hold = [gate]() -> QCoro::Task<void> { co_await gate.future(); };
    // The session's writes run one after the other, so this one blocks those that follow until the
    // gate opens.
    wendl::Future<void> held = trio.noiseSession(TransportTrio::a)->stateForTesting().writes.run<void>(hold);
    const int framesBefore = trio.dataFramesWrittenBy(TransportTrio::a);

    const Outcome sending = start(sendText(cId(), chat(), {}));
    settle();
    // Proves that the send got past its first checks and now waits. Blocking C before that would
    // test an ordinary refusal instead.
    ASSERT_EQ(sending.text(), QStringLiteral("pending"));
    // C is blocked while the gate is still shut, so consent has to be checked again after the
    // wait; the check made at the start no longer holds.
    trio.stack(TransportTrio::a).blacklist.blocked = QStringList{cId()};
    gate.complete();
    EXPECT_EQ(finish(sending), QStringLiteral("Conversation revoked during send"));
    // The datagram must not go out even though the session could seal it again once the gate had
    // opened.
    EXPECT_EQ(trio.dataFramesWrittenBy(TransportTrio::a), framesBefore);
    EXPECT_TRUE(reachedC().empty());
}

// Route choice.

TEST_F(TransportSendTest, RouteRefusalsTryNothingElse)
{
    struct Row {
        const char *name;
        std::function<void(TransportSendTest &)> setup;
        // Peers are functions because the ids come from the trio of the running test.
        std::function<QString(TransportSendTest &)> peer;
        QString envelope;
        MessagingTransport::EnvelopeOptions options;
        const char *error;
    };
    const auto contact = [](TransportSendTest &t) { return t.cId(); };
    // Both flags are set for the file segment, which then needs a direct fast link; the trio in
    // this test has none.
    MessagingTransport::EnvelopeOptions bulkLarge;
    bulkLarge.bulk = true;
    bulkLarge.large = true;
    const std::vector<Row> rows = {
        {"nothing reachable", [](TransportSendTest &) {},
         [](TransportSendTest &) { return QString(64, QLatin1Char('f')); }, chat(), {}, "Peer disconnected"},
        {"only a platform nearby endpoint",
         [](TransportSendTest &t) {
             t.trio.stack(TransportTrio::a).connections.endpoints[t.trio.id(TransportTrio::b)] =
                 QStringLiteral("nearby:1");
         },
         [](TransportSendTest &t) { return t.trio.id(TransportTrio::b); }, chat(), {}, "Nearby requires Android"},
        {"known contact without consent",
         [](TransportSendTest &t) {
             // C keeps its endpoint and stays a known contact, so the missing consent alone
             // explains the refusal.
             t.trio.mapMeshEndpoint(TransportTrio::a, TransportTrio::c);
             run(wendl::toTask(TransportServiceTestAccess::discovery(t.a()).setRecognition(t.cId(), false)));
         },
         contact, chat(), {}, "Recipient has not consented to conversation"},
        {"bulk and large file segment on the mesh", [](TransportSendTest &) {}, contact,
         QStringLiteral(R"({"type":"file","payload":{"fileSegment":"AAAA","uniqueId":"f-1"}})"), bulkLarge,
         "Direct fast link required for disk segments"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TransportSendTest &t = *this;
        // The rows share one trio, so what an earlier row changed is undone first. Without the
        // recognition set again below, the row on file segments would inherit the missing consent
        // of the row before it.
        t.trio.stack(TransportTrio::a).blacklist.blocked = QStringList();
        t.trio.stack(TransportTrio::a).connections.endpoints.clear();
        run(wendl::toTask(TransportServiceTestAccess::discovery(a()).setRecognition(cId(), true)));
        row.setup(t);
        // Read after the row's setup, so that frames caused by the setup are not blamed on the
        // send.
        const int framesBefore = trio.dataFramesWrittenBy(TransportTrio::a);

        EXPECT_EQ(send(row.peer(t), row.envelope, row.options), QString::fromLatin1(row.error));
        // An error text alone could also come after a failed try on some route; the unchanged
        // count shows that no data frame was written.
        EXPECT_EQ(trio.dataFramesWrittenBy(TransportTrio::a), framesBefore);
    }
    EXPECT_TRUE(reachedC().empty());
}

TEST_F(TransportSendLaneTest, AConsentedFastLaneTakesTheEnvelopeAsAnApplicationPacket)
{
    ASSERT_TRUE(trio.openFastLane());
    // Opening the lane writes frames as well, so all three baselines are taken after it.
    const std::size_t sent = laneFrames(TransportTrio::a);
    const std::size_t answered = laneFrames(TransportTrio::c);
    const std::size_t reached = reachedC().size();
    MessagingTransport::EnvelopeOptions options;
    // With a receipt awaited, "done" means that C has already answered, so the counts below need
    // no further pumping.
    options.waitForReceipt = true;
    EXPECT_EQ(send(cId(), QStringLiteral(R"({"type":"ack","payload":{}})"), options), QStringLiteral("done"));
    // One frame on the lane and C's receipt for it, which the send waited for; nothing on the mesh.
    EXPECT_EQ(laneFrames(TransportTrio::a), sent + 1);
    EXPECT_EQ(laneFrames(TransportTrio::c), answered + 1);
    EXPECT_EQ(reachedC().size(), reached);
}

// Blocking C takes A's consent to the lane, so the lane stays but no longer counts as connected, and
// the send goes the mesh way, where sealing refuses it; the lane's own "Fast peer revoked" refusal
// cannot come up on a real lane.
TEST_F(TransportSendLaneTest, ASendToABlockedContactOnALaneIsRefusedOnTheMeshWay)
{
    ASSERT_TRUE(trio.openFastLane());
    const std::vector<std::optional<BinaryFrameType>> before = reachedC();
    trio.stack(TransportTrio::a).blacklist.blocked = QStringList{cId()};
    const std::shared_ptr<AuthenticatedFastLane> lane = TransportServiceTestAccess::fastLanes(a()).lane(cId());
    ASSERT_TRUE(lane);
    // The lane object is still there, which shows that being present is not enough for a lane to
    // be used.
    EXPECT_FALSE(lane->connected());
    // Allows 30 s instead of the usual 3 s, so the mesh way has time to reach its refusal.
    EXPECT_EQ(finish(start(sendText(cId(), chat())), std::chrono::seconds(30)),
              QStringLiteral("Recipient has no conversation consent"));
    // Compared with the earlier list, since opening the lane may already have left deliveries at
    // C.
    EXPECT_EQ(reachedC(), before);
}

TEST_F(TransportSendTest, AGroupFrameWithoutASessionLeavesAsSealedUtf8Text)
{
    MessagingTransport::EnvelopeOptions options;
    options.waitForReceipt = true; // a sealed post awaits no receipt
    const QString frame = groupFrame("post");
    EXPECT_EQ(send(cId(), frame, options), QStringLiteral("done"));
    ASSERT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed}));
    // The sealed content is the UTF-8 text of the frame itself, prefix included, without the
    // binary application frame that a chat gets.
    EXPECT_EQ(openAtC(trio.spy(TransportTrio::c).deliveries().front()), wendl::utf8::encode(frame));
}

TEST_F(TransportSendLaneTest, AGroupFrameSkipsTheLaneForADatagramThatAwaitsItsReceipt)
{
    ASSERT_TRUE(trio.openFastLane());
    const std::vector<std::optional<BinaryFrameType>> before = reachedC();
    MessagingTransport::EnvelopeOptions options;
    options.waitForReceipt = true;
    const Outcome sending = start(sendText(cId(), groupFrame("post"), options));
    // Stops at the first new frame at C, after at most 300 steps of 10 ms. The state of the send
    // can then be read right after its arrival.
    for (int step = 0; step < 300 && reachedC().size() == before.size(); ++step) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_GT(reachedC().size(), before.size());
    // The lanes left a mesh Noise session, so the post reaches C through B as a datagram, not on
    // the lane, and unlike a sealed post it waits for a receipt; C holds no group "g" and gives none.
    EXPECT_EQ(reachedC().at(before.size()), BinaryFrameType::secureDatagram);
    // C already has the datagram and the send still runs, so it is the receipt it waits for and
    // not the delivery.
    EXPECT_EQ(sending.text(), QStringLiteral("pending"));
    EXPECT_EQ(finish(sending, std::chrono::minutes(2)), QStringLiteral("Mesh receipt timed out"));
    const std::vector<std::optional<BinaryFrameType>> after = reachedC();
    // Frames that come while the send waits for its receipt must be datagrams too; a change to
    // sealed packets would show up here.
    for (std::size_t i = before.size(); i < after.size(); ++i) {
        EXPECT_EQ(after[i], BinaryFrameType::secureDatagram);
    }
}

TEST_F(TransportSendTest, AReceiptLivesSixtySecondsOnTheMesh)
{
    MessagingTransport::EnvelopeOptions options;
    // One hour is asked for in both sends, but the receipt is cut to 60'000 ms while the chat
    // keeps its 3'600'000 ms.
    options.meshLifetime = std::chrono::hours(1);
    EXPECT_EQ(send(cId(), QStringLiteral(R"({"type":"ack","payload":{"uniqueId":"m-1"}})"), options),
              QStringLiteral("done"));
    EXPECT_EQ(send(cId(), chat(), options), QStringLiteral("done"));
    std::vector<std::int64_t> lifetimes;
    // Filtered by writer, so frames that B puts on the same link are not counted.
    for (const wendl::MeshLinkHub::Written &written : trio.hub().writtenOn(TransportTrio::kLinkAB,
                                                                            &trio.router(TransportTrio::a))) {
        // The body is JSON text inside the frame, so it has to be parsed separately before its
        // fields can be read.
        const wendl::Json body = wendl::json::parse(wendl::json::toQString(written.frame.at("body")));
        // Other kinds of mesh frames share the link and would add lifetimes that belong to neither
        // send.
        if (wendl::json::textField(body, "kind") == QStringLiteral("data")) {
            lifetimes.push_back(wendl::MeshRouter::_lifetime(body));
        }
    }
    // The order is that of the sends, receipt first, so an exchange of the two lifetimes would be
    // noticed.
    EXPECT_EQ(lifetimes, (std::vector<std::int64_t>{60'000, 3'600'000}));
}

TEST_F(TransportSendTest, CustodyReferenceIsAChatIdOfOneTo128Characters)
{
    struct Row {
        const char *name;
        QString envelope;
        // An empty value means that the envelope must give no reference at all, which is different
        // from giving an empty one.
        std::optional<QString> reference;
    };
    // The longest id that is accepted. The second row has one character more and gets no
    // reference; the id is not cut to fit.
    const QString longest(128, QLatin1Char('u'));
    const std::vector<Row> rows = {
        {"chat with 128 characters", chat(longest), longest},
        {"chat with 129 characters", chat(QString(129, QLatin1Char('u'))), std::nullopt},
        {"text", QStringLiteral(R"({"type":"text","payload":{"uniqueId":"t"}})"), QStringLiteral("t")},
        {"empty id", chat(QString()), std::nullopt},
        {"not a chat", QStringLiteral(R"({"type":"file","payload":{"uniqueId":"f"}})"), std::nullopt},
        {"id not text", QStringLiteral(R"({"type":"chat","payload":{"uniqueId":7}})"), std::nullopt},
        {"not JSON", QStringLiteral("{"), std::nullopt},
        {"group frame", groupFrame("post"), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Unreadable text such as "{" must not throw here: it still becomes an envelope, just one
        // without a reference.
        EXPECT_EQ(OutgoingEnvelope::fromText(row.envelope).custodyReference(), row.reference);
    }
}

TEST_F(TransportSendTest, EnvelopePriorityFollowsBulkGroupKindAndType)
{
    using P = wendl::TransmissionPriority;
    struct Row {
        const char *name;
        QString envelope;
        // Bulk outranks the content: a chat is normally of message priority, but the same chat
        // sent as bulk is media.
        bool bulk;
        P priority;
    };
    // Receipts are of control priority in both forms, as a group frame of kind "receipt" and as an
    // envelope of type "ack". Text that cannot be read, whether a broken group frame or broken
    // JSON, falls back to message priority.
    const std::vector<Row> rows = {
        {"bulk", chat(), true, P::media},
        {"group receipt", groupFrame("receipt"), false, P::control},
        {"group post", groupFrame("post"), false, P::message},
        {"broken group frame", QStringLiteral("GROUP:{"), false, P::message},
        {"ack", QStringLiteral(R"({"type":"ack","payload":{}})"), false, P::control},
        {"chat", chat(), false, P::message},
        {"not JSON", QStringLiteral("]"), false, P::message},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OutgoingEnvelope::fromText(row.envelope).priority(row.bulk), row.priority);
    }
}

// Raw bytes.

// The alias was once cut out of any endpoint id; "lan:0" gave no recipient at all.
TEST_F(TransportSendTest, SendBytesToAClosedLanEndpointReachesTheContactOverTheMesh)
{
    // The endpoint is registered for C, but no LAN session stands behind it. The map is then what
    // leads from "lan:0" to the contact, whose mesh route can take the bytes.
    trio.stack(TransportTrio::a).connections.endpoints[cId()] = QStringLiteral("lan:0");
    const QByteArray bytes = wendl::utf8::encode(chat());
    EXPECT_EQ(finish(start(a().sendBytes(QStringLiteral("lan:0"), bytes))), QStringLiteral("done"));
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed}));
}

// Private sessions.

TEST_F(TransportSendTest, TwoSendsShareOneOpeningAndLeaveAsDatagramsOnceASessionIsAdopted)
{
    // With a mesh endpoint for C, A tries to open a private session before sending. Without one
    // the chats would leave sealed at once and nothing would wait.
    trio.mapMeshEndpoint(TransportTrio::a, TransportTrio::c);
    ASSERT_TRUE(a().isSecureReady(cId()));
    const MeshNoiseSessions &s = TransportServiceTestAccess::meshNoise(a());
    // C must not answer A's pairing, or a session might open on its own before the waiting sends
    // can be counted.
    ASSERT_NO_FATAL_FAILURE(pairingUnanswered());

    const Outcome first = start(sendText(cId(), chat(QStringLiteral("m-1")), {}));
    const Outcome second = start(sendText(cId(), chat(QStringLiteral("m-2")), {}));
    trio.pump(std::chrono::milliseconds(100));
    EXPECT_EQ(first.text(), QStringLiteral("pending"));
    EXPECT_EQ(s.sendsWaiting(), 2);
    // The second send joins the opening that the first one began; two openings would also mean two
    // pairings with the same peer.
    EXPECT_EQ(s.openingCount(), 1);
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a())._pendingPairingCount(), 1); // one pairing for both sends

    // The adopted session releases both waiting sends, which then leave as datagrams and not as
    // sealed packets.
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    EXPECT_EQ(finish(first), QStringLiteral("done"));
    EXPECT_EQ(finish(second), QStringLiteral("done"));
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::secureDatagram,
                                                                        BinaryFrameType::secureDatagram}));
    EXPECT_EQ(s.sendsWaiting(), 0);
    // The opening itself ends a little after the sends it served, so some time has to pass before
    // its count is back at 0.
    trio.pump(std::chrono::milliseconds(100));
    EXPECT_EQ(s.openingCount(), 0);
}

TEST_F(TransportSendTest, TheTwentyFifthWaitingSendIsRefusedAndTheOthersGoOnSealedAfterTenSeconds)
{
    trio.mapMeshEndpoint(TransportTrio::a, TransportTrio::c);
    ASSERT_NO_FATAL_FAILURE(pairingUnanswered());
    std::vector<Outcome> waiting;
    // The limit is read from the code, so the queue is filled exactly to its last place if the
    // constant ever changes.
    for (int i = 0; i < MeshNoiseSessions::kMaxMeshSendsWaiting; ++i) {
        waiting.push_back(start(sendText(cId(), chat(QStringLiteral("m-%1").arg(i)), {})));
    }
    settle();
    // The limit of 0 moves no clock: the refusal has to come at once and not after a wait in the
    // queue.
    EXPECT_EQ(finish(start(sendText(cId(), chat(QStringLiteral("m-25")), {})), std::chrono::milliseconds(0)),
              QStringLiteral("Private send queue full"));

    // Stops 100 ms short of the ten seconds, when the first send must still be waiting. The 3 s
    // that finish allows then carry it past that mark.
    trio.pump(std::chrono::milliseconds(9'900));
    EXPECT_EQ(waiting.front().text(), QStringLiteral("pending"));
    for (const Outcome &outcome : waiting) {
        EXPECT_EQ(finish(outcome), QStringLiteral("done"));
    }
    // All the waiting chats arrive, but not the refused one, which would have made one more.
    EXPECT_EQ(reachedC().size(), std::size_t(MeshNoiseSessions::kMaxMeshSendsWaiting));
    EXPECT_EQ(reachedC().front(), BinaryFrameType::privateSealed);
    EXPECT_EQ(TransportServiceTestAccess::meshNoise(a()).sendsWaiting(), 0);
}

TEST_F(TransportSendTest, AdoptingASessionClosesThePreviousOneAndItsInput)
{
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    MeshNoiseSessions &s = TransportServiceTestAccess::meshNoise(a());
    // A copy of the record, because adopting the next session replaces the stored one and the old
    // session and input are still examined below.
    const MeshNoiseRecord old = s.record(cId());
    ASSERT_TRUE(old.input);

    wendl::test::SessionPairHarness fresh;
    ASSERT_NO_FATAL_FAILURE(TransportTrio::connectPair(fresh));
    run(s._adoptMeshNoise(cId(), fresh.sa.get(), QString(32, QLatin1Char('n')), nullptr));

    EXPECT_EQ(old.session->closeReason(), QStringLiteral("Fresh Noise session"));
    EXPECT_TRUE(old.input->isEnded());
    EXPECT_EQ(s.record(cId()).session, fresh.sa.get());
    EXPECT_TRUE(fresh.sa->isDatagramMode());
    // The clock is not pumped between adopting and checking, so the start time can be compared
    // exactly.
    EXPECT_EQ(s.startTimes().value(cId()), a().areaNow());
    // The service was given a plain pointer to a session owned by this test's harness, so the
    // session is closed there before the harness goes out of scope.
    run(s._closeMeshPrivate(cId(), QStringLiteral("Transport shutdown")));
}

TEST_F(TransportSendTest, ATransientSendGoesOnlyWhileItsCheckHolds)
{
    const QByteArray bytes = wendl::utf8::encode(groupFrame("floor"));
    // A check that fails is not an error: the send ends as "done" and simply writes nothing.
    EXPECT_EQ(finish(start(TransportServiceTestAccess::envelopeRoutes(a())._sendTransientApplication(cId(), bytes, [] { return false; }))),
              QStringLiteral("done"));
    // Compared with 0 and not with a baseline, as no data frame of A comes before this in the
    // test.
    EXPECT_EQ(trio.dataFramesWrittenBy(TransportTrio::a), 0);
    EXPECT_TRUE(reachedC().empty());

    // The same bytes with a check that holds do go out, which shows that the check alone kept them
    // back above.
    EXPECT_EQ(finish(start(TransportServiceTestAccess::envelopeRoutes(a())._sendTransientApplication(cId(), bytes, [] { return true; }))), QStringLiteral("done"));
    EXPECT_EQ(reachedC(), (std::vector<std::optional<BinaryFrameType>>{BinaryFrameType::privateSealed}));
}

// Heartbeat loss closes the contact's LAN session and nothing else.
TEST_F(TransportSendTest, MarkRouteUnavailableClosesTheContactsLanSession)
{
    // Cy's side of the session uses the private identity of the real C, so that A can match the
    // session to its contact. The other identities are freshly made.
    wendl::test::SessionPairHarness lan(
        wendl::test::SessionIdentities(QStringLiteral("Ada"), wendl::test::newIdentity(), wendl::test::newIdentity()),
        wendl::test::SessionIdentities(QStringLiteral("Cy"), TransportServiceTestAccess::privateIdentity(trio.service(TransportTrio::c)),
                                       wendl::test::newIdentity()));
    ASSERT_NO_FATAL_FAILURE(TransportTrio::connectPair(lan));
    // A mesh session with the same contact, there to prove that the loss of the LAN route does not
    // touch it.
    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    trio.local(TransportTrio::a)._attach(lan.sa.get(), QStringLiteral("lan:1"));

    // An id that belongs to no session must close nothing, not even the one LAN session there is.
    a().markRouteUnavailable(QStringLiteral("stranger"));
    EXPECT_EQ(lan.sa->state(), wendl::SessionState::connected);
    a().markRouteUnavailable(cId());
    // The close reason is read after pending work has run, since the closing need not be complete
    // when the call returns.
    settle();
    EXPECT_EQ(lan.sa->closeReason(), QStringLiteral("Heartbeat timeout"));
    EXPECT_EQ(trio.noiseSession(TransportTrio::a)->state(), wendl::SessionState::connected);
}

// The wait bound to a session that closes before the receipt must not end with it: the packet goes
// again without that session, and only its own receipt wait can end the send.
TEST_F(TransportSendTest, AReceiptWaitWhosePrivateSessionClosesSendsThePacketAgain)
{
    // The loss lies beyond B, so A's own frames still go out and can be counted although no answer
    // comes back.
    trio.hub().knobs(TransportTrio::kLinkBC, trio.router(TransportTrio::b)).drop = true; // no receipt comes
    MessagingTransport::EnvelopeOptions options;
    options.waitForReceipt = true;
    // A post sealed without a session awaits no receipt.
    EXPECT_EQ(finish(start(sendText(cId(), groupFrame("post"), options)), std::chrono::seconds(120)), QStringLiteral("done"));

    ASSERT_NO_FATAL_FAILURE(trio.adoptNoise());
    const Outcome waiting = start(sendText(cId(), chat(), options));
    // Long enough for the datagram to leave and for the send to reach its wait for the receipt,
    // which is where the session has to close.
    trio.pump(std::chrono::milliseconds(500));
    ASSERT_EQ(waiting.text(), QStringLiteral("pending"));
    // Puts C into its cool-down before the session closes, so no new session appears during the
    // next 20 s and the packet has to go again without one.
    ASSERT_NO_FATAL_FAILURE(pairingUnanswered());
    // Read just before the session is closed, so that any higher count later comes from sending
    // again.
    const int written = trio.dataFramesWrittenBy(TransportTrio::a);
    trio.noiseSession(TransportTrio::a)->close(QStringLiteral("Noise session closed"));
    // Still pending after 20 s: the end of the session must not end the send, neither as done nor
    // with the session's close reason.
    EXPECT_EQ(finish(waiting, std::chrono::seconds(20)), QStringLiteral("pending"));
    EXPECT_GT(trio.dataFramesWrittenBy(TransportTrio::a), written) << "sent again";
    // Goes on waiting for the same send. Its error names the missing receipt and not the closed
    // session, which shows which of the two waits ended it.
    EXPECT_EQ(finish(waiting, std::chrono::seconds(150)), QStringLiteral("Mesh receipt timed out"));
}

} // namespace
} // namespace wendloper

// The Bitchat private tunnel between two contacts whose Bitchat runtimes see each other: binding,
// which messages qualify, sealed sends, deliveries to messaging and the loss notice.

#include "wendloper/transport/hub/contact_stacks_fixture.h"

#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/social/social_links.h"

#include "testing/fake_bitchat_runtime.h"
#include "testing/transport_service_test_access.h"

#include "bitchat/bitchat_private_tunnel_packet.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_router_access.h"

namespace wendloper::contact_stacks {
namespace {

// The token is taken by value so the coroutine frame holds its own copy; a reference could dangle
// once the caller's temporary is gone and the coroutine is resumed later.
QCoro::Task<QByteArray> staleDatagram(QString token)
{
    co_return datagramFrame(token);
}

// Contact ids are relative to the side that uses them: stack `a` addresses stack `c` as "b", and
// `c` addresses `a` as "a". So what A sends to "b" lands in `messaging->b`, which is C's messaging
// side.
class TunnelTest : public ContactStacksTest {
public:
    void SetUp() override
    {
        // The base set-up comes first because the runtimes are built on `a->service` and
        // `c->service`.
        ContactStacksTest::SetUp();
        // The two runtimes need different 8-byte peer ids: they show up in the sealed frame, where
        // a test tells sender from recipient by them.
        runtimeA = std::make_shared<FakeBitchatRuntime>(*a->service, QByteArray(8, '\xa1'), QByteArray(32, 'A'));
        runtimeC = std::make_shared<FakeBitchatRuntime>(*c->service, QByteArray(8, '\xc1'), QByteArray(32, 'C'));
        runtimeA->bind();
        runtimeC->bind();
        // Each recognises the other from its announcement.
        ASSERT_EQ(runtimeC->announceTo(*runtimeA), QStringLiteral("b"));
        // The returned id is the receiver's name for the announcer, so C takes A for "a" here,
        // while the line above gives "b", the id used for A's sends below.
        ASSERT_EQ(runtimeA->announceTo(*runtimeC), QStringLiteral("a"));
    }

    void TearDown() override
    {
        // The runtimes are released while the services still stand, and the hub goes after the
        // base teardown has run. In tests that never made a hub the reset does nothing.
        runtimeA->release();
        runtimeC->release();
        ContactStacksTest::TearDown();
        hub.reset();
    }

    BitchatTunnel &tunnelA() { return TransportServiceTestAccess::bitchatTunnel(*a->service); }
    BitchatTunnel &tunnelC() { return TransportServiceTestAccess::bitchatTunnel(*c->service); }

    // A sends `map` to C through the tunnel; the error text, empty on success.
    QString sendToC(const wendl::Json &map, std::optional<wendl::Micros> lifetime = {})
    {
        // The writer is fetched anew for each send. When there is none, as after the owning
        // runtime is released, the caller gets a text that cannot equal the empty success string,
        // and nothing is dereferenced.
        const std::optional<BitchatTunnelWriter> writer = tunnelA()._bitchatTunnelWriter(QStringLiteral("b"));
        if (!writer) {
            return QStringLiteral("no writer");
        }
        return failureOf(tunnelA()._sendBitchatTunnel(QStringLiteral("b"), applicationFrame(map),
                                                      wendl::TransmissionPriority::message, *writer, lifetime));
    }

    // Gives one flag per frame that A has written and empties that queue, so a second call reports
    // just the frames sent since. True means that C took the frame, not that messaging received
    // anything: a dropped file also gives true.
    std::vector<bool> deliverToC() { return run(runtimeA->deliverTo(runtimeC)); }

    // A writes a datagram of `token` to C through the tunnel, as a sender that still holds a
    // session of that token would.
    void writeStaleDatagram(const QString &token)
    {
        const std::optional<BitchatTunnelWriter> writer = tunnelA()._bitchatTunnelWriter(QStringLiteral("b"));
        // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(writer);
        std::function<QCoro::Task<QByteArray>()> payload = [token] { return staleDatagram(token); };
        // Goes straight to the envelope writer, past `_sendBitchatTunnel`, so the payload can be a
        // bare datagram frame where `sendToC` passes an application frame.
        run(tunnelA()._writeBitchatTunnelEnvelope(c->service->social().profile(), wendl::TransmissionPriority::message,
                                                  *writer, [] { return true; }, payload));
    }

    std::shared_ptr<FakeBitchatRuntime> runtimeA;
    std::shared_ptr<FakeBitchatRuntime> runtimeC;
    // Joins the stacks' routers when a test gives them a mesh route.
    std::unique_ptr<wendl::MeshLinkHub> hub;
};

TEST_F(TunnelTest, OnlyOneOwnerBindsUntilItReleases)
{
    // Built on C's service, so it competes with `runtimeC` for the same tunnel.
    auto other = std::make_shared<FakeBitchatRuntime>(*c->service, QByteArray(8, '\x02'), QByteArray(32, 'O'));
    EXPECT_THROW(
        {
            try {
                other->bind();
            } catch (const wendl::StateError &error) {
                EXPECT_EQ(error.message(), QString::fromLatin1(BitchatTunnel::kOwnerUnavailable));
                // EXPECT_THROW checks the type alone, so the message is compared in the inner
                // catch. Without the rethrow the outer macro would see no exception and fail.
                throw;
            }
        },
        wendl::StateError);
    other->release(); // not the owner: nothing changes
    EXPECT_TRUE(tunnelC()._bitchatTunnelWriter(QStringLiteral("a")));

    runtimeC->release();
    EXPECT_FALSE(tunnelC()._bitchatTunnelWriter(QStringLiteral("a")));
    // The key is the one C recognised A by in the set-up, so the refusal comes from `runtimeC` no
    // longer being the owner, not from an unknown contact.
    EXPECT_FALSE(c->service->bitchatRuntimePort().recognizeTunnelContact(runtimeC, runtimeA->key, QByteArray(8, 't')));
    // The same object whose earlier bind threw now succeeds: a refused bind does not spoil a
    // runtime for later.
    other->bind();
    EXPECT_TRUE(tunnelC()._ownsBitchatPrivateTunnel(other));
    other->release();
    // Puts back the owner that the fixture set up and that TearDown releases.
    runtimeC->bind();
}

TEST_F(TunnelTest, OnlyChatSizedMessagesQualify)
{
    const wendl::Json text = {{"messageType", "text"}, {"message", "hi"}};
    struct Case {
        const char *name;
        wendl::Json map;
        bool qualifies;
    };
    // Works on a copy of `text` and adds or replaces one member: "ptt" is added beside the
    // existing two, while "messageType" overwrites "text" with the new value.
    const auto with = [&text](const char *key, wendl::Json value) {
        wendl::Json payload = text;
        payload[key] = std::move(value);
        return payload;
    };
    // Outer type and payload both count. The same text payload passes under "text" and fails under
    // "file", and an "image" message fails inside a "chat". A member that is false or null counts
    // as absent, so `ptt` false passes where true does not. Even a ping needs a payload object, if
    // an empty one.
    const std::vector<Case> cases = {
        {"ack", {{"type", "ack"}, {"payload", {{"uniqueId", "u"}}}}, true},
        {"ping", {{"type", "ping"}, {"payload", wendl::Json::object()}}, true},
        {"pong", {{"type", "pong"}, {"payload", wendl::Json::object()}}, true},
        {"text", {{"type", "text"}, {"payload", text}}, true},
        {"chat", {{"type", "chat"}, {"payload", with("messageType", "chat")}}, true},
        {"ptt false", {{"type", "chat"}, {"payload", with("ptt", false)}}, true},
        {"ptt", {{"type", "chat"}, {"payload", with("ptt", true)}}, false},
        {"fileName", {{"type", "chat"}, {"payload", with("fileName", "a.jpg")}}, false},
        {"fileSegment", {{"type", "chat"}, {"payload", with("fileSegment", "x")}}, false},
        {"file members left null", {{"type", "chat"}, {"payload", with("fileName", nullptr)}}, true},
        {"chunks", {{"type", "text"}, {"payload", with("chunks", 3)}}, false},
        {"image message", {{"type", "chat"}, {"payload", with("messageType", "image")}}, false},
        {"file", {{"type", "file"}, {"payload", text}}, false},
        {"payload not a map", {{"type", "ack"}, {"payload", "u"}}, false},
        {"no payload", {{"type", "ping"}}, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(BitchatTunnel::_isPrivateTunnelMessage(item.map), item.qualifies);
    }
}

TEST_F(TunnelTest, BulkLargeFileAndVoiceSendsNeverTakeTheTunnel)
{
    const wendl::Json chat = chatFromA(QStringLiteral("hi"));
    // Edits the payload nested in a complete chat map, so each payload case differs from the plain
    // chat by a single member.
    const auto withPayload = [&chat](const char *key, wendl::Json value) {
        wendl::Json map = chat;
        map["payload"][key] = std::move(value);
        return map;
    };
    MessagingTransport::EnvelopeOptions bulk;
    bulk.bulk = true;
    MessagingTransport::EnvelopeOptions large;
    large.large = true;
    struct Case {
        const char *name;
        wendl::Json map;
        MessagingTransport::EnvelopeOptions options;
        bool tunnel;
    };
    // The plain chat is the control: it shows that the tunnel is open to this contact, so a count
    // of 0 in the other cases comes from the option or member they add.
    const std::vector<Case> cases = {
        {"chat", chat, {}, true},
        {"bulk", chat, bulk, false},
        {"large", chat, large, false},
        {"fileName", withPayload("fileName", "a.jpg"), {}, false},
        {"ptt", withPayload("ptt", true), {}, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Nothing is delivered in this loop, so written frames would pile up and spoil the count
        // of the next case.
        runtimeA->written.clear();
        // The error text is ignored, since a send kept off the tunnel may end either way; what
        // counts is whether a frame was written to Bitchat.
        failureOf(a->service->sendEnvelope(QStringLiteral("b"), ApplicationEnvelope::fromMap(item.map), item.options));
        EXPECT_EQ(runtimeA->written.size(), item.tunnel ? 1u : 0u);
    }
}

TEST_F(TunnelTest, AChatSealedForTheContactReachesItsMessagingOnce)
{
    EXPECT_EQ(sendToC(chatFromA(QStringLiteral("through bitchat"))), QString());
    ASSERT_EQ(runtimeA->written.size(), 1u);
    const QByteArray frame = runtimeA->written[0].frame;
    // Sealed for C: its sender and recipient are the Bitchat peers, and the route binding holds.
    EXPECT_EQ(frame.mid(14, 8), runtimeA->peerId);
    // The sender fills bytes 14 to 21 and the recipient bytes 22 to 29, so whatever follows the
    // two ids starts at byte 30.
    EXPECT_EQ(frame.mid(22, 8), runtimeC->peerId);
    EXPECT_FALSE(frame.contains("through bitchat"));

    // A frame tampered in its counter no longer opens.
    FakeBitchatRuntime::Written tampered = runtimeA->written[0];
    // Flipping the lowest bit changes the byte whatever its value, so the copy surely differs from
    // the good frame.
    tampered.frame[30 + 3] = char(tampered.frame[30 + 3] ^ 1);
    runtimeA->written.push_back(tampered);
    // The flags follow the order of writing: the good frame first, then the altered copy.
    EXPECT_EQ(deliverToC(), (std::vector<bool>{true, false}));
    // Messages reach messaging after the frame has been taken, so `incoming` must not be read
    // before this wait.
    messaging->waitForDeliveries();
    ASSERT_EQ(messaging->b.incoming.size(), 1u);
    EXPECT_EQ(messaging->b.incoming[0].message, QStringLiteral("through bitchat"));
}

TEST_F(TunnelTest, AFileIsDroppedAndAnAckDelivered)
{
    // C's message to A is sent; A's receipt for it only comes back through the tunnel.
    messaging->a.transport.dropIf = [](const FakeMessagingTransport::Sent &sent) { return sent.type() == "ack"; };
    std::optional<Message> sent =
        run(messaging->b.messages().sendMessage(QStringLiteral("hello a"), QStringLiteral("a"), QStringLiteral("A")));
    ASSERT_TRUE(sent);
    messaging->waitForDeliveries();
    // The receipt carries the unique id of the message C sent, which is how C's repository can
    // match it to the stored one.
    const AckMessage receipt = AckMessage::create(AckType::delivered, QStringLiteral("a"), sent->uniqueId,
                                                  QStringLiteral("b"), messaging->time.now());
    const wendl::Json ack = {{"type", "ack"}, {"payload", receipt.toJson()}};
    // Reads the repository again on each call, so the same lambda serves before and after the ack.
    const auto status = [&] {
        return run(messaging->b.repository().getMessageByUniqueId(sent->uniqueId))->status;
    };
    // Guards the final check: if the message were already delivered, the ack coming through the
    // tunnel would prove nothing.
    ASSERT_NE(status(), MessageStatus::delivered);

    wendl::Json file = chatFromA(QStringLiteral("a file"));
    // Just the outer type changes; the payload remains an ordinary chat, so the drop at C rests on
    // the type.
    file["type"] = "file";
    // The send side refuses nothing itself: the receiver drops what the tunnel does not carry.
    EXPECT_EQ(sendToC(file), QString());
    EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    messaging->waitForDeliveries();
    EXPECT_TRUE(messaging->b.incoming.empty());

    EXPECT_EQ(sendToC(ack), QString());
    EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    messaging->waitForDeliveries();
    EXPECT_EQ(status(), MessageStatus::delivered);
}

TEST_F(TunnelTest, OpenedBytesThatCarryNothingForTheNodeAreTakenAndDropped)
{
    const std::optional<BitchatTunnelWriter> writer = tunnelA()._bitchatTunnelWriter(QStringLiteral("b"));
    ASSERT_TRUE(writer);
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // The cases fail at successive stages: a frame type that is not an application one, a
    // well-formed packet whose type is unknown or missing, and bytes that cannot be decoded, as
    // 0xff never occurs in UTF-8.
    const std::vector<Case> cases = {
        {"binary frame of another type",
         wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl, wendl::BinaryCodec::encodeMap(chatFromA(QStringLiteral("x"))))},
        {"application packet of an unknown type", applicationFrame({{"type", "teleport"}, {"payload", wendl::Json::object()}})},
        {"application packet without a type", applicationFrame({{"payload", wendl::Json::object()}})},
        {"bytes that are no text", QByteArray("\xff\xfe", 2)},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        runtimeA->written.clear();
        const QByteArray bytes = item.bytes;
        // This lambda is itself a coroutine and reads `bytes` through its closure, so `payload`
        // has to stay alive until `run` returns.
        std::function<QCoro::Task<QByteArray>()> payload = [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; };
        run(tunnelA()._writeBitchatTunnelEnvelope(c->service->social().profile(), wendl::TransmissionPriority::message,
                                                  *writer, [] { return true; }, payload));
        EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    }
    // A chat after them still arrives, once.
    EXPECT_EQ(sendToC(chatFromA(QStringLiteral("after"))), QString());
    EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    messaging->waitForDeliveries();
    ASSERT_EQ(messaging->b.incoming.size(), 1u);
    EXPECT_EQ(messaging->b.incoming[0].message, QStringLiteral("after"));
    // C also sends nothing back: unlike a datagram with an unknown token, such contents bring no
    // loss notice.
    EXPECT_TRUE(runtimeC->written.empty());
}

TEST_F(TunnelTest, ASessionOpeningMidSendOrALapsedLifetimeAbandonsTheSend)
{
    // `pair` keeps ownership of its sessions and lends A a raw pointer, so it must outlive A's use
    // of it.
    wendl::test::SessionPairHarness pair;
    ASSERT_NO_FATAL_FAILURE(connectDatagrams(pair));
    // The hook runs after the send has started and before its frame is sealed, so a send begun
    // without a session finds one at sealing time.
    runtimeA->beforeSeal = [&] { adoptSession(*a, QStringLiteral("b"), pair.sa.get(), kToken); };
    EXPECT_EQ(sendToC(chatFromA(QStringLiteral("late"))), QStringLiteral("Private tunnel superseded"));
    EXPECT_TRUE(runtimeA->written.empty());
    // With the session open before the send starts, the send stays sealed for that session.
    runtimeA->beforeSeal = {};
    // The session adopted by the hook is still open, so the state at the start and at sealing is
    // the same and the frame goes out.
    EXPECT_EQ(sendToC(chatFromA(QStringLiteral("sealed twice"))), QString());
    ASSERT_EQ(runtimeA->written.size(), 1u);
    runtimeA->written.clear();
    // The next send must start with no session, so that the lapsed lifetime is the one reason left
    // to abandon it.
    closeSession(*a, QStringLiteral("b"));

    // The clock moves by exactly the lifetime, 60 s of 60 s, which pins the boundary: reaching the
    // deadline already counts as lapsed.
    runtimeA->beforeSeal = [&] { platform.time.advance(std::chrono::seconds(60)); };
    EXPECT_EQ(sendToC(chatFromA(QStringLiteral("too late")), std::chrono::seconds(60)),
              QStringLiteral("Private tunnel superseded"));
    runtimeA->beforeSeal = {};

    // A contact that may no longer use the tunnel: the send does not start.
    const BitchatTunnelWriter writer = *tunnelA()._bitchatTunnelWriter(QStringLiteral("b"));
    a->blacklist.blocked = QStringList{QStringLiteral("b")};
    EXPECT_EQ(failureOf(tunnelA()._sendBitchatTunnel(QStringLiteral("b"),
                                                     applicationFrame(chatFromA(QStringLiteral("x"))),
                                                     wendl::TransmissionPriority::message, writer)),
              QStringLiteral("Private tunnel retired"));
    EXPECT_TRUE(runtimeA->written.empty());
}

TEST_F(TunnelTest, AStaleTunnelDatagramIsAnsweredWithOneLossNoticeThroughTheTunnel)
{
    // A thinks it holds a session with C; C does not.
    const std::optional<BitchatTunnelWriter> writer = tunnelA()._bitchatTunnelWriter(QStringLiteral("b"));
    ASSERT_TRUE(writer);
    for (int i = 0; i < 2; ++i) {
        run(tunnelA()._writeBitchatTunnelEnvelope(c->service->social().profile(), wendl::TransmissionPriority::message,
                                                  *writer, [] { return true; },
                                                  [] { return staleDatagram(kToken); }));
    }
    EXPECT_EQ(deliverToC(), (std::vector<bool>{true, true}));
    settle();
    ASSERT_EQ(runtimeC->written.size(), 1u); // one notice per token within 60 s
    EXPECT_EQ(runtimeC->written[0].priority, wendl::TransmissionPriority::control);
    EXPECT_EQ(runtimeC->written[0].contactId, QStringLiteral("a"));

    // The notice opens at A as the loss of that token and closes A's session.
    wendl::test::SessionPairHarness pair;
    ASSERT_NO_FATAL_FAILURE(connectDatagrams(pair));
    // A adopts the session after C has written the notice but before it arrives. The token is the
    // same `kToken`, so the notice applies to this session.
    adoptSession(*a, QStringLiteral("b"), pair.sa.get(), kToken);
    EXPECT_EQ(run(runtimeC->deliverTo(runtimeA)), std::vector<bool>{true});
    settle();
    EXPECT_EQ(a->service->meshNoiseSessions(), 0);
    // Checked first, because the next line dereferences the optional.
    ASSERT_TRUE(pair.sa->closeReason());
    EXPECT_EQ(*pair.sa->closeReason(), QStringLiteral("Peer lost its Noise session"));
}

TEST_F(TunnelTest, AStaleTunnelDatagramOfAContactWithAMeshRouteBringsNoNotice)
{
    // C has heard A's alias directly on a link to it.
    hub = std::make_unique<wendl::MeshLinkHub>(platform.time);
    run(hub->connect(TransportServiceTestAccess::meshRouter(*a->service), TransportServiceTestAccess::meshRouter(*c->service), QStringLiteral("hub:ac")));
    const wendl::PeerProfile alias = a->service->social().publicProfile();
    wendl::MeshRouterTestAccess::seedPeer(TransportServiceTestAccess::meshRouter(*c->service), alias, QStringLiteral("hub:ac"), 0,
                                          platform.time.now());
    c->connections.endpoints[QStringLiteral("a")] = QStringLiteral("mesh:") + alias.id;
    // Makes sure the link, the seeded peer and the "mesh:" endpoint together count as a route;
    // otherwise the silence below would have another cause.
    ASSERT_TRUE(tunnelC()._hasNativeTunnelAlternative(QStringLiteral("a")));

    ASSERT_NO_FATAL_FAILURE(writeStaleDatagram(kToken));
    EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    settle();
    EXPECT_TRUE(runtimeC->written.empty());

    // Without the route the same token is answered: the datagram above claimed no notice.
    hub->disconnect(QStringLiteral("hub:ac"));
    // The endpoint set above is still in place, so losing the link is enough to end the
    // alternative.
    ASSERT_FALSE(tunnelC()._hasNativeTunnelAlternative(QStringLiteral("a")));
    ASSERT_NO_FATAL_FAILURE(writeStaleDatagram(kToken));
    EXPECT_EQ(deliverToC(), std::vector<bool>{true});
    settle();
    EXPECT_EQ(runtimeC->written.size(), 1u);
}

TEST_F(TunnelTest, ADeliveryWhileTheSessionRecordChangesIsTakenButNotDispatched)
{
    struct Case {
        const char *name;
        // Whether C holds a session with A at arrival; whether it adopts a fresh one once the
        // frame opened (else the one it held closes).
        bool atArrival;
        bool onceOpened;
    };
    const std::vector<Case> cases = {
        {"a session opens", false, true},
        {"the session goes", true, false},
        {"the session is replaced", true, true},
    };
    // C takes the `sb` half of a pair, and a null pair closes the session. Both pairs are adopted
    // under the same `kToken`, so in the replaced case the token stays equal while the session
    // differs, and comparing tokens alone would miss the change.
    const auto setRecord = [this](wendl::test::SessionPairHarness *pair) {
        if (pair) {
            adoptSession(*c, QStringLiteral("a"), pair->sb.get(), kToken);
        } else {
            closeSession(*c, QStringLiteral("a"));
        }
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        wendl::test::SessionPairHarness before;
        wendl::test::SessionPairHarness after;
        ASSERT_NO_FATAL_FAILURE(connectDatagrams(before));
        ASSERT_NO_FATAL_FAILURE(connectDatagrams(after));
        // Chats of the previous case would otherwise still be counted.
        messaging->b.incoming.clear();
        if (item.atArrival) {
            setRecord(&before);
        }
        // Changes C's record between opening the frame and dispatching its contents. In "the
        // session goes", C holds `before` on arrival and nothing afterwards, so the chat is taken
        // but not passed on.
        runtimeC->afterOpen = [&] { setRecord(item.onceOpened ? &after : nullptr); };
        ASSERT_EQ(sendToC(chatFromA(QStringLiteral("changed"))), QString());
        EXPECT_EQ(deliverToC(), std::vector<bool>{true});
        messaging->waitForDeliveries();
        EXPECT_TRUE(messaging->b.incoming.empty());

        // Under the record it now holds, the next chat is dispatched.
        runtimeC->afterOpen = {};
        ASSERT_EQ(sendToC(chatFromA(QStringLiteral("steady"))), QString());
        EXPECT_EQ(deliverToC(), std::vector<bool>{true});
        messaging->waitForDeliveries();
        // A count of one also shows that the "changed" chat was dropped for good and not held back
        // until the record settled.
        ASSERT_EQ(messaging->b.incoming.size(), 1u);
        EXPECT_EQ(messaging->b.incoming[0].message, QStringLiteral("steady"));
        // Leaves C without a session, as the first case expects of its start, and lets go of the
        // pair before the harnesses are destroyed at the end of the iteration.
        closeSession(*c, QStringLiteral("a"));
        settle();
    }
}

} // namespace
} // namespace wendloper::contact_stacks

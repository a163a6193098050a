/*
 * Tests a BLE mesh transport over a simulated air, with clock and radio driven by the test. A test
 * creates a node with `transport()`, starts it, and then either lets hand-driven raw peers connect
 * and send frames or emits backend events straight into the transport. Results are read on the far
 * sides: links and bytes handed to the node's router, packets a raw peer received, the plugin's
 * scan and disconnect counters, and the node's errors and change count. Because the transport does
 * much of its work in passes one second apart, the waits leave room for a pass after the moment
 * under test. The last two tests cover the radio arbiter and an exchange with a scripted Bitchat
 * peer.
 */
#include "ble_mesh_fixture.h"

#include "testing/fake_finding_signal_filter.h"
#include "transport/ble/nearby_radio_arbiter.h"

#include "transport/bitchat/bitchat_presence.h"

#include "bitchat/bitchat_public_cache.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/json.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/scripted_bitchat_peer.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::Json;

namespace {

using BleTransportTest = BleMeshFixture;

// A signed envelope of exactly `size` bytes with "remainingMs" set.
QByteArray envelopeOf(const wendl::MeshIdentity &author, qsizetype size, std::int64_t remainingMs, const QString &id)
{
    // The first guess allows 400 bytes for the signature and the JSON around the padding. The
    // floor of 1 matters for small envelopes: a size of 300 would otherwise start at -100, which
    // turns into a huge length in the cast to size_t.
    qsizetype pad = std::max<qsizetype>(size - 400, 1);
    // The final length is known only after signing and encoding, so each round builds a complete
    // envelope, measures it and corrects the padding for the next one.
    for (int round = 0; round < 8; ++round) {
        Json body = Json::object();
        body["kind"] = "data";
        body["id"] = id.toStdString();
        body["pad"] = std::string(std::size_t(pad), 'x');
        Json envelope = wendl::test::run(wendl::MeshWire::sign(wendl::json::writeString(body), author));
        // These two fields are added after signing, so they lie outside the signed body and the
        // remaining lifetime can change on the way. They still count towards the size, which is
        // why they are set before it is measured.
        envelope["hops"] = 0;
        envelope["remainingMs"] = remainingMs;
        const QByteArray bytes = wendl::MeshWire::encode(envelope);
        if (bytes.size() == size) {
            return bytes;
        }
        // The difference is signed: for a target of 600 with a padding of 200, an encoded length
        // of 630 lowers the padding to 170, and one of 590 raises it to 210.
        pad += size - bytes.size();
    }
    // ADD_FAILURE marks the test as failed without ending it, so the caller goes on with an empty
    // array.
    ADD_FAILURE() << "no envelope of " << size << " bytes";
    return {};
}

// Distinct valid id digits for the peers of one test.
char hexDigit(int n)
{
    // Holds 14 digits, so n must be 0 to 13: 0 gives 'b', 4 gives 'f', 5 gives '1'. 'a' is left
    // out because the tests give it to the transport under test, and a peer with that id would be
    // refused as its own.
    return "bcdef123456789"[n];
}

// The field is dereferenced unchecked, so the bytes must decode to an envelope with an integer
// "remainingMs".
std::int64_t remainingOf(const QByteArray &bytes)
{
    return *wendl::json::intField(wendl::MeshWire::decode(bytes), "remainingMs");
}

// A Bitchat link on `transport` whose disconnect counts into `closes`.
std::shared_ptr<BleBitchatLink> reserveBitchat(BleMeshTransport &transport, const QString &device, int *closes = nullptr)
{
    // The owner check always agrees and the connect step does nothing, so the link takes its place
    // in the budget without any radio traffic. The result is null when the transport refuses the
    // reservation. `closes` is kept as a pointer and must outlive the link.
    return transport.reserveBitchatLink([] { return true; }, device,
                                        [closes]() -> QCoro::Task<> {
                                            if (closes) {
                                                ++*closes;
                                            }
                                            co_return;
                                        },
                                        []() -> QCoro::Task<> { co_return; }, BleRole::central);
}

// A backend event of the own mesh, as the radio would report it.
void emitEvent(BleMeshTransport &transport, BleEventType type, const QString &device, BleRole role,
               std::optional<QByteArray> value = std::nullopt)
{
    // The event skips the simulated air, so the transport hears of devices that the plugin has no
    // connection to. That makes many links cheap to create, but anything sent back on them has no
    // receiver.
    BleEvent event;
    event.type = type;
    event.device = device;
    event.role = role;
    event.value = std::move(value);
    Q_EMIT transport.backend().events(event);
}

} // namespace

TEST_F(BleTransportTest, HelloFromACentralRegistersTheLinkWithTheRouter)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    EXPECT_EQ(a->status(), BleStatus::active);
    RawPeer &central = attachedCentral(a, 2, 'b');

    // The prefix names the transport's own role and the rest is the remote address. Here the
    // transport is the peripheral, so its link to a central begins with "ble:p:"; a link it opened
    // itself begins with "ble:c:".
    const QString link = QStringLiteral("ble:p:") + central.plugin.address();
    ASSERT_EQ(a.router.added, std::vector<QString>{link});
    const auto &registration = a.router.links.at(link);
    EXPECT_EQ(registration.medium, wendl::MeshLinkMedium::bluetooth);
    EXPECT_EQ(registration.options.bandwidth, wendl::LinkBandwidth::low);
    EXPECT_EQ(registration.options.sendTimeout, std::optional<wendl::Micros>(120s));
    EXPECT_TRUE(registration.options.writeGuardedPrioritized);
    EXPECT_EQ(a->linkCount(), 1);
    EXPECT_TRUE(a->ownsPhysicalLink(link));
    EXPECT_EQ(a->knownPeer(central.plugin.address()), peerId('b'));

    // The peripheral answered with its own hello, with the central's link id.
    ASSERT_EQ(central.count(BleFrameKind::hello), 1);
    // Both directions of a connection share one link id, chosen by the central. Tests in which a
    // raw peripheral answers copy the id from the transport's hello for the same reason.
    EXPECT_EQ(central.of(BleFrameKind::hello)[0].linkId(), central.linkId);

    // A repeated valid hello: a hello back and an announcement.
    drive(central.send(BleFrameKind::hello, helloFrame(peerId('b'))));
    advance(500ms);
    EXPECT_EQ(central.count(BleFrameKind::hello), 2);
    EXPECT_EQ(a.router.announcements, 1);
    EXPECT_TRUE(a.node.errors.isEmpty()) << a.node.errors.join(u'\n').toStdString();
}

TEST_F(BleTransportTest, InvalidHellosCloseTheLinkWithoutNotice)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    // Differs from a valid hello in one point: "peripheral" is the number 1 instead of a boolean.
    // Each case in the table has a single defect like this, so a failure points at the check that
    // let it through.
    Json notBool = Json::object();
    notBool["version"] = 4;
    notBool["id"] = peerId('b').toStdString();
    notBool["peripheral"] = 1;
    const struct {
        const char *name;
        QByteArray hello;
    } cases[] = {
        {"own id", helloFrame(peerId('a'))},
        {"version 3", helloFrame(peerId('b'), true, 3)},
        {"upper-case id", helloFrame(peerId('B'))},
        {"non-bool peripheral", helloFrame(notBool)},
    };
    int n = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new central for each case, numbered 2 to 5, keeps whatever the transport remembers
        // about a refused device out of the next case.
        RawPeer &central = raw(n++);
        drive(central.backend.capabilities());
        drive(central.backend.connect(a.node.address()));
        drive(central.send(BleFrameKind::hello, c.hello));
        advance(500ms);
        EXPECT_TRUE(a->links().empty());
        // The refused peer gets neither a notice nor a hello in return, and the router is not told
        // of the link, so from outside the connection just ends.
        EXPECT_EQ(central.count(BleFrameKind::closeNotice), 0);
        EXPECT_EQ(central.count(BleFrameKind::hello), 0);
        EXPECT_TRUE(a.router.added.empty());
    }
}

// Counterpart to the invalid hellos above: a frame that is no hello at all is reported as an error
// but leaves the link open and unattached, so a correct hello could still follow.
TEST_F(BleTransportTest, HelloOfAnotherFrameTypeIsReportedAndKeepsTheLink)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    RawPeer &central = raw(2);
    drive(central.backend.capabilities());
    drive(central.backend.connect(a.node.address()));
    // The packet kind says hello while the binary frame inside says application. The two are
    // independent layers, and this reaches the check of the inner one.
    drive(central.send(BleFrameKind::hello,
                       wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, QByteArray("hi"))));
    advance(500ms);
    EXPECT_TRUE(a.node.errors.contains(QStringLiteral("Invalid BLE hello")));
    ASSERT_EQ(a->links().size(), 1u);

    // Over 256 bytes: ignored, nothing reported.
    a.node.errors.clear();
    Json big = Json::object();
    big["version"] = 4;
    big["id"] = peerId('b').toStdString();
    big["peripheral"] = true;
    // The fields are otherwise those of a valid hello, so 300 bytes of padding are the one reason
    // to ignore it. Were it processed, the link would be attached and the last expectation would
    // fail.
    big["pad"] = std::string(300, 'x');
    drive(central.send(BleFrameKind::hello, helloFrame(big)));
    advance(500ms);
    EXPECT_TRUE(a.node.errors.isEmpty());
    ASSERT_EQ(a->links().size(), 1u);
    EXPECT_FALSE(a->links()[0].attached);
}

TEST_F(BleTransportTest, DataReachesTheRouterWithItsAssemblyTimeTakenOff)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    auto author = wendl::test::run(wendl::MeshIdentity::create());
    RawPeer &central = raw(2);
    drive(central.backend.capabilities());
    drive(central.backend.connect(a.node.address()));
    // The packet length is needed to cut the fragments by hand below, so that a pause can be
    // placed between the first and the second.
    const int length = drive(central.backend.maximumPacketLength(a.node.address(), BleRole::central));

    // Data on a link that has not finished its hello is dropped.
    drive(central.send(BleFrameKind::mesh, envelopeOf(*author, 300, 5000, QStringLiteral("early"))));
    advance(500ms);
    EXPECT_TRUE(a.router.received.empty());

    drive(central.send(BleFrameKind::hello, helloFrame(peerId('b'))));
    advance(500ms);
    ASSERT_EQ(a->linkCount(), 1);

    // First fragment, 1200 ms, the rest: 5000 ms left arrive as 3800; 1000 ms left are used up.
    for (const std::int64_t remaining : {std::int64_t(5000), std::int64_t(1000)}) {
        SCOPED_TRACE(remaining);
        a.router.received.clear();
        // The id differs per round ("p5000", "p1000"), so the second envelope cannot be taken for
        // a repeat of the first. At 600 bytes it must give at least two fragments, otherwise there
        // would be no assembly time to subtract.
        const auto fragments = central.fragmentsOf(BleFrameKind::mesh, envelopeOf(*author, 600, remaining, QStringLiteral("p%1").arg(remaining)), length);
        ASSERT_GE(fragments.size(), 2u);
        // The transport's assembly time starts with this fragment. With 1000 ms left, the envelope
        // has run out 200 ms before the rest is sent, so it is dropped instead of reaching the
        // router with a negative lifetime.
        drive(central.backend.send(a.node.address(), BleRole::central, fragments.front()));
        advance(1200ms);
        for (std::size_t i = 1; i < fragments.size(); ++i) {
            drive(central.backend.send(a.node.address(), BleRole::central, fragments[i]));
        }
        advance(100ms);
        if (remaining == 5000) {
            ASSERT_EQ(a.router.received.size(), 1u);
            EXPECT_EQ(a.router.received[0].linkId, QStringLiteral("ble:p:") + central.plugin.address());
            // The fake air takes 1 ms per packet on top of the 1200 ms.
            EXPECT_NEAR(double(remainingOf(a.router.received[0].bytes)), 3800.0, 10.0);
        } else {
            EXPECT_TRUE(a.router.received.empty());
        }
    }
}

TEST_F(BleTransportTest, LargeEnvelopeIsPacedAndArrivesWhole)
{
    FakeBleNode &a = transport(1, 'a');
    FakeBleNode &b = transport(2, 'b');
    b.node.plugin.peripheralSupported = false; // b only connects, so one link joins them
    start(a);
    start(b);
    advance(3s);
    ASSERT_EQ(a->linkCount(), 1);
    ASSERT_EQ(b->linkCount(), 1);
    // As b opened the connection, its router knows the link under the central prefix, and the
    // envelope is written from that end.
    const QString link = b.router.added.at(0);
    EXPECT_TRUE(link.startsWith(QStringLiteral("ble:c:")));

    auto author = wendl::test::run(wendl::MeshIdentity::create());
    const QByteArray envelope = envelopeOf(*author, 23552, 600000, QStringLiteral("big"));
    const wendl::Timestamp sentAt = time.now();
    const qsizetype before = a.node.bytesReceived;
    // The write goes through the function registered with the router, the same way the router
    // would send. Sharing the task gives a future that can be checked while the test moves the
    // clock itself.
    wendl::Future<void> written = wendl::share(b.router.links.at(link).write(envelope));
    wendl::Timestamp firstAt = sentAt;
    // Steps of 1 ms for at most 10 s of simulated time. `firstAt` moves along for as long as no
    // byte has arrived, so it stops at the last step before the first packet.
    for (int i = 0; i < 10000 && a.router.received.empty(); ++i) {
        advance(1ms);
        if (a.node.bytesReceived == before) {
            firstAt = time.now();
        }
    }
    ASSERT_EQ(a.router.received.size(), 1u);
    EXPECT_TRUE(written.isReady() && !written.hasError());
    const wendl::Micros took(time.now().micros() - firstAt.micros());
    // `took` is measured in 1 ms steps and never falls short of the real span.
    EXPECT_GE(took.count(), 137 * 22217);
    // Byte-exact but for the remaining lifetime, lowered by the time on the way.
    Json expected = wendl::MeshWire::decode(envelope);
    Json got = wendl::MeshWire::decode(a.router.received[0].bytes);
    EXPECT_LT(*wendl::json::intField(got, "remainingMs"), 600000);
    // Taking over the received lifetime removes the one permitted difference, so the comparison
    // after it covers every other byte.
    expected["remainingMs"] = got["remainingMs"];
    EXPECT_EQ(wendl::MeshWire::encode(expected), a.router.received[0].bytes);
}

TEST_F(BleTransportTest, UnansweredCentralRepeatsItsHelloAndGivesUpAt30Seconds)
{
    FakeBleNode &a = transport(1, 'a');
    // Without the peripheral role the transport has to connect as central, and the central is the
    // side that repeats its hello. The raw peripheral receives the hellos and leaves them
    // unanswered.
    a.node.plugin.peripheralSupported = false;
    RawPeer &peripheral = raw(2);
    drive(peripheral.backend.capabilities());
    drive(peripheral.backend.startPeripheral());
    start(a);
    // Ten seconds beyond the limit, so that the close notice is certain to fall inside the
    // recorded span.
    advance(40s);

    const auto notices = peripheral.of(BleFrameKind::closeNotice);
    ASSERT_GE(notices.size(), 1u);
    // The hellos of the first link, up to its close notice (the transport connects again later).
    std::vector<RawPeer::Packet> hellos;
    for (const auto &hello : peripheral.of(BleFrameKind::hello)) {
        if (hello.at < notices[0].at) {
            hellos.push_back(hello);
        }
    }
    // Hellos at 0, 3, 6 and so on up to 27 s make ten. The next would fall due at 30 s, when the
    // link is given up instead.
    ASSERT_EQ(hellos.size(), 10u);
    for (std::size_t i = 1; i < hellos.size(); ++i) {
        // Passes run once a second, so the first repeat may come up to a second late.
        EXPECT_NEAR(double(hellos[i].at.micros() - hellos[0].at.micros()), double(i) * 3e6, 1.0e6) << i;
    }
    EXPECT_NEAR(double(notices[0].at.micros() - hellos[0].at.micros()), 30e6, 1.1e6);
}

// The three rounds add up to 537 s, far beyond the 180 s limit, so the link survives only because
// incoming traffic restarts the idle time. Bytes that are no envelope are enough for that. The
// final wait of 182 s leaves room for the pass that notices the silence, and an idle link closes
// without a notice.
TEST_F(BleTransportTest, AttachedLinkClosesAfter180IdleSeconds)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    RawPeer &central = attachedCentral(a, 2, 'b');
    ASSERT_EQ(a->linkCount(), 1);
    for (int i = 0; i < 3; ++i) {
        advance(179s);
        drive(central.send(BleFrameKind::mesh, QByteArray("not an envelope")));
        advance(10ms);
        ASSERT_EQ(a->linkCount(), 1) << i;
    }
    advance(182s);
    EXPECT_EQ(a->linkCount(), 0);
    EXPECT_EQ(central.count(BleFrameKind::closeNotice), 0);
}

TEST_F(BleTransportTest, ConnectFailuresBackOffDoubling)
{
    FakeBleNode &a = transport(1, 'a');
    a.node.plugin.peripheralSupported = false;
    start(a);
    // Heard every 100 ms, but never there to connect to.
    const QString ghost = QStringLiteral("11:22:33:44:55:66");
    std::vector<std::int64_t> pauses;
    std::optional<wendl::Timestamp> last;
    // The nine expected pauses add up to 486 s, so the limit of 700 s leaves time for the connect
    // attempts between them and still ends the loop if the pauses stop coming.
    for (int i = 0; i < 700'000 && pauses.size() < 9; ++i) {
        // The frequent sightings let the next attempt start soon after a pause has run out.
        // Without them the transport would have no reason to try the device again.
        if (i % 100 == 0) {
            a.node.plugin.injectScanResult({ghost, {UniversalBleBackend::ownService}, -60});
        }
        advance(1ms);
        const auto until = a->backoffUntil(ghost);
        // A changed end time marks a new failure; an unchanged one belongs to a pause already
        // recorded.
        if (until && until != last) {
            // Adding half a second rounds to the nearest second: 1,999,000 microseconds left
            // become 2,499,000 and, divided, 2. Plain division would give 1.
            pauses.push_back((until->micros() - time.now().micros() + 500'000) / 1'000'000);
            last = until;
        }
    }
    // The pause doubles with each failure until 64 s. The next would be 128 s, which the upper
    // limit holds at 120.
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
}

TEST_F(BleTransportTest, WriteTimeoutRemovesTheLinkAndBacksOff)
{
    FakeBleNode &a = transport(1, 'a');
    FakeBleNode &b = transport(2, 'b');
    b.node.plugin.peripheralSupported = false;
    start(a);
    start(b);
    advance(3s);
    ASSERT_EQ(b->linkCount(), 1);
    b.node.plugin.stallWrites = true;
    const QString link = b.router.added.at(0);
    // Cutting off "ble:" leaves the role and the address, the form in which the transport's link
    // states carry their key.
    const QString key = link.mid(4);
    const auto holdsKey = [&] {
        const auto links = b->links();
        return std::any_of(links.begin(), links.end(), [&](const BleLinkState &l) { return l.key == key; });
    };
    auto author = wendl::test::run(wendl::MeshIdentity::create());
    wendl::Future<void> written = wendl::share(b.router.links.at(link).write(envelopeOf(*author, 400, 60000, QStringLiteral("x"))));
    // The delay is raised after 5 s, before the write times out, so that it applies to the
    // disconnect. At 11 s after the write the link must be gone while its disconnect is still
    // running, which puts the time-out between 8 and 11 s.
    advance(5s);
    // The disconnect that follows the time-out takes 3 s.
    air.setLatency(3s);
    advance(6s);
    EXPECT_FALSE(holdsKey());
    EXPECT_EQ(b.router.removed, std::vector<QString>{link});
    EXPECT_TRUE(b->backoffUntil(a.node.address()).has_value());
    EXPECT_TRUE(written.isReady() && written.hasError());

    // While the disconnect runs, a connection under the same key opens no link; once it ended,
    // one does (its hello then fails on the radio, which is not connected).
    emitEvent(*b, BleEventType::ready, a.node.address(), BleRole::central);
    EXPECT_FALSE(holdsKey());
    advance(3s);
    // The same event that was turned away a moment ago now opens a link. The key is blocked for
    // the length of the disconnect, so that its late end cannot hit a newer link of the same name.
    emitEvent(*b, BleEventType::ready, a.node.address(), BleRole::central);
    EXPECT_TRUE(holdsKey());

    // The stalled write ending late is no longer waited for.
    b.node.plugin.stallWrites = false;
    b.node.plugin.releaseStalledWrites();
    advance(3s);
}

TEST_F(BleTransportTest, BudgetAdmitsSixAttachedLinksAndClosesTheSeventh)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    for (int n = 0; n < 6; ++n) {
        attachedCentral(a, 2 + n, hexDigit(n));
    }
    ASSERT_EQ(a->linkCount(), 6);
    // Two seconds contain at least one pass, and the passes are what stop and restart the scan.
    advance(2s);
    EXPECT_FALSE(a->isScanning()) << "six attached links stop the scan";
    EXPECT_FALSE(a.node.plugin.scanning());

    // The seventh peer connects and says a valid hello; it is turned away at the moment it would
    // become attached. Unlike a refusal for a bad hello, this one sends a close notice.
    RawPeer &seventh = attachedCentral(a, 9, hexDigit(6));
    EXPECT_EQ(a->linkCount(), 6);
    EXPECT_EQ(seventh.count(BleFrameKind::closeNotice), 1);

    // One leaves: the next pass scans at once.
    RawPeer &first = *raws.front();
    runUntil(first.backend.disconnect(a.node.address(), BleRole::central));
    advance(2s);
    EXPECT_EQ(a->linkCount(), 5);
    EXPECT_TRUE(a->isScanning());
}

TEST_F(BleTransportTest, TwelveLinksOfAllKindsAtMost)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    for (int n = 0; n < 13; ++n) {
        // No hello follows, so these links stay unattached and the limit of six attached links
        // does not apply. The 13 addresses are distinct, so the thirteenth is refused by the total
        // limit and not as a duplicate.
        emitEvent(*a, BleEventType::ready, address(0x40 + n), BleRole::peripheral);
    }
    advance(10ms);
    EXPECT_EQ(a->links().size(), 12u);
}

TEST_F(BleTransportTest, BitchatLinksAndConnectAttemptsCountAgainstTheTwelve)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    int bitchatClosed = 0;
    // One Bitchat link and the ten own links below make 11 of 12. The first connect attempt fills
    // the last place; the second would be the thirteenth, so the Bitchat link is closed for it.
    ASSERT_NE(reserveBitchat(*a, QStringLiteral("11:00:00:00:00:01"), &bitchatClosed), nullptr);
    for (int n = 0; n < 10; ++n) {
        emitEvent(*a, BleEventType::ready, address(0x40 + n), BleRole::peripheral);
    }
    advance(10ms);
    ASSERT_EQ(a->links().size(), 10u);

    // Two own devices heard at once, their connects slow: the first fits beside the Bitchat link,
    // the second closes it to make room.
    std::vector<RawPeer *> peripherals;
    for (int n = 0; n < 2; ++n) {
        RawPeer &peer = raw(0x60 + n);
        // Kept out of range until both are advertising and the slow air is set, so neither is
        // found and connected early.
        air.setInRange(peer.plugin.address(), a.node.address(), false);
        drive(peer.backend.capabilities());
        drive(peer.backend.startPeripheral());
        peripherals.push_back(&peer);
    }
    // The delay keeps both connects unfinished while the budget is checked. The Bitchat link must
    // close for attempts that are still running, not only for links that exist.
    air.setLatency(2s);
    for (RawPeer *peer : peripherals) {
        air.setInRange(peer->plugin.address(), a.node.address(), true);
        BleEvent seen;
        seen.type = BleEventType::discovered;
        seen.device = peer->plugin.address();
        seen.services = {UniversalBleBackend::ownService};
        seen.rssi = -60;
        seen.seenAt = time.now();
        Q_EMIT a->backend().events(seen);
    }
    advance(10ms);
    EXPECT_EQ(bitchatClosed, 1);
    EXPECT_EQ(a->bitchatLinkCount(), 0);
    // The limit is checked on every second of the way, since an attempt that turns into a link
    // must not be counted twice or dropped from the count in between.
    for (int i = 0; i < 30 && a->links().size() < 12u; ++i) {
        advance(1s);
        EXPECT_LE(int(a->links().size()) + a->bitchatLinkCount(), 12);
    }
    ASSERT_EQ(a->links().size(), 12u);

    // Full: neither a Bitchat link nor one more own link.
    EXPECT_EQ(reserveBitchat(*a, QStringLiteral("11:00:00:00:00:02")), nullptr);
    const int disconnects = a.node.plugin.disconnectCalls;
    emitEvent(*a, BleEventType::ready, address(0x50), BleRole::central);
    advance(10ms);
    EXPECT_EQ(a->links().size(), 12u);
    // The surplus connection already exists on the radio, so refusing it takes a real disconnect:
    // exactly one more call than before.
    EXPECT_EQ(a.node.plugin.disconnectCalls, disconnects + 1);
}

TEST_F(BleTransportTest, BackoffRemembersAtMost128Devices)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    for (int n = 0; n < 129; ++n) {
        BleEvent gone;
        gone.type = BleEventType::disconnected;
        gone.role = BleRole::central;
        // The last two address bytes hold n in hexadecimal: 1 gives "00:01" and 128 gives "00:80".
        gone.device = QStringLiteral("11:22:33:44:%1:%2").arg(n / 256, 2, 16, QLatin1Char('0')).arg(n % 256, 2, 16, QLatin1Char('0')).toUpper();
        Q_EMIT a->backend().events(gone);
    }
    advance(10ms);
    // The 129 devices exceed the limit by one, so the first is pushed out. All were added at the
    // same moment and the second is still held, so the first is missing because of the limit and
    // not because its pause ran out.
    EXPECT_FALSE(a->backoffUntil(QStringLiteral("11:22:33:44:00:00")).has_value());
    EXPECT_TRUE(a->backoffUntil(QStringLiteral("11:22:33:44:00:01")).has_value());
    EXPECT_TRUE(a->backoffUntil(QStringLiteral("11:22:33:44:00:80")).has_value());
}

TEST_F(BleTransportTest, PeerIdsAreRememberedFor128DevicesAtMost)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    // One peer behind ever new addresses, while its first link stays: each device is remembered.
    RawPeer &central = attachedCentral(a, 2, 'b');
    ASSERT_EQ(a->knownPeer(central.plugin.address()), peerId('b'));
    const auto device = [](int n) {
        return QStringLiteral("11:22:33:44:%1:%2").arg(n / 256, 2, 16, QLatin1Char('0')).arg(n % 256, 2, 16, QLatin1Char('0')).toUpper();
    };
    for (int n = 0; n < 128; ++n) {
        emitEvent(*a, BleEventType::ready, device(n), BleRole::peripheral);
        // Only the current fragment is sent, so the hello has to fit into a single packet.
        BleFragments fragments = BleFraming::fragment(helloFrame(peerId('b')), 5, 1, BleFrameKind::hello, 180);
        emitEvent(*a, BleEventType::data, device(n), BleRole::peripheral, fragments.current());
        advance(5ms);
        emitEvent(*a, BleEventType::disconnected, device(n), BleRole::peripheral);
        advance(1ms);
        // The device has already disconnected, yet its peer id is still known, because the same
        // peer keeps another link through the first central.
        ASSERT_EQ(a->knownPeer(device(n)), peerId('b')) << n;
    }
    EXPECT_EQ(a->linkCount(), 1);
    EXPECT_EQ(a->knownPeer(central.plugin.address()), std::nullopt) << "the oldest entry is evicted";
    // The first central and 128 more make 129 entries, one too many. With the central's own entry
    // gone, the next oldest must still be there.
    EXPECT_EQ(a->knownPeer(device(0)), peerId('b'));

    // Once the peer has no link left, its devices are forgotten.
    runUntil(central.backend.disconnect(a.node.address(), BleRole::central));
    advance(10ms);
    EXPECT_EQ(a->linkCount(), 0);
    // This is the newest entry, so it is not gone through eviction: it goes with the last link of
    // its peer.
    EXPECT_EQ(a->knownPeer(device(127)), std::nullopt);
}

TEST_F(BleTransportTest, ScanFollowsTheScheduleAndFindingScans)
{
    FakeBleNode &a = transport(1, 'a');
    a->setPowerSchedule(PowerSchedule(BatteryBand::normal, RuntimePowerMode::balanced, BleScanPower::balanced, 10s, 20s,
                                      false, 30s));
    start(a);
    EXPECT_TRUE(a.node.plugin.scanning());
    const int starts = a.node.plugin.scanStarts;

    // Only window and pause change: the running scan goes on.
    a->setPowerSchedule(PowerSchedule(BatteryBand::normal, RuntimePowerMode::balanced, BleScanPower::balanced, 5s, 7s,
                                      false, 30s));
    advance(2s);
    EXPECT_EQ(a.node.plugin.scanStarts, starts);
    advance(10s);
    // At 12 s the scan is past its original 10 s window and the new 7 s pause lasts until 17 s. A
    // changed schedule thus takes effect after the current window and does not cut it short or
    // restart it.
    EXPECT_FALSE(a.node.plugin.scanning()) << "the 10 s window ended";

    // A finding scan lease: continuous high-power scanning at once.
    auto lease = a->openFindingScan([] { return true; });
    advance(1100ms);
    EXPECT_TRUE(a->findingScanActive());
    EXPECT_TRUE(a.node.plugin.scanning());
    EXPECT_EQ(a.node.plugin.scanMode, platform::BleScanMode::lowLatency);
    advance(60s);
    EXPECT_TRUE(a.node.plugin.scanning());

    lease->close();
    // The lease ends at once, while the radio's scan mode follows with the next pass, hence the
    // wait before it is checked.
    EXPECT_FALSE(a->findingScanActive());
    advance(1100ms);
    EXPECT_EQ(a.node.plugin.scanMode, platform::BleScanMode::balanced);
}

TEST_F(BleTransportTest, FailedAvailabilityQueryIdlesPassesFor30Seconds)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    ASSERT_EQ(a->status(), BleStatus::active);
    a.node.plugin.failAvailabilityQuery = true;
    advance(1s);
    EXPECT_EQ(a->status(), BleStatus::unavailable);
    EXPECT_FALSE(a->bitchatRadioReady());
    a.node.plugin.failAvailabilityQuery = false;
    // The query works again from 1 s on, but the transport does not ask. The failure fell within
    // the first second, so the 30 s end between 30 and 31 s: at 29 s it still idles, at 31 s it is
    // active.
    advance(28s);
    EXPECT_EQ(a->status(), BleStatus::unavailable);
    advance(2s);
    EXPECT_EQ(a->status(), BleStatus::active);
}

TEST_F(BleTransportTest, PausedTransportDisconnectsReadyConnections)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    RawPeer &central = attachedCentral(a, 2, 'b');
    drive(a->pause());
    EXPECT_EQ(a->status(), BleStatus::unavailable);
    EXPECT_TRUE(a->links().empty());
    EXPECT_FALSE(a.node.plugin.scanning());
    EXPECT_FALSE(a.node.plugin.advertising());
    EXPECT_EQ(central.count(BleFrameKind::closeNotice), 1);

    // A connection can become ready after the pause, for example from an attempt that was under
    // way. The transport must then disconnect it, since it keeps no link that could end it later.
    const int before = a.node.plugin.disconnectCalls;
    BleEvent ready;
    ready.type = BleEventType::ready;
    ready.role = BleRole::central;
    ready.device = address(9);
    Q_EMIT a->backend().events(ready);
    advance(10ms);
    EXPECT_EQ(a.node.plugin.disconnectCalls, before + 1);
    EXPECT_TRUE(a->links().empty());
    EXPECT_THROW(a->openFindingScan([] { return true; }), wendl::StateError);
    try {
        a->openFindingScan([] { return true; });
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Finding scan unavailable"));
    }
}

TEST_F(BleTransportTest, PauseWhoseCloseFailsStillEndsUnavailable)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    auto link = a->reserveBitchatLink([] { return true; }, QStringLiteral("11:00:00:00:00:01"),
                                      []() -> QCoro::Task<> {
                                          wendl::raise<wendl::StateError>("Radio stuck");
                                          // Not reached, but it makes the lambda a coroutine. The
                                          // error is then stored in the task and comes out where
                                          // the transport awaits it, instead of being thrown by
                                          // the call itself.
                                          co_return;
                                      },
                                      []() -> QCoro::Task<> { co_return; }, BleRole::central);
    ASSERT_NE(link, nullptr);
    const int changes = a.node.changes;
    // The error reaches the caller of `pause()`, but the rest of the pause still runs: the state
    // changes, listeners are told and the scan stops.
    EXPECT_EQ(failure(a->pause()), QStringLiteral("Radio stuck"));
    EXPECT_EQ(a->status(), BleStatus::unavailable);
    EXPECT_GT(a.node.changes, changes);
    EXPECT_FALSE(a.node.plugin.scanning());
}

TEST_F(BleTransportTest, BitchatReservationsShareTheBudget)
{
    FakeBleNode &a = transport(1, 'a');
    a->setHighPerformance(true); // scans without pause, so the own device below is heard at once
    start(a);
    int disconnects = 0;
    const auto reserve = [&](const QString &device) {
        return a->reserveBitchatLink([] { return true; }, device,
                                     [&]() -> QCoro::Task<> {
                                         ++disconnects;
                                         co_return;
                                     },
                                     []() -> QCoro::Task<> { co_return; }, BleRole::central);
    };
    // A missing device is a caller's mistake and throws, while a refusal for the budget or an
    // existing link returns null. Callers have to handle the two differently.
    EXPECT_THROW(reserve(QString()), wendl::ArgumentError);
    for (int n = 0; n < 5; ++n) {
        attachedCentral(a, 2 + n, hexDigit(n));
    }
    ASSERT_EQ(a->linkCount(), 5);
    EXPECT_EQ(reserve(raws.front()->plugin.address()), nullptr) << "the device has an own link";
    auto link = reserve(QStringLiteral("11:00:00:00:00:01"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(reserve(QStringLiteral("11:00:00:00:00:02")), nullptr) << "budget full";
    EXPECT_EQ(a->bitchatLinkCount(), 1);

    // Bitchat writes wait while an own frame is pending.
    const QString own = a.router.added.at(0);
    auto author = wendl::test::run(wendl::MeshIdentity::create());
    // 4000 bytes take many paced packets, so this write is still going on when the Bitchat write
    // asks for its turn and 100 ms later.
    wendl::Future<void> ownWrite = wendl::share(a.router.links.at(own).write(envelopeOf(*author, 4000, 60000, QStringLiteral("o"))));
    advance(1ms);
    ASSERT_TRUE(a->hasPendingWendlWrites());
    wendl::test::run(link->whenReady());
    // The callback sends nothing, so the future shows purely when the link was given its turn.
    wendl::Future<void> turn = wendl::share(link->write(10, []() -> QCoro::Task<> { co_return; }));
    advance(100ms);
    EXPECT_FALSE(turn.isReady());
    runUntil(ownWrite);
    advance(1ms);
    EXPECT_TRUE(turn.isReady() && !turn.hasError());

    // A discovered own device first closes the Bitchat link.
    RawPeer &peripheral = raw(20);
    drive(peripheral.backend.capabilities());
    drive(peripheral.backend.startPeripheral());
    advance(3s);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(a->bitchatLinkCount(), 0);
    EXPECT_TRUE(link->isRetired());

    // Not while the radio is off.
    a.node.plugin.setAdapterState(platform::BleAdapterState::other);
    advance(2s);
    EXPECT_FALSE(a->bitchatRadioReady());
    EXPECT_EQ(reserve(QStringLiteral("11:00:00:00:00:03")), nullptr);
}

TEST_F(BleTransportTest, SixAttachedOwnAndBitchatLinksTogether)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    for (int n = 0; n < 5; ++n) {
        attachedCentral(a, 2 + n, hexDigit(n));
    }
    int bitchatClosed = 0;
    ASSERT_NE(reserveBitchat(*a, QStringLiteral("11:00:00:00:00:01"), &bitchatClosed), nullptr);

    // A sixth own link completing its hello makes room by closing the Bitchat link.
    RawPeer &sixth = attachedCentral(a, 8, hexDigit(5));
    EXPECT_EQ(bitchatClosed, 1);
    EXPECT_EQ(a->bitchatLinkCount(), 0);
    EXPECT_EQ(a->linkCount(), 6);
    EXPECT_EQ(sixth.count(BleFrameKind::closeNotice), 0);

    // The seventh has nothing left to close: it goes, with the notice.
    RawPeer &seventh = attachedCentral(a, 9, hexDigit(6));
    EXPECT_EQ(a->linkCount(), 6);
    EXPECT_EQ(seventh.count(BleFrameKind::closeNotice), 1);
    // The router was told of six links, so the seventh was turned away before registration and not
    // added and removed again.
    EXPECT_EQ(a.router.added.size(), 6u);
}

TEST_F(BleTransportTest, WithSixAttachedNoBitchatLinkIsReservable)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    for (int n = 0; n < 6; ++n) {
        attachedCentral(a, 2 + n, hexDigit(n));
    }
    ASSERT_EQ(a->linkCount(), 6);
    EXPECT_EQ(a->reserveBitchatLink([] { return true; }, QStringLiteral("11:00:00:00:00:01"),
                                    []() -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; },
                                    BleRole::central),
              nullptr);
}

TEST_F(BleTransportTest, RoleLeasesAreBounded)
{
    FakeBleNode &a = transport(1, 'a');
    // Before the start there is no active radio, so a role cannot be opened. The same call
    // succeeds 1000 times below.
    EXPECT_THROW(a->openFindingRole(true, [] { return peerId('b'); }, [] { return true; }), wendl::StateError);
    start(a);
    std::vector<std::shared_ptr<BleFindingRoleLease>> leases;
    for (int i = 0; i < 1000; ++i) {
        leases.push_back(a->openFindingRole(true, [] { return peerId('b'); }, [] { return true; }));
    }
    try {
        a->openFindingRole(true, [] { return peerId('b'); }, [] { return true; });
        ADD_FAILURE() << "no error";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Finding roles full"));
    }
    leases.front()->close();
    // A second close must do no harm. The slot freed by the first one is taken by the new lease on
    // the next line.
    leases.front()->close();
    EXPECT_NE(a->openFindingRole(true, [] { return peerId('b'); }, [] { return true; }), nullptr);
    // A lease whose owner is gone closes when asked.
    leases.back()->close();
    bool live = true;
    auto lease = a->openFindingRole(false, [] { return peerId('c'); }, [&] { return live; });
    live = false;
    // Asking for the peer is what checks the owner: with `live` now false, the call closes the
    // lease and returns nothing.
    EXPECT_EQ(lease->peer(), std::nullopt);
    EXPECT_TRUE(lease->isClosed());
}

TEST_F(BleTransportTest, SignalLeasesFollowTheirCentralLink)
{
    auto log = std::make_shared<FakeFindingSignalFilter::Log>();
    FakeBleNode &a = transport(1, 'a', FakeFindingSignalFilter::factory(log));
    // Signal leases need a link on which the transport is the central, so its peripheral role is
    // switched off to force that direction.
    a.node.plugin.peripheralSupported = false;
    RawPeer &peripheral = raw(2);
    drive(peripheral.backend.capabilities());
    drive(peripheral.backend.startPeripheral());
    start(a);
    advance(1s);
    // Answer the transport's hello so that its central link attaches.
    ASSERT_GE(peripheral.count(BleFrameKind::hello), 1);
    // The answer has to carry the id the transport chose as central, so it is read from the
    // transport's hello before replying.
    peripheral.linkId = peripheral.of(BleFrameKind::hello)[0].linkId();
    drive(peripheral.send(BleFrameKind::hello, helloFrame(peerId('b'))));
    advance(500ms);
    ASSERT_EQ(a->linkCount(), 1);
    const QString link = QStringLiteral("ble:c:") + peripheral.plugin.address();
    ASSERT_TRUE(a->ownsPhysicalLink(link));

    const auto allowed = [] { return true; };
    // Two ingresses that must not give a lease: one from the local network, and one from the right
    // device but under the peripheral link name, which the transport does not hold.
    EXPECT_EQ(a->captureFindingSignal(FakeBleMeshRouter::ingress(peerId('b'), QStringLiteral("lan:1"),
                                                                 wendl::MeshLinkMedium::localNetwork),
                                      allowed),
              nullptr);
    EXPECT_EQ(a->captureFindingSignal(FakeBleMeshRouter::ingress(peerId('b'), QStringLiteral("ble:p:") + peripheral.plugin.address()), allowed),
              nullptr);

    auto first = a->captureFindingSignal(FakeBleMeshRouter::ingress(peerId('b'), link), allowed);
    ASSERT_NE(first, nullptr);
    auto second = a->captureFindingSignal(FakeBleMeshRouter::ingress(peerId('b'), link), allowed);
    ASSERT_NE(second, nullptr);
    // A new capture for the same peer and link replaces the lease before it, so there is one
    // holder of the signal at a time.
    EXPECT_TRUE(first->isClosed());

    // Sightings of the linked device feed it; others do not.
    BleEvent seen;
    seen.type = BleEventType::discovered;
    seen.device = peripheral.plugin.address();
    seen.rssi = -50;
    seen.seenAt = time.now();
    const int changes = a.node.changes;
    Q_EMIT a->backend().events(seen);
    BleEvent other = seen;
    other.device = address(7);
    Q_EMIT a->backend().events(other);
    BleEvent noRssi = seen;
    noRssi.rssi.reset();
    Q_EMIT a->backend().events(noRssi);
    advance(1ms);
    // Of the three sightings one becomes a sample: the second came from another device and the
    // third carried no signal strength.
    ASSERT_EQ(log->samples.size(), 1u);
    EXPECT_GT(a.node.changes, changes);
    ASSERT_TRUE(second->reading().has_value());
    EXPECT_EQ(second->reading()->band, wendl::FindingSignalBand::hot);

    // Renewal: only a newer ingress of the same link.
    const auto &held = second->ingress();
    EXPECT_FALSE(second->renew(FakeBleMeshRouter::ingress(peerId('b'), QStringLiteral("ble:c:11:00:00:00:00:09"))));
    EXPECT_EQ(second->ingress(), held);
    EXPECT_TRUE(second->renew(FakeBleMeshRouter::ingress(peerId('b'), link)));

    // The link ends: the lease is closed and gives no reading.
    drive(a->disconnectLink(link));
    EXPECT_TRUE(second->isClosed());
    EXPECT_EQ(second->reading(), std::nullopt);
    EXPECT_GE(log->resets, 2);
}

TEST_F(BleTransportTest, TheSmoothedFilterFollowsTheSignalOfACentralLinkOnTheAir)
{
    FakeBleNode &a = transport(1, 'a', wendl::smoothedFindingSignalFilters());
    a.node.plugin.peripheralSupported = false;
    RawPeer &peripheral = raw(2);
    drive(peripheral.backend.capabilities());
    drive(peripheral.backend.startPeripheral());
    air.setRssi(address(1), peripheral.plugin.address(), -80);
    start(a);
    advance(1s);
    ASSERT_GE(peripheral.count(BleFrameKind::hello), 1);
    peripheral.linkId = peripheral.of(BleFrameKind::hello)[0].linkId();
    drive(peripheral.send(BleFrameKind::hello, helloFrame(peerId('b'))));
    advance(500ms);
    ASSERT_EQ(a->linkCount(), 1);
    const QString link = QStringLiteral("ble:c:") + peripheral.plugin.address();
    // The scan lease keeps the radio scanning without pauses, so sightings go on arriving through
    // the 70 s of the approach.
    auto scan = a->openFindingScan([] { return true; });
    auto lease = a->captureFindingSignal(FakeBleMeshRouter::ingress(peerId('b'), link), [] { return true; });
    ASSERT_NE(lease, nullptr);

    // The bands the transport's change events show, each once as it is reached.
    std::vector<wendl::FindingSignalBand> bands;
    int strengthening = 0;
    QObject::connect(&*a, &BleMeshTransport::changed, &*a, [&] {
        const std::optional<wendl::FindingSignalReading> reading = lease->reading();
        // Consecutive equal bands are recorded once, so the list shows the changes. A fall back
        // from warm to cold would add an entry and fail the comparison at the end.
        if (reading && (bands.empty() || bands.back() != reading->band)) {
            bands.push_back(reading->band);
        }
        // The condition counts as 1 or 0, so this is the number of change events that showed a
        // strengthening trend.
        strengthening += reading && reading->trend == wendl::FindingSignalTrend::strengthening;
    });
    // Seven levels from -80 to -50, each held for 10 s in two parts of 1 s and 9 s. Values closer
    // to zero are stronger, so the peer seems to come nearer.
    for (int rssi = -80; rssi <= -50; rssi += 5) {
        air.setRssi(address(1), peripheral.plugin.address(), rssi);
        advance(1s);
        // The average lags behind the air: one second after the step to -55 it is still warm.
        if (rssi == -55) {
            ASSERT_TRUE(lease->reading());
            EXPECT_EQ(lease->reading()->band, wendl::FindingSignalBand::warm);
        }
        advance(9s);
    }
    EXPECT_GT(strengthening, 0);
    EXPECT_EQ(bands, (std::vector{wendl::FindingSignalBand::cold, wendl::FindingSignalBand::warm,
                                  wendl::FindingSignalBand::hot}));
    ASSERT_TRUE(lease->reading());
    EXPECT_EQ(lease->reading()->band, wendl::FindingSignalBand::hot);

    // The link drops: the lease closes and gives no reading.
    air.setInRange(address(1), peripheral.plugin.address(), false);
    advance(1s);
    EXPECT_TRUE(lease->isClosed());
    EXPECT_EQ(lease->reading(), std::nullopt);
    scan->close();
}

TEST_F(BleTransportTest, DisposeIsOneOperation)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    auto scan = a->openFindingScan([] { return true; });
    wendl::Future<void> first = a->dispose();
    // Requested while the first is still running. Both futures must end together, as one shared
    // shutdown and not as two in a row.
    wendl::Future<void> second = a->dispose();
    runUntil(first);
    EXPECT_FALSE(first.hasError());
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(scan->isClosed());
    EXPECT_TRUE(a->backend().isDisposed());
    const int changes = a.node.changes;
    // After disposal these calls must be accepted and do nothing; the unchanged counter shows that
    // no listener is told of anything.
    a->setHighPerformance(true);
    drive(a->maintain());
    EXPECT_EQ(a.node.changes, changes);
}

TEST(NearbyRadioArbiter, ManualUseFollowsItsCheckAndAStopRunsOnce)
{
    bool nearbyEnabled = false;
    int channels = 0;
    // Use is determined by calling the check on each question, not by a stored flag. Raising
    // `channels` below changes the answer although nobody informs the arbiter.
    auto arbiter = std::make_shared<NearbyRadioArbiter>([&] { return nearbyEnabled || channels > 0; }, [] { return false; });
    EXPECT_FALSE(arbiter->manualInUse());
    ++channels;
    EXPECT_TRUE(arbiter->manualInUse());

    int stops = 0;
    // The lease is given a future for its stop function, as the start may not have finished. Both
    // stops are requested before the function exists, so they have to wait for it and then share
    // its single run.
    wendl::Completer<NearbyRadioLease::Stop> started;
    auto lease = std::make_shared<NearbyRadioLease>(arbiter, started.future());
    wendl::Future<void> one = lease->stop();
    wendl::Future<void> two = lease->stop();
    started.complete([&]() -> QCoro::Task<> {
        ++stops;
        co_return;
    });
    wendl::test::run(one);
    wendl::test::run(two);
    EXPECT_EQ(stops, 1);
    wendl::test::run(arbiter->close());
    EXPECT_TRUE(arbiter->isClosed());
}

// A node of ours and a scripted Bitchat peer on the air: A's signed announcement and message reach
// the peer as single values that an independent reader verifies, and the peer's table frames,
// notified back, come out of A's data events as public events for the cache and the presence.
TEST_F(BleTransportTest, BitchatPublicFramesWithAScriptedPeer)
{
    FakeBleNode &a = transport(1, 'a');
    start(a);
    test::ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    peer.plugin.maxMtu = 185;
    drive(peer.publish());
    const QString p = peer.plugin.address();
    UniversalBleBackend &backend = a->backend();
    std::vector<QByteArray> received;
    // The same signal also carries the events of the own mesh, so the protocol is checked before a
    // value is recorded.
    QObject::connect(&backend, &UniversalBleBackend::events, &backend, [&](const BleEvent &event) {
        if (event.protocol == BleProtocol::bitchat && event.type == BleEventType::data && event.value) {
            received.push_back(*event.value);
        }
    });
    const std::function<bool()> live = [] { return true; };
    // Here both callbacks do real radio work. They run later than this statement, so the device
    // and the check are captured by value.
    auto link = a->reserveBitchatLink(
        live, p, [&backend, p]() -> QCoro::Task<> { co_await backend.disconnectBitchat(p, BleRole::central); },
        [&backend, p, live]() -> QCoro::Task<> { co_await backend.connectBitchat(p, live); }, BleRole::central);
    ASSERT_NE(link, nullptr);
    runUntil(link->whenReady());
    EXPECT_TRUE(link->ready());
    // An ATT write or notification spends 3 bytes of the MTU on its header: 185 - 3 = 182.
    EXPECT_EQ(drive(backend.maximumBitchatPacketLength(p, BleRole::central)), 182);

    // From here on `time` is the moment of the test vectors in milliseconds and hides the
    // fixture's clock of that name. The peer's signed frames carry fixed times, so channel, cache
    // and presence all run at this moment.
    const std::int64_t time = peer.vectors["time"].get<std::int64_t>();
    wendl::Timestamp at = wendl::Timestamp::fromMicros(time * 1000);
    const wendl::test::Person me = wendl::test::Person::make();
    auto cache = wendl::BitchatPublicCache::create([&] { return at; }, [] { return true; });
    // The channel looks up the signing keys through the cache. A sender's keys are therefore found
    // only after the cache has remembered its announcement, which fixes the order of the steps
    // below.
    auto channel = wendl::BitchatPublicChannel::create(
        [] { return true; }, [] { return true; },
        [cache](QByteArray id) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> { co_return cache->lookup(id); },
        me.snapshot, me.persona);
    BitchatPresence presence([&] { return at; }, [] { return true; });
    ASSERT_TRUE(presence.attach(link));

    // Out: prepared, signed and written through the link.
    const auto announce = drive(channel->prepareAnnouncement(QStringLiteral("Me"), {}, std::nullopt, time));
    const auto message = drive(channel->_prepareMessage(QStringLiteral("hello, scripted peer"), time));
    for (const QByteArray &bytes : {announce.frame.byteArray(), message.frame.byteArray()}) {
        drive(link->write(bytes.size(), [&backend, p, bytes]() -> QCoro::Task<> {
            co_await backend.sendBitchat(p, BleRole::central, bytes);
        }));
    }
    advance(10ms);
    const std::vector<QByteArray> writes = peer.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], announce.frame.byteArray());
    EXPECT_EQ(writes[1], message.frame.byteArray());

    // The frames as they arrived on the air go to a separate program. Decoding them with the same
    // code that encoded them would not reveal a mistake made the same way on both sides.
    Json request = Json::object();
    request["publicKey"] = me.snapshot->signingPublicKey().toHex().toStdString();
    request["frames"] = Json::array({writes[0].toHex().toStdString(), writes[1].toHex().toStdString()});
    QProcess python;
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                  : QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/bitchat/verify_public.py")});
    ASSERT_TRUE(python.waitForStarted());
    python.write(wendl::json::write(request));
    // Closes the script's standard input, so that reading to its end can finish.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const Json fields = wendl::json::parse(python.readAllStandardOutput());
    ASSERT_EQ(fields.size(), 2u);
    const QByteArray payloads[] = {announce.frame.plainPayload()->toByteArray(), message.frame.plainPayload()->toByteArray()};
    for (std::size_t n = 0; n < 2; ++n) {
        const Json &f = fields[n];
        EXPECT_EQ(f["version"].get<int>(), 1);
        EXPECT_EQ(f["type"].get<int>(), n == 0 ? 1 : 2);
        EXPECT_EQ(f["ttl"].get<int>(), 7);
        EXPECT_EQ(f["time"].get<std::int64_t>(), time);
        EXPECT_EQ(f["flags"].get<int>(), 0x02);
        EXPECT_EQ(f["sender"].get<std::string>(), me.snapshot->peerId().toHex().toStdString());
        EXPECT_EQ(f["payload"].get<std::string>(), payloads[n].toHex().toStdString());
        EXPECT_EQ(f["signatureBytes"].get<int>(), 64);
        EXPECT_EQ(f["trailing"].get<int>(), 0);
        EXPECT_TRUE(f["valid"].get<bool>()) << n;
    }

    // In: the peer's frames, notified on the air.
    for (const char *name : {"announce", "message", "messageTtl3", "leave"}) {
        drive(peer.notify(a.node.address(), peer.frame(name)));
    }
    advance(10ms);
    ASSERT_EQ(received.size(), 4u);
    // Each is taken in, then recorded, before the next: a message needs the announced keys.
    const auto take = [&](std::size_t n) {
        const auto frame = wendl::BitchatFrame::tryDecode(received.at(n));
        // The ASSERT macros return without a value, which a lambda returning the event cannot do,
        // so EXPECT is used.
        EXPECT_TRUE(frame);
        auto event = drive(channel->receive(*frame, time, {}));
        EXPECT_TRUE(event);
        return *event;
    };
    const auto announced = take(0);
    EXPECT_EQ(announced.kind, wendl::BitchatPublicKind::announce);
    EXPECT_TRUE(presence.remember(announced)); // before the cache, which ends its keyless read
    EXPECT_TRUE(cache->remember(announced));
    ASSERT_EQ(presence.people().size(), 1);
    EXPECT_EQ(presence.people()[0].nickname, QString::fromStdString(peer.vectors["cleanNickname"].get<std::string>()));
    EXPECT_EQ(presence.people()[0].peerId, QString::fromStdString(peer.vectors["sender"].get<std::string>()));

    const auto said = take(1);
    EXPECT_EQ(said.kind, wendl::BitchatPublicKind::message);
    EXPECT_EQ(said.text, QString::fromStdString(peer.vectors["text"].get<std::string>()));
    EXPECT_TRUE(presence.remember(said));
    EXPECT_TRUE(cache->remember(said));
    const auto copy = take(2);
    // The copy differs in its TTL and still counts as seen. Hops lower the TTL, so a message that
    // arrives by several routes has to be recognised without it.
    EXPECT_TRUE(cache->seen(copy)) << "the TTL-3 copy";
    EXPECT_FALSE(cache->remember(copy));

    const auto left = take(3);
    EXPECT_EQ(left.kind, wendl::BitchatPublicKind::leave);
    EXPECT_TRUE(presence.remember(left));
    EXPECT_TRUE(cache->remember(left));
    // The leave removes the person added by the announcement, while the link itself stays open
    // until it is closed below.
    EXPECT_TRUE(presence.people().isEmpty());

    runUntil(link->close());
    EXPECT_EQ(a->bitchatLinkCount(), 0);
}

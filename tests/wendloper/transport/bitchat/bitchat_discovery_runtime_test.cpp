// The discovery runtime on a whole node with the Bitchat feature installed, on the fake air with a
// scripted Bitchat peer: the install, the room, persona scope and run it builds and retires, its
// people, failures and close.

#include "wendloper/transport/hub/mesh_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/universal_ble_backend.h"

#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_frame.h"
#include "features/social/social_profile_action.h"
#include "support/real_work.h"
#include "support/scripted_bitchat_peer.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <map>

namespace wendloper::test {
namespace {

std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

class BitchatRuntimeLab : public MeshLab {
public:
    BitchatRuntimeLab() { bitchat = true; }

    // A node of an adult who accepted the terms, its radio on the air when `ble` is set.
    TestNode &adult(bool ble = true)
    {
        TestNode &node = add(ble);
        EXPECT_EQ(finish(node.policy().agree()), std::nullopt);
        EXPECT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        return node;
    }
    std::optional<QString> choose(TestNode &node, bool on)
    {
        return finish(wendl::toTask(node.bitchatMode().mode().setEnabled(on, gesture())));
    }
    BleMeshTransport &ble(TestNode &node) { return *node.service().bitchatRuntimePort().ble(); }
};

TEST_F(BitchatRuntimeLab, WithoutARadioNeitherServiceRegisters)
{
    TestNode &node = adult(false);
    EXPECT_EQ(node.bitchatRuntime(), nullptr);
    EXPECT_FALSE(node.services().contains<BitchatModeRuntime>());
    EXPECT_FALSE(node.services().contains<BitchatDiscoveryRuntime>());
}

// With the choice on and the radio ready the node scans, opens P as central, announces to it and
// stores P's public message in the real room; P shows among the people.
TEST_F(BitchatRuntimeLab, OnTheAirItOpensAScriptedPeerAndStoresItsMessage)
{
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    finish(peer.publish());
    TestNode &node = adult();
    BitchatDiscoveryRuntime *runtime = node.bitchatRuntime();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(node.services().contains<BitchatModeRuntime>());
    ASSERT_EQ(choose(node, true), std::nullopt);

    ASSERT_TRUE(runUntil([&] { return runtime->running(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(ble(node).backend().bitchatDiscovery());
    ASSERT_TRUE(runUntil([&] { return !peer.writes().empty(); }, std::chrono::seconds(30)))
        << "the node announces to the peer it opened";

    const QString address = QStringLiteral("AA:BB:CC:00:00:01");
    finish(peer.notify(address, peer.frame("announce")));
    finish(peer.notify(address, peer.frame("message")));
    const QString sender = QString::fromStdString(peer.vectors["sender"].get<std::string>());
    ASSERT_TRUE(runUntil([&] { return !runtime->people().isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(runtime->people().front().peerId, sender);
    const std::shared_ptr<BitchatPublicRoom> room = runtime->room();
    ASSERT_TRUE(room);
    ASSERT_TRUE(runUntil(
        [&] {
            std::optional<QString> failed;
            std::optional<BitchatRoomHistoryPage> page;
            failed = finish([](std::shared_ptr<BitchatPublicRoom> room,
                               std::optional<BitchatRoomHistoryPage> &out) -> QCoro::Task<> {
                out = co_await room->page(std::nullopt);
            }(room, page));
            return !failed && page && !page->rows.empty();
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(runtime->failed());
    EXPECT_TRUE(node.bitchatErrors.empty());
}

// The read guard checks the birthday against today's date on every ask, ahead of the age gate's
// own recheck: a message that comes in after midnight of the birthday, while the gate still holds
// the old age, is not stored. Once the gate has caught up, Bitchat runs again and the next one is.
TEST_F(BitchatRuntimeLab, AMessageAfterMidnightOfTheBirthdayWaitsForTheAgeGate)
{
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    finish(peer.publish());
    TestNode &node = add(true);
    ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
    const QDate birthday = node.ageGate().today().addDays(1);
    ASSERT_EQ(finish(node.ageGate().submit(birthday.addYears(-30))), std::nullopt);
    node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    const QString address = QStringLiteral("AA:BB:CC:00:00:01");
    const auto rows = [&]() -> std::optional<qsizetype> {
        const std::shared_ptr<BitchatPublicRoom> room = runtime.room();
        std::optional<BitchatRoomHistoryPage> page;
        if (!room || finish([](std::shared_ptr<BitchatPublicRoom> room,
                               std::optional<BitchatRoomHistoryPage> &out) -> QCoro::Task<> {
                out = co_await room->page(std::nullopt);
            }(room, page)) || !page) {
            return std::nullopt;
        }
        return page->rows.size();
    };
    // Stamped by the elapsed clock, which the wall clock's jump leaves alone.
    const std::int64_t first = clock.now().millis();
    const wendl::Micros start = clock.elapsed();
    const auto message = [&] {
        const std::int64_t at =
            first + std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed() - start).count() + 1;
        finish(peer.notify(address, ScriptedBitchatPeer::stamped(peer.frame("announce"), 7, at)));
        finish(peer.notify(address, ScriptedBitchatPeer::stamped(peer.frame("message"), 7, at)));
    };
    ASSERT_TRUE(runUntil([&] { return runtime.running() && !peer.writes().empty(); }, std::chrono::seconds(30)));
    message();
    ASSERT_TRUE(runUntil([&] { return rows() == 1; }, std::chrono::seconds(30)));

    clock.setWallClock(wendl::Timestamp::fromMillis(QDateTime(birthday, QTime(0, 0, 30)).toMSecsSinceEpoch()));
    ASSERT_EQ(node.ageGate().age(), 29);
    message();
    ASSERT_EQ(node.ageGate().age(), 29) << "the message came in before the gate's recheck";
    EXPECT_FALSE(runtime.running());

    const std::size_t written = peer.writes().size();
    ASSERT_TRUE(runUntil([&] { return node.ageGate().age() == 30 && runtime.running() && peer.writes().size() > written; },
                         std::chrono::seconds(180)));
    pump(std::chrono::seconds(5));
    EXPECT_EQ(rows(), 1);
    message();
    EXPECT_TRUE(runUntil([&] { return rows() == 2; }, std::chrono::seconds(30)));
    EXPECT_TRUE(node.bitchatErrors.empty());
}

// A device that advertises the own mesh service beside the Bitchat one is left to the own link.
TEST_F(BitchatRuntimeLab, ADeviceAdvertisingBothServicesIsNotOpened)
{
    ScriptedBitchatPeer both(air, QStringLiteral("11:00:00:00:00:0F"));
    finish(both.publish());
    finish(both.plugin.stopAdvertising());
    finish(both.plugin.startAdvertising({UniversalBleBackend::ownService, ScriptedBitchatPeer::service}));
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    finish(peer.publish());
    TestNode &node = adult();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !peer.writes().empty(); }, std::chrono::seconds(30)));
    pump(std::chrono::seconds(5));
    EXPECT_TRUE(both.writes().empty());
    EXPECT_EQ(ble(node).bitchatLinkCount(), 1);
}

// Notices reach the notification controller only once one is registered.
TEST_F(BitchatRuntimeLab, ANoticeWithoutANotificationControllerIsOnlyListed)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    auto notice = std::make_shared<BitchatPrivateNotice>();
    notice->noise = QString(64, u'a');
    notice->guard = [] { return true; };
    runtime.raisePrivateNotice(notice);
    ASSERT_EQ(runtime.privateNotices().size(), 1u);
    runtime.withdrawPrivateNotices(notice->noise);
    EXPECT_TRUE(runtime.privateNotices().empty());
    EXPECT_TRUE(notice->retired);
}

// Off: scope, run and room retire at once and scanning stops; the pass builds nothing. On again:
// all three come back under a new persona.
TEST_F(BitchatRuntimeLab, TheChoiceOffRetiresEverythingAndOnBuildsItAgainUnderANewPersona)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<wendl::BitchatPersonaCycle> before = runtime.borrowedPersonas();
    ASSERT_TRUE(before && before->active());
    const wendl::BitchatPersonaSnapshotPtr first = before->active()->snapshot();
    const std::shared_ptr<BitchatPublicRoom> room = runtime.room();

    ASSERT_EQ(choose(node, false), std::nullopt);
    EXPECT_FALSE(runtime.running());
    EXPECT_FALSE(runtime.room());
    EXPECT_FALSE(runtime.borrowedPersonas());
    EXPECT_FALSE(ble(node).backend().bitchatDiscovery());
    ASSERT_TRUE(runUntil([&] { return !runtime.run() && !runtime.personaScope() && room->closed(); }));
    EXPECT_FALSE(runtime.room());

    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<wendl::BitchatPersonaCycle> after = runtime.borrowedPersonas();
    ASSERT_TRUE(after && after->active());
    EXPECT_NE(after, before);
    EXPECT_NE(after->active()->snapshot()->peerId(), first->peerId());
    EXPECT_NE(runtime.room(), room);
    EXPECT_TRUE(node.bitchatErrors.empty());
}

// Bluetooth off retires only the run: the room and the persona scope stay.
TEST_F(BitchatRuntimeLab, BluetoothOffRetiresTheRunAndKeepsRoomAndScope)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<BitchatPublicRoom> room = runtime.room();
    const std::shared_ptr<wendl::BitchatPersonaCycle> cycle = runtime.borrowedPersonas();

    static_cast<platform::FakeBlePlugin *>(node.setup.blePlugin)->setAdapterState(platform::BleAdapterState::other);
    ASSERT_TRUE(runUntil([&] { return !runtime.run(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(runtime.running());
    EXPECT_FALSE(ble(node).backend().bitchatDiscovery());
    EXPECT_EQ(runtime.room(), room);
    EXPECT_EQ(runtime.borrowedPersonas(), cycle);
}

// A second close shares the first; the transport's shutdown closes the runtime first.
TEST_F(BitchatRuntimeLab, TheTransportsShutdownClosesTheRuntime)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<BitchatPublicRoom> room = runtime.room();
    ASSERT_EQ(finish(node.stop()), std::nullopt);
    EXPECT_TRUE(runtime.closed());
    EXPECT_TRUE(room->closed());
    EXPECT_EQ(finish(runtime.onClose()), std::nullopt);
}

// A failure retires scope and run and reaches the error callback once; changes start no pass until
// `retry`, which closes the stale parts and builds them again.
TEST_F(BitchatRuntimeLab, AfterAFailureOnlyRetryPassesAgain)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<wendl::BitchatPersonaCycle> before = runtime.borrowedPersonas();

    runtime._error(std::make_exception_ptr(wendl::StateError(QStringLiteral("Disk gone"))));
    EXPECT_TRUE(runtime.failed());
    EXPECT_FALSE(runtime.running());
    EXPECT_FALSE(runtime.borrowedPersonas());
    EXPECT_EQ(node.bitchatErrors, std::vector<QString>{QStringLiteral("StateError: Disk gone")});
    const int passes = runtime.passes();
    runtime._changed();
    pump(std::chrono::seconds(1));
    EXPECT_EQ(runtime.passes(), passes);
    EXPECT_TRUE(runtime.run()) << "the stale run waits for the retry";

    ASSERT_EQ(finish(wendl::toTask(runtime.retry())), std::nullopt);
    EXPECT_FALSE(runtime.failed());
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    EXPECT_NE(runtime.borrowedPersonas(), before);
    EXPECT_EQ(node.bitchatErrors.size(), 1u);
}

// The private read guard and the thread pages follow the active persona's private data: none
// while Bitchat is off, and a guard of earlier data stays false once new data is current.
TEST_F(BitchatRuntimeLab, ThePrivateReadGuardLatchesAndThreadPagesNeedCurrentPrivateData)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    const std::function<bool()> never = runtime.capturePrivateRead();
    EXPECT_FALSE(never());
    const std::optional<QString> refused =
        finish(wendl::toTask(runtime.privateThreads(std::nullopt, [] { return true; })));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->indexOf(QStringLiteral("privateThreads (owner)")), -1) << refused->toStdString();

    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.capturePrivateRead()(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(never()) << "a guard taken without private data never holds";
    const std::function<bool()> guard = runtime.capturePrivateRead();
    std::optional<BitchatHistoryPage> page;
    const auto read = [](BitchatDiscoveryRuntime &runtime, std::optional<BitchatHistoryPage> &page) -> QCoro::Task<> {
        page = co_await wendl::toTask(runtime.privateThreads(std::nullopt, [] { return true; }));
    };
    ASSERT_EQ(finish(read(runtime, page)), std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
    EXPECT_TRUE(guard());

    ASSERT_EQ(choose(node, false), std::nullopt);
    EXPECT_FALSE(guard());
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.capturePrivateRead()(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(guard()) << "a guard of the earlier data does not hold again";
}

// Erasing the Bitchat history retires the room at once; the next pass builds a new one.
TEST_F(BitchatRuntimeLab, AHistoryErasureReplacesTheRoom)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    const std::shared_ptr<BitchatPublicRoom> room = runtime.room();

    node.database().retireBitchatHistory();
    EXPECT_NE(runtime.room(), room);
    // Without the clock moving: the erasure itself starts the pass.
    ASSERT_TRUE(workUntil([&] { return runtime.room() && runtime.room() != room && runtime.running(); }));
    EXPECT_TRUE(room->closed());
    EXPECT_TRUE(node.bitchatErrors.empty());
}

// One pass at a time: changes while a pass is held open (its new room waits for a history erasure
// the test holds) start no second pass, and all of them together make exactly one more.
TEST_F(BitchatRuntimeLab, ChangesDuringAPassMakeExactlyOneMorePass)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(workUntil([&] { return !runtime.passing(); }));
    const std::shared_ptr<BitchatPublicRoom> room = runtime.room();
    const int before = runtime.passes();

    wendl::Completer<void> gate;
    wendl::Future<void> erasure = wendl::share(node.database().withBitchatHistoryErasure(
        [held = gate.future()]() -> QCoro::Task<> { co_await held; }));
    ASSERT_TRUE(workUntil([&] { return room->closed(); }));
    wendl::test::settleRealWork();
    ASSERT_TRUE(runtime.passing());
    EXPECT_FALSE(runtime.room()) << "the new room waits for the erasure";
    const int held = runtime.passes();
    EXPECT_EQ(held, before + 1);

    for (int change = 0; change < 3; ++change) {
        runtime._changed();
    }
    wendl::test::settleRealWork();
    EXPECT_EQ(runtime.passes(), held) << "no second pass while one runs";

    gate.complete();
    ASSERT_TRUE(workUntil([&] { return erasure.isReady() && !runtime.passing() && runtime.room(); }));
    wendl::test::settleRealWork();
    EXPECT_FALSE(runtime.passing());
    EXPECT_EQ(runtime.passes(), held + 1);
    EXPECT_NE(runtime.room(), room);
    EXPECT_TRUE(node.bitchatErrors.empty());
}

// The user's gesture starts the handshake from our side: Noise message 1 goes to the peer in a
// frame addressed to it; the private generation's refusals come back unchanged.
TEST_F(BitchatRuntimeLab, StartPrivateWithAGestureSendsTheFirstHandshakeMessage)
{
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    finish(peer.publish());
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime.running() && !peer.writes().empty(); }, std::chrono::seconds(30)));
    const QString sender = QString::fromStdString(peer.vectors["sender"].get<std::string>());
    // Noise message 1 (32 bytes) in type-16 frames to the peer, whole or reassembled from fragments.
    const auto handshakes = [&] {
        std::map<QByteArray, std::map<int, QByteArray>> streams;
        std::vector<wendl::BitchatFrame> frames;
        for (const QByteArray &write : peer.writes()) {
            const std::optional<wendl::BitchatFrame> frame = wendl::BitchatFrame::tryDecode(write);
            if (!frame) {
                continue;
            }
            const std::optional<wendl::BitchatFragment> fragment = wendl::BitchatFragment::tryDecode(*frame);
            if (!fragment) {
                frames.push_back(*frame);
                continue;
            }
            auto &parts = streams[fragment->streamId().toByteArray()];
            parts[fragment->index()] = fragment->data().toByteArray();
            if (int(parts.size()) == fragment->total()) {
                QByteArray whole;
                for (const auto &[index, data] : parts) {
                    whole += data;
                }
                if (const auto inner = wendl::BitchatFrame::tryDecode(whole)) {
                    frames.push_back(*inner);
                }
            }
        }
        int count = 0;
        for (const wendl::BitchatFrame &frame : frames) {
            const std::optional<QByteArray> payload = wendl::BitchatPayload::tryDecode(frame);
            count += frame.type() == 16 && frame.recipient() &&
                             frame.recipient()->toByteArray().toHex() == sender.toLatin1() && payload &&
                             payload->size() == 32
                         ? 1
                         : 0;
        }
        return count;
    };

    EXPECT_EQ(finish(wendl::toTask(runtime.startPrivate(sender.toUpper(), gesture()))),
              QStringLiteral("Original private opening unavailable"));
    // The persona's data binds in the pass after the run came up; until then the start is refused.
    std::optional<QString> started = QStringLiteral("(not tried)");
    ASSERT_TRUE(runUntil(
        [&] {
            started = finish(wendl::toTask(runtime.startPrivate(sender, gesture())));
            return !started || *started != QStringLiteral("Original private opening unavailable");
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(started, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return handshakes() == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(runtime.failed());
    EXPECT_TRUE(node.bitchatErrors.empty());
}

TEST_F(BitchatRuntimeLab, PrivateCallsWithoutAPrivatePersonaFail)
{
    TestNode &node = adult();
    BitchatDiscoveryRuntime &runtime = *node.bitchatRuntime();
    ASSERT_EQ(choose(node, false), std::nullopt);
    EXPECT_EQ(finish(wendl::toTask(runtime.startPrivate(QStringLiteral("0011223344556677"), gesture()))),
              QStringLiteral("Original private persona unavailable"));
    const QString persona(16, u'1');
    const QString message(64, u'2');
    // The address is checked first, without any generation.
    EXPECT_EQ(finish(wendl::toTask(runtime.privateImage(
                  BitchatMediaKey::publicItem(QString(16, u'3'), message, persona), [] { return true; }))),
              QStringLiteral("Expected a private media address"));
    EXPECT_EQ(finish(wendl::toTask(runtime.privateVoice(
                  BitchatMediaKey::privateItem(message, QString(64, u'4'), false, persona), [] { return true; }))),
              QStringLiteral("Bitchat history retired: privateVoice (owner)"));
}

TEST_F(BitchatRuntimeLab, ASecondRuntimeCannotBindTheSameTransport)
{
    TestNode &node = adult();
    ASSERT_TRUE(node.bitchatRuntime());
    // The transport keeps its first owner; the foreign registry check comes first for a stranger.
    auto second = std::make_shared<BitchatDiscoveryRuntime>(
        nullptr, nullptr, node.bitchatMode(), [](std::exception_ptr) {}, nullptr, nullptr, node.services(),
        node.service().bitchatRuntimePort(), node.database());
    try {
        second->onInit();
        ADD_FAILURE() << "bound twice";
    } catch (const wendl::StateError &error) {
        EXPECT_STREQ(error.what(), "Original Bitchat owner unavailable");
    }
    AppServices other;
    EXPECT_THROW(std::make_shared<BitchatDiscoveryRuntime>(nullptr, nullptr, node.bitchatMode(),
                                                           [](std::exception_ptr) {}, nullptr, nullptr, other,
                                                           node.service().bitchatRuntimePort(), node.database()),
                 wendl::ArgumentError);
}

} // namespace
} // namespace wendloper::test

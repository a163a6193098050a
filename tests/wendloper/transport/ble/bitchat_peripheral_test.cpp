// The Bitchat GATT server side on a backend stand-in and the channel in memory, with a host the
// test builds: write answers, claims, notification lengths, subscriptions and closes.

#include "transport/ble/bitchat_peripheral.h"

#include "transport/ble/universal_ble_backend.h"

#include "testing/fake_platform_channels.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace wendloper;

namespace {

struct FakeBackend final : BitchatPeripheralBackend {
    const BitchatPeripheralHost *host = nullptr;
    int epoch = 1;
    std::set<QString> ownSubscribers;
    std::vector<BleEvent> events;
    std::optional<int> notificationLength;
    std::vector<std::pair<QString, QByteArray>> notified;

    bool holdsBitchatHost(const BitchatPeripheralHost *held) const override { return held == host; }
    bool isDisposed() const override { return false; }
    bool gattServerRunning() const override { return true; }
    int availabilityEpoch() const override { return epoch; }
    bool hasPeripheralSubscription(const QString &device) const override { return ownSubscribers.count(device); }
    void emitEvent(const BleEvent &event) override { events.push_back(event); }
    QCoro::Task<std::optional<int>> maximumNotificationLength(QString) override { co_return notificationLength; }
    QCoro::Task<> notify(QString device, QByteArray value) override
    {
        notified.emplace_back(device, value);
        co_return;
    }
};

const QString channelName = QStringLiteral("wendloper_app.ble.bitchat.advertising");
// 24 characters from letters, '-' and '_', the shape a claim's answer must have; the wrong answers
// further down miss it by length, character or type.
const QString clientId = QStringLiteral("abcdefghijklmnopqrstuv-_");

class BitchatPeripheralTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the host exists here. holdsBitchatHost()
    // compares against this pointer.
    BitchatPeripheralTest() { backend.host = host.get(); }

    // Subscribes the central and claims it, the native side answering `answer`.
    void claim(const QString &device, const QVariant &answer = clientId)
    {
        channels.answerWith(channelName, QStringLiteral("claimPeripheral"), answer);
        host->subscription(device, true);
        claimed = host->accept(device, [] { return true; });
        wendl::test::settle();
        // A failed claim is ready too; cases look at hasError() for the outcome.
        ASSERT_TRUE(claimed.isReady());
    }
    std::shared_ptr<BitchatPeripheralClient> client(const QString &device) { return host->client(device); }

    FakeBackend backend;
    FakePlatformChannels channels;
    // Declared after the backend and the channels it is built on, so it is released before them.
    std::shared_ptr<BitchatPeripheralHost> host = std::make_shared<BitchatPeripheralHost>(
        backend, platform::MethodChannel(channels, channelName), [] { return true; });
    wendl::Future<void> claimed = wendl::Future<void>::ready();
};

TEST_F(BitchatPeripheralTest, OnlyAWholeWriteFromAClaimedCentralIsAccepted)
{
    EXPECT_EQ(BitchatAdvertisement::channelName, channelName);
    claim(QStringLiteral("c1"));
    ASSERT_FALSE(claimed.hasError());
    const QVariantMap asked = channels.lastArguments(channelName, QStringLiteral("claimPeripheral")).toMap();
    EXPECT_EQ(asked.value(QStringLiteral("token")).toString(), host->service().token());
    EXPECT_EQ(host->service().token().size(), 24);
    EXPECT_EQ(asked.value(QStringLiteral("device")).toString(), QStringLiteral("c1"));
    // c2 is subscribed but not accepted, which gives the table a central without a claim.
    host->subscription(QStringLiteral("c2"), true);

    struct Row {
        const char *name;
        QString device;
        int offset;
        QByteArray bytes;
        std::optional<int> answer;
    };
    // 13 is what a refused write gets; nullopt means accepted. 512 bytes pass and 513 do not, and
    // an offset of 1 is refused even for 4 bytes.
    const std::vector<Row> rows = {
        {"offset 1", QStringLiteral("c1"), 1, QByteArray(4, 'x'), 13},
        {"513 bytes", QStringLiteral("c1"), 0, QByteArray(513, 'x'), 13},
        {"subscribed, never claimed", QStringLiteral("c2"), 0, QByteArray(4, 'x'), 13},
        {"never subscribed", QStringLiteral("c3"), 0, QByteArray(4, 'x'), 13},
        {"512 bytes at offset 0", QStringLiteral("c1"), 0, QByteArray(512, 'y'), std::nullopt},
    };
    for (const Row &row : rows) {
        // Events are cleared per row, so after the loop just the last row's event is left; the
        // accepted write has to stay last for the checks below.
        backend.events.clear();
        EXPECT_EQ(host->receive(row.device, row.offset, row.bytes), row.answer) << row.name;
        EXPECT_EQ(backend.events.size(), row.answer ? 0u : 1u) << row.name;
    }
    ASSERT_EQ(backend.events.size(), 1u);
    const BleEvent &data = backend.events.front();
    EXPECT_EQ(data.type, BleEventType::data);
    EXPECT_EQ(data.role, BleRole::peripheral);
    EXPECT_EQ(data.protocol, BleProtocol::bitchat);
    EXPECT_EQ(data.value, QByteArray(512, 'y'));

    // A new availability epoch retires the host: every write is refused.
    backend.epoch = 2;
    EXPECT_EQ(host->receive(QStringLiteral("c1"), 0, QByteArray(4, 'x')), 13);
    // The client is still registered after the epoch moves; it just no longer counts as current.
    EXPECT_FALSE(client(QStringLiteral("c1"))->current());
}

TEST_F(BitchatPeripheralTest, AClaimOfTheWrongShapeFailsAndRetiresTheClient)
{
    // The four answers fail by length (23), by character ('+'), by type (a number) and by absence.
    for (const QVariant &answer : {QVariant(QString(23, u'a')), QVariant(QString(24, u'+')), QVariant(24), QVariant()}) {
        // The answer's text goes into the device name, so each row claims a central of its own;
        // the number gives c24.
        const QString device = QStringLiteral("c") + answer.toString();
        claim(device, answer);
        ASSERT_TRUE(claimed.hasError());
        wendl::test::expectError<wendl::FormatError>([&] { wendl::test::run(claimed); },
                                                     QStringLiteral("Invalid original peripheral claim"));
        // The entry stays in the host without an id, and its writes are refused like those of a
        // central that was never claimed.
        EXPECT_FALSE(client(device)->clientId());
        EXPECT_EQ(host->receive(device, 0, QByteArray(4, 'x')), 13);
    }
    // A second accept of the same central is refused.
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(host->accept(QString(QStringLiteral("c") + QString(23, u'a')), [] { return true; })); },
        QStringLiteral("Original foreign subscription unavailable"));
}

TEST_F(BitchatPeripheralTest, ANotificationLongerThanTheCentralsLengthFails)
{
    claim(QStringLiteral("c1"));
    const std::shared_ptr<BitchatPeripheralClient> held = client(QStringLiteral("c1"));
    struct Row {
        std::optional<int> given;
        int length;
    };
    // The length is held between 20 and 512: 4 becomes 20, 600 becomes 512, 185 stays, and no
    // answer gives 20. One client serves the rows, so a length kept from an earlier row would fail
    // here.
    for (const Row &row : {Row{std::nullopt, 20}, Row{185, 185}, Row{4, 20}, Row{600, 512}}) {
        backend.notificationLength = row.given;
        EXPECT_EQ(wendl::test::run(held->maximumPacketLength()), row.length);
        backend.notified.clear();
        wendl::test::run(held->send(QByteArray(row.length, 'n')));
        ASSERT_EQ(backend.notified.size(), 1u);
        EXPECT_EQ(backend.notified.front().second.size(), row.length);
        wendl::test::expectError<wendl::StateError>(
            [&] { wendl::test::run(held->send(QByteArray(row.length + 1, 'n'))); },
            QStringLiteral("Foreign packet exceeds the original ATT value length"));
        // Still one: the oversized packet is refused before it reaches the backend.
        EXPECT_EQ(backend.notified.size(), 1u);
    }
}

TEST_F(BitchatPeripheralTest, AnOwnSubscriptionEndsTheBitchatOne)
{
    claim(QStringLiteral("c1"));
    // Held here so that the client can be asked after the host has ended its subscription.
    const std::shared_ptr<BitchatPeripheralClient> held = client(QStringLiteral("c1"));
    // Drops whatever the claim emitted, so the one disconnect below comes from the own
    // subscription.
    backend.events.clear();
    host->principalSubscribed(QStringLiteral("c1"));
    EXPECT_FALSE(held->current());
    ASSERT_EQ(backend.events.size(), 1u);
    EXPECT_EQ(backend.events.front().type, BleEventType::disconnected);
    EXPECT_EQ(host->receive(QStringLiteral("c1"), 0, QByteArray(4, 'x')), 13);

    // While it holds the own subscription, a Bitchat one is ignored.
    backend.ownSubscribers.insert(QStringLiteral("c1"));
    backend.events.clear();
    host->subscription(QStringLiteral("c1"), true);
    EXPECT_TRUE(backend.events.empty());
    EXPECT_FALSE(host->subscriptionToken(QStringLiteral("c1")));
}

// A claim that never brought a client id can only go with the whole service: the host's close
// fails with that, and its retry, once the service closed, releases the rest.
TEST_F(BitchatPeripheralTest, AClaimWithoutAClientIdWaitsForTheServiceToClose)
{
    claim(QStringLiteral("good"));
    claim(QStringLiteral("bad"), QString(23, u'a'));
    // The channel has an answer for both methods, so the failure below comes from the missing
    // client id, not from the channel.
    channels.answerWith(channelName, QStringLiteral("closePeripheral"), QVariant());
    channels.answerWith(channelName, QStringLiteral("retryClosePeripheral"), QVariant());

    wendl::Future<void> closed = host->close();
    wendl::test::settle();
    ASSERT_TRUE(closed.isReady());
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(closed); },
                                                QStringLiteral("Unknown original claim requires parent closure"));
    // The service is closed although the host's close failed, and that is what lets the retry
    // release the entry for bad.
    EXPECT_TRUE(host->service().isClosed());
    const QVariantMap released = channels.lastArguments(channelName, QStringLiteral("closePeripheral")).toMap();
    EXPECT_EQ(released.value(QStringLiteral("client")).toString(), clientId);
    EXPECT_FALSE(client(QStringLiteral("good")));
    EXPECT_TRUE(host->close().hasError()) << "a close without retry shares the failed one";

    // The argument asks for a retry. Without it the call above got the first failure back.
    wendl::test::run(host->close(true));
    EXPECT_FALSE(client(QStringLiteral("bad")));
    EXPECT_FALSE(host->subscriptionToken(QStringLiteral("bad")));
    EXPECT_EQ(channels.methods(channelName).count(QStringLiteral("retryClosePeripheral")), 0)
        << "the released client is not asked again";
}

} // namespace

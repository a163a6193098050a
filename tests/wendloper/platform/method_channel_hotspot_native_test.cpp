// The method-channel hotspot driver as this build makes it (no native side), and with its flags
// switched on over a test channel; the hosted network's own rules.

#include "platform/hotspot_native_factory.h"
#include "platform/method_channel_hotspot_native.h"
#include "platform/windows_hotspot_native.h"

#include "testing/fake_platform_channels.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

const QString kChannel = QString::fromLatin1(MethodChannelHotspotNative::channelName);
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
// The same 24 letters as kToken in upper case, so a comparison that ignored case would take the
// two owners for one.
const QString kOtherToken = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX");
const wendl::HotspotParameters kParameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                           QStringLiteral("DIRECT-wendl"));

// The defaults form an answer the driver accepts; a test passes its own value for what it wants
// refused. The arguments are QVariant so that values of the wrong type can be sent too.
QVariantMap hostAnswer(const QVariant &addresses = QVariantList{QStringLiteral("192.168.49.1")},
                       const QVariant &password = QStringLiteral("correct horse"))
{
    return {{QStringLiteral("ssid"), QStringLiteral("DIRECT-wendl")},
            {QStringLiteral("password"), password},
            {QStringLiteral("addresses"), addresses}};
}

// The default secret has 32 bytes, and the refusal cases include one of 31.
QVariantMap proxyAnswer(const QVariant &port = 4711, const QVariant &secret = QByteArray(32, 's'))
{
    return {{QStringLiteral("proxyPort"), port}, {QStringLiteral("proxySecret"), secret}};
}

// With the flags as the factory sets them, state reports neither role, host and join fail, and
// stop and close complete quietly. The empty call list at the end covers all of these steps
// together.
TEST(MethodChannelHotspotNativeTest, AsBuiltItRefusesEveryClaimWithoutCallingTheChannel)
{
    FakePlatformChannels channels;
    const std::unique_ptr<wendl::HotspotNative> driver = createHotspotNative(FastLanePlatform::linux, channels);
    // Looks at the concrete type, since the interface alone would not tell which driver the
    // factory chose.
    ASSERT_NE(dynamic_cast<MethodChannelHotspotNative *>(driver.get()), nullptr);
    EXPECT_EQ(wendl::test::run(driver->state()), (wendl::HotspotNativeState{false, false}));
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(driver->host(kToken)); },
                                                QStringLiteral("Hotspot unavailable or already owned"));
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(driver->join(kToken, kParameters)); },
                                                QStringLiteral("Hotspot unavailable or already owned"));
    // A token that was never claimed can be stopped without an error.
    wendl::test::run(driver->stop(kToken));
    wendl::test::run(driver->close());
    EXPECT_TRUE(channels.calls.empty());
    EXPECT_TRUE(driver->lostTokens().isEnded());

    // The platform is an argument, so the choice for Windows can be tested on any build.
    const std::unique_ptr<wendl::HotspotNative> windows = createHotspotNative(FastLanePlatform::windows, channels);
    EXPECT_NE(dynamic_cast<WindowsHotspotNative *>(windows.get()), nullptr);
}

// One driver goes through the whole sequence, so the order counts: host claims kToken, stop frees
// it, join claims kOtherToken, and close has to give that one up.
TEST(MethodChannelHotspotNativeTest, ReadsStateHostAndJoinAnswers)
{
    FakePlatformChannels channels;
    MethodChannelHotspotNative driver(channels, {.supported = true});
    EXPECT_EQ(wendl::test::run(driver.state()), (wendl::HotspotNativeState{false, false})); // no native side
    channels.answerWith(kChannel, QStringLiteral("state"),
                        QVariantMap{{QStringLiteral("canHost"), true}, {QStringLiteral("canJoin"), 1}});
    EXPECT_EQ(wendl::test::run(driver.state()), (wendl::HotspotNativeState{true, false})); // only true counts
    // An error from the platform reads the same as no native side: neither hosting nor joining,
    // and no exception from state().
    channels.failWith(kChannel, QStringLiteral("state"), QStringLiteral("UNAVAILABLE"));
    EXPECT_EQ(wendl::test::run(driver.state()), (wendl::HotspotNativeState{false, false}));

    channels.answerWith(kChannel, QStringLiteral("host"), hostAnswer());
    const wendl::HotspotHostNetwork hosted = wendl::test::run(driver.host(kToken));
    // The list in the answer becomes a set, so the order of addresses has no meaning.
    EXPECT_EQ(hosted.addresses(), (QSet<QString>{QStringLiteral("192.168.49.1")}));
    EXPECT_EQ(channels.lastArguments(kChannel, QStringLiteral("host")),
              QVariant(QVariantMap{{QStringLiteral("token"), kToken}}));
    // kToken still owns the driver after host, so another token is turned away. The message is the
    // same as for a driver that is switched off.
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(driver.join(kOtherToken, kParameters)); },
                                                QStringLiteral("Hotspot unavailable or already owned"));
    channels.answerWith(kChannel, QStringLiteral("stop"), QVariant());
    // Frees the ownership; without this the join below would be refused like the one above.
    wendl::test::run(driver.stop(kToken));

    channels.answerWith(kChannel, QStringLiteral("join"), proxyAnswer());
    const wendl::HotspotJoinedNetwork joined = wendl::test::run(driver.join(kOtherToken, kParameters));
    EXPECT_TRUE(joined.isProxyForm());
    EXPECT_EQ(joined.proxyPort, 4711);
    // The token travels in the same map as the fields of kParameters.
    const QVariantMap sent = channels.lastArguments(kChannel, QStringLiteral("join")).toMap();
    EXPECT_EQ(sent.value(QStringLiteral("token")), kOtherToken);
    EXPECT_EQ(sent.value(QStringLiteral("port")), 8443);
    EXPECT_EQ(sent.value(QStringLiteral("host")), QStringLiteral("192.168.49.1"));
    wendl::test::run(driver.close());
    EXPECT_EQ(channels.methods(kChannel).last(), QStringLiteral("stop")); // the close stopped the owned token
    EXPECT_TRUE(driver.lostTokens().isEnded());
}

// Every case gets a fresh channel and driver, so a claim left by one refused answer can't
// influence the next. The error must be a FormatError whose text depends on the method and on the
// binding flag.
TEST(MethodChannelHotspotNativeTest, RefusesMalformedAnswers)
{
    struct Case {
        const char *name;
        // Decides which join answer is accepted: a proxy port with its secret when false, a source
        // address alone when true.
        bool sourceBinding;
        QString method;
        QVariant answer;
        QString message;
    };
    const QString network = QStringLiteral("Invalid local hotspot network");
    const QString proxy = QStringLiteral("Invalid local hotspot proxy");
    const QString bound = QStringLiteral("Invalid joined hotspot interface");
    // Has the source address that binding asks for, but also a proxy port; the mixture is refused.
    QVariantMap proxyBesideSource{{QStringLiteral("sourceAddress"), QStringLiteral("192.168.49.2")},
                                  {QStringLiteral("proxyPort"), 4711}};
    const Case cases[] = {
        {"no addresses", false, QStringLiteral("host"), QVariantMap{{QStringLiteral("ssid"), QStringLiteral("x")},
                                                                    {QStringLiteral("password"), QStringLiteral("correct horse")}},
         network},
        {"an empty address set", false, QStringLiteral("host"), hostAnswer(QVariantList{}), network},
        {"a loopback address", false, QStringLiteral("host"), hostAnswer(QVariantList{QStringLiteral("127.0.0.1")}),
         network},
        {"an address that is not text", false, QStringLiteral("host"), hostAnswer(QVariantList{3232248065LL}), network},
        {"a 7-character password", false, QStringLiteral("host"), hostAnswer({}, QStringLiteral("1234567")), network},
        {"not a map", false, QStringLiteral("host"), QVariant(QStringLiteral("x")), network},
        {"a 31-byte secret", false, QStringLiteral("join"), proxyAnswer(4711, QByteArray(31, 's')), proxy},
        {"port 0", false, QStringLiteral("join"), proxyAnswer(0), proxy},
        {"port 65536", false, QStringLiteral("join"), proxyAnswer(65536), proxy},
        {"a port that is text", false, QStringLiteral("join"), proxyAnswer(QStringLiteral("4711")), proxy},
        {"a source address without binding", false, QStringLiteral("join"),
         QVariantMap{{QStringLiteral("sourceAddress"), QStringLiteral("192.168.49.2")}}, proxy},
        {"a proxy port beside the source address", true, QStringLiteral("join"), proxyBesideSource, bound},
        {"a loopback source address", true, QStringLiteral("join"),
         QVariantMap{{QStringLiteral("sourceAddress"), QStringLiteral("127.0.0.1")}}, bound},
        {"a proxy answer with binding", true, QStringLiteral("join"), proxyAnswer(), bound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformChannels channels;
        MethodChannelHotspotNative driver(channels, {.supported = true, .sourceBinding = c.sourceBinding});
        channels.answerWith(kChannel, c.method, c.answer);
        // Gives a stop an answer, because the driver may send one for the claimed token after a
        // refusal or on close.
        channels.answerWith(kChannel, QStringLiteral("stop"), QVariant());
        wendl::test::expectError<wendl::FormatError>(
            [&] {
                if (c.method == QStringLiteral("host")) {
                    wendl::test::run(driver.host(kToken));
                } else {
                    wendl::test::run(driver.join(kToken, kParameters));
                }
            },
            c.message);
        wendl::test::run(driver.close());
    }

    // The counterpart to the refusals: with binding on, the source address by itself is accepted
    // and returned unchanged.
    FakePlatformChannels channels;
    MethodChannelHotspotNative driver(channels, {.supported = true, .sourceBinding = true});
    channels.answerWith(kChannel, QStringLiteral("join"),
                        QVariantMap{{QStringLiteral("sourceAddress"), QStringLiteral("192.168.49.2")}});
    channels.answerWith(kChannel, QStringLiteral("stop"), QVariant());
    EXPECT_EQ(wendl::test::run(driver.join(kToken, kParameters)).sourceAddress, QStringLiteral("192.168.49.2"));
    wendl::test::run(driver.close());
}

// The order is the point of this test: join is under way, stop finishes, and only then does the
// platform's answer to the join arrive.
TEST(MethodChannelHotspotNativeTest, AStopDuringTheCallCancelsThePreparation)
{
    FakePlatformChannels channels;
    MethodChannelHotspotNative driver(channels, {.supported = true});
    wendl::Completer<void> release;
    // The answer is a good one but is held back until `release` completes, so the later failure
    // can't be blamed on its content.
    channels.holdWith(kChannel, QStringLiteral("join"), release.future(), proxyAnswer());
    channels.answerWith(kChannel, QStringLiteral("stop"), QVariant());
    // The task starts at once and is deliberately not awaited; it stays suspended at the held
    // channel call.
    QCoro::Task<wendl::HotspotJoinedNetwork> join = driver.join(kToken, kParameters);
    // Runs to its end while the join is still held, so a stop does not wait for the pending
    // answer.
    wendl::test::run(driver.stop(kToken));
    release.complete();
    // A task can be moved but not copied, hence std::move. The late answer must end in the
    // cancellation error and not in a joined network.
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(std::move(join)); },
                                                QStringLiteral("Hotspot preparation cancelled"));
    // The stop released the token.
    channels.answerWith(kChannel, QStringLiteral("join"), proxyAnswer());
    // The same token is used again, which shows that the cancellation applied to the earlier
    // attempt only and did not stick to the token.
    EXPECT_TRUE(wendl::test::run(driver.join(kToken, kParameters)).isProxyForm());
    wendl::test::run(driver.close());
}

TEST(HotspotHostNetworkTest, RefusesNetworksOutsideTheHotspotRules)
{
    // Returns a callable instead of a network, so that the constructor runs inside expectError,
    // where its exception is expected. Capturing by value keeps the arguments alive until then.
    const auto make = [](QSet<QString> addresses, QString password, QString ssid) {
        return [=] { wendl::HotspotHostNetwork(addresses, password, ssid); };
    };
    const QString message = QStringLiteral("Invalid local hotspot network");
    const QString password = QStringLiteral("correct horse");
    const QString ssid = QStringLiteral("DIRECT-wendl");
    // Each of the four attempts spoils one field and keeps the others good: no address, a loopback
    // address, a password of 7 characters, an empty ssid.
    wendl::test::expectError(make({}, password, ssid), message);
    wendl::test::expectError(make({QStringLiteral("127.0.0.1")}, password, ssid), message);
    wendl::test::expectError(make({QStringLiteral("192.168.49.1")}, QStringLiteral("1234567"), ssid), message);
    wendl::test::expectError(make({QStringLiteral("192.168.49.1")}, password, QString()), message);
    // Eight characters are accepted where seven were refused above, which fixes the lower limit
    // for the password.
    const wendl::HotspotHostNetwork network({QStringLiteral("192.168.49.1")}, QStringLiteral("12345678"), ssid);
    EXPECT_EQ(network.password(), QStringLiteral("12345678"));
}

} // namespace

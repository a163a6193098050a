// The application's relay platform over the runner's messenger and relay channel: the calls
// reach the runner, its answers and errors come back, and its "changed" reaches the application.
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"
#include "service/relay/relay_platform.h"

#include "relay_channel.h"
#include "runner_messenger.h"

#include "support/async_test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// The relay channel asks this object on each call it handles, and the test keeps the same object
// and rewrites its fields between calls. One channel can therefore be walked through mains,
// battery, unknown and refusal without being rebuilt.
class SwitchablePower final : public runner::PowerApi {
public:
    // An empty value stands for a power state the runner can't tell. It passes through the channel
    // and comes out of `powered()` as an empty optional, not as false.
    std::optional<bool> mains = true;
    // While set, setKeepAwake answers false whatever its argument is, so giving a lease back fails
    // just as taking one does.
    bool refuse = false;
    std::optional<bool> mainsPowered() override { return mains; }
    bool setKeepAwake(bool) override { return !refuse; }
};

TEST(HostChannelBridge, RelayPlatformTalksToTheRunnersRelayChannel)
{
    // Declared before the relay because the relay works through both objects, its sender lambda
    // holding the messenger by reference. Locals are destroyed in reverse order, so the relay goes
    // first.
    SwitchablePower power;
    runner::RunnerMessenger messenger;
    runner::RelayChannel relay(power, [&messenger](const std::string &method, const host::ChannelValue &arguments) {
        messenger.sendToApplication(runner::RelayChannel::kName, method, arguments);
    });
    // The reply is called inside the handler with the result of `handle`, so an answer is ready
    // before the native call returns. The lambda refers to the relay, which dies before the
    // messenger; no call may come through after that.
    messenger.setNativeHandler(runner::RelayChannel::kName,
                               [&relay](const std::string &method, const host::ChannelValue &arguments,
                                        const host::HostMessenger::Reply &reply) { reply(relay.handle(method, arguments)); });
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(channels, messenger);
    RelayPlatform platform(*channels);

    EXPECT_EQ(run(platform.powered()), std::optional<bool>(true));
    EXPECT_TRUE(run(platform.setActive(true)));
    EXPECT_TRUE(relay.keepAwakeHeld());

    // The spy starts after the lease was taken, so its count begins at 0 and covers just the
    // notice that follows.
    QSignalSpy changes(&platform, &RelayPlatform::changes);
    // Writing the field sends nothing. It is powerNotice that makes the runner speak to the
    // application, and settle lets the event loop deliver that before the count is read.
    power.mains = false;
    relay.powerNotice();
    settle();
    EXPECT_EQ(changes.count(), 1);
    // The lease taken above is gone although the application never gave it back: losing mains ends
    // it on the runner's side. A new request on battery is then answered with false, which is not
    // an error.
    EXPECT_FALSE(relay.keepAwakeHeld());
    EXPECT_FALSE(run(platform.setActive(true)));
    power.mains = std::nullopt;
    EXPECT_EQ(run(platform.powered()), std::nullopt);

    // In contrast to the plain false on battery, a power source that refuses the change turns into
    // an error with a code and a message. The call under test is the one giving the lease up.
    power.refuse = true;
    try {
        run(platform.setActive(false));
        ADD_FAILURE() << "a refused lease is raised";
    } catch (const platform::PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("UNAVAILABLE"));
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Suspend lease unavailable"));
    }

    // Detached, the runner's calls no longer reach the application.
    platform::detachHostMessenger(*channels, messenger);
    // The runner raises a second notice here, so a binding that was still attached would take the
    // count from 1 to 2.
    relay.powerNotice();
    settle();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(run(platform.powered()), std::nullopt);
}

TEST(HostChannelBridge, TheDesktopRunnerHasNoFindingEngine)
{
    // An engine exists in the process, but not behind the runner's messenger.
    FakeFindingEngine engine;
    // Two separate channel registries are built, one attached to the engine and one to the
    // runner's messenger. The bridge below gets the second, so a call recorded by the engine would
    // mean that the two are mixed up.
    auto elsewhere = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(elsewhere, engine);
    EXPECT_TRUE(platform::answersChannel(engine, FakeFindingEngine::channel));

    runner::RunnerMessenger messenger;
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(channels, messenger);
    // Support is found out by asking the messenger itself, and the answer is handed to the bridge
    // as a plain flag.
    const bool supported = platform::answersChannel(messenger, FakeFindingEngine::channel);
    EXPECT_FALSE(supported);
    wendl::ManualTimeSource stopwatch;
    platform::FindingNativeHost bridge(QString(64, QLatin1Char('a')), {}, [] { return true; }, *channels, supported,
                                       stopwatch);
    EXPECT_FALSE(run(bridge.initialize()));
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_FALSE(bridge.available());
    EXPECT_FALSE(bridge.canPrepareSearch());
    EXPECT_FALSE(bridge.canPrepareLost());
    EXPECT_FALSE(bridge.canFeedback());
    EXPECT_FALSE(bridge.canCapturePoint());
    EXPECT_FALSE(bridge.canRequestUwbPermission());
    EXPECT_FALSE(bridge.canUwb());
    EXPECT_FALSE(run(bridge.configureUwb(true)));
    try {
        // The reservation fails in the call itself and not through a task, so there is no `run`
        // around it.
        bridge.reserveSearch({}, {}, {}, nullptr);
        ADD_FAILURE() << "a bridge without an engine reserves nothing";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Finding search reservation unavailable"));
    }
    platform::detachHostMessenger(*channels, messenger);
    platform::detachHostMessenger(*elsewhere, engine);
}

TEST(HostChannelBridge, BytesCrossTheRunnersMessengerUnchanged)
{
    // All 256 byte values are used because a detour through text would damage some of them, such
    // as 0 or those above 127.
    QByteArray every;
    for (int i = 0; i < 256; ++i) {
        every.append(static_cast<char>(i));
    }
    runner::RunnerMessenger messenger;
    std::optional<host::ChannelValue> received;
    // Echoing the arguments lets one call check both directions: `received` shows what reached the
    // runner, and `answer` what came back to the application.
    messenger.setNativeHandler("test/bytes", [&](const std::string &, const host::ChannelValue &arguments,
                                                 const host::HostMessenger::Reply &reply) {
        received = arguments;
        reply(host::ChannelReply::success(arguments));
    });
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(channels, messenger);
    // The second entry is a real string beside the bytes, so the test also sees that the two kinds
    // stay apart and text does not arrive as bytes.
    QVariantMap sent{{QStringLiteral("payload"), every}, {QStringLiteral("text"), QStringLiteral("payload")}};
    const QVariant answer = run(channels->invokeMethod(QStringLiteral("test/bytes"), QStringLiteral("echo"), sent));
    ASSERT_TRUE(received);
    const auto *bytes = received->find("payload")->as<host::ChannelBytes>();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->data.size(), 256u);
    // The last value appended was 255. Where char is signed it was stored as -1, and the same bits
    // read as an unsigned byte give 0xFF again.
    EXPECT_EQ(bytes->data.back(), 0xFF);
    EXPECT_TRUE(received->find("text")->as<std::string>());
    EXPECT_EQ(answer.toMap().value(QStringLiteral("payload")).typeId(), QMetaType::QByteArray);
    EXPECT_EQ(answer.toMap(), sent);
    platform::detachHostMessenger(*channels, messenger);
}

} // namespace
} // namespace wendloper

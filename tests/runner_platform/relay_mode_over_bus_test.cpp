// Relay mode end to end on the desktop: the application's relay mode service over the runner's
// messenger and relay channel, the Linux power source and lease over test UPower and login1 servers
// on a private system bus.
#include "app/graph/host_channel_bridge.h"
#include "platform/platform_channels.h"
#include "service/relay/android_discovery_service.h"
#include "service/relay/relay_mode_service.h"
#include "testing/fake_preference_store.h"

#include "linux_power.h"
#include "relay_channel.h"
#include "runner_messenger.h"
#include "system_bus_fixture.h"

#include "core/time_source.h"
#include "support/async_test_support.h"

#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::PrivateSystemBus;
using wendl::test::run;

// Joins the application's relay service to the runner's relay channel through one messenger, with
// power facts and the lease coming from a private bus. Requests travel from the service through
// the platform channels and the messenger's native handler to the channel, which works on
// LinuxPower. Power changes travel back from the bus signal through powerNotice and the messenger
// to the service. The main event loop has to run for that return path, hence the wait after
// unplugging.
TEST(RelayModeOverTheBus, SwitchingOnIsActiveOnMainsThenWaitsForPowerOnBattery)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    runner::RunnerMessenger messenger;
    std::unique_ptr<runner::RelayChannel> channel;
    runner::LinuxPower power(bus.client(), QString(), [&channel] {
        // The power source is built before the channel that uses it, so a notice may find no
        // channel yet and is then ignored.
        if (channel) {
            channel->powerNotice();
        }
    });
    channel = std::make_unique<runner::RelayChannel>(
        power, [&messenger](const std::string &method, const host::ChannelValue &arguments) {
            messenger.sendToApplication(runner::RelayChannel::kName, method, arguments);
        });
    messenger.setNativeHandler(runner::RelayChannel::kName,
                               [&channel](const std::string &method, const host::ChannelValue &arguments,
                                          const host::HostMessenger::Reply &reply) {
                                   reply(channel->handle(method, arguments));
                               });
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(channels, messenger);

    wendl::ManualTimeSource time;
    AndroidDiscoveryService bridge(*channels, time, false);
    QProperty<bool> allowed{true};
    FakePreferenceStore preferences;
    std::vector<bool> performance;
    auto service = std::make_unique<RelayModeService>(
        bridge, QBindable<bool>(&allowed), []() -> QCoro::Task<> { co_return; }, preferences,
        [&performance](bool on) { performance.push_back(on); }, *channels, true);
    // The service is awaited until ready before it is switched on, so its start-up work cannot
    // overlap the request.
    run(service->ready());

    run(service->setEnabled(true, nullptr));
    EXPECT_EQ(service->state(), RelayModeState::active);
    EXPECT_TRUE(power.leaseHeld());
    EXPECT_TRUE(bus.leaseOpen());
    ASSERT_FALSE(performance.empty());
    EXPECT_TRUE(performance.back());

    // Unplugged: the runner drops the lease and tells the application, which waits for power.
    bus.upower().battery = true;
    bus.announcePowerChange();
    // Nothing is asked of the service here; its state changes only because the signal was carried
    // all the way up to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->state() == RelayModeState::waitingForPower; }, 10000));
    EXPECT_TRUE(bus.leaseClosed());
    EXPECT_FALSE(performance.back());
    // The user's choice outlives the pause: enabled stays true while the state is waiting for
    // power.
    EXPECT_TRUE(service->enabled());

    // Taken down from the top: the service closes and goes while the channels still reach the
    // runner, then the messenger is detached, and the relay channel closes last.
    run(service->onClose());
    service.reset();
    platform::detachHostMessenger(*channels, messenger);
    channel->close();
}

} // namespace
} // namespace wendloper

// The battery through UPower's display device: python-dbusmock's upower template on a private bus
// standing in for the system bus.

#include "platform/upower_battery_plugin.h"
#include "service/diagnostics/plugin_battery_source.h"
#include "transport/ble/battery_mode_service.h"

#include "support/async_test_support.h"
#include "support/dbus_mock_bus.h"

#include "core/time_source.h"

#include <QDBusMessage>
#include <QDBusObjectPath>

#include <gtest/gtest.h>

using namespace wendloper;
using platform::UPowerBatteryPlugin;

namespace {

const QString kUPower = QStringLiteral("org.freedesktop.UPower");
// Differs from the name given to the bus without UPower, because both buses are open at once in
// that test.
const QString kConnection = QStringLiteral("wendl-upower-test");

// UPower's device states.
constexpr uint kCharging = 1;
constexpr uint kDischarging = 2;
constexpr uint kFullyCharged = 4;

// Each test gets a mock bus of its own and a clock that stands still unless the test moves it, so
// no device state passes from one test to the next.
class UPowerBattery : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test talks to a mock that
    // did not start.
    void SetUp() override { ASSERT_TRUE(upower.ready()) << "the mock UPower did not start (python3-dbusmock, dbus-daemon)"; }

    // Sets properties of the display device; each one set is a PropertiesChanged.
    void setDisplayDevice(const QVariantMap &properties)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kUPower, QStringLiteral("/org/freedesktop/UPower"),
                                                           QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("SetDeviceProperties"));
        call.setArguments({QVariant::fromValue(QDBusObjectPath(UPowerBatteryPlugin::kDisplayDevice)), properties});
        // The call blocks until the mock replies, so the new values are in place before the next
        // read.
        const QDBusMessage reply = upower.bus().call(call);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    void setBattery(double percent, uint state)
    {
        // The C++ types decide the D-Bus types: uint travels as u and double as d, as UPower
        // declares State and Percentage.
        setDisplayDevice({{QStringLiteral("IsPresent"), true},
                          {QStringLiteral("Percentage"), percent},
                          {QStringLiteral("State"), state}});
    }
    // Builds a new plugin and source for each reading, so nothing remembered from an earlier one
    // can hide a wrong result. The bus is a parameter so that a test can also read where UPower is
    // missing.
    BatteryReading read(QDBusConnection bus)
    {
        PluginBatterySource source(std::make_shared<UPowerBatteryPlugin>(bus), clock);
        return wendl::test::run(source.read());
    }

    wendl::ManualTimeSource clock;
    wendl::test::DbusMockBus upower{QStringLiteral("upower"), kUPower, kConnection};
};

TEST_F(UPowerBattery, TheDisplayDeviceReadsAsPercentAndCharging)
{
    EXPECT_TRUE(read(upower.bus()).isEmpty()); // the template's display device is not present

    setBattery(42, kDischarging);
    EXPECT_EQ(read(upower.bus()), (BatteryReading{42, false}));
    // A full battery counts as charging: state 4 gives true just as state 1 does below.
    setBattery(100, kFullyCharged);
    EXPECT_EQ(read(upower.bus()), (BatteryReading{100, true}));
    // The percentage is rounded to the nearest whole number: 57.6 gives 58, where cutting off the
    // fraction would give 57.
    setBattery(57.6, kCharging);
    EXPECT_EQ(read(upower.bus()), (BatteryReading{58, true}));

    // Percentage and State keep their last values in the mock, so the empty reading can come from
    // IsPresent alone.
    setDisplayDevice({{QStringLiteral("IsPresent"), false}});
    EXPECT_TRUE(read(upower.bus()).isEmpty());
}

TEST_F(UPowerBattery, ABusWithoutUPowerGivesTheEmptyReading)
{
    wendl::test::DbusMockBus empty{QString(), QString(), QStringLiteral("wendl-upower-none")};
    ASSERT_TRUE(empty.ready());
    EXPECT_TRUE(read(empty.bus()).isEmpty());
}

TEST_F(UPowerBattery, APropertyChangeMakesBatteryModeReadAgain)
{
    // Set before the service starts, so that its first reading is 80 percent and the band begins
    // at normal.
    setBattery(80, kDischarging);
    PluginBatterySource source(std::make_shared<UPowerBatteryPlugin>(upower.bus()), clock);
    // The service is bound to these properties, so they are declared before it and destroyed after
    // it.
    QProperty<int> links{0};
    QProperty<bool> allowed{true};
    QProperty<RelayModeState> relay{RelayModeState::stopped};
    BatteryModeService mode(QBindable<int>(&links), QBindable<bool>(&allowed), true, {},
                            QBindable<RelayModeState>(&relay), source, clock);
    mode.onInit();
    // The reading arrives over D-Bus, so the event loop has to run before the band can change.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return mode.batteryBand() == BatteryBand::normal; }, 60000, 10));

    // No timer fires on the manual clock: only the change notice can lead to this read.
    setDisplayDevice({{QStringLiteral("Percentage"), 9.0}});
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return mode.batteryBand() == BatteryBand::critical; }, 60000, 10));
    // A critical band alone brings the lowest power mode here: the other inputs have not changed
    // since the start.
    EXPECT_EQ(mode.powerMode(), RuntimePowerMode::ultraLowPower);
    // Closes the service while the source, clock and properties it was given still exist.
    wendl::test::run(mode.onClose());
}

} // namespace

/*
 * Runs QtBlePlugin against the machine's own Bluetooth stack, first alone and then under
 * UniversalBleBackend, and checks that a missing adapter brings quick, steady answers and failing
 * calls. Tasks run to their end one at a time, failureOf turns a WendlError into its text, and a
 * process-wide Qt message handler counts log lines. Both tests skip themselves if a working radio
 * turns up.
 */
#include "platform/qt_ble_plugin.h"
#include "transport/ble/universal_ble_backend.h"

#include "support/async_test_support.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstring>

using namespace wendloper;
using platform::BleAdapterState;
using platform::QtBlePlugin;

namespace {

// Counts the warnings of the platform log while it lives.
class PlatformWarnings {
public:
    PlatformWarnings() { previous_ = qInstallMessageHandler(&PlatformWarnings::handle); }
    ~PlatformWarnings() { qInstallMessageHandler(previous_); }
    static int count;

private:
    // Qt calls this as a plain function, so the count has to be static. Messages are not passed on
    // to the previous handler while the object lives.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &)
    {
        if (type == QtWarningMsg && context.category && std::strcmp(context.category, "wendl.platform") == 0) {
            ++count;
        }
    }
    QtMessageHandler previous_ = nullptr;
};
int PlatformWarnings::count = 0;

// An empty string means that the task ended without a WendlError; an exception of another type
// passes through to the test.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        wendl::test::run(std::move(task));
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return {};
}

} // namespace

// This machine, like CI's, has no Bluetooth adapter and usually no BlueZ.
TEST(QtBlePluginTest, WithoutAdapterAnswersQuicklyAndFailsCleanly)
{
    QtBlePlugin plugin;
    // The static count outlives a single object, so it starts from zero here. The plugin already
    // exists, so warnings from its construction are not counted.
    PlatformWarnings::count = 0;
    PlatformWarnings warnings;
    QElapsedTimer elapsed;
    elapsed.start();
    const BleAdapterState first = wendl::test::run(plugin.adapterState());
    EXPECT_LT(elapsed.elapsed(), 1000) << "an absent radio is a normal state, not a wait";
    if (first == BleAdapterState::poweredOn) {
        GTEST_SKIP() << "a Bluetooth adapter is present";
    }
    EXPECT_TRUE(first == BleAdapterState::unsupported || first == BleAdapterState::other);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(wendl::test::run(plugin.adapterState()), first);
    }
    EXPECT_EQ(PlatformWarnings::count, 1) << "five queries, one log line";

    EXPECT_FALSE(wendl::test::run(plugin.peripheralCapabilities()).peripheral);
    EXPECT_NE(wendl::test::run(plugin.peripheralAdapterState()), BleAdapterState::poweredOn);
    EXPECT_FALSE(failureOf(plugin.startScan({UniversalBleBackend::ownService}, platform::BleScanMode::balanced))
                     .isEmpty());
    EXPECT_FALSE(failureOf(plugin.connectDevice(QStringLiteral("AA:BB:CC:00:00:01"))).isEmpty());
    EXPECT_EQ(plugin.canonicalDeviceId(QStringLiteral("aa:bb:cc:00:00:01")), "AA:BB:CC:00:00:01");
    EXPECT_EQ(PlatformWarnings::count, 1);
}

TEST(QtBlePluginTest, BackendOverPluginWithoutAdapterReportsCentralOnly)
{
    // Plugin and clock are declared before the backend that uses them, so they are destroyed after
    // it.
    QtBlePlugin plugin;
    wendl::RealTimeSource time;
    wendl::ProtocolClock clock(time);
    UniversalBleBackend backend(clock.nowFunction(), plugin);
    if (wendl::test::run(backend.availability()) == BleAvailability::ready) {
        GTEST_SKIP() << "a Bluetooth adapter is present";
    }
    const BleCapabilities capabilities = wendl::test::run(backend.capabilities());
    // Central stays true without a radio; the absence shows in the availability and in the failing
    // calls below.
    EXPECT_TRUE(capabilities.central);
    EXPECT_FALSE(capabilities.peripheral);
    EXPECT_EQ(failureOf(backend.startPeripheral()), "BLE peripheral unavailable");
    EXPECT_FALSE(failureOf(backend.startScan()).isEmpty());
    EXPECT_FALSE(failureOf(backend.connect(QStringLiteral("AA:BB:CC:00:00:01"))).isEmpty());
    wendl::test::run(backend.dispose());
    EXPECT_EQ(failureOf(backend.connect(QStringLiteral("AA:BB:CC:00:00:01"))), "BLE backend disposed");
}

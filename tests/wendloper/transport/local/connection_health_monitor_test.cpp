#include "transport/local/connection_health_monitor.h"

#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "testing/fake_connection_map.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

class ConnectionHealthMonitorTest : public ::testing::Test {
protected:
    ConnectionHealthMonitorTest()
    {
        services.add<LoggingService>(std::make_shared<LoggingService>(
            true, [this](LogLevel, const QString &entry) { logs.append(entry); }));
        services.add<ConnectionService>(connections);
        monitor = &services.add(std::make_shared<ConnectionHealthMonitor>(services));
    }

    ~ConnectionHealthMonitorTest() override { run(services.reset()); }

    QStringList logs;
    AppServices services;
    std::shared_ptr<FakeConnectionMap> connections = std::make_shared<FakeConnectionMap>();
    ConnectionHealthMonitor *monitor = nullptr;
};

TEST_F(ConnectionHealthMonitorTest, StartsInTheForegroundWithTheShortDelayAndSaysSo)
{
    EXPECT_TRUE(monitor->foreground());
    EXPECT_EQ(monitor->endpointLostDelay(), std::chrono::seconds(15));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs[0].contains(QStringLiteral("Connection health manager started")));
}

TEST_F(ConnectionHealthMonitorTest, ALostDeviceLeavesTheHeartbeatTablesAndOthersStay)
{
    monitor->markDeviceReady(QStringLiteral("a"));
    monitor->markDeviceReady(QStringLiteral("b"));
    monitor->markAlive(QStringLiteral("a"));
    monitor->markAlive(QStringLiteral("b"));
    Q_EMIT connections->deviceReady(QStringLiteral("a")); // other events change nothing
    EXPECT_TRUE(monitor->isWatched(QStringLiteral("a")));

    Q_EMIT connections->deviceLost(QStringLiteral("a"));
    EXPECT_FALSE(monitor->isWatched(QStringLiteral("a")));
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), std::nullopt);
    EXPECT_TRUE(monitor->isWatched(QStringLiteral("b")));
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("b")), 0);
}

TEST_F(ConnectionHealthMonitorTest, AClosedMonitorNoLongerFollowsTheEvents)
{
    monitor->markDeviceReady(QStringLiteral("a"));
    run(monitor->onClose());
    Q_EMIT connections->deviceLost(QStringLiteral("a"));
    EXPECT_TRUE(monitor->isWatched(QStringLiteral("a")));
}

TEST_F(ConnectionHealthMonitorTest, ThePowerModesSetTheEndpointLostDelay)
{
    monitor->enterPowerSavingMode();
    EXPECT_FALSE(monitor->foreground());
    EXPECT_EQ(monitor->endpointLostDelay(), std::chrono::seconds(45));
    monitor->enterPerformanceMode();
    EXPECT_TRUE(monitor->foreground());
    EXPECT_EQ(monitor->endpointLostDelay(), std::chrono::seconds(15));
    EXPECT_TRUE(logs.last().contains(QStringLiteral("Endpoint lost delay configured to 15 s"))) << logs.last().toStdString();
}

TEST_F(ConnectionHealthMonitorTest, APongThatEchoesNoOutstandingTokenChangesNothing)
{
    monitor->markDeviceReady(QStringLiteral("a"));
    // No ping went out, so no token is outstanding; without a message service a ping goes
    // unanswered and nothing fails.
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "pong"}, {"timestamp", "t1"}});
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "ping"}, {"timestamp", "t2"}});
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "ping"}, {"timestamp", 5}});
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), std::nullopt);
}

} // namespace
} // namespace wendloper

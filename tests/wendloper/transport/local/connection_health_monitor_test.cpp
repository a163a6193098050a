/*
 * Checks how the connection monitor decides that a device is gone, first through direct calls and
 * events, then through timed rounds on a manual clock. Being watched and having a count of missed
 * heartbeats are separate: marking a device ready starts the watch, while the count appears with a
 * sign of life or the first check. In a round each watched LAN device gets a token and one more
 * miss; a pong with an outstanding token sets the misses back to 0, and the third miss in a row
 * drops the device. Both fixtures reset their services before their members go.
 */
#include "transport/local/connection_health_monitor.h"

#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "testing/fake_connection_map.h"

#include "support/async_test_support.h"

#include "core/time_source.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// The monitor on its default clock. No test here starts the rounds, so each change comes from a
// call or an emitted event.
class ConnectionHealthMonitorTest : public ::testing::Test {
protected:
    ConnectionHealthMonitorTest()
    {
        // Added before the monitor, which writes its first entry while it is being set up; added
        // later, that entry would not reach logs.
        services.add<LoggingService>(std::make_shared<LoggingService>(
            true, [this](LogLevel, const QString &entry) { logs.append(entry); }));
        services.add<ConnectionService>(connections);
        monitor = &services.add(std::make_shared<ConnectionHealthMonitor>(services));
    }

    // Closes the services while the members they refer to still live.
    ~ConnectionHealthMonitorTest() override { run(services.reset()); }

    // Declared ahead of services, so it is destroyed after them and the log callback never writes
    // into a dead list.
    QStringList logs;
    AppServices services;
    std::shared_ptr<FakeConnectionMap> connections = std::make_shared<FakeConnectionMap>();
    // Not owned: it points into services and is valid until the reset in the destructor.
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
    // Gives the device a count of 0. That is what makes the nullopt after the loss meaningful,
    // since a device merely marked ready has no count yet.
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
    // The device is lost and still watched, because a closed monitor no longer hears the event
    // that would remove it.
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
    // Marked ready but not alive, so there is no count. If one of the messages below were taken as
    // a sign of life, the final check would find 0 instead of nullopt.
    monitor->markDeviceReady(QStringLiteral("a"));
    // No ping went out, so no token is outstanding; without a message service a ping goes
    // unanswered and nothing fails.
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "pong"}, {"timestamp", "t1"}});
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "ping"}, {"timestamp", "t2"}});
    // The timestamp is a number here and not a string; the message must be passed over without an
    // error.
    monitor->handleIncomingMessage(QStringLiteral("a"), wendl::Json{{"type", "ping"}, {"timestamp", 5}});
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), std::nullopt);
}

// The heartbeat rounds on a manual clock, without a message service: pings are drawn and counted
// but nothing is sent.
class HeartbeatRoundsTest : public ::testing::Test {
protected:
    HeartbeatRoundsTest()
    {
        services.add<LoggingService>(std::make_shared<LoggingService>(
            true, [this](LogLevel, const QString &entry) { logs.append(entry); }));
        services.add<ConnectionService>(connections);
        monitor = &services.add(std::make_shared<ConnectionHealthMonitor>(
            services, &clock, [this](const QString &deviceId) { dropped.append(deviceId); }));
        // The endpoint decides whether a device takes part in the rounds: "lan:" ones are pinged,
        // a "mesh:" one is not.
        connections->endpoints = {{QStringLiteral("a"), QStringLiteral("lan:1")},
                                  {QStringLiteral("b"), QStringLiteral("lan:2")}};
        monitor->markDeviceReady(QStringLiteral("a"));
        monitor->markDeviceReady(QStringLiteral("b"));
        monitor->onDeviceTimeout([this] { ++timeouts; });
    }
    ~HeartbeatRoundsTest() override { run(services.reset()); }

    // Moves time by whole check intervals of 10 s, so checks(2) lets two rounds pass.
    void checks(int count) { clock.advance(ConnectionHealthMonitor::kCheckInterval * count); }
    // The token of a ping travels back in the pong's timestamp field.
    void pong(const QString &deviceId, const QString &token)
    {
        monitor->handleIncomingMessage(deviceId, wendl::Json{{"type", "pong"}, {"timestamp", token.toStdString()}});
    }

    QStringList logs;
    QStringList dropped;
    int timeouts = 0;
    // Like the lists above, declared before services, because the monitor holds its address until
    // the services are reset.
    wendl::ManualTimeSource clock;
    AppServices services;
    std::shared_ptr<FakeConnectionMap> connections = std::make_shared<FakeConnectionMap>();
    ConnectionHealthMonitor *monitor = nullptr;
};

TEST_F(HeartbeatRoundsTest, AnAnsweringDeviceStaysAndASilentOneTimesOutAtItsThirdCheck)
{
    monitor->start();
    // One millisecond short of the first check. Each later step of 10 s then crosses exactly one
    // check: the clock stands at 9.999, 19.999, 29.999 and 39.999 s.
    clock.advance(ConnectionHealthMonitor::kCheckInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), std::nullopt) << "the first check is 10 s away";
    for (int round = 1; round <= 2; ++round) {
        checks(1);
        EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("b")), round);
        // The newest token is echoed, so a goes from 1 back to 0 in each round while b climbs to 1
        // and then 2.
        pong(QStringLiteral("a"), monitor->outstandingPings(QStringLiteral("a")).back());
        EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), 0);
    }
    EXPECT_TRUE(dropped.isEmpty());
    checks(1);
    // The third miss is never seen as a count of 3: the same check removes b, unregisters its
    // connection and runs both callbacks once.
    EXPECT_EQ(dropped, QStringList{QStringLiteral("b")});
    EXPECT_EQ(connections->unregistered, std::vector<QString>{QStringLiteral("b")});
    EXPECT_FALSE(monitor->isWatched(QStringLiteral("b")));
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("b")), std::nullopt);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(logs.filter(QStringLiteral("timed out after 3 missed heartbeats")).size(), 1);
    EXPECT_TRUE(monitor->isWatched(QStringLiteral("a")));

    // No longer watched: no second time-out.
    checks(1);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(connections->unregistered.size(), 1u);
}

TEST_F(HeartbeatRoundsTest, AtMostTwoTokensAreOutstandingAndAnOlderOneIsIgnored)
{
    monitor->start();
    checks(1);
    const QString first = monitor->outstandingPings(QStringLiteral("a")).front();
    EXPECT_EQ(first.size(), 24);
    checks(1);
    // Needed to keep a in play: without this pong the next check would be its third miss and drop
    // it.
    pong(QStringLiteral("a"), monitor->outstandingPings(QStringLiteral("a")).back());
    // Two more rounds draw a third and a fourth token and bring the misses to 2. These two fill
    // the list, so the first token is no longer in it and its late pong leaves the count at 2.
    checks(2);
    const QStringList outstanding = monitor->outstandingPings(QStringLiteral("a"));
    ASSERT_EQ(outstanding.size(), 2);
    EXPECT_FALSE(outstanding.contains(first));
    pong(QStringLiteral("a"), first);
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), 2);
}

TEST_F(HeartbeatRoundsTest, MeshPeersAreNeverPingedAndARestartGivesFreshCounts)
{
    connections->endpoints[QStringLiteral("m")] = QStringLiteral("mesh:far");
    monitor->markDeviceReady(QStringLiteral("m"));
    monitor->start();
    checks(2);
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("m")), std::nullopt);
    EXPECT_TRUE(monitor->outstandingPings(QStringLiteral("m")).isEmpty());
    // One miss short of a time-out, which is what gives the stop and restart below their weight.
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), 2);

    monitor->stop();
    EXPECT_FALSE(monitor->running());
    // Fifty seconds without rounds: a stopped monitor counts nothing, so nobody times out.
    checks(5);
    EXPECT_EQ(timeouts, 0);
    monitor->start();
    checks(1);
    // The count starts again at 1. Had the 2 from before the stop been kept, this check would have
    // been the third miss and dropped the device.
    EXPECT_EQ(monitor->missedHeartbeats(QStringLiteral("a")), 1);
    EXPECT_TRUE(monitor->isWatched(QStringLiteral("m")));

    run(monitor->onClose());
    EXPECT_FALSE(monitor->running());
    // Closing is final, unlike stop: a start after it has no effect.
    monitor->start();
    EXPECT_FALSE(monitor->running());
}

} // namespace
} // namespace wendloper

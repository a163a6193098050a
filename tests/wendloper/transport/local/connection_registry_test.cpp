/*
 * Runs the connection registry against a real database in a temporary folder and checks how it
 * pairs endpoints with devices. The fixture turns the deviceReady and deviceLost signals into one
 * ordered list of strings, so a test can compare which signals came and in what order. Registering
 * is a coroutine that also writes to the database, so the tests run it to its end before they look
 * at the maps. The ready signal and the ready-for-heartbeat mark are separate things: the signal
 * comes from registering, the mark from its own call.
 */
#include "transport/local/connection_registry.h"

#include "platform/database_platform.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/core/logging_service.h"

#include "core/time_source.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

namespace wendloper {
namespace {

using wendl::test::run;

class ConnectionRegistryTest : public ::testing::Test {
protected:
    ConnectionRegistryTest()
    {
        // A function-local static, so the platform is initialized once per process and the tests
        // that follow share the factory.
        static std::shared_ptr<const DatabaseFactory> factory = run(initializeDatabasePlatform());
        const QString path = folder.path();
        database = std::make_unique<DatabaseService>(
            databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
        services.add<LoggingService>(std::make_shared<LoggingService>(false));
        // The services get the database without ownership. The fixture's unique_ptr keeps it, and
        // it is declared before services and registry, so it is destroyed after both.
        services.add<DatabaseService>(unowned(*database));
        QObject::connect(&registry, &ConnectionService::deviceReady, [this](const QString &id) {
            events.append(QStringLiteral("ready ") + id);
        });
        QObject::connect(&registry, &ConnectionService::deviceLost, [this](const QString &id) {
            events.append(QStringLiteral("lost ") + id);
        });
    }

    void registerAt(const QString &endpoint, const QString &device)
    {
        run(registry.registerConnection(endpoint, device, QStringLiteral("name of ") + device));
    }

    wendl::ManualTimeSource time;
    QTemporaryDir folder;
    std::unique_ptr<DatabaseService> database;
    AppServices services;
    ConnectionRegistry registry{services};
    QStringList events;
};

TEST_F(ConnectionRegistryTest, ADeviceHoldsOneEndpointAndAnEndpointOneDevice)
{
    registerAt(QStringLiteral("lan:1"), QStringLiteral("A"));
    registry.markDeviceAsReadyForHeartbeat(QStringLiteral("A"));
    // Moving A from lan:1 to lan:2 must clear both the old endpoint's entry and the ready mark,
    // since the mark belonged to the old connection.
    registerAt(QStringLiteral("lan:2"), QStringLiteral("A"));
    EXPECT_EQ(registry.getDeviceId(QStringLiteral("lan:1")), std::nullopt);
    EXPECT_EQ(registry.getEndpointId(QStringLiteral("A")), QStringLiteral("lan:2"));
    EXPECT_FALSE(registry.isReady(QStringLiteral("A")));

    // Taking lan:2 over for B drops A from the maps. The event list below shows that A gets no
    // "lost" signal for it, just as its own move gave none.
    registerAt(QStringLiteral("lan:2"), QStringLiteral("B"));
    EXPECT_EQ(registry.getEndpointId(QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(registry.getConnectedDevices(), QStringList{QStringLiteral("B")});
    EXPECT_EQ(events, (QStringList{QStringLiteral("ready A"), QStringLiteral("ready A"), QStringLiteral("ready B")}));
    const wendl::Json info = *registry.connectionInfo(QStringLiteral("B"));
    EXPECT_EQ(info["endpointName"], "name of B");
    EXPECT_TRUE(info["authToken"].is_null());
    EXPECT_EQ(info["isIncoming"], false);
}

TEST_F(ConnectionRegistryTest, RegisteringTheSamePairAgainAnnouncesAgainAndKeepsTheReadyMark)
{
    registerAt(QStringLiteral("mesh:A"), QStringLiteral("A"));
    registry.markDeviceAsReadyForHeartbeat(QStringLiteral("A"));
    // Same endpoint and same device: the signal is sent again, but the ready mark survives, unlike
    // in a move to another endpoint.
    registerAt(QStringLiteral("mesh:A"), QStringLiteral("A"));
    EXPECT_TRUE(registry.isReady(QStringLiteral("A")));
    EXPECT_EQ(events, (QStringList{QStringLiteral("ready A"), QStringLiteral("ready A")}));
}

TEST_F(ConnectionRegistryTest, DevicesWithoutEndpointAreNeitherLostNorReady)
{
    run(registry.unregisterConnection(QStringLiteral("ghost")));
    // A mark for a device without an endpoint is not kept, so isReady stays false.
    registry.markDeviceAsReadyForHeartbeat(QStringLiteral("ghost"));
    EXPECT_FALSE(registry.isReady(QStringLiteral("ghost")));
    EXPECT_TRUE(events.isEmpty());

    registerAt(QStringLiteral("lan:1"), QStringLiteral("A"));
    run(registry.unregisterConnection(QStringLiteral("A")));
    EXPECT_EQ(events.last(), QStringLiteral("lost A"));
    EXPECT_TRUE(registry.getConnectedDevices().isEmpty());
    EXPECT_EQ(registry.connectionInfo(QStringLiteral("A")), std::nullopt);
}

TEST_F(ConnectionRegistryTest, UpdateMappingMovesTheEndpointToTheNewIdUnready)
{
    registerAt(QStringLiteral("radio:7"), QStringLiteral("temp"));
    registry.markDeviceAsReadyForHeartbeat(QStringLiteral("temp"));
    // The endpoint now leads to "real", the ready mark is not carried over, and no signal is sent:
    // the event list still holds just the one from registering.
    registry.updateMapping(QStringLiteral("radio:7"), QStringLiteral("temp"), QStringLiteral("real"));
    EXPECT_EQ(registry.getDeviceId(QStringLiteral("radio:7")), QStringLiteral("real"));
    EXPECT_EQ(registry.getEndpointId(QStringLiteral("temp")), std::nullopt);
    EXPECT_FALSE(registry.isReady(QStringLiteral("real")));
    EXPECT_TRUE(registry.connectionInfo(QStringLiteral("real")).has_value());
    EXPECT_EQ(events, QStringList{QStringLiteral("ready temp")});
    run(registry.onClose());
}

TEST_F(ConnectionRegistryTest, AFailedRowWriteAnnouncesNothingAndAClosedRegistryIgnoresCalls)
{
    // With the database closed, the row write inside registerConnection fails.
    run(wendl::toTask(database->close()));
    EXPECT_THROW(registerAt(QStringLiteral("lan:1"), QStringLiteral("A")), wendl::WendlError);
    // The maps are filled before the row is written and the signal comes after it, so a failed
    // write leaves the endpoint known but unannounced.
    EXPECT_EQ(registry.getEndpointId(QStringLiteral("A")), QStringLiteral("lan:1"));
    EXPECT_TRUE(events.isEmpty());

    run(registry.onClose());
    // The database is still closed, yet this call does not throw: after onClose the registry
    // returns before it touches the maps or the database.
    registerAt(QStringLiteral("lan:2"), QStringLiteral("B"));
    EXPECT_EQ(registry.getEndpointId(QStringLiteral("B")), std::nullopt);
}

} // namespace
} // namespace wendloper

// The NetworkManager access against python-dbusmock's NetworkManager template (with the hotspot
// additions of data/network_manager_hotspot.py) on a private bus of its own.

#include "platform/network_manager_wlan_api.h"
#include "platform/windows_hotspot_native.h"
#include "platform/windows_wlan_worker.h"

#include "support/async_test_support.h"
#include "support/dbus_mock_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDevice = QStringLiteral("/org/freedesktop/NetworkManager/Devices/wlan0");
const QString kHome = QStringLiteral("/org/freedesktop/NetworkManager/Settings/Home");
// Twenty-four letters. The join sends this token, the added connection carries it in its id, and
// the stop must name the same token to end that connection.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
// QtDBus keeps connections in a process-wide table by name, so the test's own connection and the
// worker's need different names to stay two separate connections.
const QString kTestConnection = QStringLiteral("wendl-nm-test");
const QString kWorkerConnection = QStringLiteral("wendl-nm-worker");

using Settings = QMap<QString, QVariantMap>;

// A bus daemon and the mock NetworkManager on it.
class MockNetworkManager {
public:
    // The body runs before mock_ is destroyed, so the worker's connection name is dropped while
    // the private bus still exists.
    ~MockNetworkManager() { QDBusConnection::disconnectFromBus(kWorkerConnection); }

    bool ready() const { return mock_.ready(); }
    const QString &address() const { return mock_.address(); }
    QDBusConnection bus() const { return mock_.bus(); }

    // Reads one property through the standard Get call. The reply wraps the value in a D-Bus
    // variant, which is unwrapped here. A reply without such a variant gives an invalid QVariant,
    // so a caller's conversion then yields an empty or zero value and the expectation fails there.
    QVariant property(const QString &path, const QString &interface, const QString &name) const
    {
        const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                        {interface, name});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    QStringList connections() const
    {
        const QDBusMessage reply = call(QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
                                        QStringLiteral("org.freedesktop.NetworkManager.Settings"),
                                        QStringLiteral("ListConnections"));
        QList<QDBusObjectPath> listed;
        // QtDBus hands over an array of object paths as an undecoded QDBusArgument, so it has to
        // be streamed into a typed list before the paths can be read.
        reply.arguments().value(0).value<QDBusArgument>() >> listed;
        QStringList paths;
        for (const QDBusObjectPath &path : listed) {
            paths << path.path();
        }
        return paths;
    }
    Settings settings(const QString &connection) const
    {
        const QDBusMessage reply =
            call(connection, QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                 QStringLiteral("GetSettings"));
        Settings settings;
        // The outer key is the setting group, such as "connection", and the inner map holds that
        // group's values. As with the path list, the reply stays undecoded until it is streamed
        // out.
        reply.arguments().value(0).value<QDBusArgument>() >> settings;
        return settings;
    }
    // The settings connection the device is active on, or nothing.
    QString activeOn() const
    {
        // Two hops are needed: the device names an active-connection object, and that object names
        // the settings connection behind it. The result is therefore comparable with the paths
        // from connections().
        const QString active = property(kDevice, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                                        QStringLiteral("ActiveConnection"))
                                   .value<QDBusObjectPath>()
                                   .path();
        // NetworkManager writes "no object" as the root path, which has no Connection property to
        // ask for.
        if (active == QLatin1String("/")) {
            return {};
        }
        return property(active, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
                        QStringLiteral("Connection"))
            .value<QDBusObjectPath>()
            .path();
    }

private:
    // Plain messages: an interface object would keep introspection data for the bus after it goes.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments = {}) const
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
        message.setArguments(arguments);
        // Blocks until the reply or the timeout, so the helpers above can return plain values
        // instead of tasks.
        return bus().call(message);
    }

    wendl::test::DbusMockBus mock_{
        QStringLiteral(WENDL_SOURCE_DIR "/tests/wendloper/platform/data/network_manager_hotspot.py"), kService,
        kTestConnection};
};

// Builds the flat body of a join request: the token and the confirmation, with the hotspot
// parameters merged in beside them. Inserting replaces an equal key, so the parameters would win
// over the first two entries if the names ever met.
QCborMap joinBody()
{
    QCborMap body{{QStringLiteral("token"), kToken}, {QStringLiteral("confirmed"), true}};
    const wendl::HotspotParameters parameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                              QStringLiteral("DIRECT-wendl"));
    const QCborMap map = parameters.toPrivateMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        body.insert(it.key(), it.value());
    }
    return body;
}

// The join and the stop go through the worker, while the results are read in two other ways:
// straight from the mock over D-Bus, and through a second API object on the test's own connection.
TEST(NetworkManagerWlanApiTest, AJoinAddsOneVolatileConnectionAndStopGoesBackToTheSavedOne)
{
    // Declared before the worker, so it is destroyed after it and the bus outlives its user.
    MockNetworkManager manager;
    ASSERT_TRUE(manager.ready()) << "the mock NetworkManager did not start (python3-dbusmock, dbus-daemon)";
    // Makes the nested settings map known to QtDBus for the whole process, so it can travel as a
    // D-Bus argument.
    qDBusRegisterMetaType<Settings>();
    const QString address = manager.address();
    // The lambda keeps its own copy of the address and opens the connection itself when it is
    // called, under the name that ~MockNetworkManager later drops.
    auto worker = wendl::test::run(WindowsWlanWorker::spawn([address] {
        return std::make_unique<NetworkManagerWlanApi>(QDBusConnection::connectToBus(address, kWorkerConnection));
    }));

    EXPECT_EQ(wendl::test::run(worker->request(QStringLiteral("state"))),
              (QCborMap{{QStringLiteral("canJoin"), true}}));
    EXPECT_EQ(wendl::test::run(worker->request(QStringLiteral("join"), joinBody())),
              (QCborMap{{QStringLiteral("sourceAddress"), QStringLiteral("192.168.49.20")}}));

    const QStringList connections = manager.connections();
    // The saved Home connection and the one the join added. A second leftover from the join would
    // make it three.
    ASSERT_EQ(connections.size(), 2);
    // Picks the entry that is not Home without relying on the listing order: with Home at index 0
    // it takes 1, with Home at index 1 it takes 0.
    const QString added = connections.at(connections.indexOf(kHome) == 0 ? 1 : 0);
    EXPECT_EQ(manager.activeOn(), added);
    const Settings settings = manager.settings(added);
    EXPECT_EQ(settings["connection"]["id"].toString(), QStringLiteral("Wendloper-") + kToken);
    // The zone is what makes the network count as public: readWindowsPublicNetwork answers true
    // while this connection is active and false once Home is back.
    EXPECT_EQ(settings["connection"]["zone"].toString(), QStringLiteral("public"));
    EXPECT_FALSE(settings["connection"]["autoconnect"].toBool());
    // NetworkManager holds an SSID as raw bytes, not as text, hence the comparison with a
    // QByteArray.
    EXPECT_EQ(settings["802-11-wireless"]["ssid"].toByteArray(), QByteArray("DIRECT-wendl"));
    EXPECT_EQ(settings["802-11-wireless-security"]["key-mgmt"].toString(), QStringLiteral("wpa-psk"));
    // Masked to the one bit under test, so other flags on the connection do not matter.
    EXPECT_EQ(manager.property(added, QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                               QStringLiteral("Flags"))
                      .toUInt() &
                  0x4,
              0x4u); // volatile: never written to disk

    // The same answers on the test's own loop.
    NetworkManagerWlanApi api(manager.bus());
    const auto current = wendl::test::run(api.connection(kDevice));
    ASSERT_TRUE(current);
    // Tells the program's own connection from a saved one; the same call gives false for Home
    // after the stop.
    EXPECT_TRUE(current->temporary);
    EXPECT_EQ(current->ssid, QStringLiteral("DIRECT-wendl"));
    // The same address that the join reported as its sourceAddress.
    EXPECT_EQ(wendl::test::run(api.localAddress(kDevice)), (WindowsWlanAddress{QStringLiteral("192.168.49.20"), 24}));
    EXPECT_EQ(wendl::test::run(api.readWindowsPublicNetwork(kDevice)), std::optional<bool>(true));

    wendl::test::run(worker->request(QStringLiteral("stop"), {{QStringLiteral("token"), kToken}}));
    EXPECT_EQ(manager.activeOn(), kHome);
    // Going back to Home is not enough: the added connection must also be gone from the settings
    // list.
    EXPECT_EQ(manager.connections(), QStringList{kHome});
    // The same API object is asked again, so an answer remembered from before the stop would be
    // caught here.
    const auto home = wendl::test::run(api.connection(kDevice));
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->temporary);
    EXPECT_EQ(wendl::test::run(api.readWindowsPublicNetwork(kDevice)), std::optional<bool>(false));
    wendl::test::run(worker->close());
}

// Where the system has no bus, or no NetworkManager on it, every call fails at once as
// "UNAVAILABLE" and the driver the program builds over it can neither host nor join; nothing
// waits for an answer that never comes.
TEST(NetworkManagerWlanApiTest, WithoutNetworkManagerEveryCallFailsAtOnce)
{
    wendl::test::DbusMockBus bare(QString(), QString(), QStringLiteral("wendl-nm-bare"));
    ASSERT_TRUE(bare.ready()) << "dbus-daemon did not start";
    // The two rows fail at different points: in the first the connection to the bus succeeds and
    // the service is absent, in the second there is no connection at all.
    const struct {
        const char *name;
        QString address;
    } cases[] = {
        {"a bus without NetworkManager", bare.address()},
        {"no bus at all", QStringLiteral("unix:path=/nonexistent/wendl-no-bus")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const QString address = row.address;
        const QString name = QStringLiteral("wendl-nm-missing");
        {
            // The inner scope ends the API object before its connection name is dropped below.
            NetworkManagerWlanApi api(QDBusConnection::connectToBus(address, name));
            try {
                wendl::test::run(api.interfaces());
                // Reached only if interfaces() returned normally; the expected way out is the
                // exception.
                ADD_FAILURE() << "interfaces answered";
            } catch (const WindowsWlanFailure &failure) {
                EXPECT_EQ(failure.code(), wlan_code::unavailable);
            }
        }
        // The name is used again for the next row, and connectToBus returns an existing connection
        // of that name whatever the address. Without this the second row would still talk to the
        // first row's bus.
        QDBusConnection::disconnectFromBus(name);

        const QString workerName = QStringLiteral("wendl-nm-missing-worker");
        // The inner lambda takes its own copies of the address and the name, so it does not depend
        // on the outer closure while the worker is being spawned.
        WindowsHotspotNative driver([address, workerName]() -> QCoro::Task<std::unique_ptr<WindowsWlanClient>> {
            std::unique_ptr<WindowsWlanClient> worker = co_await WindowsWlanWorker::spawn([address, workerName] {
                return std::make_unique<NetworkManagerWlanApi>(QDBusConnection::connectToBus(address, workerName));
            });
            co_return worker;
        });
        // Where the bare API throws, the driver has to turn the missing service into an ordinary
        // answer.
        EXPECT_EQ(wendl::test::run(driver.state()), (wendl::HotspotNativeState{false, false}));
        // Closed before its connection name is dropped, the same order as for the API object
        // above.
        wendl::test::run(driver.close());
        QDBusConnection::disconnectFromBus(workerName);
    }
}

} // namespace

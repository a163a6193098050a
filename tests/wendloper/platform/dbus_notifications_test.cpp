/*
 * Exercises the notification facility over a private D-Bus session against a recording server in
 * the same process. Calls travel from the facility's connection over the bus to the server, which
 * stores them; clicks and closings travel back as signals, and accepted clicks end up in `taps`.
 * One bus daemon serves all the tests, so each test has to free the service name and its
 * connection names for the next. Without a bus the tests are skipped.
 */
#include "platform/dbus_notifications.h"

#include "support/async_test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Used both as the bus name to claim and as the interface of the signals sent.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// A private session bus of its own; nothing of the user's session is touched.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
            problem_ = "dbus-daemon is not installed";
            return;
        }
        // `--nofork` keeps the daemon a direct child, so that terminating it reaches the right
        // process. `--print-address=1` writes the address to standard output, where the
        // constructor reads it as the first line.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) {
            problem_ = "a private D-Bus session could not be started";
            return;
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // Also runs when no daemon was started; both calls then find no process and return.
    ~PrivateSessionBus()
    {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    // Connections with different names are separate clients with their own sender names on the
    // bus. A name that is still in use gives back the existing connection, so it has to be
    // disconnected before it can stand for a new one.
    QDBusConnection connect(const QString &name) const { return QDBusConnection::connectToBus(address_, name); }
    // Null means that the bus is up and its address known.
    const char *problem() const { return problem_; }

private:
    QProcess daemon_;
    QString address_;
    const char *problem_ = nullptr;
};

// The daemon starts at the first use and then serves the rest of the process.
PrivateSessionBus &sessionBus()
{
    static PrivateSessionBus bus;
    return bus;
}

// `Notify` fills this by position, so the fields must keep the order of its parameters.
struct NotifyCall {
    QString appName;
    uint replaces = 0;
    QString icon;
    QString title;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// The desktop's notification service as far as the facility uses it, recording each call.
class RecordingNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit RecordingNotificationServer(QString connectionName, uint firstId = 1)
        : bus_(sessionBus().connect(connectionName)), next_(firstId)
    {
        // The object is exported before the name is claimed, so a client that sees the name can
        // already call its methods.
        bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
        // Fails while another connection owns the name, so two servers cannot be up at once.
        registered_ = bus_.registerService(kService);
    }
    ~RecordingNotificationServer() override { stop(); }

    // Releasing the name makes the bus announce the change of owner, from which a client can learn
    // that the server is gone. Disconnecting frees the connection name as well.
    void stop()
    {
        if (bus_.isConnected()) {
            bus_.unregisterService(kService);
            bus_.unregisterObject(kPath);
            QDBusConnection::disconnectFromBus(bus_.name());
        }
    }
    bool registered() const { return registered_; }

    void emitSignal(const QString &name, const QVariantList &arguments) { emitFrom(bus_, name, arguments); }
    // The connection is a parameter so that a test can send the same signal from a client that
    // does not own the service. The bus stamps the sender, which leaves it as the only difference.
    static void emitFrom(QDBusConnection bus, const QString &name, const QVariantList &arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, name);
        signal.setArguments(arguments);
        bus.send(signal);
    }

    std::vector<NotifyCall> notified;
    std::vector<uint> closed;

public Q_SLOTS:
    // Qt sends the return value first and the reference parameters after it, so the reply holds
    // four strings: name, vendor, version and specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("recording server");
    }
    uint Notify(const QString &appName, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        notified.push_back(NotifyCall{appName, replaces, icon, summary, body, actions, hints, timeout});
        // A replacement keeps its id and uses up no new one. Starting at 41, a new notification,
        // its replacement and another new one get 41, 41 and 42.
        return replaces != 0 ? replaces : next_++;
    }
    void CloseNotification(uint id) { closed.push_back(id); }

private:
    QDBusConnection bus_;
    uint next_;
    bool registered_ = false;
};

class DbusNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *problem = sessionBus().problem()) {
            GTEST_SKIP() << "no D-Bus for this test: " << problem;
        }
        facility = createDbusNotificationFacility(sessionBus().connect(QStringLiteral("client")));
    }
    // The facility is destroyed before its connection is closed. This also runs after a skipped
    // set-up, when there is no facility and nothing to disconnect.
    void TearDown() override
    {
        facility.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }
    // Passes on the facility's own answer, and may be repeated once a server has appeared. A tap
    // without a payload would be recorded as an empty string.
    bool initialize()
    {
        return wendl::test::run(facility->initialize(
            NotificationFacilitySettings{QStringLiteral("Wendloper"), {}, {}},
            [this](std::optional<QString> payload) { taps.push_back(payload.value_or(QString())); }));
    }
    void show(int id, std::optional<QString> payload)
    {
        wendl::test::run(facility->show(NotificationToast{id, QStringLiteral("Wendloper"),
                                                          QStringLiteral("Open Wendloper to read the notification."),
                                                          std::move(payload), QStringLiteral("Open")}));
    }
    // Lets the bus deliver what is under way.
    static void deliver(const std::function<bool()> &done = [] { return false; })
    {
        // A condition that already holds gets a timeout of 0. The default never holds, so the full
        // 300 ms pass, which gives an unwanted signal time to arrive before a test checks that
        // nothing happened.
        wendl::test::waitInEventLoop(done, done() ? 0 : 300);
    }

    std::unique_ptr<NotificationFacility> facility;
    std::vector<QString> taps;
};

} // namespace

TEST_F(DbusNotificationsTest, NotifiesReplacesClosesAndOpensOnlyTheServersOwnClicks)
{
    // Starting at 41 keeps the server's ids apart from the application's 0 and 2, so mixing them
    // up would show.
    RecordingNotificationServer server(QStringLiteral("server"), 41);
    ASSERT_TRUE(server.registered());
    ASSERT_TRUE(initialize());

    const QString payload = QStringLiteral("{\"action\":\"OPEN_DEVICE_ACTIVITY\"}");
    show(0, payload);
    show(0, payload);
    show(2, std::nullopt);
    ASSERT_EQ(server.notified.size(), 3u);
    const NotifyCall &first = server.notified[0];
    EXPECT_EQ(first.appName, QStringLiteral("Wendloper"));
    EXPECT_EQ(first.replaces, 0u);
    EXPECT_EQ(first.icon, QString());
    EXPECT_EQ(first.title, QStringLiteral("Wendloper"));
    EXPECT_EQ(first.body, QStringLiteral("Open Wendloper to read the notification."));
    // Actions come in pairs of key and label; a click on the notification sends the key `default`
    // back.
    EXPECT_EQ(first.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    EXPECT_TRUE(first.hints.isEmpty());
    EXPECT_EQ(first.timeout, -1);
    // The second show uses application id 0 again, so it names the server id 41 that the first one
    // received.
    EXPECT_EQ(server.notified[1].replaces, 41u);
    // Without a payload nothing is clickable.
    EXPECT_TRUE(server.notified[2].actions.isEmpty());

    // Another client's signal and an id this process never posted open nothing.
    QDBusConnection stranger = sessionBus().connect(QStringLiteral("stranger"));
    // 41 is a posted notification with a payload, so only the sender can be the reason to ignore
    // this click.
    RecordingNotificationServer::emitFrom(stranger, QStringLiteral("ActionInvoked"), {41u, QStringLiteral("default")});
    server.emitSignal(QStringLiteral("ActionInvoked"), {99u, QStringLiteral("default")});
    // 42 is the notification for id 2, which was posted without a payload and so has nothing to
    // open.
    server.emitSignal(QStringLiteral("ActionInvoked"), {42u, QStringLiteral("default")});
    deliver();
    EXPECT_TRUE(taps.empty());
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));

    server.emitSignal(QStringLiteral("ActionInvoked"), {41u, QStringLiteral("default")});
    deliver([&] { return !taps.empty(); });
    EXPECT_EQ(taps, std::vector<QString>{payload});

    wendl::test::run(facility->cancel(0));
    // The application cancels its id 0, and the server is asked to close its own id for it.
    EXPECT_EQ(server.closed, std::vector<uint>{41u});
    EXPECT_EQ(wendl::test::run(facility->launchPayload()), std::nullopt);

    // Once the server closed it, the next show replaces nothing.
    show(2, std::nullopt);
    EXPECT_EQ(server.notified.back().replaces, 42u);
    server.emitSignal(QStringLiteral("NotificationClosed"), {42u, 2u});
    deliver();
    show(2, std::nullopt);
    EXPECT_EQ(server.notified.back().replaces, 0u);

    // After the host's tear-down no click reaches the process.
    closeNotificationCallbacks();
    // 43 is the id of the last show: it replaced nothing, so the server gave out the next number
    // after 42. The single tap counted below is the one from 41.
    server.emitSignal(QStringLiteral("ActionInvoked"), {43u, QStringLiteral("default")});
    deliver();
    EXPECT_EQ(taps.size(), 1u);
}

TEST_F(DbusNotificationsTest, UnavailableWithoutAServerAndFreshAfterARestart)
{
    EXPECT_FALSE(initialize());
    auto server = std::make_unique<RecordingNotificationServer>(QStringLiteral("server-a"), 7);
    ASSERT_TRUE(initialize());
    show(1, QStringLiteral("{}"));
    show(1, QStringLiteral("{}"));
    EXPECT_EQ(server->notified.back().replaces, 7u);

    // The first server must release the service name before the second can claim it.
    server.reset();
    RecordingNotificationServer restarted(QStringLiteral("server-b"), 8);
    ASSERT_TRUE(restarted.registered());
    // Gives the facility time to learn of the new owner before the next show, which must not name
    // the old id 7.
    deliver();
    show(1, QStringLiteral("{}"));
    ASSERT_EQ(restarted.notified.size(), 1u);
    EXPECT_EQ(restarted.notified[0].replaces, 0u);
    // The old server's id means nothing now; the new one's does.
    restarted.emitSignal(QStringLiteral("ActionInvoked"), {7u, QStringLiteral("default")});
    deliver();
    EXPECT_TRUE(taps.empty());
    // The restarted server began at 8, so this is the id of the toast shown after the restart.
    restarted.emitSignal(QStringLiteral("ActionInvoked"), {8u, QStringLiteral("default")});
    deliver([&] { return !taps.empty(); });
    EXPECT_EQ(taps, std::vector<QString>{QStringLiteral("{}")});
}

#include "dbus_notifications_test.moc"

// The local-media indicator over the real Qt tray on a display and session bus of its own (see
// with_display_and_bus.sh), against a status notifier watcher and an unlocked screen saver that
// this test serves from a thread of its own.
#include "local_media_indicator.h"
#include "platform/local_recording_indication.h"
#include "platform/recording_permission_lookup.h"
#include "qt_tray_platform.h"
#include "runner_messenger.h"

#include "support/printers.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace wendloper::runner;
using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::host::ChannelValue;

namespace {

// Tests the indicator with Qt's real tray code, playing the desktop's side of the protocol.
// TrayHost serves a watcher and a screen saver from its own thread and connection, and Tray holds
// the window, messenger and indicator on the main thread. The item Qt registers lives on the main
// thread too, so the tests call it asynchronously and keep the event loop running until the reply
// arrives. A TrayHost has to exist before the Tray that looks for it.
class TestWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // Tells a tray client that something is there to display its item.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // The bus name of the first registered item's connection, and the name it gave.
    std::pair<QString, QString> first() const
    {
        // Both lists grow together under one lock, so their first entries belong to the same
        // registration.
        std::lock_guard lock(mutex_);
        return items_.isEmpty() ? std::pair<QString, QString>() : std::pair(senders_.front(), items_.front());
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service)
    {
        std::lock_guard lock(mutex_);
        items_.append(service);
        // The caller's unique bus name. QDBusContext supplies the message only while a D-Bus call
        // is being handled.
        senders_.append(message().service());
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    // Registrations arrive on the host thread while the tests read on the main thread; mutable
    // lets the const readers take the lock.
    mutable std::mutex mutex_;
    QStringList items_;
    QStringList senders_;
};

class UnlockedScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public Q_SLOTS:
    // False means that the screen saver is not active, which stands for an unlocked screen.
    bool GetActive() { return false; }
};

// The address lets TrayHost open named connections of its own, apart from the shared session
// connection that the tray uses in this process.
QString sessionAddress()
{
    return QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
}

// The watcher and the screen saver on a connection served by a thread of their own, so the tray
// may call them blocking from the main thread.
class TrayHost {
public:
    // Returns only after everything is registered, since onThread blocks, so ok() is final by
    // then. With watcher false the screen saver is served but no watcher name is taken.
    explicit TrayHost(bool watcher)
    {
        thread_.start();
        context_ = new QObject;
        context_->moveToThread(&thread_);
        onThread([this, watcher] {
            QDBusConnection bus = QDBusConnection::connectToBus(sessionAddress(), QStringLiteral("tray-host"));
            // Created on the host thread so that its slot runs there, leaving the main thread free
            // to block on the answer.
            saver_ = new UnlockedScreenSaver;
            ok_ = bus.isConnected() && bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")) &&
                  bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), saver_,
                                     QDBusConnection::ExportAllSlots);
            if (ok_ && watcher) {
                ok_ = registerWatcher(bus);
            }
        });
    }
    ~TrayHost()
    {
        // Both connections close before the objects are deleted, on the thread that serves them.
        // Closing the second name has no effect if the watcher was never restarted, and deleting a
        // null watcher is harmless.
        onThread([this] {
            QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
            QDBusConnection::disconnectFromBus(QStringLiteral("tray-host-2"));
            delete watcher_;
            delete saver_;
        });
        delete context_;
        // The thread's loop has to end before the QThread member is destroyed.
        thread_.quit();
        thread_.wait();
    }
    bool ok() const { return ok_; }
    // Valid only when the host was built with a watcher; the pointer is null otherwise.
    TestWatcher &watcher() { return *watcher_; }

    // The watcher's name moves to a new connection, as when the tray's shell restarts.
    bool restartWatcher()
    {
        bool moved = false;
        onThread([this, &moved] {
            QDBusConnection old(QStringLiteral("tray-host"));
            // The old connection gives up the object and the name but stays open, because the
            // screen saver is still served there. The name then reappears under a different unique
            // name, which is how clients can tell a new owner.
            old.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
            old.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            delete watcher_;
            watcher_ = nullptr;
            QDBusConnection bus = QDBusConnection::connectToBus(sessionAddress(), QStringLiteral("tray-host-2"));
            moved = bus.isConnected() && registerWatcher(bus);
        });
        return moved;
    }

private:
    bool registerWatcher(QDBusConnection bus)
    {
        // The object is registered before the name, so a client that reacts to the name appearing
        // finds the watcher already answering.
        watcher_ = new TestWatcher;
        return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher_,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    template <typename F> void onThread(F f)
    {
        // Waits for the host thread to run the function, so callers may capture locals by
        // reference. Calling it from that thread would deadlock.
        QMetaObject::invokeMethod(context_, f, Qt::BlockingQueuedConnection);
    }

    QThread thread_;
    QObject *context_ = nullptr;
    TestWatcher *watcher_ = nullptr;
    UnlockedScreenSaver *saver_ = nullptr;
    bool ok_ = false;
};

// Calls the item's object without blocking this thread, which serves it.
QDBusMessage callItem(const QString &service, const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    // The call gives up after 10 seconds and the wait lasts 15, so an unanswered call ends as an
    // error reply that callers can inspect.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 10000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 15000));
    return pending.reply();
}

QVariant itemProperty(const QString &service, const QString &path, const QString &interface, const QString &name)
{
    // Get answers with a single variant, which is unwrapped at the end. An error reply gives an
    // invalid QVariant, so the caller's comparison fails and nothing is read from a missing
    // argument.
    const QDBusMessage reply = callItem(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
}

// The tooltip's title: (icon name, [(width, height, pixels)], title, text).
QString tooltipTitle(const QVariant &tooltip)
{
    const QDBusArgument argument = tooltip.value<QDBusArgument>();
    QString icon;
    QString title;
    QString text;
    argument.beginStructure();
    argument >> icon;
    argument.beginArray();
    // QDBusArgument reads strictly in order, so the icon images must be stepped through, though
    // unused, to reach the title behind them.
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray pixels;
        argument.beginStructure();
        argument >> width >> height >> pixels;
        argument.endStructure();
    }
    argument.endArray();
    argument >> title >> text;
    argument.endStructure();
    return title;
}

// The id is what a later Event call uses to address the entry; the label is the text the user
// sees.
struct MenuEntry {
    int id = 0;
    QString label;
};

// The visible entries of a menu layout: (revision, (id, properties, [child layouts])).
std::vector<MenuEntry> menuEntries(const QDBusMessage &layout)
{
    std::vector<MenuEntry> entries;
    // A layout reply has two arguments, the revision and the root. An error reply has fewer and
    // gives an empty list.
    if (layout.arguments().size() < 2) {
        return entries;
    }
    const QDBusArgument root = layout.arguments().at(1).value<QDBusArgument>();
    int rootId = 0;
    QVariantMap rootProperties;
    root.beginStructure();
    root >> rootId >> rootProperties;
    root.beginArray();
    while (!root.atEnd()) {
        // Each child is wrapped in a variant, because a D-Bus signature cannot describe a type
        // that contains itself.
        QDBusVariant child;
        root >> child;
        const QDBusArgument item = child.variant().value<QDBusArgument>();
        MenuEntry entry;
        QVariantMap properties;
        item.beginStructure();
        item >> entry.id >> properties;
        // Leaves the entry after its id and properties; children of its own are not read, so only
        // the top level is listed.
        item.endStructure();
        // The menu protocol leaves out properties that have their default value, so a missing
        // "visible" means shown.
        if (properties.value(QStringLiteral("visible"), true).toBool()) {
            entry.label = properties.value(QStringLiteral("label")).toString();
            entries.push_back(entry);
        }
    }
    root.endArray();
    root.endStructure();
    return entries;
}

// The runner's side of a test: a real window, the messenger, and an indicator over Qt's tray.
// Methods sent to the application are collected in order of arrival.
class Tray {
public:
    Tray()
    {
        window.setTitle(QStringLiteral("wendloper"));
        window.resize(320, 200);
        window.show();
        window.requestActivate();
        auto owned = std::make_unique<QtTrayPlatform>(&window, QDBusConnection(QString()),
                                                      QDBusConnection::sessionBus());
        // The pointer is taken before ownership moves to the indicator. It is needed afterwards
        // because the platform's post callback calls the indicator, which cannot exist until it
        // has been given the platform.
        platform = owned.get();
        indicator = LocalMediaIndicator::create(&messenger, std::move(owned), registrar());
        platform->setPost([this](const HostMessage &message) { indicator->HandleWindowMessage(message); });
        messenger.setApplicationSink([this](const std::string &, const std::string &method, const ChannelValue &) {
            toApplication.push_back(method);
        });
    }
    ~Tray()
    {
        // Closed in the destructor body, while all members are still alive, so a message sent
        // during closing can still reach the messenger and the list.
        indicator->Close();
        indicator->FinalRelease();
    }
    // "present" of a listener, and its answer: empty when shown, else the error's message.
    std::optional<std::string> present()
    {
        const ChannelMap arguments{{"token", "AAAAAAAAAAAAAAAAAAAAAAAA"}, {"account", "account-1"},
                                   {"role", "listener"},                  {"normalMode", true},
                                   {"title", "Baby monitor"},             {"body", "Listening"},
                                   {"stop", "Stop listening"},            {"stopping", "Stopping"},
                                   {"rtl", false}};
        std::optional<ChannelReply> answer;
        messenger.callNative(LocalMediaIndicator::kChannel, "present", arguments,
                             [&answer](ChannelReply reply) { answer = std::move(reply); });
        // The answer may need the event loop, so this waits for it, unlike succeeds() below.
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 15000));
        if (!answer) {
            return "no answer";
        }
        if (answer->kind == ChannelReply::Kind::Success) {
            return std::nullopt;
        }
        // Code and message are joined into one string, such as "UNAVAILABLE/Local media
        // unavailable", so that a test can compare both at once.
        return answer->code + "/" + answer->message;
    }
    // The messenger as an app library receives it, which keys the recording permission.
    const void *registrar() const { return static_cast<const wendloper::host::HostMessenger *>(&messenger); }
    // Expects the answer before callNative returns; a late or missing answer counts as failure, as
    // does an error.
    bool succeeds(const char *method, const ChannelMap &arguments)
    {
        std::optional<ChannelReply> answer;
        messenger.callNative(LocalMediaIndicator::kChannel, method, arguments,
                             [&answer](ChannelReply reply) { answer = std::move(reply); });
        return answer && answer->kind == ChannelReply::Kind::Success;
    }
    bool stopSent()
    {
        // Looks for "stop" anywhere in the list, so other methods sent before it do not matter.
        return QTest::qWaitFor(
            [&] { return std::find(toApplication.begin(), toApplication.end(), "stop") != toApplication.end(); },
            15000);
    }

    QWindow window;
    RunnerMessenger messenger;
    // Not owned: the indicator holds the platform, so this is valid only as long as the indicator
    // keeps it.
    QtTrayPlatform *platform = nullptr;
    std::unique_ptr<LocalMediaIndicator> indicator;
    std::vector<std::string> toApplication;
};

} // namespace

// Run in a process of its own: Qt asks once per process whether a tray host is there.
TEST(TrayWithoutHost, PresentFails)
{
    TrayHost host(false);
    ASSERT_TRUE(host.ok());
    Tray tray;
    // The window is made active first, so that the missing tray host is the condition left to make
    // "present" fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tray.window));
    EXPECT_EQ(tray.present(), std::optional<std::string>("UNAVAILABLE/Local media unavailable"));
}

TEST(TrayWithHost, TheItemRegistersWithItsTooltipAndStopItemAndAnswersItsEvents)
{
    TrayHost host(true);
    ASSERT_TRUE(host.ok());
    Tray tray;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tray.window));
    ASSERT_EQ(tray.present(), std::nullopt);
    // The registration is recorded on the host's thread and may come after "present" has been
    // answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.watcher().items().isEmpty(); }, 15000));
    // An item may register a service name or only an object path. A text starting with a slash is
    // a path, and the calls then go to the connection's unique name.
    const auto [connection, item] = host.watcher().first();
    // Qt names its item's service and registers it; the object is always at one path.
    const QString service = item.startsWith(QLatin1Char('/')) ? connection : item;
    const QString path = QStringLiteral("/StatusNotifierItem");
    const QString interface = QStringLiteral("org.kde.StatusNotifierItem");
    EXPECT_EQ(tooltipTitle(itemProperty(service, path, interface, QStringLiteral("ToolTip"))),
              QStringLiteral("Listening \u2014 Baby monitor"));

    const QDBusObjectPath menuPath =
        qvariant_cast<QDBusObjectPath>(itemProperty(service, path, interface, QStringLiteral("Menu")));
    ASSERT_FALSE(menuPath.path().isEmpty());
    const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
    // Asks for the layout from the root entry 0, at unlimited depth (-1), with an empty list
    // standing for all properties.
    const std::vector<MenuEntry> entries =
        menuEntries(callItem(service, menuPath.path(), menuInterface, QStringLiteral("GetLayout"),
                             {0, -1, QStringList()}));
    // Exactly one visible entry: the label checked next is the only choice the menu offers.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().label, QStringLiteral("Stop listening"));

    // A click on the icon brings the window back.
    tray.window.showMinimized();
    // The window manager carries out the request later. Without this wait, Activate could arrive
    // while the window is still up and prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.window.windowState() == Qt::WindowMinimized; }, 15000));
    callItem(service, path, interface, QStringLiteral("Activate"), {0, 0});
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray.window.windowState() != Qt::WindowMinimized; }, 15000));
    // Checked before the menu event is sent, so it shows that a click on the icon alone does not
    // stop the session.
    EXPECT_TRUE(tray.toApplication.empty());

    // The stop item sends "stop" to the application.
    callItem(service, menuPath.path(), menuInterface, QStringLiteral("Event"),
             {entries.front().id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)),
              QVariant::fromValue(0u)});
    EXPECT_TRUE(tray.stopSent());
}

TEST(TrayWithHost, TheRecordingPermissionHoldsWhileTheMarkShowsAndTheUserIsInFront)
{
    using wendloper::LocalRecordingIndication;
    using wendloper::MonitorRecordingKind;
    using wendloper::RecordingPermissionLookup;
    TrayHost host(true);
    ASSERT_TRUE(host.ok());
    Tray tray;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tray.window));
    ASSERT_EQ(tray.present(), std::nullopt);
    const ChannelMap binding{{"token", "AAAAAAAAAAAAAAAAAAAAAAAA"}, {"account", "account-1"}};
    // The order matters to what is being tested: the session is presented, then made active, and
    // only then is a recording switched on under its token and account.
    ASSERT_TRUE(tray.succeeds("active", binding));
    const std::string mark = "recordToken0123456789ABC";
    ChannelMap on = binding;
    // Switching on gives the text to show with the recording; switching off needs only the
    // recording's token.
    on.insert({{"recordingToken", mark}, {"on", true}, {"body", "Recording"}});
    ChannelMap off = binding;
    off.insert({{"recordingToken", mark}, {"on", false}});
    ASSERT_TRUE(tray.succeeds("recording", on));

    // Found by the messenger's address, the same key that was handed to the indicator when it was
    // created.
    const std::shared_ptr<RecordingPermissionLookup> lookup = RecordingPermissionLookup::forProgram(tray.registrar());
    ASSERT_TRUE(lookup) << "the test program exports the permission";
    const auto permits = [&lookup](const char *session, const char *account, const std::string &recording,
                                   MonitorRecordingKind kind) {
        // The callback given to the indication says yes every time, so a refusal has to come from
        // the other values or from the indicator's state.
        LocalRecordingIndication indication(QString::fromLatin1(session), QString::fromLatin1(account),
                                            QString::fromStdString(recording), kind, [] { return true; });
        return lookup->permits(indication, kind);
    };
    // Each refused row differs from the first in one value, so its refusal can be traced to that
    // value alone.
    const struct {
        const char *what;
        const char *session;
        const char *account;
        std::string recording;
        MonitorRecordingKind kind;
        bool permitted;
    } cases[] = {
        {"the mark shown", "AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", mark, MonitorRecordingKind::audio, true},
        {"another kind", "AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", mark, MonitorRecordingKind::audioVideo, false},
        {"another recording", "AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", "recordToken0123456789XYZ",
         MonitorRecordingKind::audio, false},
        {"another session", "BBBBBBBBBBBBBBBBBBBBBBBB", "account-1", mark, MonitorRecordingKind::audio, false},
        {"another account", "AAAAAAAAAAAAAAAAAAAAAAAA", "account-2", mark, MonitorRecordingKind::audio, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(permits(c.session, c.account, c.recording, c.kind), c.permitted) << c.what;
    }
    // Any other address serves as a key that no messenger registered. A lookup object is still
    // returned, and the refusal shows only when it is asked.
    int otherMessenger = 0;
    const std::shared_ptr<RecordingPermissionLookup> other = RecordingPermissionLookup::forProgram(&otherMessenger);
    ASSERT_TRUE(other);
    LocalRecordingIndication shown(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("account-1"),
                                   QString::fromStdString(mark), MonitorRecordingKind::audio, [] { return true; });
    EXPECT_FALSE(other->permits(shown, MonitorRecordingKind::audio)) << "no permission for another messenger";

    ASSERT_TRUE(tray.succeeds("recording", off));
    EXPECT_FALSE(permits("AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", mark, MonitorRecordingKind::audio)) << "hidden";

    // Switched on again and checked as permitted, so that the refusal after minimising can only be
    // due to the window.
    ASSERT_TRUE(tray.succeeds("recording", on));
    EXPECT_TRUE(permits("AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", mark, MonitorRecordingKind::audio));
    tray.window.showMinimized();
    // The permission is asked for afresh only once the window is really minimised, since the
    // change comes from the window manager.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.window.windowState() == Qt::WindowMinimized; }, 15000));
    EXPECT_FALSE(permits("AAAAAAAAAAAAAAAAAAAAAAAA", "account-1", mark, MonitorRecordingKind::audio))
        << "the window is no longer in front";
    tray.window.showNormal();
    // Showing the window does not by itself promise it focus, so activation is requested and
    // awaited before the recording is switched off.
    tray.window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tray.window));
    ASSERT_TRUE(tray.succeeds("recording", off));
}

TEST(TrayWithHost, ANewWatcherOwnerIsARestartedShellAndStops)
{
    TrayHost host(true);
    ASSERT_TRUE(host.ok());
    Tray tray;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tray.window));
    ASSERT_EQ(tray.present(), std::nullopt);
    // Returns once the new owner holds the name. The tray learns of it through a bus signal, so
    // the wait below has to run the event loop.
    ASSERT_TRUE(host.restartWatcher());
    // No menu entry was clicked in this test, so the "stop" is the indicator's own reaction to the
    // change of owner.
    EXPECT_TRUE(tray.stopSent());
}

#include "tray_test.moc"

// Browsing through a real Avahi daemon that the test starts in network, mount and PID namespaces
// of its own, with its own system bus. The daemon sees only a veth pair inside the namespace, so
// nothing reaches the machine's network, and it ends with the namespace.

#include "platform/avahi_service_browser.h"
#include "platform/avahi_service_publisher.h"
#include "support/async_test_support.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>

using namespace wendloper;

namespace {

using Kind = wendl::ServiceBrowserEvent::Kind;

// The browse, the published service and the check on the resolved type share this value, so the
// browser listens for exactly the type that is announced.
const QString kType = QStringLiteral("_wendloper._tcp");
constexpr int kWaitMs = 20000;

// Searches these four folders and not PATH, so a tool in an sbin folder is found even when the
// caller's PATH leaves it out. An empty result means that none of them has it.
QString executable(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

// A short write counts as a failure too, because write returns the number of bytes taken, or -1.
// The file is closed, and so flushed, on return, before the process that reads it is started.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Waits on the event loop, a tick at a time, until `done` holds or the time is up.
bool waitFor(const std::function<bool()> &done, int ms = kWaitMs)
{
    QDeadlineTimer deadline(ms);
    // The condition is asked before the deadline, so one that already holds returns without
    // running the loop.
    while (!done() && !deadline.hasExpired()) {
        QEventLoop loop;
        // The nested loop lets process and socket events arrive while the test waits. The timer
        // ends it after 20 ms so that `done` is asked again, at most about 1000 times in the
        // default 20000 ms.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Asked again after the loop, so a condition that came true during the last tick counts.
    // `done` must therefore still answer correctly when it is called once more after it held.
    return done();
}

// Sets an environment variable while it lives.
class ScopedEnv {
public:
    // The old value is read in the initialiser list, before the body overwrites it. An empty
    // optional stands for a variable that was not set, which differs from one set to an empty
    // string.
    ScopedEnv(const char *name, const QByteArray &value)
        : name_(name), previous_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        qputenv(name_, value);
    }
    ~ScopedEnv()
    {
        if (previous_) {
            qputenv(name_, *previous_);
        } else {
            // Writing back an empty value would leave the variable set, so one that was absent is
            // removed instead.
            qunsetenv(name_);
        }
    }
    // A copy would restore the variable a second time when it is destroyed.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char *name_;
    std::optional<QByteArray> previous_;
};

// A system bus and an Avahi daemon inside fresh namespaces. `problem()` says why there is none.
class NamespacedAvahi {
public:
    // Each failed step leaves its reason in `problem_` and returns, so the object can still be
    // destroyed normally and the test can skip. The daemon is started only after the tools, the
    // folder, the namespaces and the files have proved usable.
    NamespacedAvahi()
    {
        if (geteuid() != 0) {
            problem_ = QStringLiteral("making a network namespace needs root");
            return;
        }
        const QString unshare = executable(QStringLiteral("unshare"));
        const QString ip = executable(QStringLiteral("ip"));
        const QString avahi = executable(QStringLiteral("avahi-daemon"));
        const QString bus = executable(QStringLiteral("dbus-daemon"));
        if (avahi.isEmpty()) {
            problem_ = QStringLiteral("avahi-daemon is not installed");
            return;
        }
        if (unshare.isEmpty() || ip.isEmpty() || bus.isEmpty()) {
            problem_ = QStringLiteral("unshare, ip or dbus-daemon is not installed");
            return;
        }
        if (!folder_.isValid()) {
            problem_ = QStringLiteral("no temporary folder");
            return;
        }
        // A trial run with the same three namespaces, since root inside a container may still be
        // denied them. A process that cannot start or crashes gives a negative result, so anything
        // but 0 counts as a refusal.
        if (QProcess::execute(unshare, {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                                        QStringLiteral("--fork"), QStringLiteral("true")}) != 0) {
            problem_ = QStringLiteral("namespaces are refused here");
            return;
        }

        // A Unix socket with a path is reached through the file system, not the network namespace.
        // That is why the test process, which stays outside, can talk to the bus inside.
        socket_ = folder_.filePath(QStringLiteral("system_bus_socket"));
        const QString busConfig = folder_.filePath(QStringLiteral("bus.conf"));
        const QString avahiConfig = folder_.filePath(QStringLiteral("avahi-daemon.conf"));
        const QString script = folder_.filePath(QStringLiteral("run.sh"));
        // In the script the bus runs in the background and its socket is awaited, because Avahi
        // connects to the bus as it starts. `exec` then puts Avahi in the shell's place as the
        // namespace's first process, so the namespace ends when the daemon does. The last `arg`
        // fills %1 to %6 in one pass, in the order listed.
        const bool written =
            writeFile(busConfig, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                                "Configuration 1.0//EN\" "
                                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                                "<busconfig><type>system</type><listen>unix:path=%1</listen>"
                                                "<auth>EXTERNAL</auth><policy context=\"default\">"
                                                "<allow user=\"*\"/><allow own=\"*\"/>"
                                                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                                "</policy></busconfig>\n")
                                     .arg(socket_)
                                     .toUtf8()) &&
            writeFile(avahiConfig, QByteArrayLiteral("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=wl0\n"
                                                     "enable-dbus=yes\nratelimit-burst=1000\n"
                                                     "[wide-area]\nenable-wide-area=no\n"
                                                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                                     "publish-addresses=yes\n"
                                                     "[reflector]\nenable-reflector=no\n")) &&
            // Everything below runs inside the namespaces: a private /run keeps the daemon's pid
            // file off the machine's, and the daemon's only interface is one end of a veth pair.
            writeFile(script, QStringLiteral("set -e\n"
                                             "mount -t tmpfs tmpfs /run\n"
                                             "mkdir -p /run/avahi-daemon\n"
                                             "%1 link set lo up\n"
                                             "%1 link add wl0 type veth peer name wl1\n"
                                             "%1 addr add 10.77.0.1/24 dev wl0\n"
                                             "%1 link set wl1 up\n"
                                             "%1 link set wl0 multicast on up\n"
                                             "%2 --config-file=%3 --nofork --nopidfile &\n"
                                             "while [ ! -S %4 ]; do sleep 0.05; done\n"
                                             "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=%4\n"
                                             "exec %5 --file=%6 --no-drop-root --no-chroot --no-rlimits\n")
                                  .arg(ip, bus, busConfig, socket_, avahi, avahiConfig)
                                  .toUtf8());
        if (!written) {
            problem_ = QStringLiteral("the daemon's set-up could not be written");
            return;
        }

        // Ending unshare kills its child, the namespace's first process, and with it every
        // process of the namespace; unshare itself ends with the test (it ignores SIGTERM).
        daemon_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // With both streams merged, `output()` and the problem text below also carry what the
        // tools write to standard error.
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        daemon_.start(unshare, {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                                QStringLiteral("--fork"), QStringLiteral("--kill-child"), QStringLiteral("sh"),
                                script});
        if (!daemon_.waitForStarted(5000)) {
            problem_ = QStringLiteral("unshare did not start");
            return;
        }
        // The wait also ends when the process dies, as it does when a script command fails under
        // `set -e`. The second state check tells that case from a socket that appeared. The socket
        // shows only that the bus is up, not that Avahi has claimed its name.
        if (!waitFor([this] { return QFile::exists(socket_) || daemon_.state() == QProcess::NotRunning; }, 10000) ||
            daemon_.state() == QProcess::NotRunning) {
            problem_ = QStringLiteral("the namespace's system bus did not come up: ") +
                       QString::fromLocal8Bit(daemon_.readAll()).trimmed();
        }
    }

    ~NamespacedAvahi()
    {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }

    // Empty when the bus came up; otherwise the reason for skipping.
    const QString &problem() const { return problem_; }
    // Names the same socket path that bus.conf listens on, in the form D-Bus clients expect in the
    // environment variable.
    QByteArray busAddress() const { return "unix:path=" + socket_.toUtf8(); }
    // Reading empties the buffer, so a second call returns only what was written since the first.
    QString output() { return QString::fromLocal8Bit(daemon_.readAll()); }
    bool running() const { return daemon_.state() != QProcess::NotRunning; }

private:
    // Declared before `daemon_`, so the folder with the socket and the configuration is removed
    // only after the process object is gone.
    QTemporaryDir folder_;
    QString socket_;
    QProcess daemon_;
    QString problem_;
};

// Browsing starts before the service is published, so the steps follow one announcement through
// its life: found, resolved, lost. The subscription appends to `events`, and each wait searches
// that vector.
TEST(AvahiNamespaceBrowseTest, ReportsAServicePublishedThroughTheSameDaemon)
{
    NamespacedAvahi avahi;
    if (!avahi.problem().isEmpty()) {
        GTEST_SKIP() << "runs only inside a network namespace of its own: " << avahi.problem().toStdString();
    }
    // Set before the browser and the publisher exist, so that a system bus connection they open
    // goes to the namespace's bus. Declared after `avahi`, it is undone before the daemon is
    // killed.
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", avahi.busAddress());

    // The daemon takes a moment to claim its bus name: until then the client fails at once.
    AvahiServiceBrowsing browsing;
    std::unique_ptr<wendl::ServiceBrowser> browser;
    const bool connected = waitFor([&] {
        // A dead daemon cannot come back, so the wait ends here instead of using up its 20
        // seconds. `browser` is then still null after the failed attempts, which the assertion
        // below turns into a failure with the daemon's output.
        if (!avahi.running()) {
            return true;
        }
        // Each attempt works with a fresh browser. Only a StateError means "not yet"; another
        // exception leaves the wait and fails the test.
        browser = browsing.browser(kType);
        try {
            wendl::test::run(browser->initialize());
            return true;
        } catch (const wendl::StateError &) {
            browser.reset();
            return false;
        }
    });
    ASSERT_TRUE(connected && browser) << avahi.output().toStdString();

    std::vector<wendl::ServiceBrowserEvent> events;
    const std::function<void()> cancel =
        browser->subscribe([&events](const wendl::ServiceBrowserEvent &event) { events.push_back(event); });
    // Gives the first event of the kind for this instance name, or null. The pointer leads into
    // the vector and is invalid once another event makes it grow, so it must not be kept across a
    // wait.
    const auto seen = [&events](Kind kind) -> const wendl::ServiceBrowserEvent * {
        for (const wendl::ServiceBrowserEvent &event : events) {
            if (event.kind == kind && event.service.instanceName == QLatin1String("Wendloper-nstest")) {
                return &event;
            }
        }
        return nullptr;
    };
    wendl::test::run(browser->start());

    AvahiServicePublisher publisher;
    // The port and the `id` attribute are expected back unchanged from the resolve, which shows
    // that both travelled through the daemon.
    std::unique_ptr<wendl::ServicePublication> publication = publisher.publication(wendl::LocalService{
        QStringLiteral("Wendloper-nstest"), kType, 45821, {{QStringLiteral("id"), QStringLiteral("0123456789")}}});
    wendl::test::run(publication->start());

    ASSERT_TRUE(waitFor([&] { return seen(Kind::found) != nullptr; })) << avahi.output().toStdString();
    browser->resolve(seen(Kind::found)->service);
    ASSERT_TRUE(waitFor([&] { return seen(Kind::resolved) != nullptr; })) << avahi.output().toStdString();
    // A copy, because events that arrive later may move the elements of the vector.
    const wendl::BrowsedService resolved = seen(Kind::resolved)->service;
    EXPECT_EQ(resolved.serviceType, kType);
    EXPECT_EQ(resolved.port, 45821);
    EXPECT_EQ(resolved.attributes.value(QStringLiteral("id")), QStringLiteral("0123456789"));
    // This is the address the script gave to wl0, the one interface Avahi may use, so the answer
    // belongs to the namespace.
    EXPECT_TRUE(resolved.addresses.contains(QStringLiteral("10.77.0.1"))) << resolved.addresses.join(u' ').toStdString();

    // Withdrawn, it is reported lost.
    wendl::test::run(publication->stop());
    EXPECT_TRUE(waitFor([&] { return seen(Kind::lost) != nullptr; }));
    wendl::test::run(browser->stop());
    cancel();
}

} // namespace

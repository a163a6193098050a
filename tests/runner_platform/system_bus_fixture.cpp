/*
 * Starts a dbus-daemon of its own on a socket in a temporary directory and serves UPower and
 * login1 from a separate thread over one connection, while the code under test uses another. Work
 * on the server objects' lifetime goes through onServerThread, which blocks until it is done.
 * State read from the test thread is atomic or guarded by a mutex. A lease is the write end of a
 * pipe, so whether it is still held can be read from the other end.
 */
#include "system_bus_fixture.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wendl::test {

namespace {

// Qt keeps connections by name for the whole process. Two names give the servers and the client
// separate connections to the same daemon.
const QString kServerConnection = QStringLiteral("wendl-test-system-servers");
const QString kClientConnection = QStringLiteral("wendl-test-system-client");

} // namespace

TestLogind::~TestLogind()
{
    if (readEnd_ >= 0) {
        ::close(readEnd_);
    }
}

QStringList TestLogind::lastInhibit() const
{
    // Inhibit writes these values on the server thread while the test reads them on its own.
    std::lock_guard lock(mutex_);
    return lastInhibit_;
}

int TestLogind::leaseReadEnd() const
{
    std::lock_guard lock(mutex_);
    return readEnd_;
}

QDBusUnixFileDescriptor TestLogind::Inhibit(const QString &what, const QString &who, const QString &why,
                                            const QString &mode)
{
    std::lock_guard lock(mutex_);
    // Recorded before the refusal check, so a refused request also leaves its arguments behind.
    lastInhibit_ = {what, who, why, mode};
    if (refuse) {
        // Once an error reply has been sent from the slot, Qt sends no reply for the returned
        // value.
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Inhibitor refused"));
        return {};
    }
    int ends[2];
    // Close-on-exec keeps a process started later from inheriting the write end and holding the
    // lease open.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    if (readEnd_ >= 0) {
        ::close(readEnd_);
    }
    readEnd_ = ends[0];
    QDBusUnixFileDescriptor lease(ends[1]); // keeps a copy of its own
    ::close(ends[1]);
    return lease;
}

// Each failed step leaves ready_ false, and a test must check ready() before using the servers. An
// early return also leaves context_ null, which tells the destructor that no server thread was
// started.
PrivateSystemBus::PrivateSystemBus()
{
    QFile config(dir_.file(QStringLiteral("system.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        return;
    }
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                "<busconfig><type>system</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                     .arg(dir_.file(QStringLiteral("bus")))
                     .toUtf8());
    config.close();
    // Without forking, the daemon stays the direct child that the destructor kills. It prints its
    // address on standard output, where readLine picks it up.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                   QStringLiteral("--config-file=") + config.fileName()});
    if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000)) {
        return;
    }
    address_ = QString::fromUtf8(daemon_.readLine().trimmed());

    thread_.start();
    // This object does nothing itself; living on the server thread, it makes calls invoked on it
    // run there.
    context_ = new QObject;
    context_->moveToThread(&thread_);
    bool registered = false;
    // The servers are created inside the call so that they belong to the server thread and their
    // slots run there. Capturing a local by reference works because the call blocks until the
    // lambda has finished.
    onServerThread([this, &registered] {
        upower_ = new TestUPower;
        logind_ = new TestLogind;
        QDBusConnection bus = QDBusConnection::connectToBus(address_, kServerConnection);
        registered = bus.isConnected() && bus.registerService(QStringLiteral("org.freedesktop.UPower")) &&
                     bus.registerService(QStringLiteral("org.freedesktop.login1")) &&
                     bus.registerObject(QStringLiteral("/org/freedesktop/UPower"), upower_,
                                        QDBusConnection::ExportAllProperties) &&
                     bus.registerObject(QStringLiteral("/org/freedesktop/login1"), logind_,
                                        QDBusConnection::ExportAllSlots);
    });
    ready_ = registered && QDBusConnection::connectToBus(address_, kClientConnection).isConnected();
}

PrivateSystemBus::~PrivateSystemBus()
{
    if (context_) {
        onServerThread([this] {
            // The connection goes first, so no call can arrive for a server being deleted.
            QDBusConnection::disconnectFromBus(kServerConnection);
            delete upower_;
            delete logind_;
        });
        delete context_;
        // A QThread must not be destroyed while running, so its loop is ended and waited for.
        thread_.quit();
        thread_.wait();
    }
    QDBusConnection::disconnectFromBus(kClientConnection);
    daemon_.kill();
    daemon_.waitForFinished(10000);
}

template <typename F> void PrivateSystemBus::onServerThread(F f)
{
    // Must not be called from the server thread itself: it would wait for its own event loop and
    // never return.
    QMetaObject::invokeMethod(context_, std::move(f), Qt::BlockingQueuedConnection);
}

QDBusConnection PrivateSystemBus::client() const
{
    return QDBusConnection(kClientConnection);
}

void PrivateSystemBus::announcePowerChange()
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/UPower"),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The signal carries the interface, the changed properties with their values, and an empty
    // list of invalidated ones.
    signal << QStringLiteral("org.freedesktop.UPower")
           << QVariantMap{{QStringLiteral("OnBattery"), bool(upower_->battery)}} << QStringList();
    QDBusConnection(kServerConnection).send(signal);
}

void PrivateSystemBus::announceSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    QDBusConnection(kServerConnection).send(signal);
}

bool PrivateSystemBus::leaseClosed() const
{
    const int fd = logind_->leaseReadEnd();
    return fd >= 0 && QTest::qWaitFor(
                          [fd] {
                              // Nobody writes to the pipe, so poll reports 0 while a write end is
                              // open. After the last one closes it reports a hang-up, and the read
                              // of 0 bytes confirms end-of-file.
                              pollfd entry{fd, POLLIN, 0};
                              char byte;
                              return ::poll(&entry, 1, 0) == 1 && ::read(fd, &byte, 1) == 0;
                          },
                          10000);
}

bool PrivateSystemBus::leaseOpen() const
{
    pollfd entry{logind_->leaseReadEnd(), POLLIN, 0};
    // Looks once without waiting; a descriptor of -1 means that no lease has been granted.
    return entry.fd >= 0 && ::poll(&entry, 1, 0) == 0;
}

} // namespace wendl::test

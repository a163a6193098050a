#pragma once

// A private bus daemon that stands in for the system bus, with one python-dbusmock template on it
// (or none: a bus where that service is missing). Tests that include it link Qt DBus.

#include "support/async_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace wendl::test {

class DbusMockBus {
public:
    // `mockTemplate`: a template's name or file; empty starts the daemon only. `service`: the name
    // the template owns once it runs. `connection`: the name of the test's own connection.
    DbusMockBus(const QString &mockTemplate, const QString &service, const QString &connection)
        : connection_(connection)
    {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000)) {
            return;
        }
        address_ = QString::fromUtf8(daemon_.readLine().trimmed());
        QDBusConnection bus = QDBusConnection::connectToBus(address_, connection_);
        if (!bus.isConnected()) {
            return;
        }
        if (mockTemplate.isEmpty()) {
            ready_ = true;
            return;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        mock_.setProcessEnvironment(environment);
        mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                                          QStringLiteral("--system"), QStringLiteral("--template"),
                                                          mockTemplate});
        if (!mock_.waitForStarted(10000)) {
            return;
        }
        ready_ = waitInEventLoop([&bus, service] { return bus.interface()->isServiceRegistered(service).value(); },
                                 60000, 50);
    }
    ~DbusMockBus()
    {
        QDBusConnection::disconnectFromBus(connection_);
        mock_.kill();
        mock_.waitForFinished(10000);
        daemon_.kill();
        daemon_.waitForFinished(10000);
    }
    DbusMockBus(const DbusMockBus &) = delete;
    DbusMockBus &operator=(const DbusMockBus &) = delete;

    bool ready() const { return ready_; }
    const QString &address() const { return address_; }
    QDBusConnection bus() const { return QDBusConnection(connection_); }

private:
    QString connection_;
    QProcess daemon_;
    QProcess mock_;
    QString address_;
    bool ready_ = false;
};

} // namespace wendl::test

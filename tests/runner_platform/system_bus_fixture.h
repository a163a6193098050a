#pragma once

// A private system bus (its own dbus-daemon) with test UPower and login1 servers answering on a
// thread of their own, so that the code under test may call them blocking from the main thread.

#include "support/temp_dir.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

namespace wendl::test {

class TestUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)

public:
    std::atomic<bool> battery{false};
    bool onBattery() const { return battery; }
};

class TestLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    ~TestLogind() override;
    // The arguments of the last Inhibit call, and the read end of the pipe whose write end went
    // to the caller: it reads end-of-file once every copy of the lease is closed.
    QStringList lastInhibit() const;
    int leaseReadEnd() const;
    std::atomic<bool> refuse{false};

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode);

private:
    mutable std::mutex mutex_;
    QStringList lastInhibit_;
    int readEnd_ = -1;
};

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();

    bool ready() const { return ready_; }
    // A client connection of the code under test.
    QDBusConnection client() const;
    TestUPower &upower() { return *upower_; }
    TestLogind &logind() { return *logind_; }
    // Sends UPower's PropertiesChanged for OnBattery, or login1's PrepareForSleep.
    void announcePowerChange();
    void announceSleep(bool start);
    // Whether the lease pipe reads end-of-file: every copy of the lease is closed. The bus drops
    // its own copies of a reply on its threads, so this waits for them.
    bool leaseClosed() const;
    // The lease was handed out and no end-of-file is waiting.
    bool leaseOpen() const;

private:
    template <typename F> void onServerThread(F f);

    TempDir dir_;
    QProcess daemon_;
    QString address_;
    QThread thread_;
    QObject *context_ = nullptr;
    TestUPower *upower_ = nullptr;
    TestLogind *logind_ = nullptr;
    bool ready_ = false;
};

} // namespace wendl::test

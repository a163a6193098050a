#pragma once

// Drives one self-test session for one open screen: loads the local checks, starts, continues or
// restarts the test, and runs the fixes the application can make itself. Every change of its
// state is announced through changed(), never after dispose.

#include "view/pages/diagnostics/self_test_local_checks.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshSelfTestSession;
}

namespace wendloper {

class SelfTestController : public QObject {
    Q_OBJECT

public:
    using Action = std::function<QCoro::Task<>()>;
    using Loader = std::function<QCoro::Task<SelfTestLocalChecks>()>;

    SelfTestController(Action startBluetooth, Action notificationPermission, Loader loader,
                       std::shared_ptr<wendl::MeshSelfTestSession> session, QObject *parent = nullptr);
    ~SelfTestController() override;

    const std::optional<SelfTestLocalChecks> &checks() const { return checks_; }
    bool refreshing() const { return refreshing_; }
    bool correcting() const { return correcting_; }
    bool lastRunFailed() const { return lastRunFailed_; }
    bool disposed() const { return disposed_; }
    wendl::MeshSelfTestSession &session() const { return *session_; }

    // Reloads the local checks; nothing while disposed or while a run is under way.
    QCoro::Task<> refresh();
    // Restarts stopped rounds, starts a test not yet started, or asks for a round (sent only when
    // the last one is at least 30 s old). Nothing before the first check run succeeded.
    QCoro::Task<> start();
    // Runs the Bluetooth start or the notification permission action, then reloads the checks.
    QCoro::Task<> correctBluetooth() { return correct(startBluetooth_); }
    QCoro::Task<> correctNotifications() { return correct(notificationPermission_); }
    // Once: cancels the subscription and closes the session.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> correct(Action action);
    void notify();
    void sessionChanged();

    Action startBluetooth_;
    Action notificationPermission_;
    Loader loader_;
    std::shared_ptr<wendl::MeshSelfTestSession> session_;
    QMetaObject::Connection subscription_;
    std::optional<SelfTestLocalChecks> checks_;
    bool refreshing_ = false;
    bool correcting_ = false;
    bool lastRunFailed_ = false;
    bool disposed_ = false;
};

} // namespace wendloper

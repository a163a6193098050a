#include "view/pages/diagnostics/self_test_controller.h"

#include "view/pages/root/pages_log.h"

#include "core/async.h"
#include "core/errors.h"
#include "mesh/mesh_self_test.h"

#include <QPointer>

namespace wendloper {

SelfTestController::SelfTestController(Action startBluetooth, Action notificationPermission, Loader loader,
                                       std::shared_ptr<wendl::MeshSelfTestSession> session, QObject *parent)
    : QObject(parent), startBluetooth_(std::move(startBluetooth)),
      notificationPermission_(std::move(notificationPermission)), loader_(std::move(loader)),
      session_(std::move(session))
{
    subscription_ = connect(session_.get(), &wendl::MeshSelfTestSession::changed, this,
                            &SelfTestController::sessionChanged);
}

SelfTestController::~SelfTestController()
{
    dispose();
}

void SelfTestController::notify()
{
    if (!disposed_) {
        Q_EMIT changed();
    }
}

void SelfTestController::sessionChanged()
{
    notify();
    wendl::runDetached(refresh(), QStringLiteral("self-test check run"));
}

QCoro::Task<> SelfTestController::refresh()
{
    if (disposed_ || refreshing_) {
        co_return;
    }
    const QPointer<SelfTestController> self(this);
    refreshing_ = true;
    notify();
    std::optional<SelfTestLocalChecks> loaded;
    try {
        QCoro::Task<SelfTestLocalChecks> loading = loader_();
        loaded = co_await std::move(loading);
    } catch (...) {
        qCInfo(lcPages).noquote() << "The self-test check run failed:"
                                  << wendl::describeException(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    if (!disposed_) {
        if (loaded) {
            checks_ = loaded;
            lastRunFailed_ = false;
        } else {
            lastRunFailed_ = true;
        }
    }
    refreshing_ = false;
    notify();
}

QCoro::Task<> SelfTestController::start()
{
    if (disposed_ || !checks_) {
        co_return;
    }
    const QPointer<SelfTestController> self(this);
    // Keeps the session alive across the await even if the screen closes meanwhile.
    const std::shared_ptr<wendl::MeshSelfTestSession> session = session_;
    if (session->roundsStopped()) {
        co_await session->restart();
    } else if (!session->startTime()) {
        co_await session->start();
    } else {
        co_await session->tick();
    }
    if (self) {
        notify();
    }
}

QCoro::Task<> SelfTestController::correct(Action action)
{
    if (disposed_ || correcting_) {
        co_return;
    }
    const QPointer<SelfTestController> self(this);
    correcting_ = true;
    lastRunFailed_ = false;
    notify();
    bool failed = false;
    try {
        if (action) {
            QCoro::Task<> running = action();
            co_await std::move(running);
        }
    } catch (...) {
        failed = true;
        qCInfo(lcPages).noquote() << "A self-test fix failed:" << wendl::describeException(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    correcting_ = false;
    if (disposed_) {
        co_return;
    }
    co_await refresh();
    if (!self || disposed_) {
        co_return;
    }
    lastRunFailed_ = failed || lastRunFailed_;
    notify();
}

void SelfTestController::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    disconnect(subscription_);
    if (session_) {
        wendl::runDetached(session_->close(), QStringLiteral("closing the self-test session"));
    }
}

} // namespace wendloper

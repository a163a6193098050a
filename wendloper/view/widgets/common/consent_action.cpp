/*
 * Runs a button's asynchronous callback one press at a time and keeps the busy flag around it.
 * `activate` starts `press`, which hands over to the static `run`; errors travel back the same way
 * and end in `reportFailure`. The model may be destroyed during a wait, so code after one reaches
 * it through a QPointer.
 */
#include "view/widgets/common/consent_action.h"

#include "view/widgets/property_update.h"
#include "view/widgets/widgets_log.h"

#include "core/errors.h"

#include <QPointer>

#include <exception>

namespace wendloper {
namespace {

QCoro::Task<> reportFailure(QPointer<ConsentActionModel> model, QCoro::Task<> pressing)
{
    try {
        co_await std::move(pressing);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        qCWarning(lcWidgets).noquote() << "Consent action failed:" << wendl::describeException(error);
        if (model) {
            Q_EMIT model->failed(wendl::exceptionMessage(error));
        }
    }
}

} // namespace

ConsentActionModel::ConsentActionModel(QObject *parent) : QObject(parent) {}

ConsentActionModel::~ConsentActionModel() = default;

QVariant ConsentActionModel::wrap(ConsentCallback callback)
{
    return QVariant::fromValue(std::move(callback));
}

void ConsentActionModel::setLabel(const QString &label)
{
    updateProperty(this, label_, label, &ConsentActionModel::labelChanged);
}

void ConsentActionModel::setAction(const QVariant &action)
{
    setCallback(action.value<ConsentCallback>());
}

void ConsentActionModel::setCallback(ConsentCallback callback)
{
    callback_ = std::move(callback);
    Q_EMIT actionChanged();
}

void ConsentActionModel::setFill(bool fill)
{
    updateProperty(this, fill_, fill, &ConsentActionModel::fillChanged);
}

void ConsentActionModel::setBusy(bool busy)
{
    updateProperty(this, busy_, busy, &ConsentActionModel::busyChanged);
}

QCoro::Task<> ConsentActionModel::press()
{
    if (busy_ || !callback_) {
        co_return;
    }
    // `run` gets its own copy of the callback, so replacing the action while it runs does not
    // destroy the function being executed.
    QCoro::Task<> running = run(this, callback_);
    co_await std::move(running);
}

QCoro::Task<> ConsentActionModel::run(QPointer<ConsentActionModel> model, ConsentCallback callback)
{
    // No wait has happened yet, so the model still exists, and a second press already finds it
    // busy.
    model->setBusy(true);
    std::exception_ptr error;
    try {
        QCoro::Task<> running = callback();
        co_await std::move(running);
    } catch (...) {
        // Kept until busy is cleared, then rethrown; otherwise a failed action would leave the
        // button blocked.
        error = std::current_exception();
    }
    // A model removed meanwhile is left alone.
    if (model) {
        model->setBusy(false);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void ConsentActionModel::activate()
{
    // The returned task is dropped, but the coroutine goes on by itself; `reportFailure` catches
    // what it throws.
    reportFailure(this, press());
}

} // namespace wendloper

#include "core/async.h"

#include <QLoggingCategory>

namespace wendl {
namespace {

Q_LOGGING_CATEGORY(lcAsync, "wendl.async")

DetachedErrorHandler &handler()
{
    static DetachedErrorHandler instance;
    return instance;
}

QCoro::Task<> guard(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (handler()) {
            handler()(what, error);
        } else {
            qCWarning(lcAsync).noquote() << "Detached task failed:" << what << describeException(error);
        }
    }
}

} // namespace

void runDetached(QCoro::Task<> task, QString what)
{
    guard(std::move(task), std::move(what));
}

void setDetachedErrorHandler(DetachedErrorHandler handler_)
{
    handler() = std::move(handler_);
}

DetachedErrorHandler detachedErrorHandler()
{
    return handler();
}

} // namespace wendl

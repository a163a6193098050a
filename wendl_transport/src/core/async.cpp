/*
 * Runs tasks that nobody awaits inside a wrapper coroutine, which catches what escapes them and
 * passes it to one shared handler, or to the log while none is set.
 */
#include "core/async.h"

#include "core/core_log.h"

namespace wendl {
namespace {

DetachedErrorHandler &handler()
{
    static DetachedErrorHandler instance;
    return instance;
}

// Both parameters are taken by value so they live in the coroutine frame after runDetached has
// returned.
QCoro::Task<> guard(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (handler()) {
            handler()(what, error);
        } else {
            qCWarning(coreLog).noquote() << "Detached task failed:" << what << describeException(error);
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

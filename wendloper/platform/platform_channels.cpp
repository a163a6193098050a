/*
 * Routes calls by channel name through two tables of handlers, one for each direction.
 * invokeMethod looks in the native table and callApplication in the application's, both through
 * callHandler. A channel without a handler yields a task that fails with
 * MissingChannelHandlerError.
 */
#include "platform/platform_channels.h"

namespace wendloper::platform {

namespace {

QCoro::Task<QVariant> missingHandler(QString channel)
{
    // Raising inside a coroutine stores the error in the task, so the caller meets it on co_await.
    // The co_return below is what makes this function a coroutine.
    wendl::raise<MissingChannelHandlerError>(QStringLiteral("No handler for channel ") + channel);
    co_return QVariant();
}

// A copy of the handler runs the call: it may replace itself while the call runs.
QCoro::Task<QVariant> callHandler(const QHash<QString, MethodHandler> &handlers, QString channel, QString method,
                                  QVariant arguments)
{
    const MethodHandler handler = handlers.value(channel);
    // value() gives an empty function for an unknown channel.
    if (!handler) {
        return missingHandler(std::move(channel));
    }
    return handler(std::move(method), std::move(arguments));
}

} // namespace

PlatformChannelError::PlatformChannelError(QString code, QString message, QVariant details)
    : wendl::WendlError(message.isEmpty() ? code : std::move(message)), code_(std::move(code)),
      details_(std::move(details))
{
}

void raisePlatformError(QString code, QString message, QVariant details)
{
    throw PlatformChannelError(std::move(code), std::move(message), std::move(details));
}

QCoro::Task<QVariant> InProcessPlatformChannels::invokeMethod(QString channel, QString method, QVariant arguments)
{
    return callHandler(native_, std::move(channel), std::move(method), std::move(arguments));
}

void InProcessPlatformChannels::setMethodCallHandler(const QString &channel, MethodHandler handler)
{
    if (handler) {
        application_.insert(channel, std::move(handler));
    } else {
        application_.remove(channel);
    }
}

void InProcessPlatformChannels::setNativeHandler(const QString &channel, MethodHandler handler)
{
    if (handler) {
        native_.insert(channel, std::move(handler));
    } else {
        native_.remove(channel);
    }
}

QCoro::Task<QVariant> InProcessPlatformChannels::callApplication(QString channel, QString method, QVariant arguments)
{
    return callHandler(application_, std::move(channel), std::move(method), std::move(arguments));
}

} // namespace wendloper::platform

/*
 * Plays the native side of the method channels from two tables: answers keyed by channel and
 * method for calls the application makes, and handlers keyed by channel alone for calls the test
 * makes into the application. invokeMethod() records the call first, then runs the stored answer
 * or returns a task that fails. answerWith(), failWith() and holdWith() go through answer(), so a
 * later one for the same method replaces the earlier one.
 */
#include "testing/fake_platform_channels.h"

namespace wendloper {

namespace {

QString slot(const QString &channel, const QString &method)
{
    return channel + QLatin1Char('#') + method;
}

QCoro::Task<QVariant> constant(QVariant value)
{
    co_return value;
}

QCoro::Task<QVariant> failing(QString code)
{
    platform::raisePlatformError(std::move(code));
    // The co_return makes this a coroutine, so an exception raised above it is kept in the task
    // and comes out at the co_await, not at the call.
    co_return QVariant();
}

// Both parameters are taken by value so that the coroutine frame owns them. The closure that
// started the task is destroyed when invokeMethod() returns, while the task may still be waiting.
QCoro::Task<QVariant> held(wendl::Future<void> release, QVariant value)
{
    co_await release;
    co_return value;
}

QCoro::Task<QVariant> missing(QString channel, QString method)
{
    wendl::raise<platform::MissingChannelHandlerError>(QStringLiteral("No handler for ") + channel +
                                                       QLatin1Char(' ') + method);
    co_return QVariant();
}

} // namespace

QCoro::Task<QVariant> FakePlatformChannels::invokeMethod(QString channel, QString method, QVariant arguments)
{
    calls.push_back({channel, method, arguments});
    // A missing key gives an empty function, which the next test catches. Holding a copy also lets
    // an answer replace itself in the table while it runs.
    const Answer answer = answers_.value(slot(channel, method));
    if (!answer) {
        return missing(std::move(channel), std::move(method));
    }
    return answer(std::move(arguments));
}

void FakePlatformChannels::setMethodCallHandler(const QString &channel, platform::MethodHandler handler)
{
    if (handler) {
        application_.insert(channel, std::move(handler));
    } else {
        application_.remove(channel);
    }
}

void FakePlatformChannels::answer(const QString &channel, const QString &method, Answer answer)
{
    if (answer) {
        answers_.insert(slot(channel, method), std::move(answer));
    } else {
        answers_.remove(slot(channel, method));
    }
}

void FakePlatformChannels::answerWith(const QString &channel, const QString &method, QVariant value)
{
    answer(channel, method, [value](QVariant) { return constant(value); });
}

void FakePlatformChannels::failWith(const QString &channel, const QString &method, QString code)
{
    answer(channel, method, [code](QVariant) { return failing(code); });
}

void FakePlatformChannels::holdWith(const QString &channel, const QString &method, wendl::Future<void> release,
                                    QVariant value)
{
    answer(channel, method, [release, value](QVariant) { return held(release, value); });
}

// Not added to `calls`, so methods() and lastArguments() show only what the application invoked.
QCoro::Task<QVariant> FakePlatformChannels::callApplication(QString channel, QString method, QVariant arguments)
{
    const platform::MethodHandler handler = application_.value(channel);
    if (!handler) {
        return missing(std::move(channel), std::move(method));
    }
    return handler(std::move(method), std::move(arguments));
}

QStringList FakePlatformChannels::methods(const QString &channel) const
{
    QStringList out;
    for (const FakeChannelCall &call : calls) {
        if (call.channel == channel) {
            out.push_back(call.method);
        }
    }
    return out;
}

QVariant FakePlatformChannels::lastArguments(const QString &channel, const QString &method) const
{
    // Searched from the back so the latest call wins: after calls with 1 and then 2, the result is
    // 2.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        if (call->channel == channel && call->method == method) {
            return call->arguments;
        }
    }
    return {};
}

} // namespace wendloper

/*
 * Sends each request over the channel as a named method with JSON arguments and turns the answer
 * into a typed result. Most requests go through call(), which puts a default in place of an
 * unsupported method; complete() and deferred() go through acknowledge(), which does not. listen()
 * installs the incoming handler on first need, and a "pending" report then runs the subscribers.
 * The report carries no gestures: pending() fetches them. Without a channel or after dispose(),
 * nothing is sent.
 */
#include "service/notifications/notification_action_bridge.h"

#include "core/errors.h"

namespace wendloper {
namespace {

wendl::Json stringOrNull(const std::optional<QString> &value)
{
    return value ? wendl::Json(value->toStdString()) : wendl::Json();
}

} // namespace

PlatformNotificationActionBridge::PlatformNotificationActionBridge(std::shared_ptr<NotificationActionChannel> channel)
    : channel_(std::move(channel))
{
}

PlatformNotificationActionBridge::~PlatformNotificationActionBridge()
{
    dispose();
}

// Called ahead of requests and subscriptions, and installs the handler once. Without a channel
// listening_ stays false, so dispose() has nothing to remove.
void PlatformNotificationActionBridge::listen()
{
    if (listening_ || inactive()) {
        return;
    }
    listening_ = true;
    channel_->setIncomingHandler([this](const QString &method) {
        if (method != QLatin1String("pending") || disposed_) {
            return;
        }
        // A listener may unsubscribe from within its call.
        const std::map<int, Listener> listeners = listeners_;
        // Walking the copy keeps the running callable alive when its own entry is erased. The
        // lookup in the live map skips a listener that an earlier one removed; one added meanwhile
        // waits for the next report.
        for (const auto &[id, listener] : listeners) {
            if (listeners_.count(id)) {
                listener();
            }
        }
    });
}

QCoro::Task<wendl::Json> PlatformNotificationActionBridge::call(QString method, wendl::Json arguments,
                                                                wendl::Json missing)
{
    // The local copy keeps the channel alive while the call is suspended. Only UnsupportedError
    // becomes `missing`; other exceptions pass to the caller.
    const std::shared_ptr<NotificationActionChannel> channel = channel_;
    try {
        co_return co_await channel->invoke(std::move(method), std::move(arguments));
    } catch (const wendl::UnsupportedError &) {
    }
    co_return missing;
}

QCoro::Task<> PlatformNotificationActionBridge::configure(QString owner)
{
    if (inactive()) {
        co_return;
    }
    listen();
    co_await call(QStringLiteral("configure"), wendl::Json{{"owner", owner.toStdString()}}, {});
}

QCoro::Task<bool> PlatformNotificationActionBridge::post(wendl::Json notification)
{
    if (inactive()) {
        co_return false;
    }
    listen();
    const wendl::Json answer = co_await call(QStringLiteral("post"), std::move(notification), false);
    // Anything but a JSON true counts as not shown: null, a string or the number 1 gives false.
    co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<std::vector<NotificationCommand>> PlatformNotificationActionBridge::pending(wendl::Timestamp now)
{
    std::vector<NotificationCommand> commands;
    if (inactive()) {
        co_return commands;
    }
    listen();
    const wendl::Json answer =
        co_await call(QStringLiteral("pending"), wendl::Json{{"now", now.millis()}}, wendl::Json::array());
    if (!answer.is_array()) {
        co_return commands;
    }
    // Elements are parsed one by one, so an invalid gesture does not cost the valid ones beside
    // it.
    for (const wendl::Json &element : answer) {
        if (std::optional<NotificationCommand> command = NotificationCommand::parse(element)) {
            commands.push_back(std::move(*command));
        }
    }
    co_return commands;
}

QCoro::Task<> PlatformNotificationActionBridge::complete(QString token, QString feedback)
{
    return acknowledge(QStringLiteral("complete"), std::move(token), std::move(feedback));
}

QCoro::Task<> PlatformNotificationActionBridge::deferred(QString token, QString feedback)
{
    return acknowledge(QStringLiteral("deferred"), std::move(token), std::move(feedback));
}

// Bypasses call(), so UnsupportedError is thrown here as well. An inactive bridge sends nothing
// and completes normally.
QCoro::Task<> PlatformNotificationActionBridge::acknowledge(QString method, QString token, QString feedback)
{
    if (inactive()) {
        co_return;
    }
    // Every error reaches the caller: an acknowledgement must not be lost silently.
    const std::shared_ptr<NotificationActionChannel> channel = channel_;
    co_await channel->invoke(std::move(method),
                             wendl::Json{{"token", token.toStdString()}, {"feedback", feedback.toStdString()}});
}

QCoro::Task<> PlatformNotificationActionBridge::purge(std::optional<QString> scope, std::optional<QString> target,
                                                      std::optional<QString> reference)
{
    if (inactive()) {
        co_return;
    }
    // An absent filter is sent as an explicit null, not left out. The journey reminder, for
    // example, passes scope "journey" and its key with a null reference.
    co_await call(QStringLiteral("purge"),
                  wendl::Json{{"scope", stringOrNull(scope)},
                              {"target", stringOrNull(target)},
                              {"reference", stringOrNull(reference)}},
                  {});
}

QCoro::Task<std::optional<QString>> PlatformNotificationActionBridge::takeOpen()
{
    if (inactive()) {
        co_return std::nullopt;
    }
    listen();
    const wendl::Json answer = co_await call(QStringLiteral("takeOpen"), {}, {});
    // The default for an unsupported method is null, which ends here like any other answer that is
    // not a string.
    if (!answer.is_string()) {
        co_return std::nullopt;
    }
    co_return wendl::json::toQString(answer);
}

int PlatformNotificationActionBridge::subscribe(Listener listener)
{
    // Ids count up from 1 and are not reused, so a stale unsubscribe() cannot remove a later
    // listener. A disposed bridge still gives out an id but drops the listener.
    const int id = ++nextSubscription_;
    if (!disposed_) {
        listen();
        listeners_.emplace(id, std::move(listener));
    }
    return id;
}

void PlatformNotificationActionBridge::unsubscribe(int subscription)
{
    listeners_.erase(subscription);
}

void PlatformNotificationActionBridge::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    // The handler holds a plain this pointer, so it must leave the channel before the bridge is
    // destroyed; the destructor comes here for that. channel_ itself stays set, so supported()
    // keeps its answer.
    if (listening_ && channel_) {
        channel_->setIncomingHandler(nullptr);
    }
    listeners_.clear();
}

} // namespace wendloper

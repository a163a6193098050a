/*
 * Answers the notification bridge's calls from state a test sets up beforehand. Each call is
 * logged before it is acted on, so one that then throws or waits is still recorded. Queued
 * gestures stay in the "pending" answer until an acknowledgement names their token, while a set
 * failure or opened payload is used up by the call that meets it. A method with no branch answers
 * null.
 */
#include "testing/scripted_notification_channel.h"

#include "core/json.h"

namespace wendloper {

QCoro::Task<wendl::Json> ScriptedNotificationChannel::invoke(QString method, wendl::Json arguments)
{
    calls_.push_back(Call{method, arguments});
    if (method == QLatin1String("pending")) {
        ++pendingCalls_;
        if (hold_) {
            // Calls held at the same time share one completer, so a single release wakes them all.
            if (!held_) {
                held_.emplace();
            }
            const wendl::Future<void> released = held_->future();
            co_await released;
        }
        // Built after the wait, so gestures queued or acknowledged while the call was held are
        // reflected in it.
        wendl::Json answer = wendl::Json::array();
        for (const wendl::Json &gesture : gestures_) {
            answer.push_back(gesture);
        }
        co_return answer;
    }
    if (method == QLatin1String("complete") || method == QLatin1String("deferred")) {
        if (method == QLatin1String("complete") && completeFailure_) {
            // The failure is cleared before the throw and the erase below is not reached, so the
            // gesture stays queued and a retry can acknowledge it.
            std::exception_ptr failure = std::exchange(completeFailure_, nullptr);
            std::rethrow_exception(failure);
        }
        const std::string token = arguments.value("token", std::string());
        std::erase_if(gestures_, [&](const wendl::Json &gesture) {
            return gesture.is_object() && gesture.value("token", std::string()) == token;
        });
        co_return wendl::Json();
    }
    if (method == QLatin1String("post")) {
        co_return acceptPosts;
    }
    if (method == QLatin1String("takeOpen")) {
        if (takeOpenFailure_) {
            std::exception_ptr failure = std::exchange(takeOpenFailure_, nullptr);
            std::rethrow_exception(failure);
        }
        const std::optional<QString> opened = std::exchange(openedPayload, std::nullopt);
        co_return opened ? wendl::Json(opened->toStdString()) : wendl::Json();
    }
    co_return wendl::Json();
}

void ScriptedNotificationChannel::setIncomingHandler(std::function<void(const QString &method)> handler)
{
    handler_ = std::move(handler);
}

void ScriptedNotificationChannel::notifyPending()
{
    if (handler_) {
        handler_(QStringLiteral("pending"));
    }
}

void ScriptedNotificationChannel::releasePending()
{
    hold_ = false;
    if (held_) {
        // Moved out and reset before completing, so code resumed by complete() that holds
        // "pending" again starts with a fresh completer.
        wendl::Completer<void> completer = std::move(*held_);
        held_.reset();
        completer.complete();
    }
}

std::vector<wendl::Json> ScriptedNotificationChannel::calls(const QString &method) const
{
    std::vector<wendl::Json> found;
    for (const Call &call : calls_) {
        if (call.method == method) {
            found.push_back(call.arguments);
        }
    }
    return found;
}

QStringList ScriptedNotificationChannel::acknowledged(const QString &method) const
{
    QStringList tokens;
    for (const wendl::Json &arguments : calls(method)) {
        tokens << wendl::json::toQString(arguments.value("token", wendl::Json("")));
    }
    return tokens;
}

} // namespace wendloper

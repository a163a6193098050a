#pragma once

// A native notification side for tests: "pending" answers the command maps the test queued and
// not yet acknowledged, "takeOpen" the payload the test opened; "complete", "deferred" and "purge"
// are recorded. A test reports new
// gestures with notifyPending(), as the native side does.

#include "service/notifications/notification_action_bridge.h"

#include "core/async.h"

#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

namespace wendloper {

class ScriptedNotificationChannel final : public NotificationActionChannel {
public:
    struct Call {
        QString method;
        wendl::Json arguments;
    };

    QCoro::Task<wendl::Json> invoke(QString method, wendl::Json arguments) override;
    void setIncomingHandler(std::function<void(const QString &method)> handler) override;

    // Queues a gesture; "pending" answers it until "complete" or "deferred" names its token.
    void addGesture(wendl::Json command) { gestures_.push_back(std::move(command)); }
    void notifyPending();

    // Every call in order, and the ones of one method.
    const std::vector<Call> &calls() const { return calls_; }
    std::vector<wendl::Json> calls(const QString &method) const;
    // The tokens acknowledged with `method` ("complete" or "deferred"), in order.
    QStringList acknowledged(const QString &method) const;
    bool hasHandler() const { return handler_ != nullptr; }
    // What "post" answers: true shows natively, false leaves the toast to the desktop facility.
    bool acceptPosts = true;

    // The next "complete" throws this once.
    void failNextComplete(std::exception_ptr error) { completeFailure_ = std::move(error); }
    // What "takeOpen" answers once (then null): the payload of a notification opened natively.
    std::optional<QString> openedPayload;
    // The next "takeOpen" throws this once.
    void failNextTakeOpen(std::exception_ptr error) { takeOpenFailure_ = std::move(error); }
    // While held, "pending" waits until released.
    void holdPending() { hold_ = true; }
    void releasePending();
    int pendingCalls() const { return pendingCalls_; }

private:
    std::vector<wendl::Json> gestures_;
    std::vector<Call> calls_;
    std::function<void(const QString &)> handler_;
    std::exception_ptr completeFailure_;
    std::exception_ptr takeOpenFailure_;
    bool hold_ = false;
    std::optional<wendl::Completer<void>> held_;
    int pendingCalls_ = 0;
};

} // namespace wendloper

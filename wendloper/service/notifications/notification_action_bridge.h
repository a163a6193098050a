#pragma once

// The application's half of a native notification side that shows actionable notifications and
// records the user's gestures on them. It talks to that side over a method channel; without one
// (the desktop) every call answers at once with its empty result.

#include "service/notifications/notification_action_model.h"

#include "core/json.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

// The method channel "wendloper_native/notification_actions". A call the native side has no
// handler for throws wendl::UnsupportedError.
class NotificationActionChannel {
public:
    static constexpr const char *name = "wendloper_native/notification_actions";

    virtual ~NotificationActionChannel() = default;
    virtual QCoro::Task<wendl::Json> invoke(QString method, wendl::Json arguments) = 0;
    // The handler of the native side's calls, by method name; none removes it.
    virtual void setIncomingHandler(std::function<void(const QString &method)> handler) = 0;
};

class PlatformNotificationActionBridge {
public:
    using Listener = std::function<void()>;

    // No channel: the bridge is unsupported.
    explicit PlatformNotificationActionBridge(std::shared_ptr<NotificationActionChannel> channel = nullptr);
    ~PlatformNotificationActionBridge();
    PlatformNotificationActionBridge(const PlatformNotificationActionBridge &) = delete;
    PlatformNotificationActionBridge &operator=(const PlatformNotificationActionBridge &) = delete;

    bool supported() const { return channel_ != nullptr; }
    bool disposed() const { return disposed_; }

    QCoro::Task<> configure(QString owner);
    // Whether the native side shows the notification.
    QCoro::Task<bool> post(wendl::Json notification);
    // The recorded gestures not yet acknowledged; invalid ones are dropped.
    QCoro::Task<std::vector<NotificationCommand>> pending(wendl::Timestamp now);
    QCoro::Task<> complete(QString token, QString feedback);
    QCoro::Task<> deferred(QString token, QString feedback);
    QCoro::Task<> purge(std::optional<QString> scope, std::optional<QString> target, std::optional<QString> reference);
    QCoro::Task<std::optional<QString>> takeOpen();

    // Called once for each report of new gestures, until unsubscribed or disposed.
    int subscribe(Listener listener);
    void unsubscribe(int subscription);
    void dispose();

private:
    bool inactive() const { return disposed_ || !channel_; }
    void listen();
    QCoro::Task<> acknowledge(QString method, QString token, QString feedback);
    // Calls the channel; a missing native handler answers `missing` instead.
    QCoro::Task<wendl::Json> call(QString method, wendl::Json arguments, wendl::Json missing);

    std::shared_ptr<NotificationActionChannel> channel_;
    bool listening_ = false;
    bool disposed_ = false;
    int nextSubscription_ = 0;
    std::map<int, Listener> listeners_;
};

} // namespace wendloper

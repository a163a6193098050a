#pragma once

// Fetches the user's gestures on actionable notifications, has them carried out and acknowledges
// each once; while history is being erased it holds them back and makes every notification
// stamped before the erasure unpublishable.

#include "service/core/app_lifecycle.h"
#include "service/messaging/message_repository_participants.h"
#include "service/notifications/notification_action_bridge.h"
#include "service/notifications/notification_action_model.h"

#include "core/async.h"
#include "core/time_source.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace wendloper {

// The type name a notification warning shows for an error: the system's own error type, else
// "Exception" or "Unknown".
QString notificationErrorType(const std::exception_ptr &error);

class NotificationActionService final : public AppLifecycle, public NotificationActionErasure {
    Q_OBJECT

public:
    static constexpr wendl::Micros kDrainInterval = std::chrono::seconds(30);
    static constexpr wendl::Micros kGestureLifetime = std::chrono::hours(24);
    static constexpr std::size_t kMaxTargetGenerations = 1000;

    struct Collaborators {
        std::shared_ptr<PlatformNotificationActionBridge> bridge;
        std::function<bool()> allowed;
        std::function<QString()> owner;
        // The protocol clock.
        std::function<wendl::Timestamp()> now;
        std::function<QCoro::Task<NotificationActionOutcome>(NotificationCommand)> execute;
        std::function<QString(NotificationActionOutcome)> feedback;
        std::function<void(std::exception_ptr)> report;
        // Runs the periodic drain.
        wendl::TimeSource &time;
    };

    explicit NotificationActionService(Collaborators collaborators);
    ~NotificationActionService() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    NotificationStamp capture(NotificationScope scope, const QString &target, const QString &reference) const;
    bool mayPublish(const NotificationStamp &stamp) const;
    // Consumes the waiting gestures; joins the running consumption, which then takes one more round.
    wendl::Future<void> drain();

    QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<NotificationScope> scope,
                                       std::optional<QString> target, std::optional<QString> reference) override;

    // Completes once onInit's first drain has.
    wendl::Future<void> started() const { return started_; }

private:
    QCoro::Task<> start();
    QCoro::Task<> consume();
    QCoro::Task<> acknowledge(const NotificationCommand &command, wendl::Timestamp now);
    bool mayConsume() const;
    void report(std::exception_ptr error) const;
    void erasureEnded();

    Collaborators c_;
    std::unique_ptr<wendl::Timer> timer_;
    std::optional<int> subscription_;
    std::optional<wendl::Future<void>> draining_;
    std::uint64_t drainSerial_ = 0;
    bool again_ = false;
    int erasureDepth_ = 0;
    std::int64_t generation_ = 0;
    std::map<std::pair<NotificationScope, QString>, std::int64_t> targetGenerations_;
    wendl::Future<void> started_ = wendl::Future<void>::ready();
};

} // namespace wendloper

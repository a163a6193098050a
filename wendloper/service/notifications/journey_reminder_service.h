#pragma once

// The reminder of the user's own trip: one alarm armed for the due time of the current trip,
// re-armed for each new revision, removed when the trip ends, no target can be reached,
// communication is not allowed or the trip's history is erased. Its key every part can recompute
// from the owner and the check-in id.

#include "model/outgoing_arrival.h"
#include "service/core/app_lifecycle.h"
#include "service/notifications/notification_action_model.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QPropertyNotifier>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ArrivalSenderService;
class PlatformArrivalAlarm;
class PlatformNotificationActionBridge;

struct JourneyReminderCollaborators {
    // The own trip's alarm, with the journey presentation; disposed when the service closes.
    std::shared_ptr<PlatformArrivalAlarm> alarm;
    // Communication is allowed.
    std::function<bool()> enabled;
    std::shared_ptr<PlatformNotificationActionBridge> bridge;
    // Takes a reminder this process showed off the screen; none where only the bridge shows them.
    std::function<QCoro::Task<>(QString key)> withdraw;
    // Hears a refresh that failed.
    std::function<void(std::exception_ptr)> report;
    // The local user's public id.
    std::function<QString()> owner;
    // Subscribes `changed` to what decides whether a target can be reached, and to `enabled`.
    std::function<std::vector<QPropertyNotifier>(std::function<void()> changed)> watch;
    // Removes every journey reminder of the owner but the key to keep.
    std::function<QCoro::Task<>(QString owner, std::optional<QString> keep)> reconcile;
    ArrivalSenderService *sender = nullptr;
    // The protocol clock.
    std::function<wendl::Timestamp()> clock;
};

class JourneyReminderService final : public AppLifecycle {
    Q_OBJECT

public:
    explicit JourneyReminderService(JourneyReminderCollaborators collaborators);
    ~JourneyReminderService() override;

    // Fills the sender's erasure slot with `cancel` and follows the trip and its reachability.
    void onInit() override;
    QCoro::Task<> onClose() override;

    // A call during a refresh asks for exactly one more round and gets the running one.
    wendl::Future<void> refresh();
    // Waits for the running refresh, then removes the current reminder.
    QCoro::Task<> cancel();

    std::optional<QString> currentKey() const { return key_; }
    std::optional<std::int64_t> armedRevision() const { return revision_; }
    int rounds() const { return rounds_; }

    // Lowercase hexadecimal SHA-256 of the journey-reminder label + owner + ":" + check-in id.
    static QString key(const QString &owner, const QString &checkInId);
    // Scope journey, target the key, reference the check-in id, revision the check-in revision.
    static NotificationActionContext context(const QString &owner, const OutgoingArrival &trip, wendl::Timestamp at,
                                             NotificationOptions extensions);

private:
    QCoro::Task<> run();
    QCoro::Task<> round();
    QCoro::Task<> removeCurrent();
    void changed();

    JourneyReminderCollaborators c_;
    std::vector<QPropertyNotifier> notifiers_;
    std::optional<wendl::Future<void>> running_;
    bool again_ = false;
    bool closing_ = false;
    bool changePosted_ = false;
    int rounds_ = 0;
    std::optional<QString> key_;
    std::optional<std::int64_t> revision_;
    wendl::Liveness alive_;
};

} // namespace wendloper

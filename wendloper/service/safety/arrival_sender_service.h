#pragma once

#include "model/message.h"
#include "model/outgoing_arrival.h"
#include "model/private_target.h"
#include "service/core/app_lifecycle.h"
#include "service/safety/arrival_history_erasure.h"
#include "service/safety/arrival_sender.h"
#include "service/safety/coalesced_pass.h"
#include "service/safety/ordered_queue.h"
#include "service/safety/pause_count.h"
#include "service/storage/feature_store.h"

#include "safety/arrival_check_in.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QProperty>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendloper {

class DatabaseService;
class MessageService;
class SafetyTransport;

// What the arrival sender is built over; all kept for its life.
struct ArrivalSenderCollaborators {
    // The user's current nickname.
    std::function<QString()> authorName;
    std::function<bool()> communicationAllowed;
    MessageService *messageService = nullptr;
    // The record store over the system database, and that database for reading stored messages.
    std::shared_ptr<FeatureStore> recordStore;
    DatabaseService *database = nullptr;
    // Contacts, groups, the local member id and the protocol clock.
    SafetyTransport *transportService = nullptr;
    // Drives the delivery timer.
    wendl::TimeSource *time = nullptr;
};

// The user's own trip: each revision of the check-in becomes one delivery per target, handed to
// private messaging or the group engine and followed until it is delivered; trip and deliveries
// live in the record store (namespace "arrival_sender"). Every change runs through one ordered
// queue.
class ArrivalSenderService final : public AppLifecycle, public ArrivalSender {
    Q_OBJECT

public:
    static constexpr const char *kNamespace = "arrival_sender";
    static constexpr const char *kPlanId = "plan";
    static constexpr const char *kClosed = "Arrival sender closed";
    static constexpr const char *kNeedsAttention = "An arrival already requires attention";
    static constexpr const char *kInvalidSelection = "Invalid arrival selection";
    static constexpr const char *kCommunicationUnavailable = "Communication unavailable";
    static constexpr const char *kInvalidFallbackText = "Invalid arrival fallback text";
    static constexpr const char *kWorkQueueFull = "Arrival work queue full";
    static constexpr const char *kRecipientQueueFull = "Arrival recipient queue full";
    static constexpr const char *kHistoryBeingCleared = "Arrival history is being cleared";
    static constexpr const char *kRecipientUnavailable = "Arrival recipient unavailable";
    static constexpr const char *kMessageUnavailable = "Arrival message unavailable";
    static constexpr const char *kIncompleteContext = "Incomplete notification context";
    static constexpr const char *kInvalidContext = "Invalid notification context";
    static constexpr const char *kTripChanged = "Trip changed";
    static constexpr const char *kContentChanged = "Notification content changed";
    static constexpr const char *kInvalidFinish = "Invalid notification finish";
    static constexpr const char *kNothingToExtend = "No active arrival to extend";
    static constexpr const char *kNothingToFinish = "No active arrival to finish";
    static constexpr const char *kExtensionExpired = "Arrival extension expired";
    static constexpr const char *kRecoveryNeeded = "Some arrival records require recovery";
    // Deliveries held and loaded, unreadable records counted in when staging.
    static constexpr std::size_t kMaxDeliveries = 1'000;
    static constexpr qsizetype kMaxTargets = OutgoingArrival::maxTargets;
    // Unfinished deliveries of one target that refuse another revision.
    static constexpr qsizetype kRecipientQueueLimit = 100;
    static constexpr wendl::Micros kMinDuration = std::chrono::seconds(60);
    static constexpr wendl::Micros kMaxDuration = std::chrono::hours(24);
    static constexpr wendl::Micros kHandOverWindow = std::chrono::hours(24);
    static constexpr wendl::Micros kPassInterval = std::chrono::seconds(30);
    static constexpr wendl::Micros kCheckpointInterval = std::chrono::seconds(300);
    static constexpr wendl::Micros kNotificationLifetime = std::chrono::hours(24);

    explicit ArrivalSenderService(ArrivalSenderCollaborators collaborators);
    ~ArrivalSenderService() override;

    // Lifecycle. The first load runs once on first use; its failure sets `failed`, and the next
    // queued operation loads again.
    wendl::Future<void> ready() override;
    void onInit() override;
    // Writes a last checkpoint; its error is passed on once the service is closed.
    QCoro::Task<> onClose() override;
    wendl::Timestamp now() const;

    // Signals.
    QBindable<std::optional<OutgoingArrival>> bindableCurrent() { return &current_; }
    QBindable<QList<ArrivalDelivery>> bindableDeliveries() { return &deliveries_; }
    QBindable<int> bindableUnreadable() { return &unreadable_; }
    QBindable<bool> bindableFailed() { return &failed_; }
    QBindable<bool> bindableBusy() { return &busy_; }
    std::optional<OutgoingArrival> current() const { return current_.value(); }
    QList<ArrivalDelivery> deliveries() const { return deliveries_.value(); }
    int unreadable() const { return unreadable_.value(); }
    bool failed() const { return failed_.value(); }
    bool busy() const { return busy_.value(); }
    // Raised while history erasures run.
    int pauseDepth() const { return pauses_.value(); }

    // The journey reminder fills it with its cancel step; a history erasure runs it before its
    // transaction.
    std::function<QCoro::Task<>()> onHistoryErasure;

    // Starts a trip of `duration` (60 s to 24 h) to `targets`. StateError "An arrival already
    // requires attention", "Arrival work queue full", "Arrival recipient queue full",
    // "Communication unavailable", "Arrival history is being cleared"; ArgumentError "Invalid
    // arrival selection", "Invalid arrival check-in", "Invalid arrival fallback text".
    QCoro::Task<> create(wendl::Micros duration, QString note, QList<PrivateTarget> targets, ArrivalTextBuilder text);
    // One delivery pass; a call while one waits or runs gets that one, a call during a pause
    // does nothing.
    QCoro::Task<> resume();
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget &target) const override;
    // Hands the delivery over again now. StateError "Arrival recipient unavailable", "Arrival
    // message unavailable", and the refusals of messaging and the group engine.
    QCoro::Task<> retry(QString token);
    QCoro::Task<> abandon(QString token);

    // Trip updates (arrival_trip_updates.cpp). StateError "Trip changed", "Notification content
    // changed", "No active arrival to extend" / "to finish", "Arrival extension expired";
    // ArgumentError "Incomplete notification context", "Invalid notification context", "Invalid
    // notification finish", "Invalid arrival check-in"; the staging errors.
    QCoro::Task<> extend(wendl::Micros extension, ArrivalTextBuilder text, ArrivalGestureContext context = {}) override;
    QCoro::Task<> finish(wendl::ArrivalState state, ArrivalTextBuilder text,
                         ArrivalGestureContext context = {}) override;
    std::optional<OutgoingArrival> currentTrip() const override { return current(); }
    // Runs `action` with the sender paused: no pass, refresh or user operation starts until it
    // ends; a pass follows once the last pause ends.
    QCoro::Task<> pauseWhile(std::function<QCoro::Task<>()> action);
    template<typename T>
        requires(!std::is_void_v<T>)
    QCoro::Task<T> pauseWhile(std::function<QCoro::Task<T>()> action)
    {
        auto out = std::make_shared<std::optional<T>>();
        co_await pauseWhile(std::function<QCoro::Task<>()>([action, out]() -> QCoro::Task<> {
            out->emplace(co_await action());
        }));
        T result = std::move(**out);
        co_return result;
    }
    // The sender's part of erasing one message (`messageId`), one contact's history (`peerId`
    // alone) or everything (neither). StateError "Some arrival records require recovery" for a
    // partial erasure while records are unreadable.
    QCoro::Task<ArrivalErasurePlan> prepareHistoryErasure(std::optional<QString> messageId,
                                                          std::optional<QString> peerId);

    // The steps the Parts name, run inside queued work.
    QCoro::Task<> _stage(OutgoingArrival trip, ArrivalTextBuilder text, std::optional<wendl::Timestamp> activityAt);
    QCoro::Task<> _replace(ArrivalDelivery delivery);
    QCoro::Task<> _saveCheckpoint();
    // The id of the message or post that carries the delivery.
    QCoro::Task<QString> _admit(ArrivalDelivery delivery, bool retryFailed = false);
    QCoro::Task<> _refreshQueued(ArrivalDelivery delivery);
    // True when the gesture was applied already; throws when it must not be applied.
    bool _notificationDone(const ArrivalGestureContext &context, const QString &action) const;
    // 18 secure random bytes in base64url: 24 characters.
    static QString _newToken();

private:
    QCoro::Task<> firstLoad();
    QCoro::Task<> _load();
    void publish();
    QString localId() const;
    // Runs `body` as a user operation: refused during a pause, counted in `busy`, followed by a
    // pass when it succeeded.
    QCoro::Task<> userOperation(std::function<QCoro::Task<>()> body);
    QCoro::Task<> createBody(wendl::Micros duration, QString note, QList<PrivateTarget> targets,
                             ArrivalTextBuilder text);
    QCoro::Task<> retryBody(QString token);
    QCoro::Task<> extendBody(wendl::Micros extension, ArrivalTextBuilder text, ArrivalGestureContext context);
    QCoro::Task<> finishBody(wendl::ArrivalState state, ArrivalTextBuilder text, ArrivalGestureContext context);
    QCoro::Task<> runPass();
    // A pass that nobody waits for.
    void startPass();
    void onMessageUpdated(const Message &message);
    QCoro::Task<> refreshFromUpdate(QString token);
    QCoro::Task<ArrivalErasurePlan> erasurePlan(std::optional<QString> messageId, std::optional<QString> peerId);
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId);

    ArrivalSenderCollaborators c_;
    OrderedQueue queue_;
    CoalescedPass pass_;
    PauseCount pauses_;
    std::optional<wendl::Future<void>> ready_;
    std::unique_ptr<wendl::Timer> timer_;
    QMetaObject::Connection updates_;
    bool loaded_ = false;
    bool planUnreadable_ = false;
    std::optional<wendl::Timestamp> checkpointAt_;
    int userOperations_ = 0;

    wendl::OrderedMap<QString, ArrivalDelivery> table_;

    QProperty<std::optional<OutgoingArrival>> current_;
    QProperty<QList<ArrivalDelivery>> deliveries_;
    QProperty<int> unreadable_{0};
    QProperty<bool> failed_{false};
    QProperty<bool> busy_{false};
    wendl::Liveness alive_;
};

} // namespace wendloper

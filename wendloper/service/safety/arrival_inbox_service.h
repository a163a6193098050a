#pragma once

#include "service/core/app_lifecycle.h"
#include "service/safety/arrival_history_erasure.h"
#include "service/safety/arrival_origin.h"
#include "service/safety/ordered_queue.h"
#include "service/storage/feature_store.h"

#include "safety/arrival_check_in.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class PlatformArrivalAlarm;

// The check-ins other people entrusted to this device: each revision the ingress hands over, the
// watch of every check-in in the record store (namespace "arrival_inbox"), its alert alarm, and
// the list the arrival screens show. Every change runs through one ordered queue.
class ArrivalInboxService final : public AppLifecycle {
    Q_OBJECT

public:
    using Access = std::function<bool(const ArrivalOrigin &)>;

    static constexpr const char *kNamespace = "arrival_inbox";
    static constexpr const char *kUnavailable = "Arrival inbox unavailable";
    static constexpr const char *kPermissionUnavailable = "Arrival permission temporarily unavailable";
    static constexpr const char *kInvalidOrigin = "Invalid authenticated arrival origin";
    static constexpr const char *kFullForSender = "Arrival inbox full for this sender";
    static constexpr const char *kRecoveryNeeded = "Some arrival records require recovery";
    static constexpr std::size_t kMaxEntries = 1'000;
    static constexpr std::size_t kMaxEntriesPerAuthor = 100;
    static constexpr wendl::Micros kRefreshInterval = std::chrono::seconds(300);

    // `clock` is the protocol clock; `permits` and `revoked` tell whether a sender may reach the
    // user now and whether that was taken away for good. `alarm` and `time` (the refresh timer)
    // must outlive the service; the service disposes the alarm when it closes.
    ArrivalInboxService(PlatformArrivalAlarm &alarm, std::function<wendl::Timestamp()> clock, Access permits,
                        Access revoked, std::shared_ptr<FeatureStore> store, wendl::TimeSource &time);
    ~ArrivalInboxService() override;

    // The first load, made once on first use; its failure sets refreshFailed instead.
    wendl::Future<void> ready();
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Admits one revision. StateError "Arrival permission temporarily unavailable" while the
    // sender is neither permitted nor revoked (a revoked sender's check-in is dropped), "Arrival
    // inbox full for this sender" for a new check-in beyond the bounds; ArgumentError "Invalid
    // authenticated arrival origin" for an origin that does not survive its own round trip.
    QCoro::Task<> receive(ArrivalOrigin origin, wendl::ArrivalCheckIn checkIn);
    // Records reached alert times, suppresses revoked senders and rewrites every record; a call
    // while one is pending gets that one.
    QCoro::Task<> refresh();
    QCoro::Task<> remove(QString key);
    // The inbox's part of a history erasure of one message, one peer's private check-ins or
    // (neither) everything. Until the plan commits or is dropped, the inbox's queue waits behind
    // it, so nothing queued meanwhile writes back a record the erasure deletes. StateError "Some
    // arrival records require recovery" for a partial erasure while records are unreadable.
    QCoro::Task<ArrivalErasurePlan> prepareHistoryErasure(std::optional<QString> messageId,
                                                          std::optional<QString> peerId);

    // Lowercase hex SHA-256 of the compact JSON [author, groupId or null, check-in id].
    static QString recordKey(const ArrivalOrigin &origin, const QString &checkInId);

    // Signals.
    QBindable<QList<ReceivedArrival>> bindableArrivals() { return &arrivals_; }
    QBindable<int> bindableUnreadableRecords() { return &unreadableRecords_; }
    QBindable<int> bindableAlarmFailures() { return &alarmFailures_; }
    QBindable<bool> bindableRefreshFailed() { return &refreshFailed_; }
    QList<ReceivedArrival> arrivals() const { return arrivals_.value(); }
    int unreadableRecords() const { return unreadableRecords_.value(); }
    int alarmFailures() const { return alarmFailures_.value(); }
    bool refreshFailed() const { return refreshFailed_.value(); }

    // Every entry, suppressed ones included, in order of first insertion.
    const wendl::OrderedMap<QString, ReceivedArrival> &entries() const { return entries_; }

private:
    struct ErasureHold;

    QCoro::Task<> firstLoad();
    QCoro::Task<> _load();
    QCoro::Task<> receiveNow(ArrivalOrigin origin, wendl::ArrivalCheckIn checkIn);
    QCoro::Task<> refreshNow();
    QCoro::Task<> removeNow(QString key);
    QCoro::Task<> holdForErasure(std::shared_ptr<std::optional<wendl::Completer<ArrivalErasurePlan>>> out,
                                 std::optional<QString> messageId, std::optional<QString> peerId);
    QCoro::Task<ArrivalErasurePlan> erasurePlan(std::optional<QString> messageId, std::optional<QString> peerId,
                                                std::shared_ptr<ErasureHold> hold);
    QString recordText(const ReceivedArrival &entry) const;
    QCoro::Task<> _persist(ReceivedArrival entry);
    QCoro::Task<> _syncAlarm(ReceivedArrival entry);
    void _publish();
    std::size_t authorEntries(const QString &author) const;

    PlatformArrivalAlarm &alarm_;
    std::function<wendl::Timestamp()> clock_;
    Access permits_;
    Access revoked_;
    std::shared_ptr<FeatureStore> store_;
    wendl::TimeSource &time_;
    OrderedQueue queue_;
    wendl::SharedTask<void> refreshing_;
    std::optional<wendl::Future<void>> ready_;
    std::unique_ptr<wendl::Timer> timer_;
    bool loaded_ = false;

    wendl::OrderedMap<QString, ReceivedArrival> entries_;
    QSet<QString> failedAlarms_;

    QProperty<QList<ReceivedArrival>> arrivals_;
    QProperty<int> unreadableRecords_{0};
    QProperty<int> alarmFailures_{0};
    QProperty<bool> refreshFailed_{false};
    wendl::Liveness alive_;
};

} // namespace wendloper

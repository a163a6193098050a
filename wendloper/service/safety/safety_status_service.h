#pragma once

// "I'm safe": a short status without any position, posted as an ordinary sealed post to the
// private groups the user chose. The request is stored before it is sent, each group is retried
// every 30 s for up to 24 hours, and groups that can never take it end up in a notice.

#include "service/core/app_lifecycle.h"
#include "service/messaging/message_repository_participants.h"
#include "service/safety/safety_transport.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/json.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace wendloper {

class PreferenceStore;

// What became of a send that the user has not looked at yet. Compared by identity where it
// matters: a dismissal only removes the very notice it was given.
struct SafetyNotice {
    // The names of the groups that could never take the status (an empty name when unknown).
    QStringList groups;
    // The request expired before every group took it.
    bool expired = false;
    // Tells the notices of one service apart (a key for screens that dismiss it locally).
    quint64 id = 0;
};
using SafetyNoticeRef = std::shared_ptr<const SafetyNotice>;

// The token a request is posted under in one group: base64url of the first 18 bytes of SHA-256
// over the request token, ":" and the group id.
QString safetyGroupToken(const QString &requestToken, const QString &groupId);

class SafetyStatusService final : public AppLifecycle, public SafetyStatusErasure {
    Q_OBJECT

public:
    static constexpr const char *kSelectionKey = "safety_group_selection_v1";
    static constexpr const char *kNamespace = "safety_status";
    static constexpr const char *kPendingId = "pending";
    static constexpr const char *kNoticeId = "notice";
    static constexpr const char *kPendingError = "Safety request is pending";
    static constexpr const char *kSaveFailed = "Could not save safety groups";
    static constexpr const char *kUnavailable = "Safety service unavailable";
    static constexpr const char *kNoGroups = "No safety groups selected";
    static constexpr const char *kInvalidText = "Invalid safety text";
    static constexpr const char *kInvalidRequest = "Invalid saved safety request";
    static constexpr qsizetype kMaxGroups = 32;
    static constexpr qsizetype kMaxTextBytes = 2048;
    static constexpr wendl::Micros kRequestLifetime = std::chrono::hours(24);
    static constexpr wendl::Micros kRetryInterval = std::chrono::seconds(30);

    // `time` drives the retry timer; the protocol clock is the transport's.
    SafetyStatusService(PreferenceStore &preferences, std::shared_ptr<FeatureStore> store, SafetyTransport &transport,
                        wendl::TimeSource *time);
    ~SafetyStatusService() override;

    // The first load; a failing load completes it normally and the next send or select loads again.
    wendl::Future<void> ready();
    void onInit() override;
    QCoro::Task<> onClose() override;

    QBindable<QStringList> bindableSelectedGroups() { return &selectedGroups_; }
    QBindable<bool> bindableSending() { return &sending_; }
    QBindable<bool> bindablePending() { return &pending_; }
    QBindable<SafetyNoticeRef> bindableNotice() { return &notice_; }
    QStringList selectedGroups() const { return selectedGroups_.value(); }
    bool sending() const { return sending_.value(); }
    bool pending() const { return pending_.value(); }
    SafetyNoticeRef notice() const { return notice_.value(); }

    // The private groups that can take a status now, in the transport's order.
    QList<SafetyGroup> availableGroups() const;
    // Stores the ids of available groups, in the given order; others are dropped. StateError
    // "Safety request is pending", "Could not save safety groups".
    QCoro::Task<> select(QStringList groupIds);
    // Creates and stores a request unless one is pending (whose own text is then sent again), and
    // runs one pass. The number of groups that took the status in this pass. StateError "Safety
    // service unavailable", "No safety groups selected"; ArgumentError "Invalid safety text".
    QCoro::Task<int> send(QString text);
    // One pass over the stored request; 0 at once while the request is being abandoned.
    QCoro::Task<int> resume();
    // Abandons the pending request; also run before all message history is erased.
    QCoro::Task<> clearPending() override;
    // Removes the notice if it is still this very one.
    QCoro::Task<> dismissNotice(SafetyNoticeRef notice);

    // One dispatch pass; the count of groups that took the status.
    QCoro::Task<int> _dispatch();
    // Whether the target can never take the status.
    bool _permanentTarget(const QString &groupId, std::int64_t epoch) const;

private:
    QCoro::Task<> firstLoad();
    QCoro::Task<> _load();
    QCoro::Task<> ensureLoaded();
    QCoro::Task<int> _run(std::function<QCoro::Task<int>()> action);
    QCoro::Task<> runBody(std::function<QCoro::Task<int>()> action, quint64 serial, wendl::Completer<int> done);
    QCoro::Task<int> sendBody(QString text);
    // Queued on the notice chain.
    QCoro::Task<> _recordNotice(bool expired, std::optional<QString> group);
    QCoro::Task<> forgetRequest();
    void startResume();
    QString userId() const { return transport_.localGroupMemberId(); }

    PreferenceStore &preferences_;
    std::shared_ptr<FeatureStore> store_;
    SafetyTransport &transport_;
    wendl::TimeSource *time_;

    QProperty<QStringList> selectedGroups_;
    QProperty<bool> sending_{false};
    QProperty<bool> pending_{false};
    QProperty<SafetyNoticeRef> notice_;

    std::optional<wendl::Json> request_;
    std::optional<wendl::Future<int>> inFlight_;
    quint64 runSerial_ = 0;
    quint64 noticeSerial_ = 0;
    wendl::SerialChain noticeChain_;
    bool loaded_ = false;
    bool clearing_ = false;
    std::unique_ptr<wendl::Timer> timer_;
    std::optional<wendl::Future<void>> ready_;
};

} // namespace wendloper

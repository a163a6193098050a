#pragma once

#include "model/pending_sos.h"
#include "model/private_target.h"
#include "model/sos_batch.h"
#include "model/sos_dispatch_feedback.h"
#include "service/core/app_lifecycle.h"
#include "service/messaging/message_repository_participants.h"
#include "service/safety/coalesced_pass.h"
#include "service/safety/ordered_queue.h"
#include "service/safety/pause_count.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class DatabaseService;
class MessageService;
struct Message;
class SafetyTransport;
struct SafetyGroup;

// What the SOS sender is built over; all kept for its life.
struct SosSenderCollaborators {
    // The user's current nickname.
    std::function<QString()> authorName;
    std::function<bool()> communicationAllowed;
    MessageService *messageService = nullptr;
    // The record store over the system database, and that database for reading stored messages.
    std::shared_ptr<FeatureStore> recordStore;
    DatabaseService *database = nullptr;
    // The group ids the user chose for safety messages.
    std::function<QStringList()> safetyGroupSelection;
    SafetyTransport *transportService = nullptr;
    // Drives the retry timer.
    wendl::TimeSource *time = nullptr;
};

// Sends SOS alerts and keeps them until they are handed over: the batches, the standalone jobs
// found in storage, the remembered recipient selection and the signals the screens observe. Every
// change runs through one ordered queue.
class SosSenderService final : public AppLifecycle, public SosHistoryParticipant {
    Q_OBJECT

public:
    static constexpr const char *kPrivateNamespace = "private_sos";
    static constexpr const char *kBatchNamespace = "sos_batches";
    static constexpr const char *kSelectionId = "selection";
    static constexpr const char *kClosed = "SOS sender closed";
    static constexpr const char *kSelectionUnavailable = "SOS selection unavailable";
    static constexpr const char *kUnreadableScope = "Unreadable SOS intent scope";
    static constexpr const char *kBusy = "SOS sender busy";
    static constexpr const char *kAudienceUnavailable = "SOS audience unavailable";
    static constexpr const char *kRecipientQueueFull = "SOS recipient queue full";
    static constexpr const char *kClosureUnavailable = "SOS closure unavailable";
    static constexpr const char *kAlreadyEnded = "SOS already ended";
    static constexpr const char *kGroupTemporarilyUnavailable = "Group temporarily unavailable";
    static constexpr const char *kPointUnavailable = "SOS point unavailable";
    static constexpr const char *kPointAudienceUnavailable = "SOS point audience unavailable";
    static constexpr const char *kPointAlreadyPending = "SOS point already pending";
    static constexpr const char *kConflictingPointAction = "Conflicting SOS point action";
    static constexpr const char *kConflictingPointRow = "Conflicting SOS point row";
    static constexpr const char *kPointHandoffIncomplete = "SOS point handoff incomplete";
    // Pending jobs in all, and per recipient the count that refuses another SOS.
    static constexpr qsizetype kMaxPendingJobs = 1'000;
    static constexpr qsizetype kRecipientQueueLimit = 100;
    static constexpr wendl::Micros kPublicCopyLifetime = std::chrono::hours(6);
    static constexpr std::size_t kMaxStandaloneJobs = 1'000;
    static constexpr std::size_t kMaxBatches = 128;
    static constexpr qsizetype kMaxSelectionKeys = 1'000;
    static constexpr qsizetype kMaxSelectionKeyLength = 140;
    static constexpr wendl::Micros kJobLifetime = std::chrono::hours(24);
    static constexpr wendl::Micros kBatchRetention = std::chrono::hours(24);
    static constexpr wendl::Micros kRetryInterval = std::chrono::seconds(30);

    explicit SosSenderService(SosSenderCollaborators collaborators);
    ~SosSenderService() override;

    // Lifecycle.
    wendl::Future<void> ready();
    // The services it sends through.
    const DatabaseService *database() const { return c_.database; }
    const SafetyTransport *transportService() const { return c_.transportService; }
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Signals.
    QBindable<QList<PendingSos>> bindablePending() { return &pending_; }
    QBindable<QStringList> bindableSelectionKeys() { return &selectionKeys_; }
    QBindable<bool> bindableSelectionRemembered() { return &selectionRemembered_; }
    QBindable<std::optional<bool>> bindableNearbyChoice() { return &nearbyChoice_; }
    QBindable<std::optional<SosDispatchFeedback>> bindableFeedback() { return &feedback_; }
    QBindable<int> bindableUnreadableCount() { return &unreadableCount_; }
    QBindable<bool> bindableSendProblem() { return &sendProblem_; }
    QBindable<bool> bindableBusy() { return &busy_; }
    QBindable<QList<SosBatch>> bindableBatches() { return &batches_; }
    QList<PendingSos> pending() const { return pending_.value(); }
    QStringList selectionKeys() const { return selectionKeys_.value(); }
    bool selectionRemembered() const { return selectionRemembered_.value(); }
    std::optional<bool> nearbyChoice() const { return nearbyChoice_.value(); }
    std::optional<SosDispatchFeedback> feedback() const { return feedback_.value(); }
    int unreadableCount() const { return unreadableCount_.value(); }
    bool sendProblem() const { return sendProblem_.value(); }
    bool busy() const { return busy_.value(); }
    QList<SosBatch> batches() const { return batches_.value(); }
    // Raised while history erasures are queued or running.
    int pauseCount() const { return pauses_.value(); }

    // Operations.
    QCoro::Task<> rememberSelection(bool nearby, QList<PrivateTarget> targets);
    QList<PrivateTarget> availableTargets() const;
    QList<PrivateTarget> initialTargets() const;
    bool selectionUnreadable() const;
    // One retry pass; a call while one runs gets that pass.
    QCoro::Task<> resume();
    QCoro::Task<> abandon(QString jobId);
    QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<QString> contactId,
                                       std::optional<QString> messageId) override;

    // Batch dispatch (sos_batch_coordinator.cpp). StateError "SOS sender busy", "SOS audience
    // unavailable", "SOS recipient queue full"; FormatError "Invalid SOS batch";
    // FeatureAdmissionCancelled when `canAdmit` answers false.
    QCoro::Task<SosBatch> dispatch(std::optional<wendl::SharedLocation> location, bool publicCopy,
                                   QList<PrivateTarget> recipients, QString text, std::function<bool()> canAdmit = {});
    // StateError "SOS closure unavailable", "SOS already ended".
    QCoro::Task<> closeBatch(QString batchId, wendl::AuthorUpdateStatus status, QString text);
    // The first batch whose public post id or one of whose references is `reference`.
    std::optional<SosBatch> batchForReference(const QString &reference) const;
    // The close button of the delivery notice: no feedback is shown any more.
    void clearFeedback() { feedback_ = std::nullopt; }
    // 18 secure random bytes in base64url: 24 characters.
    static QString _newToken();

    // Position updates (sos_point_coordinator.cpp). StateError "SOS point unavailable", "SOS point
    // audience unavailable", "SOS point already pending", "Conflicting SOS point action"; the
    // point's FormatError; FeatureAdmissionCancelled.
    QCoro::Task<SosBatchPoint> appendPoint(QString pointId, QString batchId, std::function<bool()> canAdmit,
                                           wendl::Timestamp created, wendl::SharedLocation location,
                                           QStringList recipientIds, QString text);
    // Delivers the batch's position update; StateError "SOS point handoff incomplete" while a job
    // must be tried again.
    QCoro::Task<> _resumeBatchPoint(SosBatch batch);
    // Whether the row is exactly the update message of `point` for `job`.
    bool _samePoint(const Message &row, const SosBatch &batch, const PendingSos &job,
                    const SosBatchPoint &point) const;
    bool _revokedJob(const PendingSos &job) const { return _revoked(job.target()); }

    // Internal entry points of the batch and point coordinators.
    template<typename T>
    QCoro::Task<T> _ordered(std::function<QCoro::Task<T>()> body)
    {
        return queue_.run<T>(std::move(body));
    }
    QCoro::Task<> _load();
    void _publish();
    bool _revoked(const PrivateTarget &target) const;

    // Batch storage (sos_batch_coordinator.cpp); each runs inside queued work.
    QString _batchSaved(const SosBatch &batch) const;
    QCoro::Task<> _saveBatch(SosBatch batch, std::function<bool()> canAdmit = {});
    QCoro::Task<> _loadBatches();
    QCoro::Task<> _pruneBatches();
    QCoro::Task<> _eraseBatches(std::optional<QString> messageId, std::optional<QString> contactId = std::nullopt);
    static SosDispatchFeedback _batchFeedback(const SosBatch &batch);
    // The retry pass over the batches; true when something must be retried.
    QCoro::Task<bool> _resumeBatches();

    // Position updates (sos_point_coordinator.cpp): the message id of the update of batch B and
    // point U for job J.
    QString _pointUid(const QString &batchId, const QString &pointId, const QString &jobId) const;

    // The state as loaded, for the coordinators.
    const wendl::OrderedMap<QString, PendingSos> &standaloneJobs() const { return standalone_; }
    const wendl::OrderedMap<QString, SosBatch> &batchMap() const { return batchMap_; }
    const QStringList &unreadablePendingIds() const { return unreadablePending_; }
    const QStringList &unreadableBatchIds() const { return unreadableBatches_; }

private:
    QCoro::Task<> firstLoad();
    QCoro::Task<> retryPass();
    // Hands one standalone job over, or marks it failed; true when it must be retried.
    QCoro::Task<bool> resumeJob(PendingSos job);
    QCoro::Task<> markFailed(PendingSos job);
    // The SOS message of a contact job, or the SOS post of a group job.
    QCoro::Task<> handOver(PendingSos job);
    // Batch dispatch and its retry engine.
    QCoro::Task<SosBatch> dispatchBody(std::optional<wendl::SharedLocation> location, bool publicCopy,
                                       QList<PrivateTarget> recipients, QString text, std::function<bool()> canAdmit);
    QCoro::Task<> closeBody(QString batchId, wendl::AuthorUpdateStatus status, QString text);
    QCoro::Task<bool> resumeBatchJobs(QString batchId);
    QCoro::Task<> resumeBatchJob(SosBatch batch, PendingSos job);
    QCoro::Task<bool> resumePublicCopy(QString batchId);
    QCoro::Task<SosBatchPoint> appendPointBody(QString pointId, QString batchId, std::function<bool()> canAdmit,
                                               wendl::Timestamp created, wendl::SharedLocation location,
                                               QSet<QString> recipients, QString text);
    // The admission test of a save made for a caller with its own test.
    std::function<bool()> admission(std::function<bool()> callerTest);
    // Saves a batch built for a caller; a failure other than a refused admission makes the next
    // queued body reload.
    QCoro::Task<> saveAdmitted(SosBatch batch, std::function<bool()> canAdmit);
    // A retry pass that nobody waits for.
    void startResume();
    // Age of `since` on the protocol clock, in microseconds.
    std::int64_t ageOf(wendl::Timestamp since) const;
    QString localId() const;
    bool mayContinue() const;
    void updateUnreadableCount();
    bool groupUsable(const SafetyGroup &group) const;

    SosSenderCollaborators c_;
    OrderedQueue queue_;
    CoalescedPass retry_;
    PauseCount pauses_;
    std::optional<wendl::Future<void>> ready_;
    std::unique_ptr<wendl::Timer> timer_;
    bool loaded_ = false;

    wendl::OrderedMap<QString, PendingSos> standalone_;
    QStringList unreadablePending_;
    wendl::OrderedMap<QString, SosBatch> batchMap_;
    QStringList unreadableBatches_;

    QProperty<QList<PendingSos>> pending_;
    QProperty<QStringList> selectionKeys_;
    QProperty<bool> selectionRemembered_{false};
    QProperty<std::optional<bool>> nearbyChoice_;
    QProperty<std::optional<SosDispatchFeedback>> feedback_;
    QProperty<int> unreadableCount_{0};
    QProperty<bool> sendProblem_{false};
    QProperty<bool> busy_{false};
    QProperty<QList<SosBatch>> batches_;
};

} // namespace wendloper

#pragma once

// One lost-mode episode of an account: the native lost indication and the finding presence held,
// one capture of the own position, a 5-second countdown, the SOS alert to the chosen contacts
// with the position (or the position sent as an update once it arrives), then a 20-second lease
// renewed every 10 seconds until the user, a failed condition, the engine or an erasure ends it.

#include "model/finding_native_work.h"
#include "model/message_history_scope.h"
#include "model/private_target.h"
#include "model/sos_batch.h"
#include "service/finding/finding_permission.h"

#include "core/async.h"
#include "core/time_source.h"
#include "identity/peer_profile.h"
#include "safety/shared_location.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

namespace platform {
class FindingLostParticipation;
class FindingNativeHost;
struct FindingLostPresentation;
} // namespace platform

class FindingLostSession;
class FindingPointAcquisition;
class FindingTransport;
class MessageHistoryGuards;
class SosSenderService;

enum class FindingLostPhase { ready, countdown, active, stopped };
QString toString(FindingLostPhase phase);

struct FindingLostSessionInputs {
    using OwnLocation = std::function<std::shared_ptr<FindingPointAcquisition>(std::function<bool()> live)>;
    using ParticipationFactory =
        std::function<std::shared_ptr<platform::FindingLostParticipation>(FindingLostSession &session)>;

    QString account;
    // The local user's peer id: the other side of every recipient's conversation.
    QString localId;
    QList<std::shared_ptr<FindingPermissionLease>> leases;
    QString alertText;
    QString pointText;
    // The transport's known contacts (the recipients' names) and its finding foreground.
    std::function<QList<wendl::PeerProfile>()> knownContacts;
    std::function<bool()> findingForeground;
    SosSenderService *sender = nullptr;
    MessageHistoryGuards *historyGuards = nullptr;
    // The protocol clock and the session's timers.
    wendl::TimeSource *time = nullptr;
    std::function<bool()> runtimeLive;
    // The caller's own test, beside the finding foreground.
    std::function<bool()> actionGate;
    OwnLocation ownLocation;
    ParticipationFactory participation;
    std::function<void(std::exception_ptr)> reporter;
    std::function<void()> onClosed;
};

class FindingLostSession final : public QObject, public std::enable_shared_from_this<FindingLostSession> {
    Q_OBJECT

public:
    static constexpr qsizetype maxLeases = 1000;
    static constexpr wendl::Micros leaseWindow = std::chrono::seconds(20);
    static constexpr wendl::Micros renewalInterval = std::chrono::seconds(10);
    static constexpr wendl::Micros countdown = std::chrono::seconds(5);
    static constexpr wendl::Micros batchLifetime = std::chrono::hours(24);

    // FeatureAdmissionCancelled for a malformed account, 0 or more than 1000 leases, two of one
    // peer, one under another account's grant, or a session that may not act; the participation
    // factory's error. Starts the start task.
    static std::shared_ptr<FindingLostSession> open(FindingLostSessionInputs inputs);
    explicit FindingLostSession(FindingLostSessionInputs inputs);
    ~FindingLostSession() override;

    const QString &id() const { return id_; }
    const QString &token() const { return token_; }
    const QString &account() const { return in_.account; }
    const QList<PrivateTarget> &targets() const { return targets_; }
    const std::optional<SosBatch> &batch() const { return batch_; }
    bool closed() const { return closed_; }
    bool retired() const { return retired_; }
    bool started() const { return started_; }
    const std::optional<wendl::Future<void>> &sendingPoint() const { return sendingPoint_; }
    // The start task: the batch of the alert.
    const wendl::Future<SosBatch> &starting() const { return starting_; }
    const std::shared_ptr<platform::FindingLostParticipation> &participation() const { return participation_; }
    // What the native bridge sees of the session.
    std::shared_ptr<FindingNativeWork> nativeWork();

    // May retire the session.
    bool current();
    wendl::Micros remaining();
    wendl::Micros countdownRemaining() const;
    bool hasPendingCapture() const { return !pendingCaptures_.empty(); }

    // A fresh position as an update of the alert. FeatureAdmissionCancelled unless the session is
    // current and may act, its batch active with no update being delivered, no update or capture
    // pending, and `test` holds.
    wendl::Future<void> resendPoint(std::function<bool()> test);
    void refresh();
    void retire();
    wendl::Future<void> close();

Q_SIGNALS:
    void changes();

private:
    struct Captured {
        wendl::SharedLocation location;
        wendl::Timestamp arrived;
    };

    bool mayAct();
    bool currentAndMayAct();
    std::optional<SosBatch> activeBatch() const;
    bool affects(const MessageHistoryScope &scope) const;
    QCoro::Task<SosBatch> start();
    void waitCountdown();
    wendl::Future<std::optional<wendl::SharedLocation>> captureOwn(std::function<bool()> live);
    QCoro::Task<> latePoint(wendl::Future<std::optional<wendl::SharedLocation>> capture);
    QCoro::Task<> resendBody(std::function<bool()> test, QString pointId, wendl::Timestamp pointTime);
    QCoro::Task<> append(wendl::SharedLocation location, QString pointId, wendl::Timestamp time,
                         std::function<bool()> test);
    wendl::Future<void> trackPoint(QCoro::Task<> task);
    QCoro::Task<> renewal();
    QCoro::Task<> drain();
    wendl::Future<void> cleanup();
    QCoro::Task<> runCleanup();
    QCoro::Task<> runClose(bool again);
    QCoro::Task<> retirement();
    void report(std::exception_ptr error);
    void publish() { Q_EMIT changes(); }
    wendl::Timestamp now() const { return in_.time->now(); }

    FindingLostSessionInputs in_;
    QString id_;
    QString token_;
    QList<PrivateTarget> targets_;
    std::function<void()> unregisterGuard_;
    std::shared_ptr<platform::FindingLostParticipation> participation_;
    std::shared_ptr<FindingNativeWork> nativeWork_;
    wendl::Timestamp opened_;
    wendl::Timestamp until_;
    wendl::Timestamp countdownUntil_;
    wendl::Future<SosBatch> starting_;
    wendl::Completer<void> startedSignal_;
    wendl::Completer<void> countdownSignal_;
    std::set<std::shared_ptr<FindingPointAcquisition>> pendingCaptures_;
    std::optional<Captured> captured_;
    std::unique_ptr<wendl::Timer> countdownTimer_;
    std::unique_ptr<wendl::Timer> refreshTimer_;
    std::optional<wendl::Future<void>> sendingPoint_;
    std::optional<wendl::Future<void>> refreshing_;
    wendl::SharedTask<void> cleaning_;
    wendl::SharedTask<void> closing_;
    std::optional<wendl::Future<void>> retirement_;
    std::exception_ptr cleanupFailure_;
    std::optional<SosBatch> batch_;
    bool retired_ = false;
    bool closed_ = false;
    bool closeRequested_ = false;
    bool started_ = false;
};

// The participation a session gets from the runtime: the bridge's lost indication for the session
// and the transport's finding presence, valid while the session is current.
FindingLostSessionInputs::ParticipationFactory
findingLostParticipationFactory(platform::FindingNativeHost &host, FindingTransport &transport,
                                const platform::FindingLostPresentation &presentation);

} // namespace wendloper

#pragma once

#include "service/core/app_lifecycle.h"
#include "service/messaging/message_repository_participants.h"
#include "service/safety/arrival_access_policy.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QPropertyNotifier>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ArrivalInboxService;
class ArrivalIngressService;
class ArrivalSenderService;
class DatabaseService;

// Subscribes `changed` to every signal the access policy reads; the runtime keeps the notifiers.
using ArrivalAccessWatch = std::function<std::vector<QPropertyNotifier>(std::function<void()> changed)>;

// The arrival feature after start: refreshes inbox, ingress and sender whenever what the access
// policy reads changes, tells whether a peer still has active arrival history, and runs the arrival
// side of every message-history erasure.
class ArrivalRuntime final : public AppLifecycle, public ArrivalHistoryParticipant {
    Q_OBJECT

public:
    static constexpr const char *kErasureUnavailable = "Arrival erasure unavailable";
    static constexpr const char *kNotCommitted = "History erasure did not commit";

    // Every collaborator must outlive the runtime; `time` stamps the records an erasure rewrites.
    ArrivalRuntime(DatabaseService &database, ArrivalInboxService &inbox, ArrivalIngressService &ingress,
                   ArrivalSenderService &sender, ArrivalAccessWatch watch, const wendl::TimeSource &time);
    ~ArrivalRuntime() override;

    // Subscribes to the policy's signals and runs a first refresh.
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Inbox refresh, ingress drain and sender pass, in that order; a request during a run asks for
    // exactly one more round. Completes at once while closed or erasing.
    wendl::Future<void> refresh();
    bool hasActiveHistory(const std::optional<QString> &peerId) const override;
    // StateError "Arrival erasure unavailable" while one runs or once closed, "History erasure did
    // not commit" when `action` committed no message delete.
    QCoro::Task<> eraseHistory(ArrivalErasureAction action, std::optional<QString> peerId,
                               std::optional<QString> messageId) override;

    bool erasing() const { return erasing_; }
    // Rounds run and steps that failed, since start.
    int rounds() const { return rounds_; }
    int failedSteps() const { return failedSteps_; }

private:
    QCoro::Task<> run();
    QCoro::Task<> erase(ArrivalErasureAction action, std::optional<QString> peerId, std::optional<QString> messageId);
    QCoro::Task<> erasePaused(ArrivalErasureAction action, std::optional<QString> peerId,
                              std::optional<QString> messageId);
    void changed();

    DatabaseService &database_;
    ArrivalInboxService &inbox_;
    ArrivalIngressService &ingress_;
    ArrivalSenderService &sender_;
    ArrivalAccessWatch watch_;
    const wendl::TimeSource &time_;
    std::vector<QPropertyNotifier> notifiers_;
    wendl::SharedTask<void> running_;
    bool again_ = false;
    bool erasing_ = false;
    bool closing_ = false;
    bool changePosted_ = false;
    int rounds_ = 0;
    int failedSteps_ = 0;
    wendl::Liveness alive_;
};

} // namespace wendloper

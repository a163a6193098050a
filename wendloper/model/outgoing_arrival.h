#pragma once

#include "model/private_target.h"

#include "safety/arrival_check_in.h"

#include "core/json.h"
#include "core/timestamp.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

// Where one delivery of a check-in revision stands; the wire form is the value's name.
enum class ArrivalDeliveryState : std::uint8_t { pending = 0, queued = 1, delivered = 2, failed = 3, abandoned = 4 };

// Why a delivery cannot go on; the wire form is the value's name.
enum class ArrivalDeliveryIssue : std::uint8_t { unavailable = 0, consent = 1, changed = 2, expired = 3, storage = 4 };

QString name(ArrivalDeliveryState state);
QString name(ArrivalDeliveryIssue issue);
std::optional<ArrivalDeliveryState> arrivalDeliveryStateFromName(const QString &name);
std::optional<ArrivalDeliveryIssue> arrivalDeliveryIssueFromName(const QString &name);

// The sender's record of one check-in revision on its way to one target. Immutable; values from
// storage come through parse.
class ArrivalDelivery {
public:
    static constexpr qsizetype maxTextLength = 12'000;
    static constexpr qsizetype maxAuthorNameLength = 256;
    static constexpr qsizetype maxMessageIdLength = 512;

    // The fields a copy replaces; an issue left out gives a copy without one.
    struct Changes {
        std::optional<ArrivalDeliveryState> state;
        std::optional<ArrivalDeliveryIssue> issue;
        std::optional<QString> messageId;
    };

    ArrivalDelivery(QString token, PrivateTarget target, wendl::ArrivalCheckIn update, QString text,
                    wendl::Timestamp created, QString authorName, ArrivalDeliveryState state,
                    std::optional<ArrivalDeliveryIssue> issue = std::nullopt,
                    std::optional<QString> messageId = std::nullopt);

    const QString &token() const { return token_; }
    const PrivateTarget &target() const { return target_; }
    const wendl::ArrivalCheckIn &update() const { return update_; }
    const QString &text() const { return text_; }
    wendl::Timestamp created() const { return created_; }
    const QString &authorName() const { return authorName_; }
    ArrivalDeliveryState state() const { return state_; }
    std::optional<ArrivalDeliveryIssue> issue() const { return issue_; }
    const std::optional<QString> &messageId() const { return messageId_; }
    // Pending, queued or failed: not yet delivered or given up.
    bool unfinished() const;

    ArrivalDelivery copyWith(Changes changes) const;

    // "token", "target", "update", "text", "created", "authorName", "state", "issue"?, "messageId"?
    wendl::Json toJson() const;
    // None for anything that is not a delivery record within its bounds. Never throws for input.
    static std::optional<ArrivalDelivery> parse(const wendl::Json &value);

    friend bool operator==(const ArrivalDelivery &, const ArrivalDelivery &) = default;

private:
    QString token_;
    PrivateTarget target_;
    wendl::ArrivalCheckIn update_;
    QString text_;
    wendl::Timestamp created_;
    QString authorName_;
    ArrivalDeliveryState state_;
    std::optional<ArrivalDeliveryIssue> issue_;
    std::optional<QString> messageId_;
};

// The user's own trip: the watched current revision, the chosen targets and the notification
// gesture that produced the revision (token and action together, or neither).
struct OutgoingArrival {
    static constexpr qsizetype maxTargets = 1'000;

    wendl::ArrivalWatch watch;
    QList<PrivateTarget> targets;
    std::optional<QString> notificationToken;
    std::optional<QString> notificationAction;

    friend bool operator==(const OutgoingArrival &, const OutgoingArrival &) = default;
};

// Whether `action` is one a notification gesture applies: "confirm" or "extend:" with 900, 1800
// or 3600 seconds.
bool isArrivalNotificationAction(const QString &action);

// The trip record: {"owner", "watch" (checkpointed at `now`), "targets", "notificationToken"?,
// "notificationAction"?}.
wendl::Json arrivalPlanJson(const OutgoingArrival &trip, const QString &owner, wendl::Timestamp now);
// The trip a record describes, its watch counting on from `now`; the owner is not checked here.
// FormatError "Invalid notification arrival action" for a malformed gesture, "Invalid arrival
// plan" for anything else that is not a trip.
OutgoingArrival readArrivalPlan(const wendl::Json &record, wendl::Timestamp now);

// What a group post's member statuses say of its delivery.
enum class ArrivalPostProgress : std::uint8_t { pending = 0, delivered = 1, failed = 2 };
// Failed when any member's status is "failed"; delivered when there are statuses and each is
// "delivered" or "read"; pending otherwise (also for a value that is not a map).
ArrivalPostProgress arrivalPostProgress(const wendl::Json &status);

} // namespace wendloper

#pragma once

// What the notification side uses of the arrival sender: the user's own trip, whether its
// targets can be reached, and the two gestures of the journey reminder.

#include "model/outgoing_arrival.h"
#include "model/private_target.h"

#include "safety/arrival_check_in.h"

#include "core/async.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper {

// The fallback text sent beside a check-in revision.
using ArrivalTextBuilder = std::function<QString(const wendl::ArrivalCheckIn &)>;

// The notification a gesture came from: all four, or none for a gesture on the arrival page.
struct ArrivalGestureContext {
    std::optional<wendl::Timestamp> activityAt;
    std::optional<QString> expectedId;
    std::optional<std::int64_t> expectedRevision;
    std::optional<QString> notificationToken;
};

class ArrivalSender {
public:
    virtual ~ArrivalSender() = default;

    // Settles once the stored trip was read (also when that failed).
    virtual wendl::Future<void> ready() = 0;
    // The trip, active or finished; none before the first trip and after its history is erased.
    virtual std::optional<OutgoingArrival> currentTrip() const = 0;
    // Why `target` cannot get a revision now, or none.
    virtual std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget &target) const = 0;
    // A new revision of the active trip with `extension` more time (15, 30 or 60 minutes).
    virtual QCoro::Task<> extend(wendl::Micros extension, ArrivalTextBuilder text,
                                 ArrivalGestureContext context = {}) = 0;
    // The final revision of the active trip; a notification may only confirm.
    virtual QCoro::Task<> finish(wendl::ArrivalState state, ArrivalTextBuilder text,
                                 ArrivalGestureContext context = {}) = 0;
};

} // namespace wendloper

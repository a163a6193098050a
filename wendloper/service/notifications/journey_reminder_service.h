#pragma once

// The reminder of the user's own trip as the notification side knows it: its key, which every
// part can recompute from the owner and the check-in id, and the action context of its confirm and
// extend gestures.

#include "model/outgoing_arrival.h"
#include "service/notifications/notification_action_model.h"

#include "core/timestamp.h"

#include <QString>

namespace wendloper {

class JourneyReminderService {
public:
    // Lowercase hexadecimal SHA-256 of the journey-reminder label + owner + ":" + check-in id.
    static QString key(const QString &owner, const QString &checkInId);
    // Scope journey, target the key, reference the check-in id, revision the check-in revision.
    static NotificationActionContext context(const QString &owner, const OutgoingArrival &trip, wendl::Timestamp at,
                                             NotificationOptions extensions);
};

} // namespace wendloper

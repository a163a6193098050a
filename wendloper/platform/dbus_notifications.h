#pragma once

#include "platform/notification_facility.h"

#include <QDBusConnection>

namespace wendloper {

// Toasts through the session bus's desktop notification service (org.freedesktop.Notifications).
std::unique_ptr<NotificationFacility> createDbusNotificationFacility(QDBusConnection bus);

} // namespace wendloper

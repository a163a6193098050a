#pragma once

#include "app/notifications/notification_ports.h"

#include <memory>

namespace wendloper {

class AppServices;

// The notification controller's answers, read from the services registered in `services` at the
// moment of each call.
std::shared_ptr<NotificationEnvironment> registryNotificationEnvironment(AppServices &services);

} // namespace wendloper

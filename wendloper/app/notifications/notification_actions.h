#pragma once

// Builds the executor and the action service over the registered services and registers the
// service, also as the erasure hook of history deletion.

namespace wendl {
class TimeSource;
}

namespace wendloper {

class AppServices;
class NotificationActionService;

// Needs the transport, login, notification controller, messaging and moderation services; the
// periodic drain runs on `time`.
NotificationActionService &installNotificationActions(AppServices &services, wendl::TimeSource &time);

} // namespace wendloper

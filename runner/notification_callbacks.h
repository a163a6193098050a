#pragma once

namespace wendloper::runner {

// The notifications library's module file name and its close export.
extern const char *const kNotificationsLibrary;
inline constexpr const char *kCloseNotificationCallbacks = "wendl_close_notification_callbacks";

// Calls the close export when the notifications library is already loaded (never loads it);
// true when it was called.
bool closeNotificationCallbacks();

} // namespace wendloper::runner

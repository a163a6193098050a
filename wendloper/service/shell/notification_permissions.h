#pragma once

#include <QCoro/QCoroTask>

#include <optional>

namespace wendloper {

// The notification controller's permission questions. Where the platform shows no permission
// dialog (the desktop) nothing can be requested and every answer is none.
class NotificationPermissions {
public:
    virtual ~NotificationPermissions() = default;
    virtual bool canRequestPermission() const = 0;
    // Whether notifications are permitted, without asking; none when unknown.
    virtual QCoro::Task<std::optional<bool>> permissionGranted() = 0;
    // Asks the user; none when no dialog was shown.
    virtual QCoro::Task<std::optional<bool>> requestPermission() = 0;
    // Opens the system's notification settings of the application.
    virtual QCoro::Task<> openPermissionSettings() = 0;
};

} // namespace wendloper

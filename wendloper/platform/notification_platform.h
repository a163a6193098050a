#pragma once

// The controller's adapter over the notifications facility: the settings it is initialised
// with, and the permission questions, which the desktop has no dialog for.

#include "platform/notification_facility.h"

#include <memory>
#include <optional>

namespace wendloper {

class NotificationPlatform {
public:
    static constexpr const char *kAppName = "Wendloper";
    static constexpr const char *kAppUserModelId = "wendloper_app.Wendloper";
    static constexpr const char *kActivatorGuid = "69133fc6-f471-4d36-b74f-0bbec81aa2a1";

    explicit NotificationPlatform(std::shared_ptr<NotificationFacility> facility) : facility_(std::move(facility)) {}

    NotificationFacility &facility() const { return *facility_; }
    static NotificationFacilitySettings settings();
    static bool hasPermissionDialog() { return false; }
    // None: the desktop asks nobody.
    static std::optional<bool> permission(bool request = false);
    static bool channelAvailable(const QString &) { return true; }
    static void openSettings() {}
    // Releases the facility; safe to call again.
    void dispose();

private:
    std::shared_ptr<NotificationFacility> facility_;
    bool disposed_ = false;
};

} // namespace wendloper

/*
 * Supplies the fixed identity settings, answers the permission question with no value, and passes
 * disposal on once.
 */
#include "platform/notification_platform.h"

namespace wendloper {

NotificationFacilitySettings NotificationPlatform::settings()
{
    return NotificationFacilitySettings{QString::fromLatin1(kAppName), QString::fromLatin1(kAppUserModelId),
                                        QString::fromLatin1(kActivatorGuid)};
}

std::optional<bool> NotificationPlatform::permission(bool)
{
    return std::nullopt;
}

void NotificationPlatform::dispose()
{
    // The flag is set before the call, so a nested dispose returns at once.
    if (!disposed_) {
        disposed_ = true;
        facility_->dispose();
    }
}

} // namespace wendloper

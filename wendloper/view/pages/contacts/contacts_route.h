#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

// The saved-contacts page, built under the navigator's item in that item's QML engine.
PageBuilder trustedDevicesPageBuilder();
PageBuilder blockedUsersPageBuilder();

// Push the page; complete when it is popped (at once without a navigator).
wendl::Future<QVariant> openTrustedDevices(AppUi &ui);
wendl::Future<QVariant> openBlockedUsers(AppUi &ui);

} // namespace wendloper

#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

enum class AppInvitationIntent;

// Pushes the app invitation page; completes when it is popped (at once without a navigator).
wendl::Future<QVariant> openAppInvitationPage(AppUi &ui, AppInvitationIntent intent);

} // namespace wendloper

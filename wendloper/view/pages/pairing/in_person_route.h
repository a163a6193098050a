#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

// The in-person add page, built under the navigator's item in that item's QML engine.
PageBuilder inPersonAddPageBuilder();

// Pushes the in-person add page; completes when it is popped (at once without a navigator).
wendl::Future<QVariant> openInPersonAdd(AppUi &ui);

} // namespace wendloper

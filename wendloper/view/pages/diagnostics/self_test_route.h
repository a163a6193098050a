#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

PageBuilder selfTestPageBuilder();

// Pushes the self-test page as a full page; completes when it is closed (at once without a
// navigator).
wendl::Future<QVariant> showSelfTest(AppUi &ui);

} // namespace wendloper

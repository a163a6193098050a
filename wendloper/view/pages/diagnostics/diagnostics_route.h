#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

// The connection health screen with the field test recorder.
PageBuilder diagnosticsPageBuilder();

// Pushes it; completes when it is popped (at once without a navigator).
wendl::Future<QVariant> openDiagnostics(AppUi &ui);

} // namespace wendloper

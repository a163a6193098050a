#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

PageBuilder relayModePageBuilder();

// Pushes the relay mode page as a full page; completes when it is closed.
wendl::Future<QVariant> openRelayModePage(AppUi &ui);

} // namespace wendloper

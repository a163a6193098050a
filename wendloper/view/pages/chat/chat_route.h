#pragma once

#include "model/device.h"
#include "service/shell/app_ui.h"

namespace wendloper {

// The chat page of `peer`, built under the navigator's item in that item's QML engine.
PageBuilder chatPageBuilder(const Device &peer);

// Pushes the chat page of `peer`; completes when the page is popped (at once without a navigator).
wendl::Future<QVariant> openChat(AppUi &ui, const Device &peer);

} // namespace wendloper

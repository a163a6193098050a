#pragma once

#include "model/device.h"
#include "service/shell/app_ui.h"

namespace wendloper {

enum class ChatEntry { slide, fade };

// The chat page of `peer`, built under the navigator's item in that item's QML engine; a `fade`
// page comes in and leaves with a 200 ms fade.
PageBuilder chatPageBuilder(const Device &peer, ChatEntry entry = ChatEntry::slide);

// Pushes the chat page of `peer`; completes when the page is popped (at once without a navigator).
wendl::Future<QVariant> openChat(AppUi &ui, const Device &peer, ChatEntry entry = ChatEntry::slide);

} // namespace wendloper

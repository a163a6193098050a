#pragma once

// Windows toasts under the application's user model id. Plain C++ so that it compiles without Qt.
// The activation callback runs on a COM thread, never the UI thread.

#include <functional>
#include <optional>
#include <string>

namespace wendloper::native {

using ToastActivation = std::function<void(const std::u16string &arguments)>;

// Registers the toast activator (`activatorGuid` without braces) and creates the notifier; true
// when toasts can be shown.
bool initializeToasts(const std::u16string &appUserModelId, const std::u16string &activatorGuid,
                      ToastActivation onActivate);
// Shows a toast tagged with `id`, replacing the toast of the same tag.
bool showToast(int id, const std::u16string &title, const std::u16string &body,
               const std::optional<std::u16string> &launch);
// Removes the toast tagged with `id` from the action centre.
bool cancelToast(int id);
// The arguments of a click that arrived before a callback was registered, once.
std::optional<std::u16string> takeToastLaunchArguments();
// No activation reaches the callback after this.
void stopToastCallbacks();
// Revokes the activator and releases the notifier.
void disposeToasts();

} // namespace wendloper::native

#pragma once

// The Windows tray platform of the local-media indicator: the notification-area icon on the main
// window, its notifications turned into events, the one-item menu, and whether the user is in
// front of the program.

#include "local_media_platform.h"

#include <memory>

namespace wendloper::runner {

// None when the window, the messages, the DPI or the icon cannot be had.
std::unique_ptr<LocalMediaIndicatorPlatform> createWindowsMediaPlatform(void *hostWindow, int iconResource);

} // namespace wendloper::runner

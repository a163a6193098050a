#pragma once

// The native side of the media plug-in that this platform's program runs in its own process (no
// Qt here: the Windows side builds without it).

#include <memory>

namespace wendloper {
class RecordingPermissionLookup;
}

namespace wendloper::platform {

class InProcessPlatformChannels;

// Answers the media plug-in's channel of `channels` (inspection and monitor recording) until the
// handle is released; none where the program's runner answers that channel itself. A recording is
// made only while `permission` finds its mark on the tray; without one, never.
std::shared_ptr<void> answerMediaPluginInProcess(InProcessPlatformChannels &channels,
                                                 std::shared_ptr<RecordingPermissionLookup> permission);

} // namespace wendloper::platform

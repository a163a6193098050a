#include "platform/media/media_plugin_host.h"

namespace wendloper::platform {

// The Windows runner answers the media plug-in's channel through the host messenger.
std::shared_ptr<void> answerMediaPluginInProcess(InProcessPlatformChannels &, std::shared_ptr<RecordingPermissionLookup>)
{
    return nullptr;
}

} // namespace wendloper::platform

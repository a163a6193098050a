/*
 * Joins a monitor recorder and a recording preview to one native handler for the media channel.
 * The caller must hold the returned pointer, because destroying the object behind it ends the
 * answers.
 */
#include "platform/media/media_plugin_host.h"

#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/media_plugin_native.h"

namespace wendloper::platform {

std::shared_ptr<void> answerMediaPluginInProcess(InProcessPlatformChannels &channels,
                                                 std::shared_ptr<RecordingPermissionLookup> permission)
{
    auto recorder = std::make_shared<GstMonitorRecorder>(GstMonitorRecorderOptions{.permission = std::move(permission)});
    return std::make_shared<LinuxMediaPluginNative>(channels, std::move(recorder),
                                                    std::make_shared<GstRecordingPreview>());
}

} // namespace wendloper::platform

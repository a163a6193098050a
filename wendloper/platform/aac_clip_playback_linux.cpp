// Qt Multimedia plays through GStreamer here, whose libav plug-in decodes AAC.

#include "platform/aac_clip_playback.h"

namespace wendloper::platform {

bool systemPlaysAacClips() noexcept
{
    return true;
}

} // namespace wendloper::platform

// The desktop build on Windows has no embedded decoder for voice clips: they are offered for
// playback in the system's own player instead.

#include "platform/aac_clip_playback.h"

namespace wendloper::platform {

bool systemPlaysAacClips() noexcept
{
    return false;
}

} // namespace wendloper::platform

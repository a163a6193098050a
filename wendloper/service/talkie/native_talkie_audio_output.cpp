/*
 * Builds the talkie output around a scoped AAC player, choosing its player factory and its folder
 * for temporary files.
 */
#include "service/talkie/native_talkie_audio_output.h"

#include "platform/aac_clip_playback.h"
#include "service/shell/local_data_reset.h"

namespace wendloper {

NativeTalkieAudioOutput::NativeTalkieAudioOutput(std::unique_ptr<ScopedAacAudioOutput> output)
    : output_(std::move(output))
{
}

std::unique_ptr<NativeTalkieAudioOutput> createTalkieAudioOutput()
{
    // Stays empty where the system plays no AAC clips; an output is still returned, not null.
    ScopedAacAudioOutput::PlayerFactory players;
    if (platform::systemPlaysAacClips()) {
        players = createSystemAudioPlayback;
    }
    return std::make_unique<NativeTalkieAudioOutput>(
        std::make_unique<ScopedAacAudioOutput>(std::move(players), audioRecordingDirectory));
}

} // namespace wendloper

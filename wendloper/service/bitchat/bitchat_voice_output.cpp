/*
 * Wraps a scoped player, built with a default-constructed player factory and
 * audioRecordingDirectory, in a uniquely owned voice output.
 */
#include "service/bitchat/bitchat_voice_output.h"

#include "service/shell/local_data_reset.h"

namespace wendloper {

std::unique_ptr<NativeBitchatVoiceOutput> createBitchatVoiceOutput()
{
    return std::make_unique<NativeBitchatVoiceOutput>(
        std::make_unique<ScopedAacAudioOutput>(ScopedAacAudioOutput::PlayerFactory(), audioRecordingDirectory));
}

} // namespace wendloper

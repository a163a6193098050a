#pragma once

// The voice output of the Bitchat voice screens: stopped and closed with them. This desktop build
// plays no Bitchat clip itself (the preview saves it), so the scoped player has no player factory.

#include "media/scoped_aac_audio_output.h"

#include <memory>

namespace wendloper {

class NativeBitchatVoiceOutput {
public:
    explicit NativeBitchatVoiceOutput(std::unique_ptr<ScopedAacAudioOutput> output) : output_(std::move(output)) {}

    // A stop asked while one runs shares it.
    wendl::Future<void> stop() { return output_->stop(); }
    // Closes the output once; later calls share it.
    wendl::Future<void> close() { return output_->close(); }

    ScopedAacAudioOutput &scoped() { return *output_; }

private:
    std::unique_ptr<ScopedAacAudioOutput> output_;
};

std::unique_ptr<NativeBitchatVoiceOutput> createBitchatVoiceOutput();

} // namespace wendloper

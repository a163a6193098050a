#pragma once

#include "media/scoped_aac_audio_output.h"
#include "service/talkie/talkie_audio_output.h"

#include <memory>

namespace wendloper {

// The talkie output over one scoped AAC player.
class NativeTalkieAudioOutput final : public TalkieAudioOutput {
public:
    explicit NativeTalkieAudioOutput(std::unique_ptr<ScopedAacAudioOutput> output);

    bool canPlay() const override { return output_->canPlay(); }
    wendl::Future<void> play(wendl::TalkieClip clip) override { return output_->playTalkie(std::move(clip)); }
    wendl::Future<void> stop() override { return output_->stop(); }
    wendl::Future<void> close() override { return output_->close(); }

    ScopedAacAudioOutput &scoped() { return *output_; }

private:
    std::unique_ptr<ScopedAacAudioOutput> output_;
};

// A new output on the system's player, with its temporary files in the recorded-audio folder of
// the cache directory (which the local data reset wipes); each talkie screen makes its own.
std::unique_ptr<NativeTalkieAudioOutput> createTalkieAudioOutput();

} // namespace wendloper

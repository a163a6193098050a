#pragma once

#include "core/async.h"
#include "talkie/local_aac_clip.h"

namespace wendloper {

// The microphone of a talkie controller: one clip per start.
class TalkieAudioInput {
public:
    virtual ~TalkieAudioInput() = default;

    // True when recording began.
    virtual wendl::Future<bool> start() = 0;
    // Stops recording and gives the checked clip, or none.
    virtual wendl::Future<wendl::TalkieClip> finish() = 0;
    // Stops recording and discards it.
    virtual wendl::Future<void> cancel() = 0;
    // Final: gives the microphone back.
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper

#pragma once

#include "core/async.h"
#include "talkie/local_aac_clip.h"

namespace wendloper {

// The player of a talkie controller.
class TalkieAudioOutput {
public:
    virtual ~TalkieAudioOutput() = default;

    // Whether clips can be played here at all; where not, they are offered for manual playback.
    virtual bool canPlay() const = 0;
    // Settles once the clip has played to its end or was stopped.
    virtual wendl::Future<void> play(wendl::TalkieClip clip) = 0;
    virtual wendl::Future<void> stop() = 0;
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper

#pragma once

// The microphone a Bitchat voice capture records from: one recording at a time, each finished
// into a prepared clip under the caller's validity check.

#include "core/async.h"

#include <functional>
#include <memory>

namespace wendloper {

class PreparedBitchatVoice;

class BitchatVoiceInput {
public:
    virtual ~BitchatVoiceInput() = default;

    // True when recording started while `current` holds.
    virtual wendl::Future<bool> start(std::function<bool()> current) = 0;
    // The recording as a prepared clip valid while the recording's and this `current` hold; none
    // when nothing was recorded or the check lapsed. AudioPreparationException for a bad file.
    virtual wendl::Future<std::shared_ptr<PreparedBitchatVoice>> finish(std::function<bool()> current) = 0;
    // Abandons the recording and deletes its files.
    virtual wendl::Future<void> cancel() = 0;
    // A cancel, then the microphone given back.
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper

#pragma once

#include <memory>

namespace wendloper {

// The short sound or vibration that confirms a press of a hold-to-talk control. Desktop systems
// give none.
class TapFeedback {
public:
    virtual ~TapFeedback() = default;
    // Never fails; a platform that cannot give feedback does nothing.
    virtual void play() = 0;
};

// The system's feedback: nothing on Linux and Windows.
std::shared_ptr<TapFeedback> createSystemTapFeedback();

} // namespace wendloper

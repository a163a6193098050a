#pragma once

#include "platform/tap_feedback.h"

namespace wendloper {

// Tap feedback for tests: counts what it was asked to play.
class FakeTapFeedback final : public TapFeedback {
public:
    int plays = 0;

    void play() override { ++plays; }
};

} // namespace wendloper

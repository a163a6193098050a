#pragma once

#include "platform/haptics.h"

namespace wendloper {

// Counts the feedback a screen asked for.
class CountingHaptics final : public Haptics {
public:
    void selectionClick() override { ++clicks; }
    int clicks = 0;
};

} // namespace wendloper

#pragma once

#include "platform/foreground_probe.h"

namespace wendloper::platform {

// In-memory probe for tests: answers what it is told and counts the questions.
class FakeForegroundProbe final : public ForegroundProbe {
public:
    bool focused = false;
    int queries = 0;

    bool hasForegroundFocus() noexcept override
    {
        ++queries;
        return focused;
    }
};

} // namespace wendloper::platform

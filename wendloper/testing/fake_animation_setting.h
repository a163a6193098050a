#pragma once

#include "platform/animation_setting.h"

namespace wendloper::platform {

// An animation setting for tests: answers what the test sets.
class FakeAnimationSetting final : public AnimationSetting {
public:
    explicit FakeAnimationSetting(bool disabled = false) : disabled(disabled) {}
    bool animationsDisabled() noexcept override { return disabled; }

    bool disabled;
};

} // namespace wendloper::platform

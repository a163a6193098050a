// Windows asks applications to leave out animations through the client-area animation setting
// ("Show animations in Windows").

#include "animation_setting.h"

#include <windows.h>

namespace wendloper::platform {
namespace {

class Win32AnimationSetting final : public AnimationSetting {
public:
    bool animationsDisabled() noexcept override
    {
        BOOL enabled = TRUE;
        if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &enabled, 0)) {
            return false;
        }
        return enabled == FALSE;
    }
};

} // namespace

std::unique_ptr<AnimationSetting> createSystemAnimationSetting()
{
    return std::make_unique<Win32AnimationSetting>();
}

} // namespace wendloper::platform

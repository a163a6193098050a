#pragma once

// Whether the platform asks applications to leave out animations. Qt-free, so that the Windows
// implementation compiles with the Win32 API and standard C++ only.

#include <memory>
#include <string>

namespace wendloper::platform {

class AnimationSetting {
public:
    virtual ~AnimationSetting() = default;
    // Never fails: when the platform cannot tell, animations stay on (false).
    virtual bool animationsDisabled() noexcept = 0;
};

// The setting of the system this program runs on.
std::unique_ptr<AnimationSetting> createSystemAnimationSetting();

#ifndef _WIN32
// The desktop's setting as its configuration files under `configDirectory` (the user's
// configuration folder) state it: the GTK "gtk-enable-animations" setting, then the KDE animation
// speed factor of 0.
std::unique_ptr<AnimationSetting> createDesktopAnimationSetting(std::string configDirectory);
#endif

} // namespace wendloper::platform

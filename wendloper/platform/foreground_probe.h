#pragma once

// Whether this process's main window is the foreground window and holds the keyboard focus.
// Qt-free, so that the Windows implementation compiles with the Win32 API and standard C++ only.

#include <memory>

namespace wendloper::platform {

// The window class under which the runner registers its one top-level window (on Linux, the
// object name of that window). The runner and the application use this one text.
inline constexpr const wchar_t *kMainWindowClassName = L"WendloperMainWindow";
inline constexpr const char *kMainWindowName = "WendloperMainWindow";

class ForegroundProbe {
public:
    virtual ~ForegroundProbe() = default;
    // Never fails: any error gives false.
    virtual bool hasForegroundFocus() noexcept = 0;
};

// The probe of the system this program runs on.
std::unique_ptr<ForegroundProbe> createSystemForegroundProbe();

} // namespace wendloper::platform

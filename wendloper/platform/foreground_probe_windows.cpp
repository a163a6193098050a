// Foreground test against the window manager: the runner's main window of this process must be
// the foreground window, visible, enabled, not minimised, and hold the focus of its GUI thread.

#include "foreground_probe.h"

#include <windows.h>

#include <array>
#include <cwchar>

namespace wendloper::platform {
namespace {

constexpr int kClassNameCapacity = 256;

#ifdef _WIN64
static_assert(sizeof(GUITHREADINFO) == 72, "GUITHREADINFO has the 64-bit layout");
#endif

bool queryForegroundFocus()
{
    HWND foreground = GetForegroundWindow();
    if (foreground == nullptr || !IsWindowVisible(foreground) || !IsWindowEnabled(foreground)
        || IsIconic(foreground)) {
        return false;
    }
    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(foreground, &processId);
    if (threadId == 0 || processId != GetCurrentProcessId()) {
        return false;
    }
    // Dialogs and other top-level windows of this process have other classes.
    std::array<wchar_t, kClassNameCapacity> className{};
    const int length = GetClassNameW(foreground, className.data(), kClassNameCapacity);
    if (length <= 0 || std::wcscmp(className.data(), kMainWindowClassName) != 0) {
        return false;
    }
    GUITHREADINFO info{};
    info.cbSize = sizeof(GUITHREADINFO);
    if (!GetGUIThreadInfo(threadId, &info)) {
        return false;
    }
    return info.hwndActive == foreground && info.hwndFocus != nullptr
        && GetAncestor(info.hwndFocus, GA_ROOT) == foreground && GetForegroundWindow() == foreground;
}

class Win32ForegroundProbe final : public ForegroundProbe {
public:
    bool hasForegroundFocus() noexcept override
    {
        try {
            return queryForegroundFocus();
        } catch (...) {
            return false;
        }
    }
};

} // namespace

std::unique_ptr<ForegroundProbe> createSystemForegroundProbe()
{
    return std::make_unique<Win32ForegroundProbe>();
}

} // namespace wendloper::platform

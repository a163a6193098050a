#pragma once

// The Windows main window: a top-level window of the shared class name that hosts the UI
// engine's window as its content, and the engine window that answers the runner's channels.
// Win32 and standard C++ only; the engine comes in through `EngineContent`.

#ifdef _WIN32

#include "local_media_indicator.h"
#include "relay_channel.h"
#include "runner_messenger.h"
#include "windows_power.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendloper::runner {

inline constexpr int kAppIconResource = 101;

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Origin and size in logical (96-DPI) pixels; the window stays hidden.
    bool Open(const std::wstring &title, POINT origin, SIZE size);
    void Reveal();
    void Teardown();
    void AttachContent(HWND content);
    void SetQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }
    RECT ClientArea() const;
    HWND WindowHandle() const { return window_; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnOpened() { return true; }
    virtual void OnTeardown() {}

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    bool quitWhenClosed_ = false;
    HWND window_ = nullptr;
    HWND content_ = nullptr;
};

// Dark or light title bar from the user's app theme; unchanged when the setting cannot be read.
void ApplyTheme(HWND window);

// What the engine window needs of the UI engine that draws into it.
class EngineContent {
public:
    virtual ~EngineContent() = default;
    // Creates the engine for a client area; false when it cannot run.
    virtual bool Create(int width, int height) = 0;
    virtual HWND View() = 0;
    // The engine's answer to a top-level message, if it handled it.
    virtual std::optional<LRESULT> HandleTopLevelMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
    virtual void ReloadSystemFonts() = 0;
    virtual void OnNextFrame(std::function<void()> callback) = 0;
    virtual void ForceRedraw() = 0;
    virtual RunnerMessenger &Messenger() = 0;
    // The registrar handle of a plug-in name; none when the engine has no such registrar.
    virtual const void *Registrar(const char *name) = 0;
    // Shuts the engine down.
    virtual void Destroy() = 0;
};

class EngineWindow final : public Win32Window {
public:
    explicit EngineWindow(std::unique_ptr<EngineContent> content);
    ~EngineWindow() override;

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool OnOpened() override;
    void OnTeardown() override;

private:
    std::unique_ptr<EngineContent> content_;
    WindowsPower power_;
    std::unique_ptr<RelayChannel> relayChannel_;
    std::unique_ptr<LocalMediaIndicator> mediaIndicator_;
    bool engineRunning_ = false;
};

// The program's arguments from the process command line: UTF-8, the program path dropped.
std::vector<std::string> CommandLineArguments();
// Attaches to the parent's console, or creates one under a debugger.
void SetUpConsole();
// The program: console, COM, the window "wendloper" over `content`, the message loop. 1 when the
// window or the engine cannot be created, else 0 once the window has closed.
int RunWindowsProgram(std::unique_ptr<EngineContent> content);

} // namespace wendloper::runner

#endif

/*
 * Runs the program's main window from creation to quit. `Open` creates the native window,
 * `Procedure` binds it to its object and passes messages to the virtual `HandleMessage`, and
 * `EngineWindow` offers them to the media indicator and the engine before the base class. Teardown
 * starts from a direct call or from WM_DESTROY and may run repeatedly, so `OnTeardown` tests and
 * resets the members it releases. The window count and class flag are plain globals, so windows
 * belong on one thread.
 */
#include "win32_window.h"

#include "../../wendloper/platform/foreground_probe.h"
#include "notification_callbacks.h"
#include "runner_text.h"
#include "windows_media_platform.h"

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <ios>

namespace wendloper::runner {

namespace {

// Counts window objects, not native windows; with `classRegistered` it decides when the window
// class is dropped.
int liveWindows = 0;
bool classRegistered = false;
constexpr DWORD kImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE

using DwmSetWindowAttributeFn = HRESULT(WINAPI *)(HWND, DWORD, LPCVOID, DWORD);
using EnableNonClientDpiScalingFn = BOOL(WINAPI *)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);

unsigned monitorDpi(POINT origin)
{
    HMONITOR monitor = ::MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
    HMODULE shcore = ::LoadLibraryW(L"Shcore.dll");
    // The function is looked up at run time; where Shcore.dll or the function is absent, 96 stands
    // and nothing is scaled.
    UINT dpiX = 96;
    UINT dpiY = 96;
    if (shcore) {
        if (auto get = reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void *>(::GetProcAddress(shcore, "GetDpiForMonitor")))) {
            if (FAILED(get(monitor, 0, &dpiX, &dpiY))) {
                dpiX = 96;
            }
        }
        ::FreeLibrary(shcore);
    }
    return dpiX;
}

} // namespace

Win32Window::Win32Window()
{
    ++liveWindows;
}

Win32Window::~Win32Window()
{
    // Counted down first, so that the last object's `Teardown` sees zero and unregisters the
    // class. `OnTeardown` resolves to the base version in this destructor, which is why
    // `EngineWindow` calls its own in its destructor.
    --liveWindows;
    Teardown();
}

bool Win32Window::Open(const std::wstring &title, POINT origin, SIZE size)
{
    // Lets an object be opened again by ending its earlier window first. The class survives this,
    // since the object itself is still counted.
    Teardown();
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kAppIconResource));
        windowClass.lpszClassName = platform::kMainWindowClassName;
        // A failed registration leaves the flag false, so the next `Open` tries again.
        classRegistered = ::RegisterClassW(&windowClass) != 0;
    }
    // At 144 dpi an origin of 10, 10 and a size of 1280 by 720 become 15, 15 and 1920 by 1080.
    const LogicalRect scaled = scaleForDpi({origin.x, origin.y, size.cx, size.cy}, monitorDpi(origin));
    // `this` travels as the creation parameter to WM_NCCREATE, which sets `window_` before this
    // call returns; `OnOpened` relies on that. The style lacks WS_VISIBLE, so the window stays
    // hidden until `Reveal`.
    HWND window = ::CreateWindowExW(0, platform::kMainWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scaled.x,
                                    scaled.y, scaled.width, scaled.height, nullptr, nullptr, instance, this);
    if (!window) {
        return false;
    }
    ApplyTheme(window);
    return OnOpened();
}

void Win32Window::Reveal()
{
    ::ShowWindow(window_, SW_SHOWNORMAL);
}

void Win32Window::Teardown()
{
    // Comes before the window is destroyed, so a derived class can release content that still
    // lives inside it.
    OnTeardown();
    if (window_) {
        // Handle and user data are cleared first, so the WM_DESTROY sent by DestroyWindow finds no
        // object. It gets default handling and neither re-enters `Teardown` nor posts a quit
        // message.
        HWND window = window_;
        window_ = nullptr;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
    if (liveWindows == 0 && classRegistered) {
        ::UnregisterClassW(platform::kMainWindowClassName, nullptr);
        classRegistered = false;
    }
}

void Win32Window::AttachContent(HWND content)
{
    content_ = content;
    ::SetParent(content, window_);
    const RECT area = ClientArea();
    ::MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    // A hidden or inactive window does not take the focus now; WM_ACTIVATE passes it to the
    // content later.
    if (::GetActiveWindow() == window_ && ::IsWindowVisible(window_)) {
        ::SetFocus(content);
    }
}

RECT Win32Window::ClientArea() const
{
    RECT area{};
    ::GetClientRect(window_, &area);
    return area;
}

LRESULT CALLBACK Win32Window::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // This message carries the object pointer given to CreateWindowExW. Messages that arrive
    // before it find no user data and get default handling below.
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        if (HMODULE user32 = ::LoadLibraryW(L"User32.dll")) {
            if (auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
                    reinterpret_cast<void *>(::GetProcAddress(user32, "EnableNonClientDpiScaling")))) {
                enable(window);
            }
            ::FreeLibrary(user32);
        }
        // Set here because messages sent during the rest of creation may already use `window_`.
        static_cast<Win32Window *>(create->lpCreateParams)->window_ = window;
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto *self = reinterpret_cast<Win32Window *>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
        return self->HandleMessage(window, message, wparam, lparam);
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // The system is already destroying the window; with the handle cleared, `Teardown`
        // releases the rest without calling DestroyWindow again.
        window_ = nullptr;
        Teardown();
        if (quitWhenClosed_) {
            ::PostQuitMessage(0);
        }
        return 0;
    case WM_DPICHANGED: {
        // The system suggests a rectangle fitted to the new DPI. Taking it changes the size, and
        // the resulting WM_SIZE refits the content.
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (content_) {
            if (wparam == SIZE_MINIMIZED && ::GetFocus() == content_) {
                ::SetFocus(nullptr);
            }
            const RECT area = ClientArea();
            ::MoveWindow(content_, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wparam) != WA_INACTIVE && content_) {
            ::SetFocus(content_);
        }
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplyTheme(window);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

void ApplyTheme(HWND window)
{
    DWORD light = 1;
    DWORD size = sizeof light;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
        return;
    }
    HMODULE dwm = ::LoadLibraryW(L"dwmapi.dll");
    if (!dwm) {
        return;
    }
    if (auto set = reinterpret_cast<DwmSetWindowAttributeFn>(
            reinterpret_cast<void *>(::GetProcAddress(dwm, "DwmSetWindowAttribute")))) {
        // The setting is 0 for dark apps, so the value is inverted for the dark-mode attribute.
        const BOOL dark = light == 0;
        set(window, kImmersiveDarkMode, &dark, sizeof dark);
    }
    ::FreeLibrary(dwm);
}

EngineWindow::EngineWindow(std::unique_ptr<EngineContent> content) : content_(std::move(content)) {}

EngineWindow::~EngineWindow()
{
    OnTeardown();
}

bool EngineWindow::OnOpened()
{
    Win32Window::OnOpened();
    const RECT area = ClientArea();
    if (!content_ || !content_->Create(area.right - area.left, area.bottom - area.top) || !content_->View()) {
        return false;
    }
    engineRunning_ = true;
    AttachContent(content_->View());
    RunnerMessenger &messenger = content_->Messenger();
    mediaIndicator_ = LocalMediaIndicator::create(
        &messenger, createWindowsMediaPlatform(WindowHandle(), kAppIconResource),
        content_->Registrar("WendloperLocalMedia"));
    // The callback holds a reference to the messenger that `content_` provides, so `OnTeardown`
    // must drop this channel before it destroys the engine.
    relayChannel_ = std::make_unique<RelayChannel>(power_, [&messenger](const std::string &method,
                                                                        const host::ChannelValue &arguments) {
        messenger.sendToApplication(RelayChannel::kName, method, arguments);
    });
    messenger.setNativeHandler(RelayChannel::kName, [this](const std::string &method,
                                                           const host::ChannelValue &arguments,
                                                           const host::HostMessenger::Reply &reply) {
        if (relayChannel_) {
            reply(relayChannel_->handle(method, arguments));
        }
    });
    // The window is shown only once the engine has a frame, so the user does not see it empty. The
    // callback is set before the redraw is requested, so that this frame can trigger it.
    content_->OnNextFrame([this] { Reveal(); });
    content_->ForceRedraw();
    return true;
}

LRESULT EngineWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The indicator comes first: a message it handles reaches neither the relay channel, the
    // engine nor the base class.
    if (mediaIndicator_) {
        const auto handled = mediaIndicator_->HandleWindowMessage(
            {window, message, static_cast<std::uint64_t>(wparam), static_cast<std::int64_t>(lparam)});
        if (handled.handled) {
            return static_cast<LRESULT>(handled.result);
        }
    }
    // The notice is not consumed here; the engine and the base class still get the message.
    if (message == WM_POWERBROADCAST && relayChannel_) {
        relayChannel_->powerNotice();
    }
    if (engineRunning_) {
        if (const auto result = content_->HandleTopLevelMessage(window, message, wparam, lparam)) {
            return *result;
        }
    }
    // Reached only when the engine gave no answer of its own to the message.
    if (message == WM_FONTCHANGE && engineRunning_) {
        content_->ReloadSystemFonts();
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void EngineWindow::OnTeardown()
{
    // The order matters: the indicator is closed and the relay handler removed while the engine's
    // messenger can still be used, then the engine is destroyed, and only after that is the
    // indicator released for good.
    if (mediaIndicator_) {
        mediaIndicator_->Close();
    }
    closeNotificationCallbacks();
    if (relayChannel_) {
        relayChannel_->close();
        content_->Messenger().setNativeHandler(RelayChannel::kName, {});
        relayChannel_.reset();
    }
    if (engineRunning_) {
        content_->Destroy();
        engineRunning_ = false;
    }
    if (mediaIndicator_) {
        mediaIndicator_->FinalRelease();
        mediaIndicator_.reset();
    }
}

std::vector<std::string> CommandLineArguments()
{
    int count = 0;
    LPWSTR *split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!split) {
        return {};
    }
    std::vector<std::u16string> commandLine;
    for (int i = 0; i < count; ++i) {
        const std::wstring argument(split[i]);
        // wchar_t has 16 bits on Windows, so each unit passes unchanged, lone surrogates included;
        // `strictUtf8` deals with those later.
        commandLine.emplace_back(argument.begin(), argument.end());
    }
    ::LocalFree(split);
    return entryArguments(commandLine);
}

void SetUpConsole()
{
    // A parent's console is used as it is. Only a console newly allocated under a debugger goes on
    // to have its output streams reopened.
    if (::AttachConsole(ATTACH_PARENT_PROCESS) || !::IsDebuggerPresent() || !::AllocConsole()) {
        return;
    }
    FILE *ignored = nullptr;
    if (::freopen_s(&ignored, "CONOUT$", "w", stdout) != 0) {
        ::_dup2(_fileno(stdout), 1);
    }
    if (::freopen_s(&ignored, "CONOUT$", "w", stderr) != 0) {
        ::_dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio();
}

int RunWindowsProgram(std::unique_ptr<EngineContent> content)
{
    SetUpConsole();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EngineWindow window(std::move(content));
    if (!window.Open(L"wendloper", POINT{10, 10}, SIZE{1280, 720})) {
        return 1;
    }
    // Set only after a successful open; from here on, closing the window posts the quit message
    // that ends the loop.
    window.SetQuitWhenClosed(true);
    MSG message;
    // GetMessageW returns 0 for the quit message and -1 on an error; comparing with 0 ends the
    // loop on both.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::CoUninitialize();
    return 0;
}

} // namespace wendloper::runner

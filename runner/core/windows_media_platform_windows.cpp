#include "windows_media_platform.h"

#include "runner_text.h"

#include <windows.h>

#include <shellapi.h>
#include <wtsapi32.h>

#include <cstring>

namespace wendloper::runner {

namespace {

// Session information of the extended class, as the system lays it out; mingw declares none of it.
constexpr int kWtsSessionInfoEx = 25; // WTSSessionInfoEx
constexpr LONG kWtsSessionStateUnlock = 1;
struct SessionInfoExLevel1 {
    ULONG sessionId;
    int sessionState;
    LONG sessionFlags;
    WCHAR winStationName[33];
    WCHAR userName[21];
    WCHAR domainName[18];
    LARGE_INTEGER logonTime;
    LARGE_INTEGER connectTime;
    LARGE_INTEGER disconnectTime;
    LARGE_INTEGER lastInputTime;
    LARGE_INTEGER currentTime;
    DWORD incomingBytes;
    DWORD outgoingBytes;
    DWORD incomingFrames;
    DWORD outgoingFrames;
    DWORD incomingCompressedBytes;
    DWORD outgoingCompressedBytes;
};
struct SessionInfoEx {
    DWORD level;
    SessionInfoExLevel1 data;
};
constexpr DWORD kSessionInfoExMinimum = 232;
static_assert(sizeof(SessionInfoEx) == kSessionInfoExMinimum);

constexpr UINT kNotifyVersion4 = 4; // NOTIFYICON_VERSION_4
constexpr UINT kRecordFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | 0x80; // with NIF_SHOWTIP
static_assert(kRecordFlags == 0x87);
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the Vista-and-later record");
constexpr UINT kSelect = WM_USER;         // NIN_SELECT
constexpr UINT kKeySelect = WM_USER + 1;  // NIN_KEYSELECT
constexpr UINT_PTR kStopCommand = 1;

using WtsQuerySession = BOOL(WINAPI *)(HANDLE, DWORD, int, LPWSTR *, DWORD *);
using WtsFreeMemory = void(WINAPI *)(PVOID);
using GetDpiForWindowFn = UINT(WINAPI *)(HWND);
using GetSystemMetricsForDpiFn = int(WINAPI *)(int, UINT);

template <typename F> F procedure(const wchar_t *module, const char *name)
{
    HMODULE library = ::GetModuleHandleW(module);
    if (!library) {
        library = ::LoadLibraryW(module);
    }
    return library ? reinterpret_cast<F>(reinterpret_cast<void *>(::GetProcAddress(library, name))) : nullptr;
}

bool interactiveSession()
{
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
        return false;
    }
    const auto query = procedure<WtsQuerySession>(L"wtsapi32.dll", "WTSQuerySessionInformationW");
    const auto release = procedure<WtsFreeMemory>(L"wtsapi32.dll", "WTSFreeMemory");
    if (!query || !release) {
        return false;
    }
    LPWSTR buffer = nullptr;
    DWORD size = 0;
    if (!query(nullptr, session, kWtsSessionInfoEx, &buffer, &size) || !buffer) {
        return false;
    }
    bool unlocked = false;
    if (size >= kSessionInfoExMinimum) {
        SessionInfoEx info{};
        std::memcpy(&info, buffer, sizeof info < size ? sizeof info : size);
        unlocked = info.level == 1 && info.data.sessionFlags == kWtsSessionStateUnlock;
    }
    release(buffer);
    if (!unlocked) {
        return false;
    }
    HDESK desktop = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desktop) {
        return false;
    }
    wchar_t name[8] = {};
    DWORD needed = 0;
    const bool named = ::GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, &needed) &&
                       std::wcscmp(name, L"Default") == 0;
    ::CloseDesktop(desktop);
    return named;
}

class WindowsMediaPlatform final : public LocalMediaIndicatorPlatform {
public:
    WindowsMediaPlatform(HWND host, HICON icon, UINT callback, UINT taskbarCreated)
        : host_(host), icon_(icon), callback_(callback), taskbarCreated_(taskbarCreated)
    {
    }
    ~WindowsMediaPlatform() override { ::DestroyIcon(icon_); }

    std::uint64_t NowMilliseconds() override { return ::GetTickCount64(); }

    bool IsForegroundInteractive() override
    {
        if (!interactiveSession() || !::IsWindowVisible(host_) || !::IsWindowEnabled(host_) || ::IsIconic(host_)) {
            return false;
        }
        HWND foreground = ::GetForegroundWindow();
        return foreground && (foreground == host_ || ::GetAncestor(foreground, GA_ROOT) == host_);
    }

    bool IsHostWindow(const void *window) override { return window == host_; }

    bool ShowIndicator(const IndicatorTexts &texts) override
    {
        NOTIFYICONDATAW record = recordFor(texts);
        if (!::Shell_NotifyIconW(NIM_ADD, &record)) {
            return false;
        }
        record.uVersion = kNotifyVersion4;
        return ::Shell_NotifyIconW(NIM_SETVERSION, &record) && IsIndicatorVisible(texts.id);
    }

    bool UpdateIndicator(const IndicatorTexts &texts) override
    {
        NOTIFYICONDATAW record = recordFor(texts);
        return ::Shell_NotifyIconW(NIM_MODIFY, &record) && IsIndicatorVisible(texts.id);
    }

    bool IsIndicatorVisible(std::uint64_t id) override
    {
        RECT rect{};
        return iconRect(id, &rect) && rect.right > rect.left && rect.bottom > rect.top;
    }

    bool RemoveIndicator(std::uint64_t id) override
    {
        NOTIFYICONDATAW record{};
        record.cbSize = sizeof record;
        record.hWnd = host_;
        record.uID = static_cast<std::uint16_t>(id);
        return ::Shell_NotifyIconW(NIM_DELETE, &record);
    }

    bool BringHostToFront() override
    {
        if (!interactiveSession()) {
            return false;
        }
        ::ShowWindow(host_, SW_RESTORE);
        return ::SetForegroundWindow(ownerWindow());
    }

    void DismissMenu() override
    {
        if (menuOpen_) {
            ::EndMenu();
        }
    }

    bool RequestHostClose() override { return ::PostMessageW(host_, WM_CLOSE, 0, 0); }

    std::optional<IndicatorEvent> HandleMessage(const HostMessage &message, const IndicatorTexts &texts) override
    {
        const auto id = static_cast<std::uint16_t>(texts.id);
        if (message.window != host_) {
            return std::nullopt;
        }
        if (message.message == taskbarCreated_) {
            return IndicatorEvent{IndicatorEventKind::shellRestarted, id};
        }
        if (message.message != callback_) {
            return std::nullopt;
        }
        const auto notification = static_cast<UINT>(LOWORD(static_cast<DWORD>(message.lparam)));
        const auto identifier = static_cast<std::uint16_t>(HIWORD(static_cast<DWORD>(message.lparam)));
        if (identifier != id) {
            return IndicatorEvent{IndicatorEventKind::none, identifier};
        }
        if (notification == kSelect || notification == kKeySelect) {
            return IndicatorEvent{IndicatorEventKind::select, id};
        }
        if (notification == WM_CONTEXTMENU && interactiveSession()) {
            return contextMenu(message, texts);
        }
        return IndicatorEvent{IndicatorEventKind::none, id};
    }

private:
    NOTIFYICONDATAW recordFor(const IndicatorTexts &texts) const
    {
        NOTIFYICONDATAW record{};
        record.cbSize = sizeof record;
        record.hWnd = host_;
        record.uID = static_cast<std::uint16_t>(texts.id);
        record.uFlags = kRecordFlags;
        record.uCallbackMessage = callback_;
        record.hIcon = icon_;
        const std::u16string tip = trayTooltip(texts.body, texts.title);
        std::memcpy(record.szTip, tip.data(), tip.size() * sizeof(char16_t));
        record.szTip[tip.size()] = L'\0';
        return record;
    }

    bool iconRect(std::uint64_t id, RECT *rect) const
    {
        NOTIFYICONIDENTIFIER identifier{};
        identifier.cbSize = sizeof identifier;
        identifier.hWnd = host_;
        identifier.uID = static_cast<std::uint16_t>(id);
        return SUCCEEDED(::Shell_NotifyIconGetRect(&identifier, rect));
    }

    HWND ownerWindow() const
    {
        HWND popup = ::GetLastActivePopup(host_);
        if (popup && ::IsWindowVisible(popup) && ::GetAncestor(popup, GA_ROOTOWNER) == host_) {
            return popup;
        }
        return host_;
    }

    IndicatorEvent contextMenu(const HostMessage &message, const IndicatorTexts &texts)
    {
        const auto id = static_cast<std::uint16_t>(texts.id);
        HMENU menu = ::CreatePopupMenu();
        if (!menu) {
            return {IndicatorEventKind::none, id};
        }
        const std::wstring stop(texts.stop.begin(), texts.stop.end());
        ::AppendMenuW(menu, MF_STRING, kStopCommand, stop.c_str());
        POINT anchor{static_cast<short>(LOWORD(static_cast<DWORD>(message.wparam))),
                     static_cast<short>(HIWORD(static_cast<DWORD>(message.wparam)))};
        if (anchor.x == -1 && anchor.y == -1) {
            RECT rect{};
            if (iconRect(id, &rect)) {
                anchor = {rect.left, rect.bottom};
            } else if (!::GetCursorPos(&anchor)) {
                ::DestroyMenu(menu);
                return {IndicatorEventKind::none, id};
            }
        }
        HWND owner = ownerWindow();
        ::SetForegroundWindow(owner);
        menuOpen_ = true;
        const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | (texts.rtl ? TPM_LAYOUTRTL : 0);
        const BOOL chosen = ::TrackPopupMenu(menu, flags, anchor.x, anchor.y, 0, owner, nullptr);
        menuOpen_ = false;
        NOTIFYICONDATAW record{};
        record.cbSize = sizeof record;
        record.hWnd = host_;
        record.uID = id;
        ::Shell_NotifyIconW(NIM_SETFOCUS, &record);
        ::DestroyMenu(menu);
        return {chosen == static_cast<BOOL>(kStopCommand) ? IndicatorEventKind::stop : IndicatorEventKind::none, id};
    }

    HWND host_;
    HICON icon_;
    UINT callback_;
    UINT taskbarCreated_;
    bool menuOpen_ = false;
};

} // namespace

std::unique_ptr<LocalMediaIndicatorPlatform> createWindowsMediaPlatform(void *hostWindow, int iconResource)
{
    HWND host = static_cast<HWND>(hostWindow);
    if (!host || !::IsWindow(host)) {
        return nullptr; // "Media window unavailable"
    }
    const UINT callback = ::RegisterWindowMessageW(L"Wendloper.LocalMediaIndicator");
    const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    const auto dpiForWindow = procedure<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
    const auto metricsForDpi = procedure<GetSystemMetricsForDpiFn>(L"user32.dll", "GetSystemMetricsForDpi");
    const UINT dpi = dpiForWindow ? dpiForWindow(host) : 0;
    const int width = metricsForDpi && dpi ? metricsForDpi(SM_CXSMICON, dpi) : 0;
    const int height = metricsForDpi && dpi ? metricsForDpi(SM_CYSMICON, dpi) : 0;
    if (!callback || !taskbarCreated || !dpi || width <= 0 || height <= 0) {
        return nullptr; // "Media indicator initialization unavailable"
    }
    auto *icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(iconResource),
                                                 IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    if (!icon) {
        return nullptr; // "Media icon unavailable"
    }
    return std::make_unique<WindowsMediaPlatform>(host, icon, callback, taskbarCreated);
}

} // namespace wendloper::runner

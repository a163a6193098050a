#pragma once

// What the local-media indicator needs of the system: a clock, whether the user is in front of
// the program, the tray icon, the host window, and the host's messages turned into events.

#include <cstdint>
#include <optional>
#include <string>

namespace wendloper::runner {

struct IndicatorTexts {
    std::uint64_t id = 0; // the presentation's generation, also the icon identifier
    std::u16string title;
    std::u16string body;
    std::u16string stop;
    std::u16string stopping;
    bool rtl = false;
};

enum class IndicatorEventKind { none = 0, select = 1, stop = 2, shellRestarted = 3 };

struct IndicatorEvent {
    IndicatorEventKind kind = IndicatorEventKind::none;
    std::uint16_t id = 0;
};

// A message to the host window. `kCloseMessage` asks the window to close (Windows' WM_CLOSE).
struct HostMessage {
    const void *window = nullptr;
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
};
inline constexpr std::uint32_t kCloseMessage = 0x0010;

class LocalMediaIndicatorPlatform {
public:
    virtual ~LocalMediaIndicatorPlatform() = default;
    virtual std::uint64_t NowMilliseconds() = 0;
    // The host window is shown, unminimised and in front in an unlocked interactive session.
    virtual bool IsForegroundInteractive() = 0;
    virtual bool IsHostWindow(const void *window) = 0;
    virtual bool ShowIndicator(const IndicatorTexts &texts) = 0;
    virtual bool UpdateIndicator(const IndicatorTexts &texts) = 0;
    virtual bool IsIndicatorVisible(std::uint64_t id) = 0;
    virtual bool RemoveIndicator(std::uint64_t id) = 0;
    virtual bool BringHostToFront() = 0;
    virtual void DismissMenu() = 0;
    // Posts a close request to the host window, handled later; true when posted.
    virtual bool RequestHostClose() = 0;
    // The tray's event in `message`, if it is one.
    virtual std::optional<IndicatorEvent> HandleMessage(const HostMessage &message, const IndicatorTexts &texts) = 0;
};

} // namespace wendloper::runner

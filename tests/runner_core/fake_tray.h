#pragma once

// A tray platform for tests: icons in a map, a manual clock, a switch for the user's presence,
// and tray events as messages 0x8001 (wparam the kind, lparam the icon).

#include "local_media_platform.h"

#include <functional>
#include <map>

namespace wendl::test {

using namespace wendloper::runner;

// Its address stands for the host window.
inline const int kFakeHost = 0;
inline constexpr std::uint32_t kFakeTrayMessage = 0x8001;

struct TrayState {
    std::uint64_t now = 1000;
    bool interactive = true;
    std::map<std::uint64_t, IndicatorTexts> icons;
    int closeRequests = 0;
    int raised = 0;
    bool refuseRemove = false;
    std::function<void()> onCloseRequest;
};

class FakeTray final : public LocalMediaIndicatorPlatform {
public:
    explicit FakeTray(TrayState &state, const void *host = &kFakeHost) : s(state), host(host) {}
    std::uint64_t NowMilliseconds() override { return s.now; }
    bool IsForegroundInteractive() override { return s.interactive; }
    bool IsHostWindow(const void *window) override { return window == host; }
    bool ShowIndicator(const IndicatorTexts &texts) override
    {
        s.icons[texts.id] = texts;
        return true;
    }
    bool UpdateIndicator(const IndicatorTexts &texts) override
    {
        if (!s.icons.count(texts.id)) {
            return false;
        }
        s.icons[texts.id] = texts;
        return true;
    }
    bool IsIndicatorVisible(std::uint64_t id) override { return s.icons.count(id) != 0; }
    bool RemoveIndicator(std::uint64_t id) override { return !s.refuseRemove && s.icons.erase(id) == 1; }
    bool BringHostToFront() override { return ++s.raised > 0; }
    void DismissMenu() override {}
    bool RequestHostClose() override
    {
        ++s.closeRequests;
        if (s.onCloseRequest) {
            s.onCloseRequest();
        }
        return true;
    }
    // The test's tray events: wparam is the kind, lparam the icon.
    std::optional<IndicatorEvent> HandleMessage(const HostMessage &message, const IndicatorTexts &) override
    {
        if (message.message != kFakeTrayMessage) {
            return std::nullopt;
        }
        return IndicatorEvent{static_cast<IndicatorEventKind>(message.wparam), static_cast<std::uint16_t>(message.lparam)};
    }

private:
    TrayState &s;
    const void *host;
};

} // namespace wendl::test

// The power status from GetSystemPowerStatus; changes of the remaining battery percentage and of
// the power source through RegisterPowerSettingNotification on a message-only window.

#include "battery_status_native.h"

#include <windows.h>

#include <initguid.h>

#include <utility>

namespace wendloper::native {
namespace {

// Declared here so that the check does not depend on the SDK's power setting headers.
// GUID_BATTERY_PERCENTAGE_REMAINING {A7AD8041-B45A-4CAE-87A3-EECBB468A9E1}
DEFINE_GUID(kBatteryPercentageRemaining, 0xa7ad8041, 0xb45a, 0x4cae, 0x87, 0xa3, 0xee, 0xcb, 0xb4, 0x68, 0xa9, 0xe1);
// GUID_ACDC_POWER_SOURCE {5D3E9A59-E9D5-4B00-A6BD-FF34FF516548}
DEFINE_GUID(kAcDcPowerSource, 0x5d3e9a59, 0xe9d5, 0x4b00, 0xa6, 0xbd, 0xff, 0x34, 0xff, 0x51, 0x65, 0x48);

constexpr const wchar_t *kWindowClass = L"WendloperBatteryStatusWatch";
// A bit of BatteryFlag, which can be combined with others: 9 is 8 plus 1 and still counts as
// charging.
constexpr BYTE kFlagCharging = 8;
constexpr BYTE kFlagNoBattery = 128;
// Stands for unknown in BatteryFlag and BatteryLifePercent alike. As a flag it has all bits set,
// so it must be compared whole and before the charging bit is tested.
constexpr BYTE kUnknown = 255;

// Owns a message-only window, which belongs to the thread that called open(). That thread has to
// run a message loop to get the changes, and has to destroy the Watch, since DestroyWindow fails
// from another thread.
class Watch final : public BatteryStatusWatch {
public:
    explicit Watch(std::function<void()> changed) : changed_(std::move(changed)) {}
    ~Watch() override
    {
        for (HPOWERNOTIFY registration : registrations_) {
            if (registration) {
                UnregisterPowerSettingNotification(registration);
            }
        }
        if (window_) {
            // Cleared first, so messages sent while the window is being destroyed no longer find
            // this object.
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
    }

    bool open()
    {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &Watch::procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        // The window class stays registered when a watch ends, so a later watch finds it there;
        // that is no failure.
        if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return false;
        }
        window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (!window_) {
            return false;
        }
        // Set before registering, so the first notification already finds the watch.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        registrations_[0] =
            RegisterPowerSettingNotification(window_, &kBatteryPercentageRemaining, DEVICE_NOTIFY_WINDOW_HANDLE);
        registrations_[1] = RegisterPowerSettingNotification(window_, &kAcDcPowerSource, DEVICE_NOTIFY_WINDOW_HANDLE);
        // One of the two notifications is enough; the destructor skips the one that is null.
        return registrations_[0] != nullptr || registrations_[1] != nullptr;
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_POWERBROADCAST && (wParam == PBT_POWERSETTINGCHANGE || wParam == PBT_APMPOWERSTATUSCHANGE)) {
            auto *watch = reinterpret_cast<Watch *>(GetWindowLongPtrW(window, GWLP_USERDATA));
            // The pointer is null while the window is being created or destroyed. The callback
            // gets no data, so its owner has to ask queryBatteryStatus() for the new values.
            if (watch && watch->changed_) {
                watch->changed_();
            }
            return TRUE;
        }
        // Creation messages need the default handling too; without it CreateWindowExW would fail.
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::function<void()> changed_;
    HWND window_ = nullptr;
    HPOWERNOTIFY registrations_[2] = {nullptr, nullptr};
};

} // namespace

NativeBatteryStatus queryBatteryStatus()
{
    SYSTEM_POWER_STATUS status{};
    NativeBatteryStatus result;
    if (!GetSystemPowerStatus(&status)) {
        // Still holds the defaults: ok false, level -1 and state unknown.
        return result;
    }
    result.ok = true;
    result.level = status.BatteryLifePercent == kUnknown ? -1 : int(status.BatteryLifePercent);
    // The order decides. Flag 8 at 100 percent is charging, not full; flag 0 on mains power is
    // full at 100 and connectedNotCharging at 80. A power source that is neither 0 nor 1 leaves
    // the state unknown.
    if (status.BatteryFlag == kUnknown || (status.BatteryFlag & kFlagNoBattery) != 0) {
        result.state = NativeBatteryState::unknown;
    } else if ((status.BatteryFlag & kFlagCharging) != 0) {
        result.state = NativeBatteryState::charging;
    } else if (status.ACLineStatus == 1) {
        result.state = status.BatteryLifePercent == 100 ? NativeBatteryState::full
                                                        : NativeBatteryState::connectedNotCharging;
    } else if (status.ACLineStatus == 0) {
        result.state = NativeBatteryState::discharging;
    }
    return result;
}

std::unique_ptr<BatteryStatusWatch> watchBatteryStatus(std::function<void()> changed)
{
    auto watch = std::make_unique<Watch>(std::move(changed));
    // The destructor cleans up whatever open() had created before it failed.
    if (!watch->open()) {
        return nullptr;
    }
    return watch;
}

} // namespace wendloper::native

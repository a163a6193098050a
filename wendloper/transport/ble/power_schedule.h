#pragma once

#include <chrono>
#include <optional>

namespace wendloper {

enum class BatteryBand { critical, low, normal, unknown };

enum class RuntimePowerMode { performance, balanced, powerSaver, ultraLowPower };

// The scan mode asked of the radio.
enum class BleScanPower { balanced, lowPower, highPerformance };

// The named inputs of PowerSchedule::resolve.
struct PowerScheduleInputs {
    // Absent, or outside 0..100, when there is no usable reading.
    std::optional<int> batteryPercent;
    std::optional<bool> charging;
    // A relay on mains power: performance whatever else holds.
    bool poweredRelay = false;
};

// How the links use the radio in the device's power situation: scan window and pause, scan
// power, continuous scanning and the interval of presence announcements. An immutable value.
class PowerSchedule {
public:
    using Seconds = std::chrono::seconds;

    using Inputs = PowerScheduleInputs;

    PowerSchedule(BatteryBand band, RuntimePowerMode mode, BleScanPower scanPower, Seconds scanWindow,
                  Seconds scanPause, bool continuousScan, Seconds announcementInterval);

    static PowerSchedule resolve(bool foreground, bool hasPeers, Inputs inputs = {});

    PowerSchedule asPoweredRelay() const;
    // Same scanning, whatever the band, mode and announcement interval.
    bool sameScanAs(const PowerSchedule &other) const;
    // Used in place of announcementInterval while a finding presence lease is open.
    Seconds findingAnnouncementInterval() const;

    BatteryBand band() const { return band_; }
    RuntimePowerMode mode() const { return mode_; }
    BleScanPower scanPower() const { return scanPower_; }
    Seconds scanWindow() const { return scanWindow_; }
    Seconds scanPause() const { return scanPause_; }
    bool continuousScan() const { return continuousScan_; }
    Seconds announcementInterval() const { return announcementInterval_; }

    bool operator==(const PowerSchedule &) const = default;

private:
    PowerSchedule() = default;

    BatteryBand band_ = BatteryBand::unknown;
    RuntimePowerMode mode_ = RuntimePowerMode::balanced;
    BleScanPower scanPower_ = BleScanPower::balanced;
    Seconds scanWindow_{0};
    Seconds scanPause_{0};
    bool continuousScan_ = false;
    Seconds announcementInterval_{30};
};

} // namespace wendloper

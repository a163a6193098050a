/*
 * Turns battery, charging and foreground state into one plan for scanning and announcing. resolve
 * grades the battery into a band, derives the mode from it, then picks the scan timing from mode,
 * foreground and peers. Everything is computed from the arguments; no state is kept between calls.
 */
#include "transport/ble/power_schedule.h"

namespace wendloper {

namespace {

using Seconds = PowerSchedule::Seconds;

BatteryBand bandOf(std::optional<int> percent)
{
    // An out-of-range reading counts as none: 150 gives unknown, which modeOf treats like normal.
    if (!percent || *percent < 0 || *percent > 100) {
        return BatteryBand::unknown;
    }
    if (*percent <= 10) {
        return BatteryBand::critical;
    }
    return *percent <= 20 ? BatteryBand::low : BatteryBand::normal;
}

RuntimePowerMode modeOf(bool foreground, BatteryBand band, const PowerSchedule::Inputs &inputs)
{
    // Charging counts in the foreground only, and an absent charging state counts as not charging.
    if (inputs.poweredRelay || (foreground && inputs.charging.value_or(false))) {
        return RuntimePowerMode::performance;
    }
    // Tested before the background rule: at 8 percent in the background the mode is ultraLowPower,
    // not powerSaver.
    if (band == BatteryBand::critical) {
        return RuntimePowerMode::ultraLowPower;
    }
    if (!foreground || band == BatteryBand::low) {
        return RuntimePowerMode::powerSaver;
    }
    return RuntimePowerMode::balanced;
}

} // namespace

PowerSchedule::PowerSchedule(BatteryBand band, RuntimePowerMode mode, BleScanPower scanPower,
                             Seconds scanWindow, Seconds scanPause, bool continuousScan,
                             Seconds announcementInterval)
    : band_(band), mode_(mode), scanPower_(scanPower), scanWindow_(scanWindow), scanPause_(scanPause),
      continuousScan_(continuousScan), announcementInterval_(announcementInterval)
{
}

PowerSchedule PowerSchedule::resolve(bool foreground, bool hasPeers, Inputs inputs)
{
    PowerSchedule schedule;
    schedule.band_ = bandOf(inputs.batteryPercent);
    schedule.mode_ = modeOf(foreground, schedule.band_, inputs);
    switch (schedule.mode_) {
    case RuntimePowerMode::performance:
        return schedule.asPoweredRelay();
    case RuntimePowerMode::balanced:
        schedule.scanPower_ = BleScanPower::balanced;
        schedule.announcementInterval_ = Seconds(30);
        break;
    case RuntimePowerMode::powerSaver:
    case RuntimePowerMode::ultraLowPower:
        schedule.scanPower_ = BleScanPower::lowPower;
        schedule.announcementInterval_ = Seconds(60);
        break;
    }
    // Background timing ignores the mode: 1 s of scanning in every 30 s with peers, in every 60 s
    // without.
    if (!foreground) {
        schedule.scanWindow_ = Seconds(1);
        schedule.scanPause_ = Seconds(hasPeers ? 29 : 59);
    } else if (schedule.mode_ == RuntimePowerMode::powerSaver) {
        schedule.scanWindow_ = Seconds(2);
        schedule.scanPause_ = Seconds(28);
    } else if (schedule.mode_ == RuntimePowerMode::ultraLowPower) {
        schedule.scanWindow_ = Seconds(1);
        schedule.scanPause_ = Seconds(29);
    } else {
        // With peers the scan covers 5 of every 45 s; without, 6 of every 8 s.
        schedule.scanWindow_ = Seconds(hasPeers ? 5 : 6);
        schedule.scanPause_ = Seconds(hasPeers ? 40 : 2);
    }
    return schedule;
}

PowerSchedule PowerSchedule::asPoweredRelay() const
{
    // The band is kept, so a relay at 15 percent still gets 60 s from findingAnnouncementInterval.
    return PowerSchedule(band_, RuntimePowerMode::performance, BleScanPower::highPerformance, Seconds(0),
                         Seconds(0), true, Seconds(30));
}

bool PowerSchedule::sameScanAs(const PowerSchedule &other) const
{
    return scanPower_ == other.scanPower_ && scanWindow_ == other.scanWindow_ &&
           scanPause_ == other.scanPause_ && continuousScan_ == other.continuousScan_;
}

PowerSchedule::Seconds PowerSchedule::findingAnnouncementInterval() const
{
    return Seconds(band_ == BatteryBand::low || band_ == BatteryBand::critical ? 60 : 30);
}

} // namespace wendloper

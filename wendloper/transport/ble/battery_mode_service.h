#pragma once

// Picks the power schedule of the links from the battery, the foreground, the open Bluetooth
// links, relay mode and whether communication is allowed; hands it to the transport when its
// scanning or announcement interval changes, and publishes the battery band and power mode for
// the battery notices.

#include "service/core/app_lifecycle.h"
#include "service/diagnostics/battery_source.h"
#include "service/relay/relay_mode_service.h"
#include "transport/ble/power_schedule.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QMetaObject>
#include <QPointer>
#include <QProperty>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ApplicationState;

class BatteryModeService final : public AppLifecycle {
    Q_OBJECT

public:
    using ScheduleCallback = std::function<void(const PowerSchedule &)>;

    static constexpr wendl::Micros kRefreshInterval = std::chrono::seconds(60);

    // The bindables, `battery`, `time` and `lifecycle` must outlive the service; `lifecycle`, when
    // given, is the application state whose resumed flag is the foreground from onInit on.
    BatteryModeService(QBindable<int> bluetoothLinks, QBindable<bool> communicationAllowed, bool foreground,
                       ScheduleCallback setPowerSchedule, QBindable<RelayModeState> relayState,
                       BatterySource &battery, wendl::TimeSource &time, ApplicationState *lifecycle = nullptr);
    ~BatteryModeService() override;

    void onInit() override;
    // The foreground is exactly the resumed state.
    void didChangeAppLifecycleState(bool resumed);
    // Reads the battery once more and applies it; requests during a read fold into one more read.
    QCoro::Task<> refresh();

    BatteryBand batteryBand() const { return batteryBand_.value(); }
    RuntimePowerMode powerMode() const { return powerMode_.value(); }
    QBindable<BatteryBand> bindableBatteryBand() { return &batteryBand_; }
    QBindable<RuntimePowerMode> bindablePowerMode() { return &powerMode_; }

    QCoro::Task<> onClose() override;

private:
    bool _valid(std::uint64_t generation) const;
    void _apply();
    void _eligibilityChanged();
    QCoro::Task<> eligibilityStep(std::uint64_t generation);
    QCoro::Task<> runRefresh(std::uint64_t generation);
    void cancelChanges();

    QBindable<int> bluetoothLinks_;
    QBindable<bool> communicationAllowed_;
    ScheduleCallback setPowerSchedule_;
    QBindable<RelayModeState> relayState_;
    QPointer<BatterySource> battery_;
    wendl::TimeSource &time_;
    QPointer<ApplicationState> lifecycle_;

    QProperty<BatteryBand> batteryBand_{BatteryBand::unknown};
    QProperty<RuntimePowerMode> powerMode_{RuntimePowerMode::balanced};
    BatteryReading lastReading_;
    std::optional<PowerSchedule> lastApplied_;
    bool foreground_;
    std::uint64_t generation_ = 0;
    std::optional<wendl::Future<void>> refreshing_;
    bool refreshAgain_ = false;
    wendl::SerialChain chain_;
    std::vector<QMetaObject::Connection> changeSubscription_;
    std::unique_ptr<wendl::Timer> refreshTimer_;
    std::vector<std::function<void()>> observations_;
    QMetaObject::Connection lifecycleObservation_;
    bool closing_ = false;
};

} // namespace wendloper

#pragma once

// The application's side of a native discovery and relay service (a foreground service that
// keeps discovery and relaying alive in the background, shows its own notification and reports
// radio, battery and power state), over the channel "wendloper_native/discovery". Created
// unsupported where the platform has no such side (the desktop): then every operation returns at
// once without a channel call, the UI counts as attached from the start and no change is sent.

#include "service/relay/platform_discovery_bridge.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProperty>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;

namespace platform {
class PlatformChannels;
}

class AndroidDiscoveryService final : public QObject, public PlatformDiscoveryBridge {
    Q_OBJECT

public:
    static constexpr const char *kChannel = "wendloper_native/discovery";
    static constexpr const char *kRelayUiUnavailable = "Relay UI unavailable";
    // How long a battery read waits for the native side.
    static constexpr wendl::Micros kBatteryReadLimit = std::chrono::seconds(2);

    // Without a native side.
    AndroidDiscoveryService();
    // With the native side behind `channels` unless `supported` is false; both must outlive the
    // bridge.
    AndroidDiscoveryService(platform::PlatformChannels &channels, wendl::TimeSource &time, bool supported = true);
    ~AndroidDiscoveryService() override;

    bool supported() const { return supported_; }

    // Signals.
    bool uiAttached() const { return uiAttached_.value(); }
    std::optional<bool> bluetooth() const { return bluetooth_.value(); }
    std::optional<bool> wifi() const { return wifi_.value(); }
    std::optional<int> batteryPercent() const { return batteryPercent_.value(); }
    std::optional<bool> charging() const { return charging_.value(); }
    bool backgroundAllowed() const { return backgroundAllowed_.value(); }
    bool relayEnabled() const { return relayEnabled_.value(); }
    bool relayActive() const { return relayActive_.value(); }
    std::optional<bool> externallyPowered() const { return externallyPowered_.value(); }
    std::optional<bool> batteryOptimized() const { return batteryOptimized_.value(); }
    bool wakeSupported() const { return wakeSupported_.value(); }
    QBindable<bool> bindableUiAttached() { return &uiAttached_; }
    QBindable<std::optional<bool>> bindableBluetooth() { return &bluetooth_; }
    QBindable<std::optional<bool>> bindableWifi() { return &wifi_; }
    QBindable<std::optional<int>> bindableBatteryPercent() { return &batteryPercent_; }
    QBindable<std::optional<bool>> bindableCharging() { return &charging_; }
    QBindable<bool> bindableBackgroundAllowed() { return &backgroundAllowed_; }
    QBindable<bool> bindableRelayEnabled() { return &relayEnabled_; }
    QBindable<bool> bindableRelayActive() { return &relayActive_; }
    QBindable<std::optional<bool>> bindableExternallyPowered() { return &externallyPowered_; }
    QBindable<std::optional<bool>> bindableBatteryOptimized() { return &batteryOptimized_; }
    QBindable<bool> bindableWakeSupported() { return &wakeSupported_; }
    // The native side's count of relay stops, handed back with every relay switch.
    qint64 relayStopRevision() const { return relayStopRevision_; }

    // PlatformDiscoveryBridge.
    bool uiVisible() const override { return uiAttached(); }
    void setRuntimeCallbacks(WakeCallback wake, SleepCallback sleep) override;
    // Memoised: installs the handler of native calls and reads the state once.
    QCoro::Task<> ready() override;
    QCoro::Task<> runtimeReady(bool ready) override;
    // A native side without the method is ignored.
    QCoro::Task<> setEligibility(bool eligible) override;
    // Reads the native state into the signals and sends one change. A platform error or a missing
    // native side changes nothing; FormatError "Invalid discovery state" for a value of the wrong
    // type.
    QCoro::Task<> refresh() override;
    QCoro::Task<> eraseLocalState() override;

    // The operations below act only while a UI is attached, except configure.
    QCoro::Task<bool> enableBluetooth();
    QCoro::Task<> setBackgroundAllowed(bool allowed, std::shared_ptr<const AppLocalizations> texts);
    // Hands the native side the background choice and the texts of its notification (English
    // without `texts`).
    QCoro::Task<> configure(std::shared_ptr<const AppLocalizations> texts);
    QCoro::Task<> openBatterySettings();
    QCoro::Task<> openWifiSettings();
    // StateError "Relay UI unavailable" when unsupported, or when switching on without a UI.
    // Switching on stops before the native call once `stillWanted` answers false; a native
    // "CANCELLED" (the user declined) is no failure.
    QCoro::Task<> setRelayEnabled(bool enabled, std::shared_ptr<const AppLocalizations> texts, qint64 stopRevision,
                                  std::function<bool()> stillWanted);
    // Battery and charging from the native state, waiting at most kBatteryReadLimit; both none
    // when the native side fails, is missing or does not answer in time.
    QCoro::Task<> refreshBattery();
    void _readBattery(const QVariantMap &state);

Q_SIGNALS:
    // One per state refresh or background stop.
    void changes();

private:
    QCoro::Task<> initialize();
    QCoro::Task<QVariant> handleCall(QString method, QVariant arguments);
    QCoro::Task<QVariant> invoke(QString method, QVariant arguments = {});

    platform::PlatformChannels *channels_ = nullptr;
    bool supported_ = false;
    wendl::TimeSource *time_ = nullptr;
    WakeCallback wake_;
    SleepCallback sleep_;
    std::optional<wendl::Future<void>> ready_;

    QProperty<bool> uiAttached_{true};
    QProperty<std::optional<bool>> bluetooth_;
    QProperty<std::optional<bool>> wifi_;
    QProperty<std::optional<int>> batteryPercent_;
    QProperty<std::optional<bool>> charging_;
    QProperty<bool> backgroundAllowed_{true};
    QProperty<bool> relayEnabled_{false};
    QProperty<bool> relayActive_{false};
    QProperty<std::optional<bool>> externallyPowered_;
    QProperty<std::optional<bool>> batteryOptimized_;
    QProperty<bool> wakeSupported_{false};
    qint64 relayStopRevision_ = 0;
};

} // namespace wendloper

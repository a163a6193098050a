#pragma once

// Relay mode: while the user has chosen it, communication is allowed and the device runs on
// external power, the radios stay in high-performance mode so that the device relays mesh traffic
// for others. The choice travels through the platform discovery bridge where it has a native side
// (a native foreground service holds it), else through the desktop relay channel with the choice
// in the preference "relay_mode_v1"; without either the service does nothing.
//
// Switches and refreshes run one after another on one chain; every switch, platform stop and loss
// of permission to communicate increases a generation, and an older switch gives up once it sees
// the generation changed.

#include "service/core/app_lifecycle.h"
#include "service/relay/relay_platform.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QProperty>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AndroidDiscoveryService;
class AppLocalizations;
class PreferenceStore;

namespace platform {
class PlatformChannels;
}

enum class RelayModeState { active, stopped, waitingForPower, unavailable };

class RelayModeService final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr const char *kPreferenceKey = "relay_mode_v1";
    static constexpr const char *kRelayUnavailable = "Relay unavailable";
    static constexpr const char *kPreferenceUnavailable = "Relay preference unavailable";

    // Every reference must outlive the service. `relaySupported`: whether the desktop relay
    // channel exists on this platform.
    RelayModeService(AndroidDiscoveryService &bridge, QBindable<bool> communicationAllowed,
                     std::function<QCoro::Task<>()> startBluetooth, PreferenceStore &preferences,
                     std::function<void(bool)> setRelayPerformance, platform::PlatformChannels &channels,
                     bool relaySupported = RelayPlatform::kTargetSupported);
    ~RelayModeService() override;

    // The choice as last confirmed by the platform or the preference.
    bool enabled() const { return enabled_.value(); }
    // The choice being applied.
    bool desired() const { return desired_.value(); }
    bool busy() const { return busy_.value(); }
    RelayModeState state() const { return state_.value(); }
    QBindable<bool> bindableEnabled() { return &enabled_; }
    QBindable<bool> bindableDesired() { return &desired_; }
    QBindable<bool> bindableBusy() { return &busy_; }
    QBindable<RelayModeState> bindableState() { return &state_; }
    RelayPlatform &relayPlatform() const { return *platform_; }

    // Memoised initialisation: the stored choice, the change subscriptions and a first refresh.
    QCoro::Task<> ready();
    // Starts ready; its failure leaves the state unavailable.
    void onInit() override;
    // StateError "Relay unavailable" when switching on while communication is not allowed,
    // "Relay preference unavailable" when the store refuses the desktop choice; the platform's
    // errors. Does nothing while closed, when switching on during a switch, or without a path.
    QCoro::Task<> setEnabled(bool enabled, std::shared_ptr<const AppLocalizations> texts);
    // Re-evaluates the state, serialised with the switches. Any failure leaves relay performance
    // off and the state unavailable, and is passed on.
    QCoro::Task<> refresh();
    QCoro::Task<> onClose() override;

private:
    bool pathExists() const;
    bool allowed() const { return communicationAllowed_.value(); }
    QCoro::Task<> initialize();
    QCoro::Task<> initializeReporting();
    QCoro::Task<> refreshStep();
    QCoro::Task<> refreshNow();
    QCoro::Task<> switchStep(bool choice, qint64 generation, qint64 stopRevision,
                             std::shared_ptr<const AppLocalizations> texts);
    // Releases the desktop lease and writes the choice false; StateError when the store refuses.
    QCoro::Task<> withdrawDesktopChoice();
    void onBridgeChange();
    void refreshDetached();
    QCoro::Task<> refreshReporting();

    AndroidDiscoveryService &bridge_;
    QBindable<bool> communicationAllowed_;
    std::function<QCoro::Task<>()> startBluetooth_;
    PreferenceStore &preferences_;
    std::function<void(bool)> setRelayPerformance_;
    std::unique_ptr<RelayPlatform> platform_;

    QProperty<bool> enabled_{false};
    QProperty<bool> desired_{false};
    QProperty<bool> busy_{false};
    QProperty<RelayModeState> state_{RelayModeState::stopped};
    std::optional<wendl::Future<void>> ready_;
    wendl::SerialChain tail_;
    QMetaObject::Connection changesSubscription_;
    std::function<void()> allowedObserver_;
    bool closed_ = false;
    bool stopPending_ = false;
    qint64 generation_ = 0;
};

} // namespace wendloper

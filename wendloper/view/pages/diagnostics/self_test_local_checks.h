#pragma once

// What the self test checks on this device before it probes another: Bluetooth LE support, state
// and permission, the notification permission and what the local network shows.

#include "transport/ports/transport_feature_types.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace wendloper {

struct SelfTestLocalChecks {
    // A Bluetooth LE backend exists and does not report itself unsupported.
    bool bluetoothSupported = false;
    // The browser sees at least one announced service of this application.
    bool lanVisible = false;
    // At least one local-network session is connected.
    bool lanConnected = false;
    // None when the availability is not reported or the permission is denied.
    std::optional<bool> bluetoothReady;
    // None when the availability is not reported.
    std::optional<bool> bluetoothAllowed;
    // None where the platform has no permission dialog (the desktop).
    std::optional<bool> notificationsGranted;

    friend bool operator==(const SelfTestLocalChecks &, const SelfTestLocalChecks &) = default;
};

SelfTestLocalChecks deriveSelfTestLocalChecks(const BluetoothSelfTestCheck &bluetooth,
                                              std::optional<bool> notificationsGranted, bool lanVisible,
                                              int connectedLanSessions);

// Where one check run reads from.
struct SelfTestCheckSources {
    std::function<QCoro::Task<BluetoothSelfTestCheck>()> bluetooth;
    std::function<QCoro::Task<std::optional<bool>>()> notifications;
    std::function<bool()> lanVisible;
    std::function<int()> connectedLanSessions;
};

// Each of the two waits of a check run is bounded by this.
inline constexpr wendl::Micros kSelfTestCheckLimit = std::chrono::seconds(10);

// One check run: the Bluetooth check, then the notification permission, each at most
// kSelfTestCheckLimit; TimeoutError after that, or the error of either.
QCoro::Task<SelfTestLocalChecks> loadSelfTestLocalChecks(SelfTestCheckSources sources, wendl::TimeSource &time);

} // namespace wendloper

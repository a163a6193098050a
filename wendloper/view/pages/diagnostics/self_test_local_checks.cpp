/*
 * Turns one reading of the device's Bluetooth, notification permission and local network into the
 * flags the self-test screen decides on. loadSelfTestLocalChecks gathers the readings through the
 * callbacks it is given, and deriveSelfTestLocalChecks converts them without touching outside
 * state. An error or timeout in either wait ends the run with no partial result.
 */
#include "view/pages/diagnostics/self_test_local_checks.h"

#include "core/async.h"

namespace wendloper {

SelfTestLocalChecks deriveSelfTestLocalChecks(const BluetoothSelfTestCheck &bluetooth,
                                              std::optional<bool> notificationsGranted, bool lanVisible,
                                              int connectedLanSessions)
{
    SelfTestLocalChecks checks;
    // An empty availability also compares unequal to unsupported, so a backend that has reported
    // nothing yet still counts as supported.
    checks.bluetoothSupported = bluetooth.supported && bluetooth.availability != BleAvailability::unsupported;
    if (bluetooth.availability) {
        const BleAvailability availability = *bluetooth.availability;
        checks.bluetoothAllowed = availability != BleAvailability::denied;
        if (availability != BleAvailability::denied) {
            checks.bluetoothReady = availability == BleAvailability::ready;
        }
    }
    checks.notificationsGranted = notificationsGranted;
    checks.lanVisible = lanVisible;
    checks.lanConnected = connectedLanSessions > 0;
    return checks;
}

// The task owns its copy of sources but holds time by reference, so the time source must outlive
// the task.
QCoro::Task<SelfTestLocalChecks> loadSelfTestLocalChecks(SelfTestCheckSources sources, wendl::TimeSource &time)
{
    wendl::Future<BluetoothSelfTestCheck> bluetooth =
        wendl::withTimeout(sources.bluetooth(), kSelfTestCheckLimit, time,
                           QStringLiteral("Bluetooth check timed out"));
    const BluetoothSelfTestCheck check = co_await bluetooth;
    std::optional<bool> granted;
    if (sources.notifications) {
        wendl::Future<std::optional<bool>> asking =
            wendl::withTimeout(sources.notifications(), kSelfTestCheckLimit, time,
                               QStringLiteral("Notification permission check timed out"));
        granted = co_await asking;
    }
    // The network is read after both waits, so these values are current when the run completes,
    // not when it began.
    co_return deriveSelfTestLocalChecks(check, granted, sources.lanVisible(), sources.connectedLanSessions());
}

} // namespace wendloper

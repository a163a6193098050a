// The power schedule's scan settings, the scan windows and the maintenance pass.

#include "transport/ble/ble_mesh_transport_p.h"

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::Future;
using wendl::Micros;
using wendl::Timestamp;

// A stored schedule wins; without one, it is resolved afresh from whether links are attached. The
// powered-relay form is laid over either result and not stored, so ending the finding scan or the
// forced mode needs no restoring.
PowerSchedule BleMeshTransport::State::_schedule() const
{
    PowerSchedule schedule = powerSchedule ? *powerSchedule : PowerSchedule::resolve(true, attachedCount() > 0);
    return forcedHighPerformance || findingScanActive ? schedule.asPoweredRelay() : schedule;
}

// Windows and pauses are left out, so two schedules that differ only in those count as the same
// mode.
bool BleMeshTransport::State::sameScanMode(const PowerSchedule &a, const PowerSchedule &b)
{
    return a.scanPower() == b.scanPower() && a.continuousScan() == b.continuousScan();
}

// Clearing nextScanAt lets the restarted scan begin without waiting out the old pause. If a pass
// is already running, the maintain() spawned here returns at once, and the raised generation makes
// the running one spawn a follow-up.
void BleMeshTransport::State::_scanSettingsChanged()
{
    scanDirty = true;
    ++scanGeneration;
    nextScanAt.reset();
    spawn(maintain(), QStringLiteral("BLE maintenance"));
}

QCoro::Task<> BleMeshTransport::State::_controlScan()
{
    const PowerSchedule schedule = _schedule();
    const Timestamp time = now();
    const bool crowded = attachedCount() > maxAttachedLinks - 1;
    // A window that ends exactly now counts as over. Continuous schedules ignore the window end,
    // and a finding scan goes on even at the link limit.
    if (scanning && ((!schedule.continuousScan() && !(scanWindowEnd > time)) || (crowded && !findingScanActive))) {
        scanning = false;
        co_await backend->stopScan();
    }
    // With a scanStartWindow of 30 s at time 100 s, a start at 70 s is dropped and one at 71 s
    // still counts.
    const Timestamp horizon = time.plusMicros(-Micros(scanStartWindow).count());
    scanStarts.erase(std::remove_if(scanStarts.begin(), scanStarts.end(),
                                    [&](const Timestamp &start) { return !(horizon < start); }),
                     scanStarts.end());
    const bool limited = backendCapabilities && backendCapabilities->limitedScans;
    if (!scanning && (!crowded || findingScanActive) && (!nextScanAt || !(time < *nextScanAt))
        && (!limited || int(scanStarts.size()) < maxScanStarts)) {
        // The start and the next allowed time are recorded before startScan(), so an attempt that
        // throws still uses up one start and waits its turn. A 10 s window with a 20 s pause,
        // begun at 100 s, ends at 110 s and allows the next start at 130 s.
        scanStarts.push_back(time);
        const Micros window = schedule.scanWindow();
        nextScanAt = time.plusMicros((window + Micros(schedule.scanPause())).count());
        backend->setScanPower(schedule.scanPower());
        co_await backend->startScan();
        scanning = true;
        scanWindowEnd = time.plusMicros(window.count());
    }
}

QCoro::Task<> BleMeshTransport::State::_pass(int generation)
{
    refreshFindingScans();
    for (const auto &lease : valuesOf(signalLeases)) {
        lease->current();
    }
    BleAvailability availability = BleAvailability::off;
    try {
        availability = co_await backend->availability();
    } catch (...) {
        _retireBitchatRadio();
        status = BleStatus::unavailable;
        // maintain() does nothing until this time has passed, which spaces out the questions to a
        // failing backend. An orderly answer other than ready sets no such delay.
        availabilityRetryAt = now().plusMicros(availabilityRetry.count());
        _changed();
        report(std::current_exception());
        co_return;
    }
    if (availability != BleAvailability::ready) {
        _retireBitchatRadio();
        availabilityRetryAt.reset();
        status = availability == BleAvailability::denied ? BleStatus::denied
                 : availability == BleAvailability::off  ? BleStatus::off
                                                         : BleStatus::unavailable;
        _changed();
        co_return;
    }
    availabilityRetryAt.reset();
    status = peripheralCapable() ? BleStatus::active : BleStatus::centralOnly;
    if (peripheralCapable() && !peripheralStarted) {
        // A failure is reported without ending the pass: scanning goes on, and peripheralStarted
        // stays false so that the next pass tries again.
        try {
            co_await backend->startPeripheral();
            peripheralStarted = true;
        } catch (...) {
            report(std::current_exception());
        }
    }
    // Other code may run during the awaits above; if it stopped, disposed or renewed the radio,
    // this pass must not touch links or scans any more.
    if (!started || disposed || radioGeneration != generation) {
        co_return;
    }
    bitchatRadioReady = true;
    if (scanDirty) {
        if (scanning) {
            scanning = false;
            co_await backend->stopScan();
        }
        // Read after the await, so a change made while the scan was stopping is included before
        // the flag is cleared.
        backend->setScanPower(_schedule().scanPower());
        scanDirty = false;
    }
    const Timestamp passTime = now();
    co_await _maintainLinks(passTime);
    co_await _controlScan();
    _changed();
}

QCoro::Task<> BleMeshTransport::State::maintain()
{
    std::shared_ptr<State> keep = shared_from_this();
    if (!started || disposed || maintaining || (availabilityRetryAt && now() < *availabilityRetryAt)) {
        co_return;
    }
    maintaining = true;
    const int generation = scanGeneration;
    maintenanceDone.emplace();
    try {
        co_await _pass(radioGeneration);
    } catch (...) {
        report(std::current_exception());
    }
    maintaining = false;
    // The completer is taken out and the member cleared before completing, so a waiter that
    // resumes sees no pass in progress and may start another.
    wendl::Completer<void> done = *maintenanceDone;
    maintenanceDone.reset();
    done.complete();
    // The generation must have moved too: a pass that failed before clearing scanDirty would
    // otherwise respawn itself at once, over and over.
    if (started && !disposed && scanDirty && scanGeneration != generation
        && (status == BleStatus::active || status == BleStatus::centralOnly)) {
        spawn(maintain(), QStringLiteral("BLE maintenance"));
    }
}

// Waits for the pass in progress, not for a follow-up it spawns. A pass that failed still
// completes normally here, because maintain() reports its error.
QCoro::Task<> BleMeshTransport::State::waitForMaintenance()
{
    if (maintenanceDone) {
        Future<void> done = maintenanceDone->future();
        co_await done;
    }
}

void BleMeshTransport::setPowerSchedule(PowerSchedule schedule)
{
    if (state_->disposed) {
        return;
    }
    state_->changeSchedule([&] { state_->powerSchedule = schedule; });
}

void BleMeshTransport::setHighPerformance(bool enabled)
{
    if (state_->disposed || state_->forcedHighPerformance == enabled) {
        return;
    }
    state_->changeSchedule([&] { state_->forcedHighPerformance = enabled; });
}

// The backend learns the new value before the restart is asked for, and an unchanged value returns
// early so that it does not interrupt the scan.
void BleMeshTransport::setBitchatDiscovery(bool enabled)
{
    if (state_->disposed || state_->bitchatDiscovery == enabled) {
        return;
    }
    state_->bitchatDiscovery = enabled;
    state_->backend->setBitchatDiscovery(enabled);
    state_->_scanSettingsChanged();
}

} // namespace wendloper

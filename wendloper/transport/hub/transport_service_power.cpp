// Where power and relay decisions reach the radio, and what the diagnostics and self-test screens
// read of the stack.

#include "transport/hub/transport_service.h"

#include "transport/ble/universal_ble_backend.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service_state.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"

#include "mesh/mesh_self_test.h"
#include "mesh/mesh_self_test_policy.h"

namespace wendloper {

void TransportService::setUiForeground(bool foreground)
{
    TransportServiceState &s = *state_;
    s._uiForeground = foreground;
    refreshFindingPresence();
    if (s._ble) {
        s._ble->refreshFindingScans();
    }
    if (foreground) {
        lanes_->_wakeForegroundWaiters();
        return;
    }
    hosting_->leaveForeground();
}

bool TransportService::uiForegroundForTesting() const
{
    return state_->_uiForeground;
}

void TransportService::setPowerSchedule(PowerSchedule schedule)
{
    if (closed()) {
        return;
    }
    TransportServiceState &s = *state_;
    const bool allowedBefore = bitchatRelayAllowed();
    s._powerSchedule = schedule;
    if (bitchatRelayAllowed() != allowedBefore) {
        // The Bitchat relay owner compares the token it started with.
        s._powerScheduleToken = std::make_shared<int>(0);
    }
    if (s._ble) {
        s._ble->setPowerSchedule(schedule);
    }
    refreshFindingPresence();
}

void TransportService::setRelayPerformance(bool enabled)
{
    if (closed()) {
        return;
    }
    TransportServiceState &s = *state_;
    s._relayPerformance = enabled;
    if (s._ble) {
        s._ble->setHighPerformance(enabled);
    }
    refreshFindingPresence();
}

bool TransportService::bitchatRelayAllowed() const
{
    const TransportServiceState &s = *state_;
    if (closed() || s._shutdown) {
        return false;
    }
    if (!s._powerSchedule) {
        return true;
    }
    switch (s._powerSchedule->band()) {
    case BatteryBand::low:
    case BatteryBand::critical:
        return false;
    case BatteryBand::normal:
    case BatteryBand::unknown:
        break;
    }
    switch (s._powerSchedule->mode()) {
    case RuntimePowerMode::powerSaver:
    case RuntimePowerMode::ultraLowPower:
        return false;
    case RuntimePowerMode::performance:
    case RuntimePowerMode::balanced:
        return true;
    }
    return true;
}

wendl::MeshRouterDiagnostics TransportService::diagnostics() const
{
    return _meshRouter().diagnostics();
}

wendl::MeshRelayStatistics TransportService::relayStatistics() const
{
    return _meshRouter().relayStatistics();
}

bool TransportService::pairingInProgress() const
{
    // Read so that bindings re-evaluate when pairing state changes.
    (void)pairing_->pairingRevision();
    if (pairing_->pairing() || peers_->autoConnecting()) {
        return true;
    }
    for (const SessionPtr &session : localSessions_->sessions()) {
        if (session && session->state() == wendl::SessionState::pairing) {
            return true;
        }
    }
    return false;
}

int TransportService::selfTestMedia() const
{
    int media = wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::localNetwork);
    if (state_->_bluetoothSelfTestPassed) {
        media |= wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::bluetooth);
    }
    return media;
}

bool TransportService::_selfTestAllowed(const std::function<bool()> &permitted) const
{
    if (closed() || !state_->_dependencies.login->communicationAllowed()) {
        return false;
    }
    return permitted && permitted();
}

std::shared_ptr<wendl::MeshSelfTestSession> TransportService::openSelfTest(std::function<bool()> permitted)
{
    QPointer<TransportService> self(this);
    return std::make_shared<wendl::MeshSelfTestSession>(
        [self] { return self ? self->selfTestMedia() : 0; }, _meshRouter(),
        [self, permitted = std::move(permitted)] { return self && self->_selfTestAllowed(permitted); });
}

bool TransportService::selfTestLanVisible() const
{
    return peers_->lanServiceVisible();
}

QCoro::Task<BluetoothSelfTestCheck> TransportService::selfTestBluetoothCheck()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_ble) {
        s->_bluetoothSelfTestPassed = false;
        co_return BluetoothSelfTestCheck{};
    }
    std::exception_ptr error;
    BluetoothSelfTestCheck check;
    try {
        UniversalBleBackend &backend = s->_ble->backend();
        QCoro::Task<BleCapabilities> reading = backend.capabilities();
        co_await reading;
        if (!s->_ble) {
            s->_bluetoothSelfTestPassed = false;
            co_return BluetoothSelfTestCheck{};
        }
        QCoro::Task<BleAvailability> asking = s->_ble->backend().availability();
        const BleAvailability availability = co_await asking;
        check.availability = availability;
        check.supported = availability != BleAvailability::unsupported;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (s->bleStatus.value() != BleStatus::unavailable) {
            std::rethrow_exception(error);
        }
        check = BluetoothSelfTestCheck{};
    }
    s->_bluetoothSelfTestPassed = check.supported;
    co_return check;
}

} // namespace wendloper

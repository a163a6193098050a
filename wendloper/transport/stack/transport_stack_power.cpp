// Where power and relay decisions reach the radio, and the self test's Bluetooth check.

#include "transport/stack/transport_stack.h"

#include "transport/ble/universal_ble_backend.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/bitchat/bitchat_tunnel_owner.h"

#include "mesh/mesh_self_test_policy.h"

namespace wendloper {

// Power and relay settings go to the Bluetooth LE object when there is one, and each setter ends
// by refreshing finding presence through the port. The relay answer is not stored:
// bitchatRelayAllowed works it out on each call from the closed and shutdown states and the stored
// schedule. The self test check records its result in _bluetoothSelfTestPassed, which
// selfTestMedia reads, so Bluetooth joins the media mask only after a check has passed.
void TransportStack::setPowerSchedule(PowerSchedule schedule)
{
    if (closed()) {
        return;
    }
    // Taken before the schedule is replaced, so a new token and the owner's notice follow only
    // when the answer flips. With a normal band, going from performance to balanced keeps the
    // token; going to powerSaver replaces it.
    const bool allowedBefore = bitchatRelayAllowed();
    _powerSchedule = schedule;
    if (bitchatRelayAllowed() != allowedBefore) {
        // The Bitchat relay owner compares the token it started with.
        _powerScheduleToken = std::make_shared<int>(0);
        if (const std::shared_ptr<BitchatTunnelOwner> owner = tunnel_ ? tunnel_->owner() : nullptr) {
            owner->discoveryStateChanged();
        }
    }
    if (_ble) {
        _ble->setPowerSchedule(schedule);
    }
    port_.refreshFindingPresence();
}

void TransportStack::setRelayPerformance(bool enabled)
{
    if (closed()) {
        return;
    }
    _relayPerformance = enabled;
    if (_ble) {
        _ble->setHighPerformance(enabled);
    }
    port_.refreshFindingPresence();
}

bool TransportStack::bitchatRelayAllowed() const
{
    if (closed() || _shutdown) {
        return false;
    }
    if (!_powerSchedule) {
        return true;
    }
    // The battery band is judged before the mode: a low band refuses even in performance mode,
    // while an unknown band leaves the decision to the mode.
    switch (_powerSchedule->band()) {
    case BatteryBand::low:
    case BatteryBand::critical:
        return false;
    case BatteryBand::normal:
    case BatteryBand::unknown:
        break;
    }
    switch (_powerSchedule->mode()) {
    case RuntimePowerMode::powerSaver:
    case RuntimePowerMode::ultraLowPower:
        return false;
    case RuntimePowerMode::performance:
    case RuntimePowerMode::balanced:
        return true;
    }
    return true;
}

int TransportStack::selfTestMedia() const
{
    int media = wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::localNetwork);
    if (_bluetoothSelfTestPassed) {
        media |= wendl::MeshSelfTestPolicy::mask(wendl::SelfTestMedium::bluetooth);
    }
    return media;
}

bool TransportStack::_selfTestAllowed(const std::function<bool()> &permitted) const
{
    if (closed() || !communicationAllowed()) {
        return false;
    }
    // An empty function counts as a refusal; calling it would throw.
    return permitted && permitted();
}

QCoro::Task<BluetoothSelfTestCheck> TransportStack::selfTestBluetoothCheck()
{
    // Keeps the stack alive while the coroutine is suspended.
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (!_ble) {
        _bluetoothSelfTestPassed = false;
        co_return BluetoothSelfTestCheck{};
    }
    std::exception_ptr error;
    BluetoothSelfTestCheck check;
    try {
        UniversalBleBackend &backend = _ble->backend();
        QCoro::Task<BleCapabilities> reading = backend.capabilities();
        co_await reading;
        // _ble can be gone after the suspension, so it is tested again and the backend is fetched
        // anew.
        if (!_ble) {
            _bluetoothSelfTestPassed = false;
            co_return BluetoothSelfTestCheck{};
        }
        QCoro::Task<BleAvailability> asking = _ble->backend().availability();
        const BleAvailability availability = co_await asking;
        check.availability = availability;
        check.supported = availability != BleAvailability::unsupported;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A failure reads as "not supported" only while the status is unavailable; otherwise the
        // caller gets the exception.
        if (bleStatus.value() != BleStatus::unavailable) {
            std::rethrow_exception(error);
        }
        check = BluetoothSelfTestCheck{};
    }
    _bluetoothSelfTestPassed = check.supported;
    co_return check;
}

} // namespace wendloper

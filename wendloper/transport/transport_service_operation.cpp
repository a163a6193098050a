// Connection maintenance, power, relay, diagnostics and the self
// test, as they answer while Bluetooth LE, hosting and the self test are not part of the build.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

#include "mesh/mesh_self_test.h"

namespace wendloper {

QCoro::Task<> TransportService::maintainConnections()
{
    co_return;
}

void TransportService::setPowerSchedule(PowerSchedule schedule)
{
    state_->_powerSchedule = schedule;
}

void TransportService::setRelayPerformance(bool enabled)
{
    state_->_relayPerformance = enabled;
}

bool TransportService::bitchatRelayAllowed() const
{
    return false;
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
    return false;
}

std::shared_ptr<wendl::MeshSelfTestSession> TransportService::openSelfTest(std::function<bool()>)
{
    return nullptr;
}

bool TransportService::selfTestLanVisible() const
{
    return false;
}

QCoro::Task<BluetoothSelfTestCheck> TransportService::selfTestBluetoothCheck()
{
    co_return BluetoothSelfTestCheck{};
}

} // namespace wendloper

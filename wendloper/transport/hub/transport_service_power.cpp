// The forwards of power, relay and the self test to the stack, and what the diagnostics and
// self-test screens read of it.

#include "transport/hub/transport_service.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/finding/finding_links.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"
#include "transport/stack/transport_stack.h"

#include "mesh/mesh_self_test.h"

namespace wendloper {

// Passes power, relay, diagnostics and self-test calls to the stack or the mesh router, and
// spreads a change of foreground to the parts that depend on it. The stack is told first, so the
// parts refreshed afterwards can read the new state from it.
void TransportService::setUiForeground(bool foreground)
{
    stack_->setUiForeground(foreground);
    finding_->refreshFindingPresence();
    // There may be no Bluetooth transport, and then there are no scans to refresh.
    if (BleMeshTransport *ble = stack_->ble()) {
        ble->refreshFindingScans();
    }
    // Coming forward wakes the waiting lanes and stops here; only going to the background reaches
    // leaveForeground.
    if (foreground) {
        lanes_->_wakeForegroundWaiters();
        return;
    }
    hosting_->leaveForeground();
}

void TransportService::setPowerSchedule(PowerSchedule schedule)
{
    stack_->setPowerSchedule(schedule);
}

void TransportService::setRelayPerformance(bool enabled)
{
    stack_->setRelayPerformance(enabled);
}

bool TransportService::bitchatRelayAllowed() const
{
    return stack_->bitchatRelayAllowed();
}

std::shared_ptr<const void> TransportService::bitchatRelayEpoch() const
{
    return stack_->powerScheduleToken();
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
    // Neither the broker nor the directory being busy does not settle it: a local session can
    // itself be in the pairing state. Null entries are skipped.
    for (const SessionPtr &session : localSessions_->sessions()) {
        if (session && session->state() == wendl::SessionState::pairing) {
            return true;
        }
    }
    return false;
}

int TransportService::selfTestMedia() const
{
    return stack_->selfTestMedia();
}

std::shared_ptr<wendl::MeshSelfTestSession> TransportService::openSelfTest(std::function<bool()> permitted)
{
    // The session may outlive the service. The guarded pointer turns null when the service is
    // destroyed, after which the callbacks answer 0 media and not permitted.
    QPointer<TransportService> self(this);
    return std::make_shared<wendl::MeshSelfTestSession>(
        [self] { return self ? self->selfTestMedia() : 0; }, _meshRouter(),
        [self, permitted = std::move(permitted)] { return self && self->stack_->_selfTestAllowed(permitted); });
}

bool TransportService::selfTestLanVisible() const
{
    return peers_->lanServiceVisible();
}

QCoro::Task<BluetoothSelfTestCheck> TransportService::selfTestBluetoothCheck()
{
    return stack_->selfTestBluetoothCheck();
}

} // namespace wendloper

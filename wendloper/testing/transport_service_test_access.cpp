/*
 * Turns a const transport service into mutable references to its inner parts, so tests can drive
 * and inspect them directly. Most accessors dereference a pointer the service holds; the others go
 * through its stack or through the service's own router and discovery getters. The references own
 * nothing and must not be used after the service is destroyed. Parts that depend on initialization
 * differ in how they answer before it: some throw StateError, while the port query returns none.
 */
#include "testing/transport_service_test_access.h"

#include "service/core/logging_service.h"
#include "service/storage/database_mesh_store.h"
#include "transport/area/area_board.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/files/file_control.h"
#include "transport/groups/group_links.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/routes/envelope_routes.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/transport_stack.h"

#include "core/errors.h"
#include "lan/lan_transport.h"

namespace wendloper {

// The service may be const because constness does not pass through its pointer members; the stack
// behind it stays mutable. The part accessors below rely on the same rule.
TransportStack &TransportServiceTestAccess::stack(const TransportService &service)
{
    return *service.stack_;
}

PeerDirectory &TransportServiceTestAccess::peerDirectory(const TransportService &service)
{
    return *service.peers_;
}

WaveRequests &TransportServiceTestAccess::waveRequests(const TransportService &service)
{
    return *service.waves_;
}

LocalSessions &TransportServiceTestAccess::localSessions(const TransportService &service)
{
    return *service.localSessions_;
}

MeshNoiseSessions &TransportServiceTestAccess::meshNoise(const TransportService &service)
{
    return *service.noise_;
}

EnvelopeRoutes &TransportServiceTestAccess::envelopeRoutes(const TransportService &service)
{
    return *service.routes_;
}

BitchatTunnel &TransportServiceTestAccess::bitchatTunnel(const TransportService &service)
{
    return *service.tunnel_;
}

PairingBroker &TransportServiceTestAccess::pairingBroker(const TransportService &service)
{
    return *service.pairing_;
}

ContactStanding &TransportServiceTestAccess::contactStanding(const TransportService &service)
{
    return *service.contacts_;
}

InPersonHosting &TransportServiceTestAccess::hosting(const TransportService &service)
{
    return *service.hosting_;
}

FastLanes &TransportServiceTestAccess::fastLanes(const TransportService &service)
{
    return *service.lanes_;
}

GroupLinks &TransportServiceTestAccess::groupLinks(const TransportService &service)
{
    return *service.groups_;
}

AreaBoard &TransportServiceTestAccess::area(const TransportService &service)
{
    return *service.area_;
}

FileControl &TransportServiceTestAccess::fileControl(const TransportService &service)
{
    return *service.files_;
}

// Handed out as const, unlike the other parts, so a test can read the ports here but not attach to
// them.
const FeaturePorts &TransportServiceTestAccess::featurePorts(const TransportService &service)
{
    return *service.features_;
}

wendl::MeshRouter &TransportServiceTestAccess::meshRouter(const TransportService &service)
{
    return service._meshRouter();
}

wendl::DiscoveryIdentity &TransportServiceTestAccess::discovery(const TransportService &service)
{
    return service._discovery();
}

// Returns shared ownership instead of a reference, so a caller may keep the identity beyond the
// service's life.
std::shared_ptr<wendl::MeshIdentity> TransportServiceTestAccess::privateIdentity(const TransportService &service)
{
    return service.stack_->identity().shared();
}

// The StateError before initialize comes from dereferencing the holder lan() returns, not from a
// check here.
wendl::LanTransport &TransportServiceTestAccess::lanTransport(const TransportService &service)
{
    return *service.stack_->lan();
}

// Asks isSet() first, since dereferencing an unset holder would throw where callers expect none.
// Once set, the transport's own port() decides: a host listening on 4040 yields 4040, and one not
// listening yields none.
std::optional<quint16> TransportServiceTestAccess::lanPort(const TransportService &service)
{
    if (!service.stack_->lan().isSet()) {
        return std::nullopt;
    }
    return service.stack_->lan()->port();
}

DatabaseMeshStore &TransportServiceTestAccess::meshQueueStore(const TransportService &service)
{
    // The stack hands this store out as a plain pointer that is null before initialize, so the
    // check has to be made here.
    DatabaseMeshStore *store = service.stack_->meshQueueStore();
    if (!store) {
        wendl::raise<wendl::StateError>(kTransportNotInitialized);
    }
    return *store;
}

// Gives the transport's TransportGroupEngine, whereas TestNode::groupEngine() returns a
// wendl::PrivateGroupEngine; the two are not interchangeable.
TransportGroupEngine &TransportServiceTestAccess::groupEngine(const TransportService &service)
{
    return *service.stack_->groupEngine();
}

} // namespace wendloper

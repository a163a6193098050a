#pragma once

// How the transport service builds its parts: the port each part is given, which answers it from
// the service, and the maker that builds the part over its port. The hub's own; only its files
// include this.

#include "transport/hub/transport_service.h"

namespace wendloper {

struct TransportContext;

class TransportService::Assembly {
public:
    // The parts' ports: each answers its part from the service.
    class ServiceContactPort;
    class ServiceFilesPort;
    class ServiceFindingPort;
    class ServiceGroupsPort;
    class ServiceHostingPort;
    class ServiceLanesPort;
    class ServiceLocalPort;
    class ServiceMomentsPort;
    class ServiceMonitorPort;
    class ServiceSocialPort;
    class ServiceAreaPort;
    class ServiceBridgePort;
    class ServiceNoisePort;
    class ServicePairingPort;
    class ServicePeerPort;
    // Their common ground, and what the local and pairing ports both answer.
    template<typename Port>
    class ServicePort;
    template<typename Port>
    class ServiceRecordingPort;
    class ServiceRoutesPort;
    class ServiceRuntimePort;
    class ServiceStackPort;
    class ServiceTunnelPort;
    class ServiceWavePort;

    // The parts and what each is given.
    static TransportContext makeContext(TransportService &service);
    static void makePeerDirectory(TransportService &service);
    static void makeWaveRequests(TransportService &service);
    static void makeLocalSessions(TransportService &service);
    static void makeMeshNoiseSessions(TransportService &service);
    // The tunnel, and the public bridge that asks it for the bound owner.
    static void makeBitchatTunnel(TransportService &service);
    static void makePairingBroker(TransportService &service);
    static void makeEnvelopeRoutes(TransportService &service);
    static void makeInPersonHosting(TransportService &service);
    static void makeContactStanding(TransportService &service);
    static void makeFastLanes(TransportService &service);
    static void makeFileControl(TransportService &service);
    static void makeGroupLinks(TransportService &service);
    static void makeMomentLinks(TransportService &service);
    static void makeSocialLinks(TransportService &service);
    static void makeAreaBoard(TransportService &service);
    static void makeFindingLinks(TransportService &service);
    static void makeSafetyLinks(TransportService &service);
    static void makeBabyMonitorLinks(TransportService &service);
    static void makeTransportStack(TransportService &service, TransportDependencies dependencies,
                                   TransportPlatform platform);
    static void bindTransportStack(TransportService &service);
};

} // namespace wendloper

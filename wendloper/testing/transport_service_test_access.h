#pragma once

// What tests and benches reach inside a transport service: its parts and the stack initialize built.

#include "transport/hub/transport_service.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace wendl {
class DiscoveryIdentity;
class LanTransport;
class MeshIdentity;
class MeshRouter;
} // namespace wendl

namespace wendloper {

class AreaBoard;
class BitchatTunnel;
class ContactStanding;
class DatabaseMeshStore;
class EnvelopeRoutes;
class FastLanes;
class FeaturePorts;
class FileControl;
class GroupLinks;
class InPersonHosting;
class LocalSessions;
class Logger;
class MeshNoiseSessions;
class PairingBroker;
class PeerDirectory;
class TransportGroupEngine;
class TransportStack;
class WaveRequests;

class TransportServiceTestAccess {
public:
    // The parts.
    static TransportStack &stack(const TransportService &service);
    static PeerDirectory &peerDirectory(const TransportService &service);
    static WaveRequests &waveRequests(const TransportService &service);
    static LocalSessions &localSessions(const TransportService &service);
    static MeshNoiseSessions &meshNoise(const TransportService &service);
    static EnvelopeRoutes &envelopeRoutes(const TransportService &service);
    static BitchatTunnel &bitchatTunnel(const TransportService &service);
    static PairingBroker &pairingBroker(const TransportService &service);
    static ContactStanding &contactStanding(const TransportService &service);
    static InPersonHosting &hosting(const TransportService &service);
    static FastLanes &fastLanes(const TransportService &service);
    static FileControl &fileControl(const TransportService &service);
    static GroupLinks &groupLinks(const TransportService &service);
    static AreaBoard &area(const TransportService &service);
    // The receivers features attached, and the packets dropped for want of one.
    static const FeaturePorts &featurePorts(const TransportService &service);

    // The stack initialize built.
    static wendl::MeshRouter &meshRouter(const TransportService &service);
    static wendl::DiscoveryIdentity &discovery(const TransportService &service);
    static std::shared_ptr<wendl::MeshIdentity> privateIdentity(const TransportService &service);
    // StateError before initialize.
    static wendl::LanTransport &lanTransport(const TransportService &service);
    // The LAN transport's listening port; none before initialize or while it listens on none.
    static std::optional<quint16> lanPort(const TransportService &service);
    // The router's queue store; StateError "Transport service not initialized" before initialize.
    static DatabaseMeshStore &meshQueueStore(const TransportService &service);
    static TransportGroupEngine &groupEngine(const TransportService &service);
};

} // namespace wendloper

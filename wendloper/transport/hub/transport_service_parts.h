#pragma once

// What the transport service holds: the receivers the features attached, each part and the port
// it is given, in the order they go (the last first). The service's own; nothing else reads it.

#include <memory>

namespace wendloper {

class AreaBoard;
class AreaBoardPort;
class BabyMonitorLinks;
class BabyMonitorLinksPort;
class BitchatPublicBridge;
class BitchatPublicBridgePort;
class BitchatRuntimePort;
class BitchatTunnel;
class BitchatTunnelPort;
class ContactStanding;
class ContactStandingPort;
class EnvelopeRoutes;
class EnvelopeRoutesPort;
class FastLanes;
class FastLanesPort;
class FeaturePorts;
class FileControl;
class FileControlPort;
class FindingLinks;
class FindingLinksPort;
class GroupLinks;
class GroupLinksPort;
class InPersonHosting;
class InPersonHostingPort;
class LocalSessions;
class LocalSessionsPort;
class Logger;
class MeshNoiseSessions;
class MeshNoiseSessionsPort;
class MomentLinks;
class MomentLinksPort;
class PairingBroker;
class PairingBrokerPort;
class PeerDirectory;
class PeerDirectoryPort;
class SafetyLinks;
class SocialLinks;
class SocialLinksPort;
class TransportStack;
class TransportStackPort;
class WaveRequests;
class WaveRequestsPort;

class TransportServiceParts {
protected:
    TransportServiceParts();
    ~TransportServiceParts();
    TransportServiceParts(const TransportServiceParts &) = delete;
    TransportServiceParts &operator=(const TransportServiceParts &) = delete;

    mutable std::unique_ptr<Logger> log_;
    // The receivers the features attached, which the parts deliver to.
    std::shared_ptr<FeaturePorts> features_;
    // The baby monitor's links, with the received signal stream and the attachment the live ports share.
    std::unique_ptr<BabyMonitorLinksPort> monitorPort_;
    std::shared_ptr<BabyMonitorLinks> monitor_;
    std::unique_ptr<ContactStandingPort> contactPort_;
    std::shared_ptr<ContactStanding> contacts_;
    std::unique_ptr<FastLanesPort> lanesPort_;
    std::shared_ptr<FastLanes> lanes_;
    std::unique_ptr<PeerDirectoryPort> peerPort_;
    std::shared_ptr<PeerDirectory> peers_;
    std::unique_ptr<WaveRequestsPort> wavePort_;
    std::shared_ptr<WaveRequests> waves_;
    std::unique_ptr<LocalSessionsPort> localPort_;
    std::shared_ptr<LocalSessions> localSessions_;
    std::unique_ptr<MeshNoiseSessionsPort> noisePort_;
    std::shared_ptr<MeshNoiseSessions> noise_;
    std::unique_ptr<BitchatTunnelPort> tunnelPort_;
    std::unique_ptr<BitchatRuntimePort> runtimePort_;
    std::shared_ptr<BitchatTunnel> tunnel_;
    std::unique_ptr<PairingBrokerPort> pairingPort_;
    std::shared_ptr<PairingBroker> pairing_;
    std::unique_ptr<EnvelopeRoutesPort> routesPort_;
    std::shared_ptr<EnvelopeRoutes> routes_;
    std::unique_ptr<InPersonHostingPort> hostingPort_;
    std::shared_ptr<InPersonHosting> hosting_;
    std::unique_ptr<FileControlPort> filesPort_;
    std::shared_ptr<FileControl> files_;
    std::unique_ptr<GroupLinksPort> groupsPort_;
    std::shared_ptr<GroupLinks> groups_;
    std::unique_ptr<MomentLinksPort> momentsPort_;
    std::shared_ptr<MomentLinks> moments_;
    std::unique_ptr<SocialLinksPort> socialPort_;
    std::shared_ptr<SocialLinks> social_;
    std::unique_ptr<AreaBoardPort> areaPort_;
    std::shared_ptr<AreaBoard> area_;
    std::unique_ptr<FindingLinksPort> findingPort_;
    std::shared_ptr<FindingLinks> finding_;
    std::shared_ptr<SafetyLinks> safety_;
    // Last, so gone first: its copy leases ask the area board and the tunnel above.
    std::unique_ptr<BitchatPublicBridgePort> bridgePort_;
    std::shared_ptr<BitchatPublicBridge> bridge_;
    std::unique_ptr<TransportStackPort> stackPort_;
    std::shared_ptr<TransportStack> stack_;
};

} // namespace wendloper

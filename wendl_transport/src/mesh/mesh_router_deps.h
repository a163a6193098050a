#pragma once

// The collaborators a router is built with. The owner (the transport service, or a test) fills
// every field; each is kept for the router's lifetime and must outlive it.

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_peer.h"
#include "mesh/mesh_store.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace wendl {

class MeshIdentity;
class AreaPost;
class TalkieFloorSignal;
struct MeshPublicTunnelOffer;

struct MeshRouterDeps {
    // Carries one public frame out to the Bitchat public room.
    using PublicTunnelEgress = std::function<QCoro::Task<>(const MeshPublicTunnelOffer &offer)>;
    // Draws the jitter added to a retry pause, 0 to 249 ms.
    using Jitter = std::function<Micros()>;

    std::function<QStringList()> localAddresses;
    std::function<bool()> areaVoiceAvailable;
    // An empty function while no tunnel can carry public frames.
    std::function<PublicTunnelEgress()> publicTunnelEgress;
    // The protocol clock: every time stamp, deadline and age of the router.
    ProtocolNow now;
    FeatureBackedMeshStore *flagStore = nullptr;
    // The current (discovery) identity; replaceable later through MeshRouter::setIdentity.
    const MeshIdentity *identity = nullptr;
    std::function<QCoro::Task<>(MeshPeer peer, QByteArray payload)> onData;
    std::function<void(const QString &linkId)> onLinkUnresponsive;
    std::function<QCoro::Task<>(const AreaPost &post)> onAreaPost;
    std::function<QCoro::Task<>(QString packetId, std::optional<QString> localReference, int count)>
        onCustody;
    std::function<void(const PeerProfile &author, const TalkieFloorSignal &signal)> onTalkieFloor;
    std::function<PeerProfile()> ownProfile;
    FeatureBackedMeshStore *publicStore = nullptr;
    // The key of the recognised contact a sender belongs to, none for a stranger.
    std::function<std::optional<QString>(const PeerProfile &sender)> contactId;
    // One of the device's own identities (the current one or a retained alias), or null.
    std::function<const MeshIdentity *(const QString &id)> ownRecipient;
    MeshStore *queueStore = nullptr;
    // Handed to the author-update journal; the router itself never uses it.
    FeatureBackedMeshStore *updateStore = nullptr;

    // Timers (the one-second tick, write time-outs) run on this source.
    TimeSource *time = nullptr;
    // Empty: the secure random source.
    Jitter jitter;
};

} // namespace wendl

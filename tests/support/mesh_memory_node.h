#pragma once

// A router over memory stores with recorders for what it delivers, for the router steps that need
// no database. Retry jitter is zero unless a test sets it.

#include "core/time_source.h"
#include "mesh/area/public_area.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/memory_mesh_store.h"
#include "mesh/mesh_router.h"
#include "async_test_support.h" // beside it, so fuzz targets reach it too

#include <QHash>

#include <functional>
#include <memory>
#include <vector>

namespace wendl::test {

// The profile others know `identity` by: its id, a name and its public keys.
inline PeerProfile meshProfileOf(const MeshIdentity &identity)
{
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = QStringLiteral("Bo");
    profile.identity = identity.publicKeys();
    return profile;
}

struct MeshMemoryNode {
    struct Delivery {
        MeshPeer peer;
        QByteArray payload;
    };
    struct CustodyNotice {
        QString packetId;
        std::optional<QString> localReference;
        int count = 0;
    };
    struct FloorSignal {
        PeerProfile author;
        TalkieFloorSignal signal;
    };

    explicit MeshMemoryNode(ManualTimeSource &time) : time(time)
    {
        MeshRouterDeps deps;
        deps.now = [this] { return this->time.now(); };
        deps.time = &time;
        deps.identity = identity.get();
        deps.flagStore = &flags;
        deps.publicStore = &posts;
        deps.updateStore = &updates;
        deps.queueStore = &queue;
        deps.onLinkUnresponsive = [this](const QString &id) { unresponsive.push_back(id); };
        deps.ownProfile = [] { PeerProfile own; own.name = QStringLiteral("Ann"); return own; };
        deps.onData = [this](MeshPeer peer, QByteArray payload) -> QCoro::Task<> {
            if (holdDelivery) {
                co_await *holdDelivery;
            }
            if (failDelivery) {
                raise<StateError>("Delivery refused");
            }
            deliveries.push_back({std::move(peer), std::move(payload)});
            co_return;
        };
        deps.ownRecipient = [this](const QString &id) -> const MeshIdentity * {
            for (const MeshIdentity *alias : aliases) {
                if (alias->id() == id) {
                    return alias;
                }
            }
            return nullptr;
        };
        deps.onCustody = [this](QString packetId, std::optional<QString> reference, int count) -> QCoro::Task<> {
            custody.push_back({std::move(packetId), std::move(reference), count});
            co_return;
        };
        deps.contactId = [this](const PeerProfile &sender) -> std::optional<QString> {
            const QString id = sender.identity ? MeshIdentity::publicId(*sender.identity) : sender.id;
            const auto it = contacts.constFind(id);
            return it == contacts.constEnd() ? std::nullopt : std::optional<QString>(*it);
        };
        deps.onTalkieFloor = [this](const PeerProfile &author, const TalkieFloorSignal &signal) {
            floorSignals.push_back({author, signal});
        };
        deps.areaVoiceAvailable = [this] { return areaVoice; };
        deps.onAreaPost = [this](const AreaPost &post) -> QCoro::Task<> {
            AreaPost shown = post;
            if (holdAreaPost) {
                co_await *holdAreaPost;
            }
            areaPosts.push_back(std::move(shown));
        };
        deps.publicTunnelEgress = [this]() -> MeshRouterDeps::PublicTunnelEgress {
            if (!tunnel) {
                return {};
            }
            return [this](const MeshPublicTunnelOffer &offer) -> QCoro::Task<> {
                offers.push_back(offer);
                co_return;
            };
        };
        deps.jitter = [this] { return jitter ? jitter() : Micros(0); };
        router = std::make_unique<MeshRouter>(std::move(deps));
    }
    MeshRouter &operator*() { return *router; }
    MeshRouter *operator->() { return router.get(); }

    PeerProfile profile() const { return meshProfileOf(*identity); }

    ManualTimeSource &time;
    std::unique_ptr<MeshIdentity> identity = run(MeshIdentity::create());
    MemoryMeshStore flags, posts, updates, queue;
    std::vector<QString> unresponsive;
    std::vector<Delivery> deliveries;
    std::vector<CustodyNotice> custody;
    std::vector<FloorSignal> floorSignals;
    // Every post handed to the public area, in order; notices wait for holdAreaPost while set.
    std::vector<AreaPost> areaPosts;
    std::optional<Future<void>> holdAreaPost;
    // While set, the node has a public tunnel, and every offer made to it is recorded.
    bool tunnel = false;
    std::vector<MeshPublicTunnelOffer> offers;
    // Contact key per sender id; absent: a stranger.
    QHash<QString, QString> contacts;
    bool areaVoice = false;
    // Retired aliases the node still answers for.
    std::vector<const MeshIdentity *> aliases;
    bool failDelivery = false;
    // Deliveries wait for it while set.
    std::optional<Future<void>> holdDelivery;
    // None: no jitter.
    std::function<Micros()> jitter;
    std::unique_ptr<MeshRouter> router;
};

} // namespace wendl::test

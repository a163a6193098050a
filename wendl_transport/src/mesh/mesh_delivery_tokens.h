#pragma once

// The router's own delivery tokens: what it hands up with a delivered packet and checks again
// when a feature asks whether the packet's route or recipient still holds.

#include "mesh/mesh_direct_ingress.h"
#include "mesh/mesh_link.h"
#include "mesh/mesh_peer.h"
#include "mesh/mesh_received_lifetime.h"

#include <QPointer>
#include <QString>

namespace wendl {

class MeshRouter;

class MeshRouterDirectIngress final : public MeshDirectIngress {
public:
    MeshRouterDirectIngress(const MeshRouter *router, QString senderId, QString linkId, MeshLinkMedium medium,
                            MeshCurrent current)
        : router(router), senderId(std::move(senderId)), linkId(std::move(linkId)), medium(medium),
          current(std::move(current))
    {
    }

    const MeshRouter *router;
    QString senderId;
    QString linkId;
    MeshLinkMedium medium;
    // Latched: once false, false for good.
    MeshCurrent current;
};

class MeshRouterReceivedLifetime final : public MeshReceivedLifetime {
public:
    MeshRouterReceivedLifetime(MeshRouter *router, MeshPeer peer);

    std::optional<std::pair<Timestamp, Micros>> sample() override;

private:
    QPointer<MeshRouter> router_;
    MeshPeer peer_;
    bool ended_ = false;
};

} // namespace wendl

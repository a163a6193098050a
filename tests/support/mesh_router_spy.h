#pragma once

// Records every data packet a router hands its data handler (the sender as the router saw it and
// the payload bytes), then passes it on to the handler that was installed before.

#include "codec/binary_codec.h"
#include "mesh/mesh_peer.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <vector>

namespace wendl {

class MeshRouter;

class MeshRouterSpy {
public:
    struct Delivery {
        MeshPeer peer;
        QByteArray payload;
        // The binary frame type of the payload; none when it is no binary frame (a group text).
        std::optional<BinaryFrameType> frameType() const;
    };

    // Installs itself as `router`'s data handler for as long as the router lives.
    explicit MeshRouterSpy(MeshRouter &router);

    const std::vector<Delivery> &deliveries() const { return *deliveries_; }
    void clear() { deliveries_->clear(); }

private:
    std::shared_ptr<std::vector<Delivery>> deliveries_ = std::make_shared<std::vector<Delivery>>();
};

} // namespace wendl

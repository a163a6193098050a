#pragma once

// A device on the mesh that never answers: a fresh identity whose packets a router receives as if
// a neighbour had relayed them, and whose presence gives the router a route to its alias.

#include "core/json.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_peer.h"
#include "mesh/mesh_router.h"

#include "support/async_test_support.h"
#include "support/mesh_frames.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <QString>

#include <memory>

namespace wendloper::test {

struct MeshStranger {
    std::unique_ptr<wendl::MeshIdentity> identity = wendl::test::run(wendl::MeshIdentity::create());

    // A stranger whose alias sorts above `alias`: the side of `alias` begins a pairing between them
    // (the lower alias begins). Below it, that side sends an invite and waits.
    static MeshStranger above(const QString &alias)
    {
        MeshStranger stranger;
        while (stranger.alias() <= alias) {
            stranger = MeshStranger();
        }
        return stranger;
    }
    static MeshStranger below(const QString &alias)
    {
        MeshStranger stranger;
        while (stranger.alias() >= alias) {
            stranger = MeshStranger();
        }
        return stranger;
    }

    QString alias() const { return identity->id(); }

    // How a router hands on a packet from this stranger.
    wendl::MeshPeer peer() const
    {
        wendl::MeshPeer peer;
        peer.profile = wendl::test::meshProfileOf(*identity);
        return peer;
    }

    // The stranger's presence arrives at `router` on `link`, one hop away.
    void announceTo(wendl::MeshRouter &router, const QString &link) const
    {
        static int packets = 0;
        wendl::test::MeshOuter outer;
        outer.hops = 1;
        const QString id = QStringLiteral("stranger-presence-%1").arg(++packets);
        const QByteArray frame = wendl::test::meshFrame(
            *identity,
            wendl::test::meshBody(*identity, QStringLiteral("presence"), id, wendl::Json::object(), 90'000,
                                  wendl::test::meshProfileOf(*identity).toJson()),
            outer);
        wendl::test::run(wendl::MeshRouterTestAccess::receive(router, link, frame));
        wendl::test::settle();
    }
};

} // namespace wendloper::test

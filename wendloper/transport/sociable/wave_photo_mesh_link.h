#pragma once

// The mesh route of one wave session's photos: every photo frame goes to the peer over the one
// guarded direct link the router had to it when the wave began, and only frames that came back
// over that link are taken.

#include "identity/peer_profile.h"
#include "mesh/mesh_direct_egress.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace wendl {
class MeshDirectIngress;
class MeshIdentity;
class MeshRouter;
} // namespace wendl

namespace wendloper {

class WavePhotoMeshLink : public std::enable_shared_from_this<WavePhotoMeshLink> {
public:
    // Photo frames live as long as any pairing frame.
    static constexpr wendl::Micros kFrameLifetime = std::chrono::seconds(20);

    // A link when the peer's profile certifies its id and the router has a direct egress with a
    // guarded writer to it, current at once; otherwise none.
    static std::shared_ptr<WavePhotoMeshLink> capture(std::function<bool()> scopeCurrent,
                                                      std::shared_ptr<const wendl::MeshIdentity> identity,
                                                      wendl::PeerProfile peer, wendl::MeshRouter &router,
                                                      QString sessionId);

    // False for good once the scope ended, the router's identity rotated or the egress was lost.
    bool current() const;
    // Sends one sealed session frame on the captured link only; WavePhotoUnavailable when the
    // link or `valid` fails before or after the send.
    QCoro::Task<> write(QByteArray frame, std::function<bool()> valid);
    // Whether a frame that arrived through `ingress` came from the peer over the captured link.
    bool acceptsIngress(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const;

    WavePhotoMeshLink(std::function<bool()> scopeCurrent, std::shared_ptr<const wendl::MeshIdentity> identity,
                      wendl::PeerProfile peer, wendl::MeshRouter &router, QString sessionId,
                      wendl::MeshDirectEgress egress);

private:
    QPointer<wendl::MeshRouter> router_;
    wendl::PeerProfile peer_;
    std::shared_ptr<const wendl::MeshIdentity> identity_;
    QString sessionId_;
    wendl::MeshDirectEgress egress_;
    std::function<bool()> scopeCurrent_;
    mutable bool dead_ = false;
};

} // namespace wendloper

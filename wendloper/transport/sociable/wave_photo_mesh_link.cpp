/*
 * Carries the photo frames of one wave session over a single direct mesh link, chosen when the
 * object is captured, and recognises what arrives on that same link. Writing and accepting both
 * depend on current, which checks the wave, the local identity and the router's ownership of the
 * egress. A send accepts the captured link only, so a lost link is not replaced by another one.
 */
#include "transport/sociable/wave_photo_mesh_link.h"

#include "codec/binary_codec.h"
#include "core/json.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_router.h"

namespace wendloper {

WavePhotoMeshLink::WavePhotoMeshLink(std::function<bool()> scopeCurrent,
                                     std::shared_ptr<const wendl::MeshIdentity> identity, wendl::PeerProfile peer,
                                     wendl::MeshRouter &router, QString sessionId, wendl::MeshDirectEgress egress)
    : router_(&router), peer_(std::move(peer)), identity_(std::move(identity)), sessionId_(std::move(sessionId)),
      egress_(std::move(egress)), scopeCurrent_(std::move(scopeCurrent))
{
}

std::shared_ptr<WavePhotoMeshLink> WavePhotoMeshLink::capture(std::function<bool()> scopeCurrent,
                                                              std::shared_ptr<const wendl::MeshIdentity> identity,
                                                              wendl::PeerProfile peer, wendl::MeshRouter &router,
                                                              QString sessionId)
{
    // The id must be the one derived from the peer's identity, so a profile whose id and identity
    // disagree gets no link.
    if (!identity || !peer.identity || wendl::MeshIdentity::publicId(*peer.identity) != peer.id) {
        return nullptr;
    }
    wendl::MeshDirectEgressOptions options;
    options.requireGuardedWriter = true;
    std::optional<wendl::MeshDirectEgress> egress = router.directEgress(peer.id, options);
    if (!egress) {
        return nullptr;
    }
    auto link = std::make_shared<WavePhotoMeshLink>(std::move(scopeCurrent), std::move(identity), std::move(peer),
                                                    router, std::move(sessionId), std::move(*egress));
    // Tested once before it is handed out, so a scope that has already ended yields null instead
    // of a dead link.
    return link->current() ? link : nullptr;
}

bool WavePhotoMeshLink::current() const
{
    // The first failed or throwing check is final. If scopeCurrent says no once and yes later, the
    // link still stays dead.
    if (dead_) {
        return false;
    }
    try {
        dead_ = !router_ || !scopeCurrent_ || !scopeCurrent_() || router_->identity().id() != identity_->id() ||
                !router_->ownsDirectEgress(egress_);
    } catch (...) {
        dead_ = true;
    }
    return !dead_;
}

QCoro::Task<> WavePhotoMeshLink::write(QByteArray frame, std::function<bool()> valid)
{
    // Once false, false for good; the router reads it before every attempt.
    const std::shared_ptr<WavePhotoMeshLink> self = shared_from_this();
    // Shared, because the test is copied into the link filter and the send options, and a failure
    // seen by one copy must hold for the others.
    auto failed = std::make_shared<bool>(false);
    const auto test = [self, failed, valid] {
        if (!*failed) {
            try {
                *failed = !self->current() || (valid && !valid());
            } catch (...) {
                *failed = true;
            }
        }
        return !*failed;
    };
    if (!test()) {
        throw wendl::WavePhotoUnavailable();
    }
    const wendl::Json message{{"type", "frame"},
                              {"session", sessionId_.toStdString()},
                              {"data", wendl::json::fromBytes(frame)},
                              {"verificationOnly", false}};
    const QByteArray bytes =
        wendl::BinaryCodec::frame(wendl::BinaryFrameType::meshSession, wendl::BinaryCodec::encodeMap(message));
    const QString linkId = egress_.linkId();
    wendl::MeshDirectSendOptions options;
    options.current = test;
    options.priority = wendl::TransmissionPriority::media;
    // The filter compares with the link id copied above, so another link to the same peer is
    // refused.
    QCoro::Task<> sending =
        router_->sendDirect(peer_.id, bytes, [linkId, test](const QString &link) { return link == linkId && test(); },
                           identity_.get(), kFrameLifetime, peer_, std::move(options));
    co_await sending;
    // Checked again after the wait: a write whose wave ended meanwhile is reported as failed, even
    // if the router's send completed.
    if (!test()) {
        throw wendl::WavePhotoUnavailable();
    }
}

bool WavePhotoMeshLink::acceptsIngress(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const
{
    if (!ingress || !current()) {
        return false;
    }
    // An ingress of another type casts to null and is refused below.
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    // An ingress the router still owns is in its link's current generation, as is the egress.
    return own && router_->ownsDirectIngress(*own) && own->senderId == peer_.id && own->linkId == egress_.linkId();
}

} // namespace wendloper

/*
 * Forwards the link side's requests to a mesh router held by reference, with clock, timers and
 * receive step handed in separately. The asynchronous calls return the underlying task without
 * awaiting it, so completion and errors reach the caller unchanged. Only the ingress lookup does
 * work of its own, turning a router token into plain facts.
 */
#include "transport/ble/ble_mesh_router.h"

#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"

namespace wendloper {

MeshRouterBleAdapter::MeshRouterBleAdapter(wendl::MeshRouter &router, wendl::ProtocolNow now,
                                           wendl::TimeSource &time, Receive receive)
    : router_(router), now_(std::move(now)), time_(time), receive_(std::move(receive))
{
}

QString MeshRouterBleAdapter::localId() const
{
    return router_.identity().id();
}

wendl::Timestamp MeshRouterBleAdapter::now() const
{
    return now_();
}

wendl::TimeSource &MeshRouterBleAdapter::time()
{
    return time_;
}

QCoro::Task<> MeshRouterBleAdapter::addLink(QString linkId, wendl::MeshLinkWrite write, wendl::MeshLinkMedium medium,
                                            wendl::MeshPrioritizedWrite writePrioritized,
                                            wendl::MeshLinkOptions options)
{
    return router_.addLink(std::move(linkId), std::move(write), medium, std::move(writePrioritized),
                           std::move(options));
}

void MeshRouterBleAdapter::removeLink(const QString &linkId)
{
    router_.removeLink(linkId);
}

QCoro::Task<> MeshRouterBleAdapter::receive(QString linkId, QByteArray bytes)
{
    // receive_ must be set: an empty std::function throws at this call, before there is a task to
    // await.
    return receive_(std::move(linkId), std::move(bytes));
}

QCoro::Task<> MeshRouterBleAdapter::announce()
{
    return router_.announce();
}

wendl::TransmissionPriority MeshRouterBleAdapter::framePriority(const wendl::Json &frame) const
{
    return wendl::MeshRouter::framePriority(frame);
}

QSet<QString> MeshRouterBleAdapter::directLinkIds(const QString &peerId) const
{
    return router_.directLinkIds(peerId);
}

bool MeshRouterBleAdapter::ownsDirectIngress(const wendl::MeshDirectIngress &ingress) const
{
    return router_.ownsDirectIngress(ingress);
}

std::optional<BleIngressFacts> MeshRouterBleAdapter::ingressFacts(const wendl::MeshDirectIngress &ingress) const
{
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(&ingress);
    // A token of another router instance passes the cast, but its link id belongs to that router,
    // so the address is compared too. The facts do not say that the ingress is still valid;
    // ownsDirectIngress() answers that.
    if (!own || own->router != &router_) {
        return std::nullopt;
    }
    return BleIngressFacts{own->senderId, own->linkId, own->medium};
}

} // namespace wendloper

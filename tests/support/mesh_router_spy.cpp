#include "support/mesh_router_spy.h"

#include "mesh/mesh_router.h"
#include "support/mesh_router_access.h"

namespace wendl {

namespace {

using DataHandler = std::function<QCoro::Task<>(MeshPeer peer, QByteArray payload)>;

QCoro::Task<> recordAndPass(std::shared_ptr<std::vector<MeshRouterSpy::Delivery>> deliveries, DataHandler next,
                            MeshPeer peer, QByteArray payload)
{
    deliveries->push_back(MeshRouterSpy::Delivery{peer, payload});
    if (next) {
        QCoro::Task<> handled = next(std::move(peer), std::move(payload));
        co_await std::move(handled);
    }
}

} // namespace

std::optional<BinaryFrameType> MeshRouterSpy::Delivery::frameType() const
{
    try {
        return BinaryCodec::parse(payload).type;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

MeshRouterSpy::MeshRouterSpy(MeshRouter &router)
{
    MeshRouterDeps &deps = MeshRouterTestAccess::deps(router);
    DataHandler next = deps.onData;
    std::shared_ptr<std::vector<Delivery>> deliveries = deliveries_;
    deps.onData = [deliveries, next](MeshPeer peer, QByteArray payload) {
        return recordAndPass(deliveries, next, std::move(peer), std::move(payload));
    };
}

} // namespace wendl

#include "support/mesh_router_spy.h"

#include "mesh/mesh_router.h"
#include "support/mesh_router_access.h"

namespace wendl {

namespace {

using DataHandler = std::function<QCoro::Task<>(MeshPeer peer, QByteArray payload)>;

QCoro::Task<> nothing()
{
    co_return;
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
    // The handler's own task is handed back: the spy adds no coroutine of its own to every packet.
    deps.onData = [deliveries, next](MeshPeer peer, QByteArray payload) -> QCoro::Task<> {
        deliveries->push_back(Delivery{peer, payload});
        if (!next) {
            return nothing();
        }
        return next(std::move(peer), std::move(payload));
    };
}

} // namespace wendl

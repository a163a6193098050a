/*
 * Answers questions about a direct ingress by first casting it to the router's own type; a null or
 * foreign ingress gives false or no link.
 */
#include "transport/ports/router_ingress.h"

#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_router.h"

namespace wendloper {

bool ingressOwnedNow(const wendl::MeshRouter &router, const std::shared_ptr<const wendl::MeshDirectIngress> &ingress)
{
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    // An ingress without a `current` check counts as current.
    return own && router.ownsDirectIngress(*own) && (!own->current || own->current());
}

std::optional<QString> ingressLinkOf(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress)
{
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    return own ? std::optional<QString>(own->linkId) : std::nullopt;
}

} // namespace wendloper

#pragma once

// What a feature reads of the direct ingress a packet came in by, when the router made it.

#include <QString>

#include <memory>
#include <optional>

namespace wendl {
class MeshDirectIngress;
class MeshRouter;
} // namespace wendl

namespace wendloper {

// The router's own ingress that it still owns and that is still current.
bool ingressOwnedNow(const wendl::MeshRouter &router, const std::shared_ptr<const wendl::MeshDirectIngress> &ingress);
// The link of the router's own ingress; none for any other.
std::optional<QString> ingressLinkOf(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress);

} // namespace wendloper

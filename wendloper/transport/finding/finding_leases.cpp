/*
 * Closes the held presence leases at shutdown and keeps weak records of ingresses by port, swept
 * whenever a new one is added.
 */
#include "transport/finding/finding_leases.h"

#include "service/finding/finding_presence_lease.h"

#include "mesh/mesh_direct_ingress.h"

namespace wendloper {

void FindingLeases::close()
{
    closed_ = true;
    // Moved out first, so a lease that calls removePresence while closing cannot disturb the loop.
    const std::set<std::shared_ptr<FindingPresenceLease>> presence = std::move(presence_);
    presence_.clear();
    for (const std::shared_ptr<FindingPresenceLease> &lease : presence) {
        lease->close();
    }
}

void FindingLeases::recordIngress(const void *port, const std::shared_ptr<const wendl::MeshDirectIngress> &ingress)
{
    for (auto it = ingress_.begin(); it != ingress_.end();) {
        it = it->expired() ? ingress_.erase(it) : std::next(it);
    }
    ingress_.insert(port, ingress);
}

bool FindingLeases::ingressRecorded(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const
{
    // Records are keyed by port, so finding an ingress means comparing identity across them all.
    for (auto it = ingress_.cbegin(); it != ingress_.cend(); ++it) {
        if (it->lock() == ingress) {
            return true;
        }
    }
    return false;
}

} // namespace wendloper

#pragma once

// What the transport keeps for finding between calls: the presence leases that shorten the
// announcement interval, the direct ingresses its contact ports were issued for, and whether
// finding closed for good.

#include <QHash>

#include <memory>
#include <set>
#include <vector>

namespace wendl {
class MeshDirectIngress;
} // namespace wendl

namespace wendloper {

class FindingPresenceLease;

class FindingLeases {
public:
    static constexpr int kMaxPresenceLeases = 1000;

    // Closed at shutdown; nothing opens again.
    bool closed() const { return closed_; }
    // Marks finding closed, then closes every presence lease held.
    void close();

    bool presenceFull() const { return int(presence_.size()) >= kMaxPresenceLeases; }
    bool hasPresence() const { return !presence_.empty(); }
    void addPresence(std::shared_ptr<FindingPresenceLease> lease) { presence_.insert(std::move(lease)); }
    void removePresence(const std::shared_ptr<FindingPresenceLease> &lease) { presence_.erase(lease); }
    std::vector<std::shared_ptr<FindingPresenceLease>> presence() const
    {
        return std::vector<std::shared_ptr<FindingPresenceLease>>(presence_.begin(), presence_.end());
    }
    // A refresh checks every lease, and a lease that fails its check asks for another refresh:
    // only the outer one runs.
    bool refreshing() const { return refreshing_; }
    void setRefreshing(bool refreshing) { refreshing_ = refreshing; }

    // Records the ingress a contact port was issued for, under the port's key, after dropping
    // records whose ingress is gone.
    void recordIngress(const void *port, const std::shared_ptr<const wendl::MeshDirectIngress> &ingress);
    bool ingressRecorded(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const;

private:
    bool closed_ = false;
    bool refreshing_ = false;
    std::set<std::shared_ptr<FindingPresenceLease>> presence_;
    QHash<const void *, std::weak_ptr<const wendl::MeshDirectIngress>> ingress_;
};

} // namespace wendloper

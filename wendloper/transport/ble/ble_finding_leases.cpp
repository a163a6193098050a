/*
 * Ties three kinds of finding lease to checks that run when a lease is used, not in the
 * background. A live check that fails or throws closes the lease on the spot, and the signal lease
 * adds authorization and ownership of its ingress. Closing goes through runOnce(), which marks the
 * lease closed before it runs the release, so a release that calls back into the lease finds it
 * closed.
 */
#include "transport/ble/ble_finding_leases.h"

#include "transport/ble/ble_mesh_router.h"

namespace wendloper {
namespace {

// A check that raises counts as failed.
bool holds(const std::function<bool()> &check)
{
    try {
        // An unset check fails too.
        return check && check();
    } catch (...) {
        return false;
    }
}

void runOnce(bool &closed, std::function<void()> &release)
{
    if (closed) {
        return;
    }
    closed = true;
    // Runs from a local, so the callable stays alive even if the release replaces or drops the
    // member it came from.
    if (auto run = std::move(release)) {
        release = nullptr;
        run();
    }
}

} // namespace

BleFindingSignalLease::BleFindingSignalLease(std::shared_ptr<const wendl::MeshDirectIngress> ingress, QString device,
                                             Check live, Check authorized, Owns owns, Facts facts,
                                             std::unique_ptr<wendl::FindingSignalFilter> filter,
                                             std::function<void()> release)
    : ingress_(std::move(ingress)), device_(std::move(device)), live_(std::move(live)),
      authorized_(std::move(authorized)), owns_(std::move(owns)), facts_(std::move(facts)),
      filter_(std::move(filter)), release_(std::move(release))
{
}

bool BleFindingSignalLease::current()
{
    if (closed_) {
        return false;
    }
    // The copy keeps the token alive should a check lead to renew() and replace the member.
    const auto ingress = ingress_;
    if (holds(live_) && holds(authorized_) && holds([&] { return owns_(*ingress); })) {
        return true;
    }
    close();
    return false;
}

bool BleFindingSignalLease::renew(std::shared_ptr<const wendl::MeshDirectIngress> ingress)
{
    if (!ingress || !current()) {
        return false;
    }
    const std::optional<BleIngressFacts> now = facts_(*ingress_);
    const std::optional<BleIngressFacts> next = facts_(*ingress);
    // Both tokens are resolved to facts and compared: the same peer on another link is refused. A
    // refusal here leaves the lease open with its old ingress.
    if (!now || !next || next->peerId != now->peerId || next->linkId != now->linkId
        || next->medium != wendl::MeshLinkMedium::bluetooth || !holds([&] { return owns_(*ingress); })) {
        return false;
    }
    ingress_ = std::move(ingress);
    return true;
}

std::optional<wendl::FindingSignalReading> BleFindingSignalLease::reading()
{
    if (!current()) {
        return std::nullopt;
    }
    return filter_->reading();
}

void BleFindingSignalLease::close()
{
    if (closed_) {
        return;
    }
    filter_->reset();
    runOnce(closed_, release_);
}

bool BleFindingSignalLease::_observe(const BleEvent &event)
{
    // Events of other devices, or without strength or time, drop out before current(), so they
    // cannot run the checks or close the lease.
    if (event.device != device_ || !event.rssi || !event.seenAt || !current()) {
        return false;
    }
    return filter_->observe(*event.rssi, *event.seenAt);
}

BleFindingRoleLease::BleFindingRoleLease(Peer peer, bool wantsCentral, std::function<bool()> live,
                                         std::function<void()> release)
    : peer_(std::move(peer)), wantsCentral_(wantsCentral), live_(std::move(live)), release_(std::move(release))
{
}

std::optional<QString> BleFindingRoleLease::peer()
{
    if (closed_) {
        return std::nullopt;
    }
    if (!holds(live_)) {
        close();
        return std::nullopt;
    }
    try {
        // An empty answer here leaves the lease open: there is just no peer now. A throwing peer
        // function closes it.
        return peer_ ? peer_() : std::nullopt;
    } catch (...) {
        close();
        return std::nullopt;
    }
}

void BleFindingRoleLease::close()
{
    runOnce(closed_, release_);
}

BleFindingScanLease::BleFindingScanLease(std::function<bool()> live, std::function<void()> release)
    : live_(std::move(live)), release_(std::move(release))
{
}

bool BleFindingScanLease::current()
{
    if (closed_) {
        return false;
    }
    if (holds(live_)) {
        return true;
    }
    close();
    return false;
}

void BleFindingScanLease::close()
{
    runOnce(closed_, release_);
}

} // namespace wendloper

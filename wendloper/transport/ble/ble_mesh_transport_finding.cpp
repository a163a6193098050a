// The leases device finding holds: link roles, scans and signal captures.

#include "transport/ble/ble_mesh_transport_p.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::StateError;

// Which role the finding leases for this peer ask for: true for central, false for peripheral.
// None both when no lease names the peer and when leases ask for both roles, so contradicting
// leases cancel out and _preferredCentral falls back to comparing ids.
std::optional<bool> BleMeshTransport::State::_findingCentral(const QString &peer)
{
    bool central = false;
    bool peripheral = false;
    // Iterates over a copy, because a lease that closes runs its releaser, which erases from this
    // very list.
    for (const auto &lease : std::vector(roleLeases)) {
        if (lease->peer() == peer) {
            (lease->wantsCentral() ? central : peripheral) = true;
        }
    }
    if (central == peripheral) {
        return std::nullopt;
    }
    return central;
}

void BleMeshTransport::State::refreshFindingScans()
{
    // Releasing a scan lease calls this method again. When that happens during the loops below,
    // the nested call returns at once and the outer pass picks up the result.
    if (refreshingFindingScans) {
        return;
    }
    refreshingFindingScans = true;
    // The results are not used here. The calls matter for leases that end while being asked, which
    // is why the scan list is judged only after both loops.
    for (const auto &lease : std::vector(roleLeases)) {
        lease->peer();
    }
    for (const auto &lease : std::vector(scanLeases)) {
        lease->current();
    }
    const bool active = !scanLeases.empty();
    // Only the first scan lease opened and the last one gone touch the schedule; a second lease
    // finds the flag already set and changes nothing.
    if (active != findingScanActive) {
        changeSchedule([&] { findingScanActive = active; });
    }
    refreshingFindingScans = false;
}

// Wraps the holder's check with the transport's own state. The weak reference lets a lease outlive
// the transport and simply read as not live, and the holder's check is not asked once the
// transport is stopped or disposed.
BleMeshTransport::Check BleMeshTransport::State::liveCheck(Check live)
{
    std::weak_ptr<State> weak = weak_from_this();
    return [weak, live = std::move(live)] {
        auto self = weak.lock();
        return self && self->started && !self->disposed && holds(live);
    };
}

// Builds the callback that takes a lease off its list; the member pointer says which list. The
// lease pointer serves only for comparison and is not dereferenced, and the state is held weakly
// because the state itself owns the leases that hold this callback. Only scan leases ask for a
// refresh, as only their list decides whether the finding scan is active.
template<typename Lease>
std::function<void()> BleMeshTransport::State::releaser(std::weak_ptr<State> weak,
                                                        std::vector<std::shared_ptr<Lease>> State::*set,
                                                        const Lease *lease, bool refresh)
{
    return [weak, set, lease, refresh] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto &leases = (*self).*set;
        leases.erase(std::remove_if(leases.begin(), leases.end(),
                                    [lease](const auto &held) { return held.get() == lease; }),
                     leases.end());
        if (refresh) {
            self->refreshFindingScans();
        }
    };
}

void BleMeshTransport::State::closeFindingLeases()
{
    // Copies again, since each close may erase from the list being walked.
    for (const auto &lease : std::vector(scanLeases)) {
        lease->close();
    }
    for (const auto &lease : std::vector(roleLeases)) {
        lease->close();
    }
}

std::shared_ptr<BleFindingRoleLease> BleMeshTransport::openFindingRole(bool central, BleFindingRoleLease::Peer peer,
                                                                       Check live)
{
    State &state = *state_;
    // A holder whose check already fails gets the error here instead of a lease that is dead from
    // the start.
    if (state.disposed || !state.started || !holds(live)) {
        wendl::raise<StateError>("Finding role unavailable");
    }
    if (int(state.roleLeases.size()) >= maxRoleLeases) {
        wendl::raise<StateError>("Finding roles full");
    }
    auto lease = std::make_shared<BleFindingRoleLease>(std::move(peer), central, state.liveCheck(std::move(live)),
                                                       std::function<void()>());
    // Set after construction because the releaser needs the lease's address.
    lease->setRelease(State::releaser(state_, &State::roleLeases, lease.get(), false));
    state.roleLeases.push_back(lease);
    return lease;
}

std::shared_ptr<BleFindingScanLease> BleMeshTransport::openFindingScan(Check live)
{
    State &state = *state_;
    if (state.disposed || !state.started || !holds(live)) {
        wendl::raise<StateError>("Finding scan unavailable");
    }
    if (int(state.scanLeases.size()) >= maxScanLeases) {
        wendl::raise<StateError>("Finding scans full");
    }
    auto lease = std::make_shared<BleFindingScanLease>(state.liveCheck(std::move(live)), std::function<void()>());
    lease->setRelease(State::releaser(state_, &State::scanLeases, lease.get(), true));
    state.scanLeases.push_back(lease);
    // Turns the finding scan on at once for the first lease. Role leases need no such step: their
    // wish is read when a preferred central is worked out.
    state.refreshFindingScans();
    return lease;
}

// Returns null for every refusal, unlike the two methods above, which raise. The ingress must be a
// Bluetooth one the router still owns, and its link id must lead to a link this transport
// currently holds as central.
std::shared_ptr<BleFindingSignalLease>
BleMeshTransport::captureFindingSignal(std::shared_ptr<const wendl::MeshDirectIngress> ingress, Check authorized)
{
    State &state = *state_;
    if (!state.started || state.disposed || !ingress || !state.filters) {
        return nullptr;
    }
    const std::optional<BleIngressFacts> facts = state.router.ingressFacts(*ingress);
    if (!facts || facts->medium != wendl::MeshLinkMedium::bluetooth || !state.router.ownsDirectIngress(*ingress)) {
        return nullptr;
    }
    const std::optional<EndpointId> linkId = EndpointId::parse(facts->linkId);
    if (!linkId || !linkId->isBle()) {
        return nullptr;
    }
    const QString key = *linkId->blePhysicalKey();
    const LinkPtr link = state.linkAt(key);
    if (!link || link->meshLink() != facts->linkId || link->role != BleRole::central) {
        return nullptr;
    }
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<Link> weakLink = link;
    // Holds the state and the link weakly, so a lease keeps neither alive. The last comparison
    // ends the lease as soon as another link takes the same key, even if the old link object still
    // exists.
    Check live = [weak, weakLink, key] {
        auto self = weak.lock();
        auto held = weakLink.lock();
        return self && held && self->started && !self->disposed && held->attached && held->live()
               && self->linkAt(key) == held;
    };
    if (!live() || !holds(authorized)) {
        return nullptr;
    }
    // One capture per link: a new one closes its predecessor. The local copy keeps the old lease
    // alive during close(), whose releaser erases the map entry.
    if (auto old = state.signalLeases.find(key); old != state.signalLeases.end()) {
        std::shared_ptr<BleFindingSignalLease> replaced = old->second;
        replaced->close();
    }
    BleMeshRouter &router = state.router;
    auto lease = std::make_shared<BleFindingSignalLease>(
        std::move(ingress), link->device, std::move(live), std::move(authorized),
        [&router](const wendl::MeshDirectIngress &held) { return router.ownsDirectIngress(held); },
        [&router](const wendl::MeshDirectIngress &held) { return router.ingressFacts(held); },
        state.filters(wendl::FindingSignalTrend::steady, state.now), std::function<void()>());
    // Capturing the shared pointer would make the lease own itself through its callback. The raw
    // one is only compared, so a replaced lease that closes late leaves its successor in the map.
    const BleFindingSignalLease *raw = lease.get();
    lease->setRelease([weak, key, raw] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto found = self->signalLeases.find(key);
        if (found != self->signalLeases.end() && found->second.get() == raw) {
            self->signalLeases.erase(found);
        }
    });
    state.signalLeases[key] = lease;
    return lease;
}

void BleMeshTransport::refreshFindingScans()
{
    state_->refreshFindingScans();
}

} // namespace wendloper

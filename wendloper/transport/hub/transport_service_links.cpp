// Finding on the transport: the contact rules and fingerprints, the contact ports with their three
// delivery roads, the attached receiver, the Bluetooth role, scan and signal leases, and the
// presence leases with the announcement interval they set.

#include "transport/hub/transport_service.h"

#include "service/account/contact_access_service.h"
#include "service/finding/finding_presence_lease.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_leases.h"
#include "transport/finding/finding_receiver_binding.h"
#include "transport/stack/transport_stack.h"
#include "transport/wire/outgoing_envelope.h"

#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"

namespace wendloper {

namespace {

using Check = std::function<bool()>;

// Gives finding code handles on the transport whose permission is looked up again at use instead
// of being settled when they are made. A contact port, a signal, role or scan lease and a presence
// lease carry a callable that re-reads the service state through weak references, so a handle kept
// too long answers false. Outgoing controls go through a port's send, which picks a road by method
// and checks again after sealing. Incoming controls pass the same contact rule, get a port tied to
// the attached receiver and are handed to that receiver with it. Presence leases feed back into
// the mesh router's announcement interval, which is worked out anew when one is opened or ends.
constexpr wendl::Micros kDurableLifetime = std::chrono::seconds(86400);
// Lifetime given to the router for a probe or its reply: 20 seconds, against 86400 / 3600 = 24
// hours on the durable road.
constexpr wendl::Micros kDirectLifetime = std::chrono::seconds(20);

// An empty check and a check that throws both count as a refusal, so callers can combine foreign
// callables without guarding each one. A caller that wants no extra condition has to pass a
// callable returning true, as findingContactPort does.
bool holds(const Check &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

enum class FindingRoad { durable, direct, transient };

// Ring and ringStop share the durable road, while probe and probeReply take the direct one. A
// method not named here falls to the transient road, so a new method that must be stored or tied
// to Bluetooth has to be added to a case.
FindingRoad roadOf(wendl::FindingMethod method)
{
    switch (method) {
    case wendl::FindingMethod::permission:
    case wendl::FindingMethod::ring:
    case wendl::FindingMethod::ringStop:
        return FindingRoad::durable;
    case wendl::FindingMethod::probe:
    case wendl::FindingMethod::probeReply:
        return FindingRoad::direct;
    default:
        return FindingRoad::transient;
    }
}

QByteArray findingPacket(const wendl::FindingControl &control)
{
    return ApplicationEnvelope(ApplicationType::finding, control.toJson()).encode();
}

// Set once a port's check failed: a contact that lost access and regained it needs a new port.
struct PortCurrency {
    bool retired = false;
};

// Waits for the receives in flight, then frees the slot when it still holds the binding.
QCoro::Task<> detachFinding(std::shared_ptr<FindingReceiverBinding> binding, FeaturePorts::Detach detach)
{
    // Both parameters are taken by value, so the coroutine frame itself keeps the binding and the
    // detach callable alive across the wait.
    const wendl::Future<void> closing = binding->close();
    co_await closing;
    detach();
}

} // namespace

// Beyond the floor rule, the verified fingerprint has to exist and equal the one now known for the
// contact. The emptiness test is needed because two missing fingerprints would otherwise compare
// as equal.
bool TransportService::_findingContactAllowed(const QString &peerId) const
{
    if (!_floorContactAllowed(peerId)) {
        return false;
    }
    const QString verified = contacts_->verifiedFingerprint(peerId);
    return !verified.isEmpty() && verified == contacts_->knownFingerprint(peerId);
}

// Answers whether a direct control's arrival link can still be used: the ingress must come from
// the mesh router, have arrived over Bluetooth and still be owned by the current router. A null
// ingress gives false, which is also how an expired weak reference from a port's check ends.
bool TransportService::_findingIngressLive(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const
{
    if (!ingress || !stack_->mesh().isSet()) {
        return false;
    }
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    const wendl::MeshRouter &router = *stack_->mesh();
    return own && own->medium == wendl::MeshLinkMedium::bluetooth && router.ownsDirectIngress(*own);
}

FindingContactPort TransportService::findingContactPort(const QString &peerId) const
{
    // This port has no ingress, so it is not bound to one Bluetooth link and captureFindingSignal
    // will refuse it.
    return _findingContactPort(peerId, [] { return true; });
}

FindingContactPort TransportService::_findingContactPort(const QString &peerId, Check live,
                                                         std::shared_ptr<const wendl::MeshDirectIngress> ingress) const
{
    const std::weak_ptr<TransportStack> weak = stack_;
    const std::weak_ptr<FindingLeases> weakFinding = finding_;
    // Access revision and fingerprint are frozen when the port is made and compared on later
    // checks. If the revision reads 4 here and 5 later, the port is refused even though the
    // contact may be allowed again.
    const AccessRevision access = findingAccessRevision(peerId);
    const QString fingerprint = contacts_->verifiedFingerprint(peerId);
    // Held by pointer because std::function copies its captures: copies of the check, including
    // the one inside send, share one flag and retire together.
    const auto currency = std::make_shared<PortCurrency>();
    const std::weak_ptr<const wendl::MeshDirectIngress> weakIngress = ingress;
    // Remembered apart from the weak reference, since a port made without an ingress and a port
    // whose ingress has expired both lock to null. Only the second must be refused.
    const bool direct = bool(ingress);
    const TransportService *self = this;

    Check allowed = [weak, weakFinding, self, peerId, live, access, fingerprint, currency, weakIngress, direct] {
        const std::shared_ptr<TransportStack> s = weak.lock();
        const std::shared_ptr<FindingLeases> finding = weakFinding.lock();
        if (currency->retired) {
            return false;
        }
        // The order matters: self is a bare pointer and is followed only after the stack and the
        // leases have been locked. The outcome is latched below, so even a passing failure, such
        // as live answering false once, ends this port for good.
        const bool current = s && finding && holds(live) &&
                             (!direct || self->_findingIngressLive(weakIngress.lock())) && !finding->closed() &&
                             !s->disposing() && self->_findingContactAllowed(peerId) &&
                             self->contacts_->verifiedFingerprint(peerId) == fingerprint &&
                             self->findingAccessRevision(peerId) == access;
        if (!current) {
            currency->retired = true;
        }
        return current;
    };

    TransportService *mutableSelf = const_cast<TransportService *>(this);
    auto send = [weak, mutableSelf, peerId, allowed, weakIngress](wendl::FindingControl control,
                                                                  FindingContactPort::StillWanted stillWanted)
        -> QCoro::Task<> {
        // Joins the port's own check with the caller's wish to go on. The same callable is passed
        // down to the transient route, the link filter and the direct send options, so a
        // withdrawal can still be noticed after this method has handed the packet on.
        const Check both = [allowed, stillWanted] { return holds(allowed) && holds(stillWanted); };
        if (!both()) {
            wendl::raise<wendl::StateError>("Finding contact retired");
        }
        const std::shared_ptr<TransportStack> s = weak.lock();
        if (!s) {
            wendl::raise<wendl::StateError>("Finding contact retired");
        }
        TransportStack &stack = *s;
        // The mesh is addressed by the id of the contact's current public profile, not by peerId.
        // Without such a profile there is no address to send to, and the caller gets an error
        // instead of a silent drop.
        const std::optional<wendl::PeerProfile> wire =
            stack.discoveryIdentity().isSet() ? stack.discoveryIdentity()->currentPublicProfile(peerId) : std::nullopt;
        if (!wire || !stack.mesh().isSet()) {
            wendl::raise<wendl::StateError>("Finding route unavailable");
        }
        const QByteArray packet = findingPacket(control);
        const FindingRoad road = roadOf(control.method());
        // The transient road leaves before the sealing step: the route receives the plain packet
        // together with the check.
        if (road == FindingRoad::transient) {
            co_await mutableSelf->routes_->_sendTransientApplication(peerId, packet, both);
            co_return;
        }
        // The identity is remembered by id because sealing suspends and the current identity may
        // have changed by then. The signer is looked up again under this id, so sealing and
        // signing use the same identity.
        const QString identityId = stack.discoveryIdentity()->current().id();
        const wendl::MeshIdentity *sealer = stack.discoveryIdentity()->recipient(identityId);
        if (!sealer) {
            wendl::raise<wendl::StateError>(road == FindingRoad::durable ? "Finding operation retired"
                                                                         : "Finding direct send retired");
        }
        const QByteArray sealed = co_await mutableSelf->routes_->_sealMeshApplication(peerId, packet, sealer);
        // Everything read before the wait may be outdated. The stack is locked again, the signer
        // is fetched again and both checks are repeated; if one of them fails, the sealed packet
        // is dropped with an error and is not sent.
        const std::shared_ptr<TransportStack> after = weak.lock();
        const wendl::MeshIdentity *signer = after ? after->discoveryIdentity()->recipient(identityId) : nullptr;
        if (!both() || !signer) {
            wendl::raise<wendl::StateError>(road == FindingRoad::durable ? "Finding operation retired"
                                                                         : "Finding direct send retired");
        }
        wendl::MeshRouter &mesh = *after->mesh();
        if (road == FindingRoad::durable) {
            // No current check is set here, unlike in the direct options below, so the test just
            // above is the last look this method takes at whether the control is still wanted.
            wendl::MeshSendOptions options;
            options.lifetime = kDurableLifetime;
            options.recipientProfile = *wire;
            options.waitForAllLinks = false;
            options.priority = wendl::TransmissionPriority::control;
            co_await mesh.send(wire->id, sealed, signer, std::move(options));
            co_return;
        }
        // A probe leaves only over a physical Bluetooth link.
        const std::weak_ptr<TransportStack> weakAfter = after;
        // Decides link by link and repeats the checks at that moment. If the stack or the
        // Bluetooth transport is gone, the link is refused, so a probe does not fall back to
        // another medium.
        auto linkFilter = [weakAfter, both](const QString &linkId) {
            const std::shared_ptr<TransportStack> held = weakAfter.lock();
            BleMeshTransport *ble = held ? held->ble() : nullptr;
            return both() && ble && ble->ownsPhysicalLink(linkId);
        };
        wendl::MeshDirectSendOptions options;
        options.current = both;
        options.priority = wendl::TransmissionPriority::control;
        co_await mesh.sendDirect(wire->id, sealed, linkFilter, signer, kDirectLifetime, *wire, std::move(options));
    };

    if (ingress) {
        // Has to come before the return, which moves the ingress into the port.
        // captureFindingSignal later asks finding_ whether the ingress was recorded and gives no
        // lease otherwise.
        finding_->recordIngress(currency.get(), ingress);
    }
    return FindingContactPort{peerId, fingerprint, allowed, send, std::move(ingress)};
}

// Returns no value when the contact is not allowed. The lease checks rely on this: comparing an
// empty optional with a stored fingerprint is false, so lost access and a changed fingerprint are
// caught by one comparison.
std::optional<QString> TransportService::findingFingerprint(const QString &peerId) const
{
    if (!_findingContactAllowed(peerId)) {
        return std::nullopt;
    }
    return contacts_->verifiedFingerprint(peerId);
}

// Tells two kinds of no apart: it raises while the directory cannot be consulted, and returns
// empty when the contact has no standing. It tests the block and the selected restriction itself
// instead of using _findingContactAllowed, so its answer can differ from findingFingerprint.
std::optional<QString> TransportService::findingStandingFingerprint(const QString &peerId) const
{
    if (closed() || finding_->closed() || !stack_->identityReady()) {
        wendl::raise<wendl::StateError>("Finding verified directory unavailable");
    }
    const QString verified = contacts_->verifiedFingerprint(peerId);
    if (verified.isEmpty() || verified != contacts_->knownFingerprint(peerId) || _blocked(peerId)) {
        return std::nullopt;
    }
    // The restriction as the user selected it, whether or not it is in force now.
    if (stack_->dependencies().contactAccess->selectedRestriction() && !isAuthorizedContact(peerId)) {
        return std::nullopt;
    }
    return verified;
}

// One receiver can be attached at a time, and an empty callable is refused like an occupied slot.
// The returned detach closes the binding first, so ports made for this receiver stop being allowed
// before the slot is free again.
AsyncDetach TransportService::attachFindingReceiver(FindingTransport::Receiver receiver)
{
    if (!receiver || closed() || stack_->disposing() || finding_->closed() ||
        features_->attached(FeatureKind::finding)) {
        wendl::raise<wendl::StateError>("Finding receiver already owned or unavailable");
    }
    auto binding = std::make_shared<FindingReceiverBinding>(std::move(receiver));
    const FeaturePorts::Detach detach = *features_->attach<FeatureKind::finding>(binding);
    // The detach itself must not be a coroutine: its captures would go with the callable.
    return [binding, detach] { return detachFinding(binding, detach); };
}

// Contacts without access and payloads that do not parse are dropped quietly, but a direct-only
// control that lacks a live Bluetooth ingress raises. The arguments are taken by value so that
// they last through the wait at the end.
QCoro::Task<> TransportService::_receiveFinding(QString peerId, wendl::Json payload,
                                                std::shared_ptr<const wendl::MeshDirectIngress> ingress)
{
    if (!_findingContactAllowed(peerId)) {
        co_return;
    }
    const std::optional<wendl::FindingControl> control = wendl::FindingControl::parse(payload);
    if (!control) {
        co_return; // a foreign map
    }
    if (control->directOnly() && !_findingIngressLive(ingress)) {
        wendl::raise<wendl::StateError>("Direct finding ingress unavailable");
    }
    const std::shared_ptr<FindingReceiverBinding> binding = features_->get<FeatureKind::finding>();
    if (!binding || binding->closed()) {
        features_->dropUnattached(FeatureKind::finding, log());
        co_return;
    }
    // The port refers to the receiver weakly, so a port the receiver stores does not keep its own
    // binding alive, and it is refused once the binding closes.
    const std::weak_ptr<FindingReceiverBinding> weakBinding = binding;
    // The ingress goes along only for direct-only controls. Other controls get a port that
    // outlives the link they came over but cannot open a signal lease.
    FindingContactPort port = _findingContactPort(
        peerId,
        [weakBinding] {
            const std::shared_ptr<FindingReceiverBinding> held = weakBinding.lock();
            return held && !held->closed();
        },
        control->directOnly() ? std::move(ingress) : nullptr);
    if (!holds(port.allowed)) {
        co_return;
    }
    co_await binding->receive(std::move(port), *control);
}

QObject *TransportService::findingSignalChanges() const
{
    return stack_->ble();
}

std::shared_ptr<BleFindingSignalLease> TransportService::captureFindingSignal(const FindingContactPort &port,
                                                                              std::function<bool()> authorized)
{
    // A signal belongs to one physical link, so the port must carry an ingress that is still live,
    // and the fingerprint must still match. Refusals come back as null, not as an error.
    BleMeshTransport *ble = stack_->ble();
    if (!ble || !port.ingress || !_findingIngressLive(port.ingress) || !holds(port.allowed) ||
        findingFingerprint(port.peer) != port.fingerprint) {
        return nullptr;
    }
    if (!finding_->ingressRecorded(port.ingress)) {
        return nullptr;
    }
    const Check allowed = port.allowed;
    const QString peerId = port.peer;
    const QString fingerprint = port.fingerprint;
    const TransportService *self = this;
    const std::weak_ptr<TransportStack> weak = stack_;
    // The lease keeps copies of the port's check, peer and fingerprint, so it does not depend on
    // the caller's port object staying alive.
    return ble->captureFindingSignal(port.ingress, [weak, self, allowed, peerId, fingerprint, authorized] {
        return !weak.expired() && holds(allowed) && self->findingFingerprint(peerId) == fingerprint &&
               holds(authorized);
    });
}

std::shared_ptr<BleFindingRoleLease> TransportService::openFindingRole(const FindingContactPort &port, bool seeker,
                                                                       std::function<bool()> live)
{
    BleMeshTransport *ble = stack_->ble();
    if (!ble) {
        return nullptr;
    }
    const std::weak_ptr<TransportStack> weak = stack_;
    const TransportService *self = this;
    const QString peerId = port.peer;
    const QString fingerprint = port.fingerprint;
    const Check allowed = port.allowed;
    // Resolved on each call instead of once, because the contact's public id can change with
    // discovery rotation while the role stays open.
    BleFindingRoleLease::Peer peer = [weak, peerId]() -> std::optional<QString> {
        const std::shared_ptr<TransportStack> s = weak.lock();
        if (!s || !s->discoveryIdentity().isSet()) {
            return std::nullopt;
        }
        const std::optional<wendl::PeerProfile> wire = s->discoveryIdentity()->currentPublicProfile(peerId);
        return wire ? std::optional<QString>(wire->id) : std::nullopt;
    };
    // Only the seeker has to be in the foreground; the other side may hold its role while the app
    // is in the background.
    Check current = [weak, self, seeker, allowed, peerId, fingerprint, live] {
        return !weak.expired() && !self->closed() && (!seeker || self->findingForeground()) && holds(allowed) &&
               self->findingFingerprint(peerId) == fingerprint && holds(live);
    };
    return ble->openFindingRole(seeker, std::move(peer), std::move(current));
}

bool TransportService::findingForeground() const
{
    return stack_->uiForeground() && _hasUi();
}

std::shared_ptr<BleFindingScanLease> TransportService::openFindingScan(std::function<bool()> live)
{
    BleMeshTransport *ble = stack_->ble();
    if (!ble) {
        return nullptr;
    }
    const std::weak_ptr<TransportStack> weak = stack_;
    const TransportService *self = this;
    // A scan concerns no single contact, so there is no port check to lean on. The service, the
    // foreground, the login's permission to communicate and the caller's own condition are tested
    // directly.
    return ble->openFindingScan([weak, self, live] {
        const std::shared_ptr<TransportStack> s = weak.lock();
        return s && !self->closed() && s->uiForeground() && self->_hasUi() &&
               s->dependencies().login->communicationAllowed() && holds(live);
    });
}

std::shared_ptr<FindingPresenceLease> TransportService::openFindingPresence(std::function<bool()> live)
{
    // The lease is bound to the identity in use now. When another identity takes over, the ids
    // differ and the lease stops being current.
    const QString identityId =
        stack_->identity().isSet() ? stack_->identity()->id() : QString();
    if (closed() || stack_->disposing() || finding_->closed() || !holds(live) || finding_->presenceFull()) {
        wendl::raise<wendl::StateError>("Finding presence unavailable");
    }
    const std::weak_ptr<TransportStack> weak = stack_;
    const std::weak_ptr<FindingLeases> weakFinding = finding_;
    const TransportService *self = this;
    // The end callback needs the lease, which does not exist until the constructor returns, so it
    // reads this box, filled right afterwards. The content is weak because a strong pointer would
    // make the lease own itself and stay alive forever.
    auto held = std::make_shared<std::weak_ptr<FindingPresenceLease>>();
    auto lease = std::make_shared<FindingPresenceLease>(
        [weak, weakFinding, self, identityId, live] {
            const std::shared_ptr<TransportStack> stack = weak.lock();
            const std::shared_ptr<FindingLeases> finding = weakFinding.lock();
            return stack && finding && !self->closed() && !stack->disposing() && !finding->closed() &&
                   stack->identity().isSet() && stack->identity()->id() == identityId && holds(live);
        },
        [weakFinding, held, self] {
            const std::shared_ptr<FindingLeases> finding = weakFinding.lock();
            const std::shared_ptr<FindingPresenceLease> lease = held->lock();
            if (!finding || !lease) {
                return;
            }
            // Removal comes before the refresh so that the new interval is computed without this
            // lease.
            finding->removePresence(lease);
            const_cast<TransportService *>(self)->refreshFindingPresence();
        });
    *held = lease;
    finding_->addPresence(lease);
    refreshFindingPresence();
    return lease;
}

void TransportService::refreshFindingPresence()
{
    FindingLeases &finding = *finding_;
    // A lease's end callback calls this method too. While the loop below is running, the flag
    // turns such a nested call into a no-op, and the outer call sets the interval once at the end.
    if (finding.refreshing() || closed()) {
        return;
    }
    finding.setRefreshing(true);
    try {
        for (const std::shared_ptr<FindingPresenceLease> &lease : finding.presence()) {
            lease->current();
        }
    } catch (...) {
        // Without this reset, one throwing lease would leave the flag set, and later calls would
        // return early without updating the interval.
        finding.setRefreshing(false);
        throw;
    }
    finding.setRefreshing(false);
    if (!stack_->mesh().isSet()) {
        return;
    }
    const PowerSchedule schedule =
        stack_->powerSchedule().value_or(PowerSchedule::resolve(true, stack_->bleLinkCountValue() > 0));
    PowerSchedule::Seconds interval = schedule.announcementInterval();
    // Relay performance takes precedence: with it on, the powered relay interval is used even
    // while presence leases are held. Otherwise one held lease is enough to select the finding
    // interval, and with none the schedule's normal interval returns.
    if (stack_->relayPerformance()) {
        interval = schedule.asPoweredRelay().announcementInterval();
    } else if (finding.hasPresence()) {
        interval = schedule.findingAnnouncementInterval();
    }
    stack_->mesh()->setAnnouncementInterval(interval);
}

} // namespace wendloper

/*
 * Carries finding controls between contacts and the attached receiver, and hands out the Bluetooth
 * and presence leases that finding works with. Both directions use a contact port from
 * makeContactPort, which records the contact's fingerprint and access revision and compares them
 * again whenever its check runs. An outgoing control takes one of three roads, chosen by its
 * method; an incoming one is parsed, tested against the link it came over and given to the
 * binding. Callbacks hold this object weakly, so it must be owned by a shared_ptr. Closing leases_
 * retires contact ports and presence leases alike.
 */
#include "transport/finding/finding_links.h"

#include "service/account/contact_access_service.h"
#include "service/finding/finding_presence_lease.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_receiver_binding.h"
#include "model/application_envelope.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_router.h"

namespace wendloper {

namespace {

using Check = std::function<bool()>;

// 24 hours, given to the mesh as the lifetime of permission, ring and ringStop packets.
constexpr wendl::Micros kDurableLifetime = std::chrono::seconds(86400);
// 20 seconds, the lifetime of a probe or its reply, which are of no use once they are late.
constexpr wendl::Micros kDirectLifetime = std::chrono::seconds(20);

// An empty check and a throwing check both count as false, so a failed lookup inside a predicate
// refuses the operation instead of escaping to the caller.
bool holds(const Check &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

enum class FindingRoad { durable, direct, transient };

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
    // A method not named above goes transient, including one added to the enum later. One that
    // needs a day's lifetime or a direct link must be listed above.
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
    // Both parameters are taken by value, so the coroutine frame keeps the binding and the detach
    // alive across the wait.
    const wendl::Future<void> closing = binding->close();
    co_await closing;
    detach();
}

} // namespace

// The port and the contacts are kept as references and must outlive this object: callbacks test
// only that this object still exists before they reach through it.
FindingLinks::FindingLinks(TransportContext context, FindingLinksPort &port, ContactStanding &contacts,
                           std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), features_(std::move(features))
{
}

bool FindingLinks::contactAllowed(const QString &peerId) const
{
    if (!port_.floorContactAllowed(peerId)) {
        return false;
    }
    const QString verified = contacts_.verifiedFingerprint(peerId);
    // The empty test matters: without it, a contact with neither a verified nor a known
    // fingerprint would compare equal and pass.
    return !verified.isEmpty() && verified == contacts_.knownFingerprint(peerId);
}

bool FindingLinks::ingressLive(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const
{
    if (!ingress || !context_.mesh.isSet()) {
        return false;
    }
    // An ingress of another type fails the cast and counts as not live, as does one that came over
    // a medium other than Bluetooth.
    const auto *own = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    const wendl::MeshRouter &router = *context_.mesh;
    return own && own->medium == wendl::MeshLinkMedium::bluetooth && router.ownsDirectIngress(*own);
}

FindingContactPort FindingLinks::findingContactPort(const QString &peerId) const
{
    // No condition beyond the contact's own standing, and no ingress, so the port does not depend
    // on one particular link.
    return makeContactPort(peerId, [] { return true; });
}

// The revision and fingerprint are read once here, and the port is good only while both stay the
// same. A port made at revision 4 fails as soon as the revision reads 5, even if contactAllowed is
// true again by then.
FindingContactPort FindingLinks::makeContactPort(const QString &peerId, Check live,
                                                 std::shared_ptr<const wendl::MeshDirectIngress> ingress) const
{
    const std::weak_ptr<const FindingLinks> weak = weak_from_this();
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const QString fingerprint = contacts_.verifiedFingerprint(peerId);
    // Copies of the check share this object, so a failure seen through one copy retires the others
    // too.
    const auto currency = std::make_shared<PortCurrency>();
    // The check holds the ingress weakly and the returned port holds it strongly, so copies of the
    // check alone do not keep a link's ingress alive.
    const std::weak_ptr<const wendl::MeshDirectIngress> weakIngress = ingress;
    // Kept apart from the weak pointer, because an expired one looks the same as one that never
    // had an ingress. Without the flag, a port whose link is gone would pass as a port that needs
    // none.
    const bool direct = bool(ingress);

    Check allowed = [weak, peerId, live, access, fingerprint, currency, weakIngress, direct] {
        const std::shared_ptr<const FindingLinks> self = weak.lock();
        if (currency->retired) {
            return false;
        }
        // self is tested first because the later tests reach through it.
        const bool current = self && holds(live) && (!direct || self->ingressLive(weakIngress.lock())) &&
                             !self->leases_.closed() && !self->port_.disposing() && self->contactAllowed(peerId) &&
                             self->contacts_.verifiedFingerprint(peerId) == fingerprint &&
                             self->contacts_.findingAccessRevision(peerId) == access;
        // A single failure is final, even a passing one, so the caller has to ask for a new port.
        if (!current) {
            currency->retired = true;
        }
        return current;
    };

    // The captures live in the callable, not in the coroutine frame, and weak is read again after
    // the sealing wait. The caller must therefore keep the port's send alive until the task has
    // ended.
    auto send = [weak, peerId, allowed](wendl::FindingControl control,
                                        FindingContactPort::StillWanted stillWanted) -> QCoro::Task<> {
        // Joins the port's check with the caller's own, so that one predicate can be handed to the
        // transient send, the link filter and the direct send.
        const Check both = [allowed, stillWanted] { return holds(allowed) && holds(stillWanted); };
        if (!both()) {
            wendl::raise<wendl::StateError>("Finding contact retired");
        }
        std::shared_ptr<const FindingLinks> self = weak.lock();
        if (!self) {
            wendl::raise<wendl::StateError>("Finding contact retired");
        }
        // The stack stays while the send runs; the links are looked up again after each wait.
        const std::shared_ptr<const void> stack = self->context_.owner;
        const TransportContext &context = self->context_;
        // The mesh is addressed by the id in this public profile, while sealing and the transient
        // send take peerId.
        const std::optional<wendl::PeerProfile> wire =
            context.discoveryIdentity.isSet() ? context.discoveryIdentity->currentPublicProfile(peerId) : std::nullopt;
        // This stands before the choice of road, so a transient control also fails when the
        // contact has no public profile or the mesh is not set.
        if (!wire || !context.mesh.isSet()) {
            wendl::raise<wendl::StateError>("Finding route unavailable");
        }
        const QByteArray packet = findingPacket(control);
        const FindingRoad road = roadOf(control.method());
        if (road == FindingRoad::transient) {
            // The task is created while self is held, and self is released before the wait, so a
            // slow send does not keep this object alive.
            QCoro::Task<> sending = self->port_.sendTransient(peerId, packet, both);
            self.reset();
            co_await std::move(sending);
            co_return;
        }
        // discovery and mesh are still used after self is released below, so what they refer to
        // has to live as long as stack does.
        const SetByInitialize<wendl::DiscoveryIdentity> &discovery = context.discoveryIdentity;
        wendl::MeshRouter &mesh = *context.mesh;
        const QString identityId = discovery->current().id();
        const wendl::MeshIdentity *sealer = discovery->recipient(identityId);
        if (!sealer) {
            wendl::raise<wendl::StateError>(road == FindingRoad::durable ? "Finding operation retired"
                                                                         : "Finding direct send retired");
        }
        QCoro::Task<QByteArray> sealing = self->port_.sealMesh(peerId, packet, sealer);
        self.reset();
        const QByteArray sealed = co_await std::move(sealing);
        // Access or the identity can change while the packet is being sealed. The check runs
        // again, and the identity is looked up by its id instead of reusing the pointer from
        // before the wait.
        const wendl::MeshIdentity *signer = discovery->recipient(identityId);
        if (!both() || !signer) {
            wendl::raise<wendl::StateError>(road == FindingRoad::durable ? "Finding operation retired"
                                                                         : "Finding direct send retired");
        }
        if (road == FindingRoad::durable) {
            // These options carry no predicate: a port that retires after this point does not call
            // the packet back. The direct road below does pass its check along.
            wendl::MeshSendOptions options;
            options.lifetime = kDurableLifetime;
            options.recipientProfile = *wire;
            options.waitForAllLinks = false;
            options.priority = wendl::TransmissionPriority::control;
            co_await mesh.send(wire->id, sealed, signer, std::move(options));
            co_return;
        }
        // A probe leaves only over a physical Bluetooth link.
        auto linkFilter = [weak, both](const QString &linkId) {
            // The Bluetooth transport is asked for anew on each call, so the filter refuses the
            // link once the transport or this object is gone.
            const std::shared_ptr<const FindingLinks> held = weak.lock();
            BleMeshTransport *ble = held ? held->port_.ble() : nullptr;
            return both() && ble && ble->ownsPhysicalLink(linkId);
        };
        wendl::MeshDirectSendOptions options;
        options.current = both;
        options.priority = wendl::TransmissionPriority::control;
        co_await mesh.sendDirect(wire->id, sealed, linkFilter, signer, kDirectLifetime, *wire, std::move(options));
    };

    // captureFindingSignal accepts only an ingress recorded here. This must come before the
    // return, which moves the ingress into the port.
    if (ingress) {
        leases_.recordIngress(currency.get(), ingress);
    }
    return FindingContactPort{peerId, fingerprint, allowed, send, std::move(ingress)};
}

// Callers compare the result directly with a stored fingerprint: no value equals no string, so
// lost permission and a changed fingerprint fail the same comparison.
std::optional<QString> FindingLinks::findingFingerprint(const QString &peerId) const
{
    if (!contactAllowed(peerId)) {
        return std::nullopt;
    }
    return contacts_.verifiedFingerprint(peerId);
}

// Does not ask the floor rule, unlike contactAllowed. It raises when the directory cannot answer,
// so the caller can tell that apart from a contact without standing, which gives no value.
std::optional<QString> FindingLinks::findingStandingFingerprint(const QString &peerId) const
{
    if (context_.closed() || leases_.closed() || !port_.identityReady()) {
        wendl::raise<wendl::StateError>("Finding verified directory unavailable");
    }
    const QString verified = contacts_.verifiedFingerprint(peerId);
    if (verified.isEmpty() || verified != contacts_.knownFingerprint(peerId) || context_.blocked(peerId)) {
        return std::nullopt;
    }
    // The restriction as the user selected it, whether or not it is in force now.
    if (context_.dependencies.contactAccess->selectedRestriction() && !contacts_.isAuthorizedContact(peerId)) {
        return std::nullopt;
    }
    return verified;
}

AsyncDetach FindingLinks::attachFindingReceiver(FindingTransport::Receiver receiver)
{
    if (!receiver || context_.closed() || port_.disposing() || leases_.closed() ||
        features_->attached(FeatureKind::finding)) {
        wendl::raise<wendl::StateError>("Finding receiver already owned or unavailable");
    }
    auto binding = std::make_shared<FindingReceiverBinding>(std::move(receiver));
    // There is no wait between the attached test above and this call, so the slot is expected to
    // be free when the result is dereferenced.
    const FeaturePorts::Detach detach = *features_->attach<FeatureKind::finding>(binding);
    // The detach itself must not be a coroutine: its captures would go with the callable.
    return [binding, detach] { return detachFinding(binding, detach); };
}

QList<wendl::PeerProfile> FindingLinks::knownContacts() const
{
    return contacts_.knownContacts();
}

QSet<QString> FindingLinks::knownContactIds() const
{
    return contacts_.knownContactIds();
}

QStringList FindingLinks::authorizedContactIds() const
{
    return contacts_.authorizedContactIds();
}

bool FindingLinks::hasVerifiedIdentity(const QString &peerId) const
{
    return contacts_.hasVerifiedIdentity(peerId);
}

bool FindingLinks::hasConversationConsent(const QString &peerId) const
{
    return contacts_.hasConversationConsent(peerId);
}

QCoro::Task<> FindingLinks::receive(QString peerId, wendl::Json payload,
                                    std::shared_ptr<const wendl::MeshDirectIngress> ingress)
{
    // Tested before parsing, so a malformed payload from a contact that is not allowed is dropped
    // without raising.
    if (!contactAllowed(peerId)) {
        co_return;
    }
    const std::optional<wendl::FindingControl> control = wendl::FindingControl::parse(payload);
    if (!control) {
        co_return; // a foreign map
    }
    // A direct-only control without a live Bluetooth ingress raises, while the cases above end
    // quietly.
    if (control->directOnly() && !ingressLive(ingress)) {
        wendl::raise<wendl::StateError>("Direct finding ingress unavailable");
    }
    const std::shared_ptr<FindingReceiverBinding> binding = features_->get<FeatureKind::finding>();
    if (!binding || binding->closed()) {
        features_->dropUnattached(FeatureKind::finding, context_.log());
        co_return;
    }
    // The port goes to the receiver that the binding owns. A strong capture would let a port
    // stored there keep its own binding alive.
    const std::weak_ptr<FindingReceiverBinding> weakBinding = binding;
    // Only a direct-only control ties the port to its ingress. For the others, a reply stays
    // possible after the link they came over has gone.
    FindingContactPort port = makeContactPort(
        peerId,
        [weakBinding] {
            const std::shared_ptr<FindingReceiverBinding> held = weakBinding.lock();
            return held && !held->closed();
        },
        control->directOnly() ? std::move(ingress) : nullptr);
    // The binding would raise for a port that is not allowed; testing here drops the control
    // quietly instead.
    if (!holds(port.allowed)) {
        co_return;
    }
    co_await binding->receive(std::move(port), *control);
}

QObject *FindingLinks::findingSignalChanges() const
{
    return port_.ble();
}

std::shared_ptr<BleFindingSignalLease> FindingLinks::captureFindingSignal(const FindingContactPort &port,
                                                                          std::function<bool()> authorized)
{
    BleMeshTransport *ble = port_.ble();
    // A port from findingContactPort has no ingress and so gets no signal lease.
    if (!ble || !port.ingress || !ingressLive(port.ingress) || !holds(port.allowed) ||
        findingFingerprint(port.peer) != port.fingerprint) {
        return nullptr;
    }
    if (!leases_.ingressRecorded(port.ingress)) {
        return nullptr;
    }
    // Copied one by one, so that the lease's check does not hold the port and, through it, the
    // ingress.
    const Check allowed = port.allowed;
    const QString peerId = port.peer;
    const QString fingerprint = port.fingerprint;
    const std::weak_ptr<const FindingLinks> weak = weak_from_this();
    return ble->captureFindingSignal(port.ingress, [weak, allowed, peerId, fingerprint, authorized] {
        const std::shared_ptr<const FindingLinks> self = weak.lock();
        return self && holds(allowed) && self->findingFingerprint(peerId) == fingerprint && holds(authorized);
    });
}

std::shared_ptr<BleFindingRoleLease> FindingLinks::openFindingRole(const FindingContactPort &port, bool seeker,
                                                                   std::function<bool()> live)
{
    BleMeshTransport *ble = port_.ble();
    if (!ble) {
        return nullptr;
    }
    const std::weak_ptr<const FindingLinks> weak = weak_from_this();
    const QString peerId = port.peer;
    const QString fingerprint = port.fingerprint;
    const Check allowed = port.allowed;
    // Gives the contact's current public id on each call, not the one at opening, so the role
    // follows a change of id.
    BleFindingRoleLease::Peer peer = [weak, peerId]() -> std::optional<QString> {
        const std::shared_ptr<const FindingLinks> self = weak.lock();
        if (!self || !self->context_.discoveryIdentity.isSet()) {
            return std::nullopt;
        }
        const std::optional<wendl::PeerProfile> wire = self->context_.discoveryIdentity->currentPublicProfile(peerId);
        return wire ? std::optional<QString>(wire->id) : std::nullopt;
    };
    // Only a seeker needs the foreground; with seeker false the role stays current in the
    // background.
    Check current = [weak, seeker, allowed, peerId, fingerprint, live] {
        const std::shared_ptr<const FindingLinks> self = weak.lock();
        return self && !self->context_.closed() && (!seeker || self->findingForeground()) && holds(allowed) &&
               self->findingFingerprint(peerId) == fingerprint && holds(live);
    };
    return ble->openFindingRole(seeker, std::move(peer), std::move(current));
}

bool FindingLinks::findingForeground() const
{
    return port_.foreground();
}

std::shared_ptr<BleFindingScanLease> FindingLinks::openFindingScan(std::function<bool()> live)
{
    BleMeshTransport *ble = port_.ble();
    if (!ble) {
        return nullptr;
    }
    const std::weak_ptr<const FindingLinks> weak = weak_from_this();
    // A scan belongs to no contact, so no fingerprint or access revision is compared here.
    return ble->openFindingScan([weak, live] {
        const std::shared_ptr<const FindingLinks> self = weak.lock();
        return self && !self->context_.closed() && self->port_.foreground() &&
               self->context_.dependencies.login->communicationAllowed() && holds(live);
    });
}

std::shared_ptr<FindingPresenceLease> FindingLinks::openFindingPresence(std::function<bool()> live)
{
    // Fixed at opening: the lease stops being current once another identity takes over.
    const QString identityId = context_.identity.isSet() ? context_.identity->id() : QString();
    if (context_.closed() || port_.disposing() || leases_.closed() || !holds(live) || leases_.presenceFull()) {
        wendl::raise<wendl::StateError>("Finding presence unavailable");
    }
    const std::weak_ptr<FindingLinks> weak = weak_from_this();
    // The second callback needs the lease, which does not exist until make_shared returns, so it
    // gets this slot to be filled afterwards. The slot is weak because a strong pointer would make
    // the lease own itself and never be freed.
    auto held = std::make_shared<std::weak_ptr<FindingPresenceLease>>();
    auto lease = std::make_shared<FindingPresenceLease>(
        [weak, identityId, live] {
            const std::shared_ptr<FindingLinks> self = weak.lock();
            return self && !self->context_.closed() && !self->port_.disposing() && !self->leases_.closed() &&
                   self->context_.identity.isSet() && self->context_.identity->id() == identityId && holds(live);
        },
        [weak, held] {
            const std::shared_ptr<FindingLinks> self = weak.lock();
            const std::shared_ptr<FindingPresenceLease> lease = held->lock();
            if (!self || !lease) {
                return;
            }
            self->leases_.removePresence(lease);
            self->refreshFindingPresence();
        });
    *held = lease;
    // Added before the refresh, so that hasPresence already counts it when the interval is chosen.
    leases_.addPresence(lease);
    refreshFindingPresence();
    return lease;
}

void FindingLinks::refreshFindingPresence()
{
    // A lease that ends during the loop below can call this method again through its callback. The
    // flag makes that nested call return, and the outer run sets the interval afterwards.
    if (leases_.refreshing() || context_.closed()) {
        return;
    }
    leases_.setRefreshing(true);
    try {
        for (const std::shared_ptr<FindingPresenceLease> &lease : leases_.presence()) {
            lease->current();
        }
    } catch (...) {
        // Cleared on failure too, or later refreshes would return at the first test.
        leases_.setRefreshing(false);
        throw;
    }
    leases_.setRefreshing(false);
    if (!context_.mesh.isSet()) {
        return;
    }
    const PowerSchedule schedule = port_.powerSchedule();
    PowerSchedule::Seconds interval = schedule.announcementInterval();
    // Relay performance wins over presence: with both, the powered relay's interval applies. With
    // presence alone the finding interval applies, and the ordinary one returns at the first
    // refresh that finds no lease.
    if (port_.relayPerformance()) {
        interval = schedule.asPoweredRelay().announcementInterval();
    } else if (leases_.hasPresence()) {
        interval = schedule.findingAnnouncementInterval();
    }
    context_.mesh->setAnnouncementInterval(interval);
}

} // namespace wendloper

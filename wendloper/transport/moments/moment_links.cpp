/*
 * Ties contact moments to the mesh links that carry them. An endpoint is attached through a
 * binding, under which the code makes ports that seal and send on one direct link, authors that
 * sign for one contact, and receipts for received frames. Ports and authors carry a check over
 * policy, contact standing and keys, which is repeated around the steps that suspend. Owner tables
 * record which binding made an object, so that a stale or foreign one is told apart. Attaching
 * comes first: without a current binding nothing is made.
 */
#include "transport/moments/moment_links.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/logging_service.h"
#include "service/moments/moment_check.h"
#include "service/social/sociable_endpoint.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/contact_moment_port.h"
#include "transport/features/feature_ports.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/router_ingress.h"
#include "transport/ports/transport_ports.h"
#include "transport/ports/transport_log.h"
#include "transport/routes/envelope_routes.h"
#include "transport/sociable/wave_requests.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_received_lifetime.h"
#include "mesh/mesh_router.h"

namespace wendloper {

namespace {

using Check = MomentLinks::Check;
using wendl::MomentOperationCancelled;

constexpr wendl::Micros kMaxMomentLifetime = MomentLifetime::maxRemaining;

// A contact without keys counts as unknown. Callers rely on this when they dereference `identity`
// to compute a fingerprint without testing it again.
std::optional<wendl::PeerProfile> knownContact(const ContactStanding &contacts, const QString &peerId)
{
    for (const wendl::PeerProfile &known : contacts.knownContacts()) {
        if (known.id == peerId) {
            if (!known.identity) {
                return std::nullopt;
            }
            return known;
        }
    }
    return std::nullopt;
}

// Carries just the account id and the public keys. Ports and authors keep the result as a snapshot
// and compare it later with the identity's keys at that time, so it must be taken when they are
// made.
wendl::PeerProfile localProfileOf(const TransportContext &context, const QString &accountId)
{
    wendl::PeerProfile local;
    local.id = accountId;
    local.identity = context.identity->publicKeys();
    return local;
}

// The contact as its moments name it: the id, the name and the keys.
wendl::PeerProfile momentPeerOf(const wendl::PeerProfile &contact)
{
    wendl::PeerProfile peer;
    peer.id = contact.id;
    peer.name = contact.name;
    peer.identity = contact.identity;
    return peer;
}

// FormatError "Invalid moment contact" for an id that breaks the peer id rule.
wendl::MomentAudience contactAudience(const QString &peerId)
{
    return wendl::MomentAudience::contact(peerId);
}

// Remaining life of one send: the deadline only ever comes in, and a clock that runs back or a
// caller that allows nothing more exhausts it for good.
class SendLifetime {
public:
    // `first` is the allowance the sender has already read and range-checked; together with
    // `start` it sets the outermost deadline, which later calls can bring nearer but not push out.
    SendLifetime(std::function<wendl::Timestamp()> now, MomentRemaining caller, wendl::Timestamp start,
                 wendl::Micros first)
        : now_(std::move(now)), caller_(std::move(caller)), last_(start), deadline_(start.plusMicros(first.count()))
    {
    }

    wendl::Micros operator()()
    {
        if (exhausted_) {
            return wendl::Micros(0);
        }
        try {
            const wendl::Timestamp now = now_();
            const wendl::Micros allowed = caller_();
            // Each reading is compared with the previous one, not with the start, so even a small
            // step back after a long run is noticed.
            if (now < last_ || allowed < wendl::Micros(1)) {
                exhausted_ = true;
                return wendl::Micros(0);
            }
            last_ = now;
            const wendl::Timestamp pulled = now.plusMicros(allowed.count());
            // With a start at 0 s and a first allowance of 30 s, a call at 10 s that is allowed 50
            // s would reach 60 s, so the deadline stays at 30 s and 20 s are left. A call at 12 s
            // allowed 5 s pulls it in to 17 s, and no later answer moves it out again.
            if (pulled < deadline_) {
                deadline_ = pulled;
            }
            const std::int64_t left = deadline_.micros() - now.micros();
            if (left <= 0) {
                exhausted_ = true;
                return wendl::Micros(0);
            }
            return wendl::Micros(left);
        } catch (...) {
            // A clock or caller that throws ends the life as well, so callers see zero and need no
            // handling of their own.
            exhausted_ = true;
            return wendl::Micros(0);
        }
    }

private:
    std::function<wendl::Timestamp()> now_;
    MomentRemaining caller_;
    wendl::Timestamp last_;
    wendl::Timestamp deadline_;
    bool exhausted_ = false;
};

using MomentSigning = std::function<QCoro::Task<wendl::SignedMoment>(
    wendl::MomentAudience audience, const wendl::MeshIdentity &identity, std::function<bool()> allowed)>;

// The direct send of a sealed moment on the port's one link. Apart from the send's coroutine, so
// that the copies its call takes stay out of that coroutine's frame.
QCoro::Task<> sendOnLink(wendl::MeshRouter &mesh, const wendl::PeerProfile &recipient, const QString &linkId,
                         QByteArray sealed, const wendl::MeshIdentity *sender, wendl::Micros lifetime,
                         wendl::MeshDirectSendOptions options)
{
    // The lambda copies the link id because `linkId` is a reference that the running send must not
    // depend on. It accepts that one link alone, so the mesh does not pick another route to the
    // recipient.
    return mesh.sendDirect(
        recipient.id, std::move(sealed), [linkId](const QString &link) { return link == linkId; }, sender, lifetime,
        recipient, std::move(options));
}

// Being a coroutine, it reports a missing binding through the task, like any other cancellation.
// Its parameter holds the binding strongly for the length of the run, which the ports themselves
// do not: they keep a weak reference and lock it for each send.
QCoro::Task<> runInBinding(std::shared_ptr<ContactMomentBinding> binding, std::function<QCoro::Task<>()> body)
{
    if (!binding) {
        throw MomentOperationCancelled();
    }
    co_await binding->run(std::move(body));
}

QCoro::Task<wendl::SignedMoment> signInBinding(std::shared_ptr<ContactMomentBinding> binding,
                                               std::function<QCoro::Task<wendl::SignedMoment>()> body)
{
    if (!binding) {
        throw MomentOperationCancelled();
    }
    co_return co_await binding->run<wendl::SignedMoment>(std::move(body));
}

// The order is detach, close, wait: the binding is closed only after it has been detached, and the
// caller's task does not finish before the closing has settled.
QCoro::Task<> detachMoments(FeaturePorts::Detach detach, std::shared_ptr<ContactMomentBinding> binding)
{
    detach();
    const wendl::Future<void> closing = binding->close();
    co_await closing.settled();
}

} // namespace

MomentLinks::MomentLinks(TransportContext context, MomentLinksPort &port, ContactStanding &contacts,
                         MeshNoiseSessions &noise, WaveRequests &waves, std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), noise_(noise), waves_(waves),
      features_(std::move(features))
{
}

MomentLinks::~MomentLinks() = default;

// Null while no endpoint is attached. The other methods compare against this pointer to tell the
// current binding from an earlier one, so it must be read again after a suspension and not kept as
// proof.
std::shared_ptr<ContactMomentBinding> MomentLinks::binding() const
{
    return features_->get<FeatureKind::contactMoments>();
}

std::optional<QString> MomentLinks::contactIdentityFingerprint(const QString &peerId) const
{
    const QMap<QString, QString> known = contacts_.knownIdentities();
    const auto found = known.constFind(peerId);
    if (found == known.cend()) {
        return std::nullopt;
    }
    return *found;
}

// The tables are keyed by raw address, which a new object may take over once the old one is freed.
// The stored weak pointer must therefore lock to the very object asked about; otherwise the entry
// belongs to a dead predecessor and counts as no owner.
const MomentLinks::Owner *MomentLinks::ownerOf(const Owners &owners, const std::shared_ptr<const void> &object)
{
    const auto owner = owners.constFind(object.get());
    if (owner == owners.cend() || owner->object.lock() != object) {
        return nullptr;
    }
    return &*owner;
}

// Returns the binding that made `object` if it is still the attached one and open. Each attachment
// makes a new binding, so objects from an earlier attachment stay foreign even when the same
// endpoint is attached again.
std::shared_ptr<ContactMomentBinding> MomentLinks::currentBindingOf(const Owners &owners,
                                                                    const std::shared_ptr<const void> &object) const
{
    const Owner *owner = ownerOf(owners, object);
    std::shared_ptr<ContactMomentBinding> made = owner ? owner->binding.lock() : nullptr;
    if (!made || made != binding() || made->closed()) {
        return nullptr;
    }
    return made;
}

// Every insertion first drops the entries whose object has died, so a table holds no more than the
// live objects and the new one.
void MomentLinks::remember(Owners &owners, Owner owner)
{
    for (auto it = owners.begin(); it != owners.end();) {
        it = it->object.expired() ? owners.erase(it) : std::next(it);
    }
    // Read before the insert call: arguments are evaluated in no fixed order, so an address taken
    // inside the call could come from an `owner` already moved from.
    const void *address = owner.object.lock().get();
    owners.insert(address, std::move(owner));
}

QList<wendl::PeerProfile> MomentLinks::knownContacts() const
{
    return contacts_.knownContacts();
}

namespace {

// Destroying a QPropertyNotifier ends its observation, but a QMetaObject::Connection is a mere
// handle whose destruction leaves the connection in place. So the destructor has to disconnect
// those itself, and dropping the last reference to the watch ends everything.
struct MomentWatching {
    std::vector<QPropertyNotifier> notifiers;
    std::vector<QMetaObject::Connection> connections;
    ~MomentWatching()
    {
        for (const QMetaObject::Connection &connection : connections) {
            QObject::disconnect(connection);
        }
    }
};

} // namespace

MomentTransport::Watch MomentLinks::watchMomentContacts(std::function<void()> changed, bool groups)
{
    // The returned watch hides its type, and this cast is right only as long as watchShownMoments
    // makes a MomentWatching. Adding to that same object gives the caller one handle that ends all
    // the observations together.
    const std::shared_ptr<MomentWatching> watching =
        std::static_pointer_cast<MomentWatching>(watchShownMoments(changed));
    watching->notifiers.push_back(port_.pairingRevision().addNotifier(changed));
    if (groups) {
        watching->notifiers.push_back(port_.groups().addNotifier(changed));
        watching->notifiers.push_back(port_.groupsAvailable().addNotifier(changed));
    }
    return watching;
}

MomentTransport::Watch MomentLinks::watchShownMoments(std::function<void()> changed)
{
    auto watching = std::make_shared<MomentWatching>();
    watching->notifiers.push_back(contacts_.bindableKnownIdentities().addNotifier(changed));
    CommunityPolicyService *policy = &communityPolicy();
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, policy, changed));
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, policy, changed));
    BlacklistService *blacklist = context_.dependencies.blacklist;
    watching->connections.push_back(
        QObject::connect(blacklist, &BlacklistService::blacklistChanged, blacklist, changed));
    return watching;
}

wendl::TimeSource &MomentLinks::timeSource() const
{
    return *context_.platform.time;
}

QString MomentLinks::localIdentityFingerprint() const
{
    // The identity's id is the public id of its keys, computed once when it was made.
    return context_.identity->id();
}

CommunityPolicyService &MomentLinks::communityPolicy() const
{
    return *context_.dependencies.communityPolicy;
}

QCoro::Task<> MomentLinks::blockMomentAuthor(QString peerId)
{
    return context_.dependencies.blacklist->add(std::move(peerId));
}

// Records the contact's access revision and key fingerprint now and returns a check that compares
// them with the live values at each call, beside consent, block and policy. It holds the links
// weakly, so a check kept for long does not keep this object alive and fails once it is gone.
Check MomentLinks::captureMomentContactStanding(const QString &peerId) const
{
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const std::optional<QString> fingerprint = contactIdentityFingerprint(peerId);
    const std::weak_ptr<const MomentLinks> weak = weak_from_this();
    return [weak, peerId, access, fingerprint] {
        const std::shared_ptr<const MomentLinks> self = weak.lock();
        // `fingerprint` is tested on its own because an unknown contact gives an empty optional
        // both times, and two empty optionals would compare equal.
        return self && fingerprint && self->contacts_.findingAccessRevision(peerId) == access &&
               self->contactIdentityFingerprint(peerId) == fingerprint &&
               self->context_.hasConversationConsent(peerId) &&
               !self->context_.dependencies.blacklist->isBlacklisted(peerId) &&
               self->context_.dependencies.communityPolicy->showsProfile(peerId);
    };
}

AsyncDetach MomentLinks::attachContactMoments(std::shared_ptr<ContactMomentEndpoint> endpoint)
{
    const TransportDependencies &dependencies = context_.dependencies;
    // One binding at a time: an earlier one must be detached first. The endpoint's sociable part
    // must already be the one the wave requests use, and its account must be the login's device
    // id, because the checks of ports and authors demand both again later and would fail at once.
    if (!endpoint || context_.closed() || port_.disposing() || binding() || !endpoint->sociable() ||
        waves_.endpoint() != endpoint->sociable() || endpoint->accountId() != dependencies.login->deviceId()) {
        wendl::raise<wendl::StateError>("Moment endpoint unavailable");
    }
    CommunityPolicyService *policy = dependencies.communityPolicy;
    BlacklistService *blacklist = dependencies.blacklist;
    // The muted, hidden and block lists: any change makes every port and author stale.
    ContactMomentBinding::StopPolicy stop = [policy, blacklist](std::function<void()> changed) {
        QList<QMetaObject::Connection> connections;
        // Connected without a context object, so it is the returned function that ends these
        // connections before their senders do; the binding has to call it to stop listening.
        connections << QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, changed)
                    << QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, changed)
                    << QObject::connect(blacklist, &BlacklistService::blacklistChanged, changed);
        return [connections] {
            for (const QMetaObject::Connection &connection : connections) {
                QObject::disconnect(connection);
            }
        };
    };
    auto made = std::make_shared<ContactMomentBinding>(endpoint, std::move(stop));
    const FeaturePorts::Detach detach = *features_->attach<FeatureKind::contactMoments>(made);
    // The refresh waits for the current step to end, so the caller can receive its detach function
    // before any synchronisation starts. The state goes in as parameters because they live in the
    // coroutine's frame, while captures would die with the temporary lambda.
    wendl::runDetached(
        [](std::weak_ptr<MomentLinks> weak, std::weak_ptr<ContactMomentBinding> attached) -> QCoro::Task<> {
            co_await wendl::afterCurrentStep();
            const std::shared_ptr<MomentLinks> self = weak.lock();
            // Another endpoint may have been attached meanwhile, or none. `expired` is tested
            // separately because a dead binding and no current one would be two null pointers,
            // which compare equal.
            if (!self || attached.expired() || self->binding() != attached.lock() || self->context_.closed()) {
                co_return;
            }
            co_await self->refreshConnections();
        }(weak_from_this(), made),
        QStringLiteral("Moment connections refresh"));
    return [detach, made] { return detachMoments(detach, made); };
}

// An unmet condition gives null, except missing sociable support, which throws UnsupportedError;
// receive() and refreshConnections() catch that, while connectedContactMomentPort() tests for
// support beforehand. `expectedSession` and `ingress` tie the port to the session and link a frame
// came in on, and `originalPolicy` replaces a policy captured now. Without them the peer's current
// session and any direct link the mesh offers will do.
std::shared_ptr<ContactMomentPort> MomentLinks::makePort(const std::shared_ptr<ContactMomentBinding> &binding,
                                                         const QString &peerId, SessionPtr expectedSession,
                                                         Check originalPolicy,
                                                         std::shared_ptr<const wendl::MeshDirectIngress> ingress) const
{
    if (!binding || binding->closed()) {
        return nullptr;
    }
    // 1. A connected, undeclined private session (the expected one when given).
    const MeshNoiseRecord record = noise_.record(peerId);
    if (!sessionOpen(record.session) || (expectedSession && expectedSession != record.session)) {
        return nullptr;
    }
    // 2. A known contact with keys, and its current alias.
    const std::optional<wendl::PeerProfile> contact = knownContact(contacts_, peerId);
    if (!contact) {
        return nullptr;
    }
    // Two names for one peer are in play: the mesh is addressed with the id of this profile, while
    // the moments, the checks and the port use the contact's own id. Mixing them up would look for
    // a link under the wrong id.
    const std::optional<wendl::PeerProfile> wire = context_.discoveryIdentity->currentPublicProfile(peerId);
    if (!wire) {
        return nullptr;
    }
    // 3. Only peers that announced sociable support take moments.
    if (!record.session->peerSupportsSociable()) {
        wendl::raise<wendl::UnsupportedError>("Moment update required");
    }
    // 4. One direct link to the alias; the ingress's own link for a received frame. The send
    // checks its currency and lifetime on every write, which only a guarded writer does.
    wendl::MeshDirectEgressOptions options;
    options.requireGuardedWriter = true;
    if (ingress) {
        const std::optional<QString> link = ingressLinkOf(ingress);
        if (!link) {
            return nullptr;
        }
        options.linkId = *link;
    }
    const std::optional<wendl::MeshDirectEgress> egress = context_.mesh->directEgress(wire->id, options);
    if (!egress) {
        return nullptr;
    }
    // 5. What the port stands on.
    const std::shared_ptr<ContactMomentEndpoint> endpoint = binding->endpoint();
    // A policy captured earlier by the caller also covers changes since then. Capturing afresh
    // here would accept a frame or a preparation that began before such a change.
    const Check policy = originalPolicy ? originalPolicy : endpoint->capturePolicy();
    const QString account = endpoint->accountId();
    const wendl::PeerProfile local = localProfileOf(context_, account);
    const wendl::PeerProfile peer = momentPeerOf(*contact);
    const QString fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = binding->generation();
    const QString identityId = context_.discoveryIdentity->current().id();
    const SessionPtr session = record.session;
    const QString token = record.token;

    const std::weak_ptr<const MomentLinks> weak = weak_from_this();
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    // The links and the binding are held weakly. The binding's own table holds ports, and a strong
    // pointer back from a port's check would form a cycle that keeps both alive.
    const Check current = latchedMomentCheck([weak, weakBinding, endpoint, policy, generation, peerId, account, local,
                                              fingerprint, access, session, token, identityId, egress, ingress] {
        const std::shared_ptr<const MomentLinks> self = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        if (!self || !b) {
            return false;
        }
        const TransportContext &context = self->context_;
        const ContactStanding &contacts = self->contacts_;
        if (context.closed() || self->port_.disposing() || b->closed() || self->binding() != b ||
            self->waves_.endpoint() != endpoint->sociable()) {
            return false;
        }
        if (!endpoint->sociable()->canSend() || !policy() || b->generation() != generation ||
            !context.dependencies.communityPolicy->showsProfile(peerId)) {
            return false;
        }
        if (context.dependencies.login->deviceId() != account) {
            return false;
        }
        if (contacts.restrictedContacts() || !contacts._contactPermitted(peerId) ||
            !context.hasConversationConsent(peerId) || context.blocked(peerId)) {
            return false;
        }
        // These compare the snapshots taken above with the live values. A contact that was changed
        // and then looks the same by name or consent still fails when its access revision or its
        // keys differ, and so does a change of this device's own keys.
        if (contacts.findingAccessRevision(peerId) != access ||
            self->contactIdentityFingerprint(peerId) != fingerprint ||
            !wendl::momentKeysMatch(local, context.identity->publicKeys())) {
            return false;
        }
        // An open session alone is not enough. A send seals with the token and leaves under the
        // discovery identity recorded when the port was made, so either of them changing makes the
        // port stale and a new one is needed.
        const MeshNoiseRecord now = self->noise_.record(peerId);
        if (now.session != session || now.token != token || !sessionOpen(session) ||
            context.discoveryIdentity->current().id() != identityId) {
            return false;
        }
        if (!context.mesh->ownsDirectEgress(*egress) || !egress->current()) {
            return false;
        }
        // A port made for a received frame also ends when the mesh no longer owns the link entry
        // that frame came in on; a port made for sending has no ingress and skips this.
        return !ingress || ingressOwnedNow(*context.mesh, ingress);
    });
    // The numbered steps do not look at consent, blocks or restricted contacts. This first run of
    // the check does, so a port that would fail them is not handed out.
    if (!current()) {
        return nullptr;
    }

    // What every send of the port goes to, made once and shared by its sends.
    struct Target {
        QString peerId;
        wendl::PeerProfile local;
        SessionPtr session;
        QString token;
        QString identityId;
        wendl::PeerProfile recipient;
        QString linkId;
    };
    const auto target = std::make_shared<const Target>(
        Target{peerId, local, session, token, identityId, *wire, egress->linkId()});
    // The port's send. Consent, session, link or time can be lost during any suspension, so each
    // await in the body is followed by check(), and loss is reported as MomentOperationCancelled.
    // `wanted` is the wish of this one send; `current` belongs to the port and is shared by all
    // its sends.
    ContactMomentPort::Send send = [weak, weakBinding, current, target](wendl::SignedMoment moment,
                                                                        MomentRemaining remaining,
                                                                        Check wanted) -> QCoro::Task<> {
        std::function<QCoro::Task<>()> body = [weak, current, target, moment, remaining,
                                               wanted]() -> QCoro::Task<> {
            const auto check = [current, wanted] {
                if (!momentCheckHolds(current) || !momentCheckHolds(wanted)) {
                    throw MomentOperationCancelled();
                }
            };
            check();
            const std::shared_ptr<const MomentLinks> links = weak.lock();
            if (!links) {
                throw MomentOperationCancelled();
            }
            const std::function<wendl::Timestamp()> clock = links->context_.now;
            // The clock is read before the allowance, so time spent in between counts against the
            // send instead of lengthening it.
            const wendl::Timestamp start = clock();
            wendl::Micros first(0);
            try {
                first = remaining();
            } catch (...) {
                throw MomentOperationCancelled();
            }
            // The allowance must lie between one microsecond and the maximum, both included. A
            // longer one is refused and not shortened, so a caller has to keep within the limit
            // itself.
            if (first < wendl::Micros(1) || first > kMaxMomentLifetime) {
                throw MomentOperationCancelled();
            }
            auto lifetime = std::make_shared<SendLifetime>(clock, remaining, start, first);
            const MomentRemaining left = [lifetime] { return (*lifetime)(); };
            // Reports a lost right by throwing, from check(), and a used-up life by returning
            // false. Code that calls it directly has to cope with both.
            const Check allowed = [check, left] {
                check();
                return left() > wendl::Micros(0);
            };
            // Only the account's own packet made for exactly this contact leaves the device.
            const wendl::MomentAudience audience = contactAudience(target->peerId);
            // The value read is not used: the point is that a moment which cannot be read for this
            // audience and author fails here, before anything is sealed.
            co_await moment.read(
                audience, [target]() -> const wendl::PeerProfile & { return target->local; }, allowed);
            check();
            if (left() <= wendl::Micros(0)) {
                throw MomentOperationCancelled();
            }
            if (!target->session) {
                throw MomentOperationCancelled();
            }
            QByteArray sealed = co_await target->session->sealDatagram(encodeMomentFrame(moment), target->token);
            check();
            if (left() <= wendl::Micros(0)) {
                throw MomentOperationCancelled();
            }
            const std::shared_ptr<const MomentLinks> self = weak.lock();
            // Looked up by the id recorded with the port, not taken as the current identity, so
            // that the packet leaves under the identity the port's check compares. Null means that
            // it is no longer available, and the send is cancelled.
            const wendl::MeshIdentity *sender =
                self ? self->context_.discoveryIdentity->recipient(target->identityId) : nullptr;
            if (!self || !sender) {
                throw MomentOperationCancelled();
            }
            wendl::MeshDirectSendOptions options;
            // The mesh gets functions here, not results, so it can ask again about the right to
            // send and the time left while it is writing, after the last check in this body.
            // `first` remains the fixed upper limit passed beside them.
            options.current = [allowed] { return momentCheckHolds(allowed); };
            options.priority = wendl::TransmissionPriority::message;
            options.remainingLifetime = left;
            co_await sendOnLink(*self->context_.mesh, target->recipient, target->linkId, std::move(sealed), sender,
                                first, std::move(options));
            check();
        };
        return runInBinding(weakBinding.lock(), std::move(body));
    };
    auto port = std::make_shared<ContactMomentPort>(local, peer, current, std::move(send));
    // The ingress and the session are recorded so that ownsContactMomentReceipt() can later show
    // that a packet came in over exactly this port's link and session. For a port made to send,
    // the ingress is null.
    remember(portOwners_, Owner{port, binding, ingress, session});
    return port;
}

std::shared_ptr<ContactMomentPort>
MomentLinks::connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                        const QString &peerId) const
{
    const std::shared_ptr<ContactMomentBinding> attached = binding();
    if (!attached || attached->closed() || !endpoint || attached->endpoint() != endpoint) {
        return nullptr;
    }
    // A cached port is reused only while it is still owned and current; otherwise the new one
    // replaces it under the same peer id. This method does not start a session: without one that
    // supports moments it answers null, and prepareContactMomentPort() is the way to wait for one.
    if (const std::shared_ptr<ContactMomentPort> cached = attached->ports().value(peerId);
        cached && ownsContactMomentPort(endpoint, cached)) {
        return cached;
    }
    const MeshNoiseRecord record = noise_.record(peerId);
    if (!record.session || !record.session->peerSupportsSociable()) {
        return nullptr;
    }
    std::shared_ptr<ContactMomentPort> port = makePort(attached, peerId);
    if (port) {
        attached->ports().insert(peerId, port);
    }
    return port;
}

QCoro::Task<std::shared_ptr<ContactMomentPort>>
MomentLinks::prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId,
                                      StillWanted stillWanted)
{
    const std::shared_ptr<ContactMomentBinding> attached = binding();
    if (!attached || attached->closed() || !endpoint || attached->endpoint() != endpoint) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    // Policy, access revision, generation and fingerprint are captured before the wait for a
    // session. A change during the wait then cancels the preparation, where capturing afterwards
    // would silently accept the new state.
    const Check policy = endpoint->capturePolicy();
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = attached->generation();
    const std::optional<wendl::PeerProfile> contact = knownContact(contacts_, peerId);
    if (!contact) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    const QString fingerprint = wendl::MeshIdentity::publicId(*contact->identity);
    const std::weak_ptr<MomentLinks> weak = weak_from_this();
    const std::weak_ptr<ContactMomentBinding> weakBinding = attached;
    // Holds what can be judged before a session exists; session, token and link are left to
    // makePort(), which receives this check as its original policy and so carries it on into the
    // port.
    const Check policyCurrent = [weak, weakBinding, policy, access, generation, fingerprint, peerId] {
        const std::shared_ptr<MomentLinks> self = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        if (!self || !b) {
            return false;
        }
        const TransportContext &context = self->context_;
        const ContactStanding &contacts = self->contacts_;
        return !b->closed() && self->binding() == b && !context.closed() && !self->port_.disposing() && policy() &&
               context.hasConversationConsent(peerId) && contacts._contactPermitted(peerId) &&
               !context.blocked(peerId) && context.dependencies.communityPolicy->showsProfile(peerId) &&
               b->generation() == generation && !contacts.restrictedContacts() &&
               contacts.findingAccessRevision(peerId) == access &&
               self->contactIdentityFingerprint(peerId) == fingerprint;
    };
    // `stillWanted` counts during the preparation only. The finished port is given `policyCurrent`
    // without it, so the port does not go stale when the caller loses interest in this particular
    // request.
    const Check preparing = [policyCurrent, stillWanted] {
        return momentCheckHolds(policyCurrent) && momentCheckHolds(stillWanted);
    };
    // Failing before the wait gives a null port, failing after it throws MomentOperationCancelled,
    // so callers have to handle both outcomes.
    if (!preparing()) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    co_return co_await attached->run<std::shared_ptr<ContactMomentPort>>(
        [weak, weakBinding, peerId, preparing, policyCurrent]() -> QCoro::Task<std::shared_ptr<ContactMomentPort>> {
            const std::shared_ptr<MomentLinks> links = weak.lock();
            if (!links) {
                throw MomentOperationCancelled();
            }
            // Moments ride the mesh session alone, so one is asked for beside a local session too.
            QCoro::Task<> ready = links->noise_._prepareMeshSend(peerId, false, true);
            co_await std::move(ready);
            const std::shared_ptr<MomentLinks> self = weak.lock();
            const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
            if (!self || !b || !preparing()) {
                throw MomentOperationCancelled();
            }
            co_return self->makePort(b, peerId, {}, policyCurrent);
        });
}

// Prepares signing for one contact. Unlike a port it asks for no session and no link, so a moment
// can be signed while the contact is not connected. A missing binding or contact gives null, while
// a check that fails afterwards throws from the guard.
std::shared_ptr<ContactMomentAuthor>
MomentLinks::prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint, const QString &peerId,
                                        StillWanted stillWanted)
{
    const std::shared_ptr<ContactMomentBinding> attached = binding();
    if (!attached || attached->closed() || !endpoint || attached->endpoint() != endpoint) {
        return nullptr;
    }
    const std::optional<wendl::PeerProfile> contact = knownContact(contacts_, peerId);
    if (!contact) {
        return nullptr;
    }
    const QString account = endpoint->accountId();
    const wendl::PeerProfile local = localProfileOf(context_, account);
    const wendl::PeerProfile peer = momentPeerOf(*contact);
    const QString fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
    const Check policy = endpoint->capturePolicy();
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = attached->generation();
    const std::weak_ptr<const MomentLinks> weak = weak_from_this();
    const std::weak_ptr<ContactMomentBinding> weakBinding = attached;
    // The port's check without session, token, discovery identity and link. The sociable part must
    // still be able to send, and the local keys must still be those in `local`, since the
    // signature is made for that profile.
    const Check current = latchedMomentCheck([weak, weakBinding, endpoint, policy, generation, account, local,
                                              fingerprint, access, peerId] {
        const std::shared_ptr<const MomentLinks> self = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        if (!self || !b) {
            return false;
        }
        const TransportContext &context = self->context_;
        const ContactStanding &contacts = self->contacts_;
        return !context.closed() && !self->port_.disposing() && !b->closed() && self->binding() == b &&
               self->waves_.endpoint() == endpoint->sociable() && endpoint->sociable()->canSend() && policy() &&
               b->generation() == generation && context.dependencies.login->deviceId() == account &&
               !contacts.restrictedContacts() && context.hasConversationConsent(peerId) &&
               contacts._contactPermitted(peerId) && !context.blocked(peerId) &&
               context.dependencies.communityPolicy->showsProfile(peerId) &&
               contacts.findingAccessRevision(peerId) == access &&
               self->contactIdentityFingerprint(peerId) == fingerprint &&
               wendl::momentKeysMatch(local, context.identity->publicKeys());
    });
    const auto guard = [current](const Check &wanted) {
        if (!momentCheckHolds(current) || !momentCheckHolds(wanted)) {
            throw MomentOperationCancelled();
        }
    };
    guard(stillWanted);

    // Common path of publish and withdraw. It sets the audience to this one contact and signs with
    // the account's identity, so the two callers supply just the signing call and cannot choose
    // either. The guard runs again inside the binding, because time may pass between the request
    // and the body's start.
    const auto sign = [weak, weakBinding, guard, peerId](MomentSigning signing,
                                                          Check wanted) -> QCoro::Task<wendl::SignedMoment> {
        std::function<QCoro::Task<wendl::SignedMoment>()> body =
            [weak, guard, peerId, signing, wanted]() -> QCoro::Task<wendl::SignedMoment> {
            guard(wanted);
            const wendl::MomentAudience audience = contactAudience(peerId);
            const std::shared_ptr<const MomentLinks> self = weak.lock();
            if (!self) {
                throw MomentOperationCancelled();
            }
            // True is its only return value: a lost right leaves it as MomentOperationCancelled
            // and not as false.
            const Check allowed = [guard, wanted] {
                guard(wanted);
                return true;
            };
            co_return co_await signing(audience, *self->context_.identity, allowed);
        };
        return signInBinding(weakBinding.lock(), std::move(body));
    };
    ContactMomentAuthor::Publish publish = [sign, local](QString reference, QString text,
                                                         Check wanted) -> QCoro::Task<wendl::SignedMoment> {
        return sign(
            [local, reference, text](wendl::MomentAudience audience, const wendl::MeshIdentity &identity,
                                     Check allowed) {
                return wendl::SignedMoment::publish(std::move(audience), wendl::fixedMomentAuthor(local),
                                                    std::move(allowed), identity, text, reference);
            },
            std::move(wanted));
    };
    ContactMomentAuthor::Withdraw withdraw = [sign, local](wendl::SignedMoment publication,
                                                           Check wanted) -> QCoro::Task<wendl::SignedMoment> {
        return sign(
            [local, publication](wendl::MomentAudience audience, const wendl::MeshIdentity &identity, Check allowed) {
                return wendl::SignedMoment::withdraw(std::move(audience), wendl::fixedMomentAuthor(local),
                                                     std::move(allowed), identity, publication);
            },
            std::move(wanted));
    };
    auto author = std::make_shared<ContactMomentAuthor>(local, peer, current, std::move(publish), std::move(withdraw));
    remember(authorOwners_, Owner{author, attached, nullptr, {}});
    return author;
}

// A port is owned when the current binding made it, that binding serves this very endpoint, and
// the port's own check still holds. The pointer alone proves nothing, as an older port may still
// be in a caller's hands.
bool MomentLinks::ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                        const std::shared_ptr<ContactMomentPort> &port) const
{
    if (!port || !endpoint) {
        return false;
    }
    const std::shared_ptr<ContactMomentBinding> made = currentBindingOf(portOwners_, port);
    return made && made->endpoint() == endpoint && port->current();
}

bool MomentLinks::ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                          const std::shared_ptr<ContactMomentAuthor> &author) const
{
    if (!author || !endpoint) {
        return false;
    }
    const std::shared_ptr<ContactMomentBinding> made = currentBindingOf(authorOwners_, author);
    return made && made->endpoint() == endpoint && author->current();
}

// A receipt stands or falls with its port: the same current binding must have made both, and the
// port must still be current.
bool MomentLinks::ownsContactMomentReceipt(const std::shared_ptr<ContactMomentReceipt> &receipt) const
{
    if (!receipt || !receipt->port()) {
        return false;
    }
    const std::shared_ptr<ContactMomentBinding> made = currentBindingOf(receiptOwners_, receipt);
    if (!made) {
        return false;
    }
    const Owner *portOwner = ownerOf(portOwners_, receipt->port());
    if (!portOwner || portOwner->binding.lock() != made || !receipt->port()->current()) {
        return false;
    }
    const wendl::ReceivedSessionPacket &packet = receipt->packet();
    // Session and ingress are compared as pointers, so equal content from another frame does not
    // pass. The ingress must also be set, which rules out a receipt on a port made for sending,
    // since that port has none recorded.
    if (!packet.session || packet.session != portOwner->session || !packet.frame ||
        packet.frame->receivedLifetime() != receipt->lifetime() || !packet.frame->ingress() ||
        packet.frame->ingress() != portOwner->ingress) {
        return false;
    }
    return receipt->remaining() > wendl::Micros(0);
}

// Notes the binding, the policy and the generation in force now, for a frame that receive()
// handles later. What changes in between then counts against the frame. Null when nothing is
// attached or the session's peer lacks sociable support, and receive() refuses a frame without a
// scope.
std::shared_ptr<const ContactMomentScope> MomentLinks::captureIngress(const wendl::SecureSession *session) const
{
    const std::shared_ptr<ContactMomentBinding> attached = binding();
    if (!attached || attached->closed() || !session || !session->peerSupportsSociable()) {
        return nullptr;
    }
    auto scope = std::make_shared<ContactMomentScope>();
    scope->binding = attached;
    scope->policy = attached->endpoint()->capturePolicy();
    scope->generation = attached->generation();
    return scope;
}

QCoro::Task<> MomentLinks::receive(QString peerId, wendl::Json map, ApplicationIngress from)
{
    // Keeps this object alive across the endpoint's work, because the owner tables are consulted
    // again after that suspension.
    const std::shared_ptr<MomentLinks> self = shared_from_this();
    const std::shared_ptr<const ContactMomentScope> scope = from.originalMomentScope;
    const std::shared_ptr<ContactMomentBinding> made = scope ? scope->binding.lock() : nullptr;
    const SessionPtr session = from.socialSession;
    const std::optional<wendl::ReceivedSessionPacket> &packet = from.originalMomentReceipt;
    const wendl::Json *payload = wendl::json::field(map, "payload");
    const std::optional<QByteArray> data =
        payload ? wendl::json::bytesField(*payload, "data") : std::optional<QByteArray>();
    // A frame has to arrive with its scope, its session and a packet from that same session that
    // carries both a lifetime and an ingress. Anything missing is a FormatError; rights lost later
    // are reported as MomentOperationCancelled instead.
    if (!made || made->closed() || made != binding() || !session || !packet || !packet->session ||
        packet->session != session || !packet->frame || !packet->frame->receivedLifetime() ||
        !packet->frame->ingress() || !data) {
        wendl::raise<wendl::FormatError>("Original moment receipt unavailable");
    }
    const std::shared_ptr<const void> generation = scope->generation;
    const Check scopePolicy = scope->policy;
    const std::weak_ptr<ContactMomentBinding> weakBinding = made;
    const Check original = [weakBinding, generation, scopePolicy] {
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        return b && b->generation() == generation && momentCheckHolds(scopePolicy);
    };
    std::shared_ptr<ContactMomentPort> port;
    try {
        // Giving the frame's session and ingress makes a port on the link it came in on, or none
        // if the peer has since moved to another session. This happens before the data is parsed,
        // so a frame from a contact without standing is refused unread.
        port = makePort(made, peerId, session, original, packet->frame->ingress());
    } catch (const wendl::UnsupportedError &) {
        port = nullptr;
    }
    if (!port) {
        throw MomentOperationCancelled();
    }
    wendl::SignedMoment moment = wendl::SignedMoment::parse(*data);
    auto receipt = std::make_shared<ContactMomentReceipt>(port, std::move(moment), *packet,
                                                          packet->frame->receivedLifetime());
    remember(receiptOwners_, Owner{receipt, made, nullptr, {}});
    // Tested on both sides of the endpoint's work. The first test keeps it from seeing a receipt
    // that is already stale; the second makes the whole call fail if the port, the binding or the
    // packet's lifetime ended meanwhile.
    if (!ownsContactMomentReceipt(receipt)) {
        throw MomentOperationCancelled();
    }
    const std::shared_ptr<ContactMomentEndpoint> endpoint = made->endpoint();
    co_await made->run([endpoint, receipt]() { return endpoint->receive(receipt); });
    if (!ownsContactMomentReceipt(receipt)) {
        throw MomentOperationCancelled();
    }
}

// Brings the port table into line with the sessions: ports of peers without a session go, and each
// open session whose peer supports moments gets a port and one synchronisation if it has no
// current port.
QCoro::Task<> MomentLinks::refreshConnections()
{
    const std::shared_ptr<ContactMomentBinding> attached = binding();
    if (!attached || attached->closed()) {
        co_return;
    }
    QHash<QString, std::shared_ptr<ContactMomentPort>> &ports = attached->ports();
    for (auto it = ports.begin(); it != ports.end();) {
        // Erasing invalidates the iterator, so the loop continues from the one that erase returns.
        it = noise_.holds(it.key()) ? std::next(it) : ports.erase(it);
    }
    // The loop runs over its own map value, so records that change while synchronisations are
    // being started do not disturb its iterators.
    const QMap<QString, MeshNoiseRecord> sessions = noise_.records();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        const QString peerId = it.key();
        const SessionPtr session = it->session;
        if (!sessionOpen(session) || !session->peerSupportsSociable()) {
            continue;
        }
        // A current port is left alone, so repeated refreshes do not start its synchronisation
        // again. A stale one is replaced below under the same key.
        if (const std::shared_ptr<ContactMomentPort> known = ports.value(peerId); known && known->current()) {
            continue;
        }
        std::shared_ptr<ContactMomentPort> port;
        try {
            port = makePort(attached, peerId);
        } catch (...) {
            port = nullptr;
        }
        if (!port) {
            continue;
        }
        ports.insert(peerId, port);
        const std::shared_ptr<ContactMomentEndpoint> endpoint = attached->endpoint();
        // Detached, so a slow peer does not hold up the loop. Everything it needs goes in as
        // parameters, which live in the coroutine's frame after the lambda is gone. Cancellation
        // just means the port went stale and is dropped quietly; other errors are logged with the
        // peer id.
        wendl::runDetached(
            [](std::function<const Logger &()> log, std::shared_ptr<ContactMomentBinding> b,
               std::shared_ptr<ContactMomentEndpoint> e, std::shared_ptr<ContactMomentPort> p) -> QCoro::Task<> {
                try {
                    co_await b->run([e, p]() { return e->synchronize(p); });
                } catch (const MomentOperationCancelled &) {
                } catch (...) {
                    log().warning(QStringLiteral("Moment synchronisation with %1 failed: %2")
                                      .arg(p->peerId(), wendl::exceptionMessage(std::current_exception())));
                }
            }(context_.log, attached, endpoint, port),
            QStringLiteral("Moment synchronisation"));
    }
}

} // namespace wendloper

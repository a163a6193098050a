// Contact moments on the transport: the attached binding, ports to connected contacts, authors
// that sign for one contact, the moment receiver of the dispatch and the refresh that offers a
// contact the account's moments each time a new port to it is made. Moments travel only over a
// contact's connected private session and one direct link, never relayed.

#include "transport/hub/transport_service.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "transport/features/contact_moment_port.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/router_ingress.h"
#include "service/social/sociable_endpoint.h"
#include "transport/sociable/wave_requests.h"

#include "core/json.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_received_lifetime.h"

namespace wendloper {

namespace {

using Check = std::function<bool()>;
using wendl::MomentOperationCancelled;

constexpr wendl::Micros kMaxMomentLifetime = MomentLifetime::maxRemaining;

std::optional<wendl::PeerProfile> knownContact(const TransportService &transport, const QString &peerId)
{
    for (const wendl::PeerProfile &known : transport.knownContacts()) {
        if (known.id == peerId) {
            if (!known.identity) {
                return std::nullopt;
            }
            return known;
        }
    }
    return std::nullopt;
}

wendl::PeerProfile localProfileOf(const TransportServiceState &s, const QString &accountId)
{
    wendl::PeerProfile local;
    local.id = accountId;
    local.identity = s.stack().identity()->publicKeys();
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

template<typename Map>
void pruneOwners(Map &owners)
{
    for (auto it = owners.begin(); it != owners.end();) {
        it = it->object.expired() ? owners.erase(it) : std::next(it);
    }
}

using MomentOwners = QHash<const void *, TransportServiceState::MomentOwner>;

// The record of `object` when it is the object recorded at its address; otherwise null.
template<typename T>
const TransportServiceState::MomentOwner *ownerOf(const MomentOwners &owners, const std::shared_ptr<T> &object)
{
    const auto owner = owners.constFind(object.get());
    if (owner == owners.cend() || owner->object.lock() != object) {
        return nullptr;
    }
    return &*owner;
}

// The binding `object` was made for while it is still the attached, open one; otherwise null.
template<typename T>
std::shared_ptr<ContactMomentBinding> currentBindingOf(const TransportServiceState &s, const MomentOwners &owners,
                                                       const std::shared_ptr<T> &object)
{
    const TransportServiceState::MomentOwner *owner = ownerOf(owners, object);
    std::shared_ptr<ContactMomentBinding> binding = owner ? owner->binding.lock() : nullptr;
    if (!binding || binding != s.momentBinding() || binding->closed()) {
        return nullptr;
    }
    return binding;
}

// Remaining life of one send: the deadline only ever comes in, and a clock that runs back or a
// caller that allows nothing more exhausts it for good.
class SendLifetime {
public:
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
            if (now < last_ || allowed < wendl::Micros(1)) {
                exhausted_ = true;
                return wendl::Micros(0);
            }
            last_ = now;
            const wendl::Timestamp pulled = now.plusMicros(allowed.count());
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

QCoro::Task<> detachMoments(FeaturePorts::Detach detach, std::shared_ptr<ContactMomentBinding> binding)
{
    detach();
    const wendl::Future<void> closing = binding->close();
    co_await closing.settled();
}

} // namespace

BlacklistService &TransportService::blockList() const
{
    return *state_->_dependencies.blacklist;
}

CommunityPolicyService &TransportService::communityPolicy() const
{
    return *state_->_dependencies.communityPolicy;
}

std::function<bool()> TransportService::captureMomentContactStanding(const QString &peerId) const
{
    const AccessRevision access = findingAccessRevision(peerId);
    const std::optional<QString> fingerprint = contactIdentityFingerprint(peerId);
    const TransportService *t = this;
    return [t, peerId, access, fingerprint] {
        return fingerprint && t->findingAccessRevision(peerId) == access &&
               t->contactIdentityFingerprint(peerId) == fingerprint && t->hasConversationConsent(peerId) &&
               !t->blockList().isBlacklisted(peerId) && t->communityPolicy().showsProfile(peerId);
    };
}

QCoro::Task<> TransportService::blockMomentAuthor(QString peerId)
{
    return blockList().add(std::move(peerId));
}

namespace {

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

MomentTransport::Watch TransportService::watchMomentContacts(std::function<void()> changed, bool groups)
{
    const std::shared_ptr<MomentWatching> watching =
        std::static_pointer_cast<MomentWatching>(watchShownMoments(changed));
    watching->notifiers.push_back(bindablePairingRevision().addNotifier(changed));
    if (groups) {
        watching->notifiers.push_back(bindableGroups().addNotifier(changed));
        watching->notifiers.push_back(bindableGroupsAvailable().addNotifier(changed));
    }
    return watching;
}

MomentTransport::Watch TransportService::watchShownMoments(std::function<void()> changed)
{
    auto watching = std::make_shared<MomentWatching>();
    watching->notifiers.push_back(bindableKnownIdentities().addNotifier(changed));
    CommunityPolicyService *policy = &communityPolicy();
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, policy, changed));
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, policy, changed));
    BlacklistService *blacklist = &blockList();
    watching->connections.push_back(
        QObject::connect(blacklist, &BlacklistService::blacklistChanged, blacklist, changed));
    return watching;
}

AsyncDetach TransportService::attachContactMoments(std::shared_ptr<ContactMomentEndpoint> endpoint)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!endpoint || closed() || s->_disposing || s->momentBinding() || !endpoint->sociable() ||
        waves_->endpoint() != endpoint->sociable() || endpoint->accountId() != s->_dependencies.login->deviceId()) {
        wendl::raise<wendl::StateError>("Moment endpoint unavailable");
    }
    CommunityPolicyService *policy = s->_dependencies.communityPolicy;
    BlacklistService *blacklist = s->_dependencies.blacklist;
    // The muted, hidden and block lists: any change makes every port and author stale.
    ContactMomentBinding::StopPolicy stop = [policy, blacklist](std::function<void()> changed) {
        QList<QMetaObject::Connection> connections;
        connections << QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, changed)
                    << QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, changed)
                    << QObject::connect(blacklist, &BlacklistService::blacklistChanged, changed);
        return [connections] {
            for (const QMetaObject::Connection &connection : connections) {
                QObject::disconnect(connection);
            }
        };
    };
    auto binding = std::make_shared<ContactMomentBinding>(endpoint, std::move(stop));
    const FeaturePorts::Detach detach = *s->_features->attach<FeatureKind::contactMoments>(binding);
    const std::weak_ptr<TransportServiceState> weak = s;
    wendl::runDetached(
        [](TransportService *self, std::weak_ptr<TransportServiceState> weak,
           std::weak_ptr<ContactMomentBinding> made) -> QCoro::Task<> {
            co_await wendl::afterCurrentStep();
            const std::shared_ptr<TransportServiceState> st = weak.lock();
            if (!st || made.expired() || st->momentBinding() != made.lock() || self->closed()) {
                co_return;
            }
            co_await self->_refreshMomentConnections();
        }(this, weak, binding),
        QStringLiteral("Moment connections refresh"));
    return [detach, binding] { return detachMoments(detach, binding); };
}

std::shared_ptr<ContactMomentPort>
TransportService::_contactMomentPort(const std::shared_ptr<ContactMomentBinding> &binding, const QString &peerId,
                                     QPointer<wendl::SecureSession> expectedSession, Check originalPolicy,
                                     std::shared_ptr<const wendl::MeshDirectIngress> ingress) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    if (!binding || binding->closed()) {
        return nullptr;
    }
    // 1. A connected, undeclined private session (the expected one when given).
    const MeshNoiseRecord record = noise_->record(peerId);
    if (!_sessionOpen(record.session) || (expectedSession && expectedSession != record.session)) {
        return nullptr;
    }
    // 2. A known contact with keys, and its current alias.
    const std::optional<wendl::PeerProfile> contact = knownContact(*this, peerId);
    if (!contact) {
        return nullptr;
    }
    const std::optional<wendl::PeerProfile> wire = stack_->discoveryIdentity()->currentPublicProfile(peerId);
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
    const std::optional<wendl::MeshDirectEgress> egress = stack_->mesh()->directEgress(wire->id, options);
    if (!egress) {
        return nullptr;
    }
    // 5. What the port stands on.
    const std::shared_ptr<ContactMomentEndpoint> endpoint = binding->endpoint();
    const Check policy = originalPolicy ? originalPolicy : endpoint->capturePolicy();
    const QString account = endpoint->accountId();
    const wendl::PeerProfile local = localProfileOf(*s, account);
    const wendl::PeerProfile peer = momentPeerOf(*contact);
    const QString fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
    const AccessRevision access = findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = binding->generation();
    const QString identityId = stack_->discoveryIdentity()->current().id();
    const SessionPtr session = record.session;
    const QString token = record.token;

    const std::weak_ptr<TransportServiceState> weak = s;
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    const TransportService *self = this;
    const Check current = latchedMomentCheck([self, weak, weakBinding, endpoint, policy, generation, peerId, account,
                                              local, fingerprint, access, session, token, identityId, egress,
                                              ingress] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        if (!st || !b || self->closed() || st->_disposing || b->closed() || st->momentBinding() != b ||
            self->waves_->endpoint() != endpoint->sociable()) {
            return false;
        }
        if (!endpoint->sociable()->canSend() || !policy() || b->generation() != generation ||
            !st->_dependencies.communityPolicy->showsProfile(peerId)) {
            return false;
        }
        if (st->_dependencies.login->deviceId() != account || self->_profile().id != account) {
            return false;
        }
        if (self->restrictedContacts() || !self->_contactPermitted(peerId) ||
            !self->hasConversationConsent(peerId) || self->_blocked(peerId)) {
            return false;
        }
        if (self->findingAccessRevision(peerId) != access || self->contactIdentityFingerprint(peerId) != fingerprint ||
            !wendl::momentKeysMatch(local, st->stack().identity()->publicKeys())) {
            return false;
        }
        const MeshNoiseRecord now = self->noise_->record(peerId);
        if (now.session != session || now.token != token || !_sessionOpen(session) ||
            st->stack().discoveryIdentity()->current().id() != identityId) {
            return false;
        }
        if (!st->stack().mesh()->ownsDirectEgress(*egress) || !egress->current()) {
            return false;
        }
        return !ingress || ingressOwnedNow(*st->stack().mesh(), ingress);
    });
    if (!current()) {
        return nullptr;
    }

    const wendl::PeerProfile recipient = *wire;
    const QString linkId = egress->linkId();
    ContactMomentPort::Send send = [self, weak, weakBinding, current, peerId, local, session, token, identityId,
                                    recipient, linkId](wendl::SignedMoment moment, MomentRemaining remaining,
                                                       Check wanted) -> QCoro::Task<> {
        std::function<QCoro::Task<>()> body = [self, weak, current, peerId, local, session, token, identityId,
                                               recipient, linkId, moment, remaining, wanted]() -> QCoro::Task<> {
            const auto check = [current, wanted] {
                if (!momentCheckHolds(current) || !momentCheckHolds(wanted)) {
                    throw MomentOperationCancelled();
                }
            };
            check();
            const auto clock = [self] { return self->protocolNow(); };
            const wendl::Timestamp start = clock();
            wendl::Micros first(0);
            try {
                first = remaining();
            } catch (...) {
                throw MomentOperationCancelled();
            }
            if (first < wendl::Micros(1) || first > kMaxMomentLifetime) {
                throw MomentOperationCancelled();
            }
            auto lifetime = std::make_shared<SendLifetime>(clock, remaining, start, first);
            const MomentRemaining left = [lifetime] { return (*lifetime)(); };
            const Check allowed = [check, left] {
                check();
                return left() > wendl::Micros(0);
            };
            // Only the account's own packet made for exactly this contact leaves the device.
            const wendl::MomentAudience audience = contactAudience(peerId);
            co_await moment.read(audience, wendl::fixedMomentAuthor(local), allowed);
            check();
            if (left() <= wendl::Micros(0)) {
                throw MomentOperationCancelled();
            }
            if (!session) {
                throw MomentOperationCancelled();
            }
            QByteArray sealed = co_await session->sealDatagram(encodeMomentFrame(moment), token);
            check();
            if (left() <= wendl::Micros(0)) {
                throw MomentOperationCancelled();
            }
            const std::shared_ptr<TransportServiceState> st = weak.lock();
            const wendl::MeshIdentity *sender = st ? st->stack().discoveryIdentity()->recipient(identityId) : nullptr;
            if (!st || !sender) {
                throw MomentOperationCancelled();
            }
            wendl::MeshDirectSendOptions options;
            options.current = [allowed] { return momentCheckHolds(allowed); };
            options.priority = wendl::TransmissionPriority::message;
            options.remainingLifetime = left;
            co_await st->stack().mesh()->sendDirect(
                recipient.id, std::move(sealed), [linkId](const QString &link) { return link == linkId; }, sender,
                first, recipient, std::move(options));
            check();
        };
        return runInBinding(weakBinding.lock(), std::move(body));
    };
    auto port = std::make_shared<ContactMomentPort>(local, peer, current, std::move(send));
    pruneOwners(s->_momentPortOwners);
    s->_momentPortOwners.insert(port.get(), TransportServiceState::MomentOwner{port, binding, ingress, session});
    return port;
}

std::shared_ptr<ContactMomentPort>
TransportService::connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const QString &peerId) const
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<ContactMomentBinding> binding = s->momentBinding();
    if (!binding || binding->closed() || !endpoint || binding->endpoint() != endpoint) {
        return nullptr;
    }
    if (const std::shared_ptr<ContactMomentPort> cached = binding->ports().value(peerId);
        cached && ownsContactMomentPort(endpoint, cached)) {
        return cached;
    }
    const MeshNoiseRecord record = noise_->record(peerId);
    if (!record.session || !record.session->peerSupportsSociable()) {
        return nullptr;
    }
    std::shared_ptr<ContactMomentPort> port = _contactMomentPort(binding, peerId);
    if (port) {
        binding->ports().insert(peerId, port);
    }
    return port;
}

QCoro::Task<std::shared_ptr<ContactMomentPort>>
TransportService::prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId,
                                           StillWanted stillWanted)
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<ContactMomentBinding> binding = s->momentBinding();
    if (!binding || binding->closed() || !endpoint || binding->endpoint() != endpoint) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    const Check policy = endpoint->capturePolicy();
    const AccessRevision access = findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = binding->generation();
    const std::optional<wendl::PeerProfile> contact = knownContact(*this, peerId);
    if (!contact) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    const QString fingerprint = wendl::MeshIdentity::publicId(*contact->identity);
    const std::weak_ptr<TransportServiceState> weak = s;
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    const Check policyCurrent = [this, weak, weakBinding, policy, access, generation, fingerprint, peerId] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        return st && b && !b->closed() && st->momentBinding() == b && !closed() && !st->_disposing && policy() &&
               hasConversationConsent(peerId) && _contactPermitted(peerId) && !_blocked(peerId) &&
               st->_dependencies.communityPolicy->showsProfile(peerId) && b->generation() == generation &&
               !restrictedContacts() && findingAccessRevision(peerId) == access &&
               contactIdentityFingerprint(peerId) == fingerprint;
    };
    const Check preparing = [policyCurrent, stillWanted] {
        return momentCheckHolds(policyCurrent) && momentCheckHolds(stillWanted);
    };
    if (!preparing()) {
        co_return std::shared_ptr<ContactMomentPort>();
    }
    co_return co_await binding->run<std::shared_ptr<ContactMomentPort>>(
        [this, weakBinding, peerId, preparing, policyCurrent]() -> QCoro::Task<std::shared_ptr<ContactMomentPort>> {
            // Moments ride the mesh session alone, so one is asked for beside a local session too.
            QCoro::Task<> ready = noise_->_prepareMeshSend(peerId, false, true);
            co_await std::move(ready);
            const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
            if (!b || !preparing()) {
                throw MomentOperationCancelled();
            }
            co_return _contactMomentPort(b, peerId, {}, policyCurrent);
        });
}

std::shared_ptr<ContactMomentAuthor>
TransportService::prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const QString &peerId, StillWanted stillWanted)
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<ContactMomentBinding> binding = s->momentBinding();
    if (!binding || binding->closed() || !endpoint || binding->endpoint() != endpoint) {
        return nullptr;
    }
    const std::optional<wendl::PeerProfile> contact = knownContact(*this, peerId);
    if (!contact) {
        return nullptr;
    }
    const QString account = endpoint->accountId();
    const wendl::PeerProfile local = localProfileOf(*s, account);
    const wendl::PeerProfile peer = momentPeerOf(*contact);
    const QString fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
    const Check policy = endpoint->capturePolicy();
    const AccessRevision access = findingAccessRevision(peerId);
    const std::shared_ptr<const void> generation = binding->generation();
    const std::weak_ptr<TransportServiceState> weak = s;
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    const TransportService *self = this;
    const Check current = latchedMomentCheck([self, weak, weakBinding, endpoint, policy, generation, account, local,
                                              fingerprint, access, peerId] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        return st && b && !self->closed() && !st->_disposing && !b->closed() && st->momentBinding() == b &&
               self->waves_->endpoint() == endpoint->sociable() && endpoint->sociable()->canSend() && policy() &&
               b->generation() == generation && st->_dependencies.login->deviceId() == account &&
               self->_profile().id == account && !self->restrictedContacts() &&
               self->hasConversationConsent(peerId) && self->_contactPermitted(peerId) && !self->_blocked(peerId) &&
               st->_dependencies.communityPolicy->showsProfile(peerId) && self->findingAccessRevision(peerId) == access &&
               self->contactIdentityFingerprint(peerId) == fingerprint &&
               wendl::momentKeysMatch(local, st->stack().identity()->publicKeys());
    });
    const auto guard = [current](const Check &wanted) {
        if (!momentCheckHolds(current) || !momentCheckHolds(wanted)) {
            throw MomentOperationCancelled();
        }
    };
    guard(stillWanted);

    const auto sign = [weak, weakBinding, guard, peerId](MomentSigning signing,
                                                          Check wanted) -> QCoro::Task<wendl::SignedMoment> {
        std::function<QCoro::Task<wendl::SignedMoment>()> body =
            [weak, guard, peerId, signing, wanted]() -> QCoro::Task<wendl::SignedMoment> {
            guard(wanted);
            const wendl::MomentAudience audience = contactAudience(peerId);
            const std::shared_ptr<TransportServiceState> st = weak.lock();
            if (!st) {
                throw MomentOperationCancelled();
            }
            const Check allowed = [guard, wanted] {
                guard(wanted);
                return true;
            };
            co_return co_await signing(audience, *st->stack().identity(), allowed);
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
    pruneOwners(s->_momentAuthorOwners);
    s->_momentAuthorOwners.insert(author.get(), TransportServiceState::MomentOwner{author, binding, nullptr, {}});
    return author;
}

bool TransportService::ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const std::shared_ptr<ContactMomentPort> &port) const
{
    if (!port || !endpoint) {
        return false;
    }
    const std::shared_ptr<ContactMomentBinding> binding = currentBindingOf(*state_, state_->_momentPortOwners, port);
    return binding && binding->endpoint() == endpoint && port->current();
}

bool TransportService::ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                               const std::shared_ptr<ContactMomentAuthor> &author) const
{
    if (!author || !endpoint) {
        return false;
    }
    const std::shared_ptr<ContactMomentBinding> binding =
        currentBindingOf(*state_, state_->_momentAuthorOwners, author);
    return binding && binding->endpoint() == endpoint && author->current();
}

bool TransportService::ownsContactMomentReceipt(const std::shared_ptr<ContactMomentReceipt> &receipt) const
{
    if (!receipt || !receipt->port()) {
        return false;
    }
    const TransportServiceState &s = *state_;
    const std::shared_ptr<ContactMomentBinding> binding = currentBindingOf(s, s._momentReceiptOwners, receipt);
    if (!binding) {
        return false;
    }
    const TransportServiceState::MomentOwner *portOwner = ownerOf(s._momentPortOwners, receipt->port());
    if (!portOwner || portOwner->binding.lock() != binding || !receipt->port()->current()) {
        return false;
    }
    const wendl::ReceivedSessionPacket &packet = receipt->packet();
    if (!packet.session || packet.session != portOwner->session || !packet.frame ||
        packet.frame->receivedLifetime() != receipt->lifetime() || !packet.frame->ingress() ||
        packet.frame->ingress() != portOwner->ingress) {
        return false;
    }
    return receipt->remaining() > wendl::Micros(0);
}

std::shared_ptr<const ContactMomentScope> TransportService::_captureMomentIngress(const wendl::SecureSession *session) const
{
    const std::shared_ptr<ContactMomentBinding> binding = state_->momentBinding();
    if (!binding || binding->closed() || !session || !session->peerSupportsSociable()) {
        return nullptr;
    }
    auto scope = std::make_shared<ContactMomentScope>();
    scope->binding = binding;
    scope->policy = binding->endpoint()->capturePolicy();
    scope->generation = binding->generation();
    return scope;
}

QCoro::Task<> TransportService::_receiveContactMoment(QString peerId, wendl::Json map, ApplicationIngress from)
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<const ContactMomentScope> scope = from.originalMomentScope;
    const std::shared_ptr<ContactMomentBinding> binding = scope ? scope->binding.lock() : nullptr;
    const SessionPtr session = from.socialSession;
    const std::optional<wendl::ReceivedSessionPacket> &packet = from.originalMomentReceipt;
    const wendl::Json *payload = wendl::json::field(map, "payload");
    const std::optional<QByteArray> data =
        payload ? wendl::json::bytesField(*payload, "data") : std::optional<QByteArray>();
    if (!binding || binding->closed() || binding != s->momentBinding() || !session || !packet || !packet->session ||
        packet->session != session || !packet->frame || !packet->frame->receivedLifetime() ||
        !packet->frame->ingress() || !data) {
        wendl::raise<wendl::FormatError>("Original moment receipt unavailable");
    }
    const std::shared_ptr<const void> generation = scope->generation;
    const Check scopePolicy = scope->policy;
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    const Check original = [weakBinding, generation, scopePolicy] {
        const std::shared_ptr<ContactMomentBinding> b = weakBinding.lock();
        return b && b->generation() == generation && momentCheckHolds(scopePolicy);
    };
    std::shared_ptr<ContactMomentPort> port;
    try {
        port = _contactMomentPort(binding, peerId, session, original, packet->frame->ingress());
    } catch (const wendl::UnsupportedError &) {
        port = nullptr;
    }
    if (!port) {
        throw MomentOperationCancelled();
    }
    wendl::SignedMoment moment = wendl::SignedMoment::parse(*data);
    auto receipt = std::make_shared<ContactMomentReceipt>(port, std::move(moment), *packet,
                                                          packet->frame->receivedLifetime());
    pruneOwners(s->_momentReceiptOwners);
    s->_momentReceiptOwners.insert(receipt.get(), TransportServiceState::MomentOwner{receipt, binding, nullptr, {}});
    if (!ownsContactMomentReceipt(receipt)) {
        throw MomentOperationCancelled();
    }
    const std::shared_ptr<ContactMomentEndpoint> endpoint = binding->endpoint();
    co_await binding->run([endpoint, receipt]() { return endpoint->receive(receipt); });
    if (!ownsContactMomentReceipt(receipt)) {
        throw MomentOperationCancelled();
    }
}

QCoro::Task<> TransportService::_refreshMomentConnections()
{
    const std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<ContactMomentBinding> binding = s->momentBinding();
    if (!binding || binding->closed()) {
        co_return;
    }
    QHash<QString, std::shared_ptr<ContactMomentPort>> &ports = binding->ports();
    for (auto it = ports.begin(); it != ports.end();) {
        it = noise_->holds(it.key()) ? std::next(it) : ports.erase(it);
    }
    const QMap<QString, MeshNoiseRecord> sessions = noise_->records();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        const QString peerId = it.key();
        const SessionPtr session = it->session;
        if (!_sessionOpen(session) || !session->peerSupportsSociable()) {
            continue;
        }
        if (const std::shared_ptr<ContactMomentPort> known = ports.value(peerId); known && known->current()) {
            continue;
        }
        std::shared_ptr<ContactMomentPort> port;
        try {
            port = _contactMomentPort(binding, peerId);
        } catch (...) {
            port = nullptr;
        }
        if (!port) {
            continue;
        }
        ports.insert(peerId, port);
        const std::shared_ptr<ContactMomentEndpoint> endpoint = binding->endpoint();
        wendl::runDetached(
            [](const TransportService *self, std::shared_ptr<ContactMomentBinding> b,
               std::shared_ptr<ContactMomentEndpoint> e, std::shared_ptr<ContactMomentPort> p) -> QCoro::Task<> {
                try {
                    co_await b->run([e, p]() { return e->synchronize(p); });
                } catch (const MomentOperationCancelled &) {
                } catch (...) {
                    self->log().warning(QStringLiteral("Moment synchronisation with %1 failed: %2")
                                            .arg(p->peerId(), wendl::exceptionMessage(std::current_exception())));
                }
            }(this, binding, endpoint, port),
            QStringLiteral("Moment synchronisation"));
    }
}

} // namespace wendloper

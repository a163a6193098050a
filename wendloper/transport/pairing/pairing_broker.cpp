// Pairing over the mesh: requesting a pairing, the pairing frame, which side begins the session,
// admitting, serialising, cooling down and deferring received frames, the bookkeeping of pending
// requests and how a request ends; the connection requests the screens ask for.

#include "transport/pairing/pairing_broker.h"

#include "transport/local/local_sessions.h"
#include "service/social/sociable_endpoint.h"
#include "transport/sociable/wave_requests.h"
#include "transport/wire/endpoint_id.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/microtask_queue.h"
#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "core/time_source.h"
#include "session/session_incoming.h"
#include "transport/ports/transport_log.h"

#include <algorithm>

namespace wendloper {

namespace {

// 24 secure random bytes in base64url: 32 characters.
QString newSessionId()
{
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(24), true);
}

} // namespace

PairingBroker::PairingBroker(TransportContext context, PairingBrokerPort &port, WaveRequests &waves,
                             LocalSessions &local)
    : context_(std::move(context)), port_(port), waves_(waves), local_(local)
{
}

PairingBroker::~PairingBroker()
{
    releaseSessions();
}

bool PairingBroker::closing() const
{
    return context_.closed() || port_.disposing();
}

void PairingBroker::_startPairingTimer(const QString &alias, wendl::Micros lifetime)
{
    // The removal runs after the timer's callback, since it frees the timer, and only while this
    // timer is still the alias's.
    const std::weak_ptr<PairingBroker> weak = weak_from_this();
    // The timer's address is known only after singleShot has returned, so the callback reads it
    // from this shared slot, filled in below. If the alias has been given a new timer meanwhile,
    // the addresses differ and the old callback removes nothing.
    auto handle = std::make_shared<const wendl::Timer *>(nullptr);
    std::unique_ptr<wendl::Timer> timer = context_.platform.time->singleShot(lifetime, [weak, alias, handle] {
        wendl::MicrotaskQueue::post([weak, alias, handle] {
            const std::shared_ptr<PairingBroker> self = weak.lock();
            if (!self) {
                return;
            }
            const auto found = self->_pairingTimers.find(alias);
            if (found != self->_pairingTimers.end() && found->second.get() == *handle) {
                self->_removeRequest(alias);
            }
        });
    });
    *handle = timer.get();
    _pairingTimers[alias] = std::move(timer);
}

void PairingBroker::cancelPairingTimer(const QString &alias)
{
    if (auto timer = _pairingTimers.find(alias); timer != _pairingTimers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        _pairingTimers.erase(timer);
    }
}

void PairingBroker::recordCooldown(const QString &key)
{
    // Only a new key can push out an entry; renewing a key that is already there just moves its
    // end time.
    if (_pairingCooldowns.count(key) == 0 && _pairingCooldowns.size() >= std::size_t(kMaxPairingCooldowns)) {
        _pairingCooldowns.erase(_pairingCooldowns.begin());
    }
    _pairingCooldowns[key] = context_.now().plusMicros(kPairingCooldown.count());
}

void PairingBroker::retireToken(const QString &token)
{
    // _receivePairing refuses to begin a session with a token in this set, so late frames of an
    // ended pairing don't start it again. The set is bounded, so a token is remembered for a
    // limited time only.
    _retiredPairingTokens.insert(token);
    while (_retiredPairingTokens.size() > std::size_t(kMaxRetiredPairingTokens)) {
        _retiredPairingTokens.erase(_retiredPairingTokens.begin());
    }
}

int PairingBroker::_pendingPairingCount() const
{
    // requestMeshPeer holds this sum against kMaxPendingPairings, so an invite that is still
    // unanswered takes up a slot just as a running session does.
    return int(_pairingSessions.size() + _meshPairingPeers.size() + waves_.slotCount());
}

void PairingBroker::_signalPairingSlot()
{
    bumpPairingRevision();
    // The new signal is in place before the old one completes. A waiter that wakes, finds no slot
    // and waits again then waits on the new signal and not on the completed one.
    wendl::Completer<void> previous = std::exchange(_pairingSlotSignal, wendl::Completer<void>());
    if (!previous.isCompleted()) {
        previous.complete();
    }
}

bool PairingBroker::_isSessionCommit(const QByteArray &bytes)
{
    // Without a running session, a commit is the one kind of frame _receivePairing lets begin one,
    // so bytes that don't parse must answer false here and not raise.
    try {
        const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
        if (frame.type != wendl::BinaryFrameType::sessionControl) {
            return false;
        }
        return wendl::json::textField(wendl::BinaryCodec::decodeMap(frame.payload), "type") ==
               QStringLiteral("commit");
    } catch (const wendl::WendlError &) {
        return false; // not a frame the session would take either
    }
}

bool PairingBroker::_inPersonLink(const QString &linkId)
{
    // An id that doesn't parse counts as not in person. _sendPairing also passes this function to
    // the router as its link filter, so a change here alters both what is sent and what is
    // accepted.
    const std::optional<EndpointId> link = EndpointId::parse(linkId);
    return link && (link->isBle() || link->kind() == EndpointKind::lan);
}

bool PairingBroker::_hasDirectAdditionRoute(const QString &alias) const
{
    const QSet<QString> links = context_.mesh->directLinkIds(alias);
    // One BLE or LAN link is enough; an alias without direct links gets false.
    return std::any_of(links.cbegin(), links.cend(), [](const QString &link) { return _inPersonLink(link); });
}

bool PairingBroker::pairingUnderWay(const QString &alias) const
{
    return _pairingSessions.contains(alias) || _meshPairingPeers.contains(alias) || _outgoingPairing.contains(alias);
}

std::optional<wendl::Future<void>> PairingBroker::pairingWaiter(const QString &alias) const
{
    const auto waiter = _pairingWaiters.constFind(alias);
    // A completed waiter is treated like an absent one, so a caller is handed only a future that
    // is still open.
    if (waiter == _pairingWaiters.cend() || waiter->isCompleted()) {
        return std::nullopt;
    }
    return waiter->future();
}

bool PairingBroker::verificationCancelled(const wendl::SecureSession *session) const
{
    return _cancelledVerifications.contains(session);
}

void PairingBroker::forgetCancelledVerification(const wendl::SecureSession *session)
{
    _cancelledVerifications.remove(session);
}

// Answers false when the request is refused, but raises if the invite cannot be sent. The checks
// run without a suspension, so no other request can slip in between them and the bookkeeping that
// follows.
QCoro::Task<bool> PairingBroker::requestMeshPeer(QString alias, MeshPeerRequest request)
{
    if (closing() || !context_.dependencies.login->communicationAllowed()) {
        co_return false;
    }
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const bool verificationOnly = request.verificationOnly;
    const bool inPerson = request.inPerson;
    wendl::MeshRouter &mesh = *context_.mesh;
    wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;
    if (request.wave) {
        // A wave must come from the user and cannot be combined with verification or an in-person
        // addition. A missing waveGestureCurrent counts as a gesture that is still current.
        if (!request.requestedByUser || verificationOnly || inPerson || !waves_.endpoint() ||
            !waves_.endpoint()->canSend() || !mesh.hasRoute(alias) || waves_.wavePending(alias) ||
            _outgoingPairing.contains(alias) || (request.waveGestureCurrent && !request.waveGestureCurrent()) ||
            !waves_._wavePeerAllowed(alias, true)) {
            co_return false;
        }
    }
    // An in-person addition needs the user, an active addition and a direct BLE or LAN link; a
    // route through the mesh alone is not enough.
    if (inPerson && (!request.requestedByUser || verificationOnly || !port_.inPersonAdditionActive() ||
                     !_hasDirectAdditionRoute(alias))) {
        co_return false;
    }
    const std::optional<wendl::PeerProfile> profile = mesh.peerProfile(alias);
    if (!profile || context_.blocked(profile->id)) {
        co_return false;
    }
    if (_pairingSessions.contains(alias) || _meshPairingPeers.contains(alias)) {
        co_return false;
    }
    const std::optional<wendl::PeerProfile> authenticated = discovery.authenticated(alias);
    if (verificationOnly && !authenticated) {
        co_return false;
    }
    // A recognised profile is enough to treat the alias as a contact here, while verification has
    // already required an authenticated one above.
    const std::optional<wendl::PeerProfile> contact = authenticated ? authenticated : _recognized(*profile);
    if (port_.restrictedContacts() && !inPerson && (!contact || !port_.contactPermitted(contact->id))) {
        co_return false;
    }
    if (contact && !verificationOnly) {
        // One conversation pairing per person at a time.
        QStringList pending = _pairingSessions.keys();
        pending += QStringList(_meshPairingPeers.cbegin(), _meshPairingPeers.cend());
        // The same person can be pending under another alias, so comparing aliases is not enough.
        // If A1 is pending and A2 is asked for, and both resolve to contact C, the request for A2
        // is refused.
        for (const QString &other : pending) {
            std::optional<wendl::PeerProfile> resolved = discovery.authenticated(other);
            if (!resolved) {
                if (const std::optional<wendl::PeerProfile> seen = mesh.peerProfile(other)) {
                    resolved = _recognized(*seen);
                }
            }
            if (resolved && resolved->id == contact->id) {
                co_return false;
            }
        }
    }
    if (_pendingPairingCount() >= kMaxPendingPairings) {
        co_return false;
    }
    // The last of the general checks, so a request refused by an earlier one does not use up a
    // claim.
    if (!port_.claimNoise(contact ? contact->id : alias)) {
        co_return false;
    }

    // Marked before the first suspension, so that pairingUnderWay and a second wave to the alias
    // see the request from now on.
    _outgoingPairing.insert(alias);
    if (inPerson) {
        _inPersonRequests.insert(alias);
    }
    if (request.requestedByUser && !request.wave) {
        port_.forgetDecline(profile->id); // asking again undoes an earlier decline
    }
    if (request.wave && !waves_._captureOutgoingWave(alias, contact ? contact->id : profile->id,
                                                     request.requestedByUser, request.waveGestureCurrent)) {
        // Only this mark has to be undone: a wave is not in person, so nothing was added to
        // _inPersonRequests.
        _outgoingPairing.remove(alias);
        co_return false;
    }

    wendl::MeshPeer peer;
    peer.profile = *profile;
    // With own id "a1" and alias "b7" this side begins the session. The device with "b7" takes the
    // path below and sends an invite, on which "a1" begins in _receivePairing. Both sides must
    // compare the same way, or neither or both would begin.
    if (port_.publicDiscoveryId() < alias) {
        // The lower alias begins, so two devices asking at once end with one session.
        QCoro::Task<wendl::SecureSession *> beginning =
            _beginMeshPairing(peer, newSessionId(), true, inPerson, verificationOnly, request.requestedByUser);
        wendl::SecureSession *session = co_await beginning;
        if (!session) {
            _outgoingPairing.remove(alias); // a refused beginning leaves no claim behind
        }
        co_return session != nullptr;
    }

    _meshPairingPeers.insert(alias);
    bumpPairingRevision();
    if (request.requestedByUser && !verificationOnly) {
        _userRequestedPeers.insert(alias);
    }
    // Without this timer an invite that is left unanswered would hold its slot and block further
    // requests to the alias.
    _startPairingTimer(alias, kInviteLifetime);
    try {
        QCoro::Task<> sending =
            _sendPairing(alias, wendl::Json{{"type", "invite"}, {"verificationOnly", verificationOnly}}, inPerson);
        co_await sending;
    } catch (const std::exception &) {
        // Takes back the slot, the timer and the marks before the error goes on to the caller.
        _removeRequest(alias);
        throw;
    }
    co_return true;
}

QCoro::Task<> PairingBroker::_sendPairing(QString alias, wendl::Json message, bool inPerson,
                                          std::shared_ptr<const wendl::MeshIdentity> signer,
                                          std::optional<wendl::PeerProfile> recipient)
{
    if (inPerson) {
        message["inPerson"] = true;
    }
    const QByteArray frame =
        wendl::BinaryCodec::frame(wendl::BinaryFrameType::meshSession, wendl::BinaryCodec::encodeMap(message));
    // This copy keeps the router alive while the send is suspended. The signer lives in the
    // coroutine's frame for the same time, so its raw pointer holds; it may be null.
    std::shared_ptr<wendl::MeshRouter> router = context_.mesh.shared();
    if (inPerson) {
        // The link filter matches the receiving side, which drops an in-person message that did
        // not arrive over a BLE or LAN link.
        QCoro::Task<> sending = router->sendDirect(alias, frame, &PairingBroker::_inPersonLink, signer.get(),
                                                   kPairingFrameLifetime, std::move(recipient));
        co_await sending;
        co_return;
    }
    wendl::MeshSendOptions options;
    options.lifetime = kPairingFrameLifetime;
    options.waitForAllLinks = false;
    options.recipientProfile = std::move(recipient);
    QCoro::Task<> sending = router->send(alias, frame, signer.get(), std::move(options));
    co_await sending;
}

// Handles the messages of one alias one at a time and in order of arrival: each step waits for the
// one before it, and its own future becomes the predecessor of the next. The call returns once the
// step is queued and does not report how it ends.
QCoro::Task<> PairingBroker::_enqueuePairing(wendl::MeshPeer peer, wendl::Json frame,
                                             std::shared_ptr<wendl::MeshReceivedLifetime> lifetime)
{
    const QString alias = peer.id();
    const std::shared_ptr<wendl::Future<void>> previous = _pairingQueues.value(alias);
    const wendl::Future<void> before = previous ? *previous : wendl::Future<void>::ready();
    const auto step = [](std::shared_ptr<PairingBroker> self, wendl::Future<void> before, wendl::MeshPeer peer,
                         wendl::Json frame, std::shared_ptr<wendl::MeshReceivedLifetime> lifetime) -> QCoro::Task<> {
        co_await before.settled();
        // A message that fails is logged here and goes no further, so the ones queued behind it
        // are still handled.
        try {
            QCoro::Task<> receiving = self->_receivePairing(std::move(peer), std::move(frame), std::move(lifetime));
            co_await receiving;
        } catch (const std::exception &) {
            self->context_.log().warning(QStringLiteral("Mesh pairing rejected: ") +
                                         wendl::describeException(std::current_exception()));
        }
    };
    auto tail = std::make_shared<wendl::Future<void>>(
        wendl::share(step(shared_from_this(), before, std::move(peer), std::move(frame), std::move(lifetime))));
    _pairingQueues.insert(alias, tail);
    // The callback belongs to the tail itself, so a strong pointer in it would form a cycle and
    // keep the tail alive.
    std::weak_ptr<wendl::Future<void>> weakTail = tail;
    tail->onSettled([weak = weak_from_this(), alias, weakTail] {
        const std::shared_ptr<PairingBroker> self = weak.lock();
        if (!self) {
            return;
        }
        const std::shared_ptr<wendl::Future<void>> stored = self->_pairingQueues.value(alias);
        // Removed only while it is still the last step. If message 2 has been queued when message
        // 1 ends, the stored tail is that of 2 and has to stay, or message 3 would not wait for
        // it.
        if (stored && stored == weakTail.lock()) {
            self->_pairingQueues.remove(alias);
        }
    });
    co_return;
}

// Screens a pairing message, then begins a session with it, feeds it to the running one or puts it
// aside. A message that is turned down is dropped without an answer to the sender.
QCoro::Task<> PairingBroker::_receivePairing(wendl::MeshPeer peer, wendl::Json message,
                                             std::shared_ptr<wendl::MeshReceivedLifetime> lifetime)
{
    if (closing()) {
        co_return;
    }
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const QString alias = peer.id();
    const bool inPerson = wendl::json::isTrue(message, "inPerson");
    if (inPerson) {
        // Both are asked for: the message itself must have come in over an in-person link, and the
        // alias must still have such a link now.
        const bool direct = peer.directLinkId && _inPersonLink(*peer.directLinkId) && _hasDirectAdditionRoute(alias);
        if (!direct || !port_.hasUi() || !port_.uiForeground() ||
            (port_.restrictedContacts() && !port_.inPersonAdditionActive())) {
            co_return;
        }
    }
    const SessionPtr running = _pairingSessions.value(alias);
    // A running pairing stays in person or not, as it was begun; a message marked the other way is
    // dropped.
    if (running && inPerson != _inPersonRequests.contains(alias)) {
        co_return;
    }
    const bool verificationOnly = wendl::json::isTrue(message, "verificationOnly");
    const QString type = wendl::json::textField(message, "type").value_or(QString());
    const std::optional<QByteArray> data = wendl::json::bytesField(message, "data");
    if (verificationOnly && running && !_meshPairingFacts.value(running.data()).verificationOnly) {
        // Held until the conversation pairing with the alias is removed; the first one only.
        const bool keep = type == QLatin1String("invite") ||
                          (type == QLatin1String("frame") && data && data->size() <= kMaxPairingData &&
                           _isSessionCommit(*data));
        // An invite or a commit can still begin a session later, so it is worth holding. Other
        // frames belong to a session that was not begun and would be of no use by then.
        // _removeRequest queues the held message again.
        if (keep && !_deferredPairing.contains(alias)) {
            _deferredPairing.insert(alias, message);
        }
        co_return;
    }

    std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(alias);
    if (!contact) {
        const std::optional<wendl::PeerProfile> known = context_.mesh->peerProfile(alias);
        contact = _recognized(known ? *known : peer.profile);
    }
    const bool sociable = waves_.endpoint() || (running && _meshPairingFacts.value(running.data()).supportsSociable);
    if (!sociable && port_.restrictedContacts() && !inPerson && (!contact || !port_.contactPermitted(contact->id))) {
        co_return;
    }
    if (verificationOnly && (!contact || !context_.hasConversationConsent(contact->id))) {
        co_return;
    }
    // Verification has a prefixed key of its own, so the cool-down of a conversation pairing with
    // the same contact does not delay it. A peer that is no known contact is tracked by its alias.
    const QString key = verificationOnly ? QStringLiteral("verify:") + contact->id : contact ? contact->id : alias;
    // With own id "a1" and alias "b7" this is "a1:b7". If the entry for the key reads "a1:b2", the
    // contact's alias has changed since, and the pairing counts as fresh.
    const QString ownPair = port_.publicDiscoveryId() + QLatin1Char(':') + alias;
    const auto paired = _pairedAliases.find(key);
    // One side's alias rotated since the last completed pairing: the cool-down does not apply.
    const bool fresh = contact && paired != _pairedAliases.end() && paired->second != ownPair;
    const auto coolingDown = [this, &key, fresh] {
        const auto until = _pairingCooldowns.find(key);
        return !fresh && until != _pairingCooldowns.end() && until->second > context_.now();
    };

    if (type == QLatin1String("invite")) {
        if (coolingDown()) {
            co_return;
        }
        // The cool-down starts with the invite itself, whether or not a session follows.
        recordCooldown(key);
        // The same comparison as in requestMeshPeer: only the side with the lower alias begins,
        // and not while a session with the alias is running.
        if (port_.publicDiscoveryId() < alias && !_pairingSessions.contains(alias)) {
            QCoro::Task<wendl::SecureSession *> beginning =
                _beginMeshPairing(peer, newSessionId(), true, inPerson, verificationOnly);
            // Awaited inside the alias's queue, so the next message from it is looked at only
            // after the beginning has ended.
            co_await beginning;
        }
        co_return;
    }
    if (type != QLatin1String("frame")) {
        co_return;
    }
    const std::optional<QString> sessionId = wendl::json::textField(message, "session");
    // Both sizes are checked before the data is parsed as a commit below.
    if (!sessionId || sessionId->size() > kMaxPairingSessionId || !data || data->size() > kMaxPairingData) {
        co_return;
    }
    if (!_pairingSessions.contains(alias)) {
        // Only a commit can begin a session here, and not under a token already retired. Other
        // frames without a session, such as late ones of a pairing that has ended, are dropped.
        if (_retiredPairingTokens.count(*sessionId) > 0 || !_isSessionCommit(*data) || coolingDown()) {
            co_return;
        }
        recordCooldown(key);
        // Takes over the session id from the frame instead of making a new one, so the token test
        // below can pass for this same commit and hand it to the new session.
        QCoro::Task<wendl::SecureSession *> beginning =
            _beginMeshPairing(peer, *sessionId, false, inPerson, verificationOnly);
        co_await beginning;
        if (context_.closed()) {
            co_return;
        }
    }
    // Looked up only now because the beginning above can change these tables. If it was refused
    // there is no matching token or input, and the frame is dropped.
    const auto token = _pairingTokens.constFind(alias);
    const std::shared_ptr<wendl::SessionIncoming> input = _pairingInputs.value(alias);
    if (token != _pairingTokens.cend() && *token == *sessionId && input) {
        input->push(wendl::SecureSessionFrame(*data, peer.directIngress, std::move(lifetime)));
    }
}

std::optional<PeerConnectionRequest> PairingBroker::requestOf(const QString &key) const
{
    const auto found = _requestsByPeer.constFind(key);
    if (found == _requestsByPeer.cend()) {
        return std::nullopt;
    }
    return *found;
}

void PairingBroker::showRequest(const QString &key, const PeerConnectionRequest &request)
{
    // The request is kept twice, by key for lookup and in the list that is shown. The key should
    // be free: an insert replaces the old entry by key but leaves the old request in the list.
    _requestsByPeer.insert(key, request);
    QList<PeerConnectionRequest> listed = connectionRequests_.value();
    listed.append(request);
    connectionRequests_ = listed;
}

std::optional<PeerConnectionRequest> PairingBroker::dropRequest(const QString &key)
{
    const std::optional<PeerConnectionRequest> request = requestOf(key);
    if (!request) {
        return std::nullopt;
    }
    _requestsByPeer.remove(key);
    QList<PeerConnectionRequest> listed = connectionRequests_.value();
    listed.removeAll(*request);
    connectionRequests_ = listed;
    return request;
}

void PairingBroker::dropRequestsOf(const wendl::SecureSession *session)
{
    QStringList keys;
    const QMap<QString, SessionPtr> &pairing = _pairingSessions;
    // A session can be listed among the pairings, the local sessions or both, and requests are
    // filed under those keys, so both tables are searched.
    for (const QMap<QString, SessionPtr> *table : {&pairing, &local_.sessions()}) {
        for (auto it = table->cbegin(); it != table->cend(); ++it) {
            if (it.value() == session) {
                keys.push_back(it.key());
            }
        }
    }
    QList<PeerConnectionRequest> shown = connectionRequests_.value();
    bool changed = false;
    for (const QString &key : std::as_const(keys)) {
        const auto request = _requestsByPeer.constFind(key);
        if (request == _requestsByPeer.cend()) {
            continue;
        }
        // removeAll stands before `|| changed` on purpose: the other way round it would be skipped
        // after the first hit. The list is published once at the end, and only if something was
        // removed.
        changed = shown.removeAll(*request) > 0 || changed;
        _requestsByPeer.erase(request);
    }
    if (changed) {
        connectionRequests_ = shown;
    }
}

void PairingBroker::clearRequests()
{
    connectionRequests_ = QList<PeerConnectionRequest>();
}

void PairingBroker::removeVerificationRequest(const QString &peerId)
{
    QStringList verifying = verificationRequests_.value();
    if (verifying.removeAll(peerId) > 0) {
        verificationRequests_ = verifying;
    }
}

// Ends what is held for an alias, whatever stage the request has reached. With notifyPeer a
// running session is declined through _finishInPersonSession; otherwise it is closed, unless it
// lives on as a private session. The slot is signalled at the end in either case.
void PairingBroker::_removeRequest(const QString &alias, bool notifyPeer)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    _inPersonRequests.remove(alias);
    if (auto waiter = _pairingWaiters.find(alias); waiter != _pairingWaiters.end()) {
        // Copied and erased before it is completed, so code that wakes up finds no waiter for the
        // alias and can register a new one.
        wendl::Completer<void> pending = *waiter;
        _pairingWaiters.erase(waiter);
        if (!pending.isCompleted()) {
            pending.complete();
        }
    }
    _outgoingPairing.remove(alias);
    _meshPairingPeers.remove(alias);
    _userRequestedPeers.remove(alias);
    if (const std::shared_ptr<SociableRequestScope> scope = waves_.takePeerScope(alias)) {
        scope->retire();
    }
    cancelPairingTimer(alias);

    if (const auto found = _pairingSessions.constFind(alias); found != _pairingSessions.cend()) {
        // Copied because the erase ends the iterator. The session leaves the table before it is
        // closed, so whatever reacts to the close no longer finds it under this alias.
        const SessionPtr session = *found;
        _pairingSessions.erase(found);
        wendl::SecureSession *raw = session.data();
        const bool supportsSociable = _meshPairingFacts.value(raw).supportsSociable;
        waves_.releaseSession(raw);
        _cancelledVerifications.remove(raw);
        retireToken(_pairingTokens.take(alias));
        const std::shared_ptr<wendl::SessionIncoming> input = _pairingInputs.take(alias);
        if (session && notifyPeer) {
            _finishInPersonSession(session, input);
        } else {
            // An adopted session now carries the contact's private traffic. Closing it here would
            // cut that off, so only its pairing records go.
            if (session && !port_.adoptedAsNoise(session)) {
                const wendl::Future<void> closing = session->close();
                if (supportsSociable) {
                    waves_._trackWaveClosure(closing);
                }
            }
            if (input) {
                input->end();
            }
        }
    } else {
        _pairingTokens.remove(alias);
        _pairingInputs.remove(alias);
    }

    const auto dropShown = [this](const QString &key) {
        const std::optional<PeerConnectionRequest> request = dropRequest(key);
        // While the contact is still being verified, its verification request stays although the
        // connection request goes.
        if (request && !_verifyingPeers.contains(request->peerId())) {
            removeVerificationRequest(request->peerId());
        }
    };
    dropShown(alias);
    // A request may be shown under the contact's id instead of the alias, so both keys are tried.
    if (const std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(alias)) {
        dropShown(contact->id);
    }

    // Comes after the tables are cleared, so a waiter that counts the pending pairings finds the
    // slot free.
    _signalPairingSlot();

    if (context_.closed() || !_deferredPairing.contains(alias)) {
        return;
    }
    // The conversation pairing is gone, so the held message no longer runs into the test that
    // deferred it. If the router has no profile for the alias, the message stays held until a
    // later removal.
    const std::optional<wendl::PeerProfile> known = context_.mesh->peerProfile(alias);
    if (!known) {
        return;
    }
    wendl::Json deferred = _deferredPairing.take(alias);
    wendl::MeshPeer peer;
    peer.profile = *known;
    wendl::runDetached(_enqueuePairing(peer, std::move(deferred), nullptr), QStringLiteral("Deferred mesh pairing"));
}

void PairingBroker::_finishInPersonSession(wendl::SecureSession *session, std::shared_ptr<wendl::SessionIncoming> input)
{
    const auto finish = [](SessionPtr session, std::shared_ptr<wendl::SessionIncoming> input) -> QCoro::Task<> {
        if (session) {
            try {
                QCoro::Task<> declining = session->decline();
                co_await declining;
            } catch (const std::exception &) {
                // The pointer is tested again because the session may have gone during the wait.
                // The input ends only after the decline, or the close that replaces it, has been
                // tried.
                if (session) {
                    session->close(QStringLiteral("In-person addition ended"));
                }
            }
        }
        if (input) {
            input->end();
        }
    };
    const wendl::Future<void> finishing = wendl::share(finish(session, std::move(input)));
    // Kept so that settleInPersonFinishes can wait for it; the callback clears out finished
    // entries, so the list does not grow.
    _inPersonFinishes.push_back(finishing);
    finishing.onSettled([weak = weak_from_this()] {
        if (const std::shared_ptr<PairingBroker> self = weak.lock()) {
            std::erase_if(self->_inPersonFinishes, [](const wendl::Future<void> &f) { return f.isReady(); });
        }
    });
}

std::optional<wendl::MeshPeer> PairingBroker::_requestablePeer(const QString &peerId) const
{
    if (!context_.mesh.isSet()) {
        return std::nullopt;
    }
    for (const wendl::MeshPeer &peer : context_.mesh->peers()) {
        const QString alias = peer.profile.id;
        bool matches = alias == peerId;
        if (!matches) {
            std::optional<wendl::PeerProfile> contact = _recognized(peer.profile);
            if (!contact) {
                contact = context_.discoveryIdentity->authenticated(alias);
            }
            matches = contact && contact->id == peerId;
        }
        // A contact can be present under several aliases. One without a route is passed over, and
        // the search goes on to the next match.
        if (matches && context_.mesh->hasRoute(alias)) {
            return peer;
        }
    }
    return std::nullopt;
}

QCoro::Task<> PairingBroker::requestPeer(QString peerId)
{
    const std::optional<wendl::MeshPeer> peer = _requestablePeer(peerId);
    // A peer that cannot be reached ends the call quietly, and a refusal by requestMeshPeer is not
    // passed on either.
    if (!peer) {
        co_return;
    }
    QCoro::Task<bool> requesting = requestMeshPeer(peer->profile.id, MeshPeerRequest{});
    co_await requesting;
}

bool PairingBroker::canRequestPeer(const QString &peerId) const
{
    return _requestablePeer(peerId).has_value();
}

QCoro::Task<bool> PairingBroker::requestInPersonPeer(QString alias)
{
    MeshPeerRequest request;
    request.inPerson = true;
    QCoro::Task<bool> requesting = requestMeshPeer(alias, request);
    co_return co_await requesting;
}

void PairingBroker::allowRequestedPeer(const QString &peerId)
{
    port_.forgetDecline(peerId);
    _requestAllowances.erase(peerId); // a renewed allowance counts as the newest
    // The erase above has already freed the peer's own place, so renewing at the limit does not
    // push out another peer's allowance.
    if (_requestAllowances.size() >= std::size_t(kMaxRequestAllowances)) {
        _requestAllowances.erase(_requestAllowances.begin());
    }
    _requestAllowances[peerId] = context_.now().plusMicros(kRequestAllowance.count());
}

bool PairingBroker::takeRequestAllowance(const QString &deviceId)
{
    const auto allowance = _requestAllowances.find(deviceId);
    if (allowance == _requestAllowances.end()) {
        return false;
    }
    // An allowance serves once: it is removed whether it still holds or has run out, and only one
    // that still holds gives true.
    const bool current = allowance->second > context_.now();
    _requestAllowances.erase(allowance);
    return current;
}

void PairingBroker::wakeSlotWaiters()
{
    // In contrast to _signalPairingSlot, the completed signal stays in place, so a wait that
    // starts afterwards ends at once too, until the next slot signal replaces it.
    if (!_pairingSlotSignal.isCompleted()) {
        _pairingSlotSignal.complete();
    }
}

void PairingBroker::cancelTimers()
{
    for (auto &[peer, timer] : _pairingTimers) {
        if (timer) {
            // Cancelled without running the removal, so the requests themselves stay until
            // closeAll clears them.
            timer->cancel();
        }
    }
    _pairingTimers.clear();
}

// Closes the pairing sessions and forgets the pending requests. Timers, in-person finishes and
// owned sessions are left to cancelTimers, settleInPersonFinishes and releaseSessions.
QCoro::Task<> PairingBroker::closeAll(QString reason)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const QList<SessionPtr> pairing = _pairingSessions.values();
    // Emptied before the first wait, so code that runs while the sessions close finds no pairing
    // session to work with.
    _pairingSessions.clear();
    for (const SessionPtr &session : pairing) {
        if (session) {
            const wendl::Future<void> closed = session->close(reason);
            // A close that fails does not stop the loop; the remaining sessions are still closed,
            // one after another.
            co_await closed.settled();
        }
    }
    for (const std::shared_ptr<wendl::SessionIncoming> &input : std::as_const(_pairingInputs)) {
        if (input) {
            input->end();
        }
    }
    _pairingInputs.clear();
    const QList<wendl::Completer<void>> waiters = _pairingWaiters.values();
    // Cleared before the completions for the same reason as in _removeRequest: whoever wakes up
    // must not find its old waiter.
    _pairingWaiters.clear();
    for (wendl::Completer<void> waiter : waiters) {
        if (!waiter.isCompleted()) {
            waiter.complete();
        }
    }
    _pairingTokens.clear();
    _meshPairingPeers.clear();
    _outgoingPairing.clear();
    _userRequestedPeers.clear();
    _inPersonRequests.clear();
    _deferredPairing.clear();
}

QCoro::Task<> PairingBroker::settleInPersonFinishes()
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    // A copy, because each finish that settles erases entries from the member list while this loop
    // is still waiting.
    const std::vector<wendl::Future<void>> finishes = _inPersonFinishes;
    for (const wendl::Future<void> &finish : finishes) {
        co_await finish.settled();
    }
}

void PairingBroker::releaseSessions()
{
    // The destructor calls this as well, so it may run twice; the second time there is nothing
    // left to clear.
    _ownedPairingSessions.clear();
}

} // namespace wendloper

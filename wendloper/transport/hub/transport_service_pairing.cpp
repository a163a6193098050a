// Pairing over the mesh: requesting a pairing, the pairing frame, which side begins the session,
// admitting, serialising, cooling down and deferring received frames, the bookkeeping of pending
// requests and how a request ends. Verification and waves answer as they do while they are not
// part of the build.

#include "transport/hub/transport_service.h"

#include "transport/sociable/sociable_endpoint.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/sociable/wave_requests.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/microtask_queue.h"
#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "session/session_incoming.h"

#include <algorithm>

namespace wendloper {

namespace {

// 24 secure random bytes in base64url: 32 characters.
QString newSessionId()
{
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(24), true);
}

// Drops the oldest entries until the table holds at most `limit`.
template<typename Table>
void trimOldest(Table &table, std::size_t limit)
{
    while (table.size() > limit) {
        table.erase(table.begin());
    }
}

} // namespace

void TransportService::_startPairingTimer(const QString &alias, wendl::Micros lifetime)
{
    // The removal runs after the timer's callback, since it frees the timer, and only while this
    // timer is still the alias's.
    const QPointer<TransportService> self(this);
    auto handle = std::make_shared<const wendl::Timer *>(nullptr);
    std::unique_ptr<wendl::Timer> timer = state_->platform.time->singleShot(lifetime, [self, alias, handle] {
        wendl::MicrotaskQueue::post([self, alias, handle] {
            if (!self) {
                return;
            }
            const auto &timers = self->state_->_pairingTimers;
            const auto found = timers.find(alias);
            if (found != timers.end() && found->second.get() == *handle) {
                self->_removeRequest(alias);
            }
        });
    });
    *handle = timer.get();
    state_->_pairingTimers[alias] = std::move(timer);
}

int TransportService::_pendingPairingCount() const
{
    const TransportServiceState &s = *state_;
    return int(s._pairingSessions.size() + s._meshPairingPeers.size() + waves_->slotCount());
}

void TransportService::_signalPairingSlot()
{
    TransportServiceState &s = *state_;
    s._pairingRevision = s._pairingRevision.value() + 1;
    wendl::Completer<void> previous = std::exchange(s._pairingSlotSignal, wendl::Completer<void>());
    if (!previous.isCompleted()) {
        previous.complete();
    }
}

bool TransportService::_isSessionCommit(const QByteArray &bytes)
{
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

bool TransportService::_inPersonLink(const QString &linkId)
{
    return linkId.startsWith(QLatin1String("ble:")) || linkId.startsWith(QLatin1String("lan:"));
}

bool TransportService::_hasDirectAdditionRoute(const QString &alias) const
{
    const QSet<QString> links = state_->_mesh->directLinkIds(alias);
    return std::any_of(links.cbegin(), links.cend(), [](const QString &link) { return _inPersonLink(link); });
}

QCoro::Task<bool> TransportService::requestMeshPeer(QString alias, MeshPeerRequest request)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || s->_disposing || !s->_dependencies.login->communicationAllowed()) {
        co_return false;
    }
    const bool verificationOnly = request.verificationOnly;
    const bool inPerson = request.inPerson;
    if (request.wave) {
        if (!request.requestedByUser || verificationOnly || inPerson || !waves_->endpoint() ||
            !waves_->endpoint()->canSend() || !s->_mesh->hasRoute(alias) || wavePending(alias) ||
            s->_outgoingPairing.contains(alias) || (request.waveGestureCurrent && !request.waveGestureCurrent()) ||
            !waves_->_wavePeerAllowed(alias, true)) {
            co_return false;
        }
    }
    if (inPerson && (!request.requestedByUser || verificationOnly || !inPersonAdditionActive() ||
                     !_hasDirectAdditionRoute(alias))) {
        co_return false;
    }
    const std::optional<wendl::PeerProfile> profile = s->_mesh->peerProfile(alias);
    if (!profile || _blocked(profile->id)) {
        co_return false;
    }
    if (s->_pairingSessions.contains(alias) || s->_meshPairingPeers.contains(alias)) {
        co_return false;
    }
    const std::optional<wendl::PeerProfile> authenticated = s->_discoveryIdentity->authenticated(alias);
    if (verificationOnly && !authenticated) {
        co_return false;
    }
    const std::optional<wendl::PeerProfile> contact = authenticated ? authenticated : _recognized(*profile);
    if (restrictedContacts() && !inPerson && (!contact || !_contactPermitted(contact->id))) {
        co_return false;
    }
    if (contact && !verificationOnly) {
        // One conversation pairing per person at a time.
        QStringList pending = s->_pairingSessions.keys();
        pending += QStringList(s->_meshPairingPeers.cbegin(), s->_meshPairingPeers.cend());
        for (const QString &other : pending) {
            std::optional<wendl::PeerProfile> resolved = s->_discoveryIdentity->authenticated(other);
            if (!resolved) {
                if (const std::optional<wendl::PeerProfile> seen = s->_mesh->peerProfile(other)) {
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
    if (!s->_noisePolicy->claim(contact ? contact->id : alias)) {
        co_return false;
    }

    s->_outgoingPairing.insert(alias);
    if (inPerson) {
        s->_inPersonRequests.insert(alias);
    }
    if (request.requestedByUser && !request.wave) {
        s->_declinedPeers.remove(profile->id); // asking again undoes an earlier decline
    }
    if (request.wave && !waves_->_captureOutgoingWave(alias, contact ? contact->id : profile->id,
                                                      request.requestedByUser, request.waveGestureCurrent)) {
        s->_outgoingPairing.remove(alias);
        co_return false;
    }

    wendl::MeshPeer peer;
    peer.profile = *profile;
    if (publicDiscoveryId() < alias) {
        // The lower alias begins, so two devices asking at once end with one session.
        QCoro::Task<wendl::SecureSession *> beginning = _beginMeshPairing(
            peer, newSessionId(), true, inPerson, verificationOnly, request.requestedByUser);
        wendl::SecureSession *session = co_await beginning;
        if (!session) {
            s->_outgoingPairing.remove(alias); // a refused beginning leaves no claim behind
        }
        co_return session != nullptr;
    }

    s->_meshPairingPeers.insert(alias);
    s->_pairingRevision = s->_pairingRevision.value() + 1;
    if (request.requestedByUser && !verificationOnly) {
        s->_userRequestedPeers.insert(alias);
    }
    _startPairingTimer(alias, kInviteLifetime);
    try {
        QCoro::Task<> sending =
            _sendPairing(alias, wendl::Json{{"type", "invite"}, {"verificationOnly", verificationOnly}}, inPerson);
        co_await sending;
    } catch (const std::exception &) {
        _removeRequest(alias);
        throw;
    }
    co_return true;
}

QCoro::Task<> TransportService::_sendPairing(QString alias, wendl::Json message, bool inPerson,
                                             std::shared_ptr<const wendl::MeshIdentity> signer,
                                             std::optional<wendl::PeerProfile> recipient)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (inPerson) {
        message["inPerson"] = true;
    }
    const QByteArray frame =
        wendl::BinaryCodec::frame(wendl::BinaryFrameType::meshSession, wendl::BinaryCodec::encodeMap(message));
    std::shared_ptr<wendl::MeshRouter> router = s->_mesh.shared();
    if (inPerson) {
        QCoro::Task<> sending = router->sendDirect(alias, frame, &TransportService::_inPersonLink, signer.get(),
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

QCoro::Task<> TransportService::_enqueuePairing(wendl::MeshPeer peer, wendl::Json frame,
                                                std::shared_ptr<wendl::MeshReceivedLifetime> lifetime)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString alias = peer.id();
    const std::shared_ptr<wendl::Future<void>> previous = s->_pairingQueues.value(alias);
    const wendl::Future<void> before = previous ? *previous : wendl::Future<void>::ready();
    const auto step = [](TransportService *self, wendl::Future<void> before, wendl::MeshPeer peer, wendl::Json frame,
                         std::shared_ptr<wendl::MeshReceivedLifetime> lifetime) -> QCoro::Task<> {
        co_await before.settled();
        try {
            QCoro::Task<> receiving = self->_receivePairing(std::move(peer), std::move(frame), std::move(lifetime));
            co_await receiving;
        } catch (const std::exception &) {
            self->log().warning(QStringLiteral("Mesh pairing rejected: ") +
                                wendl::describeException(std::current_exception()));
        }
    };
    auto tail = std::make_shared<wendl::Future<void>>(wendl::share(step(this, before, std::move(peer), std::move(frame),
                                                                        std::move(lifetime))));
    s->_pairingQueues.insert(alias, tail);
    std::weak_ptr<wendl::Future<void>> weakTail = tail;
    tail->onSettled([s, alias, weakTail] {
        const std::shared_ptr<wendl::Future<void>> stored = s->_pairingQueues.value(alias);
        if (stored && stored == weakTail.lock()) {
            s->_pairingQueues.remove(alias);
        }
    });
    co_return;
}

QCoro::Task<> TransportService::_receivePairing(wendl::MeshPeer peer, wendl::Json message,
                                                std::shared_ptr<wendl::MeshReceivedLifetime> lifetime)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || s->_disposing) {
        co_return;
    }
    const QString alias = peer.id();
    const bool inPerson = wendl::json::isTrue(message, "inPerson");
    if (inPerson) {
        const bool direct = peer.directLinkId && _inPersonLink(*peer.directLinkId) && _hasDirectAdditionRoute(alias);
        if (!direct || !_hasUi() || !s->_uiForeground || (restrictedContacts() && !inPersonAdditionActive())) {
            co_return;
        }
    }
    const SessionPtr running = s->_pairingSessions.value(alias);
    if (running && inPerson != s->_inPersonRequests.contains(alias)) {
        co_return;
    }
    const bool verificationOnly = wendl::json::isTrue(message, "verificationOnly");
    const QString type = wendl::json::textField(message, "type").value_or(QString());
    const std::optional<QByteArray> data = wendl::json::bytesField(message, "data");
    if (verificationOnly && running && !s->_meshPairingFacts.value(running.data()).verificationOnly) {
        // Held until the conversation pairing with the alias is removed; the first one only.
        const bool keep = type == QLatin1String("invite") ||
                          (type == QLatin1String("frame") && data && data->size() <= kMaxPairingData &&
                           _isSessionCommit(*data));
        if (keep && !s->_deferredPairing.contains(alias)) {
            s->_deferredPairing.insert(alias, message);
        }
        co_return;
    }

    std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(alias);
    if (!contact) {
        const std::optional<wendl::PeerProfile> known = s->_mesh->peerProfile(alias);
        contact = _recognized(known ? *known : peer.profile);
    }
    const bool sociable =
        waves_->endpoint() || (running && s->_meshPairingFacts.value(running.data()).supportsSociable);
    if (!sociable && restrictedContacts() && !inPerson && (!contact || !_contactPermitted(contact->id))) {
        co_return;
    }
    if (verificationOnly && (!contact || !hasConversationConsent(contact->id))) {
        co_return;
    }
    const QString key = verificationOnly ? QStringLiteral("verify:") + contact->id : contact ? contact->id : alias;
    const QString ownPair = publicDiscoveryId() + QLatin1Char(':') + alias;
    const auto paired = s->_pairedAliases.find(key);
    // One side's alias rotated since the last completed pairing: the cool-down does not apply.
    const bool fresh = contact && paired != s->_pairedAliases.end() && paired->second != ownPair;
    const auto coolingDown = [this, s, &key, fresh] {
        const auto until = s->_pairingCooldowns.find(key);
        return !fresh && until != s->_pairingCooldowns.end() && until->second > areaNow();
    };
    const auto recordCooldown = [this, s, &key] {
        if (s->_pairingCooldowns.count(key) == 0 && s->_pairingCooldowns.size() >= std::size_t(kMaxPairingCooldowns)) {
            s->_pairingCooldowns.erase(s->_pairingCooldowns.begin());
        }
        s->_pairingCooldowns[key] = areaNow().plusMicros(kPairingCooldown.count());
    };

    if (type == QLatin1String("invite")) {
        if (coolingDown()) {
            co_return;
        }
        recordCooldown();
        if (publicDiscoveryId() < alias && !s->_pairingSessions.contains(alias)) {
            QCoro::Task<wendl::SecureSession *> beginning =
                _beginMeshPairing(peer, newSessionId(), true, inPerson, verificationOnly);
            co_await beginning;
        }
        co_return;
    }
    if (type != QLatin1String("frame")) {
        co_return;
    }
    const std::optional<QString> sessionId = wendl::json::textField(message, "session");
    if (!sessionId || sessionId->size() > kMaxPairingSessionId || !data || data->size() > kMaxPairingData) {
        co_return;
    }
    if (!s->_pairingSessions.contains(alias)) {
        if (s->_retiredPairingTokens.count(*sessionId) > 0 || !_isSessionCommit(*data) || coolingDown()) {
            co_return;
        }
        recordCooldown();
        QCoro::Task<wendl::SecureSession *> beginning =
            _beginMeshPairing(peer, *sessionId, false, inPerson, verificationOnly);
        co_await beginning;
        if (closed()) {
            co_return;
        }
    }
    const auto token = s->_pairingTokens.constFind(alias);
    const std::shared_ptr<wendl::SessionIncoming> input = s->_pairingInputs.value(alias);
    if (token != s->_pairingTokens.cend() && *token == *sessionId && input) {
        input->push(wendl::SecureSessionFrame(*data, peer.directIngress, std::move(lifetime)));
    }
}

void TransportService::_removeRequest(const QString &alias, bool notifyPeer)
{
    std::shared_ptr<TransportServiceState> s = state_;
    s->_inPersonRequests.remove(alias);
    if (auto waiter = s->_pairingWaiters.find(alias); waiter != s->_pairingWaiters.end()) {
        wendl::Completer<void> pending = *waiter;
        s->_pairingWaiters.erase(waiter);
        if (!pending.isCompleted()) {
            pending.complete();
        }
    }
    s->_outgoingPairing.remove(alias);
    s->_meshPairingPeers.remove(alias);
    s->_userRequestedPeers.remove(alias);
    if (const std::shared_ptr<SociableRequestScope> scope = waves_->takePeerScope(alias)) {
        scope->retire();
    }
    if (auto timer = s->_pairingTimers.find(alias); timer != s->_pairingTimers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        s->_pairingTimers.erase(timer);
    }

    if (const auto found = s->_pairingSessions.constFind(alias); found != s->_pairingSessions.cend()) {
        const SessionPtr session = *found;
        s->_pairingSessions.erase(found);
        wendl::SecureSession *raw = session.data();
        const bool supportsSociable = s->_meshPairingFacts.value(raw).supportsSociable;
        waves_->releaseSession(raw);
        s->_cancelledVerifications.remove(raw);
        s->_retiredPairingTokens.insert(s->_pairingTokens.take(alias));
        trimOldest(s->_retiredPairingTokens, std::size_t(kMaxRetiredPairingTokens));
        const std::shared_ptr<wendl::SessionIncoming> input = s->_pairingInputs.take(alias);
        if (session && notifyPeer) {
            _finishInPersonSession(session, input);
        } else {
            bool adopted = false;
            for (const MeshNoiseRecord &record : std::as_const(s->_meshNoise)) {
                adopted = adopted || (session && record.session == session);
            }
            if (session && !adopted) {
                const wendl::Future<void> closing = session->close();
                if (supportsSociable) {
                    waves_->_trackWaveClosure(closing);
                }
            }
            if (input) {
                input->end();
            }
        }
    } else {
        s->_pairingTokens.remove(alias);
        s->_pairingInputs.remove(alias);
    }

    const auto dropRequest = [s](const QString &key) {
        const auto found = s->_requestsByPeer.constFind(key);
        if (found == s->_requestsByPeer.cend()) {
            return;
        }
        const PeerConnectionRequest request = *found;
        s->_requestsByPeer.erase(found);
        QList<PeerConnectionRequest> listed = s->connectionRequests.value();
        listed.removeAll(request);
        s->connectionRequests = listed;
        if (!s->_verifyingPeers.contains(request.peerId())) {
            QStringList verifying = s->verificationRequests.value();
            if (verifying.removeAll(request.peerId()) > 0) {
                s->verificationRequests = verifying;
            }
        }
    };
    dropRequest(alias);
    if (const std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(alias)) {
        dropRequest(contact->id);
    }

    _signalPairingSlot();

    if (closed() || !s->_deferredPairing.contains(alias)) {
        return;
    }
    const std::optional<wendl::PeerProfile> known = s->_mesh->peerProfile(alias);
    if (!known) {
        return;
    }
    wendl::Json deferred = s->_deferredPairing.take(alias);
    wendl::MeshPeer peer;
    peer.profile = *known;
    wendl::runDetached(_enqueuePairing(peer, std::move(deferred), nullptr), QStringLiteral("Deferred mesh pairing"));
}

void TransportService::_finishInPersonSession(wendl::SecureSession *session,
                                              std::shared_ptr<wendl::SessionIncoming> input)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const auto finish = [](SessionPtr session, std::shared_ptr<wendl::SessionIncoming> input) -> QCoro::Task<> {
        if (session) {
            try {
                QCoro::Task<> declining = session->decline();
                co_await declining;
            } catch (const std::exception &) {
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
    s->_inPersonFinishes.push_back(finishing);
    finishing.onSettled([s] {
        std::erase_if(s->_inPersonFinishes, [](const wendl::Future<void> &f) { return f.isReady(); });
    });
}

} // namespace wendloper

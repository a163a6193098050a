// Verification, recognition, forgetting a pairing, and the decline, reset and block answers of a
// connection request. Every step that changes a contact's standing bumps its access revision, so
// that a pairing or verification running meanwhile fails instead of recording a stale result.

#include "transport/pairing/pairing_broker.h"

#include "platform/preference_store.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"

namespace wendloper {

namespace {

// Starts verifications and withdraws them, switches recognition, and carries the answers to a
// request through to a full reset of the contact. Revisions are bumped before the first
// suspension, and _signalPairingSlot wakes a waiting requestVerification so that it compares them
// again. The decline, reset and block answers deal with the session and then, for a contact they
// can identify, go through resetPairing, which collects the contact's sessions before it forgets
// the identities needed to find them. clearVerification, setRecognition and resetPairing finish
// with announceChange.
constexpr const char *kMeshPeerPinsKey = "mesh_peer_pins";
constexpr const char *kRecognitionRevoked = "Recognition permission revoked";

// Waits for the future to end, whether it succeeded or failed. Awaiting settled() instead of the
// future itself keeps a failure from being thrown into the caller.
QCoro::Task<> settleQuietly(wendl::Future<void> future)
{
    co_await future.settled();
}

// A band on either side is enough. The answers below combine this with sessionOpen to choose
// between retiring the request and declining the session.
bool waveSession(const wendl::SecureSession &session)
{
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value();
}

} // namespace

// Waits until the contact's mesh alias has no pairing running and the pending count is below the
// limit, then starts a verification-only pairing. A second call for a listed contact returns at
// once. On failure the request is taken off the list and the error rethrown; after a successful
// start it stays listed when this method returns.
QCoro::Task<> PairingBroker::requestVerification(QString peerId)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    if (!context_.hasConversationConsent(peerId) || port_.hasVerifiedIdentity(peerId) ||
        verificationRequests_.value().contains(peerId)) {
        co_return;
    }
    QStringList requests = verificationRequests_.value();
    requests.append(peerId);
    verificationRequests_ = requests;
    // Marks the request as owned by this coroutine while it waits. resetPairing leaves the list
    // entry alone as long as the mark is set, and the clean-up below removes it.
    _verifyingPeers.insert(peerId);
    wendl::TimeSource &time = *context_.platform.time;
    const wendl::Micros began = time.elapsed();
    // Both revisions are remembered before the first wait. A reset, a revoked recognition or a
    // cleared verification raises one of them, so the loop stops even if consent has been given
    // again by then.
    const std::int64_t accessRevision = port_.accessRevisions().value(peerId, 0);
    const std::int64_t verificationRevision = port_.verificationRevisions().value(peerId, 0);

    std::exception_ptr failure;
    try {
        bool started = false;
        while (!context_.closed()) {
            if (!context_.hasConversationConsent(peerId) || port_.accessRevisions().value(peerId, 0) != accessRevision ||
                port_.verificationRevisions().value(peerId, 0) != verificationRevision) {
                break;
            }
            // The identity may have become verified while this request waited for a slot. That
            // counts as success without starting another pairing.
            if (port_.hasVerifiedIdentity(peerId)) {
                removeVerificationRequest(peerId);
                started = true;
                break;
            }
            // The mesh knows the contact by an alias, so the alias is looked up on every turn: it
            // may have changed or lost its route during the last wait.
            std::optional<QString> alias;
            for (const wendl::MeshPeer &peer : context_.mesh->peers()) {
                const QString candidate = peer.profile.id;
                const std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(candidate);
                if (contact && contact->id == peerId && context_.mesh->hasRoute(candidate)) {
                    alias = candidate;
                    break;
                }
            }
            if (!alias) {
                wendl::raise<wendl::StateError>("Contact unavailable");
            }
            if (!_pairingSessions.contains(*alias) && !_meshPairingPeers.contains(*alias) &&
                _pendingPairingCount() < kMaxPendingPairings) {
                // The mark is dropped before the await, so that a reset during the start removes
                // the list entry itself.
                _verifyingPeers.remove(peerId);
                MeshPeerRequest request;
                request.verificationOnly = true;
                QCoro::Task<bool> starting = requestMeshPeer(*alias, request);
                if (!co_await starting) {
                    wendl::raise<wendl::StateError>("Verification could not start");
                }
                started = true;
                break;
            }
            // The limit covers the whole wait and not each turn. Were it 30 seconds, a wake-up
            // after 12 would leave 18 for the next wait.
            const wendl::Micros spent = time.elapsed() - began;
            if (spent >= kVerificationSlotWait) {
                wendl::raise<wendl::TimeoutError>("Verification busy");
            }
            // There is no suspension between the slot check above and taking this future, so a
            // signal cannot slip in between the two within this coroutine.
            wendl::Future<void> slot = wendl::withTimeout(_pairingSlotSignal.future(), kVerificationSlotWait - spent,
                                                          time, QStringLiteral("Verification busy"));
            co_await slot;
        }
        // Reached with false when the broker closed, consent ended or a revision moved. These
        // share one error, while a missing alias and a timeout raise their own.
        if (!started) {
            wendl::raise<wendl::StateError>("Conversation consent unavailable");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    _verifyingPeers.remove(peerId);
    if (failure) {
        removeVerificationRequest(peerId);
        std::rethrow_exception(failure);
    }
}

// Takes back the verified standing but keeps the pairing itself. The revision is bumped before
// anything is awaited, so a requestVerification woken by the signal sees the new number and gives
// up.
QCoro::Task<> PairingBroker::clearVerification(QString peerId)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    if (!port_.hasKnownIdentity(peerId)) {
        co_return;
    }
    port_.bumpVerificationRevision(peerId);
    port_.forgetVerifiedIdentity(peerId);
    _signalPairingSlot();

    {
        QCoro::Task<> step = wendl::toTask(context_.discoveryIdentity->clearVerification(peerId));
        co_await step;
    }
    {
        QCoro::Task<> step = context_.dependencies.trustedPeers->remove(peerId);
        co_await step;
    }

    // Iterates over a copy, because _removeRequest may change the map of pairing sessions during
    // the loop.
    const QMap<QString, SessionPtr> pairing = _pairingSessions;
    for (auto it = pairing.cbegin(); it != pairing.cend(); ++it) {
        const wendl::SecureSession *session = it.value();
        // Ordinary pairings with the same contact go on; just the sessions opened for verification
        // alone are dropped.
        if (!session || !session->verificationOnly()) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(it.key());
        // Before the identity exchange the session may still carry the hello profile, so the alias
        // it is filed under is also resolved to a contact.
        if (session->peerProfile().id == peerId || (contact && contact->id == peerId)) {
            _removeRequest(it.key());
        }
    }

    port_.expireConversationConsents();
    QCoro::Task<> announcing = announceChange();
    co_await announcing;
}

// Switching on records the entry and announces it. Switching off also ends consent, closes the
// contact's local sessions and unregisters its connection before the discovery identity is told.
QCoro::Task<> PairingBroker::setRecognition(QString peerId, bool enabled)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    port_.setRecognitionEntry(peerId, enabled);

    if (!enabled) {
        port_.bumpAccessRevision(peerId);
        port_.endConversationConsent(peerId);
        _signalPairingSlot();
        const QList<SessionPtr> sessions = local_.sessions().values();
        // The closes are started together and awaited after the connection is unregistered, so one
        // slow close does not hold back the others. settled() lets a failed close pass.
        std::vector<wendl::Future<void>> closings;
        for (const SessionPtr &session : sessions) {
            if (session && session->peerProfile().id == peerId) {
                closings.push_back(session->close(QString::fromLatin1(kRecognitionRevoked)));
            }
        }
        if (ConnectionService *connections = context_.connections()) {
            QCoro::Task<> step = connections->unregisterConnection(peerId);
            co_await step;
        }
        for (const wendl::Future<void> &closing : closings) {
            co_await closing.settled();
        }
    }

    {
        QCoro::Task<> step = wendl::toTask(context_.discoveryIdentity->setRecognition(peerId, enabled));
        co_await step;
    }
    // Whether the contact is recognised is only known now: screens that show it read again.
    bumpPairingRevision();
    QCoro::Task<> announcing = announceChange();
    co_await announcing;
}

// Forgets the contact everywhere this broker can reach. The order matters: access is revoked
// first, sessions and aliases are collected while the identities can still be resolved, then the
// identities go, and the collected sessions are closed last.
QCoro::Task<> PairingBroker::resetPairing(QString peerId)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;

    port_.revokeHotspot(peerId);
    port_.forgetFileResume(peerId);
    port_.bumpAccessRevision(peerId);
    bumpPairingRevision();
    {
        QCoro::Task<> step = port_.revokeAccess(peerId);
        co_await step;
    }
    {
        QCoro::Task<> step = port_.closeMeshPrivate(peerId, QString::fromLatin1(kPairingRevoked));
        co_await step;
    }

    // Recognition and admission stay off for the person while the reset runs.
    port_.decline(peerId);

    // Matches a session that shows just a public profile. It depends on the discovery identity
    // still knowing the contact, so it must not be called after discovery.forget below.
    const auto recognisedAs = [&discovery, &peerId](const wendl::PeerProfile &profile) {
        const std::optional<wendl::PeerProfile> contact = discovery.recognize(profile);
        return contact && contact->id == peerId;
    };
    QList<SessionPtr> lanSessions;
    for (const SessionPtr &session : local_.sessions().values()) {
        if (session && (session->peerProfile().id == peerId || recognisedAs(session->publicPeer()))) {
            lanSessions.push_back(session);
        }
    }
    QStringList pairingAliases;
    for (auto it = _pairingSessions.cbegin(); it != _pairingSessions.cend(); ++it) {
        const wendl::SecureSession *session = it.value();
        if (!session) {
            continue;
        }
        bool belongs = session->peerProfile().id == peerId || recognisedAs(session->publicPeer());
        if (!belongs) {
            // Last resort for a pairing whose session does not reveal the contact: the profile the
            // mesh holds for the same alias may still be recognised.
            if (const std::optional<wendl::PeerProfile> routed = context_.mesh->peerProfile(it.key())) {
                belongs = recognisedAs(*routed);
            }
        }
        if (belongs) {
            pairingAliases.push_back(it.key());
        }
    }

    for (const wendl::MeshPeer &peer : context_.mesh->peers()) {
        const std::optional<wendl::PeerProfile> contact = discovery.authenticated(peer.profile.id);
        if ((contact && contact->id == peerId) || recognisedAs(peer.profile)) {
            // Cooldowns are kept per alias, so every alias that now leads to the contact is
            // released, or a new pairing would have to wait. The contact's own id follows further
            // down.
            _pairingCooldowns.erase(peer.profile.id);
        }
    }

    port_.forgetIdentities(peerId);
    // A requestVerification still waiting removes its own entry once it sees the bumped access
    // revision.
    if (!_verifyingPeers.contains(peerId)) {
        removeVerificationRequest(peerId);
    }
    _signalPairingSlot();
    port_.setRecognitionEntry(peerId, std::nullopt);
    if (ConnectionService *connections = context_.connections()) {
        QCoro::Task<> step = connections->unregisterConnection(peerId);
        co_await step;
    }
    {
        QCoro::Task<> step = wendl::toTask(discovery.forget(peerId));
        co_await step;
    }
    {
        QCoro::Task<> step = context_.dependencies.trustedPeers->remove(peerId);
        co_await step;
    }
    _pairingCooldowns.erase(peerId);
    _pairedAliases.erase(peerId);

    for (const SessionPtr &session : lanSessions) {
        // Tested again, since the awaits after the list was collected may have outlasted the
        // session.
        if (!session) {
            continue;
        }
        if (_keepNeutralRequest(session)) {
            QCoro::Task<> step = waves_._retireWaveRequest(session);
            co_await step;
        } else {
            // A failing close never fails the reset.
            QCoro::Task<> step = settleQuietly(session->close(QString::fromLatin1(kPairingRevoked)));
            co_await step;
        }
    }
    for (const QString &alias : pairingAliases) {
        // Looked up afresh by alias. If the session is gone, the null value leads to
        // _removeRequest, which clears the leftover entry.
        const SessionPtr session = _pairingSessions.value(alias);
        if (!session || !_keepNeutralRequest(session)) {
            _removeRequest(alias);
        } else {
            QCoro::Task<> step = waves_._retireWaveRequest(session);
            co_await step;
        }
    }

    {
        // Removes the whole stored value under this key, not a single entry for the contact.
        QCoro::Task<bool> step = context_.dependencies.preferences->remove(QString::fromLatin1(kMeshPeerPinsKey));
        co_await step;
    }

    // Ends the decline set before the sessions were collected. Done earlier, the contact could be
    // admitted again halfway through the reset.
    port_.forgetDecline(peerId);
    QCoro::Task<> announcing = announceChange();
    co_await announcing;
}

// Declines under the hello id, and under the contact id as well once the identity exchange has
// revealed it. Without the exchange there is no pairing to reset, so the session is just declined.
QCoro::Task<> PairingBroker::_declineConversation(wendl::SecureSession *raw)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session(raw);
    if (!session) {
        co_return;
    }
    const QString helloId = session->publicPeer().id;
    port_.decline(helloId);
    if (waveSession(*session) && !sessionOpen(session)) {
        QCoro::Task<> step = waves_._retireWaveRequest(session);
        co_await step;
        co_return;
    }
    // The identity exchange replaces the hello profile by the private one.
    const QString contactId = session->peerProfile().id;
    // With a hello id of "h1" and a peer profile id of "c9" the exchange has happened and c9 is
    // reset; if both read "h1" it has not. The ids are copied because the session may not survive
    // its decline.
    const bool exchanged = contactId != helloId;
    if (exchanged) {
        port_.bumpAccessRevision(contactId);
        bumpPairingRevision();
    }
    {
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (exchanged) {
        QCoro::Task<> step = resetPairing(contactId);
        co_await step;
    }
}

// Announces the own profile before the peers are refreshed. Does nothing once the context is
// closed.
QCoro::Task<> PairingBroker::announceChange()
{
    if (context_.closed()) {
        co_return;
    }
    {
        QCoro::Task<> step = port_.announceProfile();
        co_await step;
    }
    QCoro::Task<> refresh = port_.refreshPeers();
    co_await refresh;
}

// Common frame of the reset and block answers: keeps the broker alive, drops a vanished session
// and resolves the contact before the answer starts to take the session down.
QCoro::Task<> PairingBroker::answerRequest(wendl::SecureSession *raw, RequestAnswer answer)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session(raw);
    if (!session) {
        co_return;
    }
    std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(session->publicPeer().id);
    QCoro::Task<> step = (this->*answer)(session, std::move(contact));
    co_await step;
}

// Not a coroutine itself: it passes on the task of answerRequest, which holds the shared pointer
// to the broker.
QCoro::Task<> PairingBroker::_resetRequest(wendl::SecureSession *session)
{
    return answerRequest(session, &PairingBroker::resetAnswer);
}

// An unopened wave request is retired instead of declined. If the alias leads to no contact, the
// answer ends there.
QCoro::Task<> PairingBroker::resetAnswer(SessionPtr session, std::optional<wendl::PeerProfile> contact)
{
    if (waveSession(*session) && !sessionOpen(session)) {
        QCoro::Task<> step = waves_._retireWaveRequest(session);
        co_await step;
    } else {
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (contact) {
        QCoro::Task<> step = resetPairing(contact->id);
        co_await step;
    }
}

QCoro::Task<> PairingBroker::_blockRequest(wendl::SecureSession *session)
{
    return answerRequest(session, &PairingBroker::blockAnswer);
}

// Blocks the resolved contact, or the id the session shows if there is none. The target is copied
// first because the session may be gone after the awaits.
QCoro::Task<> PairingBroker::blockAnswer(SessionPtr session, std::optional<wendl::PeerProfile> contact)
{
    const QString target = contact ? contact->id : session->peerProfile().id;
    std::optional<wendl::Future<void>> retiring;
    if (waveSession(*session)) {
        // The retirement is started before the block is stored and awaited after the decline.
        // settled() keeps its failure from stopping the reset that follows.
        retiring = wendl::share(waves_._retireWaveRequest(session));
    }
    {
        QCoro::Task<> step = context_.dependencies.blacklist->add(target);
        co_await step;
    }
    if (session) {
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (retiring) {
        co_await retiring->settled();
    }
    // An id that was never paired has nothing to reset; the blacklist entry is enough.
    if (port_.hasKnownIdentity(target)) {
        QCoro::Task<> step = resetPairing(target);
        co_await step;
    }
}

// Ends a running verification. A contact that was verified before keeps that standing; otherwise
// the mark is cleared in the discovery identity, the port and the trusted peers.
QCoro::Task<> PairingBroker::_cancelVerification(wendl::SecureSession *raw, QString contactId, bool verifiedBefore)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session(raw);
    if (session) {
        // Entered before the decline, so the session already counts as cancelled while the decline
        // is under way.
        _cancelledVerifications.insert(session);
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (verifiedBefore) {
        co_return;
    }
    {
        QCoro::Task<> step = wendl::toTask(context_.discoveryIdentity->clearVerification(contactId));
        co_await step;
    }
    port_.forgetVerifiedIdentity(contactId);
    QCoro::Task<> step = context_.dependencies.trustedPeers->remove(contactId);
    co_await step;
}

} // namespace wendloper

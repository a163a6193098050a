// Verification, recognition, forgetting a pairing, and the decline, reset and block answers of a
// connection request. Every step that changes a contact's standing bumps its access revision, so
// that a pairing or verification running meanwhile fails instead of recording a stale result.

#include "transport/hub/transport_service.h"

#include "platform/preference_store.h"
#include "service/messaging/messaging_peers.h"
#include "transport/features/hotspot_approval.h"
#include "transport/hub/transport_service_state.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "identity/discovery_identity.h"

namespace wendloper {

namespace {

// A requestVerification call waits this long, in all, for a free pairing slot.
constexpr wendl::Micros kVerificationSlotWait = std::chrono::seconds(30);
constexpr const char *kMeshPeerPinsKey = "mesh_peer_pins";
constexpr const char *kRecognitionRevoked = "Recognition permission revoked";

ConnectionService *connectionsOf(const TransportServiceState &s)
{
    return s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
}

void bump(QHash<QString, std::int64_t> &revisions, const QString &peerId)
{
    revisions[peerId] = revisions.value(peerId, 0) + 1;
}

template<typename Map>
void removeKey(QProperty<Map> &signal, const QString &key)
{
    Map map = signal.value();
    if (map.remove(key) > 0) {
        signal = map;
    }
}

void removeEntry(QProperty<QStringList> &signal, const QString &value)
{
    QStringList list = signal.value();
    if (list.removeAll(value) > 0) {
        signal = list;
    }
}

QCoro::Task<> settleQuietly(wendl::Future<void> future)
{
    co_await future.settled();
}

bool waveSession(const wendl::SecureSession &session)
{
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value();
}

} // namespace

QCoro::Task<> TransportService::requestVerification(QString peerId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!hasConversationConsent(peerId) || hasVerifiedIdentity(peerId) ||
        s->verificationRequests.value().contains(peerId)) {
        co_return;
    }
    QStringList requests = s->verificationRequests.value();
    requests.append(peerId);
    s->verificationRequests = requests;
    s->_verifyingPeers.insert(peerId);
    wendl::TimeSource &time = *s->platform.time;
    const wendl::Micros began = time.elapsed();
    const std::int64_t accessRevision = s->_peerAccessRevisions.value(peerId, 0);
    const std::int64_t verificationRevision = s->_verificationRevisions.value(peerId, 0);

    std::exception_ptr failure;
    try {
        bool started = false;
        while (!closed()) {
            if (!hasConversationConsent(peerId) || s->_peerAccessRevisions.value(peerId, 0) != accessRevision ||
                s->_verificationRevisions.value(peerId, 0) != verificationRevision) {
                break;
            }
            if (hasVerifiedIdentity(peerId)) {
                removeEntry(s->verificationRequests, peerId);
                started = true;
                break;
            }
            std::optional<QString> alias;
            for (const wendl::MeshPeer &peer : s->_mesh->peers()) {
                const QString candidate = peer.profile.id;
                const std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(candidate);
                if (contact && contact->id == peerId && s->_mesh->hasRoute(candidate)) {
                    alias = candidate;
                    break;
                }
            }
            if (!alias) {
                wendl::raise<wendl::StateError>("Contact unavailable");
            }
            if (!s->_pairingSessions.contains(*alias) && !s->_meshPairingPeers.contains(*alias) &&
                _pendingPairingCount() < kMaxPendingPairings) {
                s->_verifyingPeers.remove(peerId);
                MeshPeerRequest request;
                request.verificationOnly = true;
                QCoro::Task<bool> starting = requestMeshPeer(*alias, request);
                if (!co_await starting) {
                    wendl::raise<wendl::StateError>("Verification could not start");
                }
                started = true;
                break;
            }
            const wendl::Micros spent = time.elapsed() - began;
            if (spent >= kVerificationSlotWait) {
                wendl::raise<wendl::TimeoutError>("Verification busy");
            }
            wendl::Future<void> slot = wendl::withTimeout(s->_pairingSlotSignal.future(), kVerificationSlotWait - spent,
                                                          time, QStringLiteral("Verification busy"));
            co_await slot;
        }
        if (!started) {
            wendl::raise<wendl::StateError>("Conversation consent unavailable");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    s->_verifyingPeers.remove(peerId);
    if (failure) {
        removeEntry(s->verificationRequests, peerId);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> TransportService::clearVerification(QString peerId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!hasKnownIdentity(peerId)) {
        co_return;
    }
    bump(s->_verificationRevisions, peerId);
    removeKey(s->verifiedIdentities, peerId);
    _signalPairingSlot();

    {
        QCoro::Task<> step = wendl::toTask(s->_discoveryIdentity->clearVerification(peerId));
        co_await step;
    }
    {
        QCoro::Task<> step = s->_dependencies.trustedPeers->remove(peerId);
        co_await step;
    }

    const QMap<QString, SessionPtr> pairing = s->_pairingSessions;
    for (auto it = pairing.cbegin(); it != pairing.cend(); ++it) {
        const wendl::SecureSession *session = it.value();
        if (!session || !session->verificationOnly()) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(it.key());
        if (session->peerProfile().id == peerId || (contact && contact->id == peerId)) {
            _removeRequest(it.key());
        }
    }

    _expireConversationConsents();
    if (closed()) {
        co_return;
    }
    {
        QCoro::Task<> step = _announceProfile();
        co_await step;
    }
    QCoro::Task<> refresh = _refreshPeers();
    co_await refresh;
}

QCoro::Task<> TransportService::setRecognition(QString peerId, bool enabled)
{
    std::shared_ptr<TransportServiceState> s = state_;
    QMap<QString, bool> recognition = s->recognition.value();
    recognition.insert(peerId, enabled);
    s->recognition = recognition;

    if (!enabled) {
        bump(s->_peerAccessRevisions, peerId);
        s->_conversationConsents.remove(peerId);
        _signalPairingSlot();
        const QList<SessionPtr> sessions = localSessions_->sessions().values();
        std::vector<wendl::Future<void>> closings;
        for (const SessionPtr &session : sessions) {
            if (session && session->peerProfile().id == peerId) {
                closings.push_back(session->close(QString::fromLatin1(kRecognitionRevoked)));
            }
        }
        if (ConnectionService *connections = connectionsOf(*s)) {
            QCoro::Task<> step = connections->unregisterConnection(peerId);
            co_await step;
        }
        for (const wendl::Future<void> &closing : closings) {
            co_await closing.settled();
        }
    }

    {
        QCoro::Task<> step = wendl::toTask(s->_discoveryIdentity->setRecognition(peerId, enabled));
        co_await step;
    }
    // Whether the contact is recognised is only known now: screens that show it read again.
    s->_pairingRevision = s->_pairingRevision.value() + 1;
    if (closed()) {
        co_return;
    }
    {
        QCoro::Task<> step = _announceProfile();
        co_await step;
    }
    QCoro::Task<> refresh = _refreshPeers();
    co_await refresh;
}

QCoro::Task<> TransportService::resetPairing(QString peerId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    wendl::DiscoveryIdentity &discovery = *s->_discoveryIdentity;

    if (s->_hotspotApproval) {
        s->_hotspotApproval->revokePeer(peerId);
    }
    s->_fileResumePeers.remove(peerId);
    s->_fileDiskResumePeers.remove(peerId);
    bump(s->_peerAccessRevisions, peerId);
    s->_pairingRevision = s->_pairingRevision.value() + 1;
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = s->_fastLaneCoordinator) {
        QCoro::Task<> step = coordinator->revoke(peerId);
        co_await step;
    }
    {
        QCoro::Task<> step = _revokeFileAccess(peerId);
        co_await step;
    }
    {
        QCoro::Task<> step = _closeMeshPrivate(peerId, QString::fromLatin1(kPairingRevoked));
        co_await step;
    }

    // Recognition and admission stay off for the person while the reset runs.
    s->_declinedPeers.insert(peerId);

    const auto recognisedAs = [&discovery, &peerId](const wendl::PeerProfile &profile) {
        const std::optional<wendl::PeerProfile> contact = discovery.recognize(profile);
        return contact && contact->id == peerId;
    };
    QList<SessionPtr> lanSessions;
    for (const SessionPtr &session : localSessions_->sessions().values()) {
        if (session && (session->peerProfile().id == peerId || recognisedAs(session->publicPeer()))) {
            lanSessions.push_back(session);
        }
    }
    QStringList pairingAliases;
    for (auto it = s->_pairingSessions.cbegin(); it != s->_pairingSessions.cend(); ++it) {
        const wendl::SecureSession *session = it.value();
        if (!session) {
            continue;
        }
        bool belongs = session->peerProfile().id == peerId || recognisedAs(session->publicPeer());
        if (!belongs) {
            if (const std::optional<wendl::PeerProfile> routed = s->_mesh->peerProfile(it.key())) {
                belongs = recognisedAs(*routed);
            }
        }
        if (belongs) {
            pairingAliases.push_back(it.key());
        }
    }

    for (const wendl::MeshPeer &peer : s->_mesh->peers()) {
        const std::optional<wendl::PeerProfile> contact = discovery.authenticated(peer.profile.id);
        if ((contact && contact->id == peerId) || recognisedAs(peer.profile)) {
            s->_pairingCooldowns.erase(peer.profile.id);
        }
    }

    removeKey(s->verifiedIdentities, peerId);
    removeKey(s->knownIdentities, peerId);
    s->_conversationConsents.remove(peerId);
    if (!s->_verifyingPeers.contains(peerId)) {
        removeEntry(s->verificationRequests, peerId);
    }
    _signalPairingSlot();
    removeKey(s->recognition, peerId);
    if (ConnectionService *connections = connectionsOf(*s)) {
        QCoro::Task<> step = connections->unregisterConnection(peerId);
        co_await step;
    }
    {
        QCoro::Task<> step = wendl::toTask(discovery.forget(peerId));
        co_await step;
    }
    {
        QCoro::Task<> step = s->_dependencies.trustedPeers->remove(peerId);
        co_await step;
    }
    s->_pairingCooldowns.erase(peerId);
    s->_pairedAliases.erase(peerId);

    for (const SessionPtr &session : lanSessions) {
        if (!session) {
            continue;
        }
        if (_keepNeutralRequest(session)) {
            QCoro::Task<> step = waves_->_retireWaveRequest(session);
            co_await step;
        } else {
            // A failing close never fails the reset.
            QCoro::Task<> step = settleQuietly(session->close(QString::fromLatin1(kPairingRevoked)));
            co_await step;
        }
    }
    for (const QString &alias : pairingAliases) {
        const SessionPtr session = s->_pairingSessions.value(alias);
        if (!session || !_keepNeutralRequest(session)) {
            _removeRequest(alias);
        } else {
            QCoro::Task<> step = waves_->_retireWaveRequest(session);
            co_await step;
        }
    }

    {
        QCoro::Task<bool> step = s->_dependencies.preferences->remove(QString::fromLatin1(kMeshPeerPinsKey));
        co_await step;
    }

    s->_declinedPeers.remove(peerId);
    if (closed()) {
        co_return;
    }
    {
        QCoro::Task<> step = _announceProfile();
        co_await step;
    }
    QCoro::Task<> refresh = _refreshPeers();
    co_await refresh;
}

QCoro::Task<> TransportService::_declineConversation(wendl::SecureSession *raw)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    if (!session) {
        co_return;
    }
    const QString helloId = session->publicPeer().id;
    s->_declinedPeers.insert(helloId);
    if (waveSession(*session) && !_sessionOpen(session)) {
        QCoro::Task<> step = waves_->_retireWaveRequest(session);
        co_await step;
        co_return;
    }
    // The identity exchange replaces the hello profile by the private one.
    const QString contactId = session->peerProfile().id;
    const bool exchanged = contactId != helloId;
    if (exchanged) {
        bump(s->_peerAccessRevisions, contactId);
        s->_pairingRevision = s->_pairingRevision.value() + 1;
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

QCoro::Task<> TransportService::_resetRequest(wendl::SecureSession *raw)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    if (!session) {
        co_return;
    }
    const std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(session->publicPeer().id);
    if (waveSession(*session) && !_sessionOpen(session)) {
        QCoro::Task<> step = waves_->_retireWaveRequest(session);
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

QCoro::Task<> TransportService::_blockRequest(wendl::SecureSession *raw)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    if (!session) {
        co_return;
    }
    const std::optional<wendl::PeerProfile> contact = s->_discoveryIdentity->authenticated(session->publicPeer().id);
    const QString target = contact ? contact->id : session->peerProfile().id;
    std::optional<wendl::Future<void>> retiring;
    if (waveSession(*session)) {
        retiring = wendl::share(waves_->_retireWaveRequest(session));
    }
    {
        QCoro::Task<> step = s->_dependencies.blacklist->add(target);
        co_await step;
    }
    if (session) {
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (retiring) {
        co_await retiring->settled();
    }
    if (hasKnownIdentity(target)) {
        QCoro::Task<> step = resetPairing(target);
        co_await step;
    }
}

QCoro::Task<> TransportService::_cancelVerification(wendl::SecureSession *raw, QString contactId, bool verifiedBefore)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    if (session) {
        s->_cancelledVerifications.insert(session);
        QCoro::Task<> step = session->decline();
        co_await step;
    }
    if (verifiedBefore) {
        co_return;
    }
    {
        QCoro::Task<> step = wendl::toTask(s->_discoveryIdentity->clearVerification(contactId));
        co_await step;
    }
    removeKey(s->verifiedIdentities, contactId);
    QCoro::Task<> step = s->_dependencies.trustedPeers->remove(contactId);
    co_await step;
}

} // namespace wendloper

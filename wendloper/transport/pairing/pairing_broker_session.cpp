// The session of one mesh pairing: beginning it, following its states (automatic approval of known
// contacts, the connection request for everybody else, recording the contact once connected and
// keeping the session as the contact's private mesh session), and the recognition and identity
// admission that LAN sessions share.

#include "transport/pairing/pairing_broker.h"

#include "transport/local/pairing_answers.h"
#include "transport/ports/transport_log.h"
#include "service/social/sociable_endpoint.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/sociable/wave_photo_mesh_link.h"
#include "transport/sociable/wave_requests.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/microtask_queue.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "session/session_incoming.h"

namespace wendloper {

// What one mesh pairing captured when it began; it does not change while the session lives.
struct MeshPairing {
    // The broker's pairing tables are keyed by this public alias, while contacts, revisions and
    // noise sessions go by the private profile's id.
    QString alias;
    wendl::PeerProfile routerProfile;
    QString sessionId;
    bool initiator = false;
    bool inPerson = false;
    bool verificationOnly = false;
    // True when either side of the begin call marked a conversation as asked for; a
    // verification-only pairing keeps it false.
    bool requested = false;
    // Set only if an in-person addition was running when the pairing began; additionAllowed then
    // demands that same generation.
    std::optional<std::int64_t> additionGeneration;
    // Taken once, so every frame of the pairing is sent with the same signer, and the wave checks
    // can tell when the current public id has moved on.
    std::shared_ptr<const wendl::MeshIdentity> ownPublic;
    std::shared_ptr<SociableEndpoint> endpoint;
    QString deviceId;
    std::shared_ptr<SociableRequestScope> scope;
    std::shared_ptr<WavePhotoMeshLink> photoLink;
    std::optional<wendl::WaveAgeBand> localWaveBand;
    // Snapshot from the start of the pairing. A contact missing from it counts as revision 0, here
    // and in the later comparison.
    QHash<QString, std::int64_t> accessRevisions;
    QHash<QString, std::int64_t> verificationRevisions;
    // The session setup receives a raw pointer to this object, so it must outlive the session's
    // use of it; it is later handed on with the adopted session.
    std::shared_ptr<wendl::SessionIncoming> input;
    // Completed once the session has been adopted as the contact's noise session, and not on the
    // path that keeps an existing one.
    wendl::Completer<void> waiter;
    // Can turn null while a step is suspended, so the handlers test it again after waiting.
    SessionPtr session;
    // States are handled one at a time, in order.
    wendl::SerialChain states;
};

namespace {

// Wraps a plain decision as a task, because admitPeer has to return one even when nothing is
// awaited.
QCoro::Task<bool> readyAnswer(bool answer)
{
    co_return answer;
}

// Turns a missing verdict into a refusal, so only an explicit true admits the identity.
QCoro::Task<bool> admittedIdentity(QCoro::Task<std::optional<bool>> verifying)
{
    const std::optional<bool> admitted = co_await verifying;
    co_return admitted.value_or(false);
}

// One side's band is enough: a wave sent from here sets the local band, a received one shows up as
// the peer's band.
bool isWave(const MeshPairing &pairing, const wendl::SecureSession &session)
{
    return pairing.localWaveBand.has_value() || session.peerWaveBand().has_value();
}

} // namespace

// Asked again at admission, at confirmation and on connecting, because the screen, the route or
// the addition mode can change while the pairing runs.
bool PairingBroker::additionAllowed(const MeshPairing &pairing) const
{
    if (!pairing.inPerson || !port_.hasUi() || !port_.uiForeground() || !_hasDirectAdditionRoute(pairing.alias)) {
        return false;
    }
    // A pairing begun in generation 4 is refused once the port reports 5, even though an addition
    // is active again.
    if (pairing.additionGeneration) {
        return port_.inPersonAdditionActive() && port_.inPersonGeneration() == *pairing.additionGeneration;
    }
    // Without a captured generation, in-person pairing is left to unrestricted contacts and to
    // pairings nobody requested as a conversation.
    return !port_.restrictedContacts() && !pairing.requested;
}

// Finds the contact behind a public profile without judging it: no block, decline or permission is
// looked at, which lets _blockedPeer use it for blocked contacts too.
std::optional<wendl::PeerProfile> PairingBroker::_contactBehind(const wendl::PeerProfile &profile) const
{
    if (!context_.discoveryIdentity.isSet()) {
        return std::nullopt;
    }
    wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;
    std::optional<wendl::PeerProfile> contact = discovery.authenticated(profile.id);
    if (!contact) {
        contact = discovery.recognize(profile);
    }
    // The profile passed in may differ from the one the mesh now holds for the same id, so
    // recognition gets a second try with the mesh's copy.
    if (!contact && context_.mesh.isSet()) {
        if (const std::optional<wendl::PeerProfile> current = context_.mesh->peerProfile(profile.id)) {
            contact = discovery.recognize(*current);
        }
    }
    return contact;
}

// Checks the alias first and then the contact behind it, so a blocked contact stays blocked when
// it appears under another recognizable alias.
bool PairingBroker::_blockedPeer(const wendl::PeerProfile &profile) const
{
    if (context_.blocked(profile.id)) {
        return true;
    }
    const std::optional<wendl::PeerProfile> contact = _contactBehind(profile);
    return contact && context_.blocked(contact->id);
}

// The strict form of _contactBehind. Automatic consent and approval rest on it, so a contact that
// is blocked, declined, not permitted or stored with another identity comes back as unknown.
std::optional<wendl::PeerProfile> PairingBroker::_recognized(const wendl::PeerProfile &profile) const
{
    const std::optional<wendl::PeerProfile> contact = _contactBehind(profile);
    if (!contact || !contact->identity || context_.blocked(contact->id) ||
        port_.declined(contact->id)) {
        return std::nullopt;
    }
    // The stored public id must match the identity the contact carries now; a contact with no
    // stored identity is not recognized either.
    const QMap<QString, QString> identities = port_.knownIdentities();
    const auto known = identities.constFind(contact->id);
    if (known == identities.cend() || *known != wendl::MeshIdentity::publicId(*contact->identity) ||
        !context_.discoveryIdentity->allowsRecognition(contact->id) || !port_.contactPermitted(contact->id)) {
        return std::nullopt;
    }
    return contact;
}

// Decides whether the private identity revealed behind a public alias may be admitted. Blocks come
// first, then the link between alias and contact, then the stored identity.
QCoro::Task<std::optional<bool>> PairingBroker::_verifyPrivatePeer(wendl::PeerProfile publicPeer,
                                                                      wendl::PeerProfile privateProfile,
                                                                      bool automaticApproval, bool allowInPerson)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    // Uses the plain lookup rather than _recognized, so that an alias tied to a declined or
    // unpermitted contact still cannot present a different private id.
    std::optional<wendl::PeerProfile> known = context_.discoveryIdentity->authenticated(publicPeer.id);
    if (!known) {
        known = context_.discoveryIdentity->recognize(publicPeer);
    }
    const QString privateId = privateProfile.id;
    // An allowed in-person addition stands in for the missing contact permission, but never for a
    // block.
    if (context_.blocked(privateId) || (!port_.contactPermitted(privateId) && !allowInPerson)) {
        co_return false;
    }
    // If the alias is already known to belong to contact A, a private profile with the id of
    // contact B is refused.
    if (!privateProfile.identity || (known && known->id != privateId)) {
        co_return false;
    }
    // Automatic approval needs the full recognition at this moment, and it must lead to the same
    // private id; a merely unknown alias is not enough.
    if (automaticApproval) {
        const std::optional<wendl::PeerProfile> recognised = _recognized(publicPeer);
        if (!recognised || recognised->id != privateId) {
            co_return false;
        }
    }
    // A contact with a stored identity must present the same public id again. One with no stored
    // entry passes, which is how a first pairing gets through.
    const QMap<QString, QString> identities = port_.knownIdentities();
    if (const auto stored = identities.constFind(privateId); stored != identities.cend()) {
        co_return *stored == wendl::MeshIdentity::publicId(*privateProfile.identity);
    }
    co_return true;
}

// Tells whether a failed or blocked pairing should be retired through the waves rather than
// removed or closed at once. That holds for a sociable session that is neither open nor closed and
// is either a wave or has no verification code yet.
bool PairingBroker::_keepNeutralRequest(const wendl::SecureSession *session) const
{
    if (!session || !_meshPairingFacts.value(session).supportsSociable ||
        session->state() == wendl::SessionState::closed || sessionOpen(session)) {
        return false;
    }
    const bool wave = session->peerWaveBand().has_value() || waves_.carriesWave(session);
    return wave || !session->verificationCode().has_value();
}

// Returns null when the pairing is refused and throws when the session fails to start. The limits
// are checked first, then the facts are captured, then the tables are filled, and only after that
// does the session start.
QCoro::Task<wendl::SecureSession *> PairingBroker::_beginMeshPairing(wendl::MeshPeer peer, QString sessionId,
                                                                        bool initiator, bool inPerson,
                                                                        bool verificationOnly,
                                                                        bool conversationRequested)
{
    const QString alias = peer.id();
    if (closing()) {
        co_return nullptr;
    }
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    // With restricted contacts an in-person pairing needs a running addition; otherwise a
    // foreground screen and a direct route are enough.
    if (inPerson && (!port_.hasUi() || !port_.uiForeground() || !_hasDirectAdditionRoute(alias) ||
                     (port_.restrictedContacts() && !port_.inPersonAdditionActive()))) {
        co_return nullptr;
    }
    // One session per alias. Nothing is awaited between this check and the insertion into
    // _pairingSessions, so a second call for the alias cannot slip in between; an added co_await
    // would open that gap.
    if (_pairingSessions.contains(alias)) {
        co_return nullptr;
    }
    // The alias's own invite slot becomes this session.
    const int ownInvite = _meshPairingPeers.contains(alias) ? 1 : 0;
    // With the limit reached and one of those places being this alias's own invite, the count
    // drops one below the limit and the pairing may go on.
    if (_pendingPairingCount() - ownInvite >= kMaxPendingPairings) {
        co_return nullptr;
    }
    // A retired session id is not accepted again, so late messages of an ended pairing cannot
    // start a new one under it.
    if (_retiredPairingTokens.count(sessionId) > 0) {
        co_return nullptr;
    }
    // The mesh's own profile for the alias takes precedence over the one that came with the peer.
    const std::optional<wendl::PeerProfile> known = context_.mesh->peerProfile(alias);
    const wendl::PeerProfile routerProfile = known ? *known : peer.profile;
    std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(alias);
    if (!contact) {
        contact = _recognized(routerProfile);
    }
    // An alias marked as outgoing skips the claim, and the mark is used up by the same call. This
    // comes after the other limits, so an attempt they refuse leaves the mark in place.
    if (!_outgoingPairing.remove(alias) && !port_.claimNoise(contact ? contact->id : alias)) {
        co_return nullptr;
    }

    auto pairing = std::make_shared<MeshPairing>();
    pairing->alias = alias;
    pairing->routerProfile = routerProfile;
    pairing->sessionId = sessionId;
    pairing->initiator = initiator;
    pairing->inPerson = inPerson;
    pairing->verificationOnly = verificationOnly;
    // Must be read before the alias is removed from _userRequestedPeers below, or the user's
    // request would be lost.
    pairing->requested = !verificationOnly && (conversationRequested || _userRequestedPeers.contains(alias));
    if (port_.inPersonAdditionActive()) {
        pairing->additionGeneration = port_.inPersonGeneration();
    }
    // The session takes over from the invite, so the invite's entry, the request mark and the old
    // timer all go together.
    _meshPairingPeers.remove(alias);
    _userRequestedPeers.remove(alias);
    cancelPairingTimer(alias);

    pairing->input = std::make_shared<wendl::SessionIncoming>();
    pairing->ownPublic = port_.discoveryProof().identity;
    pairing->endpoint = waves_.endpoint();
    pairing->deviceId = context_.dependencies.login->deviceId();

    // Taking the scope hands it to this pairing. If it was captured for a different endpoint it is
    // retired, the input is ended and no session is made.
    std::shared_ptr<SociableRequestScope> scope = waves_.takePeerScope(alias);
    if (scope && (!pairing->endpoint || scope->endpoint() != pairing->endpoint.get())) {
        scope->retire();
        pairing->input->end();
        co_return nullptr;
    }
    // With no scope waiting for the alias, a receptive one is captured so that an incoming wave
    // can be handled; verification and in-person pairings do without.
    if (pairing->endpoint && !scope && !verificationOnly && !inPerson) {
        const std::weak_ptr<SociableEndpoint> endpoint = pairing->endpoint;
        const QString ownAlias = pairing->ownPublic->id();
        const QString device = pairing->deviceId;
        try {
            // The predicate compares the current state with the values captured here: a replaced
            // endpoint, public id or device ends the scope, as does a peer that waves are no
            // longer allowed for.
            scope = pairing->endpoint->capture(
                // The endpoint may keep its scopes: they hold the broker weakly.
                [weak = weak_from_this(), endpoint, ownAlias, device, alias] {
                    const std::shared_ptr<PairingBroker> held = weak.lock();
                    return held && !held->context_.closed() && held->waves_.endpoint() &&
                           held->waves_.endpoint() == endpoint.lock() && held->port_.publicDiscoveryId() == ownAlias &&
                           held->context_.dependencies.login->deviceId() == device &&
                           held->waves_._wavePeerAllowed(alias);
                },
                false, false);
        } catch (const wendl::WendlError &error) {
            // The pairing goes on without a scope; a wave from the peer is then retired when the
            // pairing state arrives.
            context_.log().debug(QStringLiteral("Receptive sociable scope unavailable: ") + error.message());
        }
    }
    pairing->scope = scope;
    // Only an outgoing scope sets the local band, so its presence means that this side waved. A
    // receptive scope leaves it empty.
    if (scope && scope->outgoing()) {
        pairing->localWaveBand = scope->currentBand();
    }
    if (scope) {
        pairing->photoLink = WavePhotoMeshLink::capture([scope] { return scope->current(); }, pairing->ownPublic,
                                                        routerProfile, *context_.mesh.shared(), sessionId);
    }
    // Both snapshots are taken before the handshake, so a revocation or verification change made
    // while it runs is noticed on connecting.
    pairing->accessRevisions = port_.accessRevisions();
    pairing->verificationRevisions = port_.verificationRevisions();

    // The session's callbacks hold the pairing weakly, and one that is gone counts as no longer
    // allowed.
    const std::weak_ptr<MeshPairing> weakPairing = pairing;
    const auto additionStillAllowed = [this, weakPairing] {
        const std::shared_ptr<MeshPairing> held = weakPairing.lock();
        return held && additionAllowed(*held);
    };

    wendl::SecureSessionSetup setup;
    // A raw pointer: the pairing and _pairingInputs keep the object alive.
    setup.incoming = pairing->input.get();
    // Each secure frame travels as the data of a JSON message that names the session, with the
    // signer and router profile fixed at the start.
    setup.write = [this, alias, sessionId, verificationOnly, inPerson, signer = pairing->ownPublic,
                   routerProfile](QByteArray frame) {
        wendl::Json message{{"type", "frame"},
                            {"session", sessionId.toStdString()},
                            {"data", wendl::json::fromBytes(frame)},
                            {"verificationOnly", verificationOnly}};
        return _sendPairing(alias, std::move(message), inPerson, signer, routerProfile);
    };
    setup.close = []() -> QCoro::Task<> { co_return; }; // the mesh has no channel of its own to close
    setup.now = context_.now;
    setup.time = context_.platform.time;
    setup.initiator = initiator;
    setup.privateIdentity = context_.identity.shared();
    setup.privateProfile = port_.privateProfile();
    setup.publicIdentity = pairing->ownPublic;
    setup.publicProfile = port_.publicProfile();
    // Fetched at each call, unlike the public identity above, which stays the one captured at the
    // start.
    setup.discoveryProof = [this] { return port_.discoveryProof(); };
    // Whether the in-person addition still holds is evaluated when the identity arrives, not when
    // the setup is built.
    setup.admitIdentity = [this, additionStillAllowed](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                       bool automatic) {
        return admittedIdentity(_verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile), automatic,
                                                   additionStillAllowed()));
    };
    setup.autoConsentAllowed = [this](const wendl::PeerProfile &hello) { return _recognized(hello).has_value(); };
    // Accepts every public peer at this stage; the decisions are made in admitPeer and
    // admitIdentity.
    setup.admitPublicPeer = [](const wendl::PeerProfile &) { return true; };
    const bool sociable = pairing->endpoint != nullptr;
    // The early check on the peer's hello, used for sociable sessions; others pass here and are
    // judged by admitIdentity.
    setup.admitPeer = [this, sociable, weakPairing, additionStillAllowed](wendl::PeerProfile hello) {
        if (!sociable) {
            return readyAnswer(true);
        }
        const std::shared_ptr<MeshPairing> held = weakPairing.lock();
        // For a wave sent from here, the band must still be current and the peer still allowed for
        // waves; the contact rules below do not apply.
        if (held && held->scope && held->localWaveBand) {
            return readyAnswer(held->scope->currentBand().has_value() && waves_._wavePeerAllowed(held->alias));
        }
        std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(hello.id);
        if (!contact) {
            contact = _recognized(hello);
        }
        const QString id = contact ? contact->id : hello.id;
        if (_blockedPeer(hello) || port_.declined(id)) {
            return readyAnswer(false);
        }
        // Under restricted contacts a stranger gets through only by an in-person addition that
        // still holds, and a known contact also by its permission.
        return readyAnswer(!port_.restrictedContacts() || additionStillAllowed() ||
                           (contact && port_.contactPermitted(contact->id)));
    };
    setup.handshakeTimeout = initiator ? kInitiatorHandshake : kResponderHandshake;
    setup.requireCodeApproval = inPerson;
    setup.verificationOnly = verificationOnly;
    setup.keepAlive = false; // no keep-alive pings across the mesh
    setup.supportsSociable = sociable;
    setup.requestedByUser = pairing->requested;
    setup.localWaveBand = pairing->localWaveBand;
    if (scope) {
        // Read from the scope each time, so a band that has lapsed since the start is seen,
        // whereas localWaveBand keeps its first value.
        setup.currentWaveBand = [scope] { return scope->currentBand(); };
    }
    if (const std::shared_ptr<WavePhotoMeshLink> link = pairing->photoLink) {
        setup.writeWavePhoto = [link](QByteArray frame, std::function<bool()> valid) {
            return link->write(std::move(frame), std::move(valid));
        };
        setup.wavePhotoEgressCurrent = [link] { return link->current(); };
        setup.wavePhotoIngressCurrent = [link](const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) {
            return link->acceptsIngress(ingress);
        };
    }
    // The channel is made with the session; the session asks it to finish once both consented.
    auto photoChannel = std::make_shared<std::weak_ptr<WavePhotoChannel>>();
    // The holder is still empty here and is filled further down if a channel is made; without a
    // channel there is nothing to finish.
    setup.finishWavePhotos = [photoChannel]() -> std::optional<wendl::Future<void>> {
        if (const std::shared_ptr<WavePhotoChannel> channel = photoChannel->lock()) {
            return channel->finish();
        }
        return std::nullopt;
    };

    auto owned = std::make_unique<wendl::SecureSession>(std::move(setup));
    wendl::SecureSession *session = owned.get();
    pairing->session = session;
    // This table owns the session until releaseClosed lets it go; the other tables here refer to
    // it without owning it.
    _ownedPairingSessions.emplace(session, std::move(owned));
    _meshPairingFacts.insert(session, MeshPairingFacts{verificationOnly, sociable});
    _pairingInputs.insert(alias, pairing->input);
    _pairingTokens.insert(alias, sessionId);
    _pairingSessions.insert(alias, session);
    if (scope && pairing->endpoint) {
        const SessionPtr guarded(session);
        // The alias may belong to a newer session by the time a photo changes, so the callback
        // checks that this one is still listed before touching the request.
        auto changed = [weak = weak_from_this(), alias, guarded] {
            const std::shared_ptr<PairingBroker> held = weak.lock();
            if (!held || !guarded || held->_pairingSessions.value(alias) != guarded.data()) {
                return;
            }
            // There is no request to update until the pairing state has shown one.
            if (const auto request = held->_requestsByPeer.find(alias); request != held->_requestsByPeer.end()) {
                request->bumpPhotoRevision();
            }
        };
        auto valid = [scope, link = pairing->photoLink] { return scope->current() && link && link->current(); };
        auto channel = std::make_shared<WavePhotoChannel>(std::move(changed), std::move(valid),
                                                          pairing->endpoint->photoNetwork(), alias, session,
                                                          scope->photo());
        *photoChannel = channel;
        waves_.bindSession(session, scope, channel);
    }
    bumpPairingRevision();
    if (inPerson) {
        _inPersonRequests.insert(alias);
    }
    _pairingWaiters.insert(alias, pairing->waiter);
    // Only sessions without sociable support get the request timer here.
    if (!sociable) {
        _startPairingTimer(alias, kPairingRequestLifetime);
    }

    // Connected before start so that no early state is missed. The session is also the context
    // object, so the connection ends with it.
    QObject::connect(session, &wendl::SecureSession::states, session,
                     [weak = weak_from_this(), pairing](wendl::SessionState state) {
                         const std::shared_ptr<PairingBroker> held = weak.lock();
                         if (!held) {
                             return;
                         }
                         // A closed state that arrives while the connected step is still awaiting
                         // runs after that step, not in the middle of it.
                         pairing->states.run<void>(
                             [held, pairing, state] { return held->_followMeshPairing(pairing, state); });
                     });

    try {
        QCoro::Task<> starting = session->start();
        co_await starting;
    } catch (const std::exception &) {
        // Cleans up only if the alias still points at this session, then passes the failure on to
        // the caller.
        if (_pairingSessions.value(alias) == session) {
            _removeRequest(alias);
        }
        throw;
    }
    co_return session;
}

// Runs the step for one state and turns any exception into the end of the request. States other
// than these three need no work.
QCoro::Task<> PairingBroker::_followMeshPairing(std::shared_ptr<MeshPairing> pairing, wendl::SessionState state)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session = pairing->session;
    // A coroutine may not await inside a catch handler, so the failure is noted here and handled
    // after it.
    bool failed = false;
    try {
        switch (state) {
        case wendl::SessionState::pairing: {
            QCoro::Task<> step = _onMeshPairingCode(pairing);
            co_await step;
            break;
        }
        case wendl::SessionState::connected: {
            QCoro::Task<> step = _onMeshPairingConnected(pairing);
            co_await step;
            break;
        }
        case wendl::SessionState::closed: {
            QCoro::Task<> step = _onMeshPairingClosed(pairing);
            co_await step;
            break;
        }
        }
    } catch (const std::exception &) {
        context_.log().warning(QStringLiteral("Mesh authentication failed: ") +
                      wendl::describeException(std::current_exception()));
        failed = true;
    }
    if (!failed) {
        co_return;
    }
    if (_keepNeutralRequest(session)) {
        QCoro::Task<> retiring = waves_._retireWaveRequest(session);
        co_await retiring;
    } else {
        _removeRequest(pairing->alias);
    }
}

// Decides what happens once the peer is known: drop the pairing, approve it automatically, or show
// a request. A request is accepted at once if this side had already asked.
QCoro::Task<> PairingBroker::_onMeshPairingCode(std::shared_ptr<MeshPairing> pairing)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session = pairing->session;
    if (!session) {
        co_return;
    }
    const wendl::PeerProfile peer = session->peerProfile();
    if (peer.id.isEmpty()) {
        co_return;
    }
    // The peer inside the session must be the alias the mesh pairing was begun with.
    if (peer.id != pairing->alias) {
        session->close(QStringLiteral("Alias changed"));
        co_return;
    }
    // A wave goes on only with a scope whose band is current, and a wave from the peer must also
    // be visible; otherwise it is retired without a request.
    const bool wave = isWave(*pairing, *session);
    if (wave && (!pairing->scope || !pairing->scope->currentBand() ||
                 (session->peerWaveBand() && !session->incomingWaveVisible()))) {
        QCoro::Task<> retiring = waves_._retireWaveRequest(session);
        co_await retiring;
        co_return;
    }
    if (_blockedPeer(peer)) {
        if (_keepNeutralRequest(session)) {
            QCoro::Task<> retiring = waves_._retireWaveRequest(session);
            co_await retiring;
        } else {
            session->close(QStringLiteral("Identity changed or blocked"));
        }
        co_return;
    }
    std::optional<wendl::PeerProfile> contact = _recognized(peer);
    // Waves and pairings that need a code are never answered automatically. A contact with a
    // verified identity is approved, any other recognized one only consents.
    if (!wave && !session->codeApprovalRequired() && contact) {
        // Known contacts pair without asking.
        QCoro::Task<> answering =
            port_.hasVerifiedIdentity(contact->id) ? session->approve(true) : session->consent(true);
        co_await answering;
        co_return;
    }
    // An authenticated alias that _recognized turned down can still name the contact in the
    // request, but no longer pairs automatically.
    if (!contact) {
        contact = context_.discoveryIdentity->authenticated(pairing->alias);
    }
    // Verification presupposes an existing conversation, so without a contact that has consented
    // the session is closed.
    if (pairing->verificationOnly && !(contact && context_.hasConversationConsent(contact->id))) {
        session->close(QStringLiteral("Consent is unavailable"));
        co_return;
    }

    const QString peerId = contact ? contact->id : pairing->routerProfile.id;
    const bool wasVerified = contact && port_.hasVerifiedIdentity(contact->id);
    const QString alias = pairing->alias;
    const bool requiresCode = session->codeApprovalRequired();
    const std::weak_ptr<MeshPairing> weakPairing = pairing;
    PeerConnectionRequest::Action reject;
    // Rejecting a verification goes through its own cancellation, which is told whether the
    // contact was verified before; other pairings decline the conversation.
    if (pairing->verificationOnly) {
        reject = [this, session, peerId, wasVerified] { return _cancelVerification(session, peerId, wasVerified); };
    } else {
        reject = [this, session] { return _declineConversation(session); };
    }
    // The request lives in the service's tables: it holds the broker weakly.
    PeerConnectionRequest::Action confirm = [weak = weak_from_this(), session, weakPairing]() -> QCoro::Task<> {
        // The request may be confirmed long after it was shown, so an in-person addition is
        // checked again at that moment; other pairings are answered directly.
        const std::shared_ptr<MeshPairing> held = weakPairing.lock();
        const std::shared_ptr<PairingBroker> broker = weak.lock();
        if (held && held->inPerson && (!broker || !broker->additionAllowed(*held))) {
            return refusedAnswer(QStringLiteral("In-person addition ended"));
        }
        return answerPairing(session, true);
    };
    PeerConnectionRequest request(
        [session] { return answerPairing(session, false); }, !contact.has_value(),
        [this, session] { return _blockRequest(session); },
        session->verificationCode().value_or(QString()), peerId, pairing->inPerson, false, pairing->routerProfile.name,
        pairing->requested ? false : !session->peerRequestedConversation(),
        wave ? pairing->localWaveBand.has_value() : pairing->requested, std::move(reject),
        [this, session] { return _resetRequest(session); }, requiresCode,
        std::move(confirm), wave, waves_.photoChannel(session.data()));
    // Shown before anything below is awaited, so the request is already in place while the photo
    // is announced.
    showRequest(alias, request);

    // Our own wave announces its photo before it is accepted. If that fails, or the session
    // disappears meanwhile, the acceptance below is skipped.
    if (wave && pairing->localWaveBand && pairing->photoLink) {
        QCoro::Task<bool> announcing = waves_._announceWavePhoto(session);
        const bool announced = co_await announcing;
        if (!announced || !session) {
            co_return;
        }
    }

    // If the user requested a conversation but the peer's wave arrived instead, the local band is
    // empty and the user still has to answer.
    if (pairing->requested && (!wave || pairing->localWaveBand) && !requiresCode) {
        // The user already asked: only the peer's answer is awaited.
        QCoro::Task<> accepting = request.accept();
        co_await accepting;
    }
}

// Records the contact and hands the session over as its noise session. Since it awaits many times,
// liveness and revocation are checked again along the way.
QCoro::Task<> PairingBroker::_onMeshPairingConnected(std::shared_ptr<MeshPairing> pairing)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session = pairing->session;
    const auto live = [this, session] {
        return sessionOpen(session) && !_cancelledVerifications.contains(session.data());
    };
    if (!live()) {
        co_return;
    }
    const wendl::PeerProfile contact = session->peerProfile();
    const QString contactId = contact.id;
    port_.forgetFileResume(contactId);
    // An in-person pairing must still be allowed and also be verified by now, or nothing is
    // recorded.
    if (pairing->inPerson && !(additionAllowed(*pairing) && session->isVerified())) {
        session->close(QStringLiteral("In-person addition ended"));
        co_return;
    }
    // If the contact's access revision was 3 at the start and is 4 now, access changed during the
    // pairing and the session is closed.
    const std::int64_t revision = pairing->accessRevisions.value(contactId, 0);
    const auto revoked = [this, contactId, revision] {
        return context_.closed() || port_.accessRevisions().value(contactId, 0) != revision;
    };
    if (revoked()) {
        session->close(QString::fromLatin1(kPairingRevoked));
        co_return;
    }
    // When neither side asked its user, the recognition is repeated and must still lead to this
    // contact, since no person has confirmed it.
    const bool bothAutomatic = session->automatic() && session->peerAutomatic();
    if (bothAutomatic) {
        const std::optional<wendl::PeerProfile> recognised = _recognized(session->publicPeer());
        if (!recognised || recognised->id != contactId) {
            session->close(QStringLiteral("Recognized identity changed"));
            co_return;
        }
    }
    if (!contact.identity) {
        wendl::raise<wendl::StateError>(kPeerIdentityChanged); // admission lets no such profile through
    }
    wendl::DiscoveryIdentity::Binding binding;
    binding.alias = session->publicPeer();
    binding.contact = contact;
    binding.secret = session->recognitionKey();
    binding.inPerson = pairing->inPerson && session->isVerified();
    binding.link = session->peerDiscovery();
    binding.generation = session->peerGeneration();
    // The secret is refreshed only when at least one side was not automatic and the pairing was
    // more than a verification.
    binding.refreshSecret = !(bothAutomatic || pairing->verificationOnly);
    // A verified session does not count as such if the contact's verification revision moved since
    // the pairing began.
    binding.verified =
        session->isVerified() && port_.verificationRevisions().value(contactId, 0) ==
                                     pairing->verificationRevisions.value(contactId, 0);
    {
        QCoro::Task<> binding_ = wendl::toTask(context_.discoveryIdentity->bind(std::move(binding)));
        co_await binding_;
    }
    if (!live()) {
        co_return;
    }
    // Prefers the id from the peer's discovery link and falls back to its public id when no link
    // was sent.
    const QString wireAlias = session->peerDiscovery() ? session->peerDiscovery()->id : session->publicPeer().id;
    // Room is made only for a contact not yet listed; replacing an existing entry does not grow
    // the table.
    if (_pairedAliases.count(contactId) == 0 && _pairedAliases.size() >= std::size_t(kMaxPairedAliases)) {
        _pairedAliases.erase(_pairedAliases.begin());
    }
    _pairedAliases[contactId] = pairing->ownPublic->id() + QLatin1Char(':') + wireAlias;
    {
        QCoro::Task<> features = port_.rememberFeatures(session);
        co_await features;
    }
    {
        // The starting revision goes along with the contact, tying the record to the access state
        // this pairing began with.
        QCoro::Task<> remembering =
            port_.rememberContact(contactId, wendl::MeshIdentity::publicId(*contact.identity), revision);
        co_await remembering;
    }
    if (!live()) {
        co_return;
    }
    // A verification keeps the private session the contact already has; in that case this session
    // is not adopted and the waiter stays open here.
    if (!(pairing->verificationOnly && port_.holdsNoise(contactId))) {
        // Binding and recording were awaited since the first check, so a revocation may have come
        // in between.
        if (revoked()) {
            session->close(QString::fromLatin1(kPairingRevoked));
            co_return;
        }
        // At the limit, a contact that already holds a noise session may still replace it; only a
        // new contact is turned away.
        if (port_.noiseCount() >= kMaxMeshNoiseContacts && !port_.holdsNoise(contactId)) {
            session->close(QString::fromLatin1(kPairingCapacityReached));
            co_return;
        }
        // The input leaves the pairing table before the adoption because it now goes with the
        // session.
        _pairingInputs.remove(pairing->alias);
        QCoro::Task<> adopting = port_.adoptMeshNoise(contactId, session, pairing->sessionId, pairing->input);
        co_await adopting;
        if (!pairing->waiter.isCompleted()) {
            pairing->waiter.complete();
        }
    }
    {
        QCoro::Task<> promoting = port_.promoteDiscovery(pairing->alias, contactId);
        co_await promoting;
    }
    port_.forgetDecline(contactId);
    {
        QCoro::Task<> refreshing = port_.refreshPeers();
        co_await refreshing;
    }
    if (!context_.closed()) {
        QCoro::Task<> moments = port_.refreshMomentConnections();
        co_await moments;
    }
    // The request is removed only after the contact is recorded and any adoption is done; the
    // early returns above leave that to the closing step.
    _removeRequest(pairing->alias);
    if (!context_.closed()) {
        QCoro::Task<> announcing = context_.mesh->announce();
        co_await announcing;
    }
}

// Ends the private mesh session if this was it, then clears the request and frees the session in a
// later microtask.
QCoro::Task<> PairingBroker::_onMeshPairingClosed(std::shared_ptr<MeshPairing> pairing)
{
    const std::shared_ptr<PairingBroker> self = shared_from_this();
    const SessionPtr session = pairing->session;
    if (!session) {
        co_return;
    }
    const QString peerId = session->peerProfile().id;
    // The contact may have a newer noise session by now, which must survive the closing of this
    // one.
    if (!peerId.isEmpty() && port_.noiseSession(peerId) == session) {
        QCoro::Task<> closing = port_.closeMeshPrivate(peerId, QStringLiteral("Noise session closed"));
        co_await closing;
    }
    const QString alias = pairing->alias;
    // Runs after the current step, when the broker, the session or the alias's entry may have
    // changed, so each is checked again.
    wendl::MicrotaskQueue::post([weak = weak_from_this(), session, alias] {
        const std::shared_ptr<PairingBroker> held = weak.lock();
        if (!held) {
            return;
        }
        // If a newer session has taken the alias, its request is left alone.
        if (session && held->_pairingSessions.value(alias) == session) {
            showUpdateRequired(held->context_.dependencies.appUi, session->closeReason().value_or(QString()));
            held->_cancelledVerifications.remove(session.data());
            held->_removeRequest(alias);
        }
        if (!session) {
            return;
        }
        // The session is freed once it has settled its close and no table holds it.
        wendl::SecureSession *raw = session.data();
        // The raw pointer serves as a lookup key here, so it is harmless if the session has
        // already been released.
        session->close().onSettled([weak, raw] {
            if (const std::shared_ptr<PairingBroker> broker = weak.lock()) {
                broker->releaseClosed(raw);
            }
        });
    });
}

// Frees a closed session once neither the pairing table nor the noise sessions refer to it. A
// second call for the same session finds no owner and does nothing.
void PairingBroker::releaseClosed(wendl::SecureSession *raw)
{
    const auto owned = _ownedPairingSessions.find(raw);
    if (owned == _ownedPairingSessions.end()) {
        return;
    }
    for (const SessionPtr &running : std::as_const(_pairingSessions)) {
        if (running == raw) {
            return;
        }
    }
    // An adopted session is still in use on the noise side, so it stays owned.
    if (port_.adoptedAsNoise(raw)) {
        return;
    }
    _meshPairingFacts.remove(raw);
    // Deleted through the event loop because this can run from the session's own close callback;
    // releasing first keeps the erase below from deleting it immediately.
    owned->second.release()->deleteLater();
    _ownedPairingSessions.erase(owned);
}

} // namespace wendloper

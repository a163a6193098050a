// Waves: the attached sociable endpoint, the tests that say whether a wave may be sent or go on,
// retiring waves that are no longer current, and the one-use sociable setup of each LAN session.

#include "transport/hub/transport_service.h"

#include "transport/features/social_profile_endpoint.h"
#include "transport/sociable/sociable_endpoint.h"
#include "transport/sociable/sociable_session_setup.h"
#include "transport/hub/transport_service_state.h"
#include "transport/sociable/wave_photo_channel.h"

#include "core/errors.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "identity/discovery_identity.h"

#include <algorithm>

namespace wendloper {

namespace {

// The photo network of the attached social profile endpoint; none without one.
const ProfilePhotoNetwork *socialPhotoNetwork(const TransportServiceState &state)
{
    return state._socialProfileEndpoint ? state._socialProfileEndpoint->photoNetwork() : nullptr;
}

QCoro::Task<> settle(wendl::Future<void> future)
{
    co_await future.settled();
}

// Settles when both settle; fails with the first failure.
QCoro::Task<> bothClosed(wendl::Future<void> first, std::optional<wendl::Future<void>> second)
{
    co_await first.settled();
    if (second) {
        co_await second->settled();
    }
    first.result();
    if (second) {
        second->result();
    }
}

// The detach callback of an attached endpoint; nothing happens once another one is attached.
QCoro::Task<> detachSociable(TransportService *service, std::weak_ptr<TransportServiceState> weakState,
                             std::shared_ptr<SociableEndpoint> endpoint)
{
    std::shared_ptr<TransportServiceState> state = weakState.lock();
    if (!state || state->_sociableEndpoint != endpoint) {
        co_return;
    }
    endpoint->retire();
    // No contact-moment binding can be made over an endpoint yet: nothing to close here.
    const QList<wendl::SecureSession *> sessions = state->_sociableScopesBySession.keys();
    for (wendl::SecureSession *raw : sessions) {
        const std::shared_ptr<SociableRequestScope> scope = state->_sociableScopesBySession.value(raw);
        if (!scope || scope->endpoint() != endpoint.get()) {
            continue;
        }
        scope->retire();
        if (!service->_keepNeutralRequest(raw)) {
            if (const std::shared_ptr<WavePhotoChannel> channel = state->_wavePhotoChannels.value(raw)) {
                QCoro::Task<> step = settle(channel->close());
                co_await step;
            }
        } else {
            QCoro::Task<> step = service->_retireWaveRequest(raw);
            co_await step;
        }
    }
    for (const std::shared_ptr<SociableRequestScope> &scope : state->_sociableScopesByPeer) {
        scope->retire();
    }
    if (state->_sociableEndpoint == endpoint) {
        state->_sociableEndpoint.reset();
    }
}

} // namespace

AsyncDetach TransportService::attachSociable(std::shared_ptr<SociableEndpoint> endpoint)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const ProfilePhotoNetwork *shared = socialPhotoNetwork(*s);
    if (!endpoint || s->_disposing || closed() || s->_sociableEndpoint || !shared ||
        endpoint->photoNetwork() != shared) {
        wendl::raise<wendl::StateError>(kSociableUnavailable);
    }
    s->_sociableEndpoint = endpoint;
    return [this, weakState = std::weak_ptr<TransportServiceState>(s), endpoint] {
        return detachSociable(this, weakState, endpoint);
    };
}

void TransportService::refreshSociableRequests()
{
    TransportServiceState &s = *state_;
    const QList<wendl::SecureSession *> sessions = s._sociableScopesBySession.keys();
    for (wendl::SecureSession *session : sessions) {
        const std::shared_ptr<SociableRequestScope> scope = s._sociableScopesBySession.value(session);
        if (!scope || !session->peerSupportsSociable() || !_keepNeutralRequest(session)) {
            continue;
        }
        if (!scope->current() || !scope->band()) {
            wendl::runDetached(_retireWaveRequest(session), QStringLiteral("Wave retirement"));
        }
    }
}

bool TransportService::_waveProfileAllowed(const std::optional<wendl::PeerProfile> &profile,
                                           bool ignoreSuppression) const
{
    const TransportServiceState &s = *state_;
    if (closed() || !s._dependencies.login->communicationAllowed() || restrictedContacts()) {
        return false;
    }
    if (!profile) {
        return true;
    }
    wendl::DiscoveryIdentity &discovery = *state_->_discoveryIdentity;
    std::optional<wendl::PeerProfile> contact = discovery.authenticated(profile->id);
    if (!contact) {
        contact = discovery.recognize(*profile);
    }
    if (_blocked(profile->id) || (contact && _blocked(contact->id))) {
        return false;
    }
    if (ignoreSuppression) {
        return true;
    }
    const QString person = contact ? contact->id : profile->id;
    return !s._declinedPeers.contains(profile->id) && !s._declinedPeers.contains(person);
}

bool TransportService::_wavePeerAllowed(const QString &alias, bool ignoreSuppression) const
{
    const TransportServiceState &s = *state_;
    if (_blocked(alias) || (!ignoreSuppression && s._declinedPeers.contains(alias))) {
        return false;
    }
    return _waveProfileAllowed(s._mesh->peerProfile(alias), ignoreSuppression);
}

bool TransportService::_waveGestureCurrent(const std::function<bool()> &gestureCurrent)
{
    if (!gestureCurrent) {
        return true;
    }
    try {
        return gestureCurrent();
    } catch (...) {
        return false; // a test that cannot answer is no gesture
    }
}

bool TransportService::canRequestWave(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    // Read through the signals, so that a screen showing the answer follows every change.
    Q_UNUSED(s._pairingRevision.value());
    Q_UNUSED(s._meshRevision.value());
    const std::optional<wendl::MeshPeer> peer = _requestablePeer(peerId);
    if (closed() || s._disposing || !s._sociableEndpoint || !s._sociableEndpoint->canSend() || !peer) {
        return false;
    }
    const QString alias = peer->profile.id;
    if (!_wavePeerAllowed(alias, true)) {
        return false;
    }
    if (wavePending(peerId) || s._pairingSessions.contains(alias) || s._meshPairingPeers.contains(alias) ||
        s._outgoingPairing.contains(alias)) {
        return false;
    }
    return _pendingPairingCount() < kMaxPendingPairings;
}

QCoro::Task<bool> TransportService::requestWave(QString peerId, std::function<bool()> gestureCurrent)
{
    if (!_waveGestureCurrent(gestureCurrent) || !canRequestWave(peerId)) {
        co_return false;
    }
    const std::optional<wendl::MeshPeer> peer = _requestablePeer(peerId);
    if (!peer) {
        co_return false;
    }
    MeshPeerRequest request;
    request.requestedByUser = true;
    request.wave = true;
    request.waveGestureCurrent = std::move(gestureCurrent);
    try {
        QCoro::Task<bool> requesting = requestMeshPeer(peer->profile.id, std::move(request));
        const bool sent = co_await requesting;
        co_return sent;
    } catch (const wendl::WendlError &error) {
        log().warning(QStringLiteral("Wave request failed: ") + error.message());
    }
    co_return false;
}

bool TransportService::_captureOutgoingWave(const QString &alias, const QString &personId, bool requestedByUser,
                                            std::function<bool()> gestureCurrent)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<SociableEndpoint> endpoint = s->_sociableEndpoint;
    if (!endpoint) {
        return false;
    }
    const QString identity = publicDiscoveryId();
    const QString deviceId = s->_dependencies.login->deviceId();
    auto taken = std::make_shared<bool>(false);
    std::weak_ptr<TransportServiceState> weak = s;
    // The endpoint is compared by identity only: a scope it holds must not keep it alive. Until the wave is taken an explicit gesture overrides a decline; afterwards a new decline
    // of the person ends it.
    std::function<bool()> valid = [this, weak, attached = endpoint.get(), identity, deviceId, alias, taken] {
        std::shared_ptr<TransportServiceState> state = weak.lock();
        return state && state->_sociableEndpoint.get() == attached && publicDiscoveryId() == identity &&
               state->_dependencies.login->deviceId() == deviceId && _wavePeerAllowed(alias, !*taken);
    };
    std::shared_ptr<SociableRequestScope> scope;
    try {
        scope = endpoint->capture(std::move(valid), true, requestedByUser);
    } catch (const wendl::WendlError &error) {
        log().debug(QStringLiteral("Wave capture refused for ") + alias + QStringLiteral(": ") + error.message());
        return false;
    }
    if (!scope) {
        return false;
    }
    if (!_waveGestureCurrent(gestureCurrent) || !scope->currentBand()) {
        scope->retire();
        return false;
    }
    s->_declinedPeers.remove(alias);
    s->_declinedPeers.remove(personId);
    *taken = true;
    s->_waveTargets.insert(scope.get(), {alias, personId});
    if (const std::shared_ptr<SociableRequestScope> previous = s->_sociableScopesByPeer.value(alias)) {
        previous->retire();
    }
    s->_sociableScopesByPeer.insert(alias, scope);
    return true;
}

bool TransportService::wavePending(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    Q_UNUSED(s._pairingRevision.value());
    Q_UNUSED(s._meshRevision.value());
    QString person = peerId;
    if (const std::optional<wendl::MeshPeer> peer = _requestablePeer(peerId)) {
        if (const std::optional<wendl::PeerProfile> recognised = _recognized(peer->profile)) {
            person = recognised->id;
        } else if (const std::optional<wendl::PeerProfile> contact =
                       state_->_discoveryIdentity->authenticated(peer->profile.id)) {
            person = contact->id;
        } else {
            person = peer->profile.id;
        }
    }
    const auto matches = [&](const std::shared_ptr<SociableRequestScope> &scope) {
        const auto target = s._waveTargets.constFind(scope.get());
        return target != s._waveTargets.cend() &&
               (target->first == peerId || target->second == peerId || target->second == person);
    };
    for (const std::shared_ptr<SociableRequestScope> &scope : s._sociableScopesByPeer) {
        if (matches(scope)) {
            return true;
        }
    }
    for (auto it = s._sociableScopesBySession.cbegin(); it != s._sociableScopesBySession.cend(); ++it) {
        const wendl::SecureSession *session = it.key();
        if (it.value()->outgoing() && matches(it.value()) && !_sessionOpen(session) &&
            session->state() != wendl::SessionState::closed) {
            return true;
        }
    }
    return false;
}

QCoro::Task<> TransportService::_retireWaveRequest(wendl::SecureSession *raw)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    if (const std::shared_ptr<SociableRequestScope> scope = s->_sociableScopesBySession.value(raw)) {
        scope->retire();
    }
    QStringList keys;
    for (auto it = s->_pairingSessions.cbegin(); it != s->_pairingSessions.cend(); ++it) {
        if (it.value() == raw) {
            keys.push_back(it.key());
        }
    }
    for (auto it = s->_sessions.cbegin(); it != s->_sessions.cend(); ++it) {
        if (it.value() == raw) {
            keys.push_back(it.key());
        }
    }
    QList<PeerConnectionRequest> shown = s->connectionRequests.value();
    bool changed = false;
    for (const QString &key : keys) {
        const auto request = s->_requestsByPeer.constFind(key);
        if (request == s->_requestsByPeer.cend()) {
            continue;
        }
        changed = shown.removeAll(*request) > 0 || changed;
        s->_requestsByPeer.erase(request);
    }
    if (changed) {
        s->connectionRequests = shown;
    }
    if (!session) {
        co_return;
    }
    std::optional<wendl::Future<void>> photos;
    if (const std::shared_ptr<WavePhotoChannel> channel = s->_wavePhotoChannels.value(raw)) {
        photos = channel->close();
    }
    wendl::Future<void> closing = wendl::share(bothClosed(session->retireWave(), photos));
    _trackWaveClosure(closing);
    co_await closing;
}

QCoro::Task<bool> TransportService::_announceWavePhoto(wendl::SecureSession *raw)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session(raw);
    const std::shared_ptr<WavePhotoChannel> channel = s->_wavePhotoChannels.value(raw);
    if (!channel) {
        co_return true;
    }
    bool photoRefused = false;
    bool failed = false;
    try {
        QCoro::Task<> announcing = channel->announce();
        co_await announcing;
    } catch (const ProfilePhotoCancelled &) {
        photoRefused = true;
    } catch (const wendl::WavePhotoUnavailable &) {
        photoRefused = true;
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Wave photo announcement failed: ") +
                      wendl::describeException(std::current_exception()));
        failed = true;
    }
    if (!session || closed()) {
        co_return false;
    }
    if (photoRefused && session->waveReady()) {
        _trackWaveClosure(channel->close()); // the wave stays pending, without photos
        co_return true;
    }
    if (photoRefused || failed) {
        QCoro::Task<> retiring = _retireWaveRequest(session.data());
        co_await retiring;
        co_return false;
    }
    co_return true;
}

void TransportService::_trackWaveClosure(wendl::Future<void> closing)
{
    std::shared_ptr<TransportServiceState> s = state_;
    s->_waveClosings.push_back(closing);
    std::weak_ptr<TransportServiceState> weak = s;
    Logger logger = log();
    closing.whenSettled([weak, logger](const wendl::Future<void> &closing) {
        if (closing.hasError()) {
            try {
                closing.result();
            } catch (const std::exception &error) {
                logger.warning(QStringLiteral("Wave closing failed: ") + QString::fromUtf8(error.what()));
            }
        }
        if (std::shared_ptr<TransportServiceState> state = weak.lock()) {
            std::erase_if(state->_waveClosings, [](const wendl::Future<void> &each) { return each.isReady(); });
        }
    });
}

std::shared_ptr<wendl::SociableSessionSetup>
TransportService::_createSociableSession(std::optional<QString> expectedDeviceId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const std::shared_ptr<SociableEndpoint> endpoint = s->_sociableEndpoint;
    if (!endpoint) {
        return nullptr; // the session runs without sociable support
    }
    if (closed() || s->_disposing || _pendingPairingCount() >= kMaxPendingPairings) {
        wendl::raise<wendl::StateError>(kPairingCapacityReached);
    }
    auto token = std::make_shared<int>(0);
    s->_sociableSlots.insert(token.get());
    const QString identity = publicDiscoveryId();
    const QString deviceId = s->_dependencies.login->deviceId();
    auto seen = std::make_shared<std::optional<wendl::PeerProfile>>();
    auto bound = std::make_shared<wendl::SecureSession *>(nullptr);
    std::weak_ptr<TransportServiceState> weak = s;
    const auto unchanged = [this, weak, attached = endpoint.get(), identity, deviceId] {
        std::shared_ptr<TransportServiceState> state = weak.lock();
        return state && state->_sociableEndpoint.get() == attached && publicDiscoveryId() == identity &&
               state->_dependencies.login->deviceId() == deviceId;
    };

    std::shared_ptr<SociableRequestScope> scope;
    try {
        scope = endpoint->capture([this, unchanged, seen] { return unchanged() && _waveProfileAllowed(*seen); },
                                  false, false);
    } catch (...) {
        s->_sociableSlots.remove(token.get());
        throw;
    }
    const auto remember = [seen](const wendl::PeerProfile &peer) {
        if (!peer.id.isEmpty()) {
            *seen = peer; // the session's own band reads pass no profile
        }
    };

    SociableSessionSetup::Callbacks callbacks;
    callbacks.band = [remember, scope](const wendl::PeerProfile &peer) {
        remember(peer);
        return scope ? scope->currentBand() : std::nullopt;
    };
    callbacks.admission = [this, weak, remember, expectedDeviceId, identity, deviceId](const wendl::PeerProfile &peer) {
        remember(peer);
        std::shared_ptr<TransportServiceState> state = weak.lock();
        if (!state || closed() || state->_disposing) {
            return false;
        }
        wendl::DiscoveryIdentity &discovery = *state->_discoveryIdentity;
        std::optional<wendl::PeerProfile> contact = discovery.authenticated(peer.id);
        if (!contact) {
            contact = discovery.recognize(peer);
        }
        if (expectedDeviceId && peer.id != *expectedDeviceId && (!contact || contact->id != *expectedDeviceId)) {
            return false;
        }
        if (publicDiscoveryId() != identity || state->_dependencies.login->deviceId() != deviceId) {
            return false;
        }
        return state->_noisePolicy->claim(contact ? contact->id : peer.id);
    };
    callbacks.bind = [weak, scope, bound](wendl::SecureSession &session) {
        *bound = &session;
        if (std::shared_ptr<TransportServiceState> state = weak.lock()) {
            state->_sociableScopesBySession.insert(&session, scope);
        }
    };
    callbacks.release = [this, weak, scope, bound, token] {
        if (scope) {
            scope->retire();
        }
        std::shared_ptr<TransportServiceState> state = weak.lock();
        if (!state) {
            return;
        }
        if (wendl::SecureSession *session = *bound; session && state->_sociableScopesBySession.value(session) == scope) {
            state->_sociableScopesBySession.remove(session);
        }
        state->_sociableSlots.remove(token.get());
        if (!closed()) {
            _signalPairingSlot();
        }
    };
    return std::make_shared<SociableSessionSetup>(std::move(callbacks));
}

} // namespace wendloper

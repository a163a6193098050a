/*
 * Decides whether a wave may be sent to a peer or go on, and keeps the request scopes and photo
 * channels of waves until they are retired. An endpoint has to be attached first; without one
 * canRequestWave() answers false and no scope is captured. _captureOutgoingWave() parks an
 * outgoing scope under the peer's alias, takePeerScope() hands it out and bindSession() ties it to
 * a session, while a LAN session gets its scope through _createSociableSession(). The captured
 * scopes carry a test that reads this object weakly, so a changed endpoint, identity, device,
 * block or decline ends them. Closings are collected as they start, and shutdown calls retireAll()
 * before settleClosings().
 */
#include "transport/sociable/wave_requests.h"

#include "service/social/social_profile_endpoint.h"
#include "service/social/sociable_endpoint.h"
#include "transport/sociable/sociable_session_setup.h"
#include "transport/sociable/wave_photo_channel.h"

#include "core/errors.h"
#include "service/core/logging_service.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "session/secure_session.h"

#include <algorithm>

namespace wendloper {

namespace {

// Waits for the future and leaves its failure unread, because result() is not called.
// detachSociable() relies on this: one photo channel that fails to close does not stop the
// remaining sessions from being handled.
QCoro::Task<> settle(wendl::Future<void> future)
{
    co_await future.settled();
}

// Settles when both settle; fails with the first failure.
QCoro::Task<> bothClosed(wendl::Future<void> first, std::optional<wendl::Future<void>> second)
{
    // Both futures are awaited before either result is read. Reading the first result at once
    // would end the coroutine on a failure while the second was still closing. If both fail, the
    // first error is the one thrown.
    co_await first.settled();
    if (second) {
        co_await second->settled();
    }
    first.result();
    if (second) {
        second->result();
    }
}

} // namespace

WaveRequests::WaveRequests(TransportContext context, WaveRequestsPort &port)
    : context_(std::move(context)), port_(port)
{
}

// May run late or twice, since the caller holds the detach callback. The weak pointer and the
// endpoint comparison turn such a call into a no-op: after the first run _sociableEndpoint is
// empty and no longer equals `endpoint`.
QCoro::Task<> WaveRequests::detachSociable(std::weak_ptr<WaveRequests> weak, std::shared_ptr<SociableEndpoint> endpoint)
{
    std::shared_ptr<WaveRequests> self = weak.lock();
    if (!self || self->_sociableEndpoint != endpoint) {
        co_return;
    }
    // Retired before the first co_await, so that code running during the waits below already meets
    // a retired endpoint.
    endpoint->retire();
    // No contact-moment binding can be made over an endpoint yet: nothing to close here.
    const QList<wendl::SecureSession *> sessions = self->_sociableScopesBySession.keys();
    // The key list is a copy, because other code can change the table while a step is awaited.
    // Every scope is therefore looked up again, and a session whose entry has gone meanwhile is
    // skipped.
    for (wendl::SecureSession *raw : sessions) {
        const std::shared_ptr<SociableRequestScope> scope = self->_sociableScopesBySession.value(raw);
        if (!scope || scope->endpoint() != endpoint.get()) {
            continue;
        }
        scope->retire();
        // A session that is not neutral keeps its request and loses only the photo channel; a
        // neutral one has its whole wave retired.
        if (!self->port_.keepNeutralRequest(raw)) {
            if (const std::shared_ptr<WavePhotoChannel> channel = self->_wavePhotoChannels.value(raw)) {
                QCoro::Task<> step = settle(channel->close());
                co_await step;
            }
        } else {
            QCoro::Task<> step = self->_retireWaveRequest(raw);
            co_await step;
        }
    }
    // These are the outgoing waves still waiting for a session. std::as_const keeps the loop from
    // detaching, and so copying, the implicitly shared hash.
    for (const std::shared_ptr<SociableRequestScope> &scope : std::as_const(self->_sociableScopesByPeer)) {
        scope->retire();
    }
    // Compared again because the waits above may have let retireAll() clear the endpoint and
    // another one be attached; that one must stay.
    if (self->_sociableEndpoint == endpoint) {
        self->_sociableEndpoint.reset();
    }
}

AsyncDetach WaveRequests::attachSociable(std::shared_ptr<SociableEndpoint> endpoint)
{
    // The endpoint has to use the very photo network object that the port returns, compared by
    // address. Without such a network attaching fails, and a second endpoint is refused rather
    // than put in place of the first.
    const ProfilePhotoNetwork *shared = port_.socialPhotoNetwork();
    if (!endpoint || port_.disposing() || context_.closed() || _sociableEndpoint || !shared ||
        endpoint->photoNetwork() != shared) {
        wendl::raise<wendl::StateError>(kSociableUnavailable);
    }
    _sociableEndpoint = endpoint;
    // The callback owns the endpoint, so it can still be retired, but holds this object weakly and
    // does not prolong its life.
    return [weak = weak_from_this(), endpoint] { return detachSociable(weak, endpoint); };
}

void WaveRequests::refreshSociableRequests()
{
    // Works on a copy of the keys, as the retirements started here call into the port and may lead
    // to changes in the table. This method cannot wait, so they run detached.
    const QList<wendl::SecureSession *> sessions = _sociableScopesBySession.keys();
    for (wendl::SecureSession *session : sessions) {
        const std::shared_ptr<SociableRequestScope> scope = _sociableScopesBySession.value(session);
        if (!scope || !session->peerSupportsSociable() || !port_.keepNeutralRequest(session)) {
            continue;
        }
        if (!scope->current() || !scope->band()) {
            wendl::runDetached(_retireWaveRequest(session), QStringLiteral("Wave retirement"));
        }
    }
}

bool WaveRequests::_waveProfileAllowed(const std::optional<wendl::PeerProfile> &profile, bool ignoreSuppression) const
{
    // These conditions hold for any wave, whoever the peer is, so they come before the profile is
    // looked at.
    if (context_.closed() || !context_.dependencies.login->communicationAllowed() || port_.restrictedContacts()) {
        return false;
    }
    if (!profile) {
        // An unknown peer passes on the general conditions alone. A LAN session needs this, since
        // its scope is captured before the peer's profile has been seen.
        return true;
    }
    // The profile may carry a passing public id. The contact behind it is sought first by
    // authenticated id, then by recognition.
    wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;
    std::optional<wendl::PeerProfile> contact = discovery.authenticated(profile->id);
    if (!contact) {
        contact = discovery.recognize(*profile);
    }
    // Both ids count. If alias A is recognised as contact C, a block on either A or C refuses the
    // wave, and `ignoreSuppression` does not lift it.
    if (context_.blocked(profile->id) || (contact && context_.blocked(contact->id))) {
        return false;
    }
    if (ignoreSuppression) {
        return true;
    }
    const QString person = contact ? contact->id : profile->id;
    return !port_.declined(profile->id) && !port_.declined(person);
}

bool WaveRequests::_wavePeerAllowed(const QString &alias, bool ignoreSuppression) const
{
    // The alias is tested by itself first, because the mesh may know no profile for it; the
    // profile test would then see neither a block nor a decline of that alias.
    if (context_.blocked(alias) || (!ignoreSuppression && port_.declined(alias))) {
        return false;
    }
    return _waveProfileAllowed(context_.mesh->peerProfile(alias), ignoreSuppression);
}

bool WaveRequests::_waveGestureCurrent(const std::function<bool()> &gestureCurrent)
{
    // No test given means nothing limits the gesture, so it counts as current.
    if (!gestureCurrent) {
        return true;
    }
    try {
        return gestureCurrent();
    } catch (...) {
        return false; // a test that cannot answer is no gesture
    }
}

bool WaveRequests::canRequestWave(const QString &peerId) const
{
    // Read through the signals, so that a screen showing the answer follows every change.
    port_.readRevisions();
    const std::optional<wendl::MeshPeer> peer = port_.requestablePeer(peerId);
    if (context_.closed() || port_.disposing() || !_sociableEndpoint || !_sociableEndpoint->canSend() || !peer) {
        return false;
    }
    const QString alias = peer->profile.id;
    // Passes true to ignore a decline: the user may wave to a peer declined earlier. Blocks still
    // refuse.
    if (!_wavePeerAllowed(alias, true)) {
        return false;
    }
    if (wavePending(peerId) || port_.pairingUnderWay(alias)) {
        return false;
    }
    return port_.pendingPairingCount() < kMaxPendingPairings;
}

QCoro::Task<bool> WaveRequests::requestWave(QString peerId, std::function<bool()> gestureCurrent)
{
    if (!_waveGestureCurrent(gestureCurrent) || !canRequestWave(peerId)) {
        co_return false;
    }
    const std::optional<wendl::MeshPeer> peer = port_.requestablePeer(peerId);
    if (!peer) {
        co_return false;
    }
    // Keeps this object alive across the co_await below, after which the catch block still uses
    // context_.
    std::shared_ptr<WaveRequests> self = shared_from_this();
    MeshPeerRequest request;
    request.requestedByUser = true;
    request.wave = true;
    // The gesture test travels with the request, so that it can be asked again later; the answer
    // given above holds only for that moment.
    request.waveGestureCurrent = std::move(gestureCurrent);
    try {
        QCoro::Task<bool> requesting = port_.requestMeshPeer(peer->profile.id, std::move(request));
        const bool sent = co_await requesting;
        co_return sent;
    } catch (const wendl::WendlError &error) {
        context_.log().warning(QStringLiteral("Wave request failed: ") + error.message());
    }
    co_return false;
}

bool WaveRequests::captureUnchanged(const void *endpoint, const QString &identity, const QString &deviceId) const
{
    return _sociableEndpoint.get() == endpoint && port_.publicDiscoveryId() == identity &&
           context_.dependencies.login->deviceId() == deviceId;
}

bool WaveRequests::_captureOutgoingWave(const QString &alias, const QString &personId, bool requestedByUser,
                                        std::function<bool()> gestureCurrent)
{
    const std::shared_ptr<SociableEndpoint> endpoint = _sociableEndpoint;
    if (!endpoint) {
        return false;
    }
    const QString identity = port_.publicDiscoveryId();
    const QString deviceId = context_.dependencies.login->deviceId();
    // Shared with the validity test below and false until the wave is taken. While false, the test
    // passes ignoreSuppression as true; once true, a decline counts.
    auto taken = std::make_shared<bool>(false);
    // The endpoint is compared by identity only: a scope it holds must not keep it alive. Until the
    // wave is taken an explicit gesture overrides a decline; afterwards a new decline of the person
    // ends it.
    std::function<bool()> valid = [weak = weak_from_this(), attached = endpoint.get(), identity, deviceId, alias,
                                   taken] {
        const std::shared_ptr<WaveRequests> self = weak.lock();
        return self && self->captureUnchanged(attached, identity, deviceId) &&
               self->_wavePeerAllowed(alias, !*taken);
    };
    std::shared_ptr<SociableRequestScope> scope;
    try {
        // The test is moved into the scope and reads the identity and device copied above, so a
        // change of either ends the wave.
        scope = endpoint->capture(std::move(valid), true, requestedByUser);
    } catch (const wendl::WendlError &error) {
        context_.log().debug(QStringLiteral("Wave capture refused for ") + alias + QStringLiteral(": ") +
                             error.message());
        return false;
    }
    if (!scope) {
        return false;
    }
    // Asked after the capture, so a gesture that lapsed in the meantime leaves no wave behind. A
    // scope without a band is dropped the same way, before any decline is forgotten.
    if (!_waveGestureCurrent(gestureCurrent) || !scope->currentBand()) {
        scope->retire();
        return false;
    }
    // The declines must go before `*taken` turns true. In the other order the validity test could
    // run in between, see the old decline and end the new scope for good.
    port_.forgetDecline(alias);
    port_.forgetDecline(personId);
    *taken = true;
    _waveTargets.insert(scope.get(), {alias, personId});
    // One alias has one waiting wave. The older scope is retired before it is replaced, since
    // holders of it would otherwise go on seeing it as current.
    if (const std::shared_ptr<SociableRequestScope> previous = _sociableScopesByPeer.value(alias)) {
        previous->retire();
    }
    _sociableScopesByPeer.insert(alias, scope);
    return true;
}

bool WaveRequests::wavePending(const QString &peerId) const
{
    // Comes first so that a binding is subscribed to changes whatever the answer below turns out
    // to be.
    port_.readRevisions();
    // Resolves the peer to the contact behind it where there is one. A wave captured for alias A
    // of contact C is then found under A, under C, and under another alias that resolves to C.
    QString person = peerId;
    if (const std::optional<wendl::MeshPeer> peer = port_.requestablePeer(peerId)) {
        if (const std::optional<wendl::PeerProfile> recognised = port_.recognized(peer->profile)) {
            person = recognised->id;
        } else if (const std::optional<wendl::PeerProfile> contact =
                       context_.discoveryIdentity->authenticated(peer->profile.id)) {
            person = contact->id;
        } else {
            person = peer->profile.id;
        }
    }
    const auto matches = [&](const std::shared_ptr<SociableRequestScope> &scope) {
        const auto target = _waveTargets.constFind(scope.get());
        return target != _waveTargets.cend() &&
               (target->first == peerId || target->second == peerId || target->second == person);
    };
    for (const std::shared_ptr<SociableRequestScope> &scope : _sociableScopesByPeer) {
        if (matches(scope)) {
            return true;
        }
    }
    for (auto it = _sociableScopesBySession.cbegin(); it != _sociableScopesBySession.cend(); ++it) {
        const wendl::SecureSession *session = it.key();
        // Only an outgoing wave whose session is neither open nor closed counts here, that is, one
        // still being set up. Once the session opens, the wave is no longer pending.
        if (it.value()->outgoing() && matches(it.value()) && !sessionOpen(session) &&
            session->state() != wendl::SessionState::closed) {
            return true;
        }
    }
    return false;
}

QCoro::Task<> WaveRequests::_retireWaveRequest(wendl::SecureSession *raw)
{
    std::shared_ptr<WaveRequests> self = shared_from_this();
    // The guarded pointer shows whether the session was destroyed by the two steps below. After
    // that `raw` serves only as a table key and must not be dereferenced.
    const QPointer<wendl::SecureSession> session(raw);
    if (const std::shared_ptr<SociableRequestScope> scope = _sociableScopesBySession.value(raw)) {
        // Retired before anything is awaited, so the scope stops being current even if the closing
        // takes long or fails.
        scope->retire();
    }
    port_.removeRequestsOf(raw);
    if (!session) {
        co_return;
    }
    std::optional<wendl::Future<void>> photos;
    if (const std::shared_ptr<WavePhotoChannel> channel = _wavePhotoChannels.value(raw)) {
        photos = channel->close();
    }
    wendl::Future<void> closing = wendl::share(bothClosed(session->retireWave(), photos));
    // Tracked as well as awaited, so that settleClosings() also waits for retirements that were
    // started detached.
    _trackWaveClosure(closing);
    co_await closing;
}

QCoro::Task<bool> WaveRequests::_announceWavePhoto(wendl::SecureSession *raw)
{
    std::shared_ptr<WaveRequests> self = shared_from_this();
    const QPointer<wendl::SecureSession> session(raw);
    const std::shared_ptr<WavePhotoChannel> channel = _wavePhotoChannels.value(raw);
    if (!channel) {
        // No channel means there is no photo to announce, which is a success.
        co_return true;
    }
    // The outcome is kept in flags because C++ does not allow co_await inside a catch handler, and
    // retiring the wave has to be awaited.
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
        context_.log().warning(QStringLiteral("Wave photo announcement failed: ") +
                               wendl::describeException(std::current_exception()));
        failed = true;
    }
    // The session may have gone or the transport closed during the announcement; nothing is left
    // to retire from here then.
    if (!session || context_.closed()) {
        co_return false;
    }
    // A refused photo with the wave ready costs only the channel. The same refusal before the wave
    // is ready, or any other failure even when it is ready, falls through and retires the wave.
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

void WaveRequests::_trackWaveClosure(wendl::Future<void> closing)
{
    // Stored before the callback is registered, so that the callback finds this entry to remove
    // even if it should run at once.
    _waveClosings.push_back(closing);
    Logger logger = context_.log();
    // The callback holds this object weakly and the logger by value, so a failure is logged even
    // after this object is gone. It drops whatever futures are ready, not just its own.
    closing.whenSettled([weak = weak_from_this(), logger](const wendl::Future<void> &closing) {
        if (closing.hasError()) {
            try {
                closing.result();
            } catch (const std::exception &error) {
                logger.warning(QStringLiteral("Wave closing failed: ") + QString::fromUtf8(error.what()));
            }
        }
        if (std::shared_ptr<WaveRequests> self = weak.lock()) {
            std::erase_if(self->_waveClosings, [](const wendl::Future<void> &each) { return each.isReady(); });
        }
    });
}

std::shared_ptr<wendl::SociableSessionSetup>
WaveRequests::_createSociableSession(std::optional<QString> expectedDeviceId)
{
    const std::shared_ptr<SociableEndpoint> endpoint = _sociableEndpoint;
    if (!endpoint) {
        return nullptr; // the session runs without sociable support
    }
    if (context_.closed() || port_.disposing() || port_.pendingPairingCount() >= kMaxPendingPairings) {
        wendl::raise<wendl::StateError>(kPairingCapacityReached);
    }
    // Only the address matters: it names the slot in _sociableSlots. The release callback holds
    // the token, so the address cannot be reused while the slot is counted.
    auto token = std::make_shared<int>(0);
    _sociableSlots.insert(token.get());
    const QString identity = port_.publicDiscoveryId();
    const QString deviceId = context_.dependencies.login->deviceId();
    // Filled once a callback names the peer. Until then the scope's test sees no profile and
    // checks just the general conditions; from then on blocks and declines of that peer count too.
    auto seen = std::make_shared<std::optional<wendl::PeerProfile>>();
    auto bound = std::make_shared<wendl::SecureSession *>(nullptr);
    const std::weak_ptr<WaveRequests> weak = weak_from_this();

    std::shared_ptr<SociableRequestScope> scope;
    try {
        scope = endpoint->capture(
            [weak, attached = endpoint.get(), identity, deviceId, seen] {
                const std::shared_ptr<WaveRequests> self = weak.lock();
                return self && self->captureUnchanged(attached, identity, deviceId) &&
                       self->_waveProfileAllowed(*seen);
            },
            false, false);
    } catch (...) {
        // No setup exists yet whose release could free the slot, so a failed capture has to give
        // it back here.
        _sociableSlots.remove(token.get());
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
    // Admits the peer for this one session. With an expected device D, it passes if its own id is
    // D or if it is recognised as contact D.
    callbacks.admission = [weak, remember, expectedDeviceId, identity, deviceId](const wendl::PeerProfile &peer) {
        remember(peer);
        const std::shared_ptr<WaveRequests> self = weak.lock();
        if (!self || self->context_.closed() || self->port_.disposing()) {
            return false;
        }
        wendl::DiscoveryIdentity &discovery = *self->context_.discoveryIdentity;
        std::optional<wendl::PeerProfile> contact = discovery.authenticated(peer.id);
        if (!contact) {
            contact = discovery.recognize(peer);
        }
        if (expectedDeviceId && peer.id != *expectedDeviceId && (!contact || contact->id != *expectedDeviceId)) {
            return false;
        }
        if (self->port_.publicDiscoveryId() != identity || self->context_.dependencies.login->deviceId() != deviceId) {
            return false;
        }
        // Claimed last, so that a refusal above leaves no claim behind, and under the contact's id
        // where known rather than the passing alias.
        return self->port_.claimNoise(contact ? contact->id : peer.id);
    };
    callbacks.bind = [weak, scope, bound](wendl::SecureSession &session) {
        *bound = &session;
        if (const std::shared_ptr<WaveRequests> self = weak.lock()) {
            self->_sociableScopesBySession.insert(&session, scope);
        }
    };
    callbacks.release = [weak, scope, bound, token] {
        if (scope) {
            scope->retire();
        }
        const std::shared_ptr<WaveRequests> self = weak.lock();
        if (!self) {
            return;
        }
        // The entry is removed only while it still holds this setup's scope; bindSession() may
        // have put another one there.
        if (wendl::SecureSession *session = *bound; session && self->_sociableScopesBySession.value(session) == scope) {
            self->_sociableScopesBySession.remove(session);
        }
        self->_sociableSlots.remove(token.get());
        if (!self->context_.closed()) {
            self->port_.signalPairingSlot();
        }
    };
    return std::make_shared<SociableSessionSetup>(std::move(callbacks));
}

std::shared_ptr<SociableRequestScope> WaveRequests::takePeerScope(const QString &alias)
{
    // From here until bindSession() the wave stands in neither scope table, so wavePending() does
    // not report it.
    return _sociableScopesByPeer.take(alias);
}

void WaveRequests::bindSession(wendl::SecureSession *session, std::shared_ptr<SociableRequestScope> scope,
                               std::shared_ptr<WavePhotoChannel> channel)
{
    // Replaces a scope already bound to the session without retiring it. A null channel leaves an
    // existing photo channel as it is.
    _sociableScopesBySession.insert(session, std::move(scope));
    if (channel) {
        _wavePhotoChannels.insert(session, std::move(channel));
    }
}

bool WaveRequests::carriesWave(const wendl::SecureSession *session) const
{
    // The cast only matches the key type of the table; the session is looked up by address and not
    // dereferenced.
    return _sociableScopesBySession.contains(const_cast<wendl::SecureSession *>(session));
}

std::shared_ptr<SociableRequestScope> WaveRequests::sessionScope(wendl::SecureSession *session) const
{
    return _sociableScopesBySession.value(session);
}

std::shared_ptr<WavePhotoChannel> WaveRequests::photoChannel(wendl::SecureSession *session) const
{
    return _wavePhotoChannels.value(session);
}

void WaveRequests::retireSessionScope(wendl::SecureSession *session)
{
    // Taken out of the table before it is retired, so that code run by retire() no longer finds it
    // there. The photo channel stays.
    if (const std::shared_ptr<SociableRequestScope> scope = _sociableScopesBySession.take(session)) {
        scope->retire();
    }
}

void WaveRequests::releaseSession(wendl::SecureSession *session)
{
    retireSessionScope(session);
    if (const std::shared_ptr<WavePhotoChannel> channel = _wavePhotoChannels.take(session)) {
        // Closing is started and tracked, not awaited, since this method cannot suspend.
        _trackWaveClosure(channel->close());
    }
}

QCoro::Task<> WaveRequests::retireAll()
{
    std::shared_ptr<WaveRequests> self = shared_from_this();
    const QList<wendl::SecureSession *> sessions = _sociableScopesBySession.keys();
    for (wendl::SecureSession *session : sessions) {
        QCoro::Task<> step = _retireWaveRequest(session);
        co_await step;
    }
    _sociableScopesByPeer.clear();
    // With the endpoint gone captureUnchanged() answers false, which also ends those captured
    // scopes that someone still holds.
    _sociableEndpoint.reset();
}

QCoro::Task<> WaveRequests::settleClosings()
{
    std::shared_ptr<WaveRequests> self = shared_from_this();
    // A copy is needed because the callbacks of _trackWaveClosure() erase from _waveClosings while
    // this loop waits. Closings added after the copy are not waited for.
    const std::vector<wendl::Future<void>> closings = _waveClosings;
    for (const wendl::Future<void> &closing : closings) {
        co_await closing.settled();
    }
    _sociableScopesBySession.clear();
    _wavePhotoChannels.clear();
}

} // namespace wendloper

// Nearby sessions: a secure session over each accepted nearby-connections endpoint, carried by a
// nearby session channel. Without the nearby facility every send and close fails.

#include "transport/local/local_sessions.h"

#include "service/core/logging_service.h"
#include "transport/sociable/wave_requests.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "lan/app_invitation.h"
#include "session/nearby_session_channel.h"

namespace wendloper {

namespace {

// Raised inside the send and close coroutines rather than when an endpoint is prepared, so
// preparing one still succeeds without the facility and the error shows up at the first send or
// close.
constexpr const char *kNearbyUnsupported = "Nearby requires Android";

// The session table is keyed by this prefixed text, the nearby tables by the bare id: endpoint
// "AB12" has its channel under "AB12" and its session under "radio:AB12". A lookup with the wrong
// form finds nothing and reports no error.
QString radioEndpoint(const QString &endpointId)
{
    return EndpointId::radio(endpointId).text();
}

// The id and bytes are taken by value because the coroutine may suspend after its caller's
// arguments are gone. The null check sits inside the coroutine, so the error reaches whoever
// awaits the task.
QCoro::Task<> sendToEndpoint(NearbyService *nearby, QString endpointId, QByteArray bytes)
{
    if (!nearby) {
        wendl::raise<wendl::UnsupportedError>(kNearbyUnsupported);
    }
    QCoro::Task<> sending = nearby->sendBytesPayload(std::move(endpointId), std::move(bytes));
    co_await std::move(sending);
}

QCoro::Task<> disconnectEndpoint(NearbyService *nearby, QString endpointId)
{
    if (!nearby) {
        wendl::raise<wendl::UnsupportedError>(kNearbyUnsupported);
    }
    QCoro::Task<> disconnecting = nearby->disconnectFromEndpoint(std::move(endpointId));
    co_await std::move(disconnecting);
}

QCoro::Task<bool> admitAll(wendl::PeerProfile)
{
    co_return true;
}

// Turns the three-way verdict into yes or no: a check that ends without an answer counts as a
// refusal.
QCoro::Task<bool> admittedPeer(QCoro::Task<std::optional<bool>> verifying)
{
    const std::optional<bool> admitted = co_await std::move(verifying);
    co_return admitted.value_or(false);
}

// Returns an empty optional for a missing entry, which a plain value() would blur with an entry
// that holds an empty string.
std::optional<QString> recorded(const QHash<QString, QString> &table, const QString &endpointId)
{
    const auto found = table.constFind(endpointId);
    return found == table.cend() ? std::nullopt : std::optional<QString>(*found);
}

void cancelTimer(std::map<QString, std::unique_ptr<wendl::Timer>> &timers, const QString &endpointId)
{
    if (const auto timer = timers.find(endpointId); timer != timers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        timers.erase(timer);
    }
}

} // namespace

// Checks the device under both its own id and the contact it resolves to. If device "d1" resolves
// to contact "c7", a block or a decline on either one refuses it, while restricted mode asks only
// whether "c7" is authorized. An unresolved device stands in as its own contact id.
bool LocalSessions::nearbyPeerAllowed(const QString &deviceId) const
{
    const std::optional<wendl::PeerProfile> contact = port_.resolveDiscovery(deviceId);
    const QString contactId = contact ? contact->id : deviceId;
    if (!context_.dependencies.login->communicationAllowed()) {
        return false;
    }
    if (context_.blocked(deviceId) || context_.blocked(contactId) || port_.declined(deviceId) ||
        port_.declined(contactId)) {
        return false;
    }
    return !port_.restrictedContacts() || port_.isAuthorizedContact(contactId);
}

// Only records who is behind an endpoint; no channel is made, so hasNearbySession stays false. An
// entry made here still counts towards the per-device limit when an endpoint is prepared.
void LocalSessions::trackNearbyEndpoint(const QString &endpointId, const QString &deviceId,
                                        const QString &endpointName)
{
    _radioDeviceIds.insert(endpointId, deviceId);
    _nearbyEndpointNames.insert(endpointId, endpointName);
}

// Every check comes before the first write, so a refusal leaves no record, channel or timer
// behind.
bool LocalSessions::prepareNearbySession(const QString &endpointId, const QString &deviceId,
                                         const QString &endpointName)
{
    // A shut-down service freed its endpoints for good: a new one would outlive it.
    if (context_.closed() || !context_.dependencies.login->communicationAllowed()) {
        return false;
    }
    // With a sociable endpoint attached the pairing decides who may go on.
    if (!waves_.endpoint() && !nearbyPeerAllowed(deviceId)) {
        return false;
    }
    if (_nearbyChannels.size() >= kMaxNearbyEndpoints) {
        return false;
    }
    // Endpoints without an open session have their own, lower limit, so that unfinished set-ups
    // can't fill every slot. With four prepared and none open, a fifth is refused although four is
    // below the total of eight.
    qsizetype pending = 0;
    for (auto it = _nearbyChannels.cbegin(); it != _nearbyChannels.cend(); ++it) {
        if (!sessionOpen(_sessions.value(radioEndpoint(it.key())))) {
            ++pending;
        }
    }
    if (pending >= kMaxPendingNearbyEndpoints) {
        return false;
    }
    // A repeated id is refused instead of replacing the channel, which a running session may still
    // be using.
    if (_nearbyChannels.contains(endpointId)) {
        return false;
    }
    qsizetype forDevice = 0;
    for (const QString &recorded : std::as_const(_radioDeviceIds)) {
        forDevice += recorded == deviceId ? 1 : 0;
    }
    if (forDevice >= kMaxNearbyEndpointsPerDevice) {
        return false;
    }

    trackNearbyEndpoint(endpointId, deviceId, endpointName);
    NearbyService *nearby = context_.dependencies.nearby;
    // The callbacks capture the service pointer and a copy of the id, not this object, so the
    // channel can still disconnect after it has been taken out of the table.
    auto channel = std::make_shared<wendl::NearbySessionChannel>(
        [nearby, endpointId] { return disconnectEndpoint(nearby, endpointId); },
        [nearby, endpointId](QByteArray bytes) { return sendToEndpoint(nearby, endpointId, std::move(bytes)); });
    _nearbyChannels.insert(endpointId, channel);

    // The removal runs after the timer's callback, since it frees the timer, and only while this
    // timer is still the endpoint's.
    const std::weak_ptr<LocalSessions> weak = weak_from_this();
    // The callback must know which timer it belongs to, but the address exists only once
    // singleShot has returned, hence the shared cell filled in afterwards. If the endpoint is
    // removed and prepared again before the posted task runs, the table holds another timer and
    // the comparison fails. The stored pointer is only compared, never dereferenced.
    auto handle = std::make_shared<const wendl::Timer *>(nullptr);
    std::unique_ptr<wendl::Timer> timer =
        context_.platform.time->singleShot(kNearbySetupTimeout, [weak, endpointId, handle] {
            wendl::MicrotaskQueue::post([weak, endpointId, handle] {
                const std::shared_ptr<LocalSessions> self = weak.lock();
                if (!self) {
                    return;
                }
                const auto found = self->_nearbyTimers.find(endpointId);
                if (found != self->_nearbyTimers.end() && found->second.get() == *handle) {
                    self->context_.log().debug(QStringLiteral("Nearby endpoint ") + endpointId +
                                               QStringLiteral(" timed out"));
                    self->removeNearbyEndpoint(endpointId);
                }
            });
        });
    *handle = timer.get();
    _nearbyTimers[endpointId] = std::move(timer);
    return true;
}

// Needs a successful prepareNearbySession first. With no channel or device record, or with a
// session already in the table, it returns without an error, so a second start doesn't disturb the
// first.
QCoro::Task<> LocalSessions::startNearbySession(QString endpointId, bool initiator)
{
    // Keeps this object alive while the coroutine is suspended in the handshake.
    std::shared_ptr<LocalSessions> self = shared_from_this();
    const QString endpoint = radioEndpoint(endpointId);
    const std::shared_ptr<wendl::NearbySessionChannel> channel = _nearbyChannels.value(endpointId);
    if (!channel || !_radioDeviceIds.contains(endpointId) || _sessions.value(endpoint)) {
        co_return;
    }
    const QString deviceId = _radioDeviceIds.value(endpointId);
    cancelTimer(_nearbyTimers, endpointId);

    std::shared_ptr<wendl::SociableSessionSetup> sociable;
    // A failure here is logged and removes the endpoint, and the caller sees a normal return; a
    // failure to construct the session further down is rethrown instead.
    try {
        sociable = waves_._createSociableSession(deviceId);
    } catch (const std::exception &) {
        context_.log().warning(QStringLiteral("Nearby session setup failed: ") +
                               wendl::describeException(std::current_exception()));
        removeNearbyEndpoint(endpointId); // closes the channel
        co_return;
    }

    wendl::SecureSessionSetup setup;
    // This is a plain pointer into the channel. The write and close callbacks below hold the
    // channel by shared pointer, which keeps the stream alive after removeNearbyEndpoint drops the
    // table's reference.
    setup.incoming = &channel->stream();
    setup.write = [channel](QByteArray frame) { return channel->writeBinary(std::move(frame)); };
    setup.close = [channel] { return channel->close(); };
    setup.now = context_.now;
    setup.time = context_.platform.time;
    setup.initiator = initiator;
    setup.privateIdentity = context_.identity.shared();
    setup.privateProfile = port_.privateProfile();
    setup.publicIdentity = port_.discoveryProof().identity;
    setup.publicProfile = port_.publicProfile();
    // Asked again at each call, unlike the public identity above, which is read once during
    // set-up.
    setup.discoveryProof = [this] { return port_.discoveryProof(); };
    setup.admitIdentity = [this](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile, bool automatic) {
        return admittedPeer(port_.verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile), automatic));
    };
    setup.autoConsentAllowed = [this](const wendl::PeerProfile &hello) { return port_.recognized(hello).has_value(); };
    setup.admitPeer = admitAll;
    setup.supportsSociable = sociable != nullptr;
    if (sociable) {
        // Held weakly, so this callback doesn't prolong the life of the set-up; once that is gone,
        // no band is reported.
        std::weak_ptr<wendl::SociableSessionSetup> weakSetup = sociable;
        setup.currentWaveBand = [weakSetup]() -> std::optional<wendl::WaveAgeBand> {
            const std::shared_ptr<wendl::SociableSessionSetup> held = weakSetup.lock();
            return held ? held->bandFor(wendl::PeerProfile{}) : std::nullopt;
        };
        setup.admitPublicPeer = [sociable](const wendl::PeerProfile &peer) {
            // No verdict counts as admission, the same result as in the branch without a sociable
            // set-up.
            return sociable->admitsPublicPeer(peer).value_or(true);
        };
    } else {
        setup.admitPublicPeer = [](const wendl::PeerProfile &) { return true; };
    }

    std::unique_ptr<wendl::SecureSession> owned;
    try {
        owned = std::make_unique<wendl::SecureSession>(std::move(setup));
    } catch (...) {
        if (sociable) {
            sociable->release();
        }
        removeNearbyEndpoint(endpointId);
        throw;
    }
    wendl::SecureSession *raw = owned.get();
    // The handshake may outlast the session, which can be freed while this coroutine waits. The
    // guarded pointer then reads null, where the raw one would dangle.
    const SessionPtr session(raw);
    _ownedNearbySessions.emplace(raw, std::move(owned));
    // Freed once its close has settled; the tables hold it by a guarded pointer.
    const std::weak_ptr<LocalSessions> weak = weak_from_this();
    QObject::connect(raw, &wendl::SecureSession::states, raw, [weak, raw](wendl::SessionState state) {
        if (state != wendl::SessionState::closed) {
            return;
        }
        raw->close().onSettled([weak, raw] {
            const std::shared_ptr<LocalSessions> held = weak.lock();
            if (!held) {
                return;
            }
            const auto found = held->_ownedNearbySessions.find(raw);
            if (found != held->_ownedNearbySessions.end()) {
                // Ownership leaves the map before the entry is erased, and deletion waits for the
                // event loop, so the session isn't destroyed from within its own completion
                // callback.
                found->second.release()->deleteLater();
                held->_ownedNearbySessions.erase(found);
            }
        });
    });

    // Binding and attaching come before start, so that they are in place when the handshake
    // begins.
    try {
        if (sociable) {
            sociable->bind(*raw);
        }
        _attach(raw, endpoint, deviceId);
        QCoro::Task<> starting = raw->start();
        co_await std::move(starting);
    } catch (const std::exception &) {
        context_.log().warning(QStringLiteral("Nearby handshake failed: ") +
                               wendl::describeException(std::current_exception()));
        if (sociable) {
            sociable->release();
        }
        // Closing also leads to the handler above, which frees the session once the close has
        // settled. The check covers a session that went away during the wait.
        if (session) {
            wendl::Future<void> closing = session->close(QStringLiteral("Nearby handshake failed"));
            (void)closing;
        }
    }
}

void LocalSessions::receiveNearbySession(const QString &endpointId, const QByteArray &payload)
{
    // The local reference keeps the channel alive through receive, even if handling the payload
    // removes the endpoint. Payloads for unknown endpoints are dropped.
    const std::shared_ptr<wendl::NearbySessionChannel> channel = _nearbyChannels.value(endpointId);
    if (!channel) {
        return;
    }
    try {
        channel->receive(payload);
    } catch (const std::exception &) {
        context_.log().warning(QStringLiteral("Nearby payload refused from ") + endpointId + QStringLiteral(": ") +
                               wendl::describeException(std::current_exception()));
        removeNearbyEndpoint(endpointId);
    }
}

// Can be repeated, and accepts an unknown id, since each step allows for a missing entry. The
// channel leaves the table before it is closed, so a nested call can't close it a second time.
void LocalSessions::removeNearbyEndpoint(const QString &endpointId)
{
    cancelTimer(_nearbyTimers, endpointId);
    // The session first, so that its reason is not the end of the channel's stream.
    const QString endpoint = radioEndpoint(endpointId);
    if (const SessionPtr session = _sessions.value(endpoint)) {
        wendl::Future<void> closing = session->close(QStringLiteral("Nearby disconnected"));
        (void)closing;
    }
    if (const std::shared_ptr<wendl::NearbySessionChannel> channel = _nearbyChannels.take(endpointId)) {
        wendl::Future<void> closing = wendl::share(channel->close()); // a failed release is ignored
        (void)closing;
    }
    const std::optional<QString> deviceId =
        _radioDeviceIds.contains(endpointId) ? std::optional<QString>(_radioDeviceIds.take(endpointId)) : std::nullopt;
    _nearbyEndpointNames.remove(endpointId);
    ConnectionService *connections = context_.connections();
    // Unregisters only while the device is still registered under this endpoint. If it has since
    // moved to a LAN session such as "lan:3", the ids differ and that newer registration stays.
    if (deviceId && connections && connections->getEndpointId(*deviceId) == endpoint) {
        wendl::runDetached(connections->unregisterConnection(*deviceId), QStringLiteral("Nearby unregistration"));
    }
}

void LocalSessions::removeNearbyEndpoints()
{
    // Works on a copy of the keys, because each removal changes the table.
    const QStringList nearby = _nearbyChannels.keys();
    for (const QString &endpointId : nearby) {
        removeNearbyEndpoint(endpointId);
    }
}

// Searches by value in a table keyed by endpoint. Hash order is unspecified, so if several
// endpoints carry the same device id, any one of them may be returned.
std::optional<QString> LocalSessions::nearbyEndpoint(const QString &peerId) const
{
    for (auto it = _radioDeviceIds.cbegin(); it != _radioDeviceIds.cend(); ++it) {
        if (it.value() == peerId) {
            return it.key();
        }
    }
    return std::nullopt;
}

std::optional<QString> LocalSessions::getRadioDeviceId(const QString &endpointId) const
{
    return recorded(_radioDeviceIds, endpointId);
}

// Destroys the sessions at once, without waiting for a close to settle as the handler in
// startNearbySession does.
void LocalSessions::releaseNearbySessions()
{
    _ownedNearbySessions.clear();
}

} // namespace wendloper

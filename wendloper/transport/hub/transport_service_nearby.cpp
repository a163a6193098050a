// Nearby sessions: a secure session over each accepted nearby-connections endpoint, carried by a
// nearby session channel. Without the nearby facility every send and close fails.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "identity/discovery_identity.h"
#include "lan/app_invitation.h"
#include "session/nearby_session_channel.h"

namespace wendloper {

namespace {

// Runs a secure session over each radio endpoint that passes the admission checks.
// prepareNearbySession applies the limits, records the endpoint and opens a channel with a setup
// timer; startNearbySession cancels that timer, builds the session on the channel and runs the
// handshake; receiveNearbySession feeds incoming payloads to the channel. Preparation has to come
// first, since the other two do nothing without a recorded channel. The tables live in the shared
// state, and sessions are owned there until their close has settled.
constexpr const char *kNearbyUnsupported = "Nearby requires Android";

// Local sessions are looked up by this text form, while the channel, timer, name and device tables
// take the raw endpoint id. Convert before asking for a session.
QString radioEndpoint(const QString &endpointId)
{
    return EndpointId::radio(endpointId).text();
}

// Being a coroutine, this reports a missing nearby service through the returned task and not by
// throwing at the call. The arguments are taken by value so that they outlive the caller's copies.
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

// Turns a three-way verdict into yes or no: true admits, while false and a missing answer both
// refuse.
QCoro::Task<bool> admittedPeer(QCoro::Task<std::optional<bool>> verifying)
{
    const std::optional<bool> admitted = co_await std::move(verifying);
    co_return admitted.value_or(false);
}

} // namespace

bool TransportService::nearbyPeerAllowed(const QString &deviceId) const
{
    const TransportServiceState &s = *state_;
    const std::optional<wendl::PeerProfile> contact = resolveDiscovery(deviceId);
    // For a device that resolves to no contact, the device id stands in for the contact id in the
    // checks below.
    const QString contactId = contact ? contact->id : deviceId;
    if (!s._dependencies.login->communicationAllowed()) {
        return false;
    }
    // Both ids are tested, so a block or a decline recorded under either one is enough to refuse.
    if (_blocked(deviceId) || _blocked(contactId) || contacts_->declined(deviceId) ||
        contacts_->declined(contactId)) {
        return false;
    }
    return !restrictedContacts() || isAuthorizedContact(contactId);
}

void TransportService::trackNearbyEndpoint(const QString &endpointId, const QString &deviceId,
                                           const QString &endpointName)
{
    state_->_radioDeviceIds.insert(endpointId, deviceId);
    state_->_nearbyEndpointNames.insert(endpointId, endpointName);
}

bool TransportService::hasNearbySession(const QString &endpointId) const
{
    return state_->_nearbyChannels.contains(endpointId);
}

// Every refusal returns before anything is recorded, so a false result leaves the tables as they
// were.
bool TransportService::prepareNearbySession(const QString &endpointId, const QString &deviceId,
                                            const QString &endpointName)
{
    TransportServiceState &s = *state_;
    if (!s._dependencies.login->communicationAllowed()) {
        return false;
    }
    // With a sociable endpoint attached the pairing decides who may go on.
    if (!waves_->endpoint() && !nearbyPeerAllowed(deviceId)) {
        return false;
    }
    if (s._nearbyChannels.size() >= kMaxNearbyEndpoints) {
        return false;
    }
    // A channel counts as pending until its session is connected and not declined, and one without
    // a session counts too. With three channels, one connected, one still in its handshake and one
    // not yet started, pending is 2.
    qsizetype pending = 0;
    for (auto it = s._nearbyChannels.cbegin(); it != s._nearbyChannels.cend(); ++it) {
        const SessionPtr session = localSessions_->sessions().value(radioEndpoint(it.key()));
        if (!session || session->state() != wendl::SessionState::connected || session->declined()) {
            ++pending;
        }
    }
    if (pending >= kMaxPendingNearbyEndpoints) {
        return false;
    }
    // A repeated request must not get further: the insert below would replace the live channel and
    // its timer.
    if (s._nearbyChannels.contains(endpointId)) {
        return false;
    }
    // This counts recorded endpoints, whether or not they have a channel. The new one is recorded
    // only afterwards, so with a limit of 2, two existing entries for the device refuse a third.
    qsizetype forDevice = 0;
    for (const QString &recorded : std::as_const(s._radioDeviceIds)) {
        forDevice += recorded == deviceId ? 1 : 0;
    }
    if (forDevice >= kMaxNearbyEndpointsPerDevice) {
        return false;
    }

    trackNearbyEndpoint(endpointId, deviceId, endpointName);
    NearbyService *nearby = s._dependencies.nearby;
    // The callbacks hold the nearby pointer and the id by value and do not touch this service. A
    // null pointer does not stop preparation; it shows up as a failed send or close.
    auto channel = std::make_shared<wendl::NearbySessionChannel>(
        [nearby, endpointId] { return disconnectEndpoint(nearby, endpointId); },
        [nearby, endpointId](QByteArray bytes) { return sendToEndpoint(nearby, endpointId, std::move(bytes)); });
    s._nearbyChannels.insert(endpointId, channel);

    // The removal runs after the timer's callback, since it frees the timer, and only while this
    // timer is still the endpoint's.
    const QPointer<TransportService> self(this);
    // The callback needs the timer's address, which is known only once singleShot has returned, so
    // it reads it from this shared cell filled in afterwards. If the endpoint was prepared again
    // and has another timer, the addresses differ and the newer entry is left alone.
    auto handle = std::make_shared<const wendl::Timer *>(nullptr);
    std::unique_ptr<wendl::Timer> timer = s.platform.time->singleShot(kNearbySetupTimeout, [self, endpointId, handle] {
        wendl::MicrotaskQueue::post([self, endpointId, handle] {
            if (!self) {
                return;
            }
            const auto &timers = self->state_->_nearbyTimers;
            const auto found = timers.find(endpointId);
            if (found != timers.end() && found->second.get() == *handle) {
                self->log().debug(QStringLiteral("Nearby endpoint ") + endpointId + QStringLiteral(" timed out"));
                self->removeNearbyEndpoint(endpointId);
            }
        });
    });
    *handle = timer.get();
    s._nearbyTimers[endpointId] = std::move(timer);
    return true;
}

QCoro::Task<> TransportService::startNearbySession(QString endpointId, bool initiator)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString endpoint = radioEndpoint(endpointId);
    const std::shared_ptr<wendl::NearbySessionChannel> channel = s->_nearbyChannels.value(endpointId);
    // Starting twice is harmless: an endpoint that already has a session is left as it is.
    if (!channel || !s->_radioDeviceIds.contains(endpointId) || localSessions_->sessions().value(endpoint)) {
        co_return;
    }
    const QString deviceId = s->_radioDeviceIds.value(endpointId);
    // The timer covers only the wait between preparation and start. Left running, it could remove
    // the endpoint in the middle of the handshake.
    if (const auto timer = s->_nearbyTimers.find(endpointId); timer != s->_nearbyTimers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        s->_nearbyTimers.erase(timer);
    }

    std::shared_ptr<wendl::SociableSessionSetup> sociable;
    try {
        sociable = waves_->_createSociableSession(deviceId);
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Nearby session setup failed: ") + wendl::describeException(std::current_exception()));
        removeNearbyEndpoint(endpointId); // closes the channel
        co_return;
    }

    wendl::SecureSessionSetup setup;
    // This is a plain pointer into the channel; the write and close callbacks below share
    // ownership of the channel and so keep the stream valid.
    setup.incoming = &channel->stream();
    setup.write = [channel](QByteArray frame) { return channel->writeBinary(std::move(frame)); };
    setup.close = [channel] { return channel->close(); };
    // The clock and the discovery proof are asked of the service at each call, whereas the
    // identities and profiles are fixed at this point.
    setup.now = [this] { return nowFromRouter(); };
    setup.time = s->platform.time;
    setup.initiator = initiator;
    setup.privateIdentity = stack_->identity().shared();
    setup.privateProfile = _profile();
    setup.publicIdentity = _currentDiscoveryProof().identity;
    setup.publicProfile = _publicProfile();
    setup.discoveryProof = [this] { return _currentDiscoveryProof(); };
    setup.admitIdentity = [this](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile, bool automatic) {
        return admittedPeer(_verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile), automatic));
    };
    setup.autoConsentAllowed = [this](const wendl::PeerProfile &hello) { return _recognized(hello).has_value(); };
    setup.admitPeer = admitAll;
    setup.supportsSociable = sociable != nullptr;
    if (sociable) {
        std::weak_ptr<wendl::SociableSessionSetup> weakSetup = sociable;
        setup.currentWaveBand = [weakSetup]() -> std::optional<wendl::WaveAgeBand> {
            const std::shared_ptr<wendl::SociableSessionSetup> held = weakSetup.lock();
            return held ? held->bandFor(wendl::PeerProfile{}) : std::nullopt;
        };
        setup.admitPublicPeer = [sociable](const wendl::PeerProfile &peer) {
            // No verdict from the sociable setup counts as admission here, unlike in admittedPeer,
            // where a missing answer refuses.
            return sociable->admitsPublicPeer(peer).value_or(true);
        };
    } else {
        setup.admitPublicPeer = [](const wendl::PeerProfile &) { return true; };
    }

    std::unique_ptr<wendl::SecureSession> owned;
    try {
        owned = std::make_unique<wendl::SecureSession>(std::move(setup));
    } catch (...) {
        // Nothing owns the session yet, so the sociable setup and the endpoint are undone by hand
        // before the error goes on to the awaiting caller.
        if (sociable) {
            sociable->release();
        }
        removeNearbyEndpoint(endpointId);
        throw;
    }
    wendl::SecureSession *raw = owned.get();
    const SessionPtr session(raw);
    // The state takes ownership, keyed by the raw address, before the session is attached or
    // started. The close handler below finds it again by that key.
    s->_ownedNearbySessions.emplace(raw, std::move(owned));
    // Freed once its close has settled; the tables hold it by a guarded pointer.
    const std::weak_ptr<TransportServiceState> weak = s;
    QObject::connect(raw, &wendl::SecureSession::states, raw, [weak, raw](wendl::SessionState state) {
        if (state != wendl::SessionState::closed) {
            return;
        }
        // Reaching the closed state is not enough to free the session; the handler waits for the
        // close future as well. The weak pointer keeps this callback from extending the life of
        // the state.
        raw->close().onSettled([weak, raw] {
            const std::shared_ptr<TransportServiceState> held = weak.lock();
            if (!held) {
                return;
            }
            const auto found = held->_ownedNearbySessions.find(raw);
            if (found != held->_ownedNearbySessions.end()) {
                // Ownership is released before the erase so that the map does not delete the
                // object at once. deleteLater puts it off to the event loop, as the session's own
                // code may still be on the call stack.
                found->second.release()->deleteLater();
                held->_ownedNearbySessions.erase(found);
            }
        });
    });

    // Binding and attaching come before start, so both are in place when the handshake begins.
    try {
        if (sociable) {
            sociable->bind(*raw);
        }
        _attach(raw, endpoint, deviceId);
        QCoro::Task<> starting = raw->start();
        co_await std::move(starting);
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Nearby handshake failed: ") + wendl::describeException(std::current_exception()));
        if (sociable) {
            sociable->release();
        }
        // The session may have been freed during the await, so the guarded pointer is tested and
        // not raw. The close future can be dropped because the states handler above does the
        // freeing.
        if (session) {
            wendl::Future<void> closing = session->close(QStringLiteral("Nearby handshake failed"));
            (void)closing;
        }
    }
}

void TransportService::receiveNearbySession(const QString &endpointId, const QByteArray &payload)
{
    const std::shared_ptr<wendl::NearbySessionChannel> channel = state_->_nearbyChannels.value(endpointId);
    if (!channel) {
        return;
    }
    try {
        // A payload that makes the channel throw costs the whole endpoint, not just that payload.
        channel->receive(payload);
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Nearby payload refused from ") + endpointId + QStringLiteral(": ") +
                      wendl::describeException(std::current_exception()));
        removeNearbyEndpoint(endpointId);
    }
}

} // namespace wendloper

// Connection maintenance: the drain that coalesces requests into passes, one pass over the
// long-lived state, private Noise session expiry and renewal, discovery rotation and the
// reconnection of known peers.

#include "transport/hub/transport_service.h"

#include "service/messaging/message_service.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/local/reconnect_addresses.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_transport.h"

#include <chrono>

namespace wendloper {

namespace {

// Keeps the service's connections going in repeated passes. A request sets a flag and joins the
// drain, which runs passes until no new request has come in. One pass awaits private session
// upkeep, discovery rotation, the mesh tick, the peer refresh and Bluetooth in turn, testing after
// these waits whether the service has closed. Group flushes and reconnections are started without
// waiting, so a slow peer does not hold up the pass. The coroutines keep their own shared pointer
// to the state because they resume after suspensions.
constexpr wendl::Micros kNoiseMaintenanceSpacing = std::chrono::seconds(60);
// Nine tenths of the 24 h a private session may live.
constexpr wendl::Micros kNoiseRenewalAge = std::chrono::seconds(77'760);
constexpr const char *kNoiseSessionExpired = "Noise session expired";
// Message resumption and the host re-announcement run on every third reconnection round.
constexpr int kResumeEveryRounds = 3;

ConnectionService *connectionsOf(const TransportServiceState &s)
{
    // The dependency is a callable that may be unset and may itself yield null. Callers see null
    // in both cases and need a single test.
    return s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
}

MessageService *messagesOf(const TransportServiceState &s)
{
    return s._dependencies.messages ? s._dependencies.messages() : nullptr;
}

// Starts `task` without waiting; its failure becomes the warning `what` followed by the error.
void startLogged(const Logger &log, QString what, QCoro::Task<> task)
{
    const wendl::Future<void> running = wendl::share(std::move(task));
    // The handler can run long after this function has returned, so it captures the logger and the
    // text by value.
    running.whenSettled([log, what](const wendl::Future<void> &running) {
        if (running.hasError()) {
            log.warning(what + wendl::exceptionMessage(running.error()));
        }
    });
}

// Asks the running host for its current addresses and keeps them while hosting goes on as it was.
QCoro::Task<> refreshHostedAddresses(TransportService *service, std::shared_ptr<TransportServiceState> s)
{
    const std::shared_ptr<wendl::LanTransport> lan = s->_lan.shared();
    QStringList addresses;
    try {
        QCoro::Task<QStringList> hosting = lan->host();
        addresses = co_await std::move(hosting);
    } catch (const std::exception &) {
        co_return; // the next round asks again
    }
    // Hosting may have stopped or paused while the addresses were being fetched. They are then
    // discarded, so the state does not list addresses of a host that is no longer running.
    if (service->isClosed() || !s->hosting.value() || lan->hostingPaused()) {
        co_return;
    }
    s->localAddresses = addresses;
}

QCoro::Task<> resumePending(std::shared_ptr<TransportServiceState> s, MessageService *messages, QString deviceId)
{
    // A failure is logged and goes no further, so the removal below still runs. A device left in
    // _resumingPeers would be passed over on later rounds.
    try {
        QCoro::Task<> resuming = messages->resumePendingMessages(deviceId, true);
        co_await std::move(resuming);
    } catch (const std::exception &error) {
        if (s->log) {
            s->log->debug(QStringLiteral("Message resumption failed: ") + QString::fromUtf8(error.what()));
        }
    }
    s->_resumingPeers.remove(deviceId);
}

} // namespace

QCoro::Task<> TransportService::maintainConnections()
{
    // Set before joining the run, so a drain already in progress sees it. Three calls during one
    // pass set the same flag and lead to one further pass, not three.
    state_->_maintenanceRequested = true;
    const wendl::Future<void> drain = state_->_maintenanceRun.run([this] { return _drainConnectionMaintenance(); });
    co_await drain;
}

QCoro::Task<> TransportService::_drainConnectionMaintenance()
{
    std::shared_ptr<TransportServiceState> s = state_;
    while (s->_maintenanceRequested && !closed()) {
        // Cleared before the pass, not after it: a request that arrives while the pass is
        // suspended sets the flag again and gets a pass of its own, where clearing it afterwards
        // would lose that request.
        s->_maintenanceRequested = false;
        // Owner and binding are noted before the pass and compared after it. If the tunnel was
        // rebound in the meantime, its maintenance hook is skipped for this round.
        const std::shared_ptr<BitchatDiscoveryRuntime> owner = tunnel_->owner();
        const std::int64_t binding = tunnel_->binding();

        std::exception_ptr failure;
        try {
            QCoro::Task<> pass = _maintainConnections();
            co_await std::move(pass);
        } catch (...) {
            // The error is kept instead of thrown at once, so the Bitchat hook still gets its turn
            // after a failed pass. It is rethrown below and reaches those awaiting the drain,
            // while a failure of the hook itself is only logged.
            failure = std::current_exception();
        }
        if (!closed() && !s->_shutdown && owner && owner == tunnel_->owner() && binding == tunnel_->binding() &&
            tunnel_->maintenance()) {
            try {
                tunnel_->maintenance()();
            } catch (const std::exception &error) {
                log().warning(QStringLiteral("Bitchat maintenance failed: ") + QString::fromUtf8(error.what()));
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

QCoro::Task<> TransportService::_maintainConnections()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || !s->_dependencies.login->communicationAllowed()) {
        co_return;
    }
    // These shared handles keep the router and the discovery identity alive for the whole pass,
    // even if the state lets go of them during a wait.
    const std::shared_ptr<wendl::MeshRouter> mesh = s->_mesh.shared();
    const std::shared_ptr<wendl::DiscoveryIdentity> discovery = s->_discoveryIdentity.shared();

    if (!identityPersisted()) {
        (void)recoverIdentityPersistence(); // runs on after the pass
    }
    _expireConversationConsents();
    {
        QCoro::Task<> noise = _maintainNoiseSessions();
        co_await std::move(noise);
    }
    if (closed()) {
        co_return;
    }

    if (!_blocksDiscoveryRotation()) {
        // Copied before rotating, because afterwards current() already names the new identity and
        // the old alias could no longer be looked up for retirement.
        const QString previousId = discovery->current().id();
        const wendl::Future<bool> rotation = discovery->rotate();
        const bool rotated = co_await rotation;
        if (closed()) {
            co_return;
        }
        if (rotated) {
            // The retired identity stays kept by the discovery identity, so the reference holds.
            if (const wendl::MeshIdentity *previous = discovery->recipient(previousId)) {
                QCoro::Task<> retiring = mesh->retireAlias(*previous);
                co_await std::move(retiring);
                if (closed()) {
                    co_return;
                }
            }
            // The router and currentAlias switch to the new identity before the host announcement
            // is refreshed and the mesh announces itself, so both go out under the new alias. The
            // old alias has been retired by then.
            mesh->setIdentity(discovery->current());
            s->currentAlias = discovery->current().id();
            if (s->hosting.value()) {
                QCoro::Task<> announcement = _refreshHostAnnouncement();
                co_await std::move(announcement);
                if (closed()) {
                    co_return;
                }
            }
            QCoro::Task<> announcing = mesh->announce();
            co_await std::move(announcing);
            if (closed()) {
                co_return;
            }
        }
    }

    {
        QCoro::Task<> tick = mesh->tick();
        co_await std::move(tick);
    }
    if (closed()) {
        co_return;
    }
    {
        QCoro::Task<> refresh = _refreshPeers();
        co_await std::move(refresh);
    }
    if (closed()) {
        co_return;
    }
    if (s->_ble) {
        QCoro::Task<> ble = s->_ble->maintain();
        co_await std::move(ble);
        if (closed()) {
            co_return;
        }
    }

    if (groupsAvailable() && s->groupEngine.isSet()) {
        // Neither flush is awaited: a failure ends up as a warning and does not keep the
        // reconnection step below from running.
        startLogged(log(), QStringLiteral("Group queue flush failed: "), s->groupEngine->flush());
        if (const std::shared_ptr<GroupMediaTransfer> media = s->groupMedia()) {
            startLogged(log(), QStringLiteral("Group media flush failed: "), media->flush());
        }
    }
    _reconnectKnownPeers();
}

QCoro::Task<> TransportService::_maintainNoiseSessions()
{
    std::shared_ptr<TransportServiceState> s = state_;
    const wendl::Timestamp now = nowFromRouter();
    if (s->_noiseMaintainedAt) {
        // With the 60 second spacing, a call 45 seconds after the last one returns here, one after
        // exactly 60 seconds goes on, and a difference of -5 seconds goes on too.
        const std::int64_t since = now.micros() - s->_noiseMaintainedAt->micros();
        if (since >= 0 && since < kNoiseMaintenanceSpacing.count()) {
            co_return; // a clock that went backwards lets the step run
        }
    }
    // Recorded before the work starts, so a step that fails halfway is not repeated by the next
    // pass but waits for the spacing to elapse.
    s->_noiseMaintainedAt = now;

    // A local copy, so closing sessions inside the loop does not disturb the iteration, even
    // across the waits.
    const QHash<QString, wendl::Timestamp> started = noise_->startTimes();
    for (auto entry = started.cbegin(); entry != started.cend(); ++entry) {
        const QString peerId = entry.key();
        if (noise_->expired(entry.value())) {
            QCoro::Task<> closing = noise_->_closeMeshPrivate(peerId, QString::fromLatin1(kNoiseSessionExpired));
            co_await std::move(closing);
            if (closed()) {
                co_return;
            }
            continue;
        }
        // The clock is read again because closing earlier sessions may have taken time. 77,760
        // seconds are 21.6 hours: a session 22 hours old is renewed if it is ready, one of 21
        // hours is left alone. Expired sessions were closed above and do not get here.
        const std::int64_t age = nowFromRouter().micros() - entry.value().micros();
        if (age >= kNoiseRenewalAge.count() && isSecureReady(peerId)) {
            wendl::runDetached(noise_->_ensureMeshNoise(peerId, true), QStringLiteral("Noise session renewal"));
        }
    }
}

// Rotation waits while an in-person addition or a pairing is under way, or while a local session
// in the pairing state shows a verification code or was requested by the user. A pairing session
// with neither does not hold it up.
bool TransportService::_blocksDiscoveryRotation() const
{
    if (inPersonAdditionActive() || pairing_->pairing()) {
        return true;
    }
    for (const SessionPtr &session : localSessions_->sessions()) {
        if (session && session->state() == wendl::SessionState::pairing &&
            (session->verificationCode() || session->requestedByUser())) {
            return true;
        }
    }
    return false;
}

// Collects plain values, not references to the router's peers, so the connection attempts started
// from the offers do not depend on the peer list staying unchanged. Peers without a usable address
// or a recognized contact are left out.
std::vector<MeshReconnectOffer> TransportService::_meshReconnectOffers() const
{
    std::vector<MeshReconnectOffer> offers;
    const TransportServiceState &s = *state_;
    for (const wendl::MeshPeer &peer : s._mesh->peers()) {
        const QStringList addresses = reconnectAddresses(peer.addresses);
        if (addresses.isEmpty()) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = _recognized(peer.profile);
        if (!contact) {
            continue;
        }
        MeshReconnectOffer offer;
        try {
            offer.aliasId = peer.id();
        } catch (const wendl::FormatError &) {
            continue; // a presence without identity keys names no alias to connect to
        }
        offer.contactId = contact->id;
        // The list is known not to be empty here. Addresses a, b and c give a as the first and b,
        // c as the further ones; a single address leaves the further list empty.
        offer.firstAddress = addresses.first();
        offer.furtherAddresses = addresses.mid(1);
        offers.push_back(std::move(offer));
    }
    return offers;
}

void TransportService::_reconnectKnownPeers()
{
    std::shared_ptr<TransportServiceState> s = state_;
    _refreshLanPeers(true);
    if (closed()) {
        return;
    }
    if (s->hosting.value() && s->_lan.isSet() && !s->_lan->hostingPaused()) {
        wendl::runDetached(refreshHostedAddresses(this, s), QStringLiteral("Host address refresh"));
    }

    ++s->_reconnectRound;
    // The counter has just been raised, so this branch runs when it reads 3, 6, 9 and so on. The
    // LAN refresh, the address refresh and the mesh offers belong to every round that gets this
    // far.
    if (s->_reconnectRound % kResumeEveryRounds == 0) {
        if (s->hosting.value()) {
            wendl::runDetached(_refreshHostAnnouncement(), QStringLiteral("Host announcement refresh"));
        }
        // Registered before communication can start.
        ConnectionService *connections = connectionsOf(*s);
        const QStringList connected = connections ? connections->getConnectedDevices() : QStringList();
        for (const QString &deviceId : connected) {
            // A device is skipped unless it is ready, and also when it is declined, blocked or
            // still busy with an earlier resumption.
            if (!connections->isReady(deviceId) || contacts_->declined(deviceId) || _blocked(deviceId) ||
                s->_resumingPeers.contains(deviceId)) {
                continue;
            }
            MessageService *messages = messagesOf(*s);
            if (!messages) {
                break;
            }
            // Marked before the task starts, so a resumption that outlasts three rounds is not
            // started a second time. resumePending takes the mark away when it ends.
            s->_resumingPeers.insert(deviceId);
            wendl::runDetached(resumePending(s, messages, deviceId), QStringLiteral("Message resumption"));
        }
    }

    // Attempts run detached and side by side, so an unreachable contact delays neither the others
    // nor the end of the pass.
    for (const MeshReconnectOffer &offer : _meshReconnectOffers()) {
        wendl::runDetached(_connectAutomatically(offer.contactId, offer.firstAddress, offer.furtherAddresses,
                                                 offer.aliasId),
                           QStringLiteral("Automatic mesh connection"));
    }
}

} // namespace wendloper

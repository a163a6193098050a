// Connection maintenance: the drain that coalesces requests into passes, one pass over the
// long-lived state, private Noise session expiry and renewal (in their part), discovery rotation
// and the reconnection of known peers.

#include "transport/stack/transport_stack.h"

#include "service/messaging/message_service.h"
#include "transport/bitchat/bitchat_tunnel_owner.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/contacts/contact_standing.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/local/known_peer_addresses.h"
#include "transport/local/local_sessions.h"
#include "transport/local/reconnect_addresses.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "session/secure_session.h"

#include <algorithm>

namespace wendloper {

// Turns maintenance requests into passes, one after another, over sessions, discovery alias, mesh,
// peers and groups. A request sets _maintenanceRequested and awaits the drain, which clears the
// flag, runs _maintainConnections and then the bitchat tunnel's own step, and loops while the flag
// has been set again. The pass checks closed() after its awaited steps, since the stack can shut
// down during a suspension. It ends with work it doesn't wait for: the group flush and the
// reconnection, which dials mesh offers first and then stored addresses for contacts the mesh
// didn't offer.
QCoro::Task<> TransportStack::maintainConnections()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // Set before the run, so a drain already in progress finds the request at its next loop check.
    _maintenanceRequested = true;
    const wendl::Future<void> drain = _maintenanceRun.run([this] { return _drainConnectionMaintenance(); });
    co_await drain;
}

QCoro::Task<> TransportStack::_drainConnectionMaintenance()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    while (_maintenanceRequested && !closed()) {
        // Cleared before the pass, not after, so a request that arrives meanwhile isn't lost.
        // Three requests during one pass leave the flag true and lead to one further pass.
        _maintenanceRequested = false;
        // Remembered so that the tunnel step after the pass runs only if neither the owner nor the
        // binding changed while the pass was suspended.
        const std::shared_ptr<BitchatTunnelOwner> owner = tunnel_->owner();
        const std::int64_t binding = tunnel_->binding();

        std::exception_ptr failure;
        try {
            QCoro::Task<> pass = _maintainConnections();
            co_await std::move(pass);
        } catch (...) {
            // Held back so the tunnel step can still run after a failed pass; the rethrow below
            // then ends the drain with the error.
            failure = std::current_exception();
        }
        if (!closed() && !_shutdown && owner && owner == tunnel_->owner() && binding == tunnel_->binding() &&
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

QCoro::Task<> TransportStack::_maintainConnections()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (closed() || !communicationAllowed()) {
        co_return;
    }
    const std::shared_ptr<wendl::MeshRouter> mesh = context_->mesh.shared();
    const std::shared_ptr<wendl::DiscoveryIdentity> discovery = context_->discoveryIdentity.shared();

    if (!identityPersisted()) {
        (void)recoverIdentityPersistence(); // runs on after the pass
    }
    port_.expireConversationConsents();
    {
        QCoro::Task<> noise = noise_->_maintainSessions();
        co_await std::move(noise);
    }
    if (closed()) {
        co_return;
    }

    if (!_blocksDiscoveryRotation()) {
        // Read before the rotation, because current() names the new identity afterwards and the
        // old one must still be found for retireAlias.
        const QString previousId = discovery->current().id();
        const wendl::Future<bool> rotation = discovery->rotate();
        const bool rotated = co_await rotation;
        if (rotated) {
            if (const std::shared_ptr<BitchatTunnelOwner> owner = tunnel_->owner()) {
                owner->discoveryStateChanged();
            }
        }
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
            // The order matters: the old alias is retired first, the router and currentAlias_
            // switch next, and the announcements follow, so the mesh announces under the new
            // identity.
            mesh->setIdentity(discovery->current());
            currentAlias_ = discovery->current().id();
            if (hosting.value()) {
                QCoro::Task<> announcement = peers_->_refreshHostAnnouncement();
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
        QCoro::Task<> refresh = port_.refreshPeers();
        co_await std::move(refresh);
    }
    if (closed()) {
        co_return;
    }
    if (_ble) {
        QCoro::Task<> ble = _ble->maintain();
        co_await std::move(ble);
        if (closed()) {
            co_return;
        }
    }

    flushGroups();
    _reconnectKnownPeers();
}

// Holds the alias still while a contact is being added in person or a pairing is under way. Among
// the local sessions, a pairing one counts only if it has a verification code or the user asked
// for it; one with neither doesn't delay the rotation.
bool TransportStack::_blocksDiscoveryRotation() const
{
    if (hosting_->inPersonAdditionActive() || pairing_->pairing()) {
        return true;
    }
    for (const SessionPtr &session : local_->sessions()) {
        if (session && session->state() == wendl::SessionState::pairing &&
            (session->verificationCode() || session->requestedByUser())) {
            return true;
        }
    }
    return false;
}

// Gathers the mesh peers that have a usable address, are recognized as a contact and have an id; a
// peer that fails one of these is skipped without affecting the rest.
std::vector<MeshReconnectOffer> TransportStack::_meshReconnectOffers() const
{
    std::vector<MeshReconnectOffer> offers;
    for (const wendl::MeshPeer &peer : context_->mesh->peers()) {
        const QStringList addresses = reconnectAddresses(peer.addresses);
        if (addresses.isEmpty()) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = port_.recognized(peer.profile);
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
        offer.firstAddress = addresses.first();
        // With addresses a, b and c, a becomes firstAddress and b and c the further ones; with a
        // single address mid(1) is empty.
        offer.furtherAddresses = addresses.mid(1);
        offers.push_back(std::move(offer));
    }
    return offers;
}

QCoro::Task<> TransportStack::refreshHostedAddresses()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    const std::shared_ptr<wendl::LanTransport> lan = context_->lan.shared();
    QStringList addresses;
    try {
        QCoro::Task<QStringList> running = lan->host();
        addresses = co_await std::move(running);
    } catch (const std::exception &) {
        co_return; // the next round asks again
    }
    // stopHosting may have run during the await and emptied localAddresses; without this check the
    // old list would come back.
    if (closed() || !hosting.value() || lan->hostingPaused()) {
        co_return;
    }
    localAddresses = addresses;
}

// deviceId is taken by value because the coroutine can outlive the caller's loop variable.
QCoro::Task<> TransportStack::resumePending(QString deviceId)
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    MessageService *messages = context_->dependencies.messages ? context_->dependencies.messages() : nullptr;
    try {
        if (messages) {
            QCoro::Task<> resuming = messages->resumePendingMessages(deviceId, true);
            co_await std::move(resuming);
        }
    } catch (const std::exception &error) {
        log().debug(QStringLiteral("Message resumption failed: ") + QString::fromUtf8(error.what()));
    }
    // Reached after success, after a logged failure and without a message service, so the device
    // can be picked again in a later round.
    _resumingPeers.remove(deviceId);
}

void TransportStack::_reconnectKnownPeers()
{
    port_.refreshLanPeers(true);
    if (closed()) {
        return;
    }
    if (hosting.value() && context_->lan.isSet() && !context_->lan->hostingPaused()) {
        wendl::runDetached(refreshHostedAddresses(), QStringLiteral("Host address refresh"));
    }

    ++_reconnectRound;
    // With an interval of 4, for instance, rounds 4, 8 and 12 refresh the announcement and resume
    // messages, and the rounds between leave both out.
    if (_reconnectRound % kResumeEveryRounds == 0) {
        if (hosting.value()) {
            wendl::runDetached(peers_->_refreshHostAnnouncement(), QStringLiteral("Host announcement refresh"));
        }
        // Registered before communication can start.
        ConnectionService *connections = context_->connections();
        const QStringList connected = connections ? connections->getConnectedDevices() : QStringList();
        for (const QString &deviceId : connected) {
            // A device whose resumption is still running is passed over, so a slow one doesn't get
            // a second beside it.
            if (!connections->isReady(deviceId) || contacts_->declined(deviceId) || context_->blocked(deviceId) ||
                _resumingPeers.contains(deviceId)) {
                continue;
            }
            // Checked before the insert: without a message service no device can be served, and
            // none is left marked.
            if (!context_->dependencies.messages || !context_->dependencies.messages()) {
                break;
            }
            // Marked before the task starts, since resumePending takes the mark away; the other
            // way round, a task that finished at once would leave the mark behind.
            _resumingPeers.insert(deviceId);
            wendl::runDetached(resumePending(deviceId), QStringLiteral("Message resumption"));
        }
    }

    const std::vector<MeshReconnectOffer> meshOffers = _meshReconnectOffers();
    // Recorded before the stored offers are built, which then read the updated addresses. Contacts
    // with a mesh offer are left out there, so no contact is dialled from both sources in one
    // round.
    _rememberPeerAddresses(meshOffers);
    for (const MeshReconnectOffer &offer : meshOffers) {
        wendl::runDetached(port_.connectAutomatically(offer.contactId, offer.firstAddress, offer.furtherAddresses,
                                                      offer.aliasId),
                           QStringLiteral("Automatic mesh connection"));
    }
    for (const MeshReconnectOffer &offer : _storedReconnectOffers(meshOffers)) {
        wendl::runDetached(port_.connectAutomatically(offer.contactId, offer.firstAddress, offer.furtherAddresses,
                                                      offer.aliasId),
                           QStringLiteral("Automatic stored-address connection"));
    }
}

void TransportStack::_rememberPeerAddresses(const std::vector<MeshReconnectOffer> &meshOffers)
{
    if (!_knownAddresses) {
        return;
    }
    const QMap<QString, QString> known = contacts_->knownIdentities();
    for (const SessionPtr &session : local_->sessions()) {
        if (!sessionOpen(session)) {
            continue;
        }
        const QString address = dialledAddress(*session);
        const QString contactId = session->peerProfile().id;
        // A session without a dialled address has nothing to dial again, and a peer outside the
        // known contacts is not recorded.
        if (!address.isEmpty() && known.contains(contactId)) {
            _knownAddresses->noteDialled(contactId, address, session->publicPeer().id);
        }
    }
    for (const MeshReconnectOffer &offer : meshOffers) {
        if (known.contains(offer.contactId)) {
            _knownAddresses->noteAnnounced(offer.contactId, QStringList{offer.firstAddress} + offer.furtherAddresses,
                                           offer.aliasId);
        }
    }
    // The save runs detached, so the round goes on to dialling without waiting for it.
    wendl::runDetached(_knownAddresses->save(known), QStringLiteral("Known peer addresses"));
}

// Fills the gap for known contacts that the mesh didn't offer in this round, from the addresses
// recorded earlier. Without the address store the result is empty.
std::vector<MeshReconnectOffer>
TransportStack::_storedReconnectOffers(const std::vector<MeshReconnectOffer> &meshOffers) const
{
    std::vector<MeshReconnectOffer> offers;
    if (!_knownAddresses) {
        return offers;
    }
    const QMap<QString, QString> known = contacts_->knownIdentities();
    for (const QString &contactId : _knownAddresses->contacts()) {
        // Compared by contact id, so a contact that the mesh shows under a new alias still counts
        // as offered.
        const bool offered = std::any_of(meshOffers.begin(), meshOffers.end(),
                                         [&](const MeshReconnectOffer &offer) { return offer.contactId == contactId; });
        const QStringList addresses = _knownAddresses->addresses(contactId);
        if (offered || !known.contains(contactId) || addresses.isEmpty()) {
            continue;
        }
        MeshReconnectOffer offer;
        offer.contactId = contactId;
        offer.firstAddress = addresses.first();
        offer.furtherAddresses = addresses.mid(1);
        // The stored alias may be one the contact has left (each start takes a new one), and an
        // admission proof for a left alias is refused: every other pass dials without a proof,
        // which a contact that admits peers without one accepts.
        offer.aliasId = _reconnectRound % 2 == 0 ? _knownAddresses->alias(contactId) : QString();
        offers.push_back(std::move(offer));
    }
    return offers;
}

} // namespace wendloper

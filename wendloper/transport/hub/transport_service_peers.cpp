// The peer refresh, the device list, automatic connections and forgetting nearby endpoints.

#include "transport/hub/transport_service.h"

#include "service/storage/database_service.h"
#include "service/messaging/message_service.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/hub/transport_service_state.h"

#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"

#include <algorithm>
#include <limits>

namespace wendloper {

namespace {

constexpr const char *kMeshPrefix = "mesh:";
constexpr const char *kRadioPrefix = "radio:";
constexpr wendl::Micros kAutoConnectSpacing = std::chrono::seconds(10);
constexpr qsizetype kMaxAutoConnectContacts = 512;

ConnectionService *connectionsOf(const TransportServiceState &s)
{
    return s._dependencies.connectionService ? s._dependencies.connectionService() : nullptr;
}

TransportDeviceList *devicesOf(const TransportServiceState &s)
{
    return s._dependencies.devices ? s._dependencies.devices() : nullptr;
}

bool laneOpen(const TransportServiceState &s, const QString &peerId)
{
    const std::shared_ptr<AuthenticatedFastLane> lane = s._authenticatedLanes.value(peerId);
    return lane && lane->connected();
}

bool hasMeshRoute(const TransportServiceState &s, const QString &aliasId)
{
    return s._mesh.isSet() && s._mesh->hasRoute(aliasId);
}

bool isMeshEndpoint(const QString &endpointId)
{
    return endpointId.startsWith(QLatin1String(kMeshPrefix));
}

Gender genderOf(const QString &text)
{
    for (Gender gender : {Gender::male, Gender::female, Gender::other}) {
        if (genderName(gender) == text) {
            return gender;
        }
    }
    return Gender::unspecified;
}

bool sameEntry(const Device &a, const Device &b)
{
    return a.endpointId == b.endpointId && a.username == b.username && a.isConnected == b.isConnected && a.age == b.age &&
           a.gender == b.gender && a.supportsSocialProfile == b.supportsSocialProfile &&
           a.socialProfile == b.socialProfile;
}

qsizetype indexOfDevice(const QList<Device> &list, const QString &id)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id == id) {
            return i;
        }
    }
    return -1;
}

// Whether the pinned fingerprint of the contact is the id of the identity keys it now shows.
bool fingerprintMatches(const QMap<QString, QString> &known, const wendl::PeerProfile &contact)
{
    const auto pinned = known.constFind(contact.id);
    if (pinned == known.cend() || !contact.identity) {
        return false;
    }
    try {
        return wendl::MeshIdentity::publicId(*contact.identity) == *pinned;
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<> writeDeviceInfo(std::shared_ptr<TransportServiceState> s, Device device)
{
    try {
        QCoro::Task<> write = s->_dependencies.database->upsertDeviceInfo(std::move(device));
        co_await std::move(write);
    } catch (const std::exception &error) {
        if (s->log) {
            s->log->warning(QStringLiteral("Device profile persistence failed: ") + QString::fromUtf8(error.what()));
        }
    }
}

// A mesh peer with what the refresh order and pass read of it.
struct MeshCandidate {
    wendl::MeshPeer peer;
    QString alias;
    std::optional<wendl::PeerProfile> authenticated;
    std::optional<wendl::PeerProfile> recognised;
    bool routed = false;
    bool fresh = false;
    bool current = false;
};

} // namespace

QCoro::Task<> TransportService::refreshPeers()
{
    return _refreshPeers();
}

QCoro::Task<> TransportService::_refreshPeers()
{
    state_->_peerRefreshRequested = true;
    wendl::Future<void> loop = state_->_peerRefreshRun.run([this] { return _drainPeerRefresh(); });
    co_await loop;
}

QCoro::Task<> TransportService::_drainPeerRefresh()
{
    std::shared_ptr<TransportServiceState> s = state_;
    while (s->_peerRefreshRequested && !closed()) {
        s->_peerRefreshRequested = false;
        QCoro::Task<> pass = _refreshPeersNow();
        co_await std::move(pass);
    }
}

QCoro::Task<> TransportService::_refreshPeersNow()
{
    std::shared_ptr<TransportServiceState> s = state_;
    _refreshInPersonPeers();
    if (closed() || !connectionsOf(*s) || !devicesOf(*s)) {
        co_return;
    }
    _expireConversationConsents();
    QSet<QString> seen;
    QSet<QString> claimed;

    // Contacts on a connected authenticated fast lane come first.
    const QHash<QString, std::shared_ptr<AuthenticatedFastLane>> lanes = s->_authenticatedLanes;
    for (const std::shared_ptr<AuthenticatedFastLane> &lane : lanes) {
        wendl::SecureSession *session = lane && lane->connected() ? lane->session() : nullptr;
        if (!session) {
            continue;
        }
        const wendl::PeerProfile profile = session->peerProfile();
        if (profile.id.isEmpty() || !hasConversationConsent(profile.id)) {
            continue;
        }
        seen.insert(profile.id);
        claimed.insert(profile.id);
        ConnectionService *connections = connectionsOf(*s);
        const std::optional<QString> registered = connections ? connections->getEndpointId(profile.id) : std::nullopt;
        QString endpoint;
        if (registered && _sessionOpen(s->_sessions.value(*registered))) {
            endpoint = *registered;
        } else if (session->peerDiscovery()) {
            endpoint = QLatin1String(kMeshPrefix) + session->peerDiscovery()->id;
        } else {
            continue; // no alias proved: nothing to register under
        }
        QCoro::Task<> registering = _registerPeer(profile, endpoint);
        co_await std::move(registering);
        if (closed()) {
            co_return;
        }
    }

    // Mesh peers, the best alias of each contact first.
    const std::shared_ptr<wendl::DiscoveryIdentity> held = s->_discoveryIdentity.shared();
    wendl::DiscoveryIdentity &discovery = *held;
    std::vector<MeshCandidate> candidates;
    for (const wendl::MeshPeer &peer : s->_mesh->peers()) {
        MeshCandidate candidate;
        candidate.peer = peer;
        candidate.alias = peer.profile.id;
        candidate.authenticated = discovery.authenticated(candidate.alias);
        candidate.recognised = _recognized(peer.profile);
        candidate.routed = hasMeshRoute(*s, candidate.alias);
        candidate.fresh = !candidate.authenticated && candidate.recognised && candidate.routed;
        candidate.current =
            candidate.authenticated && discovery.isCurrentAlias(candidate.alias, candidate.authenticated->id);
        candidates.push_back(std::move(candidate));
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const MeshCandidate &x, const MeshCandidate &y) {
        if (x.fresh != y.fresh) {
            return x.fresh;
        }
        if (x.current != y.current) {
            return x.current;
        }
        const bool xRouted = x.authenticated && x.routed;
        const bool yRouted = y.authenticated && y.routed;
        if (xRouted != yRouted) {
            return xRouted;
        }
        return x.peer.seen > y.peer.seen;
    });

    for (const MeshCandidate &candidate : candidates) {
        const wendl::PeerProfile &alias = candidate.peer.profile;
        const std::optional<wendl::PeerProfile> &contact =
            candidate.authenticated ? candidate.authenticated : candidate.recognised;
        QString standing = candidate.alias;
        if (candidate.recognised) {
            standing = candidate.recognised->id;
        } else if (const std::optional<wendl::PeerProfile> tagged = discovery.recognize(alias)) {
            standing = tagged->id;
        }
        if (_blocked(standing)) {
            continue;
        }
        if (restrictedContacts() && !(contact && isAuthorizedContact(contact->id))) {
            continue;
        }
        if (!alias.visible && !contact) {
            continue;
        }
        wendl::PeerProfile shown = alias;
        if (contact) {
            const wendl::PeerProfile &named = alias.visible ? alias : *contact;
            shown = wendl::PeerProfile{};
            shown.id = contact->id;
            shown.identity = contact->identity;
            shown.name = named.name;
            shown.age = named.age;
            shown.hasAge = false;
            shown.gender = named.gender;
            shown.visible = true;
            shown.socialProfile = alias.socialProfile;
            shown.supportsSocialProfile = contact->supportsSocialProfile || alias.supportsSocialProfile;
        }
        if (_blocked(shown.id) || s->_declinedPeers.contains(shown.id)) {
            continue;
        }
        seen.insert(shown.id);
        if (claimed.contains(shown.id)) {
            continue; // a fast lane or a better alias of the same contact has it
        }
        claimed.insert(shown.id);
        if (candidate.recognised && hasMeshRoute(*s, candidate.alias)) {
            wendl::Future<void> remembered = discovery.rememberRecognized(alias);
            co_await remembered;
            if (closed()) {
                co_return;
            }
        }
        SessionPtr live;
        for (const SessionPtr &session : std::as_const(s->_sessions)) {
            if (_sessionOpen(session) && session->peerProfile().id == shown.id) {
                live = session;
                break;
            }
        }
        if (live) {
            if (candidate.authenticated) {
                _showDevice(shown, s->_sessions.key(live), true);
            }
            continue;
        }
        const QString endpoint = QLatin1String(kMeshPrefix) + candidate.alias;
        if (contact && hasConversationConsent(shown.id) && fingerprintMatches(s->knownIdentities.value(), *contact) &&
            hasMeshRoute(*s, candidate.alias)) {
            QCoro::Task<> registering = _registerPeer(shown, endpoint);
            co_await std::move(registering);
            if (closed()) {
                co_return;
            }
        } else {
            _showDevice(shown, endpoint, false);
        }
    }

    // "mesh:" entries nobody announces any more.
    if (TransportDeviceList *devices = devicesOf(*s); devices && !devices->isClosed()) {
        QList<Device> list = devices->devices();
        const qsizetype before = list.size();
        list.removeIf([&seen](const Device &device) { return isMeshEndpoint(device.endpointId) && !seen.contains(device.id); });
        if (list.size() != before) {
            devices->setDevices(list);
            devices->_updateDisplayedList();
        }
    }

    // "mesh:" registrations that lost their route, their announcement or their consent.
    if (ConnectionService *connections = connectionsOf(*s)) {
        const QStringList registered = connections->getConnectedDevices();
        for (const QString &deviceId : registered) {
            connections = connectionsOf(*s);
            if (!connections) {
                break;
            }
            const std::optional<QString> endpoint = connections->getEndpointId(deviceId);
            if (!endpoint || !isMeshEndpoint(*endpoint) || laneOpen(*s, deviceId)) {
                continue;
            }
            if (!hasMeshRoute(*s, endpoint->mid(5)) || !seen.contains(deviceId) || !hasConversationConsent(deviceId)) {
                QCoro::Task<> unregistering = connections->unregisterConnection(deviceId);
                co_await std::move(unregistering);
            }
        }
    }
    if (closed()) {
        co_return;
    }
    _refreshLanPeers();
}

QCoro::Task<> TransportService::_registerPeer(wendl::PeerProfile profile, QString endpointId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString id = profile.id;
    const auto live = [this, s, &id, &endpointId] {
        if (closed() || _blocked(id) || !hasConversationConsent(id)) {
            return false;
        }
        return laneOpen(*s, id) || _sessionOpen(s->_sessions.value(endpointId)) ||
               (isMeshEndpoint(endpointId) && hasMeshRoute(*s, endpointId.mid(5)));
    };
    ConnectionService *connections = connectionsOf(*s);
    if (!live() || !connections) {
        co_return;
    }
    const bool changed = connections->getEndpointId(id) != endpointId;
    if (changed) {
        QCoro::Task<> registering = connections->registerConnection(endpointId, id, profile.name);
        co_await std::move(registering);
        connections = connectionsOf(*s);
        if (!connections) {
            co_return;
        }
    }
    if (changed || !connections->isReady(id)) {
        if (!live()) {
            if (connections->getEndpointId(id) == endpointId) {
                QCoro::Task<> unregistering = connections->unregisterConnection(id);
                co_await std::move(unregistering);
            }
            co_return;
        }
        connections->markDeviceAsReadyForHeartbeat(id);
        if (ConnectionHealthManager *health = s->_dependencies.connectionHealth ? s->_dependencies.connectionHealth()
                                                                                : nullptr) {
            health->markDeviceReady(id);
        }
    }
    _showDevice(profile, endpointId, true);
    if (changed) {
        if (MessageService *messages = s->_dependencies.messages ? s->_dependencies.messages() : nullptr) {
            QCoro::Task<> resuming = messages->resumePendingMessages(id);
            co_await std::move(resuming);
        }
    }
}

void TransportService::_showDevice(const wendl::PeerProfile &profile, const QString &endpointId, bool connected)
{
    TransportServiceState &s = *state_;
    if (restrictedContacts() && !isAuthorizedContact(profile.id)) {
        return;
    }
    TransportDeviceList *devices = devicesOf(s);
    if (closed() || !devices || devices->isClosed()) {
        return;
    }
    QList<Device> list = devices->devices();
    bool listChanged = false;
    const auto publish = [&] {
        if (listChanged) {
            devices->setDevices(list);
            devices->_updateDisplayedList();
        }
    };

    wendl::PeerProfile shown = profile;
    std::optional<wendl::PeerProfile> resolved = s._discoveryIdentity->authenticated(profile.id);
    if (!resolved) {
        resolved = _recognized(profile);
    }
    if (resolved && resolved->id != profile.id) {
        const qsizetype before = list.size();
        list.removeIf([&profile](const Device &device) { return device.id == profile.id; });
        listChanged = list.size() != before;
        shown = *resolved;
        shown.socialProfile = profile.socialProfile;
    }
    if (_blocked(shown.id)) {
        publish();
        return;
    }
    const qsizetype index = indexOfDevice(list, shown.id);
    if (index >= 0 && list.at(index).isConnected && !connected) {
        publish(); // a discovery never turns a connected entry into a not connected one
        return;
    }

    Device device;
    device.id = shown.id;
    device.endpointId = endpointId;
    device.username = shown.name;
    device.age = int(std::clamp<std::int64_t>(shown.age, 0, std::numeric_limits<int>::max()));
    device.gender = genderOf(shown.gender);
    device.serviceId = QStringLiteral("wendl.mesh.v1");
    device.isConnected = connected;
    device.socialProfile = shown.socialProfile;
    device.supportsSocialProfile = shown.supportsSocialProfile;

    if (index < 0) {
        list.append(device);
        devices->setDevices(list);
        if (s._dependencies.onUserNearby) {
            s._dependencies.onUserNearby(device);
        }
    } else if (sameEntry(list.at(index), device)) {
        publish();
        return;
    } else {
        list[index] = device;
        devices->setDevices(list);
    }

    wendl::Future<void> write = wendl::share(writeDeviceInfo(state_, device));
    s._deviceShows.push_back(write);
    std::weak_ptr<TransportServiceState> weak = state_;
    write.onSettled([weak] {
        if (auto held = weak.lock()) {
            std::erase_if(held->_deviceShows, [](const wendl::Future<void> &pending) { return pending.isReady(); });
        }
    });
    if (TransportDeviceList *current = devicesOf(s)) {
        current->_updateDisplayedList();
    }
}

QCoro::Task<> TransportService::_promoteDiscovery(QString aliasId, QString contactId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_dependencies.onPeerRecognized) {
        QCoro::Task<> recognized = s->_dependencies.onPeerRecognized(aliasId, contactId);
        co_await std::move(recognized);
    }
    TransportDeviceList *devices = devicesOf(*s);
    if (!devices) {
        co_return;
    }
    QList<Device> list = devices->devices();
    const qsizetype index = indexOfDevice(list, aliasId);
    if (index >= 0) {
        if (indexOfDevice(list, contactId) >= 0) {
            list.removeAt(index);
        } else {
            list[index].id = contactId;
        }
        devices->setDevices(list);
        devices->_updateDisplayedList();
    }
    _refreshLanPeers();
}

QCoro::Task<> TransportService::_connectAutomatically(QString contactId, QString firstAddress,
                                                      QStringList furtherAddresses, QString aliasId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const wendl::Timestamp now = areaNow();
    const auto notBefore = s->_autoConnectAt.constFind(contactId);
    if (closed() || !s->_lan.isSet() || s->_lan->hostingPaused() || !s->_dependencies.login->communicationAllowed() ||
        !_contactPermitted(contactId) || _blocked(contactId) || s->_declinedPeers.contains(contactId) ||
        (notBefore != s->_autoConnectAt.cend() && *notBefore > now)) {
        co_return;
    }
    for (const SessionPtr &session : std::as_const(s->_sessions)) {
        if (!session || session->state() == wendl::SessionState::closed) {
            continue;
        }
        if (session->peerProfile().id == contactId) {
            co_return;
        }
        const std::optional<wendl::PeerProfile> announced = _recognized(session->publicPeer());
        if (announced && announced->id == contactId) {
            co_return;
        }
    }
    QSet<QString> connecting = s->_autoConnecting.value();
    if (connecting.contains(contactId)) {
        co_return;
    }
    connecting.insert(contactId);
    s->_autoConnecting = connecting;

    s->_autoConnectAt.insert(contactId, now.plusMicros(kAutoConnectSpacing.count()));
    while (s->_autoConnectAt.size() > kMaxAutoConnectContacts) {
        // The oldest is the one whose attempt lies furthest back; ties go by id.
        auto oldest = s->_autoConnectAt.cend();
        for (auto it = s->_autoConnectAt.cbegin(); it != s->_autoConnectAt.cend(); ++it) {
            if (it.key() != contactId && (oldest == s->_autoConnectAt.cend() || it.value() < oldest.value() ||
                                          (it.value() == oldest.value() && it.key() < oldest.key()))) {
                oldest = it;
            }
        }
        const QString evicted = oldest.key();
        s->_autoConnectAt.remove(evicted);
        s->_autoConnectAttempts.remove(evicted);
    }

    QStringList addresses{firstAddress};
    for (const QString &address : furtherAddresses) {
        if (!addresses.contains(address)) {
            addresses.append(address);
        }
    }
    const int attempts = s->_autoConnectAttempts.value(contactId, 0);
    s->_autoConnectAttempts.insert(contactId, attempts + 1);
    const QString address = addresses.at(attempts % addresses.size());
    const std::optional<QString> named =
        s->knownIdentities.value().contains(contactId) ? std::optional<QString>(contactId) : std::nullopt;
    try {
        QCoro::Task<wendl::SecureSession *> connecting = s->_lan->connect(address, named, aliasId);
        co_await std::move(connecting);
    } catch (const std::exception &) {
        // The next refresh may try again after the spacing, with the next address.
    }
    QSet<QString> remaining = s->_autoConnecting.value();
    remaining.remove(contactId);
    s->_autoConnecting = remaining;
}

void TransportService::removeNearbyEndpoint(const QString &endpointId)
{
    TransportServiceState &s = *state_;
    if (const auto timer = s._nearbyTimers.find(endpointId); timer != s._nearbyTimers.end()) {
        if (timer->second) {
            timer->second->cancel();
        }
        s._nearbyTimers.erase(timer);
    }
    // The session first, so that its reason is not the end of the channel's stream.
    const QString endpoint = QLatin1String(kRadioPrefix) + endpointId;
    if (const SessionPtr session = s._sessions.value(endpoint)) {
        wendl::Future<void> closing = session->close(QStringLiteral("Nearby disconnected"));
        (void)closing;
    }
    if (const std::shared_ptr<wendl::NearbySessionChannel> channel = s._nearbyChannels.take(endpointId)) {
        wendl::Future<void> closing = wendl::share(channel->close()); // a failed release is ignored
        (void)closing;
    }
    const std::optional<QString> deviceId =
        s._radioDeviceIds.contains(endpointId) ? std::optional<QString>(s._radioDeviceIds.take(endpointId))
                                               : std::nullopt;
    s._nearbyEndpointNames.remove(endpointId);
    ConnectionService *connections = connectionsOf(s);
    if (deviceId && connections && connections->getEndpointId(*deviceId) == endpoint) {
        wendl::runDetached(connections->unregisterConnection(*deviceId), QStringLiteral("Nearby unregistration"));
    }
}

std::optional<QString> TransportService::nearbyEndpoint(const QString &peerId) const
{
    for (auto it = state_->_radioDeviceIds.cbegin(); it != state_->_radioDeviceIds.cend(); ++it) {
        if (it.value() == peerId) {
            return it.key();
        }
    }
    return std::nullopt;
}

std::optional<wendl::PeerProfile> TransportService::resolveDiscovery(const QString &aliasId) const
{
    const TransportServiceState &s = *state_;
    std::optional<wendl::PeerProfile> contact = s._discoveryIdentity->authenticated(aliasId);
    if (!contact) {
        if (const std::optional<wendl::PeerProfile> seen = s._mesh->peerProfile(aliasId)) {
            contact = s._discoveryIdentity->recognize(*seen);
        }
    }
    if (contact && _contactPermitted(contact->id)) {
        return contact;
    }
    return std::nullopt;
}

} // namespace wendloper

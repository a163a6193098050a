// The peer refresh, the device list, automatic connections and the table of found LAN services.

#include "transport/peers/peer_directory.h"

#include "transport/local/reconnect_addresses.h"
#include "transport/ports/transport_log.h"
#include "transport/wire/endpoint_id.h"

#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "service/storage/database_service.h"

#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_advertiser.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "platform/service_browser.h"

#include <QHostAddress>

#include <algorithm>
#include <limits>

namespace wendloper {

namespace {

// Merges three sources, authenticated fast lanes, mesh peers and LAN services, into one device
// list with one entry per contact. _refreshPeers runs passes of _refreshPeersNow, which takes the
// lanes first, then the mesh aliases from best to worst, and ends in _refreshLanPeers. Browser
// events fill _lanServices and trigger the same refresh. _registerPeer handles connected contacts
// and _showDevice writes the entries. Since a coroutine can be overtaken at each await, closed
// state, routes, consent and the connection service are asked for again afterwards.
constexpr const char *kReconciliationFailed = "LAN discovery reconciliation failed: ";
// Least time between the starts of two automatic attempts for the same contact.
constexpr wendl::Micros kAutoConnectSpacing = std::chrono::seconds(10);

// The text comes from a remote profile, so anything that is not exactly one of the three names,
// the empty text included, becomes unspecified.
Gender genderOf(const QString &text)
{
    for (Gender gender : {Gender::male, Gender::female, Gender::other}) {
        if (genderName(gender) == text) {
            return gender;
        }
    }
    return Gender::unspecified;
}

// Tells _showDevice whether an update can be skipped. The id is left out because the caller found
// the entry by it. A field added to Device and shown in the list belongs here too, or its changes
// will not be published.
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
    // Without a pin or without identity keys there is nothing to compare, and that counts as a
    // mismatch.
    if (pinned == known.cend() || !contact.identity) {
        return false;
    }
    try {
        return wendl::MeshIdentity::publicId(*contact.identity) == *pinned;
    } catch (const std::exception &) {
        // Keys from which no id can be formed count as a mismatch too, so a bad profile does not
        // break off the refresh.
        return false;
    }
}

// Relies on the container keeping the order of insertion, with the oldest entry at begin(). It is
// called after an insert, so the new entry at the end stays while older ones make room.
template<typename Table>
void dropOldest(Table &table)
{
    while (table.size() > std::size_t(PeerDirectory::kMaxLanServices)) {
        table.erase(table.begin());
    }
}

// The WebSocket addresses of a service's hosts: IPv4 before IPv6, reported order within each,
// link-local IPv6 (all of fe80::/10, zoned or not) left out. A host that is not an IP address is
// left out too, so that no announced text shapes the address beyond its host and port.
QStringList hostAddresses(const LanFoundService &service)
{
    QStringList v4;
    QStringList v6;
    for (const QString &host : service.addresses) {
        QHostAddress address;
        if (!address.setAddress(host)) {
            continue;
        }
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            v4.push_back(QStringLiteral("ws://%1:%2/wendl/v1").arg(address.toString()).arg(service.port));
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol && !address.isLinkLocal()) {
            // The zone means something just on the device that reported it. It would also disturb
            // the formatting: a numeric zone such as %1 in the inserted text would be taken for a
            // placeholder by the second arg().
            address.setScopeId(QString());
            v6.push_back(QStringLiteral("ws://[%1]:%2/wendl/v1").arg(address.toString()).arg(service.port));
        }
    }
    return v4 + v6;
}

// Builds a profile from the text attributes of an announcement. Nothing in it is proved; it serves
// for display and as input for recognition. A missing id becomes an empty string and a missing
// name the instance name.
wendl::PeerProfile advertisedProfile(const LanFoundService &service)
{
    const QMap<QString, QString> &txt = service.attributes;
    wendl::PeerProfile profile;
    profile.id = txt.value(QStringLiteral("id"));
    profile.name = txt.value(QStringLiteral("name"), service.instanceName);
    bool number = false;
    const qint64 age = txt.value(QStringLiteral("age")).toLongLong(&number);
    // A missing or unreadable age becomes 0.
    profile.age = number ? age : 0;
    profile.gender = txt.value(QStringLiteral("gender"), QStringLiteral("unspecified"));
    // Just the exact text "false" hides the peer; a missing attribute means visible.
    profile.visible = txt.value(QStringLiteral("visible")) != QLatin1String("false");
    for (auto it = txt.cbegin(); it != txt.cend(); ++it) {
        // Recognition values may be spread over several attributes whose keys begin with r. For
        // example, r0 = "a,b" and r1 = "c" give a, b, c, in the map's key order.
        if (it.key().startsWith(QLatin1Char('r'))) {
            profile.recognition += it.value().split(QLatin1Char(','));
        }
    }
    return profile;
}

// Drops the devices-list entries that `drop` selects; notifies the list only when told to or when
// something went.
// True when an entry was removed.
bool removeDevices(TransportDeviceList &devices, const std::function<bool(const Device &)> &drop, bool notifyAlways)
{
    QList<Device> list = devices.devices();
    const qsizetype removed = list.removeIf(drop);
    if (removed > 0 || notifyAlways) {
        devices.setDevices(std::move(list));
    }
    return removed > 0;
}

// A mesh peer with what the refresh order and pass read of it.
struct MeshCandidate {
    wendl::MeshPeer peer;
    QString alias;
    std::optional<wendl::PeerProfile> authenticated;
    std::optional<wendl::PeerProfile> recognised;
    // Snapshots taken when the candidates are collected, so that the sort compares fixed values.
    // The pass itself asks hasMeshRoute again, as routes can vanish during its awaits.
    bool routed = false;
    // Recognised and routed, but not yet authenticated under this alias.
    bool fresh = false;
    bool current = false;
};

} // namespace

// The advertiser is built from context_, since the parameter has been moved from by then. This
// needs context_ to be declared before _advertiser in the class.
PeerDirectory::PeerDirectory(TransportContext context, PeerDirectoryPort &port)
    : context_(std::move(context)), port_(port),
      _advertiser(std::make_unique<wendl::LanAdvertiser>(*context_.platform.serviceDiscovery))
{
}

// Defined here, where the advertiser's header is included, because destroying a unique_ptr needs
// the complete type.
PeerDirectory::~PeerDirectory() = default;

// An unknown contact yields a null lane and so false.
bool PeerDirectory::laneOpen(const QString &peerId) const
{
    const std::shared_ptr<AuthenticatedFastLane> lane = port_.authenticatedLanes().value(peerId);
    return lane && lane->connected();
}

bool PeerDirectory::hasMeshRoute(const QString &aliasId) const
{
    return context_.mesh.isSet() && context_.mesh->hasRoute(aliasId);
}

// Storing is secondary to showing: a failed write is logged and not thrown, so the entry in the
// list stays.
QCoro::Task<> PeerDirectory::writeDeviceInfo(Device device)
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    try {
        QCoro::Task<> write = context_.dependencies.database->upsertDeviceInfo(std::move(device));
        co_await std::move(write);
    } catch (const std::exception &error) {
        context_.log().warning(QStringLiteral("Device profile persistence failed: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> PeerDirectory::settleDeviceShows()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    // Works on a copy, because each finished write removes entries from _deviceShows while this
    // loop waits. Writes started after the copy are not waited for.
    const std::vector<wendl::Future<void>> shows = _deviceShows;
    for (const wendl::Future<void> &show : shows) {
        co_await show.settled();
    }
}

// The flag is set before the run is entered, so a loop that is in the middle of a pass makes
// another one. Three requests during one pass collapse into a single further pass.
QCoro::Task<> PeerDirectory::_refreshPeers()
{
    _peerRefreshRequested = true;
    wendl::Future<void> loop = _peerRefreshRun.run([this] { return _drainPeerRefresh(); });
    co_await loop;
}

QCoro::Task<> PeerDirectory::_drainPeerRefresh()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    while (_peerRefreshRequested && !context_.closed()) {
        // Cleared before the pass and not after it, otherwise a request arriving during the pass
        // would be lost.
        _peerRefreshRequested = false;
        QCoro::Task<> pass = _refreshPeersNow();
        co_await std::move(pass);
    }
}

// One full pass. It stops at several points when the context closes, and must run through
// _drainPeerRefresh so that requests are gathered.
QCoro::Task<> PeerDirectory::_refreshPeersNow()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    port_.refreshInPersonPeers();
    if (context_.closed() || !context_.connections() || !context_.devices()) {
        co_return;
    }
    port_.expireConversationConsents();
    // seen holds the contacts that are still present and protects their entries and registrations
    // from the clean-up at the end.
    QSet<QString> seen;
    // claimed holds the contacts already dealt with, so that a weaker alias does not overwrite the
    // endpoint of a better source.
    QSet<QString> claimed;

    // Contacts on a connected authenticated fast lane come first.
    const QHash<QString, std::shared_ptr<AuthenticatedFastLane>> lanes = port_.authenticatedLanes();
    for (const std::shared_ptr<AuthenticatedFastLane> &lane : lanes) {
        wendl::SecureSession *session = lane && lane->connected() ? lane->session() : nullptr;
        if (!session) {
            continue;
        }
        const wendl::PeerProfile profile = session->peerProfile();
        if (profile.id.isEmpty() || !context_.hasConversationConsent(profile.id)) {
            continue;
        }
        // Entered before the endpoint is chosen, so a contact on a lane without a proved alias
        // still keeps its existing entry.
        seen.insert(profile.id);
        claimed.insert(profile.id);
        ConnectionService *connections = context_.connections();
        const std::optional<QString> registered = connections ? connections->getEndpointId(profile.id) : std::nullopt;
        QString endpoint;
        // A registration whose session is still open is kept, so the contact does not jump to a
        // mesh endpoint just because its lane came up.
        if (registered && sessionOpen(port_.sessions().value(*registered))) {
            endpoint = *registered;
        } else if (session->peerDiscovery()) {
            endpoint = EndpointId::mesh(session->peerDiscovery()->id).text();
        } else {
            continue; // no alias proved: nothing to register under
        }
        QCoro::Task<> registering = _registerPeer(profile, endpoint);
        co_await std::move(registering);
        if (context_.closed()) {
            co_return;
        }
    }

    // Mesh peers, the best alias of each contact first.
    const std::shared_ptr<wendl::DiscoveryIdentity> held = context_.discoveryIdentity.shared();
    wendl::DiscoveryIdentity &discovery = *held;
    std::vector<MeshCandidate> candidates;
    for (const wendl::MeshPeer &peer : context_.mesh->peers()) {
        MeshCandidate candidate;
        candidate.peer = peer;
        candidate.alias = peer.profile.id;
        candidate.authenticated = discovery.authenticated(candidate.alias);
        candidate.recognised = port_.recognized(peer.profile);
        candidate.routed = hasMeshRoute(candidate.alias);
        candidate.fresh = !candidate.authenticated && candidate.recognised && candidate.routed;
        candidate.current =
            candidate.authenticated && discovery.isCurrentAlias(candidate.alias, candidate.authenticated->id);
        candidates.push_back(std::move(candidate));
    }
    // Fresh aliases come first, then current ones, then authenticated ones with a route, then the
    // latest seen. A fresh alias seen at 40 thus beats a current one seen at 50, and the first
    // alias of a contact claims it. Complete ties keep the mesh's order.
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
        // The id the block is checked against. If the port recognises nobody, the discovery
        // identity is asked directly, so a blocked contact does not pass as a stranger behind a
        // new alias.
        QString standing = candidate.alias;
        if (candidate.recognised) {
            standing = candidate.recognised->id;
        } else if (const std::optional<wendl::PeerProfile> tagged = discovery.recognize(alias)) {
            standing = tagged->id;
        }
        if (context_.blocked(standing)) {
            continue;
        }
        // In restricted mode a stranger has no contact and is skipped, as is a contact without
        // authorization.
        if (port_.restrictedContacts() && !(contact && port_.isAuthorizedContact(contact->id))) {
            continue;
        }
        // A hidden peer is shown to nobody but those who can tell which contact it is.
        if (!alias.visible && !contact) {
            continue;
        }
        wendl::PeerProfile shown = alias;
        if (contact) {
            // A hidden alias does not supply the name, age and gender; they come from the stored
            // contact then. Id and identity keys come from the contact in either case, the social
            // profile from the alias.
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
        // Checked again under the final id, which may come from the authenticated contact and
        // differ from the standing used above.
        if (context_.blocked(shown.id) || port_.declinedPeers().contains(shown.id)) {
            continue;
        }
        if (contact) {
            // Done before the claimed check, so that a second alias of the same contact passes on
            // its notice as well.
            _carryNearbyNotice(candidate.alias, shown.id);
        }
        seen.insert(shown.id);
        if (claimed.contains(shown.id)) {
            continue; // a fast lane or a better alias of the same contact has it
        }
        claimed.insert(shown.id);
        // The route is asked for again instead of using candidate.routed, because earlier turns of
        // this loop may have waited.
        if (candidate.recognised && hasMeshRoute(candidate.alias)) {
            wendl::Future<void> remembered = discovery.rememberRecognized(alias);
            co_await remembered;
            if (context_.closed()) {
                co_return;
            }
        }
        QPointer<wendl::SecureSession> live;
        for (const QPointer<wendl::SecureSession> &session : std::as_const(port_.sessions())) {
            if (sessionOpen(session) && session->peerProfile().id == shown.id) {
                live = session;
                break;
            }
        }
        if (live) {
            // An open session outranks the mesh route. Its entry is refreshed under the session's
            // own endpoint if this alias is authenticated; a merely recognised alias leaves the
            // entry untouched.
            if (candidate.authenticated) {
                _showDevice(shown, port_.sessions().key(live), true);
            }
            continue;
        }
        const QString endpoint = EndpointId::mesh(candidate.alias).text();
        // Being recognised is not enough to count as connected: consent, a matching pinned
        // fingerprint and a route are needed as well. If one is missing, the contact appears as
        // nearby but not connected.
        if (contact && context_.hasConversationConsent(shown.id) && fingerprintMatches(port_.knownIdentities(), *contact) &&
            hasMeshRoute(candidate.alias)) {
            QCoro::Task<> registering = _registerPeer(shown, endpoint);
            co_await std::move(registering);
            if (context_.closed()) {
                co_return;
            }
        } else {
            _showDevice(shown, endpoint, false);
        }
    }

    // "mesh:" entries nobody announces any more.
    if (TransportDeviceList *devices = context_.devices(); devices && !devices->isClosed()) {
        QList<Device> list = devices->devices();
        const qsizetype before = list.size();
        // Entries with other kinds of endpoint are left alone; those for LAN services are cleaned
        // up in _refreshLanPeers.
        list.removeIf([&seen](const Device &device) { return EndpointId::is(device.endpointId, EndpointKind::mesh) && !seen.contains(device.id); });
        if (list.size() != before) {
            devices->setDevices(list);
            devices->_updateDisplayedList();
        }
    }

    // "mesh:" registrations that lost their route, their announcement or their consent.
    if (ConnectionService *connections = context_.connections()) {
        const QStringList registered = connections->getConnectedDevices();
        for (const QString &deviceId : registered) {
            // Fetched anew on each turn, since the connection service may have gone away during
            // the previous unregistration.
            connections = context_.connections();
            if (!connections) {
                break;
            }
            const std::optional<QString> endpoint = connections->getEndpointId(deviceId);
            if (!endpoint || !EndpointId::is(*endpoint, EndpointKind::mesh) || laneOpen(deviceId)) {
                continue;
            }
            // mid(5) cuts off the prefix "mesh:", so "mesh:ab12" gives the alias "ab12". An open
            // lane has already exempted the contact above, whatever its route.
            if (!hasMeshRoute(endpoint->mid(5)) || !seen.contains(deviceId) || !context_.hasConversationConsent(deviceId)) {
                QCoro::Task<> unregistering = connections->unregisterConnection(deviceId);
                co_await std::move(unregistering);
            }
        }
    }
    if (context_.closed()) {
        co_return;
    }
    // Last, so that the LAN services are matched against contacts remembered in this pass.
    _refreshLanPeers();
}

// Registers the endpoint, marks the contact ready and shows it as connected. It can be called on
// every refresh: with the same endpoint and a contact already ready, little more than the display
// update is left.
QCoro::Task<> PeerDirectory::_registerPeer(wendl::PeerProfile profile, QString endpointId)
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    const QString id = profile.id;
    const std::optional<QString> meshAlias = EndpointId::idOf(endpointId, EndpointKind::mesh);
    // Tested before registering and again after the await. An open lane, an open session on this
    // endpoint or a mesh route is enough, provided that consent stands and the contact is not
    // blocked.
    const auto live = [this, &id, &endpointId, &meshAlias] {
        if (context_.closed() || context_.blocked(id) || !context_.hasConversationConsent(id)) {
            return false;
        }
        return laneOpen(id) || sessionOpen(port_.sessions().value(endpointId)) ||
               (meshAlias && hasMeshRoute(*meshAlias));
    };
    ConnectionService *connections = context_.connections();
    if (!live() || !connections) {
        co_return;
    }
    // A contact without a registration also counts as changed, because an empty optional differs
    // from any endpoint.
    const bool changed = connections->getEndpointId(id) != endpointId;
    if (changed) {
        QCoro::Task<> registering = connections->registerConnection(endpointId, id, profile.name);
        co_await std::move(registering);
        connections = context_.connections();
        if (!connections) {
            co_return;
        }
    }
    bool becameReady = false;
    if (changed || !connections->isReady(id)) {
        if (!live()) {
            // The path was lost while registering, so the registration is undone, but just if it
            // is still this one. A newer endpoint entered meanwhile must stay.
            if (connections->getEndpointId(id) == endpointId) {
                QCoro::Task<> unregistering = connections->unregisterConnection(id);
                co_await std::move(unregistering);
            }
            co_return;
        }
        connections->markDeviceAsReadyForHeartbeat(id);
        // Read back instead of assumed, as the marking may not have taken effect. The list is
        // published again below on this result.
        becameReady = connections->isReady(id);
        if (ConnectionHealthManager *health = context_.dependencies.connectionHealth ? context_.dependencies.connectionHealth()
                                                                                : nullptr) {
            health->markDeviceReady(id);
        }
    }
    _showDevice(profile, endpointId, true);
    // The list's observers read each device's status from its readiness, which the entry itself
    // may not show (it was already connected, say): they hear of the change all the same.
    if (TransportDeviceList *devices = context_.devices(); becameReady && devices && !devices->isClosed()) {
        devices->setDevices(devices->devices());
    }
    // Pending messages are resumed for a new endpoint, not on each refresh that finds the same
    // one.
    if (changed) {
        if (MessageService *messages = context_.dependencies.messages ? context_.dependencies.messages() : nullptr) {
            QCoro::Task<> resuming = messages->resumePendingMessages(id);
            co_await std::move(resuming);
        }
    }
}

// Inserts or updates one entry, first replacing an alias by the contact behind it. An unchanged
// entry costs neither a list update nor a database write.
void PeerDirectory::_showDevice(const wendl::PeerProfile &profile, const QString &endpointId, bool connected)
{
    if (port_.restrictedContacts() && !port_.isAuthorizedContact(profile.id)) {
        return;
    }
    TransportDeviceList *devices = context_.devices();
    if (context_.closed() || !devices || devices->isClosed()) {
        return;
    }
    QList<Device> list = devices->devices();
    bool listChanged = false;
    // For the early exits: if the alias entry was removed but nothing else follows, that removal
    // must still reach the list.
    const auto publish = [&] {
        if (listChanged) {
            devices->setDevices(list);
            devices->_updateDisplayedList();
        }
    };

    wendl::PeerProfile shown = profile;
    std::optional<wendl::PeerProfile> resolved = context_.discoveryIdentity->authenticated(profile.id);
    if (!resolved) {
        resolved = port_.recognized(profile);
    }
    // The alias belongs to a known contact, so its own entry goes and the contact's is used. The
    // social profile is still taken from what was just announced.
    if (resolved && resolved->id != profile.id) {
        const qsizetype before = list.size();
        list.removeIf([&profile](const Device &device) { return device.id == profile.id; });
        listChanged = list.size() != before;
        shown = *resolved;
        shown.socialProfile = profile.socialProfile;
    }
    if (context_.blocked(shown.id)) {
        publish();
        return;
    }
    // Looked up after the removal above, which may have shifted the positions.
    const qsizetype index = indexOfDevice(list, shown.id);
    if (index >= 0 && list.at(index).isConnected && !connected) {
        publish(); // a discovery never turns a connected entry into a not connected one
        return;
    }

    Device device;
    device.id = shown.id;
    device.endpointId = endpointId;
    device.username = shown.name;
    // The 64-bit age comes from outside and is brought into the range of int: -3 becomes 0 and
    // 5000000000 becomes 2147483647.
    device.age = int(std::clamp<std::int64_t>(shown.age, 0, std::numeric_limits<int>::max()));
    device.gender = genderOf(shown.gender);
    device.serviceId = QStringLiteral("wendl.mesh.v1");
    device.isConnected = connected;
    device.socialProfile = shown.socialProfile;
    device.supportsSocialProfile = shown.supportsSocialProfile;

    if (index < 0) {
        list.append(device);
        devices->setDevices(list);
        // Reported for a new entry alone; later changes to the same contact do not repeat the
        // notice.
        if (context_.dependencies.onUserNearby) {
            context_.dependencies.onUserNearby(device);
        }
    } else if (sameEntry(list.at(index), device)) {
        publish();
        return;
    } else {
        list[index] = device;
        devices->setDevices(list);
    }

    wendl::Future<void> write = wendl::share(writeDeviceInfo(device));
    // Kept so that settleDeviceShows can wait for it. It is added before the callback is attached,
    // so the callback finds it in the list.
    _deviceShows.push_back(write);
    std::weak_ptr<PeerDirectory> weak = weak_from_this();
    // Holds a weak pointer, so that a pending write does not keep the directory alive through its
    // callback. Each run clears all finished writes, not just its own.
    write.onSettled([weak] {
        if (auto held = weak.lock()) {
            std::erase_if(held->_deviceShows, [](const wendl::Future<void> &pending) { return pending.isReady(); });
        }
    });
    // Asked for again, as the list update and the nearby callback above may have run code that
    // took the list away.
    if (TransportDeviceList *current = context_.devices()) {
        current->_updateDisplayedList();
    }
}

// Tells the application that an alias is a contact, without waiting for the result.
// _refreshPeersNow can therefore call it in its loop without being held up.
void PeerDirectory::_carryNearbyNotice(const QString &aliasId, const QString &contactId)
{
    if (aliasId.isEmpty() || aliasId == contactId || !context_.dependencies.onPeerRecognized) {
        return;
    }
    wendl::runDetached(context_.dependencies.onPeerRecognized(aliasId, contactId), QStringLiteral("Peer recognition"));
}

// Moves a discovered entry from the alias to the contact. Unlike _carryNearbyNotice it awaits the
// notice, so the list changes after the application has dealt with it.
QCoro::Task<> PeerDirectory::_promoteDiscovery(QString aliasId, QString contactId)
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    if (context_.dependencies.onPeerRecognized) {
        QCoro::Task<> recognized = context_.dependencies.onPeerRecognized(aliasId, contactId);
        co_await std::move(recognized);
    }
    TransportDeviceList *devices = context_.devices();
    if (!devices) {
        co_return;
    }
    QList<Device> list = devices->devices();
    const qsizetype index = indexOfDevice(list, aliasId);
    if (index >= 0) {
        // If the contact already has an entry, the alias entry is dropped; otherwise it is renamed
        // in place. Either way the contact ends up with one entry.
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

// Makes at most one dial per call. Retries come from later refreshes, limited by the spacing and
// by the set of contacts being dialled.
QCoro::Task<> PeerDirectory::_connectAutomatically(QString contactId, QString firstAddress,
                                                      QStringList furtherAddresses, QString aliasId)
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    const wendl::Timestamp now = context_.now();
    const auto notBefore = _autoConnectAt.constFind(contactId);
    // The order counts: the LAN transport is tested for presence before it is asked whether
    // hosting is paused.
    if (context_.closed() || !context_.lan.isSet() || context_.lan->hostingPaused() || !context_.dependencies.login->communicationAllowed() ||
        !port_.contactPermitted(contactId) || context_.blocked(contactId) || port_.declinedPeers().contains(contactId) ||
        (notBefore != _autoConnectAt.cend() && *notBefore > now)) {
        co_return;
    }
    for (const QPointer<wendl::SecureSession> &session : std::as_const(port_.sessions())) {
        if (!session || session->state() == wendl::SessionState::closed) {
            continue;
        }
        if (session->peerProfile().id == contactId) {
            co_return;
        }
        // A session whose handshake is unfinished may not show the contact's id yet. Its public
        // profile is recognised instead, so that the same person is not dialled twice.
        const std::optional<wendl::PeerProfile> announced = port_.recognized(session->publicPeer());
        if (announced && announced->id == contactId) {
            co_return;
        }
    }
    QSet<QString> connecting = _autoConnecting.value();
    if (connecting.contains(contactId)) {
        co_return;
    }
    connecting.insert(contactId);
    // The set is written back as a whole, because value() handed out a copy.
    _autoConnecting = connecting;

    // Counted from the start of the attempt: one that begins at 0 s and fails after 4 s may be
    // repeated from 10 s on.
    _autoConnectAt.insert(contactId, now.plusMicros(kAutoConnectSpacing.count()));
    // The contact just entered is never chosen for removal. This needs a limit of at least one, so
    // that another entry exists whenever the table is too large.
    while (_autoConnectAt.size() > kMaxAutoConnectContacts) {
        // The oldest is the one whose attempt lies furthest back; ties go by id.
        auto oldest = _autoConnectAt.cend();
        for (auto it = _autoConnectAt.cbegin(); it != _autoConnectAt.cend(); ++it) {
            if (it.key() != contactId && (oldest == _autoConnectAt.cend() || it.value() < oldest.value() ||
                                          (it.value() == oldest.value() && it.key() < oldest.key()))) {
                oldest = it;
            }
        }
        const QString evicted = oldest.key();
        _autoConnectAt.remove(evicted);
        // The count goes along with the time, so an evicted contact starts again with its first
        // address.
        _autoConnectAttempts.remove(evicted);
    }

    QStringList addresses{firstAddress};
    for (const QString &address : furtherAddresses) {
        if (!addresses.contains(address)) {
            addresses.append(address);
        }
    }
    const int attempts = _autoConnectAttempts.value(contactId, 0);
    _autoConnectAttempts.insert(contactId, attempts + 1);
    // Goes round the addresses from attempt to attempt: with three of them, attempts 0, 1, 2 and 3
    // use positions 0, 1, 2 and 0. The list holds at least firstAddress, so the division is never
    // by zero.
    const QString address = addresses.at(attempts % addresses.size());
    // The contact is named to the transport just when its identity is pinned; otherwise the dial
    // goes out without an expected id.
    const std::optional<QString> named =
        port_.knownIdentities().contains(contactId) ? std::optional<QString>(contactId) : std::nullopt;
    try {
        QCoro::Task<wendl::SecureSession *> connecting = context_.lan->connect(address, named, aliasId);
        if (wendl::SecureSession *session = co_await std::move(connecting)) {
            noteDialledAddress(*session, address);
        }
    } catch (const std::exception &) {
        // The next refresh may try again after the spacing, with the next address.
    }
    // Read again instead of reusing the earlier copy, since other contacts may have been added or
    // removed during the dial and their changes would be lost.
    QSet<QString> remaining = _autoConnecting.value();
    remaining.remove(contactId);
    _autoConnecting = remaining;
}

// Resolves an alias by its authenticated contact or, failing that, by recognising the profile the
// mesh holds. A contact that is not permitted gives the same empty result as an unknown alias.
std::optional<wendl::PeerProfile> PeerDirectory::resolveDiscovery(const QString &aliasId) const
{
    std::optional<wendl::PeerProfile> contact = context_.discoveryIdentity->authenticated(aliasId);
    if (!contact) {
        if (const std::optional<wendl::PeerProfile> seen = context_.mesh->peerProfile(aliasId)) {
            contact = context_.discoveryIdentity->recognize(*seen);
        }
    }
    if (contact && port_.contactPermitted(contact->id)) {
        return contact;
    }
    return std::nullopt;
}

// Runs detached after a browser event, where nobody would catch an error. A failure therefore ends
// in the log.
QCoro::Task<> PeerDirectory::reconcile()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    std::exception_ptr error;
    try {
        co_await _refreshPeers();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        context_.log().warning(QString::fromLatin1(kReconciliationFailed) + failureText(error));
    }
}

// Keeps the service table in step with the browser. Found asks for the addresses, resolved and
// updated fill the table, and lost or stopped empty it and start a full refresh.
void PeerDirectory::onLanDiscoveryEvent(const LanBrowserEvent &event)
{
    if (context_.closed() || !context_.discoveryIdentity.isSet() || !context_.mesh.isSet()) {
        return;
    }
    using Kind = LanBrowserEvent::Kind;
    switch (event.kind) {
    case Kind::found:
        // A new sighting lifts the lost mark; without this _foundService would reject the
        // addresses that follow.
        _lostLanServices.erase(_lanServiceKey(event.service));
        if (wendl::ServiceBrowser *browser = port_.lanBrowser()) {
            browser->resolve(event.service);
        }
        return;
    case Kind::resolved:
    case Kind::updated:
        _foundService(event.service);
        return;
    case Kind::lost: {
        const QString key = _lanServiceKey(event.service);
        _lanServices.erase(key);
        // The mark catches a resolve result that arrives after the loss and would otherwise bring
        // the service back.
        _lostLanServices.insert(key);
        dropOldest(_lostLanServices);
        break;
    }
    case Kind::stopped:
        // When browsing stops, each known service counts as lost, so late results for them are
        // ignored as well.
        for (const auto &[key, service] : _lanServices) {
            _lostLanServices.insert(key);
        }
        _lanServices.clear();
        dropOldest(_lostLanServices);
        break;
    case Kind::other:
        return;
    }
    _refreshLanPeers();
    wendl::runDetached(reconcile(), QStringLiteral("LAN discovery reconciliation"));
}

// Takes a resolved service into the table if it is of the expected type, has a port from 1 to
// 65535 and carries an id. The id is dereferenced after that test alone.
void PeerDirectory::_foundService(const LanFoundService &service)
{
    if (context_.closed() || !context_.discoveryIdentity.isSet() || !context_.mesh.isSet()) {
        return;
    }
    const QString key = _lanServiceKey(service);
    if (_lostLanServices.contains(key)) {
        return;
    }
    const auto id = service.attributes.constFind(QStringLiteral("id"));
    if (service.serviceType != QLatin1String(kLanServiceType) || service.port < 1 || service.port > 65535 ||
        id == service.attributes.cend()) {
        return;
    }
    // Filters out the device's own announcement, peers that have left and blocked ids.
    if (context_.discoveryIdentity->owns(*id) || context_.mesh->isDeparted(*id) || context_.blocked(*id)) {
        return;
    }
    if (service.addresses.isEmpty()) {
        if (wendl::ServiceBrowser *browser = port_.lanBrowser()) {
            browser->resolve(service);
        }
        return;
    }
    // Erased first because emplace would keep an existing value. It also moves the service to the
    // end, where it counts as the newest.
    _lanServices.erase(key);
    _lanServices.emplace(key, service);
    dropOldest(_lanServices);
    _refreshLanPeers();
}

// Case is ignored, so "Anna" and "anna" of the same type are one service in both tables.
QString PeerDirectory::_lanServiceKey(const LanFoundService &service)
{
    return service.serviceType.toLower() + QLatin1Char(':') + service.instanceName.toLower();
}

// Rebuilds the LAN part of the device list from the service table and starts automatic
// connections. It does not suspend; the dials run detached.
void PeerDirectory::_refreshLanPeers(bool retryConnections)
{
    if (context_.closed() || !context_.discoveryIdentity.isSet() || !context_.mesh.isSet()) {
        return;
    }
    port_.expireConversationConsents();

    std::vector<LanFoundService> newestFirst;
    QStringList departed;
    for (const auto &[key, service] : _lanServices) {
        // Keys are collected and erased after the loop, since erasing during the iteration would
        // invalidate it.
        if (context_.mesh->isDeparted(service.attributes.value(QStringLiteral("id")))) {
            departed.push_back(key);
        } else {
            newestFirst.push_back(service);
        }
    }
    for (const QString &key : departed) {
        _lanServices.erase(key);
    }
    // Newest first: if a contact appears under two services, the later one is shown and the older
    // one skipped by way of seen.
    std::reverse(newestFirst.begin(), newestFirst.end());

    TransportDeviceList *devices = context_.devices();
    wendl::DiscoveryIdentity &discovery = *context_.discoveryIdentity;
    const QString ownAlias = discovery.current().id();
    QSet<QString> seen;
    for (const LanFoundService &service : newestFirst) {
        const QString advertisedId = service.attributes.value(QStringLiteral("id"));
        QStringList addresses = hostAddresses(service);
        if (addresses.isEmpty()) {
            continue;
        }
        const wendl::PeerProfile advertised = advertisedProfile(service);
        const std::optional<wendl::PeerProfile> recognised = port_.recognized(advertised);
        const std::optional<wendl::PeerProfile> bound = discovery.authenticated(advertisedId);
        // Broader than contact below: it also includes whom the discovery identity recognises
        // while the port does not, so that blocked and declined contacts are still caught.
        const std::optional<wendl::PeerProfile> identified = bound ? bound : discovery.recognize(advertised);
        const QString identifiedId = identified ? identified->id : advertisedId;
        if (context_.blocked(identifiedId) || port_.declinedPeers().contains(identifiedId) ||
            (!advertised.visible && !recognised)) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = bound ? bound : recognised;
        const wendl::PeerProfile shown = contact ? *contact : advertised;
        if (contact && contact->id != advertisedId) {
            _carryNearbyNotice(advertisedId, contact->id);
            if (devices) {
                // The contact is shown under its own id, so an earlier entry under the advertised
                // alias would be a duplicate.
                removeDevices(*devices, [&advertisedId](const Device &d) { return d.id == advertisedId; }, true);
            }
        }
        if (seen.contains(shown.id)) {
            continue;
        }
        seen.insert(shown.id);
        const QString first = addresses.takeFirst();
        _showDevice(shown, EndpointId::join(first).text(), false);
        // Both sides see each other, but just the one with the smaller alias dials: "a3" calls
        // "b7", and "b7" waits. retryConnections lifts this rule and lets either side try.
        if (recognised && (retryConnections || ownAlias < advertisedId)) {
            wendl::runDetached(_connectAutomatically(recognised->id, first, addresses, advertisedId),
                               QStringLiteral("Automatic LAN connection"));
        }
        // The calls above run callbacks and start a dial, so the context may have closed
        // meanwhile.
        if (context_.closed()) {
            return;
        }
    }

    devices = context_.devices();
    if (devices) {
        // An unchanged list costs no rebuild.
        if (removeDevices(
                *devices,
                [&seen](const Device &d) { return EndpointId::is(d.endpointId, EndpointKind::join) && !seen.contains(d.id); },
                false)) {
            devices->_updateDisplayedList();
        }
    }
}

// Answers from the table alone: the service needs an address, but whether it can be reached is not
// tested.
bool PeerDirectory::lanServiceVisible() const
{
    for (const auto &[key, service] : _lanServices) {
        if (service.serviceType == QLatin1String(kLanServiceType) && !service.addresses.isEmpty()) {
            return true;
        }
    }
    return false;
}

// The lost marks go too, so that services from a new browsing run are not rejected because of an
// old loss.
void PeerDirectory::forgetLanServices()
{
    _lanServices.clear();
    _lostLanServices.clear();
}

} // namespace wendloper

// LAN discovery: the table of found services, the devices and automatic connections they give,
// and the node's own announcement.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

#include "lan/lan_discovery.h"

#include <QHostAddress>

#include <algorithm>
#include <exception>

namespace wendloper {

namespace {

constexpr const char *kReconciliationFailed = "LAN discovery reconciliation failed: ";
constexpr const char *kAdvertisementUnavailable = "Local advertisement unavailable: ";
constexpr const char *kJoinPrefix = "join:";
constexpr const char *kInstancePrefix = "Wendloper-";
constexpr qsizetype kInstanceIdCharacters = 10;

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return QString::fromUtf8(caught.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

template<typename Table>
void dropOldest(Table &table)
{
    while (table.size() > std::size_t(TransportService::kMaxLanServices)) {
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
            address.setScopeId(QString());
            v6.push_back(QStringLiteral("ws://[%1]:%2/wendl/v1").arg(address.toString()).arg(service.port));
        }
    }
    return v4 + v6;
}

wendl::PeerProfile advertisedProfile(const LanFoundService &service)
{
    const QMap<QString, QString> &txt = service.attributes;
    wendl::PeerProfile profile;
    profile.id = txt.value(QStringLiteral("id"));
    profile.name = txt.value(QStringLiteral("name"), service.instanceName);
    bool number = false;
    const qint64 age = txt.value(QStringLiteral("age")).toLongLong(&number);
    profile.age = number ? age : 0;
    profile.gender = txt.value(QStringLiteral("gender"), QStringLiteral("unspecified"));
    profile.visible = txt.value(QStringLiteral("visible")) != QLatin1String("false");
    for (auto it = txt.cbegin(); it != txt.cend(); ++it) {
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

QCoro::Task<> reconcile(TransportService *service, std::shared_ptr<TransportServiceState> state)
{
    std::exception_ptr error;
    try {
        co_await service->_refreshPeers();
    } catch (...) {
        error = std::current_exception();
    }
    if (error && state->log) {
        state->log->warning(QString::fromLatin1(kReconciliationFailed) + failureText(error));
    }
}

// The announcement loop: one pass per request made before or during the previous pass.
QCoro::Task<> announcementLoop(TransportService *service, std::shared_ptr<TransportServiceState> state)
{
    while (state->_announceAgain && !service->isClosed()) {
        state->_announceAgain = false;
        QCoro::Task<> presence = state->_mesh->announce();
        std::optional<QCoro::Task<>> host;
        if (state->hosting.value()) {
            host.emplace(service->_refreshHostAnnouncement());
        }
        std::exception_ptr error;
        try {
            co_await std::move(presence);
        } catch (...) {
            error = std::current_exception();
        }
        if (host) {
            co_await std::move(*host); // logs its own failures
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

// The own service while the LAN host runs and no hosting pause is in force; none otherwise.
std::optional<wendl::LocalService> ownAnnouncement(const TransportService &service, TransportServiceState &s)
{
    const std::optional<quint16> port = s._lan->port();
    if (s._lan->hostingPaused() || !port) {
        return std::nullopt;
    }
    wendl::LocalService own;
    own.instanceName = QString::fromLatin1(kInstancePrefix) + s._discoveryIdentity->current().id().left(kInstanceIdCharacters);
    own.serviceType = QString::fromLatin1(TransportService::kLanServiceType);
    own.port = *port;
    own.attributes = service.lanDiscoveryAttributes();
    return own;
}

} // namespace

void TransportService::onLanDiscoveryEvent(const LanBrowserEvent &event)
{
    TransportServiceState &s = *state_;
    if (closed() || !s._discoveryIdentity.isSet() || !s._mesh.isSet()) {
        return;
    }
    using Kind = LanBrowserEvent::Kind;
    switch (event.kind) {
    case Kind::found:
        s._lostLanServices.erase(_lanServiceKey(event.service));
        if (s._lanBrowser) {
            s._lanBrowser->resolve(event.service);
        }
        return;
    case Kind::resolved:
    case Kind::updated:
        _foundService(event.service);
        return;
    case Kind::lost: {
        const QString key = _lanServiceKey(event.service);
        s._lanServices.erase(key);
        s._lostLanServices.insert(key);
        dropOldest(s._lostLanServices);
        break;
    }
    case Kind::stopped:
        for (const auto &[key, service] : s._lanServices) {
            s._lostLanServices.insert(key);
        }
        s._lanServices.clear();
        dropOldest(s._lostLanServices);
        break;
    case Kind::other:
        return;
    }
    _refreshLanPeers();
    wendl::runDetached(reconcile(this, state_), QStringLiteral("LAN discovery reconciliation"));
}

void TransportService::_foundService(const LanFoundService &service)
{
    TransportServiceState &s = *state_;
    if (closed() || !s._discoveryIdentity.isSet() || !s._mesh.isSet()) {
        return;
    }
    const QString key = _lanServiceKey(service);
    if (s._lostLanServices.contains(key)) {
        return;
    }
    const auto id = service.attributes.constFind(QStringLiteral("id"));
    if (service.serviceType != QLatin1String(kLanServiceType) || service.port < 1 || service.port > 65535 ||
        id == service.attributes.cend()) {
        return;
    }
    if (s._discoveryIdentity->owns(*id) || s._mesh->isDeparted(*id) || _blocked(*id)) {
        return;
    }
    if (service.addresses.isEmpty()) {
        if (s._lanBrowser) {
            s._lanBrowser->resolve(service);
        }
        return;
    }
    s._lanServices.erase(key);
    s._lanServices.emplace(key, service);
    dropOldest(s._lanServices);
    _refreshLanPeers();
}

QString TransportService::_lanServiceKey(const LanFoundService &service)
{
    return service.serviceType.toLower() + QLatin1Char(':') + service.instanceName.toLower();
}

void TransportService::_refreshLanPeers(bool retryConnections)
{
    TransportServiceState &s = *state_;
    if (closed() || !s._discoveryIdentity.isSet() || !s._mesh.isSet()) {
        return;
    }
    _expireConversationConsents();

    std::vector<LanFoundService> newestFirst;
    QStringList departed;
    for (const auto &[key, service] : s._lanServices) {
        if (s._mesh->isDeparted(service.attributes.value(QStringLiteral("id")))) {
            departed.push_back(key);
        } else {
            newestFirst.push_back(service);
        }
    }
    for (const QString &key : departed) {
        s._lanServices.erase(key);
    }
    std::reverse(newestFirst.begin(), newestFirst.end());

    TransportDeviceList *devices = s._dependencies.devices ? s._dependencies.devices() : nullptr;
    wendl::DiscoveryIdentity &discovery = *s._discoveryIdentity;
    const QString ownAlias = discovery.current().id();
    QSet<QString> seen;
    for (const LanFoundService &service : newestFirst) {
        const QString advertisedId = service.attributes.value(QStringLiteral("id"));
        QStringList addresses = hostAddresses(service);
        if (addresses.isEmpty()) {
            continue;
        }
        const wendl::PeerProfile advertised = advertisedProfile(service);
        const std::optional<wendl::PeerProfile> recognised = _recognized(advertised);
        const std::optional<wendl::PeerProfile> bound = discovery.authenticated(advertisedId);
        const std::optional<wendl::PeerProfile> identified = bound ? bound : discovery.recognize(advertised);
        const QString identifiedId = identified ? identified->id : advertisedId;
        if (_blocked(identifiedId) || s._declinedPeers.contains(identifiedId) ||
            (!advertised.visible && !recognised)) {
            continue;
        }
        const std::optional<wendl::PeerProfile> contact = bound ? bound : recognised;
        const wendl::PeerProfile shown = contact ? *contact : advertised;
        if (contact && contact->id != advertisedId && devices) {
            removeDevices(*devices, [&advertisedId](const Device &d) { return d.id == advertisedId; }, true);
        }
        if (seen.contains(shown.id)) {
            continue;
        }
        seen.insert(shown.id);
        const QString first = addresses.takeFirst();
        _showDevice(shown, QString::fromLatin1(kJoinPrefix) + first, false);
        if (recognised && (retryConnections || ownAlias < advertisedId)) {
            wendl::runDetached(_connectAutomatically(recognised->id, first, addresses, advertisedId),
                               QStringLiteral("Automatic LAN connection"));
        }
        if (closed()) {
            return;
        }
    }

    devices = s._dependencies.devices ? s._dependencies.devices() : nullptr;
    if (devices) {
        // An unchanged list costs no rebuild.
        if (removeDevices(
                *devices,
                [&seen](const Device &d) { return d.endpointId.startsWith(QLatin1String(kJoinPrefix)) && !seen.contains(d.id); },
                false)) {
            devices->_updateDisplayedList();
        }
    }
}

QCoro::Task<> TransportService::_announceProfile()
{
    TransportServiceState &s = *state_;
    s._announceAgain = true;
    wendl::Future<void> running = s._profileAnnouncement.run(
        [this, state = state_]() -> QCoro::Task<> { return announcementLoop(this, state); });
    co_await running;
}

QCoro::Task<> TransportService::_refreshHostAnnouncement()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || !s->hosting.value() || !s->_advertiser || !s->_lan.isSet() || !s->_discoveryIdentity.isSet()) {
        co_return;
    }
    std::exception_ptr error;
    try {
        wendl::Future<void> published = s->_advertiser->publish(ownAnnouncement(*this, *s));
        co_await published;
    } catch (...) {
        error = std::current_exception();
    }
    if (error && s->log) {
        s->log->warning(QString::fromLatin1(kAdvertisementUnavailable) + failureText(error));
    }
}

wendl::OrderedMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    const wendl::PeerProfile own = _publicProfile();
    wendl::PeerProfile announced;
    announced.id = own.id;
    announced.name = own.name;
    announced.age = own.age;
    announced.hasAge = own.hasAge;
    announced.gender = own.gender;
    announced.visible = own.visible;
    announced.recognition = own.recognition;
    std::sort(announced.recognition.begin(), announced.recognition.end());
    return wendl::LanDiscovery::lanAttributes(announced);
}

} // namespace wendloper

#pragma once

// The device list and the registered connections, kept in step with what the links report:
// contacts on an authenticated fast lane, the peers the mesh router hears, and automatic
// connections to known contacts found on the local network.

#include "transport/features/authenticated_fast_lane.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/ordered_map.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <tsl/ordered_set.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class LanAdvertiser;
class ServiceBrowser;
struct LocalService;
} // namespace wendl

namespace wendloper {

// What the directory reads of the rest of the service.
class PeerDirectoryPort {
public:
    virtual ~PeerDirectoryPort() = default;

    // The live direct sessions by endpoint id.
    virtual const QMap<QString, QPointer<wendl::SecureSession>> &sessions() const = 0;
    virtual const QHash<QString, std::shared_ptr<AuthenticatedFastLane>> &authenticatedLanes() const = 0;
    virtual const QSet<QString> &declinedPeers() const = 0;
    virtual QMap<QString, QString> knownIdentities() const = 0;
    // A known, permitted, recognisable contact behind the profile.
    virtual std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const = 0;
    virtual bool restrictedContacts() const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual bool contactPermitted(const QString &peerId) const = 0;
    virtual void refreshInPersonPeers() = 0;
    virtual void expireConversationConsents() = 0;
    // The running LAN browser; none while it does not run.
    virtual wendl::ServiceBrowser *lanBrowser() const = 0;
    // Whether the LAN host is up, and the public profile its announcement carries.
    virtual bool hosting() const = 0;
    virtual wendl::PeerProfile publicProfile() const = 0;
};

class PeerDirectory : public std::enable_shared_from_this<PeerDirectory> {
public:
    // Automatic attempts and their spacing are kept for at most this many contacts.
    static constexpr qsizetype kMaxAutoConnectContacts = 512;
    static constexpr const char *kLanServiceType = "_wendloper._tcp";
    // Found and lost services are kept for at most this many service keys each.
    static constexpr int kMaxLanServices = 512;

    PeerDirectory(TransportContext context, PeerDirectoryPort &port);
    ~PeerDirectory();
    PeerDirectory(const PeerDirectory &) = delete;
    PeerDirectory &operator=(const PeerDirectory &) = delete;

    // Asks for a refresh; completes when the loop that serves this request ends.
    QCoro::Task<> _refreshPeers();
    QCoro::Task<> _drainPeerRefresh();
    QCoro::Task<> _refreshPeersNow();
    QCoro::Task<> _registerPeer(wendl::PeerProfile profile, QString endpointId);
    void _showDevice(const wendl::PeerProfile &profile, const QString &endpointId, bool connected);
    QCoro::Task<> _promoteDiscovery(QString aliasId, QString contactId);
    // A nearby notice given under an alias stays with the person once the alias is known as a contact.
    void _carryNearbyNotice(const QString &aliasId, const QString &contactId);
    // Addresses are WebSocket addresses of the peer's LAN host.
    QCoro::Task<> _connectAutomatically(QString contactId, QString firstAddress, QStringList furtherAddresses,
                                        QString aliasId);
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const;

    // LAN discovery: the browser's events, the table of found services and the devices and
    // automatic connections it gives.
    void onLanDiscoveryEvent(const LanBrowserEvent &event);
    void _foundService(const LanFoundService &service);
    static QString _lanServiceKey(const LanFoundService &service);
    void _refreshLanPeers(bool retryConnections = false);
    // Whether a resolved service of the own type was found.
    bool lanServiceVisible() const;
    // Forgets the found and lost services (shutdown).
    void forgetLanServices();

    // The node's own announcement: the mesh presence and, while hosting, the LAN host's service.
    // Callers share one running announcement.
    QCoro::Task<> _announceProfile();
    // Publishes the own service, or withdraws it while a hosting pause is in force or the host is
    // down; a failure is logged once, until the announcement succeeds or fails otherwise.
    QCoro::Task<> _refreshHostAnnouncement();
    // The last announcement failed (no DNS-SD daemon, say).
    QBindable<bool> bindableAdvertisementFailing() { return &_advertisementFailing; }
    // In announcement order: id, consent, name, age, gender, visible, r0, r1.
    wendl::OrderedMap<QString, QString> lanDiscoveryAttributes() const;
    wendl::Future<void> withdrawAnnouncement();
    bool announcementRunning() const { return _profileAnnouncement.isPending(); }
    // Shutdown: closes the advertiser, after which only withdrawals are taken, and waits for the
    // running announcement; each failure is logged.
    QCoro::Task<> closeAdvertising();

    // Whether an automatic connection is under way.
    bool autoConnecting() const { return !_autoConnecting.value().isEmpty(); }
    // Waits for the device-info writes still pending.
    QCoro::Task<> settleDeviceShows();

private:
    bool laneOpen(const QString &peerId) const;
    bool hasMeshRoute(const QString &aliasId) const;
    QCoro::Task<> writeDeviceInfo(Device device);
    // A refresh after a discovery change; a failure is logged.
    QCoro::Task<> reconcile();
    // One pass per request made before or during the previous pass.
    QCoro::Task<> announcementLoop();
    // The own service while the LAN host runs and no hosting pause is in force; none otherwise.
    std::optional<wendl::LocalService> ownAnnouncement() const;

    TransportContext context_;
    PeerDirectoryPort &port_;

    SingleRun<void> _peerRefreshRun;
    bool _peerRefreshRequested = false;
    std::vector<wendl::Future<void>> _deviceShows;
    QProperty<QSet<QString>> _autoConnecting;
    QHash<QString, wendl::Timestamp> _autoConnectAt;
    QHash<QString, int> _autoConnectAttempts;
    // Found services by service key and the keys reported lost, oldest first; both bounded at
    // kMaxLanServices.
    wendl::OrderedMap<QString, LanFoundService> _lanServices;
    tsl::ordered_set<QString> _lostLanServices;
    std::unique_ptr<wendl::LanAdvertiser> _advertiser;
    SingleRun<void> _profileAnnouncement;
    bool _announceAgain = false;
    // The failure last logged; none after a success.
    std::optional<QString> _advertisementFailure;
    QProperty<bool> _advertisementFailing{false};
};

} // namespace wendloper

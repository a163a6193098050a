#pragma once

// The controller behind the home page's contact and conversation lists: it merges the peers
// discovered nearby with the partners of stored private conversations, hides what the community
// policy hides, applies the type, status and gender filters and the sort order, and carries out
// the contact actions that belong to no single screen.

#include "model/device.h"
#include "repository/message_row_store.h"
#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"
#include "service/shell/shell_ports.h"
#include "transport/local/nearby_connection_manager.h"
#include "transport/ports/transport_ports.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AndroidDiscoveryService;
class BlacklistService;
class CommunityPolicyService;
class ConnectionHealthMonitor;
class ConnectionRegistry;
class ConnectionService;
class DatabaseService;
class ErrorHandlerService;
class MessageRepository;
class PayloadManager;
class PreferenceStore;
class TransportNearbySessions;
class TransportService;
class TrustedPeersService;
class UserIdentityManager;

// Which side of a hotspot transfer this device takes.
enum class FastLaneRole { host, connector };

class DevicesController final : public AppLifecycle, public TransportDeviceList, public DiscoveryRefresh {
    Q_OBJECT

public:
    // The stored conversation partners of the own device id, newest activity first.
    using PartnerSource = std::function<QCoro::Task<std::vector<ConversationSummary>>(QString ownId)>;

    // Every reference must outlive the controller.
    struct Dependencies {
        TransportLogin &login;
        ConnectionService &connections;
        BlacklistService &blacklist;
        TrustedPeersService &trustedPeers;
        MessageRepository &repository;
        // The transport service; none while it is not registered.
        std::function<TransportService *()> transport;
        wendl::TimeSource &time;
        Logger log;
        // Where failures of work started without waiting go; none: only logged.
        ErrorHandlerService *errors = nullptr;
        // None: every profile is shown.
        CommunityPolicyService *policy = nullptr;
        // None: the repository's query.
        PartnerSource partners = {};
        // The main database, beside which the device-id mappings are kept; none: kept in memory.
        DatabaseService *database = nullptr;
        // Opens the mapping file; the database platform's open.
        DatabaseConnection::FileOpener openMappingFile = {};
        // The nearby-connections facility; none on the desktop.
        NearbyConnectionService *nearby = nullptr;
        // Follows nearby endpoints from temporary to real device ids; none: they keep their ids.
        ConnectionRegistry *registry = nullptr;
        // Receives the payloads of accepted nearby endpoints; none while not registered.
        std::function<PayloadManager *()> payloads = {};
        // Shows the user-nearby notification; none while no notifications are registered.
        std::function<void(const Device &)> onUserNearby = {};
        // The heartbeats, started at the initialisation and stopped at the close; none: no heartbeats.
        ConnectionHealthMonitor *health = nullptr;
        // The platform discovery bridge, whose changes refresh discovery while "nearby_enabled" is on;
        // none while it is not registered.
        AndroidDiscoveryService *discovery = nullptr;
        // Where "nearby_enabled" is read; none: it counts as off.
        PreferenceStore *preferences = nullptr;
    };

    static constexpr const char *kNearbyEnabledKey = "nearby_enabled";

    explicit DevicesController(Dependencies dependencies);
    ~DevicesController() override;

    // Starts the initialisation.
    void onInit() override;
    // The initialisation, started once.
    wendl::Future<void> ready();
    QCoro::Task<> onClose() override;

    // online, nearby or offline.
    DeviceStatus getDeviceStatus(const QString &deviceId) const;
    // The devices to show as private conversations.
    QList<Device> conversationDevices() const;
    void refreshDisplayedList() { _updateDisplayedList(); }
    void applySort(SortCriteria criteria) { sortCriteria_ = criteria; }
    void applyTypeFilter(DeviceType type) { typeFilter_ = type; }
    void applyStatusFilter(DeviceStatus status) { statusFilter_ = status; }
    void toggleGenderFilter(Gender gender);

    // Asks the peer for a conversation: over the mesh, at a typed "join:" address, or on the
    // legacy nearby path (which fails on this platform and is logged). Never fails.
    QCoro::Task<> requestDevice(QString deviceId, QString endpointId, NearbyConnectionManager::ResultCallback onResult,
                                NearbyConnectionManager::DisconnectCallback onDisconnect, NearbyRequestScreen screen);
    // Ends the conversation link and then calls `refresh`.
    QCoro::Task<> disconnectDevice(QString deviceId, std::function<void()> refresh);
    // Disconnects, unregisters and blocks the peer without waiting for any of it; failures reach
    // the error handler.
    void blockDevice(const QString &deviceId);
    // The nearby-connection layer, once the initialisation has created it; none before and after.
    NearbyConnectionManager *nearbyManager() const { return nearby_.get(); }
    DeviceService *deviceService() const { return deviceService_.get(); }
    // Advertising and discovery: nothing to restart on this platform.
    QCoro::Task<> refreshDiscovery() override;
    // Neither lane exists on this platform: both answer false.
    QCoro::Task<bool> prepareHotspotTransfer(QString peerId, FastLaneRole role, std::function<bool()> isCurrent);
    QCoro::Task<bool> prepareWifiAwareTransfer(QString peerId, std::function<bool()> isCurrent);

    // The transport's device list.
    bool isClosed() const override { return closed_; }
    QList<Device> devices() const override { return devices_.value(); }
    void setDevices(QList<Device> devices) override;
    void _updateDisplayedList() override;

    QBindable<QString> bindableUserName() { return &userName_; }
    QBindable<QList<Device>> bindableDevices() { return &devices_; }
    QBindable<QList<Device>> bindableConversationPartners() { return &conversationPartners_; }
    QBindable<QList<Device>> bindableDisplayedDevices() { return &displayedDevices_; }
    QBindable<QHash<QString, QDateTime>> bindableLastActivity() { return &lastActivity_; }
    QBindable<QHash<QString, QString>> bindablePreviews() { return &previews_; }
    QBindable<QHash<QString, std::int64_t>> bindableExpressCodes() { return &expressCodes_; }
    QBindable<QHash<QString, std::int64_t>> bindableUnreadCounts() { return &unreadCounts_; }
    QBindable<QList<Gender>> bindableGenderFilter() { return &genderFilter_; }
    QBindable<SortCriteria> bindableSortCriteria() { return &sortCriteria_; }
    QBindable<DeviceStatus> bindableStatusFilter() { return &statusFilter_; }
    QBindable<DeviceType> bindableTypeFilter() { return &typeFilter_; }

    QString userName() const { return userName_.value(); }
    QList<Device> conversationPartners() const { return conversationPartners_.value(); }
    QList<Device> displayedDevices() const { return displayedDevices_.value(); }
    QHash<QString, QDateTime> lastActivity() const { return lastActivity_.value(); }
    QHash<QString, QString> previews() const { return previews_.value(); }
    QHash<QString, std::int64_t> expressCodes() const { return expressCodes_.value(); }
    QHash<QString, std::int64_t> unreadCounts() const { return unreadCounts_.value(); }

private:
    QCoro::Task<> _initialize();
    QCoro::Task<> _loadInitialDeviceList();
    // Reloads after a repository change, one after another; a failure is logged.
    void reloadAfterChange();
    void reloadPartners();
    void onConnectionEvent(const QString &kind, const QString &deviceId);
    void onDiscoveryChange();
    // The facility's four events, routed to the nearby connection manager while it lives.
    NearbyEventHandlers nearbyCallbacks();
    bool showsProfile(const QString &peerId) const;
    TransportService *transport() const;
    // Runs `task` without waiting; its failure goes to the error handler.
    void start(QCoro::Task<> task, QString what);

    Dependencies d_;
    std::unique_ptr<TransportNearbySessions> sessions_;
    std::unique_ptr<DeviceService> deviceService_;
    // Pending endpoint-lost timers by endpoint id: the nearby manager cancels one when its endpoint
    // is found again. Only a nearby facility reports lost endpoints, so here the map stays empty.
    std::map<QString, std::unique_ptr<wendl::Timer>> endpointLostTimers_;
    std::unique_ptr<NearbyConnectionManager> nearby_;
    // The announced name; disposed at close.
    std::unique_ptr<UserIdentityManager> identity_;
    std::optional<wendl::Future<void>> ready_;
    wendl::SerialChain reloads_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QProperty<QString> userName_;
    QProperty<QList<Device>> devices_;
    QProperty<QList<Device>> conversationPartners_;
    QProperty<QList<Device>> displayedDevices_;
    QProperty<QHash<QString, QDateTime>> lastActivity_;
    QProperty<QHash<QString, QString>> previews_;
    QProperty<QHash<QString, std::int64_t>> expressCodes_;
    QProperty<QHash<QString, std::int64_t>> unreadCounts_;
    QProperty<QList<Gender>> genderFilter_;
    QProperty<SortCriteria> sortCriteria_{SortCriteria::none};
    QProperty<DeviceStatus> statusFilter_{DeviceStatus::all};
    QProperty<DeviceType> typeFilter_{DeviceType::all};
};

} // namespace wendloper

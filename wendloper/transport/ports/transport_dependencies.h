#pragma once

// The collaborators of the transport service. The service record is what start-up hands over;
// the platform record holds the facilities of the machine, so that tests swap the platform only.

#include "model/device.h"
#include "transport/ports/transport_ports.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

namespace wendl {
class SecureStore;
class ServiceBrowsing;
class ServicePublisher;
class TimeSource;
class AreaPost;
class FastLaneBackend;
class HotspotNative;
enum class FastLaneMedium;
} // namespace wendl

namespace wendloper {

class OfflineWebClient;

namespace platform {
class BlePlugin;
}

class AndroidDiscoveryService;
class AppUi;
class CommunityPolicyService;
class ContactAccessService;
class DatabaseService;
class HotspotNetworkDialog;
class LoggingService;
class MessageService;
class PermissionService;
class PreferenceStore;
class UrlLauncher;

// Optional fields are null when the service is not registered; the late ones look a service up
// when called, since it is registered after the transport.
struct TransportDependencies {
    AndroidDiscoveryService *androidDiscovery = nullptr;              // optional
    AppUi *appUi = nullptr;                                           // required
    BatterySource *battery = nullptr;                                 // optional
    BlacklistService *blacklist = nullptr;                            // required
    CommunityPolicyService *communityPolicy = nullptr;                // required
    std::function<ConnectionHealthManager *()> connectionHealth;      // late
    std::function<ConnectionService *()> connectionService;          // late, null when absent
    ContactAccessService *contactAccess = nullptr;                    // required
    DatabaseService *database = nullptr;                              // required
    std::function<TransportDeviceList *()> devices;                     // late, null when absent
    FieldDiagnosticsService *fieldDiagnostics = nullptr;              // optional
    LoggingService *logging = nullptr;                                // required
    TransportLogin *login = nullptr;                                  // required
    std::function<MessageService *()> messages;                       // late
    NearbyService *nearby = nullptr;                                  // optional
    std::function<void(const wendl::AreaPost &post)> onAreaAlert;
    std::function<void(const PrivateGroup &group, const QString &details)> onGroupReceived;
    std::function<QCoro::Task<>(QString oldId, QString newId)> onPeerRecognized;
    std::function<void(const Device &device)> onUserNearby;
    PreferenceStore *preferences = nullptr;                           // required
    TrustedPeersService *trustedPeers = nullptr;                      // required
    WebCryptoEncryptionService *webCrypto = nullptr;                  // required
};

// The machine's facilities. Every pointer must outlive the service.
struct TransportPlatform {
    static constexpr quint16 kDefaultLanPort = 45821;

    wendl::TimeSource *time = nullptr;
    wendl::SecureStore *secureStore = nullptr;
    platform::BlePlugin *blePlugin = nullptr;
    // DNS-SD publishing of the LAN host.
    wendl::ServicePublisher *serviceDiscovery = nullptr;
    // DNS-SD browsing for other nodes' hosts; none where the platform has no browser.
    wendl::ServiceBrowsing *serviceBrowsing = nullptr;
    PermissionService *permissions = nullptr;
    // Where permission help and other dialogs are shown; none in a headless run.
    AppUi *dialogHost = nullptr;
    NearbyService *nearby = nullptr;
    quint16 defaultLanPort = kDefaultLanPort;
    // The addresses the LAN host binds beside loopback; none: the machine's LAN addresses.
    std::function<QCoro::Task<QStringList>()> lanInterfaceAddresses;
    // Builds the group engine (privateGroupEngines() in the application); an empty factory leaves
    // groups unavailable.
    GroupEngineFactory groupEngines;
    // The offline browser client the normal LAN host serves; none: the host serves no client.
    OfflineWebClient *offlineWeb = nullptr;
    // The fast lanes' hotspot driver; none: the Windows driver of createHotspotNative.
    std::function<std::unique_ptr<wendl::HotspotNative>()> hotspotDriver;
    // The fast lanes' media, each with the backend that serves it; none: the hotspot medium over
    // hotspotDriver.
    std::function<std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>()> fastLaneMedia;
    // Where the hotspot network dialog is shown; none: no dialog, so no approval is given.
    HotspotNetworkDialog *hotspotDialog = nullptr;
    // Opens the Wi-Fi settings from the permission help; none: the system's launcher.
    UrlLauncher *urlLauncher = nullptr;
};

} // namespace wendloper

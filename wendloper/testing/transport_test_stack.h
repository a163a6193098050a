#pragma once

// One transport service over real stores (a SQLite file in its own folder) and the in-memory
// platform on a manual clock. A second stack may share the secure store, as a restart would.

#include "service/storage/database_service.h"
#include "service/core/logging_service.h"
#include "testing/fake_connection_map.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_devices_controller.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "transport/hub/transport_service.h"

#include "core/time_source.h"
#include "platform/in_memory_service_bus.h"
#include "platform/in_memory_service_publisher.h"
#include "support/real_work.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>

namespace wendloper {

class DatabaseFactory;
class MessageService;
class OfflineWebClient;

struct TransportTestPlatform {
    TransportTestPlatform() { wendl::test::waitForRealWork(time); }

    // Moves only once the real work (workers, sockets, deferred steps) is over.
    wendl::ManualTimeSource time;
    FakeSecureStore secureStore;
    wendl::InMemoryServicePublisher serviceDiscovery;
    // Another platform's clock, for stacks that share one; none: `time`.
    wendl::ManualTimeSource *sharedTime = nullptr;
    // Facilities a test may supply; none by default (no radio, no browser, headless). A stack
    // browses its network with `serviceBrowsing = &bus()`.
    platform::BlePlugin *blePlugin = nullptr;
    // Browsing in place of the bus's; `withoutBrowsing`: the platform has no browser at all.
    wendl::ServiceBrowsing *serviceBrowsing = nullptr;
    bool withoutBrowsing = false;
    PermissionService *permissions = nullptr;
    AppUi *dialogHost = nullptr;
    // The nearby-connections facility; none, as on the desktop.
    NearbyService *nearby = nullptr;
    quint16 defaultLanPort = TransportPlatform::kDefaultLanPort;
    // The LAN host's addresses beside loopback; none: the machine's.
    std::function<QCoro::Task<QStringList>()> lanInterfaceAddresses;
    // The offline browser client the LAN host serves; none: no client.
    OfflineWebClient *offlineWeb = nullptr;
    // The fast lanes' media (an in-memory medium, say); none: a hotspot that can neither host nor join.
    std::function<std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>()> fastLaneMedia;
    // The notification hooks for a person who comes near and for an alias known again under a
    // contact id; none by default.
    std::function<void(const Device &)> onUserNearby;
    std::function<QCoro::Task<>(QString oldId, QString newId)> onPeerRecognized;

    // The local network the publisher announces on and the browsers browse.
    wendl::InMemoryServiceBus serviceBus;
    // Another platform's network, for stacks that see each other; none: `serviceBus`.
    wendl::InMemoryServiceBus *sharedBus = nullptr;

    wendl::ManualTimeSource &clock() { return sharedTime ? *sharedTime : time; }
    wendl::InMemoryServiceBus &bus() { return sharedBus ? *sharedBus : serviceBus; }
};

class TransportTestStack {
public:
    // Opens the database platform once per process.
    static QCoro::Task<std::unique_ptr<TransportTestStack>> create(TransportTestPlatform &platform,
                                                                   GroupEngineFactory groupEngines = {});
    ~TransportTestStack();

    TransportTestPlatform &platform;
    QTemporaryDir folder;
    std::unique_ptr<DatabaseService> database;
    // Every log entry of the stack's services, in order.
    QStringList logEntries;
    LoggingService logging{true, [this](LogLevel, const QString &entry) { logEntries.push_back(entry); }};
    FakeBlacklistService blacklist;
    FakeContactAccess contactAccess;
    FakeTrustedPeersService trustedPeers;
    FakeTransportLogin login;
    WebCryptoEncryptionService webCrypto;
    FakePreferenceStore preferences;
    // The message service the transport hands application packets to; none by default.
    std::function<MessageService *()> messages;
    // Empty until a test maps a peer to an endpoint.
    FakeConnectionMap connections;
    FakeConnectionHealthManager health;
    FakeDevicesController devices;
    // Whether the devices dependency yields `devices`.
    bool devicesRegistered = true;
    std::unique_ptr<TransportService> service;

private:
    explicit TransportTestStack(TransportTestPlatform &platform) : platform(platform) {}
};

} // namespace wendloper

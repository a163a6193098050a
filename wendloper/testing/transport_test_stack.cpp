#include "testing/transport_test_stack.h"

#include "testing/memory_hotspot_native.h"

#include "platform/database_platform.h"

namespace wendloper {

QCoro::Task<std::unique_ptr<TransportTestStack>> TransportTestStack::create(TransportTestPlatform &platform,
                                                                            GroupEngineFactory groupEngines)
{
    // Initialized by the first create and then reused by later stacks in the process.
    static std::shared_ptr<const DatabaseFactory> factory;
    if (!factory) {
        factory = co_await initializeDatabasePlatform();
    }
    std::unique_ptr<TransportTestStack> stack(new TransportTestStack(platform));
    const QString path = stack->folder.path();
    stack->database = std::make_unique<DatabaseService>(
        databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), platform.clock());

    TransportDependencies dependencies;
    dependencies.blacklist = &stack->blacklist;
    FakeConnectionMap *connections = &stack->connections;
    dependencies.connectionService = [connections]() -> ConnectionService * { return connections; };
    // Captures the heap object's address, which stays valid when the owning unique_ptr is moved to
    // the caller.
    dependencies.connectionHealth = [raw = stack.get()]() -> ConnectionHealthManager * { return &raw->health; };
    // Evaluated at each call, so changing `devicesRegistered` after create still takes effect;
    // `messages` below works the same way.
    dependencies.devices = [raw = stack.get()]() -> TransportDeviceList * {
        return raw->devicesRegistered ? &raw->devices : nullptr;
    };
    dependencies.contactAccess = &stack->contactAccess;
    dependencies.database = stack->database.get();
    dependencies.logging = &stack->logging;
    dependencies.messages = [raw = stack.get()]() -> MessageService * {
        return raw->messages ? raw->messages() : nullptr;
    };
    dependencies.login = &stack->login;
    dependencies.preferences = &stack->preferences;
    dependencies.trustedPeers = &stack->trustedPeers;
    dependencies.webCrypto = &stack->webCrypto;
    dependencies.appUi = platform.dialogHost;
    dependencies.nearby = platform.nearby;
    dependencies.onUserNearby = platform.onUserNearby;
    dependencies.onPeerRecognized = platform.onPeerRecognized;
    TransportPlatform record;
    record.time = &platform.clock();
    record.secureStore = &platform.secureStore;
    // The discovery fake needs its bus before the service receives it. Browsing falls back to that
    // same bus, so announced services can be found there.
    platform.serviceDiscovery.bus = &platform.bus();
    record.serviceDiscovery = &platform.serviceDiscovery;
    record.blePlugin = platform.blePlugin;
    if (!platform.withoutBrowsing) {
        record.serviceBrowsing = platform.serviceBrowsing ? platform.serviceBrowsing : &platform.bus();
    }
    record.permissions = platform.permissions;
    record.dialogHost = platform.dialogHost;
    record.hotspotDriver = &noHotspotNative;
    record.fastLaneMedia = platform.fastLaneMedia;
    record.defaultLanPort = platform.defaultLanPort;
    record.lanInterfaceAddresses = platform.lanInterfaceAddresses;
    record.offlineWeb = platform.offlineWeb;
    record.groupEngines = std::move(groupEngines);
    stack->service = std::make_unique<TransportService>(std::move(dependencies), std::move(record));
    co_return stack;
}

TransportTestStack::~TransportTestStack()
{
    // The service holds a raw pointer to the database, so it is destroyed first, whatever order
    // the members are declared in.
    service.reset();
    database.reset();
}

} // namespace wendloper

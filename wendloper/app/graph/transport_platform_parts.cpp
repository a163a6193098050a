/*
 * Owns the machine's facilities and lends them to each transport as a record of plain pointers.
 * The factories choose between the real system and a private in-memory machine, and record() can
 * then be called once per graph on the same parts. The parts must therefore outlive every
 * transport built from a record.
 */
#include "app/graph/transport_platform_parts.h"

#include "platform/asset_bundle.h"
#include "platform/offline_web_native.h"

#include "platform/qt_ble_plugin.h"
#include "platform/socket_ble_plugin.h"
#include "platform/system_service_discovery.h"
#include "service/shell/permission_service.h"
#include "transport/ports/transport_group_engine.h"

#include "platform/in_memory_service_bus.h"
#include "platform/in_memory_service_publisher.h"

namespace wendloper {

TransportPlatformParts::TransportPlatformParts()
    : permissions_(std::make_unique<PermissionService>()),
      offlineWeb_(std::make_shared<OfflineWebClient>(std::make_shared<ResourceAssetBundle>()))
{
}

// Defined here, where the types the header only forward-declares are complete, as unique_ptr needs
// for deletion.
TransportPlatformParts::~TransportPlatformParts() = default;

std::shared_ptr<TransportPlatformParts> TransportPlatformParts::system(std::shared_ptr<wendl::SecureStore> secureStore)
{
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<TransportPlatformParts> parts(new TransportPlatformParts());
    parts->secureStore_ = std::move(secureStore);
    parts->blePlugin_ = platform::sharedAirRadioFromEnvironment();
    if (!parts->blePlugin_) {
        parts->blePlugin_ = std::make_unique<platform::QtBlePlugin>();
    }
    parts->publisher_ = platform::createSystemServicePublisher();
    parts->browsing_ = platform::createSystemServiceBrowsing();
    return parts;
}

std::shared_ptr<TransportPlatformParts> TransportPlatformParts::inMemory(std::shared_ptr<wendl::SecureStore> secureStore)
{
    std::shared_ptr<TransportPlatformParts> parts(new TransportPlatformParts());
    parts->secureStore_ = std::move(secureStore);
    parts->bus_ = std::make_unique<wendl::InMemoryServiceBus>();
    auto publisher = std::make_unique<wendl::InMemoryServicePublisher>();
    // The publisher keeps a plain pointer to the bus. `bus_` is declared before `publisher_`, so
    // the bus is destroyed after it; swapping the two members would break that.
    publisher->bus = parts->bus_.get();
    parts->publisher_ = std::move(publisher);
    // Port 0 lets the operating system pick a free port, so several in-memory machines can run
    // side by side.
    parts->lanPort_ = 0;
    parts->lanInterfaceAddresses_ = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
    return parts;
}

std::shared_ptr<TransportPlatformParts> TransportPlatformParts::inMemory(std::shared_ptr<wendl::SecureStore> secureStore,
                                                                        std::unique_ptr<platform::BlePlugin> radio)
{
    std::shared_ptr<TransportPlatformParts> parts = inMemory(std::move(secureStore));
    parts->blePlugin_ = std::move(radio);
    return parts;
}

TransportPlatform TransportPlatformParts::record(wendl::TimeSource &time, AppUi *dialogHost) const
{
    TransportPlatform record;
    record.time = &time;
    record.secureStore = secureStore_.get();
    record.blePlugin = blePlugin_.get();
    record.serviceDiscovery = publisher_.get();
    // system() fills `browsing_`; inMemory() leaves it null, and the bus that its publisher
    // announces on does the browsing too.
    record.serviceBrowsing = browsing_ ? browsing_.get() : bus_.get();
    record.permissions = permissions_.get();
    record.dialogHost = dialogHost;
    record.defaultLanPort = lanPort_;
    record.lanInterfaceAddresses = lanInterfaceAddresses_;
    record.groupEngines = privateGroupEngines();
    record.offlineWeb = offlineWeb_.get();
    return record;
}

} // namespace wendloper

#pragma once

// The machine's facilities under the transport, owned for the life of the program so that every
// service graph built on them (a start, a replacement) finds the same radio, store and host.

#include "transport/ports/transport_dependencies.h"

#include <memory>

namespace wendl {
class SecureStore;
class ServiceBrowsing;
class ServicePublisher;
class TimeSource;
class InMemoryServiceBus;
} // namespace wendl

namespace wendloper {

class OfflineWebClient;
class PermissionService;

class TransportPlatformParts {
public:
    // The program's: the keyring's secure store, Qt Bluetooth, DNS-SD through Avahi and the LAN
    // host on its default port over the machine's addresses. Test builds take the radio from
    // the shared air named by "WENDL_BLE_AIR_SOCKET" where it is set.
    static std::shared_ptr<TransportPlatformParts> system(std::shared_ptr<wendl::SecureStore> secureStore);
    // A machine of its own: no radio, DNS-SD on a private in-memory network, the LAN host on
    // loopback only, on a free port.
    static std::shared_ptr<TransportPlatformParts> inMemory(std::shared_ptr<wendl::SecureStore> secureStore);
    // The same machine with `radio` as its Bluetooth LE facility.
    static std::shared_ptr<TransportPlatformParts> inMemory(std::shared_ptr<wendl::SecureStore> secureStore,
                                                            std::unique_ptr<platform::BlePlugin> radio);

    ~TransportPlatformParts();

    // The record a transport service is built over; `dialogHost` is the graph's UI state.
    TransportPlatform record(wendl::TimeSource &time, AppUi *dialogHost) const;

private:
    TransportPlatformParts();

    std::shared_ptr<wendl::SecureStore> secureStore_;
    std::unique_ptr<platform::BlePlugin> blePlugin_;
    std::unique_ptr<wendl::InMemoryServiceBus> bus_;
    std::unique_ptr<wendl::ServicePublisher> publisher_;
    std::unique_ptr<wendl::ServiceBrowsing> browsing_;
    std::unique_ptr<PermissionService> permissions_;
    quint16 lanPort_ = TransportPlatform::kDefaultLanPort;
    std::function<QCoro::Task<QStringList>()> lanInterfaceAddresses_;
    // The client's archive, read at most once for the life of the program.
    std::shared_ptr<OfflineWebClient> offlineWeb_;
};

} // namespace wendloper

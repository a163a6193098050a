#pragma once

#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendl {

// A DNS-SD service as it is announced on the local network.
struct LocalService {
    QString instanceName;
    QString serviceType; // such as "_wendloper._tcp"
    quint16 port = 0;
    // The TXT record, announced in this order.
    OrderedMap<QString, QString> attributes;
};

// One announcement of one service through the platform's mDNS publisher.
class ServicePublication {
public:
    virtual ~ServicePublication() = default;
    // Registers the service and waits until it is announced. StateError when the platform cannot
    // announce it ("Local service announcement unavailable: ..." where no mDNS service runs).
    virtual QCoro::Task<> start() = 0;
    // Withdraws the announcement; a stopped publication is not started again.
    virtual QCoro::Task<> stop() = 0;
};

// The platform's mDNS/DNS-SD publishing facility.
class ServicePublisher {
public:
    virtual ~ServicePublisher() = default;
    virtual std::unique_ptr<ServicePublication> publication(LocalService service) = 0;
};

} // namespace wendl

#pragma once

#include "platform/service_browser.h"

#include <memory>
#include <vector>

namespace wendl {

// A local network held in memory, for tests: what is announced on it reaches every browser of
// the same service type as found, then resolved on request; a withdrawal reaches them as lost
// and a stopped browser reports stopped. Events are delivered after the caller's current step,
// one at a time. Instance names and types compare without regard to letter case.
class InMemoryServiceBus final : public ServiceBrowsing {
public:
    InMemoryServiceBus();
    ~InMemoryServiceBus() override;

    std::unique_ptr<ServiceBrowser> browser(QString serviceType) override;

    // Announces a service, or replaces the record of an announced one with the same instance and
    // type (browsers that resolved it then report it updated).
    void announce(BrowsedService service);
    // Withdraws the announcement of that instance and type, if there is one.
    void withdraw(const QString &instanceName, const QString &serviceType);
    std::vector<BrowsedService> announced() const;

    // Makes browsers' initialize fail as where no mDNS service runs.
    void setUnavailable(bool unavailable);

    struct Network;

private:
    std::shared_ptr<Network> network_;
};

} // namespace wendl

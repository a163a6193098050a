/*
 * Records the starts and stops of publications and mirrors announced services on a bus when one is
 * set. A publication keeps a reference to its publisher and reads the switches there as its start
 * proceeds, so the publisher must outlive it. A held start waits in heldStarts until releaseStarts
 * completes it, then goes on to the failure check and the announcement.
 */
#include "platform/in_memory_service_publisher.h"

#include "core/errors.h"

#include <algorithm>

namespace wendl {

namespace {

bool same(const LocalService &a, const LocalService &b)
{
    return a.instanceName == b.instanceName && a.serviceType == b.serviceType && a.port == b.port &&
           a.attributes == b.attributes;
}

class InMemoryPublication final : public ServicePublication {
public:
    InMemoryPublication(InMemoryServicePublisher &publisher, LocalService service)
        : publisher_(publisher), service_(std::move(service))
    {
    }

    QCoro::Task<> start() override
    {
        // Recorded before the hold and the failure check, so this list also contains starts that
        // never lead to an announcement.
        publisher_.started.push_back(service_);
        if (publisher_.holdStarts) {
            Completer<void> held;
            publisher_.heldStarts.push_back(held);
            Future<void> released = held.future();
            co_await released;
        }
        // Read after the hold, so a test can still decide the outcome while the start is waiting.
        if (publisher_.failStarts) {
            raise<StateError>("Local service announcement unavailable: refused");
        }
        announced_ = true;
        publisher_.announced.push_back(service_);
        if (publisher_.bus) {
            // Remembered so that stop withdraws from the bus that got the announcement, even if
            // the publisher's bus has been changed since.
            bus_ = publisher_.bus;
            BrowsedService browsed;
            browsed.instanceName = service_.instanceName;
            browsed.serviceType = service_.serviceType;
            browsed.port = service_.port;
            browsed.addresses = publisher_.addresses;
            for (const auto &[key, value] : service_.attributes) {
                browsed.attributes.insert(key, value);
            }
            bus_->announce(std::move(browsed));
        }
    }

    QCoro::Task<> stop() override
    {
        publisher_.stopped.push_back(service_);
        // A stop without a successful start, or a second stop, is recorded above but withdraws
        // nothing.
        if (announced_) {
            announced_ = false;
            auto &list = publisher_.announced;
            const auto found = std::find_if(list.begin(), list.end(),
                                            [this](const LocalService &s) { return same(s, service_); });
            // Erases a single entry, so an equal service announced by another publication stays
            // listed.
            if (found != list.end()) {
                list.erase(found);
            }
            if (bus_) {
                bus_->withdraw(service_.instanceName, service_.serviceType);
                bus_ = nullptr;
            }
        }
        co_return;
    }

private:
    InMemoryServicePublisher &publisher_;
    LocalService service_;
    bool announced_ = false;
    InMemoryServiceBus *bus_ = nullptr;
};

} // namespace

std::unique_ptr<ServicePublication> InMemoryServicePublisher::publication(LocalService service)
{
    return std::make_unique<InMemoryPublication>(*this, std::move(service));
}

void InMemoryServicePublisher::releaseStarts()
{
    // Taken out first because completing a start may lead to new held starts; those go into the
    // emptied member and wait for the next release.
    std::vector<Completer<void>> held = std::move(heldStarts);
    heldStarts.clear();
    for (Completer<void> &start : held) {
        start.complete();
    }
}

} // namespace wendl

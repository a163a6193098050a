/*
 * Simulates service discovery between announcers and browsers that share one Network record.
 * Announcing, withdrawing, starting and resolving change the shared state at once, while the
 * resulting events are posted to the microtask queue and reach listeners later. A browser first
 * learns a bare name through found; it gets the port, addresses and attributes only after it calls
 * resolve, and later changes to them as updated. The network refers to browsers weakly, whereas a
 * browser holds the network strongly and can outlive the bus.
 */
#include "platform/in_memory_service_bus.h"

#include "core/errors.h"
#include "core/microtask_queue.h"

#include <QSet>

#include <algorithm>

namespace wendl {

namespace {

QString keyOf(const QString &instanceName, const QString &serviceType)
{
    // Both parts are lowercased, so "Desk" of type "_x._tcp" and "DESK" of type "_X._TCP" share
    // the key "_x._tcp:desk".
    return serviceType.toLower() + QLatin1Char(':') + instanceName.toLower();
}

QString keyOf(const BrowsedService &service)
{
    return keyOf(service.instanceName, service.serviceType);
}

// What a browse answer names before resolution.
BrowsedService nameOnly(const BrowsedService &service)
{
    BrowsedService named;
    named.instanceName = service.instanceName;
    named.serviceType = service.serviceType;
    return named;
}

struct BrowserState {
    QString serviceType;
    bool started = false;
    bool stopped = false;
    std::vector<std::pair<int, ServiceBrowser::Listener>> listeners;
    int nextListener = 0;
    // Keys of the services this browser has resolved. announce sends updated only for these, and
    // withdraw drops the key, so a service that comes back must be resolved again.
    QSet<QString> resolved;

    bool running() const { return started && !stopped; }
};

// Delivers one event to the listeners the browser has when it runs, if the browser still exists.
void deliver(const std::shared_ptr<BrowserState> &state, ServiceBrowserEvent event)
{
    // The queued event refers to the browser weakly, so an event still pending when the browser is
    // destroyed is dropped.
    std::weak_ptr<BrowserState> weak = state;
    MicrotaskQueue::post([weak, event = std::move(event)] {
        const std::shared_ptr<BrowserState> alive = weak.lock();
        if (!alive) {
            return;
        }
        // Iterates over a copy because a listener may subscribe or unsubscribe while it runs,
        // which would change the vector under the loop. A listener removed during this pass still
        // gets the current event.
        const auto listeners = alive->listeners;
        for (const auto &[id, listener] : listeners) {
            listener(event);
        }
    });
}

} // namespace

struct InMemoryServiceBus::Network {
    std::vector<BrowsedService> services; // in announcement order
    std::vector<std::weak_ptr<BrowserState>> browsers;
    bool unavailable = false;

    const BrowsedService *find(const QString &key) const
    {
        const auto found = std::find_if(services.begin(), services.end(),
                                        [&key](const BrowsedService &s) { return keyOf(s) == key; });
        // Points into the vector, so it is valid only until the next announce or withdraw.
        return found == services.end() ? nullptr : &*found;
    }

    template<typename Visit>
    void eachRunning(const QString &serviceType, Visit visit)
    {
        std::erase_if(browsers, [](const std::weak_ptr<BrowserState> &b) { return b.expired(); });
        // The walk runs over a copy, so a browser registered during a visit cannot invalidate the
        // iteration.
        const auto current = browsers;
        for (const std::weak_ptr<BrowserState> &weak : current) {
            const std::shared_ptr<BrowserState> state = weak.lock();
            if (state && state->running() && state->serviceType.compare(serviceType, Qt::CaseInsensitive) == 0) {
                visit(state);
            }
        }
    }
};

namespace {

class InMemoryServiceBrowser final : public ServiceBrowser {
public:
    InMemoryServiceBrowser(std::shared_ptr<InMemoryServiceBus::Network> network, QString serviceType)
        : network_(std::move(network)), state_(std::make_shared<BrowserState>())
    {
        state_->serviceType = std::move(serviceType);
        // Registered before start, but eachRunning passes over it until the started flag is set.
        network_->browsers.push_back(state_);
    }

    QCoro::Task<> initialize() override
    {
        // Read at this moment only, so a later change does not affect a browser that has already
        // initialized.
        if (network_->unavailable) {
            raise<StateError>("Local service browsing unavailable: no mDNS service");
        }
        co_return;
    }

    std::function<void()> subscribe(Listener listener) override
    {
        const int id = state_->nextListener++;
        state_->listeners.emplace_back(id, std::move(listener));
        // The returned callback may outlive the browser, so it holds the state weakly. It removes
        // by id because positions shift when others unsubscribe; ids are not reused, so a second
        // call removes nothing.
        std::weak_ptr<BrowserState> weak = state_;
        return [weak, id] {
            if (const std::shared_ptr<BrowserState> state = weak.lock()) {
                std::erase_if(state->listeners, [id](const auto &entry) { return entry.first == id; });
            }
        };
    }

    QCoro::Task<> start() override
    {
        if (state_->started || state_->stopped) {
            co_return;
        }
        // Set before the existing services are reported, with no suspension in between: a service
        // already announced is reported by this loop and a later one by announce, so none is
        // missed or found twice.
        state_->started = true;
        for (const BrowsedService &service : network_->services) {
            if (service.serviceType.compare(state_->serviceType, Qt::CaseInsensitive) == 0) {
                deliver(state_, {ServiceBrowserEvent::Kind::found, nameOnly(service)});
            }
        }
        co_return;
    }

    void resolve(const BrowsedService &service) override
    {
        if (!state_->running()) {
            return;
        }
        const QString key = keyOf(service);
        if (const BrowsedService *announced = network_->find(key)) {
            // Recorded when the request is made, not when the answer is delivered. An announce
            // that follows at once therefore still queues an updated event, while the resolved
            // event carries the record as it was here.
            state_->resolved.insert(key);
            deliver(state_, {ServiceBrowserEvent::Kind::resolved, *announced});
        }
    }

    QCoro::Task<> stop() override
    {
        if (state_->stopped) {
            co_return;
        }
        // Remembered so that a browser stopped before it was ever started ends silently, without a
        // stopped event.
        const bool wasStarted = state_->started;
        // Ends new events from announce, withdraw and resolve, but those already queued are still
        // delivered, since deliver does not look at this flag.
        state_->stopped = true;
        state_->resolved.clear();
        if (wasStarted) {
            deliver(state_, {ServiceBrowserEvent::Kind::stopped, {}});
        }
        co_return;
    }

private:
    std::shared_ptr<InMemoryServiceBus::Network> network_;
    std::shared_ptr<BrowserState> state_;
};

} // namespace

InMemoryServiceBus::InMemoryServiceBus() : network_(std::make_shared<Network>()) {}

InMemoryServiceBus::~InMemoryServiceBus() = default;

std::unique_ptr<ServiceBrowser> InMemoryServiceBus::browser(QString serviceType)
{
    return std::make_unique<InMemoryServiceBrowser>(network_, std::move(serviceType));
}

void InMemoryServiceBus::announce(BrowsedService service)
{
    const QString key = keyOf(service);
    auto &services = network_->services;
    const auto existing =
        std::find_if(services.begin(), services.end(), [&key](const BrowsedService &s) { return keyOf(s) == key; });
    // A replacement keeps its place in the announcement order. Browsers that know only the name
    // hear nothing and get the new record when they resolve it.
    if (existing != services.end()) {
        *existing = service;
        network_->eachRunning(service.serviceType, [&](const std::shared_ptr<BrowserState> &state) {
            if (state->resolved.contains(key)) {
                deliver(state, {ServiceBrowserEvent::Kind::updated, service});
            }
        });
        return;
    }
    services.push_back(service);
    network_->eachRunning(service.serviceType, [&](const std::shared_ptr<BrowserState> &state) {
        deliver(state, {ServiceBrowserEvent::Kind::found, nameOnly(service)});
    });
}

void InMemoryServiceBus::withdraw(const QString &instanceName, const QString &serviceType)
{
    const QString key = keyOf(instanceName, serviceType);
    auto &services = network_->services;
    const auto existing =
        std::find_if(services.begin(), services.end(), [&key](const BrowsedService &s) { return keyOf(s) == key; });
    if (existing == services.end()) {
        return;
    }
    // Copied before the erase, and from the stored record, so the lost event carries the announced
    // spelling even when the caller used other letter case.
    const BrowsedService gone = nameOnly(*existing);
    services.erase(existing);
    network_->eachRunning(serviceType, [&](const std::shared_ptr<BrowserState> &state) {
        state->resolved.remove(key);
        deliver(state, {ServiceBrowserEvent::Kind::lost, gone});
    });
}

std::vector<BrowsedService> InMemoryServiceBus::announced() const
{
    return network_->services;
}

void InMemoryServiceBus::setUnavailable(bool unavailable)
{
    network_->unavailable = unavailable;
}

} // namespace wendl

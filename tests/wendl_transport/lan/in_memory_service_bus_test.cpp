/*
 * Drives an in-memory service bus from both ends: announcements go in through an advertiser and
 * publisher, or straight through the bus, and come out as events at subscribed browsers. A browser
 * first reports a service as found, and only a resolve request brings its port, addresses and
 * attributes. Events are queued rather than handed over at once, so the tests let pending work
 * settle before they look at what a watcher recorded. The cases follow a service through
 * replacement, update and withdrawal, and also cover stopped, cancelled, destroyed and unavailable
 * browsers.
 */
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "core/errors.h"
#include "lan/lan_advertiser.h"
#include "platform/in_memory_service_bus.h"
#include "platform/in_memory_service_publisher.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

using Kind = ServiceBrowserEvent::Kind;

LocalService service(quint16 port, QString id)
{
    return LocalService{QStringLiteral("Wendloper-0123456789"), QStringLiteral("_wendloper._tcp"), port,
                        {{QStringLiteral("id"), std::move(id)}}};
}

// Records what one browser delivers and, unless told otherwise, asks to resolve each service as it
// is found. The subscription keeps a pointer to this object, so a Watcher must stay where it was
// built for as long as it is subscribed.
struct Watcher {
    std::unique_ptr<ServiceBrowser> browser;
    std::vector<ServiceBrowserEvent> events;
    std::function<void()> cancel;
    bool resolveFound = true;

    Watcher(InMemoryServiceBus &bus, QString type = QStringLiteral("_wendloper._tcp"))
        : browser(bus.browser(std::move(type)))
    {
        cancel = browser->subscribe([this](const ServiceBrowserEvent &event) {
            // Recorded before the resolve request, so found stands ahead of resolved in the list.
            events.push_back(event);
            if (event.kind == Kind::found && resolveFound) {
                browser->resolve(event.service);
            }
        });
    }

    std::vector<Kind> kinds() const
    {
        std::vector<Kind> out;
        for (const ServiceBrowserEvent &event : events) {
            out.push_back(event.kind);
        }
        return out;
    }
};

TEST(InMemoryServiceBusTest, AnAnnouncementReachesAnotherNodesBrowserUntilWithdrawn)
{
    InMemoryServiceBus bus;
    InMemoryServicePublisher publisher;
    // The publisher needs the bus and its own addresses before the first publish, because the
    // resolved record is expected to carry exactly these addresses.
    publisher.bus = &bus;
    publisher.addresses = {QStringLiteral("192.168.1.5"), QStringLiteral("fd00::5")};
    LanAdvertiser advertiser(publisher);
    Watcher early(bus);
    Watcher otherType(bus, QStringLiteral("_other._tcp"));
    run(early.browser->initialize());
    run(early.browser->start());
    // This browser is started without an initialize() call, as are the later ones, so start() has
    // to work on its own.
    run(otherType.browser->start());

    run(advertiser.publish(service(4000, QStringLiteral("a1"))));
    settle();
    ASSERT_EQ(early.kinds(), (std::vector<Kind>{Kind::found, Kind::resolved}));
    EXPECT_EQ(early.events[0].service.port, 0); // a browse answer names the service only
    const BrowsedService &resolved = early.events[1].service;
    EXPECT_EQ(resolved.port, 4000);
    EXPECT_EQ(resolved.addresses, publisher.addresses);
    EXPECT_EQ(resolved.attributes.value(QStringLiteral("id")), QStringLiteral("a1"));

    // A browser started later finds what is already announced.
    Watcher late(bus);
    run(late.browser->start());
    settle();
    EXPECT_EQ(late.kinds(), (std::vector<Kind>{Kind::found, Kind::resolved}));

    // The advertiser replaces the record: withdrawn, then announced anew.
    run(advertiser.publish(service(4001, QStringLiteral("a1"))));
    settle();
    EXPECT_EQ(early.kinds(), (std::vector<Kind>{Kind::found, Kind::resolved, Kind::lost, Kind::found,
                                                Kind::resolved}));
    EXPECT_EQ(early.events.back().service.port, 4001);

    run(advertiser.publish(std::nullopt));
    settle();
    // Publishing nullopt takes the record away without a successor, so the last event is lost and
    // the bus holds no announcement.
    EXPECT_EQ(early.kinds().back(), Kind::lost);
    EXPECT_TRUE(bus.announced().empty());
    EXPECT_TRUE(otherType.events.empty());
}

TEST(InMemoryServiceBusTest, UpdatesReachResolvedBrowsersAndStopEndsDelivery)
{
    InMemoryServiceBus bus;
    Watcher watcher(bus);
    Watcher unresolved(bus);
    unresolved.resolveFound = false;
    run(watcher.browser->start());
    run(unresolved.browser->start());
    // 70000 does not fit a 16-bit port, so the bus has to carry the number through without
    // narrowing or rejecting it.
    BrowsedService record{QStringLiteral("Peer"), QStringLiteral("_wendloper._tcp"), 70000, {}, {}};
    bus.announce(record);
    settle();
    // Names are compared without regard to case, so this announcement changes the existing record
    // and causes no second found.
    record.instanceName = QStringLiteral("PEER"); // the same instance
    record.addresses = {QStringLiteral("10.0.0.1")};
    bus.announce(record);
    settle();
    EXPECT_EQ(watcher.kinds(), (std::vector<Kind>{Kind::found, Kind::resolved, Kind::updated}));
    EXPECT_EQ(watcher.events.back().service.port, 70000); // kept as announced
    // A browser that never resolved the service is not told about changes to its details.
    EXPECT_EQ(unresolved.kinds(), std::vector<Kind>{Kind::found});

    run(watcher.browser->stop());
    // The second stop must add nothing: found, resolved, updated and one stopped make the four
    // events counted below.
    run(watcher.browser->stop());
    watcher.browser->resolve(record);
    // Name and type both differ in case from the announced record, yet the withdrawal still has to
    // match it.
    bus.withdraw(QStringLiteral("peer"), QStringLiteral("_WENDLOPER._tcp"));
    settle();
    EXPECT_EQ(watcher.kinds().back(), Kind::stopped);
    EXPECT_EQ(watcher.events.size(), 4u);
    EXPECT_EQ(unresolved.kinds().back(), Kind::lost);

    // A cancelled subscription hears nothing; a destroyed browser drops what was queued.
    unresolved.cancel();
    bus.announce(record);
    Watcher gone(bus);
    run(gone.browser->start());
    // Destroyed before settle(), while the found event for the announced record is still waiting,
    // so nothing may reach the watcher.
    gone.browser.reset();
    settle();
    EXPECT_EQ(unresolved.kinds().back(), Kind::lost);
    EXPECT_TRUE(gone.events.empty());
}

TEST(InMemoryServiceBusTest, AnUnavailableNetworkFailsInitialize)
{
    InMemoryServiceBus bus;
    bus.setUnavailable(true);
    std::unique_ptr<ServiceBrowser> browser = bus.browser(QStringLiteral("_wendloper._tcp"));
    expectError<StateError>([&] { run(browser->initialize()); }, "Local service browsing unavailable: no mDNS service");
}

} // namespace

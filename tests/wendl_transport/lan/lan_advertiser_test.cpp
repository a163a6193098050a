/*
 * Tests that an advertiser keeps at most one service announced, however its publish calls arrive.
 * Each call states the wanted service, or nullopt for none, and the advertiser starts and stops
 * records at a fake publisher that logs starts, stops and what is announced now. A key made from
 * the service's content tells an unchanged service from a changed one. The fake can hold or fail
 * starts, which brings out overlapping calls and retries.
 */
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "lan/lan_advertiser.h"
#include "platform/in_memory_service_publisher.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// Attributes are given with id ahead of consent, which is not alphabetical; the tests on record
// order and key order depend on that.
LocalService service(quint16 port, QString id = QStringLiteral("a1"))
{
    return LocalService{QStringLiteral("Wendloper-0123456789"), QStringLiteral("_wendloper._tcp"), port,
                        {{QStringLiteral("id"), std::move(id)}, {QStringLiteral("consent"), QStringLiteral("1")}}};
}

// Reduces services to their ports in order, so that a whole start history can be compared in one
// line.
std::vector<quint16> ports(const std::vector<LocalService> &services)
{
    std::vector<quint16> out;
    for (const LocalService &s : services) {
        out.push_back(s.port);
    }
    return out;
}

TEST(LanAdvertiserTest, TheSameServiceStartsOnceAndAChangeReplacesIt)
{
    InMemoryServicePublisher publisher;
    LanAdvertiser advertiser(publisher);
    run(advertiser.publish(service(1)));
    // An identical service must cause neither a second start nor a stop.
    run(advertiser.publish(service(1)));
    EXPECT_EQ(ports(publisher.started), std::vector<quint16>{1});
    EXPECT_TRUE(publisher.stopped.empty());

    // Only the id differs here and the port stays 1, so a change of attributes alone is enough to
    // replace the record.
    run(advertiser.publish(service(1, QStringLiteral("b2"))));
    run(advertiser.publish(service(2, QStringLiteral("b2"))));
    EXPECT_EQ(ports(publisher.started), (std::vector<quint16>{1, 1, 2}));
    EXPECT_EQ(ports(publisher.announced), std::vector<quint16>{2});
    EXPECT_EQ(publisher.announced[0].attributes.at(QStringLiteral("id")), QStringLiteral("b2"));

    run(advertiser.publish(std::nullopt));
    EXPECT_TRUE(publisher.announced.empty());
}

TEST(LanAdvertiserTest, TheRecordIsPublishedInItsOwnOrder)
{
    // The key sorts the attributes (below); the publication keeps them as given.
    InMemoryServicePublisher publisher;
    LanAdvertiser advertiser(publisher);
    run(advertiser.publish(service(1)));
    ASSERT_EQ(publisher.announced.size(), 1u);
    QStringList keys;
    for (const auto &[key, value] : publisher.announced[0].attributes) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("id"), QStringLiteral("consent")}));
}

TEST(LanAdvertiserTest, QuickPublishesEndOnTheLast)
{
    InMemoryServicePublisher publisher;
    LanAdvertiser advertiser(publisher);
    // Set before the first publish, so that its start is still pending when the other two calls
    // arrive.
    publisher.holdStarts = true;
    Future<void> first = advertiser.publish(service(1));
    Future<void> second = advertiser.publish(service(2));
    Future<void> third = advertiser.publish(service(3));
    settle();
    // While the first start hangs, the later services wait and do not start beside it.
    EXPECT_EQ(ports(publisher.started), std::vector<quint16>{1});
    publisher.holdStarts = false;
    publisher.releaseStarts();
    run(first);
    // All three futures complete together; the second caller is not left waiting although its
    // service is never started.
    EXPECT_TRUE(second.isReady() && third.isReady());
    // Service 2 was overtaken by 3 before its turn came, so it never reaches the publisher.
    EXPECT_EQ(ports(publisher.started), (std::vector<quint16>{1, 3}));
    EXPECT_EQ(ports(publisher.announced), std::vector<quint16>{3});
}

TEST(LanAdvertiserTest, AFailedStartLeavesNothingAndTheNextPublishTriesAgain)
{
    InMemoryServicePublisher publisher;
    LanAdvertiser advertiser(publisher);
    publisher.failStarts = true;
    expectError<StateError>([&] { run(advertiser.publish(service(1))); },
                            QStringLiteral("Local service announcement unavailable: refused"));
    EXPECT_TRUE(publisher.announced.empty());
    publisher.failStarts = false;
    run(advertiser.publish(service(1)));
    // The log counts attempts, so port 1 appears twice: the failed start must not make the
    // advertiser think the service is already published.
    EXPECT_EQ(ports(publisher.started), (std::vector<quint16>{1, 1}));
    EXPECT_EQ(ports(publisher.announced), std::vector<quint16>{1});
}

TEST(LanAdvertiserTest, CloseWithdrawsAndRefusesLaterServices)
{
    InMemoryServicePublisher publisher;
    LanAdvertiser advertiser(publisher);
    run(advertiser.publish(service(1)));
    run(advertiser.close());
    EXPECT_TRUE(publisher.announced.empty());
    // Publishing after close completes without an error but starts nothing.
    run(advertiser.publish(service(2)));
    EXPECT_EQ(ports(publisher.started), std::vector<quint16>{1});
    EXPECT_TRUE(publisher.announced.empty());
}

TEST(LanAdvertiserTest, TheKeySortsTheAttributes)
{
    // The key lists consent before id although the service gives them the other way round, so
    // attribute order cannot make equal services look different.
    EXPECT_EQ(LanAdvertiser::keyOf(service(45821)).toStdString(),
              R"(["Wendloper-0123456789","_wendloper._tcp",45821,{"consent":"1","id":"a1"}])");
}

} // namespace

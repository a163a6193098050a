/*
 * Checks a bounded record of delivered keys and of the receipts claimed for them. Each test adds
 * pairs of key and packet id past a capacity, claims receipts at set times and compares what is
 * left, in order, through keysOf. All times are offsets from one fixed start, so the pause checks
 * do not depend on the real clock.
 */
#include "mesh/mesh_delivered_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using wendl::MeshDeliveredKeys;
using wendl::Timestamp;

namespace {

constexpr std::chrono::seconds kPause(1);
const Timestamp kStart = Timestamp::fromMillis(1'800'000'000'000);

Timestamp at(int ms)
{
    // The value is widened to 64 bits before the multiplication, so a large offset cannot overflow
    // int.
    return kStart.plusMicros(std::int64_t(ms) * 1000);
}

// Copies the keys in iteration order, so comparing the result checks the order as well as the
// content.
template<typename Map>
std::vector<QString> keysOf(const Map &map)
{
    std::vector<QString> out;
    for (const auto &[key, value] : map) {
        out.push_back(key);
    }
    return out;
}

using Keys = std::vector<QString>;

} // namespace

TEST(MeshDeliveredKeys, TheOldestDeliveryGoesFirstWithItsReceiptAndARedeliveredKeyKeepsItsPlace)
{
    MeshDeliveredKeys keys(3);
    keys.add("s:a", "a");
    keys.add("s:b", "b");
    keys.add("s:c", "c");
    EXPECT_TRUE(keys.claimReceipt("s:a", at(0), kPause));
    EXPECT_TRUE(keys.claimReceipt("s:c", at(0), kPause));
    keys.add("s:a", "a"); // a copy delivered again is no newer delivery
    EXPECT_EQ(keysOf(keys.deliveries()), (Keys{"s:a", "s:b", "s:c"}));

    // A fourth key in a record of three pushes out s:a, because adding it again did not renew its
    // place.
    keys.add("s:d", "d");
    EXPECT_EQ(keysOf(keys.deliveries()), (Keys{"s:b", "s:c", "s:d"}));
    EXPECT_FALSE(keys.contains("s:a"));
    EXPECT_FALSE(keys.containsPacket("a"));
    EXPECT_EQ(keysOf(keys.receipts()), (Keys{"s:c"})) << "a dropped delivery takes its receipt time";
    EXPECT_FALSE(keys.claimReceipt("s:c", at(500), kPause)) << "c's receipt time is kept";

    // These two push out s:b and s:c, and with s:c goes the last receipt time.
    keys.add("s:e", "e");
    keys.add("s:f", "f");
    EXPECT_EQ(keysOf(keys.deliveries()), (Keys{"s:d", "s:e", "s:f"}));
    EXPECT_EQ(keys.receiptCount(), 0u);
}

TEST(MeshDeliveredKeys, AReceiptRepeatsOnceThePauseHasPassedAndMovesToTheNewest)
{
    MeshDeliveredKeys keys(4);
    keys.add("s:a", "a");
    keys.add("s:b", "b");
    ASSERT_TRUE(keys.claimReceipt("s:a", at(0), kPause));
    ASSERT_TRUE(keys.claimReceipt("s:b", at(100), kPause));

    EXPECT_FALSE(keys.claimReceipt("s:a", at(999), kPause)) << "a copy within the pause shares the receipt";
    EXPECT_EQ(keysOf(keys.receipts()), (Keys{"s:a", "s:b"}));
    // Exactly one second after the first claim is enough, so the bound is inclusive.
    EXPECT_TRUE(keys.claimReceipt("s:a", at(1000), kPause));
    EXPECT_EQ(keysOf(keys.receipts()), (Keys{"s:b", "s:a"}));
    EXPECT_FALSE(keys.claimReceipt("s:a", at(1999), kPause)) << "the pause runs from the last receipt";
}

TEST(MeshDeliveredKeys, APacketIdStaysDeliveredWhileAnySendersKeyHoldsIt)
{
    MeshDeliveredKeys keys(2);
    keys.add("one:p", "p");
    keys.add("two:p", "p");
    // This drops one:p, but two:p still holds packet p; the next add drops that too.
    keys.add("one:q", "q");
    EXPECT_TRUE(keys.containsPacket("p"));
    keys.add("two:q", "q");
    EXPECT_FALSE(keys.containsPacket("p"));
    EXPECT_TRUE(keys.containsPacket("q"));
}

TEST(MeshDeliveredKeys, TheRoutersBoundHoldsDeliveriesAndReceipts)
{
    constexpr std::size_t bound = 8192;
    MeshDeliveredKeys keys(bound);
    for (std::size_t i = 0; i < 2 * bound; ++i) {
        const QString id = QString::number(i);
        keys.add("s:" + id, id);
        keys.claimReceipt("s:" + id, at(0), kPause);
        ASSERT_LE(keys.size(), bound);
        ASSERT_LE(keys.receiptCount(), bound);
    }
    // After 16384 adds the newest 8192 remain, so the oldest index left is 8192 and 8191 is gone.
    EXPECT_EQ(keys.deliveries().begin()->first, QStringLiteral("s:%1").arg(bound));
    EXPECT_EQ(keys.receipts().begin()->first, QStringLiteral("s:%1").arg(bound));
    EXPECT_FALSE(keys.containsPacket(QString::number(bound - 1)));
}

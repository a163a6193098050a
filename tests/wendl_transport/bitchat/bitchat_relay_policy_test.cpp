#include "bitchat/bitchat_relay_policy.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace wendl {
namespace {

using test::expectError;

const QByteArray local = QByteArray::fromHex("0102030405060708");
const QByteArray other = QByteArray::fromHex("1112131415161718");
const QByteArray someone = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
const QByteArray everyone(8, char(0xFF));

struct DecideCase {
    const char *name;
    int degree;
    int type;
    int ttl;
    std::optional<QByteArray> recipient;
    QByteArray sender;
    bool relay;
    int expectedTtl;
    int minimum;
    int maximum;
};

TEST(BitchatRelayPolicy, DecidesByTypeTtlDegreeAndAddress)
{
    const DecideCase cases[] = {
        {"announcement, 2 links", 2, 1, 7, {}, other, true, 6, 10, 40},
        {"announcement, 4 links keeps cap 7", 4, 1, 7, {}, other, true, 6, 60, 150},
        {"message, 4 links", 4, 2, 7, {}, other, true, 5, 60, 150},
        {"message, 7 links", 7, 2, 7, {}, other, true, 4, 80, 180},
        {"message, 12 links", 12, 2, 7, {}, other, true, 4, 100, 220},
        {"message, no link at all", 0, 2, 3, {}, other, true, 2, 10, 40},
        {"TTL 200 counts as 7", 2, 2, 200, {}, other, true, 6, 10, 40},
        {"TTL 2 still relays at 1", 12, 2, 2, {}, other, true, 1, 100, 220},
        {"TTL 1", 2, 2, 1, {}, other, false, 1, 0, 0},
        {"TTL 0", 2, 2, 0, {}, other, false, 0, 0, 0},
        {"TTL 200 kept as 7 when not relayed", 2, 33, 200, {}, other, false, 7, 0, 0},
        {"type 33", 2, 33, 7, {}, other, false, 7, 0, 0},
        {"type 160", 2, 160, 7, {}, other, false, 7, 0, 0},
        {"handshake, any degree", 12, 16, 7, someone, other, true, 6, 10, 35},
        {"broadcast handshake", 1, 16, 4, {}, other, true, 3, 10, 35},
        {"directed 17", 12, 17, 7, someone, other, true, 6, 20, 60},
        {"directed fragment", 12, 32, 7, someone, other, true, 6, 20, 60},
        {"broadcast 17 under the table", 7, 17, 7, {}, other, true, 4, 80, 180},
        {"17 to FF x8 is broadcast", 4, 17, 7, everyone, other, true, 5, 60, 150},
        {"broadcast fragment, 5 links", 5, 32, 7, {}, other, true, 6, 8, 25},
        {"broadcast fragment, 6 links", 6, 32, 7, {}, other, true, 4, 8, 25},
        {"type 41, 12 links", 12, 41, 3, {}, other, true, 2, 8, 25},
        {"own sender", 2, 2, 7, {}, local, false, 7, 0, 0},
        {"own sender of a handshake", 2, 16, 7, someone, local, false, 7, 0, 0},
        {"addressed to us", 2, 17, 7, local, other, false, 7, 0, 0},
        {"handshake addressed to us", 2, 16, 7, local, other, false, 7, 0, 0},
        {"directed 2 to someone else under the table", 4, 2, 7, someone, other, true, 5, 60, 150},
    };
    for (const DecideCase &c : cases) {
        SCOPED_TRACE(c.name);
        BitchatFrame::Options options;
        options.recipient = c.recipient;
        const BitchatFrame frame = BitchatFrame::v1("payload", c.sender, 1'700'000'000'000ULL, c.ttl, c.type, options);
        const BitchatRelayDecision decision = BitchatRelayPolicy::decide(c.degree, frame, local);
        EXPECT_EQ(decision.relay(), c.relay);
        EXPECT_EQ(decision.ttl(), c.expectedTtl);
        EXPECT_EQ(decision.minimumDelayMilliseconds(), c.minimum);
        EXPECT_EQ(decision.maximumDelayMilliseconds(), c.maximum);
        const std::optional<QByteArray> bytes = decision.bytes();
        ASSERT_EQ(bytes.has_value(), c.relay);
        if (bytes) {
            // Only the TTL byte changes.
            QByteArray expected = frame.byteArray();
            expected[2] = char(c.expectedTtl);
            EXPECT_EQ(*bytes, expected);
        }
    }
}

TEST(BitchatRelayPolicy, RefusesABadContext)
{
    const BitchatFrame frame = BitchatFrame::v1("payload", other, 1, 7, 2);
    expectError([&] { BitchatRelayPolicy::decide(-1, frame, local); },
                QStringLiteral("Invalid original Bitchat relay context"));
    expectError([&] { BitchatRelayPolicy::decide(2, frame, local.left(7)); },
                QStringLiteral("Invalid original Bitchat relay context"));
    expectError([&] { BitchatRelayPolicy::decide(2, frame, local + "x"); },
                QStringLiteral("Invalid original Bitchat relay context"));
}

} // namespace
} // namespace wendl

/*
 * Tests the sliding-window limits on handshakes and messages, per peer and for all peers together,
 * and the faults that close a budget permanently. Time, ownership and clock failure are plain
 * fields that the tests change between calls, so window edges are hit to the microsecond.
 */
#include "bitchat/bitchat_owned_session.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wendl {
namespace {

QByteArray peer(int n)
{
    QByteArray id(8, '\0');
    id[7] = char(n);
    return id;
}

// The callbacks capture this, so a copied or moved Budget would still read the fields of the
// original. The fields come before the budget so that they are initialised when its constructor
// receives the callbacks.
struct Budget {
    std::int64_t now = 1'700'000'000'000'000;
    bool owner = true;
    bool clockThrows = false;
    BitchatNoiseBudget budget{[this] {
                                  if (clockThrows) {
                                      throw std::runtime_error("clock");
                                  }
                                  return Timestamp::fromMicros(now);
                              },
                              [this] { return owner; }};
};

TEST(BitchatNoiseBudget, LimitsAllPeersAndEachPeerInsideTheWindowAndForgetsAfterIt)
{
    struct Case {
        const char *name;
        bool handshake;
        int perPeer;
        int total;
        std::int64_t window;
    };
    const Case cases[] = {
        {"handshakes", true, 10, 30, 60'000'000},
        {"messages", false, 100, 500, 1'000'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Budget b;
        auto allow = [&](const QByteArray &id) {
            return c.handshake ? b.budget.allowHandshake(id) : b.budget.allowMessage(id);
        };
        for (int i = 0; i < c.perPeer; ++i) {
            ASSERT_TRUE(allow(peer(0)));
        }
        EXPECT_FALSE(allow(peer(0)));
        int admitted = c.perPeer;
        // Fills the total with fresh peers, none above its own limit. For handshakes, peer 0 used
        // 10, and peers 1 and 2 add 10 each to reach 30.
        for (int p = 1; admitted < c.total; ++p) {
            for (int i = 0; i < c.perPeer && admitted < c.total; ++i, ++admitted) {
                ASSERT_TRUE(allow(peer(p)));
            }
        }
        // Peer 200 has no admissions yet, so only the total can refuse it.
        EXPECT_FALSE(allow(peer(200)));
        // Exactly one window later the oldest records are not after now - window: they leave.
        b.now += c.window;
        EXPECT_TRUE(allow(peer(0)));
        EXPECT_TRUE(allow(peer(200)));
        EXPECT_FALSE(b.budget.isClosed());
    }
}

TEST(BitchatNoiseBudget, ARefusalLeavesNoRecord)
{
    Budget b;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(b.budget.allowHandshake(peer(1)));
        // Spaces the ten admissions one second apart, at 0 to 9 s, so that they leave the window
        // one at a time.
        b.now += 1'000'000;
    }
    // Refused many times at the limit; as soon as the first admission leaves, one more is taken.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(b.budget.allowHandshake(peer(1)));
    }
    // At 60 s only the admission from 0 s has left, which frees a single place. Had the five
    // refusals at 10 s been recorded, they would still fill the window and this call would fail.
    b.now = 1'700'000'000'000'000 + 60'000'000;
    EXPECT_TRUE(b.budget.allowHandshake(peer(1)));
    EXPECT_FALSE(b.budget.allowHandshake(peer(1)));
}

TEST(BitchatNoiseBudget, FaultsCloseItForGoodAndABadPeerIdIsRefusedEvenClosed)
{
    struct Case {
        const char *name;
        void (*fault)(Budget &);
    };
    const Case cases[] = {
        {"backwards clock", [](Budget &b) { b.now -= 1; }},
        {"owner gone", [](Budget &b) { b.owner = false; }},
        {"clock error", [](Budget &b) { b.clockThrows = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Budget b;
        ASSERT_TRUE(b.budget.allowMessage(peer(1)));
        c.fault(b);
        // The refusal comes from the fault, since one earlier message is far below the limit of
        // 100.
        EXPECT_FALSE(b.budget.allowMessage(peer(1)));
        EXPECT_TRUE(b.budget.isClosed());
    }
    Budget b;
    b.budget.close();
    EXPECT_FALSE(b.budget.allowHandshake(peer(1)));
    // The ID length is checked before the closed state: a valid ID gets false here, a 7-byte one
    // still throws.
    test::expectError<FormatError>([&] { b.budget.allowHandshake(QByteArray(7, '\0')); },
                                   QStringLiteral("Invalid Bitchat budget peer ID"));
    Budget open;
    test::expectError<FormatError>([&] { open.budget.allowMessage(QByteArray(7, '\0')); },
                                   QStringLiteral("Invalid Bitchat budget peer ID"));
    // A malformed ID is the caller's error and does not close the budget, unlike the faults above.
    EXPECT_FALSE(open.budget.isClosed());
}

} // namespace
} // namespace wendl

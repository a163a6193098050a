/*
 * Checks the rate limits on Noise handshakes and recoveries and the age limit of sessions against
 * a clock that the tests move by hand. Each test builds its own clock and policy, makes claims,
 * advances the time and claims again, so that the edges of the windows are hit exactly and without
 * waiting.
 */
#include "core/protocol_clock.h"
#include "session/noise_recovery_policy.h"
#include "session/noise_session_policy.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using namespace std::chrono_literals;

// The policy reads the time through the clock's function, so advancing time moves its windows. The
// clock is built from time, which therefore has to be declared first.
struct PolicyClock {
    ManualTimeSource time;
    ProtocolClock clock{time};
};

// Ten claims at 0 to 9 s fill the limit of key A. The eleventh, at 10 s, is refused without
// counting as a start, and key B has its own allowance.
TEST(NoiseSessionPolicy, TenthClaimForAKeyPassesEleventhFailsOtherKeysStillPass)
{
    PolicyClock c;
    NoiseSessionPolicy policy(c.clock.nowFunction());
    EXPECT_EQ(policy.handshakeStarts(), 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(policy.claim(QStringLiteral("A"))) << i;
        c.time.advance(1s);
    }
    EXPECT_FALSE(policy.claim(QStringLiteral("A")));
    EXPECT_EQ(policy.handshakeStarts(), 10) << "a refusal starts no handshake";
    EXPECT_TRUE(policy.claim(QStringLiteral("B")));
    EXPECT_EQ(policy.handshakeStarts(), 11);
}

// Thirty different keys keep each key far below its own limit, so only the limit across all keys
// can refuse here.
TEST(NoiseSessionPolicy, ThirtyFirstClaimFailsForEveryKeyUntilTheOldestIsSixtySecondsOld)
{
    PolicyClock c;
    NoiseSessionPolicy policy(c.clock.nowFunction());
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(policy.claim(QString::number(i)));
        c.time.advance(1s);
    }
    // Now 30 s after the first claim.
    EXPECT_FALSE(policy.claim(QStringLiteral("fresh")));
    EXPECT_FALSE(policy.claim(QStringLiteral("0")));
    EXPECT_EQ(policy.retryAfter(QStringLiteral("fresh")), 30s);
    c.time.advance(29s);
    EXPECT_FALSE(policy.claim(QStringLiteral("fresh")));
    EXPECT_EQ(policy.retryAfter(QStringLiteral("fresh")), 1s);
    c.time.advance(1s);
    // The claim made exactly 60 s ago no longer counts.
    EXPECT_EQ(policy.retryAfter(QStringLiteral("fresh")), 0s);
    // Only the claim made at 0 s has left the window. This one takes the free place, so the next
    // key is refused again.
    EXPECT_TRUE(policy.claim(QStringLiteral("fresh")));
    EXPECT_FALSE(policy.claim(QStringLiteral("other")));
    EXPECT_EQ(policy.handshakeStarts(), 31) << "a running total, not the window's claims";
}

TEST(NoiseSessionPolicy, RetryAfterWaitsForTheOldestClaimOfTheBlockedKey)
{
    PolicyClock c;
    NoiseSessionPolicy policy(c.clock.nowFunction());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(policy.claim(QStringLiteral("A")));
        // No advance after the tenth claim: the claims lie at 0, 5, up to 45 s, and the clock
        // stands at 45 s. The oldest leaves at 60 s, hence the wait of 15 s.
        c.time.advance(i < 9 ? 5s : 0s);
    }
    EXPECT_EQ(policy.retryAfter(QStringLiteral("A")), 15s); // at 45 s
    c.time.advance(5s);
    EXPECT_EQ(policy.retryAfter(QStringLiteral("A")), 10s); // at 50 s
    EXPECT_EQ(policy.retryAfter(QStringLiteral("B")), 0s);
    c.time.advance(10s);
    EXPECT_EQ(policy.retryAfter(QStringLiteral("A")), 0s); // at 60 s
    EXPECT_TRUE(policy.claim(QStringLiteral("A")));
}

TEST(NoiseSessionPolicy, SessionsExpireAtTwentyFourHoursAndWhenOpenedInTheFuture)
{
    PolicyClock c;
    // Leaves room for opening times as far back as 30 hours.
    c.time.advance(48h);
    const NoiseSessionPolicy policy(c.clock.nowFunction());
    const Timestamp now = c.clock.now();
    const auto ago = [&now](Micros age) { return now.plusMicros(-age.count()); };
    EXPECT_FALSE(policy.expired(now));
    EXPECT_FALSE(policy.expired(ago(24h - 1s)));
    EXPECT_TRUE(policy.expired(ago(24h)));
    // A negative age puts the opening one second into the future, which counts as expired.
    EXPECT_TRUE(policy.expired(ago(-1s)));
    EXPECT_TRUE(policy.expired(ago(30h)));
}

TEST(NoiseRecoveryPolicy, OneRecoveryPerPeerAndSessionWithinAMinute)
{
    PolicyClock c;
    NoiseRecoveryPolicy policy(c.clock.nowFunction());
    EXPECT_TRUE(policy.claim(QStringLiteral("peer"), QStringLiteral("s1")));
    c.time.advance(59s);
    EXPECT_FALSE(policy.claim(QStringLiteral("peer"), QStringLiteral("s1")));
    EXPECT_TRUE(policy.claim(QStringLiteral("peer"), QStringLiteral("s2")));
    c.time.advance(1s);
    // The first claim is now 60 s old. The refusal at 59 s did not extend the wait.
    EXPECT_TRUE(policy.claim(QStringLiteral("peer"), QStringLiteral("s1")));
}

// Ten sessions of one peer use up its allowance although each session is new. All were claimed at
// the same instant, so they leave the window together after 60 s.
TEST(NoiseRecoveryPolicy, APeerWithTenRecoveriesInTheWindowIsRefusedForNewSessions)
{
    PolicyClock c;
    NoiseRecoveryPolicy policy(c.clock.nowFunction());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(policy.claim(QStringLiteral("peer"), QString::number(i)));
    }
    EXPECT_FALSE(policy.claim(QStringLiteral("peer"), QStringLiteral("10")));
    EXPECT_TRUE(policy.claim(QStringLiteral("other"), QStringLiteral("10")));
    c.time.advance(60s);
    EXPECT_TRUE(policy.claim(QStringLiteral("peer"), QStringLiteral("10")));
}

} // namespace
} // namespace wendl

/*
 * Checks the ways of noticing that the other side has gone: answered heartbeat challenges,
 * activity ordinals with battery readings, and growth of a received media counter. In each of them
 * accepted progress restarts a 30-second limit, refused input does not, and a loss, once seen, is
 * permanent. The tests move a plain clock variable that the objects read through a callback, so
 * the limits are met exactly.
 */
#include "monitor/baby_monitor_challenges.h"
#include "monitor/baby_monitor_rtp_health.h"

#include "core/errors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;
using namespace std::chrono_literals;
using wendl::test::expectError;

namespace {

const QString session = QStringLiteral("sessionsessionsession000");
const QString peer = QString(64, u'b');

struct ChallengesFixture : ::testing::Test {
    Micros clock = 50s;
    bool open = true;
    std::int64_t sequence = 0;
    // Declared after clock and open because its callbacks read them; a test changes either one
    // between calls.
    BabyMonitorChallenges challenges{[this] { return open; }, [this] { return clock; }, peer, session};

    std::optional<BabyMonitorSignal> issue() { return challenges.issue(sequence++); }
    // The default sequence is the same for every reply, and several such replies are accepted in
    // one test, so a reply is matched by its challenge text and not by its sequence.
    static BabyMonitorSignal replyTo(const BabyMonitorSignal &challenge, std::int64_t sequence = 100)
    {
        return BabyMonitorSignal(BabyMonitorMethod::heartbeat, sequence, session,
                                 {.challenge = challenge.challenge(), .reply = true, .state = 70});
    }
};

TEST_F(ChallengesFixture, IssuesAtMostOneEveryFiveSeconds)
{
    const std::optional<BabyMonitorSignal> first = issue();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method(), BabyMonitorMethod::heartbeat);
    EXPECT_EQ(first->session(), session);
    EXPECT_EQ(first->reply(), false);
    EXPECT_EQ(first->state(), Json(-1));
    EXPECT_EQ(first->sequence(), 0);
    for (int i = 0; i < 3; ++i) {
        clock += 5s;
        const auto next = issue();
        ASSERT_TRUE(next);
        EXPECT_NE(next->challenge(), first->challenge());
        ASSERT_TRUE(challenges.receiveReply(peer, replyTo(*next)));
    }
    // The interval runs from the last issued challenge. The refused call at 4.9 seconds does not
    // restart it, so another 0.1 seconds is enough.
    clock += 4900ms;
    EXPECT_FALSE(issue());
    clock += 100ms;
    EXPECT_TRUE(issue());
}

TEST_F(ChallengesFixture, CountsAReplyOnceAndOnlyWithinThirtySeconds)
{
    const auto first = *issue();
    clock += 29900ms;
    // Another peer, another session or a request do not spend the challenge.
    EXPECT_FALSE(challenges.receiveReply(QString(64, u'c'), replyTo(first)));
    EXPECT_FALSE(challenges.receiveReply(
        peer, BabyMonitorSignal(BabyMonitorMethod::heartbeat, 1, QStringLiteral("othersessionothersession"),
                                {.challenge = first.challenge(), .reply = true, .state = 70})));
    EXPECT_FALSE(challenges.receiveReply(
        peer, BabyMonitorSignal(BabyMonitorMethod::heartbeat, 1, session,
                                {.challenge = first.challenge(), .reply = false, .state = -1})));
    EXPECT_TRUE(challenges.receiveReply(peer, replyTo(first)));
    EXPECT_FALSE(challenges.receiveReply(peer, replyTo(first)));

    const auto late = *issue();
    // The limit excludes its end: a reply exactly 30 seconds after its challenge is too late.
    clock += 30s;
    EXPECT_FALSE(challenges.receiveReply(peer, replyTo(late)));
    EXPECT_TRUE(challenges.linkLost());
}

TEST_F(ChallengesFixture, OnlyTheLaterIssuedOfTwoReversedRepliesCounts)
{
    const auto first = *issue();
    clock += 5s;
    const auto second = *issue();
    // Counting the reply to the second challenge also discards the older one, which leaves nothing
    // outstanding.
    EXPECT_TRUE(challenges.receiveReply(peer, replyTo(second)));
    EXPECT_FALSE(challenges.receiveReply(peer, replyTo(first)));
    EXPECT_EQ(challenges.outstanding(), 0u);
}

TEST_F(ChallengesFixture, LatchesTheLossAfterThirtySecondsWithoutACountedReply)
{
    const auto first = *issue();
    clock += 10s;
    ASSERT_TRUE(challenges.receiveReply(peer, replyTo(first)));
    // The limit runs from the counted reply at 60 seconds, not from the challenge at 50, so the
    // link holds at 89.999 seconds and is lost at 90. The loss also drops the challenge issued one
    // millisecond earlier.
    clock += 29999ms;
    EXPECT_FALSE(challenges.linkLost());
    const auto pending = *issue();
    clock += 1ms;
    EXPECT_TRUE(challenges.linkLost());
    EXPECT_FALSE(challenges.receiveReply(peer, replyTo(pending)));
    EXPECT_FALSE(issue());
    EXPECT_EQ(challenges.outstanding(), 0u);
}

TEST_F(ChallengesFixture, ClosesWhenTheSessionIsNoLongerOpen)
{
    const auto first = *issue();
    open = false;
    // The closed state is noticed by this call; after it, setting open to true again changes
    // nothing.
    EXPECT_TRUE(challenges.linkLost());
    open = true;
    EXPECT_TRUE(challenges.linkLost());
    EXPECT_FALSE(challenges.receiveReply(peer, replyTo(first)));
}

TEST(BabyMonitorChallenges, ChecksItsArguments)
{
    const auto now = [] { return Micros(0); };
    const auto open = [] { return true; };
    expectError([&] { BabyMonitorChallenges(open, now, peer, QStringLiteral("short")); },
                QStringLiteral("Invalid inventory ID"));
    expectError<ArgumentError>([&] { BabyMonitorChallenges(open, now, QString(), session); },
                               QStringLiteral("Invalid monitor peer"));
    expectError<ArgumentError>([&] { BabyMonitorChallenges(open, now, QString(257, u'p'), session); },
                               QStringLiteral("Invalid monitor peer"));
}

TEST(BabyMonitorHealth, ReportsEachBatteryBandOnceUntilANormalReading)
{
    BabyMonitorHealth health([] { return Micros(0); });
    using Band = BabyMonitorBatteryBand;
    // A band is reported on entry and when it gets worse. After 8 is reported as critical, a rise
    // to 15 is silent; 25 is normal and rearms the reports, so the next 15 counts as low again. An
    // absent reading, 101 and -1 report nothing.
    const std::vector<std::pair<std::optional<std::int64_t>, std::optional<Band>>> readings = {
        {50, std::nullopt}, {15, Band::low},     {15, std::nullopt}, {8, Band::critical},
        {15, std::nullopt}, {25, std::nullopt},  {15, Band::low},    {std::nullopt, std::nullopt},
        {101, std::nullopt}, {-1, std::nullopt}, {10, Band::critical}, {0, std::nullopt},
    };
    for (const auto &[percent, band] : readings) {
        SCOPED_TRACE(percent ? *percent : -99);
        EXPECT_EQ(health.receiveBattery(percent), band);
    }
    EXPECT_EQ(babyMonitorBatteryBand(20), Band::low);
    EXPECT_EQ(babyMonitorBatteryBand(21), Band::normal);
    EXPECT_EQ(babyMonitorBatteryBand(100), Band::normal);
}

TEST(BabyMonitorHealth, CountsOnlyRisingOrdinalsInRange)
{
    Micros clock = 0s;
    BabyMonitorHealth health([&] { return clock; });
    EXPECT_FALSE(health.receiveActivity(-1));
    // Ordinals run from 0 to 4294967295, the unsigned 32-bit range, and each must exceed the last
    // accepted one.
    EXPECT_FALSE(health.receiveActivity(4294967296));
    EXPECT_TRUE(health.receiveActivity(0));
    EXPECT_FALSE(health.receiveActivity(0));
    // The ordinal accepted at 29 seconds restarts the limit: 58 is 29 seconds later and still
    // fine, 59 is 30 seconds later and lost. Setting the clock back to zero does not undo that.
    clock = 29s;
    EXPECT_TRUE(health.receiveActivity(4294967295));
    clock = 58s;
    EXPECT_FALSE(health.linkLost());
    clock = 59s;
    EXPECT_TRUE(health.linkLost());
    clock = 0s;
    EXPECT_TRUE(health.linkLost());
}

TEST(BabyMonitorRtpHealth, CountsOnlyGrowthUnderOneStatisticsId)
{
    Micros clock = 0s;
    BabyMonitorRtpHealth rtp([&] { return clock; });
    EXPECT_FALSE(rtp.observe(1000, QString()));
    EXPECT_FALSE(rtp.observe(1000, QString(257, u's')));
    // The counter may go up to 9007199254740991, which is 2 to the power of 53 minus 1. The three
    // refused calls do not bind the object to an id; the first accepted one does, so a larger
    // count under another id is refused.
    EXPECT_FALSE(rtp.observe(9007199254740992, QStringLiteral("in")));
    EXPECT_TRUE(rtp.observe(1000, QStringLiteral("in")));
    EXPECT_FALSE(rtp.observe(1000, QStringLiteral("in")));
    EXPECT_FALSE(rtp.observe(2000, QStringLiteral("other")));
    EXPECT_FALSE(rtp.observe(500, QStringLiteral("in")));
    clock = 29s;
    EXPECT_TRUE(rtp.observe(9007199254740991, QStringLiteral("in")));
    clock = 59s;
    EXPECT_TRUE(rtp.linkLost());
    EXPECT_FALSE(rtp.observe(9007199254740991, QStringLiteral("in")));

    BabyMonitorRtpHealth closed([] { return Micros(0); });
    // Closing counts as a loss at once, with no time passed on the clock.
    closed.close();
    EXPECT_TRUE(closed.linkLost());
    EXPECT_FALSE(closed.observe(1, QStringLiteral("in")));
}

} // namespace

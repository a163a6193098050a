/*
 * Checks the proof of work a flag carries and the policy that decides when flags hide a post. The
 * first half mines nonces for fixed post and flagger ids, then verifies them and the smaller ones
 * separately; two kinds of hand-driven clock let a test stop the search at its yield and move time
 * there. The second half builds lists of flags from a table and passes them to the standard policy
 * with a set of eligible sources, a current time and a callback that names decisive flaggers.
 */
#include "safety/area_flag.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;
using namespace std::chrono_literals;

namespace {

// Part of the hashed input, as is the post id. Changing a character here makes both expected
// nonces below, 22 and 1167, wrong.
const QString kFlagger = QString(64, u'a');
// Fixtures found offline: the smallest valid nonce of this post id with kFlagger is 22; of the
// second one it is 1167, past the first yield at 1023.
const QString kSmallNoncePost = QStringLiteral("post00000000000000000000");
// 1167 lies after the first 1024 tries and before the second 1024 are used up, so mining this post
// waits exactly once. The tests below rely on that when they release a single timer.
const QString kLargeNoncePost = QStringLiteral("post00000000000000000021");

// A clock whose elapsed time moves only when told and whose timers run only when told, so a test
// can move time while the proof is suspended at a yield.
class SteppedClock final : public TimeSource {
public:
    // Public so that a test can set it directly; both `now` and `elapsed` read it, so the two
    // cannot drift apart.
    Micros now_elapsed{0};
    std::vector<std::function<void()>> pending;

    Timestamp now() const override { return Timestamp::fromMicros(now_elapsed.count()); }
    Micros elapsed() const override { return now_elapsed; }
    // The delay is ignored and the callback waits in `pending` until `runNext`. The returned
    // handle has no link to it: cancelling or destroying the handle leaves the callback queued.
    std::unique_ptr<Timer> singleShot(Micros, std::function<void()> callback) override
    {
        pending.push_back(std::move(callback));
        return std::make_unique<Handle>();
    }
    // Gives no timer at all, so this clock suits code that uses single shots alone.
    std::unique_ptr<Timer> periodic(Micros, std::function<void()>) override { return nullptr; }

    void runNext()
    {
        // Leaves `runNext` before `front` is called on an empty vector, which would be undefined
        // behaviour.
        ASSERT_FALSE(pending.empty());
        // The callback is taken out of the queue before it runs, oldest first. Running it resumes
        // the mining, which may queue another timer and so make the vector reallocate under a
        // callback still stored in it.
        auto callback = std::move(pending.front());
        pending.erase(pending.begin());
        callback();
    }

private:
    struct Handle final : Timer {
        void cancel() override {}
        bool isActive() const override { return false; }
    };
};

PeerProfile profile(const QString &id)
{
    PeerProfile peer;
    peer.id = id;
    peer.name = QStringLiteral("flagger");
    return peer;
}

} // namespace

// 22 is below 1023, so the search ends before its first yield and the clock need not be moved. The
// loop checks the nonces 0 to 21 one by one, which proves that the result is the smallest and not
// just a valid one.
TEST(AreaFlag, MineFindsTheSmallestNonceWhoseDigestStartsWithAZeroByte)
{
    ManualTimeSource time;
    EXPECT_EQ(test::run(AreaFlag::mine(kSmallNoncePost, kFlagger, time)), 22);
    EXPECT_TRUE(AreaFlag::validWork(kSmallNoncePost, kFlagger, 22));
    for (std::int64_t nonce = 0; nonce < 22; ++nonce) {
        EXPECT_FALSE(AreaFlag::validWork(kSmallNoncePost, kFlagger, nonce)) << nonce;
    }
}

// Each line changes one character of a valid triple: the end of the post id, the case of its first
// letter, the start of the flagger id. A zero first byte turns up by chance about once in 256
// digests, so another changed id might pass with 22; these are known not to.
TEST(AreaFlag, ProofBindsThePostIdAndTheFlaggerId)
{
    EXPECT_FALSE(AreaFlag::validWork(QStringLiteral("post00000000000000000001"), kFlagger, 22));
    EXPECT_FALSE(AreaFlag::validWork(QStringLiteral("Post00000000000000000000"), kFlagger, 22));
    EXPECT_FALSE(AreaFlag::validWork(kSmallNoncePost, QStringLiteral("b") + QString(63, u'a'), 22));
}

TEST(AreaFlag, MineYieldsAfterEvery1024TriesAndGoesOnWithTheSmallestNonce)
{
    ManualTimeSource time;
    // The search starts with the call itself and runs up to its first wait, so the timer can be
    // checked before anything awaits the task.
    QCoro::Task<std::int64_t> mining = AreaFlag::mine(kLargeNoncePost, kFlagger, time);
    EXPECT_EQ(time.pendingTimers(), 1); // suspended after nonce 1023
    // Moving by nothing is enough to fire the timer, which shows that the yield asks for no real
    // delay. The search then finishes within the next batch, hence no timer is left.
    time.advance(0us);
    EXPECT_EQ(time.pendingTimers(), 0);
    const std::int64_t nonce = test::run(std::move(mining));
    EXPECT_EQ(nonce, 1167);
    for (std::int64_t smaller = 0; smaller < nonce; ++smaller) {
        ASSERT_FALSE(AreaFlag::validWork(kLargeNoncePost, kFlagger, smaller)) << smaller;
    }
}

TEST(AreaFlag, MineFailsOnceTwoSecondsHavePassedBeforeATry)
{
    SteppedClock clock;
    // If the limit were measured from the clock's zero, the 5 seconds would already exceed it and
    // the search would fail before queuing its timer. The pending entry below shows that it got as
    // far as the yield.
    clock.now_elapsed = 5s; // the stopwatch starts with the call, not with the clock
    QCoro::Task<std::int64_t> mining = AreaFlag::mine(kLargeNoncePost, kFlagger, clock);
    ASSERT_EQ(clock.pending.size(), 1u);
    // Exactly two seconds after the start already counts as too late; the second half stops one
    // microsecond short of that and succeeds. The clock stands still after `runNext`, so the
    // remaining tries up to 1167 take no time.
    clock.now_elapsed += 2s;
    clock.runNext();
    test::expectError<StateError>([&] { test::run(std::move(mining)); }, QStringLiteral("Flag proof unavailable"));

    SteppedClock patient;
    QCoro::Task<std::int64_t> justInTime = AreaFlag::mine(kLargeNoncePost, kFlagger, patient);
    patient.now_elapsed += 2s - 1us;
    patient.runNext();
    EXPECT_EQ(test::run(std::move(justInTime)), 1167);
}

namespace {

// One row for the hiding rule. `eligibleCount` of 3 makes the sources s0, s1 and s2 eligible, so
// "local", "restored" and "elsewhere" are outside the set in every row. A null `decisiveFlagger`
// means that no flagger is decisive.
struct FlagCase {
    const char *name;
    int eligibleCount;
    // (flagger, source, deadline offset from now in microseconds)
    std::vector<std::tuple<const char *, const char *, std::int64_t>> flags;
    const char *decisiveFlagger;
    bool hidden;
};

} // namespace

TEST(AreaFlagPolicy, FlaggedCountsDistinctEligibleSourcesThroughDistinctFlaggers)
{
    const QString post = QStringLiteral("post-1");
    const Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    // One microsecond past now, the shortest deadline that still counts; an offset of 0 is the
    // first that does not.
    const std::int64_t live = 1;
    // Both a count of 3 and a share of 0.3 must be reached, limits included: 3 of 10 is 0.3 and
    // hides, 3 of 11 is about 0.27 and does not, 2 of 2 fails on the count. Sources and flaggers
    // must both be distinct, so f0 through s0 with f1 through s1 and s2 makes two. A decisive
    // flagger needs neither count nor share, but its deadline must still lie ahead.
    const FlagCase cases[] = {
        {"3 of 10 eligible sources", 10, {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", live}}, nullptr, true},
        {"3 of 11 eligible sources", 11, {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", live}}, nullptr, false},
        {"5 of 20 eligible sources", 20,
         {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", live}, {"f3", "s3", live}, {"f4", "s4", live}},
         nullptr, false},
        {"6 of 20 eligible sources", 20,
         {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", live}, {"f3", "s3", live}, {"f4", "s4", live},
          {"f5", "s5", live}},
         nullptr, true},
        {"5 flaggers through one link", 3,
         {{"f0", "s0", live}, {"f1", "s0", live}, {"f2", "s0", live}, {"f3", "s0", live}, {"f4", "s0", live}},
         nullptr, false},
        {"one flagger through three links", 3, {{"f0", "s0", live}, {"f0", "s1", live}, {"f0", "s2", live}}, nullptr,
         false},
        {"a counted flagger's second link adds nothing", 3,
         {{"f0", "s0", live}, {"f1", "s1", live}, {"f1", "s2", live}}, nullptr, false},
        {"2 eligible sources can never hide", 2, {{"f0", "s0", live}, {"f1", "s1", live}}, nullptr, false},
        {"deadline equal to now does not count", 3, {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", 0}}, nullptr,
         false},
        {"ineligible sources do not count", 3, {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "elsewhere", live}},
         nullptr, false},
        {"local and restored flags count only as decisive", 3,
         {{"f0", "local", live}, {"f1", "restored", live}, {"f2", "s2", live}}, nullptr, false},
        {"a decisive local flag hides at once", 0, {{"f0", "local", live}}, "f0", true},
        {"a decisive flagger past its deadline does not", 10, {{"f0", "s0", 0}}, "f0", false},
        {"no eligible sources and no decisive flagger", 0,
         {{"f0", "s0", live}, {"f1", "s1", live}, {"f2", "s2", live}}, "nobody", false},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.name);
        QSet<QString> eligible;
        for (int i = 0; i < c.eligibleCount; ++i) {
            eligible.insert(QStringLiteral("s%1").arg(i));
        }
        std::vector<AreaFlag> flags;
        for (const auto &[flagger, source, offset] : c.flags) {
            flags.push_back(AreaFlag{QStringLiteral("flag-%1").arg(flags.size()), post, QString::fromLatin1(source),
                                     profile(QString::fromLatin1(flagger)), now.plusMicros(offset)});
        }
        // With no decisive flagger this is a null string, which equals none of the table's ids, as
        // they are all non-empty.
        const QString decisive = c.decisiveFlagger ? QString::fromLatin1(c.decisiveFlagger) : QString();
        EXPECT_EQ(AreaFlagPolicy::standard.flagged(post, flags, eligible, now,
                                                   [&](const PeerProfile &flagger) { return flagger.id == decisive; }),
                  c.hidden);
    }
}

TEST(AreaFlagPolicy, FlagsForOtherPostsAreSkippedBeforeTheDecisiveTest)
{
    const Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    // The flag is live, comes from an eligible source and would be decisive, so its post id is the
    // one thing that keeps it from hiding the post.
    std::vector<AreaFlag> flags{
        AreaFlag{QStringLiteral("a"), QStringLiteral("other"), QStringLiteral("s0"), profile(QStringLiteral("f0")),
                 now.plusMicros(1)},
    };
    // Counting the calls shows more than the verdict does: the callback must not even be asked
    // about a flag for another post.
    int asked = 0;
    const auto decisive = [&](const PeerProfile &) {
        ++asked;
        return true;
    };
    EXPECT_FALSE(AreaFlagPolicy::standard.flagged(QStringLiteral("post-1"), flags, {QStringLiteral("s0")}, now, decisive));
    EXPECT_EQ(asked, 0);
    // The table above is worked out from these two limits; changing either of them means
    // recalculating its rows.
    EXPECT_EQ(AreaFlagPolicy::standard.minimumCount(), 3);
    EXPECT_DOUBLE_EQ(AreaFlagPolicy::standard.minimumShare(), 0.3);
}

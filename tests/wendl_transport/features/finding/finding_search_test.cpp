// The target's search tickets, search state and leases on a manual protocol clock.
#include "features/finding/finding_search.h"
#include "features/finding/finding_search_tickets.h"

#include "core/errors.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

// Times in these tests are microseconds, so 20 * second - 1 is the last microsecond before 20 s
// are up.
constexpr std::int64_t second = 1'000'000;
const QString grantId = QStringLiteral("GGGGGGGGGGGGGGGGGGGGGGGG");

// Pads the index with zeros to 22 digits, which with "id" makes 24 characters, the length of
// grantId too. Different indexes give different ids, and the ticket test shows a shorter text
// being refused.
QString idOf(int index)
{
    return QStringLiteral("id%1").arg(index, 22, 10, QLatin1Char('0'));
}

struct Clock {
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    // The returned function reads this object's now at each call, so advance() is seen at once by
    // whatever holds it. The Clock must stay in place and outlive its users.
    ProtocolNow function()
    {
        return [this] { return now; };
    }
    void advance(std::int64_t micros) { now = now.plusMicros(micros); }
};

// Only the revision varies, so scopeOf(1) differs from scopeOf() in that one field.
FindingSearchScope scopeOf(std::int64_t revision = 0)
{
    return FindingSearchScope{QStringLiteral("bob"), QString(64, '1'), grantId, revision, QVariant(7)};
}

// The 3 equals the last argument SearchLab gives its state. The defaults build a search under the
// lab's own grant, and a test overrides the method or the grant to see it refused.
FindingControl searchControl(const QString &id, std::int64_t sequence, FindingMethod method = FindingMethod::search,
                             const QString &grant = grantId)
{
    FindingControl::Options options;
    options.sequence = sequence;
    options.grant = grant;
    return FindingControl(id, method, 3, options);
}

TEST(FindingSearchTickets, ARepeatedQueryGetsItsTicketUntilItExpires)
{
    Clock clock;
    FindingSearchTickets tickets(clock.function());
    const QString first = tickets.issue(scopeOf(), QString(64, '1'), idOf(1));
    EXPECT_EQ(tickets.serial(first), 1);
    clock.advance(20 * second - 1);
    // The repeat returns the same ticket but does not lengthen its life: one microsecond later, at
    // exactly 20 s after the first issue, the ticket is gone.
    EXPECT_EQ(tickets.issue(scopeOf(), QString(64, '1'), idOf(1)), first);
    clock.advance(1);
    const QString second = tickets.issue(scopeOf(), QString(64, '1'), idOf(1));
    EXPECT_NE(second, first);
    // Serials go on counting after an expiry, so the replacement gets 2 and the expired ticket has
    // no serial any more.
    EXPECT_EQ(tickets.serial(second), 2);
    EXPECT_FALSE(tickets.serial(first));

    expectError<FormatError>([&] { tickets.issue(scopeOf(), QString(64, '1'), QStringLiteral("short")); },
                             QStringLiteral("Invalid inventory ID"));
    // The one ticket left is the second: the expired one no longer counts, and the refused id
    // stored nothing.
    EXPECT_EQ(tickets.size(), 1);
}

TEST(FindingSearchTickets, OneFingerprintHoldsAtMostAHundredTickets)
{
    Clock clock;
    FindingSearchTickets tickets(clock.function());
    // The clock stands still, so none of the hundred tickets can expire and make room for id 100.
    for (int index = 0; index < 100; ++index) {
        tickets.issue(scopeOf(), QString(64, '1'), idOf(index));
    }
    expectError<StateError>([&] { tickets.issue(scopeOf(), QString(64, '1'), idOf(100)); },
                            QStringLiteral("Finding tickets full"));
    // The limit is not one for the whole set: the same id that was just refused gets a ticket
    // under another fingerprint.
    const FindingSearchScope other{QStringLiteral("carol"), QString(64, '2'), grantId, 0, QVariant(7)};
    EXPECT_FALSE(tickets.issue(other, QString(64, '2'), idOf(100)).isEmpty());
}

TEST(FindingSearchTickets, AClaimFencesOffOlderTicketsOfItsScope)
{
    Clock clock;
    FindingSearchTickets tickets(clock.function());
    const FindingSearchScope scope = scopeOf();
    {
        const QString a = tickets.issue(scope, QString(64, '1'), idOf(1));
        const QString b = tickets.issue(scope, QString(64, '1'), idOf(2));
        // Ticket b has the higher serial, so claiming it shuts out a, although a was never claimed
        // and has not expired.
        EXPECT_TRUE(tickets.claim(scope, b));
        EXPECT_FALSE(tickets.canClaim(scope, a));
        EXPECT_FALSE(tickets.claim(scope, a));
    }
    // A new set is needed for the opposite order, since the claim above has already fenced a.
    // Claiming the older ticket first leaves the newer one claimable.
    FindingSearchTickets fresh(clock.function());
    const QString a = fresh.issue(scope, QString(64, '1'), idOf(1));
    const QString b = fresh.issue(scope, QString(64, '1'), idOf(2));
    // A ticket belongs to the exact scope it was issued for; a revision of 1 instead of 0 is
    // enough to refuse it.
    EXPECT_FALSE(fresh.canClaim(scopeOf(1), a));
    EXPECT_TRUE(fresh.claim(scope, a));
    EXPECT_TRUE(fresh.canClaim(scope, b));
    EXPECT_TRUE(fresh.claim(scope, b));
    // Claiming b also drops a, the former claim, from the set, which is why retiring b below
    // leaves a size of 0.
    EXPECT_FALSE(fresh.serial(a));
    EXPECT_FALSE(fresh.canClaim(scope, a));

    // A claimed ticket outlives its 20 s and renews its own claim.
    clock.advance(30 * second);
    EXPECT_TRUE(fresh.canClaim(scope, b));
    EXPECT_TRUE(fresh.claim(scope, b));
    fresh.retire(scope, b);
    EXPECT_EQ(fresh.size(), 0);
    EXPECT_FALSE(fresh.claim(scope, b));
}

// The state's functions capture this lab, so a test changes generation, active or the clock and
// the state sees it on its next read. The clock is declared before the state because its function
// is taken while the state is built. A copied lab would share a state that still reads the first
// lab.
struct SearchLab {
    Clock clock;
    QVariant generation = 1;
    bool active = true;
    std::shared_ptr<FindingSearchState> state = std::make_shared<FindingSearchState>(
        [this] { return generation; }, [this] { return active; }, grantId, clock.function(), 3);
};

TEST(FindingSearchState, SearchesRenewOnlyWithAHigherSequenceAndExpireAfterTwentySeconds)
{
    SearchLab lab;
    expectError<ArgumentError>([&] { lab.state->receive(searchControl(idOf(1), 0, FindingMethod::stop)); },
                               QStringLiteral("Not a finding search"));
    expectError<ArgumentError>([&] { lab.state->stop(searchControl(idOf(1), 0)); },
                               QStringLiteral("Not a finding stop"));
    // A foreign grant is refused with a null lease, while a wrong method throws. The refusal
    // leaves no trace on the id, as the same id and sequence are taken next.
    EXPECT_EQ(lab.state->receive(searchControl(idOf(1), 0, FindingMethod::search, idOf(9))), nullptr);

    const FindingSearchState::LeasePtr lease = lab.state->receive(searchControl(idOf(1), 0));
    ASSERT_TRUE(lease);
    const Timestamp expiry = lease->expiry();
    lab.clock.advance(5 * second);
    // Sequence 0 has been used, so the repeat neither returns the lease nor moves its expiry.
    EXPECT_EQ(lab.state->receive(searchControl(idOf(1), 0)), nullptr);
    EXPECT_EQ(lease->expiry(), expiry);
    // Sequences may skip numbers. The renewal updates the same lease object and counts 20 s from
    // now, so it ends 25 s after the first search.
    EXPECT_EQ(lab.state->receive(searchControl(idOf(1), 4)), lease);
    EXPECT_EQ(lease->sequence(), 4);
    EXPECT_EQ(lease->expiry(), lab.clock.now.plusMicros(20 * second));
    EXPECT_EQ(lease->remaining(), Micros(20 * second));

    lab.clock.advance(20 * second);
    EXPECT_FALSE(lease->current());
    EXPECT_EQ(lease->remaining(), Micros(0));
    EXPECT_EQ(lab.state->current(), nullptr);
    // Its id is refused for 40 s.
    EXPECT_EQ(lab.state->receive(searchControl(idOf(1), 9)), nullptr);
    lab.clock.advance(40 * second);
    EXPECT_TRUE(lab.state->receive(searchControl(idOf(1), 9)));
}

TEST(FindingSearchState, StopsRetireTheCurrentLeaseOrFenceAnUnseenId)
{
    SearchLab lab;
    const FindingSearchState::LeasePtr lease = lab.state->receive(searchControl(idOf(1), 2));
    // A stop needs a higher sequence than the lease has: 2 against 2 changes nothing, 3 retires
    // it.
    EXPECT_FALSE(lab.state->stop(searchControl(idOf(1), 2, FindingMethod::stop)));
    EXPECT_TRUE(lease->current());
    EXPECT_TRUE(lab.state->stop(searchControl(idOf(1), 3, FindingMethod::stop)));
    EXPECT_FALSE(lease->current());
    EXPECT_TRUE(lease->retired());

    // A stop may arrive before its search. It is accepted for an id not seen before and keeps that
    // id out for 40 s, even for a search with a higher sequence.
    EXPECT_TRUE(lab.state->stop(searchControl(idOf(2), 0, FindingMethod::stop)));
    lab.clock.advance(40 * second - 1);
    EXPECT_EQ(lab.state->receive(searchControl(idOf(2), 1)), nullptr);
    lab.clock.advance(1);
    EXPECT_TRUE(lab.state->receive(searchControl(idOf(2), 1)));

    // A new id replaces the current lease, whose id is then refused.
    const FindingSearchState::LeasePtr replaced = lab.state->current();
    const FindingSearchState::LeasePtr next = lab.state->receive(searchControl(idOf(3), 0));
    ASSERT_TRUE(next);
    EXPECT_FALSE(replaced->current());
    // The higher sequence does not help here, because id 2 lost its lease to id 3 and is being
    // refused as an id.
    EXPECT_EQ(lab.state->receive(searchControl(idOf(2), 5)), nullptr);
}

TEST(FindingSearchState, AHundredRetainedIdsRefuseANewOne)
{
    SearchLab lab;
    // Ids 0 to 98 are held by their stops and id 99 by its search, which makes 100. With the clock
    // still, none of them is released.
    for (int index = 0; index < 99; ++index) {
        ASSERT_TRUE(lab.state->stop(searchControl(idOf(index), 0, FindingMethod::stop)));
    }
    ASSERT_TRUE(lab.state->receive(searchControl(idOf(99), 0)));
    EXPECT_EQ(lab.state->retainedCount(), 100);
    EXPECT_EQ(lab.state->receive(searchControl(idOf(100), 0)), nullptr);
    EXPECT_FALSE(lab.state->stop(searchControl(idOf(100), 0, FindingMethod::stop)));
    // The current id still renews.
    EXPECT_TRUE(lab.state->receive(searchControl(idOf(99), 1)));
}

TEST(FindingSearchState, AnAccessChangeOrAnInactivePeerRetiresTheLeaseAtTheNextMaintenance)
{
    SearchLab lab;
    FindingSearchState::LeasePtr lease = lab.state->receive(searchControl(idOf(1), 0));
    lab.generation = 2;
    lab.state->maintain();
    EXPECT_TRUE(lease->retired());
    EXPECT_EQ(lab.state->current(), nullptr);

    // The state carries on under generation 2: a new id gets a lease after the old one was
    // retired.
    lease = lab.state->receive(searchControl(idOf(2), 0));
    lease->setShown(true);
    lab.active = false;
    // No maintain() runs here; asking the lease is enough to notice the inactive peer. The loss is
    // final, so becoming active again does not bring the lease back.
    EXPECT_FALSE(lease->current());
    lab.active = true;
    EXPECT_FALSE(lease->current());
    EXPECT_FALSE(lease->shown());

    lease = lab.state->receive(searchControl(idOf(3), 0));
    // Unlike the retirements above, closing is final for the whole state, and an id not seen
    // before is refused too.
    lab.state->close();
    EXPECT_FALSE(lease->current());
    EXPECT_EQ(lab.state->receive(searchControl(idOf(4), 0)), nullptr);
}

TEST(FindingSearchState, NoTimeIsLeftForALeaseMoreThanTwentySecondsAhead)
{
    SearchLab lab;
    const FindingSearchState::LeasePtr lease = lab.state->receive(searchControl(idOf(1), 0));
    // Stepping back 1 µs puts the expiry 20.000001 s ahead. The lease stays current but reports no
    // time left, and moving the clock forward again restores the full 20 s, so the zero is not
    // remembered.
    lab.clock.advance(-1);
    EXPECT_TRUE(lease->current());
    EXPECT_EQ(lease->remaining(), Micros(0));
    lab.clock.advance(1);
    EXPECT_EQ(lease->remaining(), Micros(20 * second));
}

} // namespace
} // namespace wendl

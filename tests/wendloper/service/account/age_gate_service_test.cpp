// The age gate over a fake preference store and a manual clock in local time.
#include "service/account/age_gate_service.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// The key the service itself reads and writes, so a test can plant a record, or look at one,
// without going through the gate.
const QString kKey = QString::fromLatin1(DeviceAgeRecordStore::kKey);

// Reads the day and time in the process's current zone, so the instant depends on TZ at the moment
// of the call. Noon as the default keeps a test well away from the turn of the day.
wendl::Timestamp localTime(QDate day, QTime time = QTime(12, 0))
{
    return wendl::Timestamp::fromDateTime(QDateTime(day, time));
}

// The gate is built from the store and the clock, so it is declared after them and destroyed
// before them. The destructor closes it while all three still live. In a test that has closed the
// gate itself, this is a second onClose(), which has to finish as well.
struct AgeGateFixture {
    explicit AgeGateFixture(QDate today, QTime time = QTime(12, 0)) : clock(localTime(today, time)) {}
    ~AgeGateFixture() { run(gate->onClose()); }

    // Runs the load to its end before handing out the gate. What the gate should find has to be in
    // the store by then; a later change of the store is seen only when a test asks for a retry.
    AgeGateService &load()
    {
        run(gate->ready());
        return *gate;
    }
    // Plants a text record. A value of another type goes through preferences.put() directly, as
    // the tests of unreadable records do.
    void store(const QString &text) { preferences.put(kKey, text); }
    QVariant stored() const { return preferences.value(kKey); }

    FakePreferenceStore preferences;
    wendl::ManualTimeSource clock;
    std::unique_ptr<AgeGateService> gate = std::make_unique<AgeGateService>(DeviceAgeRecordStore(preferences), clock);
};

// Every value of `access` in the order it was set.
struct AccessTrail {
    // The notifier runs on changes only, so the value in force when the trail starts is not in the
    // list. It holds references to the trail and the gate, so the trail has to go before the gate
    // does.
    explicit AccessTrail(AgeGateService &gate)
        : notifier(gate.bindableAccess().addNotifier([this, &gate] { seen.append(gate.access()); }))
    {
    }
    QList<AgeAccess> seen;
    QPropertyNotifier notifier;
};

// The process's TZ variable while a test runs, given back at its end.
class ZoneVariable {
public:
    // The value alone is not enough: an empty TZ and an absent one are different settings, so
    // whether it was set is remembered apart.
    ZoneVariable() : previous_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ")) {}
    ~ZoneVariable()
    {
        if (had_) {
            qputenv("TZ", previous_);
        } else {
            qunsetenv("TZ");
        }
        // The C library keeps the zone it last read, so putting the variable back takes effect
        // there only through tzset().
        tzset();
    }
    void set(const char *zone)
    {
        qputenv("TZ", zone);
        tzset();
    }

private:
    QByteArray previous_;
    bool had_;
};

} // namespace

// today() keeps the date it read: it must still turn at each local midnight, also where a
// transition skips midnight, and follow a change of the zone at once.
TEST(AgeGateService, TodayTurnsAtLocalMidnightAndFollowsTheZone)
{
    // Declared before the fixture, so the old zone returns only after the gate has been closed and
    // destroyed.
    ZoneVariable zone;
    AgeGateFixture f({2026, 3, 6});
    const AgeGateService &gate = *f.gate;
    // The expected date, converted afresh by Qt in the zone then in force, against which the kept
    // date is compared.
    const auto dateAt = [](std::int64_t millis) { return QDateTime::fromMSecsSinceEpoch(millis).date(); };
    // In these POSIX strings the offset is what must be added to local time to get UTC, so JST-9
    // lies nine hours east of it. M3.2.0 is the second Sunday of March, which is the 8th in 2026.
    const char *zones[] = {
        "UTC0",
        "JST-9",
        // The United States rules: the clocks move at 02:00 on 8 March 2026.
        "EST5EDT,M3.2.0,M11.1.0",
        // Summer time that starts at midnight: 8 March 2026 begins at 01:00.
        "<-03>3<-02>,M3.2.0/0,M11.1.0/0",
    };
    for (const char *name : zones) {
        SCOPED_TRACE(name);
        zone.set(name);
        // Computed after the zone is set, because both limits are midnights of that zone. Where
        // midnight is skipped, startOfDay() gives the first moment that exists, 01:00 on 8 March
        // in the last zone.
        const std::int64_t first = QDate(2026, 3, 6).startOfDay().toMSecsSinceEpoch();
        const std::int64_t last = QDate(2026, 3, 10).startOfDay().toMSecsSinceEpoch();
        std::vector<std::int64_t> instants;
        // Starts in the last millisecond of 5 March. Seven minutes do not divide a day evenly, so
        // the times sampled shift from one day to the next.
        for (std::int64_t at = first - 1; at < last; at += 7 * 60 * 1000) {
            instants.push_back(at);
        }
        for (QDate day(2026, 3, 6); day <= QDate(2026, 3, 10); day = day.addDays(1)) {
            const std::int64_t midnight = day.startOfDay().toMSecsSinceEpoch();
            // The coarse steps could pass over an error right at the turn, so each midnight gets
            // its own instants on both sides. 10 March is included, which makes one millisecond
            // past its midnight the last instant of all.
            instants.insert(instants.end(), {midnight - 500, midnight - 1, midnight, midnight + 1});
        }
        // Sorted, the clock only moves forward in the loop, as it normally does. An instant that
        // occurs twice, such as the one just before 6 March, merely asks again.
        std::sort(instants.begin(), instants.end());
        for (const std::int64_t at : instants) {
            f.clock.setWallClock(wendl::Timestamp::fromMillis(at));
            ASSERT_EQ(gate.today(), dateAt(at)) << at;
        }
        EXPECT_EQ(gate.today(), QDate(2026, 3, 10));
        // The clock set back a day.
        f.clock.setWallClock(wendl::Timestamp::fromMillis(first + 1));
        // The kept date needs a lower limit too: if it were compared only with the coming
        // midnight, 10 March would still be the answer here.
        EXPECT_EQ(gate.today(), QDate(2026, 3, 6));
    }

    // 22:30 UTC on 10 March: the 11th in Tokyo, 18:30 on the 10th in New York.
    const wendl::Timestamp evening = wendl::Timestamp::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(22, 30),
                                                                              QTimeZone::utc()));
    // The clock stands still from here on, so only noticing the changed zone can change the
    // answer. JST comes twice to show that going back to an earlier zone works as well.
    f.clock.setWallClock(evening);
    const struct {
        const char *zone;
        QDate day;
    } changes[] = {{"UTC0", {2026, 3, 10}}, {"JST-9", {2026, 3, 11}}, {"EST5EDT,M3.2.0,M11.1.0", {2026, 3, 10}},
                   {"JST-9", {2026, 3, 11}}};
    for (const auto &change : changes) {
        SCOPED_TRACE(change.zone);
        zone.set(change.zone);
        EXPECT_EQ(gate.today(), change.day);
    }
    // Without TZ the machine's own zone applies, which the test cannot know, so the expected date
    // is computed and not written out.
    qunsetenv("TZ");
    tzset();
    EXPECT_EQ(gate.today(), dateAt(evening.millis()));
}

// Each row plants one value, loads on a given day and checks everything derived from it. Thirteen
// is the lowest age allowed, and the date is locked at 13 but not at 16. Born on 29 February 2012,
// a user is still 12 on 28 February 2025 and turns 13 on 1 March. An age of 121 is treated like a
// text that is no date: blocked, with no age.
TEST(AgeGateService, LoadsTheStoredRecord)
{
    const std::optional<int> none;
    struct Case {
        const char *name;
        QVariant stored;
        QDate today;
        AgeAccess access;
        std::optional<int> age;
        bool locked;
    } cases[] = {
        {"nothing stored", QVariant(), {2025, 6, 14}, AgeAccess::required, none, false},
        {"twelve", QStringLiteral("2012-06-15"), {2025, 6, 14}, AgeAccess::blocked, 12, false},
        {"thirteen on the day", QStringLiteral("2012-06-15"), {2025, 6, 15}, AgeAccess::allowed, 13, true},
        {"sixteen", QStringLiteral("2009-06-15"), {2025, 6, 15}, AgeAccess::allowed, 16, false},
        {"29 February before 1 March", QStringLiteral("2012-02-29"), {2025, 2, 28}, AgeAccess::blocked, 12, false},
        {"29 February on 1 March", QStringLiteral("2012-02-29"), {2025, 3, 1}, AgeAccess::allowed, 13, true},
        {"120 years", QStringLiteral("1905-06-15"), {2025, 6, 15}, AgeAccess::allowed, 120, false},
        {"121 years to the day", QStringLiteral("1904-06-15"), {2025, 6, 15}, AgeAccess::blocked, none, false},
        {"unpadded", QStringLiteral("2010-2-3"), {2025, 6, 15}, AgeAccess::blocked, none, false},
        {"no such day", QStringLiteral("2010-02-30"), {2025, 6, 15}, AgeAccess::blocked, none, false},
        {"time part", QStringLiteral("2010-02-03T00:00"), {2025, 6, 15}, AgeAccess::blocked, none, false},
        {"tomorrow", QStringLiteral("2025-06-16"), {2025, 6, 15}, AgeAccess::blocked, none, false},
        {"not a text", QVariant(qint64(20100203)), {2025, 6, 15}, AgeAccess::unavailable, none, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgeGateFixture f(c.today);
        // An invalid QVariant stands for an absent record, so the key is left out and not stored
        // with an empty value.
        if (c.stored.isValid()) {
            f.preferences.put(kKey, c.stored);
        }
        AgeGateService &gate = f.load();
        EXPECT_EQ(gate.access(), c.access);
        EXPECT_EQ(gate.age(), c.age);
        EXPECT_EQ(gate.birthDate().has_value(), c.age.has_value());
        EXPECT_EQ(gate.birthDateLocked(), c.locked);
        // A known age is not enough for a settled decision: a twelve-year-old has one and is still
        // unsettled.
        EXPECT_EQ(gate.decisionSettled(), c.access == AgeAccess::allowed);
        // Having no age does not single out these rows, since "required" and "unavailable" have
        // none either; those two still leave a submission or a retry open.
        if (c.access == AgeAccess::blocked && !c.age) {
            // A malformed record has no way out.
            run(gate.refresh());
            EXPECT_EQ(gate.access(), AgeAccess::blocked);
            expectError<wendl::StateError>([&] { run(gate.submit(QDate(2000, 1, 1))); },
                                           QStringLiteral("Eligibility already decided"));
            expectError<wendl::StateError>([&] { run(gate.submit(QDate(2000, 1, 1), true)); },
                                           QStringLiteral("Eligibility already decided"));
        }
    }
}

// Thirty seconds before midnight the user is 12; sixty seconds later it is 00:00:30 on the 13th
// birthday. The test does not call refresh(), so moving the clock alone has to set off the
// recheck.
TEST(AgeGateService, TheRecheckAfterMidnightLetsAThirteenthBirthdayIn)
{
    AgeGateFixture f({2025, 6, 14}, QTime(23, 59, 30));
    f.store(QStringLiteral("2012-06-15"));
    AgeGateService &gate = f.load();
    ASSERT_EQ(gate.access(), AgeAccess::blocked);
    const AgeRevisionToken revision = gate.revision();

    f.clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(gate.age(), 13);
    EXPECT_EQ(gate.access(), AgeAccess::allowed);
    EXPECT_TRUE(gate.birthDateLocked());
    // An evaluation is no new decision.
    EXPECT_EQ(gate.revision(), revision);
}

// On 15 June 2025 a birth date may lie between 16 June 1904, which makes 120 years, and the day
// itself, which makes 0. A date outside is refused without a write or a new revision. A date
// inside is stored and counts as a new decision even when it leads to "blocked".
TEST(AgeGateService, SubmittedDatesAreCheckedAgainstToday)
{
    const QDate today(2025, 6, 15);
    struct Case {
        const char *name;
        QDate date;
        AgeAccess access; // after the submission; `required` when refused
        const char *error;
    } cases[] = {
        {"tomorrow", today.addDays(1), AgeAccess::required, "Invalid date"},
        {"121 years to the day", QDate(1904, 6, 15), AgeAccess::required, "Invalid date"},
        {"a day later", QDate(1904, 6, 16), AgeAccess::allowed, nullptr},
        {"today", today, AgeAccess::blocked, nullptr},
        {"twelve", QDate(2012, 6, 16), AgeAccess::blocked, nullptr},
        {"invalid", QDate(), AgeAccess::required, "Invalid date"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgeGateFixture f(today);
        AgeGateService &gate = f.load();
        // Taken after the load, so that only the submission can account for a difference.
        const AgeRevisionToken before = gate.revision();
        if (c.error) {
            expectError<wendl::ArgumentError>([&] { run(gate.submit(c.date)); }, QString::fromLatin1(c.error));
            EXPECT_FALSE(f.stored().isValid());
            EXPECT_EQ(gate.revision(), before);
        } else {
            run(gate.submit(c.date));
            EXPECT_EQ(f.stored(), QVariant(AgeGateService::encodeDate(c.date)));
            EXPECT_EQ(gate.birthDate(), c.date);
            EXPECT_NE(gate.revision(), before);
        }
        EXPECT_EQ(gate.access(), c.access);
    }
}

// Starts from a user aged 30, whose date is known but not locked. Both steps work on the same gate
// in this order: the first leaves 2005 stored, and the second ends at 14, which locks the date and
// closes the way for the last correction.
TEST(AgeGateService, AKnownDateIsChangedOnlyByACorrectionOfAnUnlockedDate)
{
    AgeGateFixture f({2025, 6, 15});
    f.store(QStringLiteral("1995-01-01"));
    AgeGateService &gate = f.load();
    expectError<wendl::StateError>([&] { run(gate.submit(QDate(1990, 1, 1))); },
                                   QStringLiteral("Eligibility already decided"));

    struct Step {
        const char *name;
        QDate date;
        // An empty list means that access never left "allowed", not even for a moment during the
        // save.
        QList<AgeAccess> trail; // every change of access until the save ended
        bool locked;
    } steps[] = {
        {"to 20: keeps access while saving", QDate(2005, 1, 1), {}, false},
        {"to 14: checks, then locked", QDate(2011, 1, 1), {AgeAccess::checking, AgeAccess::allowed}, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        AccessTrail trail(gate);
        // With the store held, settle() brings the submission as far as its pending write, where
        // the state in between can be looked at.
        f.preferences.hold();
        QCoro::Task<> submitting = gate.submit(s.date, true);
        settle();
        // Holds for both steps: even where access stays "allowed", the decision is open until the
        // write has ended.
        EXPECT_FALSE(gate.decisionSettled());
        expectError<wendl::StateError>([&] { run(gate.submit(s.date, true)); },
                                       QStringLiteral("Eligibility already decided"));
        f.preferences.release();
        run(std::move(submitting));
        EXPECT_EQ(trail.seen, s.trail);
        EXPECT_EQ(gate.access(), AgeAccess::allowed);
        EXPECT_EQ(gate.birthDateLocked(), s.locked);
    }
    expectError<wendl::StateError>([&] { run(gate.submit(QDate(1990, 1, 1), true)); },
                                   QStringLiteral("Eligibility already decided"));
    EXPECT_EQ(f.stored(), QVariant(QStringLiteral("2011-01-01")));

    // A correction may also take access away: born on 1 January 2015, the user is 10, and the date
    // is accepted and blocks.
    AgeGateFixture adult({2025, 6, 15});
    adult.store(QStringLiteral("1995-01-01"));
    run(adult.load().submit(QDate(2015, 1, 1), true));
    EXPECT_EQ(adult.gate->access(), AgeAccess::blocked);
    EXPECT_EQ(adult.gate->age(), 10);
}

// A submitted date whose write fails is held back for the retry but not shown as the birth date
// until it is stored. The submission reports the failure as an error, while a retry that fails
// again ends quietly and leaves access "unavailable".
TEST(AgeGateService, ARefusedWriteKeepsTheDateForTheRetry)
{
    AgeGateFixture f({2025, 6, 15});
    AgeGateService &gate = f.load();
    f.preferences.setFailWrites(true);
    expectError<wendl::StateError>([&] { run(gate.submit(QDate(2000, 5, 1))); },
                                   QStringLiteral("Eligibility could not be saved"));
    EXPECT_EQ(gate.access(), AgeAccess::unavailable);
    EXPECT_FALSE(gate.birthDate());

    run(gate.retryStorage());
    EXPECT_EQ(gate.access(), AgeAccess::unavailable);

    f.preferences.setFailWrites(false);
    run(gate.retryStorage());
    EXPECT_EQ(gate.access(), AgeAccess::allowed);
    EXPECT_EQ(gate.birthDate(), QDate(2000, 5, 1));
    EXPECT_EQ(f.stored(), QVariant(QStringLiteral("2000-05-01")));
    // Refused attempts are counted too: the submission, the failed retry and the one that
    // succeeded.
    EXPECT_EQ(f.preferences.writes().size(), 3);
    EXPECT_TRUE(gate.decisionSettled());
}

// No submission is waiting here, so the retry reads the store again and writes nothing. What it
// finds gives a new revision, unlike a recheck by the clock.
TEST(AgeGateService, AFailedReadIsRetriedByLoadingAgain)
{
    AgeGateFixture f({2025, 6, 15});
    f.preferences.put(kKey, QStringList{QStringLiteral("2000-05-01")});
    AgeGateService &gate = f.load();
    ASSERT_EQ(gate.access(), AgeAccess::unavailable);
    const AgeRevisionToken before = gate.revision();

    f.store(QStringLiteral("2000-05-01"));
    run(gate.retryStorage());
    EXPECT_EQ(gate.access(), AgeAccess::allowed);
    EXPECT_EQ(gate.age(), 25);
    EXPECT_NE(gate.revision(), before);
    EXPECT_TRUE(f.preferences.writes().isEmpty());
}

// The submitted date makes the user 12 now and 13 after midnight, thirty seconds away. An open
// gate would let the user in once the clock passes midnight, so a closed one that still reacts
// would be noticed.
TEST(AgeGateService, CloseWaitsForTheWriteInProgressAndNothingChangesAfter)
{
    AgeGateFixture f({2025, 6, 15}, QTime(23, 59, 30));
    AgeGateService &gate = f.load();
    f.preferences.hold();
    QCoro::Task<> submitting = gate.submit(QDate(2012, 6, 16));
    settle();
    ASSERT_EQ(gate.access(), AgeAccess::checking);

    bool closed = false;
    // Gate and flag are passed as parameters because the lambda is a temporary: captures would be
    // gone with it while the coroutine is still suspended, whereas parameters live in the
    // coroutine's own frame.
    QCoro::Task<> closing = [](AgeGateService &gate, bool &closed) -> QCoro::Task<> {
        co_await gate.onClose();
        closed = true;
    }(gate, closed);
    settle();
    EXPECT_FALSE(closed);
    f.preferences.release();
    run(std::move(closing));
    EXPECT_TRUE(closed);
    // The submission itself ends without an error, although its result no longer reaches the
    // gate's state.
    run(std::move(submitting));

    EXPECT_EQ(f.stored(), QVariant(QStringLiteral("2012-06-16")));
    EXPECT_EQ(gate.access(), AgeAccess::checking);
    EXPECT_FALSE(gate.birthDate());
    // Goes past midnight; neither the clock, a refresh nor a retry may move a closed gate out of
    // "checking".
    f.clock.advance(std::chrono::minutes(5));
    run(gate.refresh());
    run(gate.retryStorage());
    EXPECT_EQ(gate.access(), AgeAccess::checking);
    EXPECT_FALSE(gate.decisionSettled());
    expectError<wendl::StateError>([&] { run(gate.submit(QDate(2000, 1, 1))); },
                                   QStringLiteral("Eligibility already decided"));
}

// The load refuses an unpadded date, so a record written without the zeros would block its user at
// the next start.
TEST(AgeGateService, EncodesDatesZeroPadded)
{
    EXPECT_EQ(AgeGateService::encodeDate(QDate(5, 3, 7)), QStringLiteral("0005-03-07"));
    EXPECT_EQ(AgeGateService::encodeDate(QDate(2010, 12, 31)), QStringLiteral("2010-12-31"));
}

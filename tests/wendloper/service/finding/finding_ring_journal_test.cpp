// The ring journal on a real SQLite file: repetitions answered from the stored outcome, stops of a
// playing ring, restarts, capacity and entries that cannot be read.
#include "service/finding/finding_ring_journal.h"

#include "finding_store_fixture.h"

#include "features/social/social_profile_control.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::fingerprintOf;
using test::findingOwner;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::expectError;
using wendl::test::run;
using Work = FindingRingJournal::Work;

const QString alice = QStringLiteral("alice");
const QString bob = QStringLiteral("bob");
const QString grantId = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");
const QString ringId = QStringLiteral("RZaz09-_AZaz09-_AZaz09-_");

struct JournalLab : test::FindingStoreFixture, ::testing::Test {
    // Made from the fixture's store, which the base class has already set up. Assigning a new one
    // from make stands for a restart: the file stays, and the works in memory are gone.
    std::shared_ptr<FindingRingJournal> journal = make();

    std::shared_ptr<FindingRingJournal> make()
    {
        return std::make_shared<FindingRingJournal>([this] { return account; }, *service, findingOwner);
    }
    static std::shared_ptr<FindingPermissionLease> lease(const QString &peer, std::int64_t revision = 1)
    {
        // The lease grants, and its own check always agrees, so a refusal in these tests has to
        // come from the journal's rules or from the database.
        return std::make_shared<FindingPermissionLease>(
            std::make_shared<const LocalFindingPermission>(true, fingerprintOf('1'), findingOwner, peer, revision,
                                                           grantId),
            [] { return true; });
    }
    static FindingControl control(FindingMethod method, std::int64_t sequence, const QString &id = ringId,
                                  std::int64_t revision = 1)
    {
        FindingControl::Options options;
        // The grant id has to agree with the one in the lease, while the sequence orders the
        // commands under that grant.
        options.grant = grantId;
        options.sequence = sequence;
        return FindingControl(id, method, revision, options);
    }
    FindingRingAdmission admit(const QString &peer, const FindingControl &control)
    {
        // The lease takes its revision from the command, so the two agree by construction. A test
        // of a mismatch has to call the journal itself.
        return run(journal->admit(lease(peer, control.revision()), control, [] { return true; }));
    }
    QString entryOf(const QString &peer)
    {
        // A row reads as hash, bar, JSON text and further columns, so section 1 is the JSON. A
        // contact without an entry gives an empty string.
        const QStringList rows = rowsOf(journal->nameSpace());
        for (const QString &row : rows) {
            if (row.startsWith(findingPeerHash(peer))) {
                return row.section(QLatin1Char('|'), 1, 1);
            }
        }
        return {};
    }
};

TEST_F(JournalLab, ARepeatedRingSoundsOnceAndIsAnsweredFromItsOutcome)
{
    expectError<wendl::ArgumentError>(
        [&] { FindingRingJournal([] { return true; }, *service, QStringLiteral("x")); },
        QStringLiteral("Invalid finding ring journal bounds"));
    const FindingControl ring = control(FindingMethod::ring, 3);
    const FindingRingAdmission first = admit(alice, ring);
    ASSERT_TRUE(first.work);
    EXPECT_TRUE(first.work->current());
    // The entry is already in the file when admit returns, with no result yet. A restart during
    // the ring can therefore see that it had begun.
    const wendl::Json stored = wendl::json::parse(entryOf(alice));
    // Cutting the text at its commas also checks the order of the first three fields, which a
    // comparison of parsed values would not.
    EXPECT_EQ(QString::fromStdString(stored.dump()).section(QLatin1Char(','), 0, 2),
              QStringLiteral(R"({"version":1,"owner":"%1","peer":"alice")").arg(findingOwner));
    EXPECT_TRUE(stored["result"].is_null());
    EXPECT_EQ(stored["stopped"], false);
    EXPECT_EQ(QString::fromStdString(stored["nativeToken"].get<std::string>()), first.work->nativeToken());

    // While the first ring plays, a repetition gets neither work nor result. The empty result
    // means undecided and is not the same as an answer of false.
    for (int again = 0; again < 2; ++again) {
        const FindingRingAdmission repeated = admit(alice, ring);
        EXPECT_FALSE(repeated.work);
        EXPECT_FALSE(repeated.result);
    }
    // Complete stores the outcome and release then finishes the work's done future. From here on a
    // repetition is answered true from the stored entry.
    EXPECT_TRUE(run(journal->complete(first.work)));
    journal->release(first.work);
    EXPECT_TRUE(first.work->done().isReady());
    const FindingRingAdmission after = admit(alice, ring);
    EXPECT_FALSE(after.work);
    EXPECT_EQ(after.result, true);
    // A lower sequence under the same grant is refused.
    EXPECT_EQ(admit(alice, control(FindingMethod::ring, 2, grantId)).result, false);

    expectError<wendl::ArgumentError>([&] { admit(alice, control(FindingMethod::search, 4)); },
                                      QStringLiteral("Not a finding ring command"));
    // Another revision than the grant's is cancelled.
    EXPECT_THROW(run(journal->admit(lease(alice, 2), control(FindingMethod::ring, 5), [] { return true; })),
                 FeatureAdmissionCancelled);
}

TEST_F(JournalLab, ARingInterruptedByARestartIsAnsweredFalseAndNotPlayedAgain)
{
    const FindingControl ring = control(FindingMethod::ring, 0);
    ASSERT_TRUE(admit(alice, ring).work);
    // The new journal finds an entry without a result and has no playing work to match it. It
    // answers false, where the old journal would have left the repetition undecided.
    journal = make();
    const FindingRingAdmission after = admit(alice, ring);
    EXPECT_FALSE(after.work);
    EXPECT_EQ(after.result, false);
    // A new ring with a higher sequence is admitted as new.
    EXPECT_TRUE(admit(alice, control(FindingMethod::ring, 1, QStringLiteral("SZaz09-_AZaz09-_AZaz09-_"))).work);
}

TEST_F(JournalLab, AStopMarksThePlayingRingStoppedBeforeItsOwnEntryIsWritten)
{
    const FindingRingAdmission ring = admit(alice, control(FindingMethod::ring, 0));
    ASSERT_TRUE(ring.work);
    // The database is held after the ring was written, so the stop can get as far as its own write
    // and no further.
    wendl::Completer<void> gate = hold();
    wendl::Future<FindingRingAdmission> stopping =
        wendl::share(journal->admit(lease(alice), control(FindingMethod::ringStop, 1), [] { return true; }));
    // The playing ring is silenced in memory without waiting for the database, so a slow write
    // does not prolong the sound.
    EXPECT_TRUE(ring.work->stopped());
    EXPECT_FALSE(ring.work->current());
    EXPECT_FALSE(stopping.isReady());
    // The file still names the ring as the contact's command, which shows that the stop's entry
    // has not been written yet.
    EXPECT_EQ(wendl::json::parse(entryOf(alice))["control"]["method"], int(FindingMethod::ring));
    gate.complete();
    const FindingRingAdmission stop = run(stopping);
    ASSERT_TRUE(stop.work);
    EXPECT_EQ(stop.work->control().method(), FindingMethod::ringStop);
    const wendl::Json entry = wendl::json::parse(entryOf(alice));
    EXPECT_EQ(entry["control"]["method"], int(FindingMethod::ringStop));
    EXPECT_EQ(entry["stopped"], true);
    // The ring's own update no longer matches the entry.
    EXPECT_FALSE(run(journal->retire(ring.work)));
}

TEST_F(JournalLab, ARingWhoseHigherStopIsAdmittedAfterItsWriteStartsStopped)
{
    // The stop arrives inside the ring's transaction turn, before the ring's admission resumes
    // (it waited for the database): no active work is there for it to stop yet.
    std::optional<wendl::Future<FindingRingAdmission>> stopping;
    int checks = 0;
    const auto allowed = [&] {
        // The second check falls inside the ring's transaction. Posting the stop as a microtask
        // lets it run after the current step and not from within the check itself.
        if (++checks == 2) {
            wendl::MicrotaskQueue::post([&] {
                stopping = wendl::share(
                    journal->admit(lease(alice), control(FindingMethod::ringStop, 1), [] { return true; }));
            });
        }
        return true;
    };
    wendl::Completer<void> gate = hold();
    const wendl::Future<FindingRingAdmission> admitting =
        wendl::share(journal->admit(lease(alice), control(FindingMethod::ring, 0), allowed));
    gate.complete();
    const FindingRingAdmission ring = run(admitting);
    // Shows that the second check really took place. If the journal asked a different number of
    // times, the stop would not have been sent as intended.
    ASSERT_TRUE(stopping);
    ASSERT_TRUE(ring.work);
    // The ring still gets a work, but one that is stopped from the outset, so its caller has
    // nothing to play.
    EXPECT_TRUE(ring.work->stopped());
    EXPECT_FALSE(ring.work->current());
    const FindingRingAdmission stop = run(*stopping);
    ASSERT_TRUE(stop.work);
    EXPECT_EQ(wendl::json::parse(entryOf(alice))["control"]["method"], int(FindingMethod::ringStop));
}

TEST_F(JournalLab, AHundredWorksOfOneContactFillItsShareOnly)
{
    for (int index = 0; index < 100; ++index) {
        // Each ring gets a new id and a higher sequence, so it counts as a new command. None is
        // completed or released, so all hundred stay active.
        ASSERT_TRUE(admit(alice, control(FindingMethod::ring, index, wendl::SocialProfileControl::newToken())).work)
            << index;
    }
    expectError<wendl::StateError>(
        [&] { admit(alice, control(FindingMethod::ring, 100, wendl::SocialProfileControl::newToken())); },
        QStringLiteral("Finding ring work full"));
    // Bob's first ring is accepted while alice's share is full, which makes 101 active works in
    // all.
    EXPECT_TRUE(admit(bob, control(FindingMethod::ring, 0)).work);
    EXPECT_EQ(journal->activeWorks().size(), 101);
}

TEST_F(JournalLab, AnUnreadableEntryIsReplacedAndADatabaseFailureStopsEverything)
{
    // With this entry intact, a repetition of the same ring after a restart would be answered
    // false without work. A new work below therefore shows that the entry was given up.
    ASSERT_TRUE(admit(alice, control(FindingMethod::ring, 0)).work);
    for (const QString &broken : {QStringLiteral("{"), QStringLiteral(R"({"version":1})")}) {
        // No id is needed in the condition, because alice's entry is the only one in the namespace
        // so far.
        sql(QStringLiteral("UPDATE feature_records SET data = '%1' WHERE namespace = '%2'").arg(broken, journal->nameSpace()));
        // A new journal has no memory of the ring and must go by the file. The spy is connected
        // before the admission, which is what reads the entry.
        journal = make();
        QSignalSpy discarded(journal.get(), &FindingRingJournal::recordDiscarded);
        const FindingRingAdmission again = admit(alice, control(FindingMethod::ring, 0));
        // Nothing in the entry can be relied on, so the ring is treated as new and the reason is
        // given by the signal, once.
        EXPECT_TRUE(again.work);
        ASSERT_EQ(discarded.size(), 1);
        EXPECT_EQ(discarded[0][0].toString(), QStringLiteral("Invalid finding ring journal"));
    }
    // Another contact's entry under alice's key.
    const QString bobEntry = [&] {
        admit(bob, control(FindingMethod::ring, 0));
        return entryOf(bob);
    }();
    // The JSON is well formed this time and names bob as its peer, so only a comparison with the
    // requested contact can find it out. It is discarded with a message of its own.
    sql(QStringLiteral("UPDATE feature_records SET data = '%1' WHERE namespace = '%2' AND id = '%3'")
            .arg(bobEntry, journal->nameSpace(), findingPeerHash(alice)));
    journal = make();
    QSignalSpy discarded(journal.get(), &FindingRingJournal::recordDiscarded);
    const FindingRingAdmission playing = admit(alice, control(FindingMethod::ring, 0));
    ASSERT_TRUE(playing.work);
    ASSERT_EQ(discarded.size(), 1);
    EXPECT_EQ(discarded[0][0].toString(), QStringLiteral("Foreign finding ring journal"));

    // Unlike a bad entry, a missing table cannot be repaired by writing over it, so the failure
    // concerns the whole journal and not one contact.
    sql(QStringLiteral("DROP TABLE feature_records"));
    EXPECT_ANY_THROW(admit(bob, control(FindingMethod::ring, 1, QStringLiteral("SZaz09-_AZaz09-_AZaz09-_"))));
    EXPECT_FALSE(journal->available());
    // Alice's ring was playing undisturbed, but its outcome can no longer be recorded, so it is
    // stopped although the failing command was bob's.
    EXPECT_TRUE(playing.work->stopped());
    // Once unavailable, the journal turns a new command away as cancelled.
    EXPECT_THROW(admit(bob, control(FindingMethod::ring, 2, QStringLiteral("TZaz09-_AZaz09-_AZaz09-_"))),
                 FeatureAdmissionCancelled);
}

} // namespace
} // namespace wendloper

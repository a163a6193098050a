// The block and mute choice of one peer over a real database file.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_moderation_loan.h"
#include "service/bitchat/bitchat_peer_moderation.h"

#include "wendloper/service/storage/database_test_support.h"
#include "features/social/social_profile_action.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <set>

namespace wendloper {
namespace {

using test::rows;
using wendl::test::expectError;
using wendl::test::run;

const QString kPersona = QStringLiteral("0123456789abcdef");
// Sixty-four lower-case hex digits, the form a record accepts. The same text in upper case and the
// single digit "b" are both refused further down as an invalid fingerprint.
const QString kNoise = QString(64, QLatin1Char('b'));

// One store over the fixture's database, plus helpers that make records and look at their row
// directly. The callbacks capture this object and read its flags at the time of the call, so a lab
// must stay in place and outlive its store and records.
struct ModerationLab : test::DatabaseFixture {
    bool owner = true;
    std::unique_ptr<BitchatHistoryStore> store = makeStore();
    // Also called after a reopen, so it binds whatever service exists at that moment; the service
    // must therefore be created before the store.
    std::unique_ptr<BitchatHistoryStore> makeStore()
    {
        return std::make_unique<BitchatHistoryStore>(QStringLiteral("acc"), [this] { return owner; }, *service,
                                                     kPersona);
    }

    // Each call gives a separate, still unread record for the same peer. Two of them share the
    // database row but not their loaded state, which lets one be loaded while another is still
    // loading.
    std::shared_ptr<BitchatPeerModeration> record(std::optional<BitchatModerationChoice> pending = std::nullopt)
    {
        return std::make_shared<BitchatPeerModeration>([this] { return owner; }, *store, kNoise, pending);
    }
    // A fresh action for each choice, because one that was already claimed is refused. Its
    // callback says that the gesture is still current.
    static std::shared_ptr<wendl::SocialProfileAction> gesture()
    {
        return std::make_shared<wendl::SocialProfileAction>([] { return true; });
    }
    // The values are pasted into the SQL as they stand, not bound, so a case can store what the
    // record would not write itself: 7 goes in as a number, and 'yes' with its own quotes as text.
    void storeRow(const char *blocked, const char *muted)
    {
        // The insert needs the bitchat_peers table, so the service's own database is brought up
        // first.
        run(service->database());
        raw()->execute(QStringLiteral("INSERT INTO bitchat_peers (account, persona, noise, nickname, blocked, muted) "
                                      "VALUES ('acc', '%1', '%2', 'Ann', %3, %4)")
                           .arg(kPersona, kNoise, QLatin1String(blocked), QLatin1String(muted)));
    }
    // One "blocked|muted" entry per row, so a blocked and unmuted peer reads as "1|0". Comparing
    // with a list of one entry also proves that repeated choices did not add a second row.
    QStringList stored()
    {
        return rows(*raw(), QStringLiteral("SELECT blocked, muted FROM bitchat_peers WHERE noise = '%1'").arg(kNoise));
    }
};

TEST(BitchatPeerModeration, LoadsTheStoredRowAndCountsAnUnreadableOneAsBlockedAndMuted)
{
    struct Case {
        const char *blocked;
        const char *muted;
        bool loads;
        bool isBlocked;
        bool isMuted;
    };
    // Null pointers mean that no row is inserted, which loads as neither blocked nor muted. In the
    // second line of cases one bad column spoils the whole row: {"0", "2"} has a readable blocked
    // value of 0, yet the peer still counts as blocked.
    const Case cases[] = {
        {nullptr, nullptr, true, false, false}, {"1", "0", true, true, false}, {"0", "1", true, false, true},
        {"0", "2", false, true, true},          {"7", "0", false, true, true}, {"'yes'", "0", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocked ? c.blocked : "no row");
        ModerationLab lab;
        if (c.blocked) {
            lab.storeRow(c.blocked, c.muted);
        }
        auto record = lab.record();
        // Nothing read yet: blocked, muted, and an access guard that never opens.
        EXPECT_TRUE(record->blocked());
        EXPECT_TRUE(record->muted());
        // The first call captures a guard and the second asks it for its answer.
        EXPECT_FALSE(record->captureAccess()());
        if (c.loads) {
            run(record->ready());
            EXPECT_TRUE(record->known());
            EXPECT_FALSE(record->failure());
        } else {
            // The error reaches the caller of ready() and is also kept in failure(), so code that
            // did not wait for the load can still see it.
            expectError<wendl::FormatError>([&] { run(record->ready()); },
                                            QStringLiteral("Unavailable local Bitchat choices"));
            EXPECT_FALSE(record->known());
            EXPECT_TRUE(record->failure());
        }
        EXPECT_EQ(record->blocked(), c.isBlocked);
        EXPECT_EQ(record->muted(), c.isMuted);
    }
}

TEST(BitchatPeerModeration, ChoosingReplacesOnlyTheTokensOfTheValuesThatChange)
{
    ModerationLab lab;
    auto record = lab.record();
    run(record->ready());
    // Captured only after the load, since a guard taken from an unread record would be closed from
    // the start and prove nothing about the choices that follow.
    const wendl::BitchatGuard access = record->captureAccess();
    const wendl::BitchatGuard notification = record->captureNotification();
    ASSERT_TRUE(access());
    ASSERT_TRUE(notification());

    // The stored values again: written, and every guard held stays valid.
    EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), false, false)));
    EXPECT_TRUE(access());
    EXPECT_TRUE(notification());
    // The test inserted no row, so even a choice equal to the defaults has created one.
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("0|0")});

    // Only muted changes here, from false to true. The notification guard closes while the access
    // guard, which depends on blocked, stays open.
    EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), false, true)));
    EXPECT_TRUE(access());
    EXPECT_FALSE(notification());
    // A guard captured while the peer is muted is closed too, so muting affects new guards as well
    // as those already held.
    EXPECT_FALSE(record->captureNotification()());
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("0|1")});
    EXPECT_FALSE(record->pendingChoice());

    // Taken after the mute, to show that repeating the stored pair false, true closes neither this
    // guard nor the older one.
    const wendl::BitchatGuard later = record->captureAccess();
    EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), false, true)));
    EXPECT_TRUE(access());
    EXPECT_TRUE(later());

    // A gesture used before, or no longer current, changes nothing.
    auto used = ModerationLab::gesture();
    // Claiming the action here uses it up before the record sees it. choose() then answers false
    // instead of throwing, and the row and the guards stay as they were.
    ASSERT_TRUE(used->claim());
    EXPECT_FALSE(run(record->choose(used, true, true)));
    EXPECT_FALSE(run(record->choose(std::make_shared<wendl::SocialProfileAction>([] { return false; }), true, true)));
    EXPECT_TRUE(access());
    EXPECT_FALSE(record->blocked());

    // Blocking closes the access guards from before and after the mute alike. Muted was already
    // true and stays so, which makes the row "1|1".
    EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), true, true)));
    EXPECT_FALSE(access());
    EXPECT_FALSE(later());
    EXPECT_TRUE(record->blocked());
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("1|1")});
}

// The outcome of a choice is decided by what the row holds afterwards, not by whether the write
// reported success.
TEST(BitchatPeerModeration, AFailedWriteThatReadsBackAsChosenCountsAsStored)
{
    ModerationLab lab;
    auto record = lab.record();
    run(record->ready());
    // The row already holds the wanted values, but every write to it fails.
    lab.storeRow("1", "0");
    // RAISE(ABORT) makes each UPDATE of the table fail and undoes it. The row was stored after the
    // load, so the record still believes false, false and the choice is a real change for it.
    lab.raw()->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON bitchat_peers "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), true, false)));
    EXPECT_FALSE(record->pendingChoice());
    EXPECT_FALSE(record->failure());
    EXPECT_TRUE(record->blocked());
    EXPECT_FALSE(record->muted());
}

TEST(BitchatPeerModeration, AChoiceNotReadBackStaysPendingUntilRetrySavesIt)
{
    ModerationLab lab;
    auto record = lab.record();
    run(record->ready());
    // The write itself succeeds, but the trigger sets blocked back to 0 at once, so the row does
    // not read back as chosen. It fires on updates only and the test inserts no row, so this
    // relies on the store's write reaching the row through an UPDATE.
    lab.raw()->execute(QStringLiteral("CREATE TRIGGER undo AFTER UPDATE ON bitchat_peers "
                                      "BEGIN UPDATE bitchat_peers SET blocked = 0 WHERE rowid = NEW.rowid; END"));
    // Captured while the peer is still unblocked; it must close although the block never reached
    // the database.
    const wendl::BitchatGuard access = record->captureAccess();
    expectError<wendl::StateError>([&] { run(record->choose(ModerationLab::gesture(), true, false)); },
                                   QStringLiteral("Local choice is not stored"));
    ASSERT_TRUE(record->pendingChoice());
    EXPECT_EQ(*record->pendingChoice(), (BitchatModerationChoice{true, false}));
    EXPECT_TRUE(record->failure());
    // The pending values count at once.
    EXPECT_TRUE(record->blocked());
    EXPECT_FALSE(access());
    // While a choice is pending, ready() throws and does not load the row over it, and choose()
    // answers false, so a second choice cannot replace the first.
    expectError<wendl::StateError>([&] { run(record->ready()); }, QStringLiteral("Retry the original pending choice"));
    EXPECT_FALSE(run(record->choose(ModerationLab::gesture(), false, false)));

    // With the trigger still in place the retry fails in the same way, but it keeps the pending
    // choice; the next retry has the same values to save.
    expectError<wendl::StateError>([&] { run(record->retry()); }, QStringLiteral("Local choice is not stored"));
    lab.raw()->execute(QStringLiteral("DROP TRIGGER undo"));
    EXPECT_TRUE(run(record->retry()));
    EXPECT_FALSE(record->pendingChoice());
    EXPECT_FALSE(record->failure());
    run(record->ready());
    EXPECT_TRUE(record->blocked());
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("1|0")});
    // With nothing pending, a retry writes nothing and answers false.
    EXPECT_FALSE(run(record->retry()));
}

TEST(BitchatPeerModeration, OneJobAtATimeAndLoadsShareOneFuture)
{
    ModerationLab lab;
    auto record = lab.record();
    // Neither future is run yet, so the load is still in progress when choose() and retry() are
    // called. Both are refused with an error rather than queued behind it.
    wendl::Future<void> load = record->ready();
    wendl::Future<void> again = record->ready();
    expectError<wendl::StateError>([&] { run(record->choose(ModerationLab::gesture(), true, true)); },
                                   QStringLiteral("Local choice is busy"));
    expectError<wendl::StateError>([&] { run(record->retry()); }, QStringLiteral("Local choice is busy"));
    run(load);
    // Only the first future was run. The second being ready as well shows that both calls share
    // one load.
    EXPECT_TRUE(again.isReady());
    EXPECT_FALSE(again.hasError());
    EXPECT_FALSE(record->blocked());
}

TEST(BitchatPeerModeration, ARestoredPendingChoiceIsNotLoadedAndCountsAsBlockedAndMuted)
{
    ModerationLab lab;
    // The restored pair says not blocked, yet blocked() is true until the pair is saved: nothing
    // has been read for this peer, so the stricter answer holds. After the retry, blocked() turns
    // false and muted() stays true.
    auto record = lab.record(BitchatModerationChoice{false, true});
    EXPECT_TRUE(record->blocked());
    EXPECT_TRUE(record->muted());
    expectError<wendl::StateError>([&] { run(record->ready()); }, QStringLiteral("Retry the original pending choice"));
    EXPECT_TRUE(run(record->retry()));
    EXPECT_FALSE(record->blocked());
    EXPECT_TRUE(record->muted());
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("0|1")});
}

TEST(BitchatPeerModeration, AnErasureRetiresEveryRecordGuardAndRunningJob)
{
    ModerationLab lab;
    auto loaded = lab.record();
    run(loaded->ready());
    const wendl::BitchatGuard access = loaded->captureAccess();
    const wendl::BitchatGuard notification = loaded->captureNotification();
    // A second record, caught in the middle of its load, so the erasure meets both a settled
    // record and a running job.
    auto loading = lab.record();
    wendl::Future<void> load = loading->ready();

    run(lab.service->deleteAllMessages());
    EXPECT_THROW(run(load), BitchatHistoryRetired);
    EXPECT_FALSE(loaded->current());
    EXPECT_FALSE(access());
    EXPECT_FALSE(notification());
    // The record had loaded as neither blocked nor muted. Once retired it no longer vouches for
    // those values and falls back to the strict answer for both.
    EXPECT_TRUE(loaded->blocked());
    EXPECT_TRUE(loaded->muted());
    // Retired for good, with the record's own refusal.
    try {
        // Caught by hand because the test compares the operation and the refusal carried by the
        // exception, not only its type.
        run(loaded->choose(ModerationLab::gesture(), false, false));
        ADD_FAILURE() << "no refusal";
    } catch (const BitchatHistoryRetired &error) {
        EXPECT_EQ(error.operation(), QStringLiteral("moderation"));
        EXPECT_EQ(error.refusal(), QStringLiteral("owner"));
    }
}

TEST(BitchatPeerModeration, AnOwnerThatCallsBackIntoTheRecordRetiresIt)
{
    ModerationLab lab;
    BitchatHistoryStore &store = *lab.store;
    std::shared_ptr<BitchatPeerModeration> record;
    // The callback reads the variable that is still being assigned, so the owner must not be asked
    // before the constructor has returned; the pointer is empty until then.
    record = std::make_shared<BitchatPeerModeration>([&record] { return record->current(); }, store, kNoise);
    // current() asks the owner, which calls current() on the same record again. The nested call is
    // answered with a refusal instead of recursing, and the second check shows that the record
    // stays retired.
    EXPECT_FALSE(record->current());
    EXPECT_FALSE(record->current());
}

TEST(BitchatPeerModeration, CloseWaitsForTheRunningJobAndAnswersOneFuture)
{
    ModerationLab lab;
    auto record = lab.record();
    run(record->ready());
    // Left running on purpose, so that close() finds a job in progress. That job ends with the
    // retired error, and only then does the closing future complete.
    wendl::Future<bool> choice = record->choose(ModerationLab::gesture(), true, false);
    wendl::Future<void> closing = record->close();
    EXPECT_FALSE(closing.isReady());
    EXPECT_THROW(run(choice), BitchatHistoryRetired);
    run(closing);
    EXPECT_TRUE(record->close().isReady());
    EXPECT_FALSE(record->current());
    expectError<wendl::ArgumentError>(
        [&] { BitchatPeerModeration([] { return true; }, *lab.store, kNoise.toUpper()); },
        QStringLiteral("Invalid foreign Noise fingerprint"));
}

TEST(BitchatPeerModeration, ABlockIsInForceAfterReopeningTheDatabaseAndSurvivesAnErasure)
{
    ModerationLab lab;
    {
        auto record = lab.record();
        run(record->ready());
        EXPECT_TRUE(run(record->choose(ModerationLab::gesture(), true, false)));
        run(record->close());
    }
    run(lab.store->close());
    run(lab.service->deleteAllMessages());
    // The store was built on the service, so it goes first. The new ones are made in the opposite
    // order, because makeStore() needs the new service.
    lab.store.reset();
    lab.service.reset();
    lab.service = lab.makeService();
    lab.store = lab.makeStore();
    auto record = lab.record();
    run(record->ready());
    EXPECT_TRUE(record->blocked());
    EXPECT_FALSE(record->muted());
}

// Lends the records of a real store the way the room does: one record per fingerprint, loaded
// before it is handed out.
struct Lender : ModerationLab, BitchatModerationLender, std::enable_shared_from_this<Lender> {
    // Read both by the loan, through current(), and by the records as their owner. Setting it to
    // false therefore refuses the loan and the record's load together.
    bool roomCurrent = true;
    // Members of this type are destroyed before those of its base, so the records go before the
    // store they use.
    std::map<QString, std::shared_ptr<BitchatPeerModeration>> records;
    // Plain addresses for bookkeeping; they do not keep a loan alive. An entry leaves the set when
    // the loan is given back.
    std::set<const BitchatModerationLoan *> open;

    bool current() override { return roomCurrent; }
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override
    {
        auto &record = records[fingerprint];
        if (!record) {
            record = std::make_shared<BitchatPeerModeration>([this] { return roomCurrent; }, *store, fingerprint);
        }
        // The record is passed as a parameter and not captured: the lambda object is gone once the
        // call returns, while a parameter lives in the coroutine until it ends.
        return wendl::share([](std::shared_ptr<BitchatPeerModeration> record)
                                -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            co_await record->ready();
            co_return record;
        }(record));
    }
    void giveBack(const BitchatModerationLoan &loan) override { open.erase(&loan); }
    std::shared_ptr<BitchatModerationLoan> borrow(const QString &fingerprint)
    {
        // shared_from_this() needs the lender to be held by a shared_ptr, hence make_shared in the
        // tests. A refused loan throws here, before anything is added to the open set.
        auto loan = BitchatModerationLoan::lend(shared_from_this(), fingerprint);
        open.insert(loan.get());
        return loan;
    }
};

TEST(BitchatModerationLoan, DeliversTheLoadedRecordAndIsGivenBackOnce)
{
    auto lab = std::make_shared<Lender>();
    lab->storeRow("0", "1");
    auto loan = lab->borrow(kNoise);
    std::shared_ptr<BitchatPeerModeration> record = run(loan->ready());
    EXPECT_FALSE(record->blocked());
    EXPECT_TRUE(record->muted());
    EXPECT_TRUE(loan->current());

    wendl::Future<void> closing = loan->close();
    // Closing ends the loan at once, but released() completes only after the closing job has run
    // and the lender has it back.
    EXPECT_FALSE(loan->current());
    EXPECT_FALSE(loan->released().isReady());
    run(closing);
    EXPECT_TRUE(loan->released().isReady());
    EXPECT_TRUE(lab->open.empty());
    EXPECT_TRUE(loan->close().isReady());
}

TEST(BitchatModerationLoan, ARoomThatRetiresBeforeDeliveryRetiresTheLoan)
{
    auto lab = std::make_shared<Lender>();
    auto loan = lab->borrow(kNoise);
    // Changed before the event loop runs, so the room retires while the record is still loading.
    lab->roomCurrent = false;
    EXPECT_FALSE(loan->current());
    // The record's own load is refused too; either way the borrower gets no record.
    EXPECT_ANY_THROW(run(loan->ready()));
    run(loan->close());
    EXPECT_TRUE(lab->open.empty());

    // A record that is delivered after the loan retired is not handed over.
    auto second = std::make_shared<Lender>();
    auto late = second->borrow(kNoise);
    // Here the room stays current and only the loan is retired, which gives the loan's own error
    // instead of the record's.
    late->retire();
    expectError<wendl::StateError>([&] { run(late->ready()); }, QStringLiteral("Original moderation loan retired"));
    run(late->close());

    expectError<wendl::ArgumentError>([&] { second->borrow(QStringLiteral("b")); },
                                      QStringLiteral("Invalid foreign Noise fingerprint"));
    second->roomCurrent = false;
    expectError<wendl::StateError>([&] { second->borrow(kNoise); }, QStringLiteral("Original public room retired"));
}

TEST(BitchatModerationLoan, ALoanOutlivingItsRoomReadsAsRetired)
{
    // A room dropped without closing leaves its loans behind; they must not reach it.
    auto lab = std::make_shared<Lender>();
    auto loan = lab->borrow(kNoise);
    run(loan->ready());
    // Drops the only pointer the test holds to the lender. Its roomCurrent was still true, so a
    // false answer from current() can only mean that the loan does not keep the lender alive and
    // notices that it is gone.
    lab.reset();
    EXPECT_FALSE(loan->current());
    run(loan->close());
    EXPECT_TRUE(loan->released().isReady());
}

} // namespace
} // namespace wendloper

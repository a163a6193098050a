// The moment store on a real database file and a manual clock.
#include "wendloper/service/moments/moment_store_lab.h"

#include "core/bytes.h"
#include "core/json.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::FormatError;
using wendl::MomentOperationCancelled;
using wendl::SignedMoment;
using wendl::test::expectError;
using wendl::test::settle;

// GoogleTest builds a new fixture object for each test, so no identity, store, counter or clock
// shift carries over from one test to the next. The lab's destructor closes the store after the
// test body has ended.
class MomentStoreTest : public ::testing::Test, public MomentStoreLab {
protected:
    // Waits for the store's first maintenance, so that no test body runs alongside it. If that
    // maintenance fails, the error surfaces here and not in the middle of a test.
    void SetUp() override { run(store->ready()); }
};

TEST_F(MomentStoreTest, ReceivedPublicationsAndWithdrawals)
{
    const SignedMoment first = publication(*peer, *account);
    const std::int64_t start = nowMicros();
    // True means that a new active row was stored. The readmissions and the withdrawal below
    // answer false, even where they change the row.
    EXPECT_TRUE(admit(*peer, first, 2h));
    const QString key = keyOf(*peer, *account, first);
    const std::int64_t deadline = storedRow(key)->deadline;
    // The store reads the clock itself somewhere between `start` and now, so the deadline is held
    // between those two readings plus two hours.
    EXPECT_GE(deadline, start + micros(2h));
    EXPECT_LE(deadline, nowMicros() + micros(2h));
    // The deadline only moves earlier.
    EXPECT_FALSE(admit(*peer, first, 3h));
    EXPECT_EQ(storedRow(key)->deadline, deadline);
    EXPECT_FALSE(admit(*peer, first, 1h));
    // With one hour left the new deadline falls about an hour before the stored one, so it
    // replaces it. With three hours, above, the stored one was the earlier and stayed.
    EXPECT_LE(storedRow(key)->deadline, nowMicros() + micros(1h));
    EXPECT_LT(storedRow(key)->deadline, deadline);

    const MomentPage shown = page();
    ASSERT_EQ(shown.items.size(), 1u);
    EXPECT_EQ(shown.items[0].id, key);
    EXPECT_EQ(shown.items[0].content.text, QStringLiteral("hello"));
    EXPECT_EQ(shown.items[0].authorFingerprint, fingerprintOf(*peer));
    // The admission passed no recipient fingerprint, so the item has none. Outgoing items carry
    // one, as the publication test checks.
    EXPECT_EQ(shown.items[0].recipientFingerprint, std::nullopt);
    EXPECT_FALSE(shown.next);

    // A withdrawal that comes first keeps the later publication out.
    const SignedMoment later = publication(*peer, *account);
    // The withdrawal is filed under the key of the moment it withdraws, which is why the
    // publication arriving afterwards meets an existing row and is not stored as new.
    EXPECT_FALSE(admit(*peer, withdrawal(*peer, *account, later)));
    EXPECT_FALSE(admit(*peer, later));
    const std::optional<MomentJournalRow> withdrawn = storedRow(keyOf(*peer, *account, later));
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->state, MomentRowState::withdrawn);
    // A withdrawn row gives up its binding and its author. What remains under the key is enough to
    // recognise the moment and keep it out.
    EXPECT_FALSE(withdrawn->bound());
    EXPECT_FALSE(withdrawn->author);
    EXPECT_EQ(page().items.size(), 1u);
}

TEST_F(MomentStoreTest, ReadmissionWritesOnlyAChangedRow)
{
    // data_version moves when another connection commits a change to the file.
    auto watcher = raw();
    const auto version = [&] { return watcher->integer(QStringLiteral("PRAGMA data_version")); };
    const SignedMoment moment = publication(*peer, *account);
    const QString key = keyOf(*peer, *account, moment);
    std::int64_t seen = version();
    ASSERT_TRUE(admit(*peer, moment, 2h));
    EXPECT_NE(version(), seen);
    // The exact stored text is kept, so that the comparison below would notice any rewritten field
    // and not just a moved deadline.
    const QString data = storedRow(key)->data();

    // The same copy, and one with a later deadline (which keeps the earlier): nothing changes.
    seen = version();
    EXPECT_FALSE(admit(*peer, moment, 2h));
    EXPECT_FALSE(admit(*peer, moment, 3h));
    EXPECT_EQ(version(), seen);
    EXPECT_EQ(storedRow(key)->data(), data);

    // An earlier deadline is written.
    EXPECT_FALSE(admit(*peer, moment, 1h));
    EXPECT_NE(version(), seen);
    // The earlier deadline is recovered by parsing the saved text, since the row in the file has
    // been replaced by now.
    EXPECT_LT(storedRow(key)->deadline, MomentJournalRow::read(key, data.toUtf8()).deadline);

    // So is the withdrawal, and a second copy of it then changes nothing.
    const SignedMoment withdrawn = withdrawal(*peer, *account, moment);
    seen = version();
    EXPECT_FALSE(admit(*peer, withdrawn));
    EXPECT_NE(version(), seen);
    EXPECT_EQ(storedRow(key)->state, MomentRowState::withdrawn);
    seen = version();
    EXPECT_FALSE(admit(*peer, withdrawn));
    // The publication arriving again after its withdrawal neither revives the row nor causes a
    // write.
    EXPECT_FALSE(admit(*peer, moment));
    EXPECT_EQ(version(), seen);
    EXPECT_EQ(storedRow(key)->state, MomentRowState::withdrawn);
}

TEST_F(MomentStoreTest, AdmissionRefusals)
{
    const SignedMoment moment = publication(*peer, *account);
    // The remaining lifetime must be above zero and at most a day. The two calls miss that range
    // by one microsecond at the top and by reaching zero at the bottom.
    expectError([&] { admit(*peer, moment, 24h + 1us); }, QStringLiteral("Invalid remaining moment lifetime"));
    expectError([&] { admit(*peer, moment, 0us); }, QStringLiteral("Invalid remaining moment lifetime"));
    // This moment goes from the peer to the other contact, so the account is neither its author
    // nor its audience.
    expectError([&] { admit(*peer, publication(*peer, *other), 1h, other.get()); },
                QStringLiteral("Moment is outside this private account"));
    // The audience is the account, but the fingerprint handed in belongs to the peer, so the two
    // do not describe one recipient.
    expectError([&] { admit(*peer, moment, 1h, nullptr, fingerprintOf(*peer)); },
                QStringLiteral("Invalid original moment recipient"));
    // The fixed reference gives both moments the same author, audience and reference, and
    // therefore the same key. Only the texts "one" and "two" differ, which makes the second a
    // conflict and not a repeated copy.
    const SignedMoment twin = publication(*peer, *account, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("one"));
    EXPECT_TRUE(admit(*peer, twin));
    expectError([&] { admit(*peer, publication(*peer, *account, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("two"))); },
                QStringLiteral("Conflicting moment body"));

    // The lifetime callback says zero once the row is written: nothing stays.
    int asked = 0;
    EXPECT_THROW(run(store->admit(to(*account), wendl::fixedMomentAuthor(profileOf(*peer)), always, moment,
                                  [&] { return ++asked == 1 ? wendl::Micros(1h) : wendl::Micros(0); })),
                 MomentOperationCancelled);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(storedRow(keyOf(*peer, *account, moment)));
    // The one row left is the twin's; none of the refused admissions left anything behind.
    EXPECT_EQ(storedRows().size(), 1u);

    // The row stored under a moment's key holds another moment's binding: admitting the moment
    // refuses it rather than taking the row as its own.
    const SignedMoment later = publication(*peer, *account);
    // The twin's data is read before the insert runs, so the file is still consistent at that
    // moment. The raw insert goes around the store, which would not write a row under a key that
    // does not match it.
    raw()->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 0)"),
               {store->nameSpace(), keyOf(*peer, *account, later), storedRow(keyOf(*peer, *account, twin))->data()});
    expectError([&] { admit(*peer, later); }, QStringLiteral("Moment journal key changed"));
}

TEST_F(MomentStoreTest, PublicationDeadlinesAndEntries)
{
    const std::int64_t now = nowMicros();
    // The deadline lies exactly one day ahead, the longest that is accepted. The publication below
    // with one microsecond more is cancelled.
    const auto published = publishTo({peer.get(), other.get()}, now + dayMicros);
    // One publication gives one outgoing row for each recipient.
    ASSERT_EQ(page(false, true).items.size(), 2u);
    EXPECT_EQ(page(false, true).items[0].recipientFingerprint.has_value(), true);

    // This moment is not stored by any of the refused calls that use it, so each refusal comes
    // from the deadline or the entries and not from an existing row.
    const SignedMoment late = publication(*account, *peer);
    EXPECT_THROW(run(store->publish(always, wendl::Timestamp::fromMicros(now + dayMicros + 1), {entryFor(*peer, late)})),
                 MomentOperationCancelled);
    // An empty list of entries is cancelled even though its deadline is valid.
    EXPECT_THROW(run(store->publish(always, wendl::Timestamp::fromMicros(now + 1000), {})), MomentOperationCancelled);
    // A deadline equal to the current time already counts as passed.
    EXPECT_THROW(run(store->publish(always, wendl::Timestamp::fromMicros(now), {entryFor(*peer, late)})),
                 MomentOperationCancelled);
    expectError(
        [&] {
            // The same recipient twice in one publication is an error in the audience, reported
            // before the question of existing rows comes up.
            run(store->publish(always, wendl::Timestamp::fromMicros(now + 1000),
                               {entryFor(*peer, late), entryFor(*peer, late)}));
        },
        QStringLiteral("Invalid original moment audience"));
    // The second entry's row exists: neither is stored.
    const QString reference = run(published[0].read(to(*peer), wendl::fixedMomentAuthor(profileOf(*account)), always)).reference;
    const SignedMoment fresh = publication(*account, *other);
    const std::size_t before = storedRows().size();
    expectError(
        [&] {
            // The order matters: the entry that could be stored comes first and the existing one
            // second. An unchanged row count therefore shows that the publication is stored as a
            // whole or not at all.
            run(store->publish(always, wendl::Timestamp::fromMicros(now + 1000),
                               {entryFor(*other, fresh), entryFor(*peer, published[0])}));
        },
        QStringLiteral("Moment publication already exists"));
    EXPECT_EQ(storedRows().size(), before);
    EXPECT_FALSE(reference.isEmpty());
}

TEST_F(MomentStoreTest, UncertainPublicationIsReconciled)
{
    // Both signed moments share one reference, as one publication to two recipients does; their
    // keys still differ because the audience is part of the key.
    const QString reference = wendl::SocialProfileControl::newToken();
    const SignedMoment toPeer = publication(*account, *peer, reference);
    const SignedMoment toOther = publication(*account, *other, reference);
    const QString firstKey = keyOf(*account, *peer, toPeer);
    const QString secondKey = keyOf(*account, *other, toOther);
    const std::int64_t deadline = nowMicros() + micros(1h);
    // A trigger belongs to the file, so it also applies to the store's own connection. It lets the
    // first row in and aborts on the second key, which makes the transaction fail halfway.
    raw()->execute(QStringLiteral("CREATE TRIGGER refuse_second BEFORE INSERT ON feature_records WHEN NEW.id = '") +
                   secondKey + QStringLiteral("' BEGIN SELECT RAISE(ABORT, 'injected'); END"));

    // The first row reaches the file after the failed transaction, before the store looks.
    MomentJournalRow first;
    first.key = firstKey;
    first.recipientFingerprint = fingerprintOf(*peer);
    first.author = account->id();
    first.keys = account->publicKeys();
    first.audience = to(*peer);
    first.uid = reference;
    first.digest = toPeer.digest();
    first.deadline = deadline;
    first.firstSeen = nowMicros();
    first.packet = toPeer;
    // The late write has to go through the database object that the store itself uses, so that it
    // lines up behind the store's running transaction.
    std::shared_ptr<Database> database = run(service->database());
    std::optional<QCoro::Task<>> lateWrite;
    // Checks before the transaction: the call, the queue step and four per entry.
    int calls = 0;
    const auto check = [&] {
        // The sum is 11: ten checks come before the transaction, two plus four for each of the two
        // entries, and the eleventh is the first inside it. A write queued at that point has to
        // wait until the failing transaction is over. If publish gains or loses a check, this
        // number must follow.
        if (++calls == 2 + 4 * 2 + 1) {
            // The task is kept outside the callback so that it outlives the call. It refers to
            // `first`, which must therefore stay unchanged until the task has been awaited.
            lateWrite.emplace(database->run([&](SqliteConnection &connection) {
                MomentJournal::write(connection, store->nameSpace(), first);
            }));
        }
        return true;
    };
    std::optional<MomentPublicationUncertain> uncertain;
    try {
        run(store->publish(check, wendl::Timestamp::fromMicros(deadline),
                           {entryFor(*peer, toPeer), entryFor(*other, toOther)}));
        ADD_FAILURE() << "no uncertainty";
    } catch (const MomentPublicationUncertain &error) {
        // The exception is copied out, because the attempt it describes is needed for reconciling
        // long after the handler has ended.
        uncertain = error;
    }
    ASSERT_TRUE(uncertain);
    // Guards the count above: had the eleventh check not been reached, no late write would exist
    // and the rest would prove nothing.
    ASSERT_TRUE(lateWrite);
    run(std::move(*lateWrite));
    EXPECT_EQ(uncertain->rows().size(), 2u);
    // One of the two rows is in the file and the other is not, so the outcome is neither stored
    // nor absent, and the same uncertainty is thrown again.
    EXPECT_THROW(run(store->reconcilePublication(*uncertain)), MomentPublicationUncertain);

    // A store opened for the peer's identity on the same database must refuse an attempt made by
    // the account's store.
    std::unique_ptr<MomentDatabaseStore> foreign = makeStore(peer.get());
    run(foreign->ready());
    expectError<wendl::ArgumentError>([&] { run(foreign->reconcilePublication(*uncertain)); },
                                      QStringLiteral("Foreign moment publication attempt"));
    // The lab closes only its own `store` member, so this extra one is closed here.
    run(foreign->close());

    // With the trigger still in place, the raw write of the second row below would be aborted as
    // well.
    raw()->execute(QStringLiteral("DROP TRIGGER refuse_second"));
    // The copy keeps the reference, author, deadline and first-seen time, which both rows share.
    // Everything that depends on the recipient is replaced.
    MomentJournalRow second = first;
    second.key = secondKey;
    second.recipientFingerprint = fingerprintOf(*other);
    second.audience = to(*other);
    second.digest = toOther.digest();
    second.packet = toOther;
    MomentJournal::write(*raw(), store->nameSpace(), second);
    // Taken after the raw writes, which do not pass through the store, so any increase comes from
    // reconciling.
    const int told = changeEvents;
    EXPECT_TRUE(run(store->reconcilePublication(*uncertain)));
    // Found after all, the rows are the store's own as a publication's: readers hear of them and
    // they expire at their deadline.
    EXPECT_GT(changeEvents, told);
    EXPECT_EQ(page(false, true).items.size(), 2u);
    // The deadline was set one hour ahead, so this step reaches it exactly.
    time.advance(1h);
    settle();
    for (const MomentJournalRow &row : storedRows()) {
        EXPECT_EQ(row.state, MomentRowState::expired) << row.key.toStdString();
    }
    raw()->execute(QStringLiteral("DELETE FROM feature_records"));
    // With neither row in the file the answer is a plain false. Together with the two calls before
    // it this covers the three outcomes: all rows give true, none gives false, some of them
    // throws.
    EXPECT_FALSE(run(store->reconcilePublication(*uncertain)));
}

TEST_F(MomentStoreTest, HiddenRowsPageAndUnreadableRows)
{
    for (int i = 0; i < 50; ++i) {
        const SignedMoment moment = publication(*peer, *account);
        ASSERT_TRUE(admit(*peer, moment));
        // Each row is hidden right after its admission, so the file ends up with fifty active rows
        // of which none shows on the default page.
        run(store->setHidden(keyOf(*peer, *account, moment), true, always));
    }
    const MomentPage hidden = page();
    EXPECT_TRUE(hidden.items.empty());
    // A page is measured by the rows it goes through and not by the items it shows. Fifty hidden
    // rows use one up and leave a cursor behind, so an empty page with a cursor does not mean the
    // end.
    ASSERT_TRUE(hidden.next);
    EXPECT_EQ(page(true).items.size(), 50u);
    EXPECT_TRUE(page(false, false, hidden.next).items.empty());
    // Hiding what is not there changes nothing and still tells the listeners.
    const int events = changeEvents;
    // The key has the right length but no row belongs to it.
    run(store->setHidden(QString(64, u'f'), false, always));
    EXPECT_EQ(changeEvents, events + 1);
    EXPECT_TRUE(page().items.empty());

    // A copy of a row under another key: the page fails, maintenance retires the others.
    const MomentJournalRow copied = storedRows().front();
    // The data still names the author, audience and reference of the copied row, from which a
    // different key follows than the 64 zeros it is stored under.
    raw()->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 0)"),
               {store->nameSpace(), QString(64, u'0'), copied.data()});
    expectError([&] { page(true); }, QStringLiteral("Moment journal key changed"));
    // The rows were admitted with the default hour, so after two hours all of them are due when
    // the store opens again.
    time.advance(2h);
    // The first maintenance reports the bad row, yet the count below shows that it went on to
    // retire the rest.
    expectError([&] { run(reopen()); }, QStringLiteral("Moment journal key changed"));
    int expired = 0;
    auto connection = raw();
    // Counts by matching the stored text and does not parse the rows, since the row under the
    // wrong key is still there. Of the 51 rows, the 50 proper ones have expired.
    connection->forEach(QStringLiteral("SELECT data FROM feature_records WHERE data LIKE '%\"expired\"%'"), {},
                        [&](const SqliteStatement &) { ++expired; });
    EXPECT_EQ(expired, 50);
}

TEST(MomentJournalRowRead, Rules)
{
    const QString key(64, u'a');
    auto retired = [&](std::function<void(wendl::Json &)> edit) {
        // The smallest record that reads as expired: five microseconds of lifetime, from 5 to 10,
        // with neither packet nor author. Each case changes a single field of it.
        wendl::Json row = wendl::Json::object({{"version", 1}, {"digest", std::string(64, 'b')},
                                               {"deadline", 10}, {"firstSeen", 5}, {"state", "expired"},
                                               {"packet", nullptr}, {"hidden", false}});
        edit(row);
        return wendl::json::writeString(row).toUtf8();
    };
    // The unedited record must read without an error, otherwise the refusals below could stem from
    // the base and not from the edit.
    EXPECT_EQ(MomentJournalRow::read(key, retired([](wendl::Json &) {})).state, MomentRowState::expired);
    struct Case {
        const char *name;
        QByteArray data;
        QString message;
    };
    // With firstSeen at 5, a deadline of 4 comes before it, while 5 + 86,400,000,001 exceeds a day
    // by one microsecond. A number in `hidden` is refused although it could pass for false, and it
    // shares the message of the digest. The last case puts bytes into the state that cannot occur
    // in UTF-8.
    const Case cases[] = {
        {"state", retired([](wendl::Json &r) { r["state"] = "gone"; }), QStringLiteral("Invalid moment journal state")},
        {"digest", retired([](wendl::Json &r) { r["digest"] = "B"; }), QStringLiteral("Invalid moment journal digest")},
        {"hidden", retired([](wendl::Json &r) { r["hidden"] = 0; }), QStringLiteral("Invalid moment journal digest")},
        {"fingerprint", retired([](wendl::Json &r) { r["recipientFingerprint"] = "x"; }),
         QStringLiteral("Invalid original moment recipient")},
        {"retired with author", retired([](wendl::Json &r) { r["author"] = "peer"; }),
         QStringLiteral("Unexpected retired moment identity")},
        {"lifetime", retired([](wendl::Json &r) { r["deadline"] = 4; }), QStringLiteral("Invalid retained moment lifetime")},
        {"long lifetime", retired([](wendl::Json &r) { r["deadline"] = 5 + 86'400'000'001; }),
         QStringLiteral("Invalid retained moment lifetime")},
        {"retired packet", retired([](wendl::Json &r) { r["packet"] = "AAAA"; }),
         QStringLiteral("Invalid retained moment payload")},
        {"active without binding", retired([](wendl::Json &r) { r["state"] = "active"; }),
         QStringLiteral("Invalid moment journal binding")},
        {"times not integers", retired([](wendl::Json &r) { r["deadline"] = 10.5; }),
         QStringLiteral("Invalid moment journal record")},
        {"not an object", QByteArrayLiteral("[1]"), QStringLiteral("Invalid moment journal record")},
        {"not UTF-8", retired([](wendl::Json &) {}).replace("expired", "expir\xFF\xFE"),
         QStringLiteral("Invalid moment journal record")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { MomentJournalRow::read(key, c.data); }, c.message);
    }
    // An unknown version has an exception type of its own, so a caller can tell a record that
    // needs an update from a damaged one.
    expectError<wendl::UpdateRequiredError>(
        [&] { MomentJournalRow::read(key, retired([](wendl::Json &r) { r["version"] = 2; })); },
        QStringLiteral("Moment journal update required"));
}

TEST_F(MomentStoreTest, ClockMovedBackwardsFailsTheStore)
{
    EXPECT_TRUE(admit(*peer, publication(*peer, *account)));
    // A single microsecond back is enough to be noticed.
    clockShift -= 1;
    expectError<wendl::StateError>([&] { admit(*peer, publication(*peer, *account)); },
                                   QStringLiteral("Moment clock moved backwards"));
    // The shift is now 9 microseconds ahead of where it began, later than any time the store has
    // seen. The store stays failed all the same, and the calls that follow are cancelled and no
    // longer name the clock.
    clockShift += 10;
    EXPECT_THROW(admit(*peer, publication(*peer, *account)), MomentOperationCancelled);
    EXPECT_THROW(page(), MomentOperationCancelled);
    EXPECT_THROW(run(store->refresh()), MomentOperationCancelled);
}

TEST_F(MomentStoreTest, ReopenedWithAnEarlierClockRetiresFutureRows)
{
    const SignedMoment moment = publication(*peer, *account);
    EXPECT_TRUE(admit(*peer, moment));
    // The row was first seen at the old time, which now lies an hour in the future. The store is
    // not called between this shift and its closing, so it does not fail as in the test above.
    clockShift -= micros(1h);
    run(reopen());
    const std::optional<MomentJournalRow> row = storedRow(keyOf(*peer, *account, moment));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, MomentRowState::expired);
    // Retiring also moves the first-seen time back to the present, so the stored row no longer
    // lies ahead of the clock.
    EXPECT_EQ(row->firstSeen, nowMicros());
    // The retired row keeps the moment out; new ones come in.
    EXPECT_THROW(admit(*peer, moment), MomentOperationCancelled);
    EXPECT_TRUE(admit(*peer, publication(*peer, *account)));
    EXPECT_EQ(page().items.size(), 1u);
}

TEST_F(MomentStoreTest, TimerExpiresRowsAndComesBackAfterReopening)
{
    const SignedMoment moment = publication(*peer, *account);
    EXPECT_TRUE(admit(*peer, moment, 10s));
    EXPECT_TRUE(admit(*peer, publication(*peer, *account), 1h));
    const QString key = keyOf(*peer, *account, moment);
    const int before = changeEvents;
    // Stops one microsecond short of the deadline, and the next step of one microsecond lands on
    // it. The row expires at its deadline, not after it.
    time.advance(10s - 1us);
    settle();
    EXPECT_EQ(storedRow(key)->state, MomentRowState::active);
    time.advance(1us);
    settle();
    EXPECT_EQ(storedRow(key)->state, MomentRowState::expired);
    // A single expiry makes a single change event; the row with an hour left is not touched.
    EXPECT_EQ(changeEvents, before + 1);

    // The remaining row has about 59 minutes and 50 seconds left. The new store has to arm its
    // timer from the stored deadline, as nothing is admitted after the reopening.
    run(reopen());
    ASSERT_EQ(page().items.size(), 1u);
    time.advance(1h);
    settle();
    EXPECT_TRUE(page().items.empty());
    for (const MomentJournalRow &row : storedRows()) {
        EXPECT_EQ(row.state, MomentRowState::expired);
    }
    // Work done by the timer has no caller to throw to, so its failures would show up in this
    // list.
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u',').toStdString();
}

TEST_F(MomentStoreTest, OwnWithdrawalRevokesTheLease)
{
    const SignedMoment moment = publishTo({peer.get()}, nowMicros() + micros(1h))[0];
    const MomentPage outgoing = page(false, true);
    ASSERT_EQ(outgoing.items.size(), 1u);
    const StoredMoment stored = outgoing.items[0];
    EXPECT_FALSE(run(store->withdrawalApplied(stored)));
    bool currentBefore = false;
    bool currentAfter = true;
    // The check passed to the callback is asked again later, not stored as a value, because its
    // answer can change while the moment is lent out.
    run(store->withOutgoing(stored, [&](wendl::MomentCurrentCheck current) -> QCoro::Task<> {
        currentBefore = current();
        // The withdrawal is awaited inside the lease, so the admission must not wait for the lease
        // to end, or the two would block each other. It ends the lease's validity instead.
        // Erasure, in the next test, does wait.
        co_await store->admit(to(*peer), wendl::fixedMomentAuthor(profileOf(*account)), always,
                              withdrawal(*account, *peer, moment), [] { return wendl::Micros(1h); },
                              fingerprintOf(*peer));
        currentAfter = current();
    }));
    EXPECT_TRUE(currentBefore);
    EXPECT_FALSE(currentAfter);
    EXPECT_TRUE(run(store->withdrawalApplied(stored)));
    const MomentPage withdrawn = page(false, true);
    ASSERT_EQ(withdrawn.items.size(), 1u);
    // A withdrawn moment of one's own stays on the outgoing page, where its content now names the
    // digest of the withdrawn moment.
    EXPECT_EQ(withdrawn.items[0].content.withdrawn, moment.digest());
    // `stored` was read before the withdrawal, so it no longer matches the row and cannot be lent
    // again.
    EXPECT_THROW(run(store->withOutgoing(stored, [](wendl::MomentCurrentCheck) -> QCoro::Task<> { co_return; })),
                 MomentOperationCancelled);
}

TEST_F(MomentStoreTest, ErasureWaitsForLeasesThenErasesTheContactsRows)
{
    publishTo({peer.get(), other.get()}, nowMicros() + micros(1h));
    const SignedMoment received = publication(*peer, *account);
    EXPECT_TRUE(admit(*peer, received));
    const MomentPage outgoing = page(false, true);
    ASSERT_EQ(outgoing.items.size(), 2u);
    // Picks the item by its audience, as the test does not rely on the order of the page.
    const StoredMoment &toPeer = outgoing.items[0].content.audience == to(*peer) ? outgoing.items[0] : outgoing.items[1];

    // A single message and group history leave moments alone.
    const MessageHistoryScope untouched[] = {
        MessageHistoryScope::message(account->id(), peer->id(), QStringLiteral("m1")),
        MessageHistoryScope{false, true, false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const MessageHistoryScope &scope : untouched) {
        // The guarded action is empty, so any change to the rows would come from the store's own
        // part in the guards.
        run(guards.run<void>(scope, []() -> QCoro::Task<> { co_return; }));
    }
    // The reading shows own and received active rows alike.
    EXPECT_EQ(page().items.size(), 3u);

    wendl::Completer<void> release;
    bool leaseCurrent = true;
    // The callback stays suspended until `release` completes and asks `current` only afterwards,
    // which shows what became of the lease in the meantime.
    QCoro::Task<> lent = store->withOutgoing(toPeer, [&](wendl::MomentCurrentCheck current) -> QCoro::Task<> {
        co_await release.future();
        leaseCurrent = current();
    });
    // Lets the lease get under way before the erasure begins; otherwise the erasure would find
    // nothing to wait for.
    settle();
    bool erased = false;
    // The lambda object is gone at the end of this statement while its coroutine is still
    // suspended, so it must not use captures. Parameters live on in the coroutine: the strings as
    // copies, the references to locals that outlast it.
    QCoro::Task<> erasure = [](MessageHistoryGuards &guards, QString self, QString contact, bool &done) -> QCoro::Task<> {
        co_await guards.run<void>(MessageHistoryScope::conversation(self, contact), []() -> QCoro::Task<> { co_return; });
        done = true;
    }(guards, account->id(), peer->id(), erased);
    settle();
    EXPECT_FALSE(erased);
    release.complete();
    run(std::move(lent));
    run(std::move(erasure));
    EXPECT_TRUE(erased);
    // The lease was revoked while its callback was still running; the erasure first ended its
    // validity and then waited for it to return.
    EXPECT_FALSE(leaseCurrent);
    int erasedRows = 0;
    for (const MomentJournalRow &row : storedRows()) {
        if (row.state == MomentRowState::erased) {
            ++erasedRows;
        } else {
            EXPECT_EQ(row.audience, to(*other));
        }
    }
    // The two are the account's moment to the peer and the one received from the peer. Erased rows
    // remain in the file under their state and are not deleted.
    EXPECT_EQ(erasedRows, 2);
    EXPECT_EQ(page().items.size(), 1u);
    EXPECT_EQ(page(false, true).items.size(), 1u);

    run(guards.run<void>(MessageHistoryScope::allHistory(), []() -> QCoro::Task<> { co_return; }));
    for (const MomentJournalRow &row : storedRows()) {
        EXPECT_EQ(row.state, MomentRowState::erased);
    }
    EXPECT_TRUE(page(true, true).items.empty());
}

TEST_F(MomentStoreTest, CloseCancelsQueuedAndLaterCalls)
{
    // The database is busy, so the admission waits inside its step and the page behind it.
    std::shared_ptr<Database> database = run(service->database());
    wendl::Completer<void> release;
    // Holds the database until `release` completes, so nothing the store asks of it can finish
    // before then.
    QCoro::Task<> busy = database->transaction([&](DatabaseTransaction &) -> QCoro::Task<> {
        co_await release.future();
    });
    QCoro::Task<bool> queued = store->admit(to(*account), wendl::fixedMomentAuthor(profileOf(*peer)), always,
                                            publication(*peer, *account), [] { return wendl::Micros(1h); });
    QCoro::Task<MomentPage> waiting = store->page(std::nullopt, true);
    // Closing is requested while both calls are still waiting, and only then is the database
    // released. In the reverse order they might complete normally.
    wendl::Future<void> closing = store->close();
    release.complete();
    run(std::move(busy));
    EXPECT_THROW(run(std::move(queued)), MomentOperationCancelled);
    EXPECT_THROW(run(std::move(waiting)), MomentOperationCancelled);
    run(closing);
    EXPECT_TRUE(ended);
    EXPECT_THROW(page(), MomentOperationCancelled);
    EXPECT_THROW(admit(*peer, publication(*peer, *account)), MomentOperationCancelled);
    // Closing a second time completes without an error, which the lab's destructor also depends
    // on.
    run(store->close());
    EXPECT_TRUE(storedRows().empty());
}

// Bound rows written straight to the file for `author` (fake keys when none).
void fill(MomentStoreLab &lab, const QString &author, const wendl::Json &keys, int count)
{
    // One packet and its digest serve all the rows, since the bounds count rows. A new reference
    // in each row gives it a key of its own.
    const SignedMoment packet = MomentStoreLab::publication(*lab.peer, *lab.account);
    auto connection = lab.raw();
    // Puts all the inserts into one transaction, so they reach the file together.
    connection->execute(QStringLiteral("BEGIN"));
    for (int i = 0; i < count; ++i) {
        MomentJournalRow row;
        row.uid = wendl::SocialProfileControl::newToken();
        row.author = author;
        row.keys = keys;
        row.audience = MomentStoreLab::to(*lab.account);
        // The key must be computed from the very author, keys, audience and reference the row
        // carries, or reading it would fail with a changed key.
        row.key = MomentJournalRow::keyOf(author, keys, *row.audience, *row.uid);
        row.digest = packet.digest();
        row.firstSeen = lab.nowMicros();
        row.deadline = row.firstSeen + micros(1h);
        row.packet = packet;
        MomentJournal::write(*connection, lab.store->nameSpace(), row);
    }
    connection->execute(QStringLiteral("COMMIT"));
}

TEST_F(MomentStoreTest, BoundsPerAuthorAndInAll)
{
    // 255 rows plus the one admitted below make 256, the most for one author.
    fill(*this, peer->id(), peer->publicKeys(), 255);
    // The rows were written past the open store, so a new one is opened that finds them in the
    // file.
    run(reopen());
    EXPECT_TRUE(admit(*peer, publication(*peer, *account)));
    const std::size_t rows = storedRows().size();
    expectError<wendl::StateError>([&] { admit(*peer, publication(*peer, *account)); },
                                   QStringLiteral("Moment store full"));
    EXPECT_EQ(storedRows().size(), rows);
    // Another author still has room, so the refusal above concerned the peer alone.
    EXPECT_TRUE(admit(*other, publication(*other, *account)));

    // 4,096 in all, from sixteen authors.
    for (int author = 0; author < 15; ++author) {
        // The signing bytes repeat one letter, from a for author 0 to o for author 14, so the keys
        // differ between authors.
        const wendl::Json keys = wendl::Json::object(
            {{"signing", wendl::base64EncodeUtf8(QByteArray(32, char('a' + author)))}, {"recipient", "cg=="}});
        // The sum leaves one place: 256 rows of the peer and 1 of the other contact, 14 times 256,
        // and 254 for the last author make 4,095. The admission after reopening is number 4,096.
        fill(*this, QStringLiteral("author-%1").arg(author), keys, author == 14 ? 255 - 1 : 256);
    }
    run(reopen());
    EXPECT_TRUE(admit(*other, publication(*other, *account)));
    // This contact has only two rows, far below 256, so it is the overall bound that refuses.
    expectError<wendl::StateError>([&] { admit(*other, publication(*other, *account)); },
                                   QStringLiteral("Moment store full"));
    // The account's own publications count towards the same overall bound as received moments.
    expectError<wendl::StateError>([&] { publishTo({peer.get()}, nowMicros() + 1000); },
                                   QStringLiteral("Moment store full"));
    // Retired rows count for neither bound.
    time.advance(1h);
    run(store->refresh());
    EXPECT_TRUE(admit(*other, publication(*other, *account)));
}

} // namespace
} // namespace wendloper::test

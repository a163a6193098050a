/*
 * Drives the recording catalog over a real SQLite database and checks its storage budget, its two
 * paged listings and the state changes a record may go through. Calls go through the fixture's
 * catalog, while separate raw connections plant rows with chosen contents and read back what was
 * stored. Both sides meet in the feature_records table under the catalog's namespace, so a planted
 * row counts as one of the account's own. The lifecycle tests pass the record from allocate() back
 * into later calls, as the catalog checks it against the stored row.
 */
#include "service/monitor/monitor_recording_catalog.h"

#include "../storage/database_test_support.h"

#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <set>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kDigest = QString(64, QLatin1Char('b'));
// Finer than a millisecond on purpose of the comparison: the updated column holds milliseconds, so
// tests convert with monitorRecordingMillis instead of comparing this value directly.
const MonitorRecordingTime kCreated{std::chrono::microseconds(1'767'000'000'123'456)};

class MonitorRecordingCatalogTest : public ::testing::Test, public test::DatabaseFixture {
protected:
    // The catalog's guard reads this flag through the captured fixture whenever it is asked, so it
    // is not a copy taken at construction.
    bool current = true;
    MonitorRecordingCatalog catalog{QStringLiteral("me"), [this] { return current; }, *service};

    // Opened by the first insertRaw() and kept, so that loops planting hundreds of rows share one
    // connection.
    std::unique_ptr<SqliteConnection> writer;

    // Opens the database before the test body, because several tests insert into feature_records
    // before their first catalog call.
    void SetUp() override { run(service->database()); }

    // Zero padding to 24 characters makes text order equal number order: 99 sorts before 100,
    // which the listing tests rely on.
    static QString idOf(int index) { return QStringLiteral("%1").arg(index, 24, 10, QLatin1Char('0')); }
    // A record of this account stored straight into the table.
    MonitorRecording record(int index, MonitorRecordingFields change = {}) const
    {
        // Id, account and peer are overwritten whatever `change` holds; the creation time is
        // filled in only when the caller left it at its default.
        MonitorRecordingFields fields = change;
        fields.id = idOf(index);
        fields.account = QStringLiteral("me");
        fields.peer = QStringLiteral("baby");
        if (fields.createdAt == MonitorRecordingTime{}) {
            fields.createdAt = kCreated;
        }
        return MonitorRecording(fields);
    }
    // Without `updated` the column agrees with the creation time inside the data. Passing another
    // value makes a row whose column and data disagree.
    void insert(const MonitorRecording &stored, std::optional<std::int64_t> updated = std::nullopt)
    {
        insertRaw(stored.id(), stored.encode(), updated.value_or(monitorRecordingMillis(stored.createdAt())));
    }
    // The id is a SqliteValue and the data is free text, so a test can plant an integer id or data
    // that is no record.
    void insertRaw(const SqliteValue &id, const QString &data, std::int64_t updated)
    {
        if (!writer) {
            writer = raw();
        }
        writer->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
                   {catalog.nameSpace(), id, data, updated});
    }
    // Reservation and size are equal, so such a row takes exactly `bytes` from the budget.
    MonitorRecording ready(int index, std::int64_t bytes)
    {
        return record(index, {.reservedBytes = bytes, .state = MonitorRecordingState::ready, .bytes = bytes,
                              .durationMs = 1, .sha256 = kDigest});
    }
    MonitorRecording allocate()
    {
        return run(catalog.allocate(QStringLiteral("baby"), MonitorRecordingKind::audio, kCreated));
    }
    // Reads past the catalog on a fresh connection, so the result is what the database holds and
    // still works after the service has closed.
    QString stored(const QString &id)
    {
        return test::scalar(*raw(), QStringLiteral("SELECT data FROM feature_records WHERE id = '%1'").arg(id));
    }
};

TEST_F(MonitorRecordingCatalogTest, TheAccountIsCheckedAndNamesTheNamespace)
{
    // The accepted length runs from 1 to 256: 257 and 0 are refused, 256 constructs.
    expectError<wendl::ArgumentError>(
        [&] { MonitorRecordingCatalog(QString(257, QLatin1Char('a')), [] { return true; }, *service); },
        QStringLiteral("Invalid recording account"));
    expectError<wendl::ArgumentError>([&] { MonitorRecordingCatalog(QString(), [] { return true; }, *service); },
                                      QStringLiteral("Invalid recording account"));
    MonitorRecordingCatalog longest(QString(256, QLatin1Char('a')), [] { return true; }, *service);
    // The namespace carries the SHA-256 of the account in hex, not the account text itself.
    EXPECT_EQ(catalog.nameSpace(), QStringLiteral("monitor_recordings_v1:")
                                       + QString::fromLatin1(wendl::crypto::sha256("me").toHex()));
}

TEST_F(MonitorRecordingCatalogTest, ARecordingInProgressReservesWhatIsLeftOfTheBudget)
{
    // With an empty table the first recording reserves the whole 2,000,000,000 bytes, so a second
    // allocation finds nothing left.
    const MonitorRecording first = allocate();
    EXPECT_EQ(first.reservedBytes(), 2'000'000'000);
    EXPECT_EQ(first.state(), MonitorRecordingState::pending);
    EXPECT_EQ(test::scalar(*raw(), QStringLiteral("SELECT updated FROM feature_records")),
              QString::number(monitorRecordingMillis(kCreated)));
    expectError<wendl::StateError>([&] { allocate(); }, QStringLiteral("Recording storage budget exhausted"));

    // Completion swaps the reservation for the real size: 2,000,000,000 - 1000 leaves
    // 1,999,999,000 for the next recording.
    run(catalog.completeClosedFile(first.id(), 1000, 5, kDigest, first));
    const MonitorRecording second = allocate();
    EXPECT_EQ(second.reservedBytes(), 1'999'999'000);

    // A deleting row counts until its row is gone.
    const MonitorRecording deleting = run(catalog.beginDelete(second.id(), second));
    expectError<wendl::StateError>([&] { allocate(); }, QStringLiteral("Recording storage budget exhausted"));
    run(catalog.forgetDeleted(second.id(), deleting));
    EXPECT_EQ(allocate().reservedBytes(), 1'999'999'000);
}

TEST_F(MonitorRecordingCatalogTest, TheBudgetWalkReadsEveryPage)
{
    // 300 rows do not fit one page of 256. A walk ending after the first page would subtract
    // 256,000 instead of 300,000.
    for (int index = 0; index < 300; ++index) {
        insert(ready(index, 1000));
    }
    EXPECT_EQ(allocate().reservedBytes(), 2'000'000'000 - 300 * 1000);
}

TEST_F(MonitorRecordingCatalogTest, AnUnreservedPendingRowTakesTheWholeBudget)
{
    // This row has neither a reservation nor a finished size, so its cost is unknown and it is
    // charged as everything.
    insert(record(1));
    expectError<wendl::StateError>([&] { allocate(); }, QStringLiteral("Recording storage budget exhausted"));
}

TEST_F(MonitorRecordingCatalogTest, AnUnreadableRowStopsTheBudget)
{
    // A row that cannot be decoded has no known size; skipping it could hand out space already
    // used, so allocation fails.
    insertRaw(idOf(1), QStringLiteral("{}"), 0);
    expectError<wendl::StateError>([&] { allocate(); }, QStringLiteral("Recording storage budget unreadable"));
}

TEST_F(MonitorRecordingCatalogTest, TheNewestFirstListingContinuesAcrossEqualTimes)
{
    // All rows share one creation time, so only the id can order them, and a cursor holding the
    // time alone would repeat or lose rows at the page break.
    for (int index = 0; index < 300; ++index) {
        insert(ready(index, 10));
    }
    QStringList seen;
    std::optional<QString> cursor;
    int pages = 0;
    do {
        const MonitorRecordingPage page = run(catalog.recentPage(cursor));
        for (const MonitorRecording &recording : page.recordings) {
            seen.append(recording.id());
        }
        EXPECT_EQ(page.unreadable, 0);
        cursor = page.cursor;
        ++pages;
    } while (cursor);
    // 256 rows and then 44; the short second page ends the loop by giving no cursor.
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(seen.size(), 300);
    for (int index = 0; index < 300; ++index) {
        EXPECT_EQ(seen[index], idOf(299 - index));
    }
}

TEST_F(MonitorRecordingCatalogTest, AFullPageGivesACursorAndTheNextEmptyPageNone)
{
    // Exactly one full page: a full page yields a cursor even when no row follows, and the reader
    // learns of the end from the empty page after it.
    for (int index = 0; index < 256; ++index) {
        insert(ready(index, 10), monitorRecordingMillis(kCreated));
    }
    const MonitorRecordingPage first = run(catalog.recentPage());
    EXPECT_EQ(first.recordings.size(), 256u);
    ASSERT_TRUE(first.cursor);
    // The cursor is a JSON array of the last listed row's time and id. Newest first, the last of
    // equal times is the lowest id, 0.
    EXPECT_EQ(*first.cursor, QStringLiteral("[%1,\"%2\"]").arg(monitorRecordingMillis(kCreated)).arg(idOf(0)));
    const MonitorRecordingPage last = run(catalog.recentPage(first.cursor));
    EXPECT_TRUE(last.recordings.empty());
    EXPECT_FALSE(last.cursor);

    // The listing by id runs upwards, so its cursor is the plain id of the highest row, 255.
    const MonitorRecordingPage byId = run(catalog.page());
    EXPECT_EQ(byId.recordings.size(), 256u);
    EXPECT_EQ(byId.cursor, idOf(255));
    EXPECT_TRUE(run(catalog.page(byId.cursor)).recordings.empty());
}

TEST_F(MonitorRecordingCatalogTest, RowsThatDisagreeOrHaveWrongColumnTypesAreCountedUnreadable)
{
    insert(ready(1, 10));
    // One millisecond off the creation time in its data, which is enough to make the row
    // unreadable.
    insert(ready(2, 10), monitorRecordingMillis(kCreated) + 1);
    // An integer in the id column, where text is expected.
    insertRaw(std::int64_t(77), ready(3, 10).encode(), monitorRecordingMillis(kCreated));
    const MonitorRecordingPage page = run(catalog.recentPage());
    ASSERT_EQ(page.recordings.size(), 1u);
    EXPECT_EQ(page.recordings.front().id(), idOf(1));
    EXPECT_EQ(page.unreadable, 2);

    // In turn: too few elements, a time given as text, an object, a fractional time, and text that
    // is not JSON.
    for (const char *cursor : {"[1]", "[\"1\",\"a\"]", "{}", "[1.5,\"a\"]", "x"}) {
        expectError<wendl::FormatError>([&] { run(catalog.recentPage(QString::fromLatin1(cursor))); },
                                         QStringLiteral("Invalid recording history cursor"));
    }
}

TEST_F(MonitorRecordingCatalogTest, MutationsFollowTheRecordsLifecycle)
{
    const MonitorRecording pending = allocate();
    expectError<wendl::StateError>([&] { run(catalog.retain(pending.id(), pending)); },
                                   QStringLiteral("Only validated closed recordings can be kept"));
    const MonitorRecording readyOnce = run(catalog.completeClosedFile(pending.id(), 100, 5, kDigest, pending));
    // The caller still passes the old pending record. Repeating a completion with the same figures
    // returns the stored record, so a retry does no harm.
    const MonitorRecording readyTwice = run(catalog.completeClosedFile(pending.id(), 100, 5, kDigest, pending));
    EXPECT_EQ(readyOnce, readyTwice);
    EXPECT_EQ(readyOnce.state(), MonitorRecordingState::ready);
    EXPECT_EQ(run(catalog.find(pending.id())), readyOnce);
    // A checkpoint after completion changes nothing if the size agrees; 99 against the stored 100
    // is refused.
    EXPECT_EQ(run(catalog.checkpointClosedPartial(pending.id(), 100, pending)), readyOnce);
    expectError<wendl::StateError>([&] { run(catalog.checkpointClosedPartial(pending.id(), 99, pending)); },
                                   QStringLiteral("Closed recording size changed"));

    // State may have moved on since the caller's copy was made, but a different peer means another
    // recording.
    MonitorRecordingFields otherFields = pending.fields();
    otherFields.peer = QStringLiteral("other");
    const MonitorRecording other(otherFields);
    expectError<wendl::StateError>([&] { run(catalog.retain(pending.id(), other)); },
                                   QStringLiteral("Recording purpose changed"));
    expectError<wendl::StateError>([&] { run(catalog.forgetDeleted(pending.id(), pending)); },
                                   QStringLiteral("Recording bytes have not been retired"));
    EXPECT_EQ(run(catalog.retain(pending.id(), pending)).state(), MonitorRecordingState::retained);

    // A retained record can still be deleted, and from then on a late completion cannot bring it
    // back.
    run(catalog.beginDelete(pending.id(), pending));
    expectError<wendl::StateError>([&] { run(catalog.completeClosedFile(pending.id(), 100, 6, kDigest, pending)); },
                                   QStringLiteral("Recording cannot complete after retirement"));
    run(catalog.forgetDeleted(pending.id(), pending));
    EXPECT_FALSE(run(catalog.find(pending.id())));
    // Forgetting a row already gone succeeds, so cleanup can be repeated; beginning a delete needs
    // the row.
    run(catalog.forgetDeleted(pending.id(), pending));
    expectError<wendl::StateError>([&] { run(catalog.beginDelete(pending.id(), pending)); },
                                   QStringLiteral("Recording intent unavailable"));
}

TEST_F(MonitorRecordingCatalogTest, AClosedPartialIsNotedOnceAndBindsTheCompletion)
{
    const MonitorRecording pending = allocate();
    const MonitorRecording partial = run(catalog.checkpointClosedPartial(pending.id(), 40, pending));
    EXPECT_EQ(partial.closedBytes(), 40);
    EXPECT_EQ(partial.state(), MonitorRecordingState::pending);
    expectError<wendl::StateError>([&] { run(catalog.checkpointClosedPartial(pending.id(), -1, pending)); },
                                   QStringLiteral("Closed recording size changed"));
    // Once 40 closed bytes are noted, a completion must name the same 40.
    expectError<wendl::ArgumentError>([&] { run(catalog.completeClosedFile(pending.id(), 41, 5, kDigest, pending)); },
                                      QStringLiteral("Invalid closed partial size"));
    EXPECT_EQ(run(catalog.completeClosedFile(pending.id(), 40, 5, kDigest, pending)).bytes(), 40);
}

TEST_F(MonitorRecordingCatalogTest, AGuardTurningFalseInsideTheTransactionRollsTheWriteBack)
{
    const MonitorRecording pending = allocate();
    const QString before = stored(pending.id());
    int asked = 0;
    expectError<wendl::StateError>(
        [&] {
            // The guard agrees twice and refuses at the third asking, by which time the write is
            // under way in the transaction.
            run(catalog.completeClosedFile(pending.id(), 100, 5, kDigest, pending, [&] { return ++asked < 3; }));
        },
        QStringLiteral("Recording admission retired"));
    EXPECT_EQ(asked, 3);
    // The service is closed before the comparison, so no work of its own is outstanding when the
    // row is read.
    run(service->close());
    EXPECT_EQ(stored(pending.id()), before);
}

TEST_F(MonitorRecordingCatalogTest, ClosedAdmissionStopsNormalWorkButNotCleanup)
{
    const MonitorRecording pending = allocate();
    catalog.closeAdmission();
    expectError<wendl::StateError>([&] { allocate(); }, QStringLiteral("Recording admission retired"));
    expectError<wendl::StateError>([&] { run(catalog.find(pending.id())); },
                                   QStringLiteral("Recording admission retired"));
    // The second argument asks for the cleanup view, which remains open after closeAdmission().
    EXPECT_TRUE(run(catalog.find(pending.id(), true)));
    EXPECT_EQ(run(catalog.checkpointClosedPartial(pending.id(), 3, pending)).closedBytes(), 3);
    // Cleanup ignores closed admission but still obeys the guard passed with the call, and fails
    // with its own message.
    expectError<wendl::StateError>(
        [&] { run(catalog.checkpointClosedPartial(pending.id(), 3, pending, [] { return false; })); },
        QStringLiteral("Recording cleanup retired"));
    run(catalog.beginDelete(pending.id(), pending));
    run(catalog.forgetDeleted(pending.id(), pending));
}

} // namespace

/*
 * Drives FeatureStore against a real database file in a temporary directory, mostly with a clock
 * that moves only when a test advances it, so stored times can be compared exactly. The tests push
 * writes through put, commit and commitGuarded, then read them back through list and read to see
 * order, times and what a refused commit left behind. The last two tests work as a pair of
 * processes: one starts this same binary to run the other, kills it in the middle of its commits
 * and then inspects the file it left.
 */
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdio>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kSpace = QStringLiteral("test_space");

// A repeated id keeps its last data, because entries are assigned one after another. Ids and data
// are read as Latin-1, so other text has to be passed to the store directly.
FeatureStore::Records records(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    FeatureStore::Records out;
    for (const auto &[id, data] : entries) {
        out.insert_or_assign(QString::fromLatin1(id), QString::fromLatin1(data));
    }
    return out;
}

struct StoreFixture : DatabaseFixture {
    // The base class is built first and destroyed last, so `service` exists when the store is made
    // from it and outlives the store.
    FeatureStore store{*service};

    // Keeps the order that list returned, so comparing with a literal list checks the order as
    // well as the contents. Times are left out and need a check of their own.
    QStringList contents(const QString &nameSpace = kSpace)
    {
        QStringList out;
        for (const FeatureRecord &record : run(store.list(nameSpace))) {
            out.append(record.id + QLatin1Char('=') + record.data);
        }
        return out;
    }
};

} // namespace

TEST(FeatureStore, ReadPutRemoveAndList)
{
    StoreFixture db;
    EXPECT_EQ(run(db.store.read(kSpace, QStringLiteral("a"))), std::nullopt);
    EXPECT_TRUE(run(db.store.list(kSpace)).empty());

    run(db.store.put(kSpace, QStringLiteral("a"), QStringLiteral("{\"version\":1}")));
    // The clock has not moved since the put above, so this is the time stored with "a".
    std::int64_t first = db.time.now().millis();
    db.time.advance(std::chrono::milliseconds(3));
    run(db.store.put(kSpace, QStringLiteral("b"), QStringLiteral("second")));
    // The same id in another namespace must neither replace nor hide the one in kSpace; the last
    // check of this test finds it still there after "a" is removed from kSpace.
    run(db.store.put(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("elsewhere")));
    EXPECT_EQ(run(db.store.read(kSpace, QStringLiteral("a"))), QStringLiteral("{\"version\":1}"));
    EXPECT_EQ(db.contents(), (QStringList{QStringLiteral("a={\"version\":1}"), QStringLiteral("b=second")}));

    // Replacing moves the record behind the others.
    db.time.advance(std::chrono::milliseconds(3));
    run(db.store.put(kSpace, QStringLiteral("a"), QStringLiteral("again")));
    std::vector<FeatureRecord> listed = run(db.store.list(kSpace));
    // A fatal check, because the next line indexes the second element.
    ASSERT_EQ(listed.size(), 2u);
    // Two advances of 3 ms lie between the first put and this one, hence first + 6. "b" was
    // written at first + 3, so the rewritten "a" moves from index 0 to index 1.
    EXPECT_EQ(listed[1], (FeatureRecord{kSpace, QStringLiteral("a"), QStringLiteral("again"),
                                        first + 6}));

    run(db.store.remove(kSpace, QStringLiteral("a")));
    // Removing an id that was not stored is no error.
    run(db.store.remove(kSpace, QStringLiteral("never-there")));
    EXPECT_EQ(run(db.store.read(kSpace, QStringLiteral("a"))), std::nullopt);
    EXPECT_EQ(db.contents(QStringLiteral("other")), QStringList{QStringLiteral("a=elsewhere")});
}

TEST(FeatureStore, ListOrdersTiesOfOneMillisecondByWriteOrder)
{
    StoreFixture db;
    // Written within one millisecond, in an order that no id or text order would give.
    for (const char *id : {"m", "z", "a", "q"}) {
        run(db.store.put(kSpace, QString::fromLatin1(id), QStringLiteral("x")));
    }
    // The clock stands still, so the time cannot tell the five writes apart. After m, z, a, q the
    // rewrite has to take z to the end; an update that kept its old place would give m, z, a, q.
    run(db.store.put(kSpace, QStringLiteral("z"), QStringLiteral("rewritten")));
    EXPECT_EQ(db.contents(), (QStringList{QStringLiteral("m=x"), QStringLiteral("a=x"), QStringLiteral("q=x"),
                                          QStringLiteral("z=rewritten")}));
}

TEST(FeatureStore, ValuesAreBoundNeverSpliced)
{
    StoreFixture db;
    // Pasted into a statement, the quote would end the literal and the rest would run as SQL. The
    // text serves as namespace, id and data at once, so all three must be bound.
    const QString hostile = QStringLiteral("x'); DROP TABLE feature_records; --");
    run(db.store.put(hostile, hostile, hostile));
    EXPECT_EQ(run(db.store.read(hostile, hostile)), hostile);
    // Text beyond the Basic Multilingual Plane and embedded NULs survive the round trip.
    const QString unusual = QString::fromUtf8("\xF0\x9F\x90\xBB") + QChar(0) + QStringLiteral("tail");
    // The four UTF-8 bytes become a surrogate pair in a QString, and code that treats the text as
    // NUL-terminated would lose "tail".
    run(db.store.put(kSpace, QStringLiteral("u"), unusual));
    EXPECT_EQ(run(db.store.read(kSpace, QStringLiteral("u"))), unusual);
}

TEST(FeatureStore, CommitEvictsThenWritesWithOneTime)
{
    StoreFixture db;
    run(db.store.commit(kSpace, records({{"old", "1"}, {"keep", "2"}, {"both", "3"}}), {}));
    db.time.advance(std::chrono::milliseconds(10));
    // "both" is evicted and written in the same commit. It survives only because evictions run
    // before writes, and "absent" shows that evicting an unknown id is harmless.
    run(db.store.commit(kSpace, records({{"both", "rewritten"}, {"new", "4"}, {"new2", "5"}}),
                        {QStringLiteral("old"), QStringLiteral("both"), QStringLiteral("absent")}));

    std::vector<FeatureRecord> listed = run(db.store.list(kSpace));
    QStringList seen;
    for (const FeatureRecord &record : listed) {
        seen.append(record.id + QLatin1Char('=') + record.data);
        // "keep" was not touched by the second commit and keeps its older time; the three written
        // records share the time of that commit.
        if (record.id != QLatin1String("keep")) {
            EXPECT_EQ(record.updated, db.time.now().millis()) << record.id.toStdString();
        }
    }
    // Sorted because the order within one commit is not the subject here. "new2=5" comes before
    // "new=4" since '2' sorts before '='.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("both=rewritten"), QStringLiteral("keep=2"),
                                 QStringLiteral("new2=5"), QStringLiteral("new=4")}));

    // An empty commit writes nothing.
    run(db.store.commit(kSpace, {}, {}));
    EXPECT_EQ(run(db.store.list(kSpace)).size(), 4u);
}

TEST(FeatureStore, GuardFalseAtTheStartWritesNothing)
{
    StoreFixture db;
    run(db.store.put(kSpace, QStringLiteral("evict-me"), QStringLiteral("old")));
    int asked = 0;
    expectError<FeatureAdmissionCancelled>(
        [&] {
            // The comma expression counts the question and then answers false. One question is
            // expected: the refusal comes before the eviction and the writes, so a second one is
            // not reached.
            run(db.store.commitGuarded(kSpace, records({{"a", "1"}}), {QStringLiteral("evict-me")},
                                       [&] { return ++asked, false; }));
        },
        QStringLiteral("Feature admission cancelled"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(db.contents(), QStringList{QStringLiteral("evict-me=old")});
}

TEST(FeatureStore, GuardTurningFalseAfterTheWritesRollsEverythingBack)
{
    StoreFixture db;
    run(db.store.commit(kSpace, records({{"evicted", "old"}, {"replaced", "old"}}), {}));
    int asked = 0;
    expectError<FeatureAdmissionCancelled>(
        [&] {
            // True for the first question and false for the second. The second is asked after the
            // eviction and the writes but before they are committed, so they can still be rolled
            // back.
            run(db.store.commitGuarded(kSpace, records({{"replaced", "new"}, {"added", "new"}}),
                                       {QStringLiteral("evicted")}, [&] { return ++asked == 1; }));
        },
        QStringLiteral("Feature admission cancelled"));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(db.contents(), (QStringList{QStringLiteral("evicted=old"), QStringLiteral("replaced=old")}));

    // With a guard that holds the same change goes through.
    run(db.store.commitGuarded(kSpace, records({{"replaced", "new"}}), {QStringLiteral("evicted")},
                               [] { return true; }));
    EXPECT_EQ(db.contents(), QStringList{QStringLiteral("replaced=new")});
}

TEST(FeatureStore, GuardSeesAChangeMadeWhileTheCommitWaitedItsTurn)
{
    StoreFixture db;
    std::shared_ptr<Database> connection = run(db.service->database());
    wendl::Completer<void> gate;
    // This transaction stays open until the gate completes, which forces the guarded commit below
    // to wait for its turn on the same database.
    auto holder = wendl::share(connection->transaction(
        [gate](DatabaseTransaction &) -> QCoro::Task<> { co_await gate.future(); }));
    // Captured by reference, so the guard sees the value at the moment it is asked, not the value
    // at the time of the call.
    bool current = true;
    auto commit = wendl::share(db.store.commitGuarded(kSpace, records({{"a", "1"}}), {},
                                                      [&] { return current; }));
    // Lets the commit reach its wait while `current` is still true. The flag then changes before
    // the gate opens, so a guard asked only on entry would wrongly admit the write.
    wendl::test::settle();
    current = false;
    gate.complete();
    run(holder);
    expectError<FeatureAdmissionCancelled>([&] { run(commit); },
                                           QStringLiteral("Feature admission cancelled"));
    EXPECT_TRUE(db.contents().isEmpty());
}

TEST(FeatureStore, SqliteErrorsReachTheCallerUnchanged)
{
    StoreFixture db;
    // Opens the database through the service first, because the trigger below needs the table to
    // exist.
    run(db.service->database());
    // The trigger is stored in the file, so it also fires for the connection of the service. ABORT
    // undoes just the failing statement; a row written earlier in the same commit has to go
    // through the rollback of the transaction.
    db.raw()->execute(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON feature_records WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    expectError<SqliteError>(
        [&] { run(db.store.commit(kSpace, records({{"good", "1"}, {"bad", "2"}}), {})); },
        QStringLiteral("refused"));
    EXPECT_TRUE(db.contents().isEmpty()) << "a failed commit leaves the table as it was";
}

// ---- crash safety ----------------------------------------------------------------------------

namespace {
const char *const kCrashDirVariable = "WENDL_FEATURE_STORE_CRASH_DIR";
}

// Run only as the child of the test below: commits records in a burst and reports each commit
// after it returned.
TEST(FeatureStoreCrash, CommitBurstChild)
{
    QByteArray dir = qgetenv(kCrashDirVariable);
    // In an ordinary run the variable is unset and the burst is skipped. The parent sets it to the
    // directory it will inspect.
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of CommitsReportedBeforeSigkillSurvive";
    }
    wendl::RealTimeSource time;
    DatabaseService service(connectionIn(QString::fromUtf8(dir)), time);
    FeatureStore store(service);
    // The count only has to outlast the parent, which kills this process some time after 300
    // reports.
    for (int n = 0; n < 1'000'000; ++n) {
        FeatureStore::Records batch;
        for (int part = 0; part < 4; ++part) {
            // Ids have the form commit-part, such as "7-2". The parent rebuilds them from the
            // reported number, so the two formats must stay the same.
            batch.insert_or_assign(QStringLiteral("%1-%2").arg(n).arg(part),
                                   QString(200, QLatin1Char('a' + part)));
        }
        run(store.commit(QStringLiteral("burst"), std::move(batch), {}));
        // Printed after the commit returned, so a report implies a finished commit. Output to a
        // pipe is buffered, and without the flush the reports would arrive late and in blocks.
        std::printf("committed %d\n", n);
        std::fflush(stdout);
    }
}

TEST(FeatureStoreCrash, CommitsReportedBeforeSigkillSurvive)
{
    wendl::test::TempDir dir;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kCrashDirVariable), dir.path());
    child.setProcessEnvironment(environment);
    // Keeps the error output of the child out of the text that is counted and parsed below.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=FeatureStoreCrash.CommitBurstChild")});
    ASSERT_TRUE(child.waitForStarted(30'000));

    QByteArray output;
    int reported = 0;
    while (reported < 300) {
        ASSERT_TRUE(child.waitForReadyRead(60'000)) << "the child stopped reporting commits";
        output += child.readAllStandardOutput();
        // Counts over everything read so far, since one read may bring several lines or part of
        // one.
        reported = int(output.count("committed "));
    }
    child.kill(); // SIGKILL: no destructor, no checkpoint, no close
    ASSERT_TRUE(child.waitForFinished(30'000));
    // Reports still in the pipe at the kill count too, so `last` can be above 299.
    output += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    int last = -1;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("committed ")) {
            // The prefix is ten characters long. A number cut off by the kill reads as a smaller
            // one, which the maximum ignores.
            last = std::max(last, line.mid(10).toInt());
        }
    }
    ASSERT_GE(last, 299);

    auto raw = SqliteConnection::open(QDir(dir.path()).filePath(DatabaseService::fileName()));
    EXPECT_EQ(scalar(*raw, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QSet<QString> ids;
    for (const QString &id : rows(*raw, QStringLiteral("SELECT id FROM feature_records WHERE namespace = 'burst'"))) {
        ids.insert(id);
    }
    // Checks up to the last report. The file may hold a later commit that finished before its line
    // was printed, and that is no failure.
    for (int n = 0; n <= last; ++n) {
        for (int part = 0; part < 4; ++part) {
            ASSERT_TRUE(ids.contains(QStringLiteral("%1-%2").arg(n).arg(part)))
                << "commit " << n << " was reported but is gone";
        }
    }
    // The file still opens through the service afterwards.
    wendl::ManualTimeSource time;
    DatabaseService reopened(connectionIn(dir.path()), time);
    EXPECT_TRUE(run(reopened.database())->isOpen());
}

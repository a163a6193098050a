// The local data reset over real files, a real database and real preference files, including a
// reset whose process is killed half-way and finished by the next start.
#include "testing/fake_preference_store.h"
#include "platform/settings_preference_store.h"
#include "service/shell/local_data_reset.h"

#include "wendloper/service/storage/database_test_support.h"

#include "core/errors.h"
#include "platform/in_memory_secure_store.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// Each reset here works on a temporary directory that fillLocalData seeds, realReset wires to the
// real erase functions and expectErased checks afterwards, opening a new database there as its
// last step. The fixture's restart callback calls recoverBeforeStartup, so a request runs through
// to the erase within the test process. The failure tests make a step or a store refuse and then
// look for the pending flag, which is what lets a later recovery finish the work. The last two
// tests are a pair: the parent starts this same executable as a child, waits for its marker file,
// kills it and completes the erase itself.
const QString kPending = QLatin1String(LocalDataReset::kPendingKey);
const QString kIdentity = QStringLiteral("wendl_mesh_identity");
// Carries the data directory to the child process and also acts as its switch: when it is unset,
// the child test skips itself.
const char *const kChildDirVariable = "WENDL_RESET_CHILD_DIR";

// Creates the parent directories first, so callers can name nested paths. The fatal assertions
// need a void function and return from this helper alone, so the calling test goes on after a
// failure.
void writeFile(const QString &path, const QByteArray &bytes = QByteArrayLiteral("data"))
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

bool exists(const QString &path)
{
    // QFileInfo::exists follows links and is false for a dangling one, so the second check makes a
    // leftover link count as existing.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

QString attachments(const LocalDataLocations &l)
{
    return QDir(l.supportDirectory).filePath(QStringLiteral("WendloperFiles"));
}

QString legacyAttachments(const LocalDataLocations &l)
{
    // Same folder name as the current attachments, but under the documents directory, so both
    // places have to be erased separately.
    return QDir(l.documentsDirectory).filePath(QStringLiteral("WendloperFiles"));
}

// Sets the three roots as siblings below `root`, which leaves room beside them for files that the
// erase must not touch, such as the preferences and the marker.
LocalDataLocations locationsIn(const QString &root)
{
    LocalDataLocations locations;
    locations.supportDirectory = QDir(root).filePath(QStringLiteral("support"));
    locations.cacheDirectory = QDir(root).filePath(QStringLiteral("cache"));
    locations.documentsDirectory = QDir(root).filePath(QStringLiteral("documents"));
    return locations;
}

// Local data of every kind under `root`: files, recordings, clips, the legacy copy, a database
// with a row, the device mappings and a WAL companion.
void fillLocalData(const QString &root)
{
    const LocalDataLocations l = locationsIn(root);
    writeFile(QDir(attachments(l)).filePath(QStringLiteral("photo.jpg")));
    // A file in a subdirectory makes the erase prove that it removes whole trees and not just
    // top-level files.
    writeFile(QDir(attachments(l)).filePath(QStringLiteral("group/part.bin")));
    writeFile(QDir(l.recordingsDirectory()).filePath(QStringLiteral("account/rec.m4a")));
    writeFile(QDir(audioDirectoryIn(l.cacheDirectory)).filePath(QStringLiteral("clip.m4a")));
    writeFile(QDir(legacyAttachments(l)).filePath(QStringLiteral("old.jpg")));
    {
        wendl::ManualTimeSource time;
        // Opening the service creates the database file with its schema, which the INSERT below
        // depends on. It is closed before the raw connection opens the same file.
        DatabaseService service(test::connectionIn(l.databaseDirectory()), time);
        run(service.database());
        run(service.close());
    }
    auto raw = SqliteConnection::open(QDir(l.databaseDirectory()).filePath(DatabaseService::fileName()));
    // Without a row here, the count of 0 in expectErased would hold even for a database that was
    // never erased.
    raw->execute(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('n', 'i', '{}', 1)"));
    // Closes the connection, so the test itself holds no open handle on the file when the erase
    // starts.
    raw.reset();
    // Both mapping files hold the plain bytes "data" and are no real databases, because the tests
    // check nothing but their absence.
    writeFile(QDir(l.databaseDirectory()).filePath(QStringLiteral("device_mapping.db")));
    writeFile(QDir(l.databaseDirectory()).filePath(QStringLiteral("device_mapping.db-wal")));
}

// Everything a completed reset must leave behind: no files, no database rows, the current schema.
void expectErased(const QString &root, PreferenceStore &preferences, const wendl::InMemorySecureStore &secrets)
{
    const LocalDataLocations l = locationsIn(root);
    // The pending flag lives in this store too, so an empty key list shows both that the settings
    // are gone and that the reset was marked complete.
    EXPECT_TRUE(preferences.keys().isEmpty()) << preferences.keys().join(u',').toStdString();
    EXPECT_FALSE(exists(attachments(l)));
    EXPECT_FALSE(exists(l.recordingsDirectory()));
    EXPECT_FALSE(exists(audioDirectoryIn(l.cacheDirectory)));
    EXPECT_FALSE(exists(legacyAttachments(l)));
    // Covers the database file and its SQLite companions. This loop has to run before the service
    // below opens, since that creates wendloper.db again.
    for (const char *name : {"wendloper.db", "wendloper.db-wal", "wendloper.db-shm", "wendloper.db-journal",
                             "device_mapping.db", "device_mapping.db-wal"}) {
        EXPECT_FALSE(exists(QDir(l.databaseDirectory()).filePath(QLatin1String(name)))) << name;
    }
    EXPECT_FALSE(secrets.entries.contains(kIdentity));

    // The next start opens a new database at the current schema with no rows.
    wendl::ManualTimeSource time;
    DatabaseService service(test::connectionIn(l.databaseDirectory()), time);
    run(service.database());
    run(service.close());
    auto raw = SqliteConnection::open(QDir(l.databaseDirectory()).filePath(DatabaseService::fileName()));
    // The number is the schema version a new database gets, so a change of the schema version has
    // to be matched here.
    EXPECT_EQ(raw->userVersion(), 33);
    EXPECT_EQ(test::scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM feature_records")), QStringLiteral("0"));
}

// A reset over the real erase steps in `root`, with its secrets in memory.
std::unique_ptr<LocalDataReset> realReset(PreferenceStore &preferences, const QString &root,
                                          wendl::SecureStore &secrets, std::vector<QString> *steps = nullptr)
{
    // The erase steps copy the locations because they outlive this call. `secrets` and `steps` are
    // held by reference and pointer, so both must outlive the returned reset.
    const LocalDataLocations l = locationsIn(root);
    auto note = [steps](const char *step) {
        // Callers that do not care about the order pass no vector, and then nothing is recorded.
        if (steps) {
            steps->push_back(QLatin1String(step));
        }
    };
    return std::make_unique<LocalDataReset>(
        preferences,
        [note]() -> QCoro::Task<> {
            // This step just records its name; no discovery is running in these tests that would
            // have to be stopped.
            note("discovery");
            co_return;
        },
        [note, l]() -> QCoro::Task<> {
            // The name is noted before the work starts, so a step that throws still shows up in
            // the list.
            note("files");
            co_await eraseLocalFiles(l);
        },
        [note, l]() -> QCoro::Task<> {
            note("database");
            co_await eraseLocalDatabase(l.databaseDirectory());
        },
        [note, &secrets]() -> QCoro::Task<> {
            note("secrets");
            co_await eraseLocalSecrets(secrets);
        });
}

// `reset` is declared after the stores and the step list its lambdas refer to, so it is destroyed
// before them.
struct ResetFixture : ::testing::Test {
    wendl::test::TempDir dir;
    // Two settings to start with: the later key counts of 2 (untouched) and 3 (with the pending
    // flag) rest on this.
    FakePreferenceStore preferences{{{QStringLiteral("username"), QStringLiteral("Ada")},
                                       {QStringLiteral("appearance_theme_mode"), QStringLiteral("dark")}}};
    wendl::InMemorySecureStore secrets;
    std::vector<QString> steps;
    std::unique_ptr<LocalDataReset> reset;
    int restarts = 0;

    void SetUp() override
    {
        secrets.entries.insert(kIdentity, QStringLiteral("{\"secret\":1}"));
        // A second secret that the reset has to leave alone, so that a blanket wipe of the store
        // would be noticed.
        secrets.entries.insert(QStringLiteral("age_record"), QStringLiteral("kept"));
        fillLocalData(dir.path());
        reset = realReset(preferences, dir.path(), secrets, &steps);
    }

    // The runtime's replacement: it runs the recovery before it would build the next graph.
    LocalDataReset::Restart restart()
    {
        // `reset` is looked up when the callback runs, not when it is made, so a test that
        // replaces the fixture's reset recovers through its own.
        return [this] {
            ++restarts;
            return reset->recoverBeforeStartup();
        };
    }
};

TEST_F(ResetFixture, ARequestErasesEverythingInOrderAndKeepsOtherSecrets)
{
    run(reset->request(restart()));
    EXPECT_EQ(restarts, 1);
    // Comparing the whole vector checks the order and also that no step ran twice.
    EXPECT_EQ(steps, (std::vector<QString>{"discovery", "files", "database", "secrets"}));
    expectErased(dir.path(), preferences, secrets);
    EXPECT_EQ(secrets.entries.value(QStringLiteral("age_record")), QStringLiteral("kept"));
    EXPECT_FALSE(reset->pending());
}

TEST_F(ResetFixture, ARefusedFlagFailsTheRequestAndTouchesNothing)
{
    // With writes refused, the request cannot store its pending flag.
    preferences.setFailWrites(true);
    wendl::test::expectError<wendl::StateError>([&] { run(reset->request(restart())); },
                                                QStringLiteral("Reset request could not be saved"));
    // The request must stop before the restart: an erase begun without a stored flag could not be
    // resumed if the process died.
    EXPECT_EQ(restarts, 0);
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(reset->pending());
    EXPECT_EQ(preferences.keys().size(), 2);
    EXPECT_TRUE(exists(QDir(attachments(locationsIn(dir.path()))).filePath(QStringLiteral("photo.jpg"))));
    EXPECT_TRUE(secrets.entries.contains(kIdentity));
}

TEST_F(ResetFixture, RecoveryWithoutTheFlagTouchesNothing)
{
    // This is the path of an ordinary start, where recovery must be a no-op.
    run(reset->recoverBeforeStartup());
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(preferences.keys().size(), 2);
    EXPECT_TRUE(exists(QDir(locationsIn(dir.path()).databaseDirectory()).filePath(DatabaseService::fileName())));
}

TEST_F(ResetFixture, TwoTapsWhileTheFirstRequestRunsStartOneErase)
{
    // Keeps the first restart open until complete() is called, so the second request arrives while
    // the first still runs.
    wendl::Completer<void> restarted;
    LocalDataReset::Restart held = [&] {
        ++restarts;
        return restarted.future();
    };
    wendl::Future<void> first = reset->request(held);
    wendl::Future<void> second = reset->request(held);
    settle();
    // The second request joined the running one instead of calling its own callback.
    EXPECT_EQ(restarts, 1);
    restarted.complete();
    run(first);
    run(second);
    // Once it ended, a new request starts a new run.
    run(reset->request(restart()));
    EXPECT_EQ(restarts, 2);
}

TEST_F(ResetFixture, AFailingStepKeepsTheFlagAndTheNextStartFinishesTheErase)
{
    // The database step throws on its first call (1 > 0) and runs the real erase on the second (0
    // > 0 is false).
    int failures = 1;
    const LocalDataLocations l = locationsIn(dir.path());
    reset = std::make_unique<LocalDataReset>(
        preferences, []() -> QCoro::Task<> { co_return; },
        [l]() -> QCoro::Task<> { co_await eraseLocalFiles(l); },
        [&failures, l]() -> QCoro::Task<> {
            if (failures-- > 0) {
                throw wendl::StateError(QStringLiteral("Database file is locked"));
            }
            co_await eraseLocalDatabase(l.databaseDirectory());
        },
        [this]() -> QCoro::Task<> { co_await eraseLocalSecrets(secrets); });
    // The step's error travels through the recovery and the restart callback to whoever made the
    // request, with its message intact.
    wendl::test::expectError<wendl::StateError>([&] { run(reset->request(restart())); },
                                                QStringLiteral("Database file is locked"));
    EXPECT_TRUE(reset->pending());
    EXPECT_FALSE(exists(attachments(l)));
    // Two settings plus the flag: the settings are still there because they are cleared after the
    // erase steps, not before.
    EXPECT_EQ(preferences.keys().size(), 3);

    // The files are already gone: the retry tolerates that and completes.
    run(reset->recoverBeforeStartup());
    expectErased(dir.path(), preferences, secrets);
}

TEST_F(ResetFixture, SettingsThatCannotBeRemovedStopTheRecoveryWithTheFlagSet)
{
    // Puts the store in the state that an interrupted request leaves behind.
    preferences.put(kPending, true);
    preferences.setFailWrites(true);
    wendl::test::expectError<wendl::StateError>([&] { run(reset->recoverBeforeStartup()); },
                                                QStringLiteral("Local settings could not be erased"));
    EXPECT_TRUE(reset->pending());

    // With no settings beside the flag, recovery gets past clearing the settings and fails at
    // removing the flag itself, hence the different message.
    FakePreferenceStore onlyFlag({{kPending, true}});
    onlyFlag.setFailWrites(true);
    auto second = realReset(onlyFlag, dir.path(), secrets);
    wendl::test::expectError<wendl::StateError>([&] { run(second->recoverBeforeStartup()); },
                                                QStringLiteral("Reset completion could not be saved"));
    EXPECT_TRUE(second->pending());
}

TEST_F(ResetFixture, ASecureStoreThatRefusesStopsTheRecovery)
{
    preferences.put(kPending, true);
    secrets.failRemovals = true;
    EXPECT_THROW(run(reset->recoverBeforeStartup()), wendl::StateError);
    EXPECT_TRUE(reset->pending());
    // Secrets are the last erase step, and the settings and the flag still survive its failure, 2
    // + 1 = 3 keys.
    EXPECT_EQ(preferences.keys().size(), 3);
}

TEST(LocalFileErasure, LinksInsideOrInPlaceOfTheDirectoriesAreRemovedNotFollowed)
{
    wendl::test::TempDir dir;
    const LocalDataLocations l = locationsIn(dir.path());
    // Lies beside the three data roots and stands for user files that a link happens to point to.
    const QString outside = dir.file(QStringLiteral("outside"));
    writeFile(QDir(outside).filePath(QStringLiteral("keep.txt")));
    ASSERT_TRUE(QDir().mkpath(attachments(l)));
    ASSERT_TRUE(QFile::link(outside, QDir(attachments(l)).filePath(QStringLiteral("link"))));
    // Creates just the parent, because the audio path itself must stay free for the link made
    // next.
    ASSERT_TRUE(QDir().mkpath(l.cacheDirectory));
    ASSERT_TRUE(QFile::link(outside, audioDirectoryIn(l.cacheDirectory)));

    run(eraseLocalFiles(l));
    EXPECT_FALSE(exists(attachments(l)));
    EXPECT_FALSE(exists(audioDirectoryIn(l.cacheDirectory)));
    // Following either link would have deleted this file.
    EXPECT_TRUE(exists(QDir(outside).filePath(QStringLiteral("keep.txt"))));
    // Nothing there is no error.
    run(eraseLocalFiles(l));
    // This test never created a database, so this covers erasing one that does not exist.
    run(eraseLocalDatabase(l.databaseDirectory()));
}

// Runs in a child process (started by the test below): requests a reset whose erase stops for
// good once the files are gone, so that the parent can kill the process half-way.
TEST(LocalDataResetChild, RequestsAResetAndHangsAfterTheFiles)
{
    const QString root = qEnvironmentVariable(kChildDirVariable);
    if (root.isEmpty()) {
        GTEST_SKIP() << "only run as the child of the interrupted-reset test";
    }
    // Uses a file on disk, the same one the parent reads later, so the flag outlives the killed
    // process.
    SettingsPreferenceStore preferences(QDir(root).filePath(QStringLiteral("preferences.ini")));
    const LocalDataLocations l = locationsIn(root);
    // Nothing completes this, so the database step never ends and the recovery cannot reach the
    // secrets or clear the flag.
    wendl::Completer<void> never;
    LocalDataReset reset(
        preferences, []() -> QCoro::Task<> { co_return; },
        [l, root]() -> QCoro::Task<> {
            co_await eraseLocalFiles(l);
            // Written after the file erase has returned, so its existence tells the parent that
            // this step is over. It lies outside the erased directories.
            QFile marker(QDir(root).filePath(QStringLiteral("files-erased")));
            marker.open(QIODevice::WriteOnly);
        },
        [never]() -> QCoro::Task<> {
            wendl::Future<void> forever = never.future();
            co_await forever;
        },
        []() -> QCoro::Task<> { co_return; });
    wendl::Future<void> requested = reset.request([&reset] { return reset.recoverBeforeStartup(); });
    // Keeps the event loop turning so the reset can proceed; the loop has no exit and the process
    // ends by the parent's kill.
    while (true) {
        QTest::qWait(1000);
    }
}

TEST(LocalDataResetProcess, AResetInterruptedByKillingTheProcessCompletesAtTheNextStart)
{
    wendl::test::TempDir dir;
    fillLocalData(dir.path());
    const QString settings = dir.file(QStringLiteral("preferences.ini"));
    {
        // The scope destroys this store before the child opens the same file.
        SettingsPreferenceStore preferences(settings);
        ASSERT_TRUE(run(preferences.setString(QStringLiteral("username"), QStringLiteral("Ada"))));
        ASSERT_TRUE(run(preferences.setBool(QStringLiteral("discoverable"), false)));
    }

    QProcess child;
    // An environment set on a QProcess replaces the inherited one, so it starts as a copy of the
    // system's with one variable added.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kChildDirVariable), dir.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=LocalDataResetChild.RequestsAResetAndHangsAfterTheFiles")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // The result is kept and asserted further down, so the child is killed and collected even when
    // it never reached the marker.
    const bool erasing = QTest::qWaitFor([&] { return exists(dir.file(QStringLiteral("files-erased"))); }, 60000);
    child.kill();
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_TRUE(erasing) << "the child never reached its erase";
    // A child that had skipped or finished its test would report a normal exit instead.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // Killed between the files and the database: the flag and the database are still there.
    const LocalDataLocations l = locationsIn(dir.path());
    // Opened after the child has ended, so it reads what the child had really written to disk.
    SettingsPreferenceStore preferences(settings);
    EXPECT_TRUE(preferences.contains(kPending));
    EXPECT_FALSE(exists(attachments(l)));
    EXPECT_TRUE(exists(QDir(l.databaseDirectory()).filePath(DatabaseService::fileName())));

    // The next start finishes the erase.
    wendl::InMemorySecureStore secrets;
    secrets.entries.insert(kIdentity, QStringLiteral("{}"));
    auto reset = realReset(preferences, dir.path(), secrets);
    ASSERT_TRUE(reset->pending());
    run(reset->recoverBeforeStartup());
    // The marker is no local data, so recovery must have left it; remove() returns false if it is
    // gone.
    ASSERT_TRUE(QFile::remove(dir.file(QStringLiteral("files-erased"))));
    expectErased(dir.path(), preferences, secrets);
    // And from the file itself, as the start after that reads it.
    SettingsPreferenceStore reread(settings);
    EXPECT_TRUE(reread.keys().isEmpty());
}

} // namespace
} // namespace wendloper

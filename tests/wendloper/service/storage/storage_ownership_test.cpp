/*
 * Checks the lock that gives one owner at a time the attachment storage, and the directory
 * functions built around it. Ownership is taken on a lock file and given back with release, after
 * which it can be taken again. Exclusion is tested within this process and also against a second
 * one, for which the test program starts itself with the lock path in an environment variable and
 * reads the printed result. The directory tests cover how locations are resolved, created and
 * refused, and that owning a directory means holding the lock file beside it.
 */
#include "platform/file_system_error.h"
#include "service/attachments/attachment_directories.h"
#include "service/storage/storage_ownership.h"

#include "support/async_test_support.h"
#include "wendloper/service/attachments/attachment_test_files.h"
#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Carries the lock path to the child and also marks it as one: without it the child test skips
// itself.
const char *const kLockChildVariable = "WENDL_STORAGE_LOCK_CHILD_PATH";

// Runs this test program again as a second process that tries to take the lock at `path`;
// returns what it printed.
QByteArray tryLockInChild(const QString &path)
{
    QProcess child;
    // Starts from the parent's environment, so the child keeps the settings it needs to run, with
    // one variable added.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kLockChildVariable), path);
    child.setProcessEnvironment(environment);
    // The filter limits the child to the one test that tries the lock; running the others would
    // start further children.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=StorageOwnershipChild.TriesTheLock")});
    EXPECT_TRUE(child.waitForFinished(60'000));
    const QByteArray output = child.readAllStandardOutput();
    // Searched for within the output, since the test framework prints lines of its own around it.
    // The wording must match what the child test prints.
    if (output.contains("lock: acquired")) {
        return "acquired";
    }
    if (output.contains("lock: already owned")) {
        return "already owned";
    }
    // Neither line was found: returning the raw output makes the failed comparison show what the
    // child said.
    return output;
}

// Passes only for StorageAlreadyOwned with its exact message. Any other exception leaves this
// function and fails the calling test.
template<typename Call>
void expectAlreadyOwned(Call &&call)
{
    try {
        call();
        ADD_FAILURE() << "no error; expected StorageAlreadyOwned";
    } catch (const StorageAlreadyOwned &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Attachment storage is active in another instance"));
    }
}

} // namespace

TEST(StorageOwnership, IsExclusiveWithinTheProcessAndReleasesOnce)
{
    wendl::test::TempDir dir;
    const QString lock = dir.file(QStringLiteral(".WendloperFiles.lock"));
    std::unique_ptr<StorageOwnership> first = run(acquireStorageOwnership(lock));
    EXPECT_TRUE(first->isHeld());
    EXPECT_TRUE(QFile::exists(lock)) << "the lock file is created when missing";

    // The lock also holds against its own process: a second attempt is refused while first has it.
    expectAlreadyOwned([&] { run(acquireStorageOwnership(lock)); });

    run(first->release());
    EXPECT_FALSE(first->isHeld());
    run(first->release()); // nothing held: does nothing
    EXPECT_TRUE(QFile::exists(lock)) << "the lock file is never deleted";

    // The file left behind by the earlier owner does not block a new one; what counts is whether
    // the lock is held.
    std::unique_ptr<StorageOwnership> again = run(acquireStorageOwnership(lock));
    EXPECT_TRUE(again->isHeld());
    run(again->release());
}

// The child runs twice, before and after the release, so the refusal is shown to come from the
// held lock and not from the path or the file.
TEST(StorageOwnership, ASecondProcessIsRefusedWhileTheLockIsHeld)
{
    wendl::test::TempDir dir;
    const QString lock = dir.file(QStringLiteral(".WendloperFiles.lock"));
    std::unique_ptr<StorageOwnership> held = run(acquireStorageOwnership(lock));
    EXPECT_EQ(tryLockInChild(lock), QByteArray("already owned"));
    run(held->release());
    EXPECT_EQ(tryLockInChild(lock), QByteArray("acquired"));
}

// Run only as the child of the test above.
TEST(StorageOwnershipChild, TriesTheLock)
{
    const QByteArray path = qgetenv(kLockChildVariable);
    if (path.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of ASecondProcessIsRefusedWhileTheLockIsHeld";
    }
    try {
        std::unique_ptr<StorageOwnership> held = run(acquireStorageOwnership(QString::fromUtf8(path)));
        std::printf("lock: acquired\n");
        run(held->release());
    } catch (const StorageAlreadyOwned &) {
        std::printf("lock: already owned\n");
    }
    // Pushes the line out of the C library's buffer, because output to a pipe is usually not
    // written line by line.
    std::fflush(stdout);
}

TEST(StorageOwnership, RefusesBadPaths)
{
    wendl::test::TempDir dir;
    expectError<wendl::ArgumentError>(
        [&] { run(acquireStorageOwnership(dir.file(QStringLiteral("a")) + QChar(u'\0') + QStringLiteral("b"))); },
        QStringLiteral("path"));
    try {
        run(acquireStorageOwnership(dir.file(QStringLiteral("missing/.x.lock"))));
        ADD_FAILURE() << "a lock file in a missing directory cannot be opened";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Cannot own attachment storage"));
        EXPECT_EQ(error.path(), dir.file(QStringLiteral("missing/.x.lock")));
        // The system's own error code must be passed on; zero would mean it was lost.
        EXPECT_NE(error.osError(), 0u);
    }
}

TEST(AttachmentDirectories, ResolveJoinsAndNormalisesBothLocations)
{
    wendl::test::TempDir dir;
    AttachmentDirectoryOptions options;
    options.documents = directoryOf(dir.path() + QStringLiteral("/docs/./"));
    // The doubled slash and the step into x and back out must vanish, leaving support.
    options.support = directoryOf(dir.path() + QStringLiteral("//support/x/.."));
    AttachmentDirectories resolved = run(resolveAttachmentDirectories(options));
    EXPECT_EQ(resolved.directory, dir.file(QStringLiteral("support/WendloperFiles")));
    EXPECT_EQ(resolved.legacyDirectory, dir.file(QStringLiteral("docs/WendloperFiles")));
    EXPECT_TRUE(resolved.needsMigration());

    // Off the desktop the files live under documents itself, so there is nothing to move and no
    // migration is needed.
    options.desktop = false;
    resolved = run(resolveAttachmentDirectories(options));
    EXPECT_EQ(resolved.directory, dir.file(QStringLiteral("docs/WendloperFiles")));
    EXPECT_FALSE(resolved.needsMigration());

    // The lock file lies next to the directory, not in it, with a leading dot and the ending .lock
    // added to the directory's name.
    EXPECT_EQ(storageLockFilePath(dir.file(QStringLiteral("support/WendloperFiles"))),
              dir.file(QStringLiteral("support/.WendloperFiles.lock")));
}

TEST(AttachmentDirectories, RequireCreatesParentsAndRefusesWhatIsNoDirectory)
{
    wendl::test::TempDir dir;
    run(requireAttachmentDirectory(dir.file(QStringLiteral("a/b/WendloperFiles"))));
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("a/b/WendloperFiles"))).isDir());
    run(requireAttachmentDirectory(dir.file(QStringLiteral("a/b/WendloperFiles")))); // present: fine

    QFile file(dir.file(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The link points to a real directory and is refused all the same, so a link is not accepted
    // in place of the directory itself.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("a")), dir.file(QStringLiteral("link"))));
    for (const QString &name : {QStringLiteral("file"), QStringLiteral("link")}) {
        SCOPED_TRACE(name.toStdString());
        expectError<wendl::StateError>([&] { run(requireAttachmentDirectory(dir.file(name))); },
                                       QStringLiteral("Attachment directory unavailable"));
    }
}

TEST(AttachmentDirectories, AcquireOwnershipLocksTheDirectorysLockFile)
{
    wendl::test::TempDir dir;
    const QString directory = dir.file(QStringLiteral("WendloperFiles"));
    std::unique_ptr<StorageOwnership> held = run(acquireAttachmentOwnership(directory));
    // Taking the lock file by its path fails, which shows that owning the directory holds this
    // very file.
    expectAlreadyOwned([&] { run(acquireStorageOwnership(dir.file(QStringLiteral(".WendloperFiles.lock")))); });
    run(held->release());
}

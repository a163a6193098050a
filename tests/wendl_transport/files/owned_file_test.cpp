/*
 * Checks that opening an owned file yields a descriptor for a regular file and refuses links,
 * directories and pipes. The tests build real entries in a temporary directory, then go through
 * the status-returning open, the throwing open into a QFile and the digest, which must agree on
 * what they refuse.
 */
#include "files/file_digest.h"
#include "files/owned_file.h"

#include "files_test_support.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl::test {
namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readOwned(const QString &path)
{
    QFile file;
    openOwned(file, path);
    return file.readAll();
}

// Puts a link to `target` at `path` in one step, as an attacker racing a path check would.
void swapInLink(const QString &target, const QString &path)
{
    // The link is staged beside its destination so that the rename stays on one file system, where
    // it replaces the old entry atomically. There is no moment at which `path` is missing.
    const QString staged = path + QStringLiteral(".link");
    ASSERT_TRUE(QFile::link(target, staged));
    ASSERT_EQ(std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()), 0);
}

} // namespace

TEST(OwnedFile, ALinkSwappedInAfterThePathCheckIsNeverFollowed)
{
    TempDir dir;
    const QString secret = dir.file(QStringLiteral("secret.key"));
    write(secret, "secret");
    QDir().mkpath(dir.file(QStringLiteral("files")));
    const QString stored = dir.file(QStringLiteral("files/photo.jpg"));
    write(stored, "photo");
    EXPECT_EQ(readOwned(stored), QByteArray("photo"));

    // The path is still a plain file here, so the refusals below can come only from what the open
    // itself finds after the swap.
    ASSERT_TRUE(QFileInfo(stored).isFile() && !QFileInfo(stored).isSymLink()) << "the path check passes";
    swapInLink(secret, stored);
    EXPECT_EQ(openOwnedFile(stored).status, OwnedFileStatus::notRegular);
    expectError<StateError>([&] { readOwned(stored); }, QStringLiteral("Unowned attachment"));
    expectError<StateError>([&] { run(digestOwnedFile(stored, 6)); }, QStringLiteral("Unowned attachment"));
    EXPECT_EQ(openOwnedFile(stored, OwnedAccess::readWrite).status, OwnedFileStatus::notRegular) << "nor for writing";
}

TEST(OwnedFile, RefusesWhatIsNoRegularFileWithoutBlocking)
{
    TempDir dir;
    const QString real = dir.file(QStringLiteral("real"));
    QDir().mkpath(real);
    write(real + QStringLiteral("/f"), "inside");
    ASSERT_TRUE(QFile::link(real, dir.file(QStringLiteral("linked"))));
    const QString pipe = dir.file(QStringLiteral("pipe"));
    // A plain read-only open of a pipe waits for a writer, and none ever comes here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

    struct Case {
        const char *name;
        QString path;
        OwnedFileStatus status;
    };
    // For "linked/f" the last component is a regular file and only its parent is a link, so
    // checking the last component alone would not give this result.
    const Case cases[] = {
        {"regular file", real + QStringLiteral("/f"), OwnedFileStatus::opened},
        {"directory", real, OwnedFileStatus::notRegular},
        {"pipe without a writer", pipe, OwnedFileStatus::notRegular},
        {"linked directory", dir.file(QStringLiteral("linked/f")), OwnedFileStatus::notRegular},
        {"missing", dir.file(QStringLiteral("missing")), OwnedFileStatus::absent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedFileOpen opened = openOwnedFile(c.path);
        EXPECT_EQ(opened.status, c.status);
        // A successful open hands the descriptor to the caller, who has to close it.
        if (opened.descriptor >= 0) {
            ::close(opened.descriptor);
        }
    }
    // A missing file has its own message, distinct from the one for an entry that is not a regular
    // file.
    expectError<StateError>([&] { readOwned(dir.file(QStringLiteral("missing"))); },
                            QStringLiteral("Attachment unavailable"));
}

} // namespace wendl::test

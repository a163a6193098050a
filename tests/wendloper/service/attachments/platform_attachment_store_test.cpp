/*
 * Runs an attachment store against real files and checks the returned paths, the bytes on disk and
 * the exact error texts. Most tests build a fixture whose store obtains its current and legacy
 * directories from a resolver, by way of a preparation object that shares the fixture's database
 * service. Calls are normally driven to their end with run; share followed by settle lets a test
 * inspect an operation that is still waiting. An optional gate holds the resolver back, which
 * opens the window between a call and its directory being known. The last test leaves the store
 * and checks the paths that the database service collects from message rows.
 */
#include "service/attachments/platform_attachment_store.h"
#include "service/storage/storage_ownership.h"
#include "service/attachments/attachment_names.h"

#include "core/async.h"
#include "wendloper/service/storage/database_test_support.h"
#include "wendloper/service/attachments/attachment_test_files.h"
#include "support/expect_error.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Expected from calls made after onClose, even from one that would otherwise fail earlier for its
// own reason, such as an embedded reference.
const QString kClosed = QStringLiteral("Attachment storage is closed");

struct StoreFixture : DatabaseFixture {
    QString support = dir.file(QStringLiteral("support"));
    QString documents = dir.file(QStringLiteral("documents"));
    QString directory = support + QStringLiteral("/WendloperFiles");
    QString legacy = documents + QStringLiteral("/WendloperFiles");
    // While set, resolving the directories waits for it.
    std::optional<wendl::Completer<void>> gate;
    // Declared last, so it is built after the paths and the gate that its resolver reads and is
    // destroyed before them.
    std::unique_ptr<PlatformAttachmentStore> store = makeStore();

    std::unique_ptr<PlatformAttachmentStore> makeStore()
    {
        // The store supplies isCurrent and the fixture passes it on to the preparation. The
        // resolver captures this and reads the members when it runs, so a test may set the gate
        // after the fixture is built.
        return std::make_unique<PlatformAttachmentStore>(*service, [this](std::function<bool()> isCurrent) {
            auto resolver = [this]() -> QCoro::Task<AttachmentDirectories> {
                if (gate) {
                    wendl::Future<void> opened = gate->future();
                    co_await opened;
                }
                co_return AttachmentDirectories{directory, legacy};
            };
            return std::make_unique<AttachmentStoragePreparation>(*service, std::move(isCurrent), resolver);
        });
    }

    QString file(const QString &name) const { return directory + QLatin1Char('/') + name; }
    QStringList entries() const
    {
        // Hidden and System make leftovers visible too, such as dot files or links whose target is
        // gone, so an empty list is a strong result.
        return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
};

} // namespace

TEST(PlatformAttachmentStore, StoreIsIdempotentAndRefusesOtherBytesUnderTheSameName)
{
    StoreFixture f;
    // The directory part of a Windows path is dropped: the expected name is built from photo.jpg,
    // and storing under plain photo.jpg below gives the same path.
    const QString path = run(f.store->store(QStringLiteral("m1"), QStringLiteral("C:\\pics\\photo.jpg"), "jpeg bytes"));
    EXPECT_EQ(path, f.file(attachmentFileName(QStringLiteral("m1"), QStringLiteral("photo.jpg"))));
    // Taken before the second store. Rewriting equal bytes would leave the content unchanged, so
    // the time stamp is what can reveal a write.
    const QDateTime written = QFileInfo(path).lastModified();
    EXPECT_EQ(run(f.store->store(QStringLiteral("m1"), QStringLiteral("photo.jpg"), "jpeg bytes")), path);
    EXPECT_EQ(QFileInfo(path).lastModified(), written) << "an identical second store writes nothing";
    expectError<StateError>([&] { run(f.store->store(QStringLiteral("m1"), QStringLiteral("photo.jpg"), "other")); },
                            QStringLiteral("Attachment identity collision"));
    EXPECT_EQ(readFile(path), QByteArray("jpeg bytes"));
    EXPECT_EQ(f.entries(), QStringList{QFileInfo(path).fileName()}) << "no .part file is left";
}

TEST(PlatformAttachmentStore, PreparedGroupTargetsAndTheirDiscard)
{
    StoreFixture f;
    // The path is settled here, before there are bytes to write. The domain takes part in the
    // name, which is why the group file starts with g_.
    OwnedAttachmentTarget target = run(f.store->prepare(QStringLiteral("group-media:group:g:r"), QStringLiteral("a.png"),
                                                        AttachmentStorageDomain::group));
    EXPECT_EQ(target.path(), f.file(attachmentFileName(QStringLiteral("group-media:group:g:r"), QStringLiteral("a.png"),
                                                       AttachmentStorageDomain::group)));
    EXPECT_TRUE(QFileInfo(target.path()).fileName().startsWith(QStringLiteral("g_")));
    run(target.write("png"));
    run(target.write("png")); // harmless twice
    expectError<StateError>([&] { run(target.write("gif")); }, QStringLiteral("Attachment identity collision"));

    // Stands in for an interrupted write. With true, discardPrepared clears the .part file and
    // keeps the finished one; with false the finished file goes as well.
    writeFile(target.path() + QStringLiteral(".part"), "leftover");
    run(f.store->discardPrepared(target.path(), true));
    EXPECT_FALSE(QFile::exists(target.path() + QStringLiteral(".part")));
    EXPECT_TRUE(QFile::exists(target.path())) << "retained";
    run(f.store->discardPrepared(target.path(), false));
    EXPECT_TRUE(f.entries().isEmpty());
}

TEST(PlatformAttachmentStore, DeleteRemovesOnlyOwnedRegularFiles)
{
    StoreFixture f;
    run(f.store->ownedDirectory());
    writeFile(f.dir.file(QStringLiteral("outside")), "keep");
    writeFile(f.file(QStringLiteral("sub/inner")), "keep");
    // The link's own path lies inside the directory while its target does not, so a check of the
    // path text alone would accept it.
    ASSERT_TRUE(QFile::link(f.dir.file(QStringLiteral("outside")), f.file(QStringLiteral("link"))));
    writeFile(f.file(QStringLiteral("mine")), "delete me");

    // In order: a file outside, the same file reached through .., a directory, a file one level
    // down, a symbolic link and a name with no file. deletePath finishes without an error for all
    // six and leaves them as they were.
    for (const QString &path : {f.dir.file(QStringLiteral("outside")), f.file(QStringLiteral("../outside")),
                                f.file(QStringLiteral("sub")), f.file(QStringLiteral("sub/inner")),
                                f.file(QStringLiteral("link")), f.file(QStringLiteral("missing"))}) {
        SCOPED_TRACE(path.toStdString());
        run(f.store->deletePath(path));
    }
    EXPECT_EQ(readFile(f.dir.file(QStringLiteral("outside"))), QByteArray("keep"));
    EXPECT_EQ(readFile(f.file(QStringLiteral("sub/inner"))), QByteArray("keep"));
    // Asks about the link itself; QFile::exists would follow it and answer for the target.
    EXPECT_TRUE(QFileInfo(f.file(QStringLiteral("link"))).isSymbolicLink());
    // A regular file directly in the directory does go, so the loop above did not pass merely
    // because deletePath does nothing.
    run(f.store->deletePath(f.file(QStringLiteral("mine"))));
    EXPECT_FALSE(QFile::exists(f.file(QStringLiteral("mine"))));
}

TEST(PlatformAttachmentStore, ReadServesOnlyFilesOfAttachmentStorage)
{
    StoreFixture f;
    // A legacy file that the first operation migrates; rows keep pointing to its old path.
    writeFile(f.legacy + QStringLiteral("/old.txt"), "moved");
    // Opens the database first, so that the messages table exists for the raw insert.
    run(f.service->database());
    f.raw()->execute(QStringLiteral(
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, filePath) VALUES (1, 'a', 'A', 'b', 'B', 't', 'u', 't', 't', '%1/old.txt')")
                               .arg(f.legacy));
    // The legacy path is passed in, yet the bytes are also found under the current directory
    // afterwards. The length of 5 below is that of the word moved.
    EXPECT_EQ(run(f.store->read(f.legacy + QStringLiteral("/old.txt"))), QByteArray("moved"));
    EXPECT_EQ(readFile(f.file(QStringLiteral("old.txt"))), QByteArray("moved"));
    EXPECT_EQ(run(f.store->length(f.legacy + QStringLiteral("/old.txt"))), 5) << "streaming calls resolve old paths too";

    writeFile(f.dir.file(QStringLiteral("private.key")), "secret");
    ASSERT_TRUE(QFile::link(f.dir.file(QStringLiteral("private.key")), f.file(QStringLiteral("innocent.jpg"))));
    // Unlike deletePath, which ignores paths it does not own, read reports them as an error. The
    // last path is a link inside the directory to a file outside it.
    for (const QString &path : {f.dir.file(QStringLiteral("private.key")), QStringLiteral("/etc/passwd"),
                                f.file(QStringLiteral("../private.key")), f.file(QStringLiteral("innocent.jpg"))}) {
        SCOPED_TRACE(path.toStdString());
        expectError<StateError>([&] { run(f.store->read(path)); }, QStringLiteral("Unowned attachment"));
    }
}

TEST(PlatformAttachmentStore, EmbeddedReferencesFailWithoutWaitingForTheDirectory)
{
    StoreFixture f;
    // The gate stays shut during the loop. A call that waited for the directory would still be
    // pending after settle, so isReady shows that the reference is rejected before that wait.
    f.gate.emplace();
    for (const QString &reference : {QStringLiteral("attachment:abc"), QStringLiteral("group-attachment:g:r")}) {
        auto reading = wendl::share(f.store->readRange(reference, 0, 10));
        settle();
        ASSERT_TRUE(reading.isReady());
        expectError<StateError>([&] { run(reading); }, QStringLiteral("Embedded attachment URI unavailable on this platform"));
    }
    f.gate->complete();
    writeFile(f.file(QStringLiteral("f")), "0123456789");
    // The second number is an end offset, not a length, and is exclusive: 2 to 5 covers offsets 2,
    // 3 and 4, which hold 234.
    EXPECT_EQ(run(f.store->readRange(f.file(QStringLiteral("f")), 2, 5)), QByteArray("234"));
    // One byte more than the 16'384 that the close test reads in one call. The request is refused,
    // not shortened to the ten bytes the file has.
    expectError<FormatError>([&] { run(f.store->readRange(f.file(QStringLiteral("f")), 0, 16'385)); },
                             QStringLiteral("Invalid attachment read"));
}

TEST(PlatformAttachmentStore, CloseWaitsForRunningOperationsAndClosesWhatItHandedOut)
{
    StoreFixture f;
    writeFile(f.file(QStringLiteral("f")), QByteArray(40'000, 'r'));
    std::unique_ptr<wendl::AttachmentReader> reader = run(f.store->openReader(f.file(QStringLiteral("f"))));
    std::unique_ptr<wendl::PartialAttachment> partial = run(f.store->openPartial(QStringLiteral("p"), QStringLiteral("big.bin")));
    // The handed-out partial must still offer the digest interface through a cast, since the store
    // returns it as a plain PartialAttachment.
    ASSERT_NE(dynamic_cast<wendl::FileSegmentDigest *>(partial.get()), nullptr);
    run(partial->write(0, "abc"));
    EXPECT_EQ(run(dynamic_cast<wendl::FileSegmentDigest *>(partial.get())->digest(3)),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // A read queued before the close completes; the close waits for it.
    auto read = wendl::share(reader->read(0, 16'384));
    auto closing = wendl::share(f.store->onClose());
    // Awaited before the read on purpose: the full 16'384 bytes must still arrive although the
    // close has already finished.
    run(closing);
    EXPECT_EQ(run(read), QByteArray(16'384, 'r'));

    // Objects handed out earlier do not share one error after the close: the reader, the partial's
    // write and its digest each answer with a different text.
    expectError<FormatError>([&] { run(reader->read(0, 1)); }, QStringLiteral("Invalid attachment read"));
    expectError<StateError>([&] { run(partial->write(3, "d")); }, QStringLiteral("Attachment closed"));
    run(reader->close()); // again: nothing
    run(partial->close());
    expectError<StateError>([&] { run(dynamic_cast<wendl::FileSegmentDigest *>(partial.get())->digest(3)); }, kClosed);

    expectError<StateError>([&] { run(f.store->store(QStringLiteral("m"), QStringLiteral("n"), "x")); }, kClosed);
    expectError<StateError>([&] { run(f.store->ownedDirectory()); }, kClosed);
    // Gives the closed error, not the one for embedded references, so the closed check comes
    // first.
    expectError<StateError>([&] { run(f.store->readRange(QStringLiteral("attachment:x"), 0, 1)); }, kClosed);
    run(f.store->onClose()); // twice: nothing
}

TEST(PlatformAttachmentStore, OperationsWaitingForTheDirectoryFailOnceClosed)
{
    StoreFixture f;
    f.gate.emplace();
    auto storing = wendl::share(f.store->store(QStringLiteral("m"), QStringLiteral("n"), "bytes"));
    // Lets the store call reach the shut gate before the close begins; otherwise the test would
    // not cover a call that is already running.
    settle();
    auto closing = wendl::share(f.store->onClose());
    settle();
    EXPECT_FALSE(closing.isReady()) << "onClose waits for the running operation";
    f.gate->complete();
    run(closing);
    ASSERT_TRUE(storing.isReady());
    // The call was accepted while the store was open, so it ends with the preparation's error and
    // not with kClosed.
    expectError<StateError>([&] { run(storing); }, QStringLiteral("Attachment preparation retired"));
    EXPECT_FALSE(QFile::exists(f.directory)) << "nothing was written";
}

TEST(PlatformAttachmentStore, TrackedPartialFinishClosesAndOwnershipIsExclusive)
{
    StoreFixture f;
    std::unique_ptr<wendl::PartialAttachment> partial = run(f.store->openPartial(QStringLiteral("p"), QStringLiteral("a.bin")));
    run(partial->write(0, "abc"));
    const QString finished =
        run(partial->finish(3, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
    EXPECT_EQ(readFile(finished), QByteArray("abc"));
    // Finds the file by id and name, not by path, and removes it even though finish has already
    // completed it.
    run(f.store->discardPartial(QStringLiteral("p"), QStringLiteral("a.bin")));
    EXPECT_FALSE(QFile::exists(finished));
    run(f.store->prepareSpace(0));

    std::unique_ptr<StorageOwnership> held = run(f.store->acquireOwnership());
    EXPECT_TRUE(held->isHeld());
    // Tried while the first handle is still held; a second claim throws at once instead of waiting
    // for the release.
    EXPECT_THROW(run(f.store->acquireOwnership()), StorageAlreadyOwned);
    run(held->release());
    run(f.store->onClose());
}

// A name of 63 CJK characters was once written whole and failed with "File name too long".
TEST(PlatformAttachmentStore, LongReceivedNamesAreCutToWhatTheFileSystemAllows)
{
    StoreFixture f;
    // This character takes three bytes in UTF-8, so the name has 63 * 3 + 4 = 193 bytes before the
    // id adds its share. Common file systems allow 255 bytes for one name.
    const QString name = QString(63, QChar(0x6587)) + QStringLiteral(".txt");
    const QString stored = run(f.store->store(QStringLiteral("small"), name, "small bytes"));
    EXPECT_EQ(readFile(stored), QByteArray("small bytes"));
    // The shortening must happen inside attachmentFileName, so that a name computed separately
    // still matches the file. The prepared target and the partial below take the same long name
    // through the other two ways of writing.
    EXPECT_EQ(stored, f.file(attachmentFileName(QStringLiteral("small"), name)));

    OwnedAttachmentTarget target = run(f.store->prepare(QStringLiteral("group"), name, AttachmentStorageDomain::group));
    run(target.write("group bytes"));
    EXPECT_EQ(readFile(target.path()), QByteArray("group bytes"));

    std::unique_ptr<wendl::PartialAttachment> partial = run(f.store->openPartial(QStringLiteral("large"), name));
    run(partial->write(0, "abc"));
    const QString finished =
        run(partial->finish(3, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
    EXPECT_EQ(readFile(finished), QByteArray("abc"));
    run(f.store->onClose());
}

TEST(DatabaseService, AttachmentPathsAreTheDistinctStoredFilePaths)
{
    DatabaseFixture db;
    run(db.service->database());
    int n = 0;
    // Five rows: two different paths, a repeat, an empty string and a NULL. The result must hold
    // just /a and /b.
    for (const char *path : std::initializer_list<const char *>{"/a", "/b", "/a", "", nullptr}) {
        // A null pointer becomes an unquoted NULL, while the empty string stays '', so both forms
        // of an absent path reach the table.
        const QString value = path ? QStringLiteral("'%1'").arg(QString::fromLatin1(path)) : QStringLiteral("NULL");
        db.raw()->execute(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                         "fromDisplayName, dateTime, uniqueId, createdAt, updatedAt, filePath) "
                                         "VALUES (1, 'a', 'A', 'b', 'B', 't', 'u%1', 't', 't', %2)")
                              .arg(++n)
                              .arg(value));
    }
    EXPECT_EQ(run(db.service->attachmentPaths()), (std::set<QString>{QStringLiteral("/a"), QStringLiteral("/b")}));
}

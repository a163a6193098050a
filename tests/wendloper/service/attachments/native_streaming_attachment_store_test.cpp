/*
 * Runs a disk-backed attachment store against real files in temporary folders and compares what it
 * returns, and what it leaves on disk, with bytes computed in memory. The store tests build a
 * DiskStore, which supplies a fresh folder, the store over it and the paths where finished,
 * incoming and outgoing files are expected. Opening a second store over the same folder plays the
 * part of a restart, since just the files carry over. The crash test goes further: it starts this
 * same executable as a child process, kills it during its imports and examines the folder
 * afterwards.
 */
#include "media/media_exceptions.h"
#include "service/attachments/attachment_storage_files.h"
#include "service/attachments/native_streaming_attachment_store.h"
#include "service/attachments/attachment_space_exception.h"
#include "service/storage/storage_space.h"
#include "service/attachments/attachment_names.h"

#include "core/async.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_status.h"
#include "support/async_test_support.h"
#include "support/file_changes.h"
#include "wendloper/service/attachments/attachment_test_files.h"
#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::StateError;
using wendl::test::DigestCount;
using wendl::test::expectError;
using wendl::test::modifiedTimeOf;
using wendl::test::rewriteInPlace;
using wendl::test::setModifiedTime;
using wendl::test::run;

namespace {

// Reproducible test bytes: byte i is i * 31 + seed, cut to eight bits. With seed 0 they begin 0,
// 31, 62, and byte 9 is 279 - 256 = 23. The sequence repeats after 256 bytes. Two different seeds
// give arrays that differ at every position, which the tests use for "same size, other content".
QByteArray pattern(qsizetype size, char seed = 0)
{
    // Left unfilled because the loop below writes every byte.
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        out[i] = char((i * 31 + seed) & 0xff);
    }
    return out;
}

QString sha256Hex(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

// A store over its own temporary folder. Member order matters: `store` is initialised by open(),
// which reads `directory`, which in turn needs `root`. On destruction the store goes first and the
// temporary folder last.
struct DiskStore {
    wendl::test::TempDir root;
    QString directory = root.file(QStringLiteral("WendloperFiles"));
    std::unique_ptr<NativeStreamingAttachmentStore> store = open();

    // The folder is made here, after the member initialisers have already created the store, so
    // creating a store must not depend on the folder being there.
    DiskStore() { QDir().mkpath(directory); }
    // Also called by tests to get a second store over the same files, which starts without
    // anything the first one held in memory.
    std::unique_ptr<NativeStreamingAttachmentStore> open() const
    {
        return NativeStreamingAttachmentStore::createStore(directoryOf(directory));
    }
    QString file(const QString &name) const { return QDir(directory).filePath(name); }
    QString target(const QString &id, const QString &name) const { return file(attachmentFileName(id, name)); }
    // Named by the id's key alone, without the attachment's name, which is why a partial file can
    // be discarded when just the id is known.
    QString incoming(const QString &id) const
    {
        return file(NativeStreamingAttachmentStore::attachmentKey(id) + QStringLiteral(".incoming.part"));
    }
    // The staging file of an import; the incoming one above belongs to a partial opened with
    // openPartial.
    QString outgoing(const QString &id) const
    {
        return file(NativeStreamingAttachmentStore::attachmentKey(id) + QStringLiteral(".outgoing.part"));
    }
    // Includes hidden entries and subfolders, so an expectation of an empty folder also catches
    // leftovers with a leading dot.
    QStringList entries() const { return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
};

// A picked file whose stream yields other bytes than its length says, as a file changing while
// it is copied would.
class ChangingFile final : public AttachmentFile {
public:
    // `claimed` is what length() reports, `actual` what a read delivers; the two are meant to
    // disagree.
    ChangingFile(qint64 claimed, QByteArray actual) : claimed_(claimed), actual_(std::move(actual)) {}
    QString name() const override { return QStringLiteral("notes.txt"); }
    qint64 length() const override { return claimed_; }
    QByteArray readHeader(qint64 count) const override { return actual_.left(count); }
    QCoro::Task<QByteArray> readAll() const override { co_return actual_; }

private:
    qint64 claimed_;
    QByteArray actual_;
};

// One box of the container format: a four-byte big-endian size, a four-byte type, then the
// payload. The size counts its own eight header bytes, so a payload of 20 bytes is written with
// size 28.
QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
}

// A small ISO base media video with location metadata under moov/udta.
QByteArray videoWithLocation()
{
    // The version field contains zero bytes, at which a plain string literal would end, so it
    // comes from hex.
    const QByteArray ftyp = box("ftyp", QByteArray("isom") + QByteArray::fromHex("00000200") + "isomiso2");
    // The metadata stands before the media data. Taking bytes out of it would therefore move
    // everything in mdat.
    const QByteArray moov = box("moov", box("mvhd", QByteArray(20, 'm')) + box("udta", QByteArray("+52.52+013.40/")));
    return ftyp + moov + box("mdat", pattern(3000));
}

} // namespace

// ---- ranges, readers, ownership -----------------------------------------------------------

TEST(NativeStreamingAttachmentStore, ReadRangeLimits)
{
    DiskStore disk;
    const QByteArray bytes = pattern(40'000);
    writeFile(disk.file(QStringLiteral("f")), bytes);
    const QString path = disk.file(QStringLiteral("f"));

    // The end is exclusive, so this asks for exactly 16'384 bytes, the longest range allowed; the
    // first bad case below is one byte longer.
    EXPECT_EQ(run(disk.store->readRange(path, 100, 100 + 16'384)), bytes.mid(100, 16'384));
    EXPECT_EQ(run(disk.store->readRange(path, 7, 7)), QByteArray());
    EXPECT_EQ(run(disk.store->readRange(path, 39'000, 40'000)), bytes.mid(39'000));
    EXPECT_EQ(run(disk.store->length(path)), 40'000);

    struct Case {
        const char *name;
        qint64 start;
        qint64 end;
    };
    for (const Case &bad : {Case{"above 16 KiB", 0, 16'385}, Case{"negative start", -1, 10}, Case{"end below start", 9, 8}}) {
        SCOPED_TRACE(bad.name);
        expectError<FormatError>([&] { run(disk.store->readRange(path, bad.start, bad.end)); },
                                 QStringLiteral("Invalid attachment read"));
    }
    // The limits are checked before anything is opened.
    expectError<FormatError>([&] { run(disk.store->readRange(QStringLiteral("/etc/passwd"), 0, 20'000)); },
                             QStringLiteral("Invalid attachment read"));
    // The range is short enough, at 20 bytes, but runs 10 bytes past the end of the 40'000-byte
    // file. That is reported as a changed file, a different error type from a malformed request,
    // and no shortened result is returned.
    expectError<StateError>([&] { run(disk.store->readRange(path, 39'990, 40'010)); },
                            QStringLiteral("Attachment changed"));
}

TEST(NativeStreamingAttachmentStore, OnlyOwnedPathsAreServed)
{
    DiskStore disk;
    writeFile(disk.root.file(QStringLiteral("outside")), "secret");
    QDir(disk.directory).mkdir(QStringLiteral("sub"));
    writeFile(disk.file(QStringLiteral("sub/inner")), "inner");
    // The link itself lies in the store's folder while its target does not, so a check of the
    // path's text alone would let it pass.
    ASSERT_TRUE(QFile::link(disk.root.file(QStringLiteral("outside")), disk.file(QStringLiteral("link"))));

    // Owned means a regular file directly in the store's folder. Even sub/inner is refused,
    // although it lies below that folder, and so is the subfolder itself.
    const QStringList refused{
        disk.root.file(QStringLiteral("outside")),
        disk.file(QStringLiteral("../outside")),
        disk.file(QStringLiteral("sub/inner")),
        disk.file(QStringLiteral("sub")),
        disk.file(QStringLiteral("link")),
        QStringLiteral("/etc/passwd"),
    };
    for (const QString &path : refused) {
        // Each path goes through all four ways to reach a file, since a check made in just one of
        // them would leave the others open.
        SCOPED_TRACE(path.toStdString());
        expectError<StateError>([&] { run(disk.store->readRange(path, 0, 3)); }, QStringLiteral("Unowned attachment"));
        expectError<StateError>([&] { run(disk.store->length(path)); }, QStringLiteral("Unowned attachment"));
        expectError<StateError>([&] { run(disk.store->inspect(path)); }, QStringLiteral("Unowned attachment"));
        expectError<StateError>([&] { run(disk.store->openReader(path)); }, QStringLiteral("Unowned attachment"));
    }
    // A redundant separator or "." segment still names the owned file.
    writeFile(disk.file(QStringLiteral("own")), "mine");
    // The path is normalised before the ownership check, so the spelling does not matter as long
    // as it leads to an owned file.
    EXPECT_EQ(run(disk.store->readRange(disk.directory + QStringLiteral("//./own"), 0, 4)), QByteArray("mine"));
}

// Reads once checked the path and then opened it by name, so a link renamed over the file in
// between was followed out of the directory.
TEST(NativeStreamingAttachmentStore, LinkSwappedInDuringReadsIsNeverFollowed)
{
    DiskStore disk;
    // Seven bytes against the five of "owned": a length() that followed the link would report 7,
    // so that call is checked as well as the read.
    writeFile(disk.root.file(QStringLiteral("outside")), "secret!");
    writeFile(disk.root.file(QStringLiteral("keep")), "owned");
    const QString path = disk.file(QStringLiteral("f"));
    writeFile(path, "owned");

    std::atomic<bool> stop = false;
    // Keeps exchanging the file at `path` between a link to the outside file and an owned regular
    // file while the main thread reads.
    std::thread swapper([&] {
        const QByteArray target = QFile::encodeName(path);
        const QByteArray outside = QFile::encodeName(disk.root.file(QStringLiteral("outside")));
        const QByteArray keep = QFile::encodeName(disk.root.file(QStringLiteral("keep")));
        const QByteArray link = QFile::encodeName(disk.root.file(QStringLiteral("staged-link")));
        const QByteArray copy = QFile::encodeName(disk.root.file(QStringLiteral("staged-copy")));
        while (!stop) {
            // The link is staged under another name and then renamed over the target. A rename
            // replaces the entry in one step, so a reader finds either the old or the new one and
            // never a missing file.
            if (::symlink(outside.constData(), link.constData()) == 0) {
                std::rename(link.constData(), target.constData());
            }
            // A hard link gives a second name to the "owned" file, so what lands at the target is
            // a regular file and counts as owned.
            if (::link(keep.constData(), copy.constData()) == 0) {
                std::rename(copy.constData(), target.constData());
            }
        }
    });
    int served = 0;
    // Two outcomes are allowed per round: the owned bytes with the owned length, or a refusal with
    // the ownership error. A refusal may also come between the read and the length, in which case
    // the round is not counted as served.
    for (int i = 0; i < 3000; ++i) {
        try {
            ASSERT_EQ(run(disk.store->readRange(path, 0, 5)), QByteArray("owned"));
            ASSERT_EQ(run(disk.store->length(path)), 5);
            ++served;
        } catch (const StateError &refused) {
            ASSERT_EQ(refused.message(), QStringLiteral("Unowned attachment"));
        }
    }
    stop = true;
    // The thread uses `disk`, `path` and `stop` by reference, so it has to end before they go out
    // of scope.
    swapper.join();
    // Without this check the test would also pass if every read had been refused.
    EXPECT_GT(served, 0);
}

TEST(NativeStreamingAttachmentStore, ReaderQueuesReadsAndCloseWaitsForThem)
{
    DiskStore disk;
    const QByteArray bytes = pattern(50'000);
    writeFile(disk.file(QStringLiteral("f")), bytes);
    std::unique_ptr<wendl::AttachmentReader> reader = run(disk.store->openReader(disk.file(QStringLiteral("f"))));

    std::vector<wendl::Future<QByteArray>> reads;
    // Requested out of order, so a reader has to place each read by its own start. The furthest
    // one ends at 46'384, still inside the 50'000 bytes.
    for (qint64 start : {30'000, 0, 16'384}) {
        reads.push_back(wendl::share(reader->read(start, start + 16'384)));
    }
    wendl::Future<void> closing = wendl::share(reader->close());
    // Just the close is awaited. If it returned early, some of the reads could still be pending in
    // the check that follows.
    run(closing);
    for (const auto &read : reads) {
        EXPECT_TRUE(read.isReady()) << "close completes only after the queued reads";
    }
    EXPECT_EQ(run(reads[0]), bytes.mid(30'000, 16'384));
    EXPECT_EQ(run(reads[1]), bytes.mid(0, 16'384));
    EXPECT_EQ(run(reads[2]), bytes.mid(16'384, 16'384));

    // The range itself is valid; after the close it is refused with the same error as a malformed
    // one.
    expectError<FormatError>([&] { run(reader->read(0, 1)); }, QStringLiteral("Invalid attachment read"));
    run(reader->close()); // twice: nothing
}

TEST(NativeStreamingAttachmentStore, InspectDigestsTheWholeFile)
{
    DiskStore disk;
    // Longer than four ranges of 16'384 bytes, with 4'465 left over, so a digest that missed the
    // tail would not match.
    const QByteArray bytes = pattern(70'001, 3);
    writeFile(disk.file(QStringLiteral("f")), bytes);
    // The path goes in with a "." segment and comes back in its plain form.
    StoredAttachment stored = run(disk.store->inspect(disk.directory + QStringLiteral("/./f")));
    EXPECT_EQ(stored, (StoredAttachment{disk.file(QStringLiteral("f")), sha256Hex(bytes), 70'001, std::nullopt}));
}

// ---- digests kept by file status ----------------------------------------------------------

TEST(FileDigestStillHolds, OnlyTheSameStatusOlderThanItsDigestByATimestampStep)
{
    constexpr std::int64_t step = wendl::kFileTimeGranularityNs;
    // In order: device, inode, size, modification time, change time. The file was modified at step
    // 1'000, and its status changed 5 ns after that.
    const wendl::FileStatus recorded{7, 42, 100, 1'000 * step, 1'000 * step + 5};
    // One step and 1 ns after the modification, the smallest distance that counts; exactly one
    // step, as in the second case, does not. The change time lies less than a step back here, yet
    // the digest holds, so the distance is measured from the modification time.
    const std::int64_t started = 1'001 * step + 1;
    struct Case {
        const char *what;
        wendl::FileStatus current;
        std::int64_t started;
        bool holds;
    };
    // Changes a single field of a copy of `recorded`, so a case that fails points to the field
    // whose comparison is missing.
    const auto with = [&](auto change) {
        wendl::FileStatus status = recorded;
        change(status);
        return status;
    };
    const std::vector<Case> cases{
        {"unchanged", recorded, started, true},
        {"modified within a step of the digest", recorded, 1'001 * step, false},
        {"modified after the digest began", recorded, 999 * step, false},
        {"other device", with([](auto &s) { s.device = 8; }), started, false},
        {"other inode", with([](auto &s) { s.inode = 43; }), started, false},
        {"other size", with([](auto &s) { s.size = 101; }), started, false},
        {"other modification time", with([](auto &s) { s.modifiedNs += 1; }), started, false},
        {"other change time", with([](auto &s) { s.changedNs += 1; }), started, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wendl::fileDigestStillHolds(recorded, c.started, c.current), c.holds);
    }
}

TEST(NativeStreamingAttachmentStore, InspectTakesNoDigestAgainOfAnImportedFileUntilItChanges)
{
    DiskStore disk;
    DigestCount digests;
    const QByteArray bytes = pattern(300'000, 9);
    auto source = std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("big.bin"));
    const StoredAttachment stored =
        run(disk.store->importFile(QStringLiteral("d"), QStringLiteral("big.bin"), source, true));
    EXPECT_EQ(run(disk.store->inspect(stored.path)), stored);
    EXPECT_EQ(run(disk.store->inspect(stored.path)), stored);
    // The import already worked out the digest while copying, and the store keeps it with the
    // file's status. Both inspects find the status unchanged and do not read the content again.
    EXPECT_EQ(digests.of(stored.path), 0) << "the import's own digest holds";

    // Other bytes of the same size, the modification time forced back: the change time shows it.
    const QByteArray other = pattern(300'000, 10);
    rewriteInPlace(stored.path, other);
    EXPECT_EQ(run(disk.store->inspect(stored.path)).sha256, sha256Hex(other));
    EXPECT_EQ(digests.of(stored.path), 1);

    // Another file renamed over it, with the same size and modification time: another inode.
    const QByteArray third = pattern(300'000, 11);
    // Read before the swap, so the replacement can be given the very same modification time. Size
    // and time then agree, and a check of those two alone would keep the old digest.
    const struct timespec time = modifiedTimeOf(stored.path);
    // Prepared outside the store's folder and moved in by rename, so the path changes from one
    // complete file to another.
    writeFile(disk.root.file(QStringLiteral("swap")), third);
    setModifiedTime(disk.root.file(QStringLiteral("swap")), time);
    ASSERT_EQ(::rename(QFile::encodeName(disk.root.file(QStringLiteral("swap"))).constData(),
                       QFile::encodeName(stored.path).constData()),
              0);
    EXPECT_EQ(run(disk.store->inspect(stored.path)).sha256, sha256Hex(third));
    EXPECT_EQ(digests.of(stored.path), 2);

    // A store opened anew knows no digest.
    const std::unique_ptr<NativeStreamingAttachmentStore> reopened = disk.open();
    // Digests are kept in the store object and not on disk, so a new store hashes each file at
    // least once.
    EXPECT_EQ(run(reopened->inspect(stored.path)).sha256, sha256Hex(third));
    EXPECT_EQ(digests.of(stored.path), 3);
}

TEST(NativeStreamingAttachmentStore, InspectKeepsADigestOnlyOfAFileOlderThanATimestampStep)
{
    DiskStore disk;
    DigestCount digests;
    const QString path = disk.file(QStringLiteral("f"));
    const QByteArray bytes = pattern(5'000, 4);
    writeFile(path, bytes);
    // Modified as late as the digest begins (later, here): a write in the same timestamp step
    // could follow unseen, so each inspect hashes.
    setModifiedTime(path, {modifiedTimeOf(path).tv_sec + 3'600, 0});
    run(disk.store->inspect(path));
    run(disk.store->inspect(path));
    // Both inspects hashed although nothing changed in between: a digest begun before the file's
    // modification time is not kept.
    EXPECT_EQ(digests.of(path), 2);

    // Written long ago: the next inspect takes its digest again only after a change.
    const struct timespec old{modifiedTimeOf(path).tv_sec - 7'200, 0};
    // One hour before the original write, after adding 3'600 seconds above and taking off 7'200
    // here. The new time is itself a change of status, so the next inspect hashes once more, and
    // the one after it uses the kept digest: 2 + 1 = 3.
    setModifiedTime(path, old);
    run(disk.store->inspect(path));
    EXPECT_EQ(run(disk.store->inspect(path)).sha256, sha256Hex(bytes));
    EXPECT_EQ(digests.of(path), 3);
    const QByteArray other = pattern(5'000, 5);
    rewriteInPlace(path, other);
    // Confirms that the rewrite put the old modification time back, so the hash counted below was
    // caused by something other than that time.
    EXPECT_EQ(modifiedTimeOf(path).tv_sec, old.tv_sec);
    EXPECT_EQ(run(disk.store->inspect(path)).sha256, sha256Hex(other));
    EXPECT_EQ(digests.of(path), 4);
}

// ---- partial files ------------------------------------------------------------------------

TEST(NativeStreamingAttachmentStore, PartialSurvivesARestartAndFinishesIntoTheFinishedFile)
{
    DiskStore disk;
    const QByteArray bytes = pattern(300'000, 9);
    {
        std::unique_ptr<wendl::PartialAttachment> partial = run(disk.store->openPartial(QStringLiteral("id-1"), QStringLiteral("movie.bin")));
        EXPECT_FALSE(partial->finalized());
        run(partial->write(0, bytes.left(100'000)));
        run(partial->flush());
        run(partial->close());
    }
    EXPECT_EQ(readFile(disk.incoming(QStringLiteral("id-1"))), bytes.left(100'000));

    auto restarted = disk.open();
    std::unique_ptr<wendl::PartialAttachment> partial = run(restarted->openPartial(QStringLiteral("id-1"), QStringLiteral("movie.bin")));
    EXPECT_EQ(run(partial->length()), 100'000) << "a reopened partial keeps its bytes";
    // Continues at the length that the reopened partial reported, so the bytes from before the
    // restart are not written again.
    run(partial->write(100'000, bytes.mid(100'000)));
    // Hashing is offered through a separate interface, which a partial may or may not implement,
    // hence the cast and the null check.
    auto *digest = dynamic_cast<wendl::FileSegmentDigest *>(partial.get());
    ASSERT_NE(digest, nullptr) << "the disk partial hashes itself";
    // Covers the first 300'000 bytes, including the 100'000 written through the earlier store, so
    // the digest cannot rest on the later writes alone.
    EXPECT_EQ(run(digest->digest(300'000)), sha256Hex(bytes));
    EXPECT_EQ(run(partial->finish(300'000, sha256Hex(bytes))), disk.target(QStringLiteral("id-1"), QStringLiteral("movie.bin")));
    EXPECT_EQ(readFile(disk.target(QStringLiteral("id-1"), QStringLiteral("movie.bin"))), bytes);
    // The incoming file is gone once finish() has returned the finished path.
    EXPECT_FALSE(QFile::exists(disk.incoming(QStringLiteral("id-1"))));
}

TEST(NativeStreamingAttachmentStore, PartialOfAnExistingFinishedFileIsFinalized)
{
    DiskStore disk;
    writeFile(disk.target(QStringLiteral("id"), QStringLiteral("a.bin")), "done");
    std::unique_ptr<wendl::PartialAttachment> partial = run(disk.store->openPartial(QStringLiteral("id"), QStringLiteral("a.bin")));
    EXPECT_TRUE(partial->finalized());
    expectError<StateError>([&] { run(partial->write(0, "x")); }, QStringLiteral("Attachment closed"));
    run(partial->flush());
    // Size 1 and this text fit neither the four bytes on disk nor their hash. On a finalized
    // partial both arguments are ignored and the existing path is returned.
    EXPECT_EQ(run(partial->finish(1, QStringLiteral("not checked"))), disk.target(QStringLiteral("id"), QStringLiteral("a.bin")));
    EXPECT_FALSE(QFile::exists(disk.incoming(QStringLiteral("id"))));
}

TEST(NativeStreamingAttachmentStore, FinishAgainstAFinishedFileThatAppearedMeanwhile)
{
    DiskStore disk;
    const QByteArray bytes = pattern(5000);
    for (bool identical : {true, false}) {
        SCOPED_TRACE(identical ? "identical" : "different");
        // Separate ids keep the two rounds from finding each other's files.
        const QString id = identical ? QStringLiteral("same") : QStringLiteral("other");
        std::unique_ptr<wendl::PartialAttachment> partial = run(disk.store->openPartial(id, QStringLiteral("f")));
        run(partial->write(0, bytes));
        // Placed after openPartial, so the partial is not finalized and finish() itself meets the
        // file. The different variant has the same size and other bytes, which means a comparison
        // of sizes would not tell them apart.
        writeFile(disk.target(id, QStringLiteral("f")), identical ? bytes : pattern(5000, 1));
        if (identical) {
            // With identical content the existing file is taken as the result and the incoming one
            // is removed.
            EXPECT_EQ(run(partial->finish(5000, sha256Hex(bytes))), disk.target(id, QStringLiteral("f")));
            EXPECT_FALSE(QFile::exists(disk.incoming(id)));
        } else {
            expectError<StateError>([&] { run(partial->finish(5000, sha256Hex(bytes))); },
                                    QStringLiteral("Attachment identity collision"));
            EXPECT_EQ(readFile(disk.incoming(id)), bytes) << "the partial file stays";
        }
    }
}

TEST(NativeStreamingAttachmentStore, DiscardPartialAndIdentityLimits)
{
    DiskStore disk;
    writeFile(disk.incoming(QStringLiteral("id")), "partial");
    writeFile(disk.target(QStringLiteral("id"), QStringLiteral("a")), "finished");
    // The id alone removes the incoming file. Removing the finished file as well needs the name,
    // because its file name is built from both.
    run(disk.store->discardPartial(QStringLiteral("id")));
    EXPECT_FALSE(QFile::exists(disk.incoming(QStringLiteral("id"))));
    EXPECT_TRUE(QFile::exists(disk.target(QStringLiteral("id"), QStringLiteral("a")))) << "no name: the finished file stays";
    run(disk.store->discardPartial(QStringLiteral("id"), QStringLiteral("a")));
    EXPECT_TRUE(disk.entries().isEmpty());
    run(disk.store->discardPartial(QStringLiteral("never"), QStringLiteral("a"))); // nothing there: fine

    // 128 characters is the longest id accepted. The empty id and 129 characters are refused, both
    // when opening and when discarding.
    EXPECT_EQ(run(disk.store->openPartial(QString(128, u'x'), QStringLiteral("a")))->finalized(), false);
    for (const QString &id : {QString(), QString(129, u'x')}) {
        expectError<FormatError>([&] { run(disk.store->openPartial(id, QStringLiteral("a"))); },
                                 QStringLiteral("Invalid attachment identity"));
        expectError<FormatError>([&] { run(disk.store->discardPartial(id)); }, QStringLiteral("Invalid attachment identity"));
    }
}

// ---- imports ------------------------------------------------------------------------------

TEST(NativeStreamingAttachmentStore, ImportStreamsAPickedFileIntoItsFinishedName)
{
    DiskStore disk;
    const QByteArray bytes = pattern(2'500'000, 5); // several stream pieces
    writeFile(disk.root.file(QStringLiteral("picked.dat")), bytes);
    auto source = std::make_shared<PathFile>(disk.root.file(QStringLiteral("picked.dat")));
    // The last argument is the strict mode for videos. For this file it makes no difference: the
    // call further down passes false and returns an equal result, with the video field empty in
    // both.
    StoredAttachment stored = run(disk.store->importFile(QStringLiteral("a1"), QStringLiteral("picked.dat"), source, true));
    EXPECT_EQ(stored, (StoredAttachment{disk.target(QStringLiteral("a1"), QStringLiteral("picked.dat")), sha256Hex(bytes),
                                        2'500'000, std::nullopt}));
    EXPECT_EQ(readFile(stored.path), bytes);
    // Lists the whole folder, so this also shows that the staging file is gone.
    EXPECT_EQ(disk.entries(), QStringList{attachmentFileName(QStringLiteral("a1"), QStringLiteral("picked.dat"))});

    // Again: the identical finished file is reused and the staging file removed.
    EXPECT_EQ(run(disk.store->importFile(QStringLiteral("a1"), QStringLiteral("picked.dat"), source, false)), stored);
    EXPECT_EQ(disk.entries().size(), 1);

    // Other bytes under the same identity.
    auto other = std::make_shared<NamedMemoryFile>(pattern(10), QStringLiteral("picked.dat"));
    // Same id and name but ten other bytes: the import fails rather than replacing what is already
    // stored.
    expectError<StateError>([&] { run(disk.store->importFile(QStringLiteral("a1"), QStringLiteral("picked.dat"), other, false)); },
                            QStringLiteral("Attachment identity collision"));
    EXPECT_EQ(disk.entries().size(), 1) << "no staging file is left";
    EXPECT_EQ(readFile(stored.path), bytes);
}

TEST(NativeStreamingAttachmentStore, ImportOfASourceThatChangesLeavesNothing)
{
    DiskStore disk;
    // The source claims 10 bytes. It delivers 12 in one round and 8 in the other, so a stream that
    // is too long and one that is too short both count as a change.
    for (qsizetype actual : {12, 8}) {
        SCOPED_TRACE(actual);
        auto source = std::make_shared<ChangingFile>(10, pattern(actual));
        expectError<StateError>([&] { run(disk.store->importFile(QStringLiteral("c"), QStringLiteral("notes.txt"), source, false)); },
                                QStringLiteral("Attachment changed"));
        EXPECT_TRUE(disk.entries().isEmpty());
    }
    // Delivers no bytes at all, yet the error names the size and not a change: the claimed length
    // is judged before the content is compared with it.
    auto tooLarge = std::make_shared<ChangingFile>(2'000'000'001, QByteArray());
    expectError<FormatError>([&] { run(disk.store->importFile(QStringLiteral("c"), QStringLiteral("n"), tooLarge, false)); },
                             QStringLiteral("Invalid attachment size"));
}

TEST(NativeStreamingAttachmentStore, ImportRemovesAVideosLocation)
{
    DiskStore disk;
    const QByteArray video = videoWithLocation();
    auto source = std::make_shared<NamedMemoryFile>(video, QStringLiteral("clip.mp4"));
    StoredAttachment stored = run(disk.store->importFile(QStringLiteral("v"), QStringLiteral("clip.mp4"), source, true));
    EXPECT_EQ(stored.videoSafe, std::optional<bool>(true));
    const QByteArray written = readFile(stored.path);
    // The location is overwritten in place and not cut out. The file keeps its length, and the
    // media data behind the metadata keeps its position.
    EXPECT_EQ(written.size(), video.size());
    EXPECT_FALSE(written.contains("+52.52+013.40/"));
    // The digest describes the bytes as stored, after the cleaning, and so differs from that of
    // the picked file.
    EXPECT_EQ(stored.sha256, sha256Hex(written));

    // A video that is no recognised container: kept as it is, or refused in strict mode.
    auto unknown = std::make_shared<NamedMemoryFile>(pattern(500), QStringLiteral("clip.avi"));
    StoredAttachment kept = run(disk.store->importFile(QStringLiteral("u"), QStringLiteral("clip.avi"), unknown, false));
    // False says that the file is a video whose location could not be dealt with; an empty field,
    // as for the plain file above, says that it is not a video.
    EXPECT_EQ(kept.videoSafe, std::optional<bool>(false));
    EXPECT_EQ(readFile(kept.path), pattern(500));
    EXPECT_EQ(kept.sha256, sha256Hex(pattern(500)));
    EXPECT_THROW(run(disk.store->importFile(QStringLiteral("s"), QStringLiteral("clip.avi"), unknown, true)),
                 VideoPreparationException);
    // A strict refusal leaves neither the staging file nor a finished one.
    EXPECT_FALSE(QFile::exists(disk.outgoing(QStringLiteral("s"))));
    EXPECT_FALSE(QFile::exists(disk.target(QStringLiteral("s"), QStringLiteral("clip.avi"))));
}

// ---- space --------------------------------------------------------------------------------

TEST(StorageSpace, UsableBytesKeepOnePercentFree)
{
    struct Case {
        qint64 free;
        qint64 total;
        qint64 usable;
    };
    // One percent of the total is held back, rounded down, and the result does not go below zero.
    // For 10'000 of 100'000 that is 10'000 - 1'000 = 9'000. With 500 free the reserve is larger
    // than what is left, giving 0. For a total of 1'099 the reserve is 10, not 11, hence 990.
    for (const Case &c : {Case{10'000, 100'000, 9'000}, Case{500, 100'000, 0}, Case{0, 0, 0}, Case{1'000, 1'099, 990}}) {
        EXPECT_EQ(usableStorageBytes(c.free, c.total), c.usable) << c.free << " of " << c.total;
    }
}

TEST(StorageSpace, PrepareSpaceAgainstTheRealVolume)
{
    DiskStore disk;
    const qint64 available = run(disk.store->availableBytes());
    EXPECT_GT(available, 0);
    run(disk.store->prepareSpace(0));
    // A negative size is refused like one that is too large, with the same exception type.
    EXPECT_THROW(run(disk.store->prepareSpace(-1)), AttachmentSpaceException);
    // The largest value of the type: adding anything to it in a check would overflow, so the
    // comparison has to work without such a sum.
    EXPECT_THROW(run(disk.store->prepareSpace(std::numeric_limits<qint64>::max())), AttachmentSpaceException);
    // A folder that does not exist is an error of its own and is not reported as zero bytes
    // available.
    expectError<StateError>([&] { run(availableStorageBytes(disk.root.file(QStringLiteral("missing/deeper")))); },
                            QStringLiteral("Storage unavailable"));
}

TEST(StorageSpace, ImportRefusesAFileThatDoesNotFit)
{
    DiskStore disk;
    // The first callback always reports 99 usable bytes, one fewer than the file needs, and the
    // second does nothing. The outcome does not depend on the real volume.
    NativeStreamingAttachmentStore small(
        directoryOf(disk.directory), [](QString) -> QCoro::Task<qint64> { co_return 99; },
        [](QString, qint64) -> QCoro::Task<> { co_return; });
    auto source = std::make_shared<NamedMemoryFile>(pattern(100), QStringLiteral("a"));
    EXPECT_THROW(run(small.importFile(QStringLiteral("i"), QStringLiteral("a"), source, false)), AttachmentSpaceException);
    EXPECT_TRUE(disk.entries().isEmpty());
}

// ---- crash safety -------------------------------------------------------------------------

namespace {
// Carries the parent's folder to the child and also marks a process as the child: without it the
// test below skips itself, as it does in an ordinary run.
const char *const kImportChildVariable = "WENDL_ATTACHMENT_IMPORT_CHILD_DIR";
// Large enough that writing it takes a while, which gives the kill a chance to land inside a
// write.
constexpr qsizetype kCrashFileSize = 3'000'000;
}

// Run only as the child of the test below: imports and stores one file after another and
// reports each.
TEST(AttachmentWriteCrash, ImportBurstChild)
{
    const QByteArray dir = qgetenv(kImportChildVariable);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of KilledImportLeavesNoShortFinishedFile";
    }
    const QString directory = QString::fromUtf8(dir);
    auto store = NativeStreamingAttachmentStore::createStore(directoryOf(directory + QStringLiteral("/WendloperFiles")));
    auto source = std::make_shared<PathFile>(directory + QStringLiteral("/source.bin"));
    const QByteArray bytes = readFile(directory + QStringLiteral("/source.bin"));
    // Far more rounds than the parent waits for, as the loop is meant to be cut short from
    // outside. Each round uses new ids, so it writes new files instead of reusing finished ones.
    for (int n = 0; n < 100'000; ++n) {
        run(store->importFile(QStringLiteral("burst-%1").arg(n), QStringLiteral("f.bin"), source, false));
        // The small-file write rule (temporary name, durable, renamed) under the same kill.
        run(storeAttachment(QStringLiteral("small-%1").arg(n), QStringLiteral("f.bin"), bytes,
                            directory + QStringLiteral("/WendloperFiles")));
        // Printed once both writes of the round have returned, so each line the parent reads
        // stands for files that are complete.
        std::printf("imported %d\n", n);
        // Output to a pipe is buffered in blocks; without the flush these short lines would stay
        // in the child and the parent would wait in vain.
        std::fflush(stdout);
    }
}

TEST(AttachmentWriteCrash, KilledImportLeavesNoShortFinishedFile)
{
    wendl::test::TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("WendloperFiles")));
    const QByteArray bytes = pattern(kCrashFileSize, 7);
    // Beside the store's folder and not in it, so the scan at the end does not count the source as
    // an attachment.
    writeFile(dir.file(QStringLiteral("source.bin")), bytes);

    QProcess child;
    // The environment set on a process replaces the inherited one, so the variable is added to a
    // copy of the current environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kImportChildVariable), dir.path());
    child.setProcessEnvironment(environment);
    // Starts this same test program, with the filter limiting it to the one test that does the
    // importing.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=AttachmentWriteCrash.ImportBurstChild")});
    ASSERT_TRUE(child.waitForStarted(30'000));
    QByteArray output;
    // Counts in the output gathered so far, because a single read may bring several lines or part
    // of one.
    while (output.count("imported ") < 5) {
        ASSERT_TRUE(child.waitForReadyRead(60'000)) << "the child stopped importing";
        output += child.readAllStandardOutput();
    }
    child.kill(); // SIGKILL in the middle of a later import
    // The child must be gone before the folder is read, or files could still change during the
    // scan.
    ASSERT_TRUE(child.waitForFinished(30'000));

    const QString expected = sha256Hex(bytes);
    QDir files(dir.file(QStringLiteral("WendloperFiles")));
    int finished = 0;
    for (const QString &name : files.entryList(QDir::Files | QDir::Hidden)) {
        // Staging files may be left behind, and may be short, after a kill. The rule under test
        // concerns files that already carry their finished name.
        if (name.endsWith(QStringLiteral(".part"))) {
            continue;
        }
        ++finished;
        const QByteArray contents = readFile(files.filePath(name));
        // The size is compared apart from the hash so that a failure tells a cut-off file from one
        // with wrong content.
        EXPECT_EQ(contents.size(), kCrashFileSize) << name.toStdString() << " is short";
        EXPECT_EQ(sha256Hex(contents), expected) << name.toStdString();
    }
    // The child had reported five rounds before the kill, so at least that many finished files
    // must exist; fewer would mean that the loop above checked too little.
    EXPECT_GE(finished, 5);
}
